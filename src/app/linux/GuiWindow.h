#pragma once
// The Linux main window: GLFW with an OpenGL 3 context, Dear ImGui's GLFW and OpenGL 3
// back ends, the fonts and look of src/ui, kWindowWidth x kWindowHeight times the
// monitor's content scale, not resizable, cleared to the window background every frame.
// GUI thread only.
#include "base/Product.h"
#include "ui/Frame.h"
#include "video/CaptureTarget.h"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct GLFWwindow;

namespace tz {

class GuiWindow final : private ui::IFrameTarget {
public:
    GuiWindow() = default;
    ~GuiWindow() override;
    GuiWindow(const GuiWindow&) = delete;
    GuiWindow& operator=(const GuiWindow&) = delete;

    // Creates the window (not shown yet) and sets up the GUI library on it. False with
    // a reason for the user when there is no display or no OpenGL 3.
    bool create(std::string& error);
    void show();

    // Waits for input or the time-out: < 0 without one, 0 not at all.
    void wait(int64_t timeoutMs);
    // Wakes a wait from another thread.
    static void wake();

    // Input arrived since the last call (a mouse move, a key, a click, focus...).
    bool takeInput();
    // The window became active since the last call.
    bool takeActivation();
    // The user asked to close the window since the last call.
    bool takeCloseRequest();

    bool hidden() const;
    void minimize();

    // One frame: a pending DPI scale applied, `panels` drawn between the back ends'
    // NewFrame and Render, presented. A frame whose draw data equals the one on screen
    // is not rendered again (the software renderers of test machines and remote
    // desktops would spend most of the idle window's time on it). With `pixels` the
    // frame is always rendered and read back (RGBA, top row first) before it is
    // presented.
    void drawFrame(const std::function<void()>& panels, std::vector<uint8_t>* pixels = nullptr);
    int framebufferWidth() const;
    int framebufferHeight() const;

    float scale() const { return scale_; }
    // The X11 window id: the program's own window, left out of the source list.
    WindowHandle nativeHandle() const;

private:
    friend struct GuiWindowEvents;
    // The frame's platform parts: GLFW's and OpenGL 3's new frame, the draw (skipped
    // for a frame that equals the one on screen), the swap.
    void newFrame() override;
    bool render(ImDrawData& data) override;
    void present() override;

    static void onContentScale(GLFWwindow* window, float x, float y);

    GLFWwindow* window_ = nullptr;
    bool glfwReady_ = false;
    bool imguiReady_ = false;
    ImGuiStyle baseStyle_;
    float scale_ = 1.0f;
    float pendingScale_ = 0;
    // Whether the draw data equals the last presented one; keeps that one's bytes.
    bool sameAsPresented(const ImDrawData& data);

    bool input_ = false;
    bool mustRender_ = true; // exposed, resized or rescaled since the last render
    int presentedWidth_ = 0;
    int presentedHeight_ = 0;
    std::vector<char> presented_;
    std::vector<char> current_;
    bool activated_ = false;
    bool closeRequested_ = false;
    std::vector<uint8_t>* readBack_ = nullptr; // the frame being drawn is read back here
};

} // namespace tz
