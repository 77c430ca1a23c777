/*
 * Carries each GUI frame to the window's Direct3D device. A waiting resize is applied before the
 * back ends start the frame, never within one.
 */
#include "app/win/GuiFrame.h"

#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

namespace tz::win {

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
