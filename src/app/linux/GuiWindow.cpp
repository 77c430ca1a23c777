/*
 * Runs the program's window on GLFW and OpenGL and draws Dear ImGui frames into it. GLFW's
 * callbacks only set flags or a pending scale while events are processed; the loop collects the
 * flags through the take methods, and drawFrame applies the scale. drawFrame hands over to
 * ui::drawFrame, which works through the newFrame, render and present overrides. create() must
 * succeed before the other members that use the window are called.
 */
#include "app/linux/GuiWindow.h"

#include "control/AppController.h"
#include "ui/Look.h"
#include "ui/WindowBackground.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tz {

namespace {

// GLSL 1.30 is the shading language of OpenGL 3.0, the context version that create() asks for; the
// two must change together.
constexpr const char* kGlslVersion = "#version 130";

// Mesa's software driver keeps blocks from its one-time set-up (when the first context is
// made) and from the first draw call that it never frees, and the driver is unloaded with
// the display before the leak check at exit, so nothing loaded points to them any more.
// Allocations made inside those driver calls are not ours to report; in sanitized builds
// they are left out of the check.
#if defined(__SANITIZE_ADDRESS__)
using DriverAllocations = __lsan::ScopedDisabler;
#else
struct DriverAllocations {};
#endif

// Gives null until create() has set the user pointer, so callbacks are installed after that.
GuiWindow* owner(GLFWwindow* window) { return static_cast<GuiWindow*>(glfwGetWindowUserPointer(window)); }

// GLFW's own words for its last failure, for the log.
std::string& lastGlfwError() {
    // The error callback is a plain function pointer and can capture nothing, so the text lives in
    // a static.
    static std::string text;
    return text;
}

} // namespace

// What GLFW's callbacks note for the loop. Every kind of input counts: the loop
// then draws its quick frames.
struct GuiWindowEvents {
    static void input(GLFWwindow* window) { owner(window)->input_ = true; }
    static void refresh(GLFWwindow* window) {
        input(window);
        // The window's contents may be lost, so even a frame with identical draw data has to be
        // rendered again.
        owner(window)->mustRender_ = true;
    }
    static void focus(GLFWwindow* window, int focused) {
        input(window);
        // Losing the focus counts as input but not as activation.
        if (focused) owner(window)->activated_ = true;
    }
    static void close(GLFWwindow* window) {
        input(window);
        owner(window)->closeRequested_ = true;
        // The loop decides: a transmission keeps the window.
        glfwSetWindowShouldClose(window, GLFW_FALSE);
    }
};

// Undoes create() in reverse, and the flags limit it to the steps that were reached. The OpenGL
// back end frees its objects while the context still exists, so the window goes after it, and GLFW
// goes last.
GuiWindow::~GuiWindow() {
    if (imguiReady_) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
    }
    if (window_) glfwDestroyWindow(window_);
    if (glfwReady_) glfwTerminate();
}

