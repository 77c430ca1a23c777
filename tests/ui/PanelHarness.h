#pragma once
// The main window's panels in a real Dear ImGui context without a GPU: a scripted
// controller, input injected through ImGui's IO (mouse, typed text, Enter) and the
// items the panels drew, as the drawing helpers noted them.
#include "ScriptedController.h"
#include "control/AppController.h"
#include "ui/ImGuiCompat.h"
#include "ui/Look.h"
#include "ui/MainWindow.h"
#include "ui/Widgets.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tz::test {

class PanelHarness : public ScriptedController {
public:
    static constexpr float kWidth = kWindowWidth;
    static constexpr float kHeight = kWindowHeight;
    static constexpr float kFrameSeconds = 1.0f / 60.0f;

    PanelHarness() {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(kWidth, kHeight);
        io.DeltaTime = kFrameSeconds;
        ui::applyStyle();
        ui::loadFonts(ui::linuxFontFiles());
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }

    ~PanelHarness() {
        ui::setDrawnItemLog(nullptr);
        ImGui::DestroyContext(context_);
    }

    PanelHarness(const PanelHarness&) = delete;
    PanelHarness& operator=(const PanelHarness&) = delete;

    // One frame; returns what it drew.
    const std::vector<ui::DrawnItem>& frame() {
        items_.clear();
        ui::setDrawnItemLog(&items_);
        ImGui::NewFrame();
        ui::drawMainWindow(*controller, panel);
        ImGui::Render();
        ui::setDrawnItemLog(nullptr);
        return items_;
    }

    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }

    const std::vector<ui::DrawnItem>& items() const { return items_; }

    // The first item drawn with this exact text (or id) in the last frame.
    const ui::DrawnItem* find(std::string_view text, std::optional<ui::ItemKind> kind = std::nullopt) const {
        for (const ui::DrawnItem& item : items_) {
            if ((item.text == text || (!item.id.empty() && item.id == text)) && (!kind || item.kind == *kind)) {
                return &item;
            }
        }
        return nullptr;
    }
    bool shows(std::string_view text) const { return find(text) != nullptr; }
    // The first item whose text starts with `prefix`.
    const ui::DrawnItem* findPrefix(std::string_view prefix) const {
        for (const ui::DrawnItem& item : items_) {
            if (item.text.rfind(prefix, 0) == 0) return &item;
        }
        return nullptr;
    }

    const ui::DrawnItem& item(std::string_view text, std::optional<ui::ItemKind> kind = std::nullopt) {
        const ui::DrawnItem* found = find(text, kind);
        if (!found) {
            ADD_FAILURE() << "nothing drawn as \"" << text << "\"; drawn: " << describe();
            static ui::DrawnItem none;
            return none;
        }
        return *found;
    }

    std::string describe() const {
        std::string out;
        for (const ui::DrawnItem& item : items_) out += "[" + item.text + (item.id.empty() ? "" : " " + item.id) + "] ";
        return out;
    }

    // Moves the mouse over an item, presses and releases a button; frames in between.
    void click(std::string_view text, std::optional<ui::ItemKind> kind = std::nullopt, int button = 0) {
        frame();
        const ui::DrawnItem target = item(text, kind);
        moveTo(target);
        press(button);
    }
    void rightClick(std::string_view text) { click(text, std::nullopt, 1); }
    // A click on the window's empty footer row: whatever field was being edited lets go.
    void clickAway() {
        ui::compat::addMousePos(4, kHeight - 4);
        frame();
        press();
    }

    void moveTo(const ui::DrawnItem& target) {
        ui::compat::addMousePos((target.min.x + target.max.x) / 2, (target.min.y + target.max.y) / 2);
        frame();
    }
    void hover(std::string_view text) {
        frame();
        moveTo(item(text));
        frame();
    }
    void press(int button = 0) {
        ui::compat::addMouseButton(button, true);
        frame();
        ui::compat::addMouseButton(button, false);
        frame();
    }

    // Clicks into a field (by id) and types.
    void type(std::string_view fieldId, const char* text) {
        click(fieldId);
        ui::compat::addText(text);
        frame();
    }
    void pressEnter() {
        ui::compat::addEnterKey(true);
        frame();
        ui::compat::addEnterKey(false);
        frame();
    }
    // Lets the GUI clock run.
    void waitSeconds(float seconds) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = seconds;
        frame();
        io.DeltaTime = kFrameSeconds;
    }

    ui::PanelState panel;

private:
    ImGuiContext* context_ = nullptr;
    std::vector<ui::DrawnItem> items_;
};

} // namespace tz::test
