#pragma once
// The Windows window as a GUI frame draws on it: Dear ImGui's Win32 and Direct3D 11
// back ends on the GUI device of the shell.
#include "app/win/WindowShell.h"
#include "ui/Frame.h"

#include <functional>

namespace tz::win {

// Dear ImGui's Win32 and Direct3D 11 back ends on the window and its GUI device, with
// the window procedure handing them its messages; stopGuiBackends undoes it in reverse.
// The GUI library's context exists around both.
void startGuiBackends(HWND window, GuiDevice& gui);
void stopGuiBackends();

class GuiFrameTarget final : public ui::IFrameTarget {
public:
    explicit GuiFrameTarget(GuiDevice& gui) : gui_(gui) {}

    void newFrame() override;
    bool render(ImDrawData& data) override;
    void present() override;
    // What Present answered. A removed or reset device (a driver update, a TDR) is
    // replaced by a new one with its swap chain and the DX11 back end moved onto it;
    // until that succeeds (tried once a second) nothing is drawn.
    void presented(HRESULT result);
    bool deviceLost() const { return lost_; }

    // After the frame was rendered, before it is presented (screenshots in tests).
    std::function<void(GuiDevice&)> beforePresent;

private:
    void recover();

    GuiDevice& gui_;
    bool lost_ = false;
    uint64_t nextAttempt_ = 0; // GetTickCount64
};

} // namespace tz::win
