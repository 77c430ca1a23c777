#pragma once
// Panels shared by the idle and the active view (internal to src/ui).
#include "control/AppController.h"
#include "ui/MainWindow.h"

#include <string>
#include <string_view>

namespace tz::ui {

// "O QUE TRANSMITIR" / "TRANSMITINDO": the source list, the sound row and their hints.
void drawSourceSection(AppController& controller);

// The end-room confirmation, submitted every frame so that it closes itself when the
// transmission is no longer live.
void drawEndRoomModal(AppController& controller);
inline constexpr const char* kEndRoomPopup = "Encerrar a sala?";

// A link without its scheme (the text after "://", or all of it).
std::string withoutScheme(std::string_view link);

} // namespace tz::ui
