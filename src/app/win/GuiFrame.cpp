#include "app/win/GuiFrame.h"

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
    gui_.applyPendingResize();
    ImGui_ImplDX11_NewFrame();
    ImGui_ImplWin32_NewFrame();
}

bool GuiFrameTarget::render(ImDrawData& data) {
    gui_.clear();
    ImGui_ImplDX11_RenderDrawData(&data);
    return true;
}

void GuiFrameTarget::present() {
    if (beforePresent) beforePresent(gui_);
    gui_.present();
}

} // namespace tz::win
