#include "app/win/GuiFrame.h"

#include "base/Log.h"

#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

namespace tz::win {

void startGuiBackends(HWND window, GuiDevice& gui) {
    ImGui_ImplWin32_Init(window);
    // The Win32 back end loads XInput and frees it when it stops. Wine's XInput then
    // stops its device thread but lets the DLL be unmapped as soon as that thread has
    // signalled, before it has returned out of the DLL: now and then the process dies
    // on a page fault in that thread. Pinned, XInput stays until the process ends,
    // when no thread of it runs any more.
    HMODULE xinput = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"xinput1_4.dll", &xinput);
    ImGui_ImplDX11_Init(gui.device.Get(), gui.context.Get());
    setGuiMessageHandler(ImGui_ImplWin32_WndProcHandler);
}

void stopGuiBackends() {
    setGuiMessageHandler(nullptr);
    ImGui_ImplDX11_Shutdown();
    ImGui_ImplWin32_Shutdown();
}

void GuiFrameTarget::newFrame() {
    if (lost_) recover();
    gui_.applyPendingResize();
    ImGui_ImplDX11_NewFrame();
    ImGui_ImplWin32_NewFrame();
}

bool GuiFrameTarget::render(ImDrawData& data) {
    if (lost_) return false;
    gui_.clear();
    ImGui_ImplDX11_RenderDrawData(&data);
    return true;
}

void GuiFrameTarget::present() {
    if (beforePresent) beforePresent(gui_);
    presented(gui_.present());
}

void GuiFrameTarget::presented(HRESULT result) {
    if (lost_ || (result != DXGI_ERROR_DEVICE_REMOVED && result != DXGI_ERROR_DEVICE_RESET)) return;
    const HRESULT reason = gui_.device ? gui_.device->GetDeviceRemovedReason() : result;
    logFormat("Janela: o Direct3D 11 perdeu o device (0x{:08X}, motivo 0x{:08X}); um novo", uint32_t(result),
              uint32_t(reason));
    lost_ = true;
    nextAttempt_ = 0;
    recover();
}

void GuiFrameTarget::recover() {
    const uint64_t now = GetTickCount64();
    if (now < nextAttempt_) return;
    nextAttempt_ = now + 1000;
    // One flip-model swap chain per window: the old one goes first (for good once the
    // context lets go of it).
    gui_.target.Reset();
    gui_.swapChain.Reset();
    if (gui_.context) {
        gui_.context->ClearState();
        gui_.context->Flush();
    }
    GuiDevice fresh;
    if (!fresh.create(gui_.window)) return; // the driver is not back yet
    // The back end's objects belong to the old device: they go with it.
    ImGui_ImplDX11_Shutdown();
    gui_.release();
    gui_ = std::move(fresh);
    ImGui_ImplDX11_Init(gui_.device.Get(), gui_.context.Get());
    lost_ = false;
    logLine("Janela: novo device do Direct3D 11");
}

} // namespace tz::win
