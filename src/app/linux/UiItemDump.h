#pragma once
// For tests that drive the real window by clicks: with TZ_UI_ITEMS set to a file
// path, the items of the last drawn frame (text, kind, rectangle in window pixels,
// enabled) are kept in that file, one JSON object per line, replaced whenever they
// change. Without the variable nothing is noted.
#include "ui/Widgets.h"

#include <functional>
#include <string>
#include <vector>

namespace tz {

class UiItemDump {
public:
    UiItemDump();
    // Runs `draw` and notes what it drew.
    void frame(const std::function<void()>& draw);

private:
    std::string path_;
    std::string last_;
    std::vector<ui::DrawnItem> items_;
};

} // namespace tz
