/*
 * Writes the items drawn in a frame to a file as JSON lines, for a program outside to read. frame
 * collects the items while the draw function runs, turns them into text and replaces the file only
 * when the text differs from the last one. Without a path it just draws.
 */
#include "app/linux/UiItemDump.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>

namespace tz {

namespace {

const char* kindName(ui::ItemKind kind) {
    switch (kind) {
    case ui::ItemKind::Text: return "text";
    case ui::ItemKind::Button: return "button";
    case ui::ItemKind::Input: return "input";
    case ui::ItemKind::Combo: return "combo";
    case ui::ItemKind::Selectable: return "selectable";
    case ui::ItemKind::MenuItem: return "menuitem";
    case ui::ItemKind::Slider: return "slider";
    case ui::ItemKind::TreeNode: return "treenode";
    case ui::ItemKind::Tooltip: return "tooltip";
    case ui::ItemKind::Pill: return "pill";
    case ui::ItemKind::Segment: return "segment";
    case ui::ItemKind::Link: return "link";
    }
    return "?";
}

} // namespace

UiItemDump::UiItemDump() {
    // Read once, here; a later change of the variable has no effect on this object.
    if (const char* path = std::getenv("TZ_UI_ITEMS")) path_ = path;
}

void UiItemDump::frame(const std::function<void()>& draw) {
    if (path_.empty()) {
        draw();
        return;
    }
    items_.clear();
    // Items are logged only between these two calls, so drawing done outside frame leaves no trace
    // in the list.
    ui::setDrawnItemLog(&items_);
    draw();
    ui::setDrawnItemLog(nullptr);

    std::string text;
    for (const ui::DrawnItem& item : items_) {
        // Coordinates are rounded to whole pixels, 10.6 to 11, so movements too small to change
        // the rounded value do not rewrite the file.
        nlohmann::json line = {{"kind", kindName(item.kind)},
                               {"text", item.text},
                               {"id", item.id},
                               {"x0", std::lround(item.min.x)},
                               {"y0", std::lround(item.min.y)},
                               {"x1", std::lround(item.max.x)},
                               {"y1", std::lround(item.max.y)},
                               {"enabled", item.enabled},
                               {"selected", item.selected}};
        // The -1 keeps each object on one line. With replace, invalid UTF-8 in a text becomes the
        // replacement character; the default would throw.
        text += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    if (text == last_) return;
    last_ = text;
    const std::string tmp = path_ + ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename. A reader then
        // finds either the old file or the new one under the final name, not a half-written one.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(tmp.c_str(), path_.c_str());
}

} // namespace tz
