#pragma once
// One frame of the GUI, the same on every platform: the back ends' new frame, the
// library's, the panels, the library's render, the draw onto the window cleared to its
// background, and the present. Each platform's window says how it does its parts.
#include <imgui.h>

#include <functional>

namespace tz::ui {

class IFrameTarget {
public:
    virtual ~IFrameTarget() = default;
    // Before the library's new frame: a pending size change, the back ends' new frame.
    virtual void newFrame() = 0;
    // The finished frame onto the target cleared to kClearColour. False when nothing
    // was drawn (the target already shows this frame), and so nothing is presented.
    virtual bool render(ImDrawData& data) = 0;
    virtual void present() = 0;
};

void drawFrame(IFrameTarget& target, const std::function<void()>& panels);

} // namespace tz::ui
