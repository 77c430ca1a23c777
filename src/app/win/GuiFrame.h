#pragma once
// The Windows window as a GUI frame draws on it: Dear ImGui's Win32 and Direct3D 11
// back ends on the GUI device of the shell.
#include "app/win/WindowShell.h"
#include "ui/Frame.h"

#include <functional>

namespace tz::win {

class GuiFrameTarget final : public ui::IFrameTarget {
public:
    explicit GuiFrameTarget(GuiDevice& gui) : gui_(gui) {}

    void newFrame() override;
    bool render(ImDrawData& data) override;
    void present() override;

    // After the frame was rendered, before it is presented (screenshots in tests).
    std::function<void(GuiDevice&)> beforePresent;

private:
    GuiDevice& gui_;
};

} // namespace tz::win