bool GuiWindow::create(std::string& error) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        error = "Nenhuma tela encontrada (DISPLAY vazio). Use --headless para transmitir sem janela.";
        return false;
    }
    // GLFW allows this before glfwInit, and it has to come first for a failed start to leave its
    // reason in lastGlfwError().
    glfwSetErrorCallback([](int code, const char* description) {
        lastGlfwError() = std::string(description ? description : "") + " (GLFW " + std::to_string(code) + ")";
    });
    if (!glfwInit()) {
        error = std::string("Não foi possível abrir a tela ") + display + " (" + lastGlfwError() +
                "). Use --headless para transmitir sem janela.";
        return false;
    }
    glfwReady_ = true;

    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        float x = 1, y = 1;
        glfwGetMonitorContentScale(monitor, &x, &y);
        // A scale that is not positive is ignored and 1 stays. The window size below is cut to
        // whole units, so a product of 501.25 becomes 501.
        if (x > 0) scale_ = x;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    // Stays invisible until show(), so the user does not see an undrawn window during the set-up.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    {
        [[maybe_unused]] DriverAllocations driver;
        window_ = glfwCreateWindow(int(kWindowWidth * scale_), int(kWindowHeight * scale_), kProductName, nullptr,
                                   nullptr);
    }
    if (!window_) {
        error = "Não foi possível inicializar o OpenGL 3 (" + lastGlfwError() + ").";
        return false;
    }
    // The swap interval and the OpenGL back end both act on the current context, so this precedes
    // them.
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(1);
    glfwSetWindowUserPointer(window_, this);

    // Ours first: the GUI library's back end calls them after its own.
    glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double, double) { GuiWindowEvents::input(w); });
    glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int, int, int) { GuiWindowEvents::input(w); });
    glfwSetScrollCallback(window_, [](GLFWwindow* w, double, double) { GuiWindowEvents::input(w); });
    glfwSetKeyCallback(window_, [](GLFWwindow* w, int, int, int, int) { GuiWindowEvents::input(w); });
    glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int) { GuiWindowEvents::input(w); });
    glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int) { GuiWindowEvents::input(w); });
    glfwSetWindowIconifyCallback(window_, [](GLFWwindow* w, int) { GuiWindowEvents::input(w); });
    glfwSetWindowRefreshCallback(window_, &GuiWindowEvents::refresh);
    glfwSetWindowFocusCallback(window_, &GuiWindowEvents::focus);
    glfwSetWindowCloseCallback(window_, &GuiWindowEvents::close);
    glfwSetWindowContentScaleCallback(window_, &GuiWindow::onContentScale);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr; // no settings file is read or written
    ui::applyStyle();
    ui::loadFonts(ui::linuxFontFiles());
    // Copied before any scaling, and each applyScale call is given this copy with the full scale:
    // going from 1.5 to 2 passes 2, not a factor on top of 1.5.
    baseStyle_ = ImGui::GetStyle();
    ui::applyScale(baseStyle_, scale_);
    // With true the back end installs its own callbacks and chains to those already set. Setting
    // ours after this call would replace the back end's, and the GUI would get no input.
    ImGui_ImplGlfw_InitForOpenGL(window_, true);
    ImGui_ImplOpenGL3_Init(kGlslVersion);
    imguiReady_ = true;
    return true;
}

// Resizes the window at once but leaves style and fonts to the next drawFrame, because this runs
// during event processing, not at a frame's start. Only the horizontal scale is used.
void GuiWindow::onContentScale(GLFWwindow* window, float x, float) {
    GuiWindow* self = owner(window);
    if (x <= 0 || x == self->scale_) return;
    self->pendingScale_ = x;
    self->input_ = true;
    glfwSetWindowSize(window, int(kWindowWidth * x), int(kWindowHeight * x));
}

void GuiWindow::show() {
    glfwShowWindow(window_);
}

void GuiWindow::wait(int64_t timeoutMs) {
    if (timeoutMs < 0) {
        glfwWaitEvents();
    } else if (timeoutMs == 0) {
        glfwPollEvents();
    } else {
        // GLFW takes seconds: 250 ms becomes 0.25.
        glfwWaitEventsTimeout(double(timeoutMs) / 1000.0);
    }
}

// glfwPostEmptyEvent may be called from any thread, but only while GLFW is initialised.
void GuiWindow::wake() { glfwPostEmptyEvent(); }

// Reads and clears in one step, so ten mouse moves between two calls count as one. Plain bools are
// enough, as GLFW runs these callbacks on the GUI thread.
bool GuiWindow::takeInput() { return std::exchange(input_, false); }
bool GuiWindow::takeActivation() { return std::exchange(activated_, false); }
bool GuiWindow::takeCloseRequest() { return std::exchange(closeRequested_, false); }

bool GuiWindow::hidden() const {
    // A window that show() has not reached yet counts as hidden too.
    return glfwGetWindowAttrib(window_, GLFW_ICONIFIED) || !glfwGetWindowAttrib(window_, GLFW_VISIBLE);
}

void GuiWindow::minimize() { glfwIconifyWindow(window_); }

