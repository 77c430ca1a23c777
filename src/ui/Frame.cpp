/*
 * Runs one GUI frame in fixed order and presents only when something was drawn.
 */
#include "ui/Frame.h"

namespace tz::ui {

void drawFrame(IFrameTarget& target, const std::function<void()>& panels) {
    target.newFrame();
    ImGui::NewFrame();
    panels();
    ImGui::Render();
    if (target.render(*ImGui::GetDrawData())) target.present();
}

} // namespace tz::ui
