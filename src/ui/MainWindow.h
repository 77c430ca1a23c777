#pragma once
// The panels of the main window, drawn once per frame from the controller's state:
// the idle view (join or create, source, sound, name, quality, start), the active
// view while a transmission exists, the advanced section and the footer. Runs on the
// GUI thread between the library's NewFrame and Render; no platform header here.
#include "control/AppController.h"

#include <cstdint>
#include <string>

namespace tz::ui {

// Window-level state of the panels, reset when the process starts.
struct PanelState {
    bool createPasswordShown = false;
    bool joinPasswordShown = false;
    bool joinFieldActive = false; // the join field was being edited in the last frame
    double lastCopyTime = -1e9;   // the GUI clock's seconds at the last copy of the room link
    std::string kickRequest;      // the viewer whose "Expulsar" was clicked in this frame
};

// The whole window for one frame, with the process's own panel state.
void drawMainWindow(AppController& controller);
void drawMainWindow(AppController& controller, PanelState& state);

// The active view (a transmission exists); called by drawMainWindow.
void drawActiveView(AppController& controller, PanelState& state);

// The idle upload estimate: what one viewer enlarging this screen gets, and what each
// of six enlarging it gets (kbit/s), for a preset bitrate and an upload budget.
struct UploadEstimate {
    uint32_t oneEnlarging = 0;
    uint32_t sixEnlarging = 0;
};
UploadEstimate idleUploadEstimate(uint32_t presetKbps, int uploadMbps);

} // namespace tz::ui