// Counts pixels, which can differ from the window's size in screen units; the viewport and the
// read-back need pixels.
int GuiWindow::framebufferWidth() const {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    return w;
}

int GuiWindow::framebufferHeight() const {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    return h;
}

void GuiWindow::drawFrame(const std::function<void()>& panels, std::vector<uint8_t>* pixels) {
    // Has to happen before the new frame starts, since the panels are laid out with the new style
    // and fonts. When applyScale returns true, the font texture on the GPU is replaced as well.
    if (pendingScale_ > 0) {
        scale_ = pendingScale_;
        pendingScale_ = 0;
        mustRender_ = true;
        if (ui::applyScale(baseStyle_, scale_)) {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
        }
    }
    // Carries the caller's buffer to render(), whose signature has no place for it. It is cleared
    // afterwards so that a later frame does not write into a buffer that may be gone.
    readBack_ = pixels;
    ui::drawFrame(*this, panels);
    readBack_ = nullptr;
}

void GuiWindow::newFrame() {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
}

bool GuiWindow::render(ImDrawData& data) {
    std::vector<uint8_t>* pixels = readBack_;
    const int width = framebufferWidth();
    const int height = framebufferHeight();
    // sameAsPresented must stay first in this condition: it fills current_, which is swapped in
    // below. Behind a failed size test it would be skipped, and an older frame's bytes would be
    // kept as the presented ones.
    const bool unchanged = sameAsPresented(data) && width == presentedWidth_ && height == presentedHeight_;
    if (unchanged && !mustRender_ && !pixels) return false;
    // Swapping keeps the capacity of both buffers for the next comparison.
    presented_.swap(current_);
    presentedWidth_ = width;
    presentedHeight_ = height;
    mustRender_ = false;
    glViewport(0, 0, width, height);
    const auto& clear = ui::kClearColour;
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    {
        [[maybe_unused]] DriverAllocations driver;
        ImGui_ImplOpenGL3_RenderDrawData(&data);
    }
    if (pixels) {
        // Four bytes per RGBA pixel: a width of 800 gives rows of 3200 bytes.
        const size_t row = size_t(width) * 4;
        pixels->resize(row * size_t(height));
        std::vector<uint8_t> flipped(pixels->size());
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // The swap has not happened yet, so the new frame is in the back buffer; after the swap
        // its contents would be undefined.
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
        // OpenGL's first row is the bottom one.
        for (int y = 0; y < height; ++y) {
            // With a height of 3, output rows 0, 1 and 2 come from rows 2, 1 and 0.
            std::memcpy(pixels->data() + size_t(y) * row, flipped.data() + size_t(height - 1 - y) * row, row);
        }
    }
    return true;
}

void GuiWindow::present() { glfwSwapBuffers(window_); }

// Flattens vertices, indices and draw commands into current_ and compares the bytes. Texture
// contents are not part of it, so a rescale sets mustRender_ itself. Before the first render
// presented_ is empty and would equal an empty frame, but mustRender_ starts as true.
bool GuiWindow::sameAsPresented(const ImDrawData& data) {
    current_.clear();
    auto append = [&](const void* bytes, size_t size) {
        const char* p = static_cast<const char*>(bytes);
        current_.insert(current_.end(), p, p + size);
    };
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        append(list.VtxBuffer.Data, size_t(list.VtxBuffer.Size) * sizeof(ImDrawVert));
        append(list.IdxBuffer.Data, size_t(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            // Field by field, because a copy of the whole struct could include padding bytes,
            // whose values may differ between equal commands.
            append(&cmd.ClipRect, sizeof cmd.ClipRect);
            append(&cmd.TextureId, sizeof cmd.TextureId);
            append(&cmd.VtxOffset, sizeof cmd.VtxOffset);
            append(&cmd.IdxOffset, sizeof cmd.IdxOffset);
            append(&cmd.ElemCount, sizeof cmd.ElemCount);
        }
    }
    return current_ == presented_;
}

WindowHandle GuiWindow::nativeHandle() const { return WindowHandle(glfwGetX11Window(window_)); }

} // namespace tz
