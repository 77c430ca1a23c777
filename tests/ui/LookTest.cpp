// Fonts and style: which font files count, the order the icon fonts are tried in, and
// a DPI scale applied from the base style (never compounded) with the fonts at it.
#include "base/Product.h"
#include "ui/ImGuiCompat.h"
#include "ui/Look.h"
#include "ui/Widgets.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>

namespace tz {
namespace {

namespace fs = std::filesystem;

class Look : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::GetIO().DisplaySize = ImVec2(kWindowWidth, kWindowHeight);
        ImGui::GetIO().DeltaTime = 1.0f / 60;
        folder_ = fs::temp_directory_path() / ("tz-look-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        ImGui::DestroyContext(context_);
        fs::remove_all(folder_);
    }

    // A Windows directory on this file system: "<dir>\Fonts\<name>" is one file name here.
    std::string windowsDir() const { return (folder_ / "Windows").string(); }
    void addWindowsFont(const std::string& name) const {
        fs::copy_file(ui::linuxFontFiles().regular, windowsDir() + "\\Fonts\\" + name);
    }
    void buildAtlas() {
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }

    ImGuiContext* context_ = nullptr;
    fs::path folder_;
};

TEST_F(Look, FontFilesCountOnlyAsRegularFilesAndIconsFallBackToMdl2) {
    if (!ui::fontFilePresent(ui::linuxFontFiles().regular)) GTEST_SKIP() << "fonts-open-sans is not installed";
    addWindowsFont("segoeui.ttf");
    addWindowsFont("segmdl2.ttf");
    addWindowsFont("seguisb.ttf");
    // A folder and a link named like the preferred icon font do not count.
    fs::create_directory(windowsDir() + "\\Fonts\\SegoeIcons.ttf");
    fs::create_symlink(windowsDir() + "\\Fonts\\segoeui.ttf", folder_ / "link.ttf");
    EXPECT_FALSE(ui::fontFilePresent((folder_ / "link.ttf").string()));
    EXPECT_FALSE(ui::fontFilePresent(windowsDir() + "\\Fonts\\SegoeIcons.ttf"));

    ui::loadFonts(ui::windowsFontFiles(windowsDir()));
    EXPECT_TRUE(ui::fonts().iconsLoaded);
    EXPECT_NE(ui::fonts().semibold, nullptr);
    EXPECT_FLOAT_EQ(ui::compat::fontSizeBase(), 15.0f);

    // Without the regular font neither of the others is loaded.
    fs::remove(windowsDir() + "\\Fonts\\segoeui.ttf");
    ui::loadFonts(ui::windowsFontFiles(windowsDir()));
    EXPECT_FALSE(ui::fonts().iconsLoaded);
    EXPECT_EQ(ui::fonts().semibold, nullptr);

    // A Windows directory too long for the fonts' paths loads nothing.
    EXPECT_TRUE(ui::windowsFontFiles(std::string(260, 'C')).regular.empty());
    EXPECT_FALSE(ui::windowsFontFiles(std::string(259, 'C')).regular.empty());
}

TEST_F(Look, ScaleStartsFromTheBaseStyleAndSizesTheFonts) {
    ui::applyStyle();
    ui::loadFonts(ui::linuxFontFiles());
    const ImGuiStyle base = ImGui::GetStyle();
    ui::applyScale(base, 2.0f);
    ui::applyScale(base, 2.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowPadding.x, 32.0f);
    ui::applyScale(base, 1.5f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowPadding.x, 24.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, 18 / 255.0f);

    buildAtlas();
    ImGui::NewFrame();
    ImGui::Begin("w");
    const float base15 = ui::compat::fontSizeBase();
    EXPECT_FLOAT_EQ(ImGui::GetFontSize(), base15 * 1.5f);
    ui::pushSizedFont(ui::fonts().semibold, ui::kRoomCodeFontScale);
    EXPECT_FLOAT_EQ(ImGui::GetFontSize(), base15 * 2.4f * 1.5f);
    ui::popFont();
    ui::pushLabelFont();
    EXPECT_FLOAT_EQ(ImGui::GetFontSize(), base15 * 0.8f * 1.5f);
    ui::popFont();
    EXPECT_FLOAT_EQ(ImGui::GetFontSize(), base15 * 1.5f);
    ImGui::End();
    ImGui::Render();
}

} // namespace
} // namespace tz
