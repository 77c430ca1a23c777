// The real Linux window (GLFW, OpenGL 3 on Mesa's llvmpipe under a private Xvfb)
// drawing the panels in each main state from a scripted controller. Every state is
// written as a PNG under the build folder (screenshots/) and a few pixels are checked,
// so a blank, black or wrongly coloured window fails.
#include "../capture/Xvfb.h"
#include "PanelHarness.h"
#include "app/linux/GuiWindow.h"
#include "ui/Look.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <cstring>
#include <filesystem>
#include <functional>

namespace tz {
namespace {

using ui::ItemKind;
namespace palette = ui::palette;

// Channels from 0 to 255, held as int rather than bytes so that the differences taken in
// expectColourIn can go negative.
struct Rgb {
    int r, g, b;
};

// ImGui packs red into the lowest byte and alpha into the highest, which is dropped here:
// 0xFF332211 gives r 17, g 34, b 51.
Rgb rgbOf(ImU32 c) { return {int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)}; }

// One X server serves the whole suite, while each test gets its own window and controller. A test
// first scripts the state through `s`, then calls shoot(), and only then checks colours, because
// the checks read the items, pixels and size that shoot() left behind.
class WindowShots : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Stored before start() is tried, so a server that fails to start is still deleted by
        // TearDownTestSuite.
        xvfb_ = new test::Xvfb;
        std::string error;
        if (!xvfb_->start(error)) {
            FAIL() << error;
        }
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so no test draws into a window
        // that was not created.
        ASSERT_TRUE(window_.create(error)) << error;
        window_.show();
    }

    // Draws a few frames (tables and popups settle over two) and keeps the last one;
    // `afterFirst` runs once, after the first frame's panels.
    void shoot(const std::string& name, const std::function<void()>& afterFirst = {}) {
        // At least four frames and a third of a second, so that fades (the modal's
        // dimming) have finished.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(350);
        for (int i = 0;; ++i) {
            // Emptied on every pass, so that the rectangles kept at the end belong to the same
            // frame as the pixels.
            items_.clear();
            // Decided before drawing, since the pixel buffer must be handed over with the frame it
            // is to receive. With frames starting every 100 ms, the fourth starts at 300 ms and is
            // too early; the fifth, at 400 ms, is the one kept.
            const bool last = i >= 3 && std::chrono::steady_clock::now() >= until;
            window_.drawFrame(
                [&] {
                    ui::setDrawnItemLog(&items_);
                    ui::drawMainWindow(*s.controller, panel_);
                    ui::setDrawnItemLog(nullptr);
                    // Runs inside the frame callback because the openers make ImGui calls, which
                    // need a frame in progress. The item log is already off, so nothing they do is
                    // noted, and what they open shows from the second frame on.
                    if (i == 0 && afterFirst) afterFirst();
                },
                last ? &pixels_ : nullptr);
            if (last) break;
        }
        width_ = window_.framebufferWidth();
        height_ = window_.framebufferHeight();
        const char* dir = std::getenv("TZ_SCREENSHOT_DIR");
        // The environment variable of the same name takes precedence over the folder compiled in.
        const std::filesystem::path folder = dir ? dir : TZ_SCREENSHOT_DIR;
        std::filesystem::create_directories(folder);
        const std::string path = (folder / (name + ".png")).string();
        ASSERT_TRUE(stbi_write_png(path.c_str(), width_, height_, 4, pixels_.data(), width_ * 4)) << path;
    }

    Rgb pixel(int x, int y) const {
        // Rows are tightly packed RGBA from the top, so at a width of 420 the pixel (2, 1) starts
        // at byte (420 + 2) * 4 = 1688. There is no range check: callers keep x and y inside the
        // last frame.
        const uint8_t* p = pixels_.data() + (size_t(y) * size_t(width_) + size_t(x)) * 4;
        return {p[0], p[1], p[2]};
    }

    // The window background where nothing is drawn (the bottom-left corner).
    void expectBackground() const {
        const Rgb bg = pixel(2, height_ - 3);
        const Rgb want = rgbOf(palette::windowBg);
        EXPECT_EQ(bg.r, want.r);
        EXPECT_EQ(bg.g, want.g);
        EXPECT_EQ(bg.b, want.b);
    }

    // Matches the whole text or the id and takes the first hit in drawing order. The pointer goes
    // into items_, so it holds only until the next shoot(). A miss is recorded as a failure and
    // returns null, which the caller has to handle.
    const ui::DrawnItem* item(std::string_view text) const {
        for (const ui::DrawnItem& i : items_) {
            if (i.text == text || i.id == text) return &i;
        }
        ADD_FAILURE() << "not drawn: " << text;
        return nullptr;
    }

    // The item is drawn in this colour: some pixel of its rectangle is at least 60 %
    // of the way from the rectangle's own background (its most common colour) to the
    // colour, and off that line by little (text is anti-aliased).
    void expectColourIn(std::string_view text, ImU32 colour) const {
        const ui::DrawnItem* i = item(text);
        if (!i) return;
        // Clipped to the framebuffer, because an item may reach past the window's edge and pixel()
        // would then read outside the buffer. An item wholly outside leaves no pixels to count and
        // fails at the assertion below.
        const int x0 = std::max(0, int(i->min.x)), y0 = std::max(0, int(i->min.y));
        const int x1 = std::min(width_, int(i->max.x)), y1 = std::min(height_, int(i->max.y));
        std::map<int, int> counts;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const Rgb p = pixel(x, y);
                ++counts[p.r << 16 | p.g << 8 | p.b];
            }
        }
        ASSERT_FALSE(counts.empty()) << text;
        // The key with the highest count is taken as the background. On a tie the smallest key
        // wins, as max_element returns the first maximum and the map is ordered.
        const int mode = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                             return a.second < b.second;
                         })->first;
        const Rgb bg{mode >> 16, (mode >> 8) & 0xFF, mode & 0xFF};
        const Rgb want = rgbOf(colour);
        const double dr = want.r - bg.r, dg = want.g - bg.g, db = want.b - bg.b;
        // The squared distance from background to wanted colour, which is the divisor the
        // projection below needs.
        const double length = dr * dr + dg * dg + db * db;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const Rgb p = pixel(x, y);
                // The wanted colour is itself the most common one, as on a filled button. There is
                // no line to project on and the division would be by zero, so an exact match is
                // asked for.
                if (length == 0) {
                    if (p.r == want.r && p.g == want.g && p.b == want.b) return;
                    continue;
                }
                // `a` is how far along the line from background to wanted colour the pixel lies.
                // From (20, 20, 20) to (220, 120, 20) the pixel (160, 90, 20) gives (140 * 200 +
                // 70 * 100) / 50000 = 0.7.
                const double a = ((p.r - bg.r) * dr + (p.g - bg.g) * dg + (p.b - bg.b) * db) / length;
                // What is left after the projection, the distance off the line. For the same two
                // colours (220, 20, 20) has a = 0.8 but lies about 89 away, so it is rejected as
                // another hue.
                const double er = p.r - (bg.r + a * dr), eg = p.g - (bg.g + a * dg), eb = p.b - (bg.b + a * db);
                if (a >= 0.6 && std::sqrt(er * er + eg * eg + eb * eb) <= 24) return;
            }
        }
        ADD_FAILURE() << "nothing in the colour #" << std::hex << (want.r << 16 | want.g << 8 | want.b) << " in \""
                      << text << "\"";
    }

    // Opens the end-room confirmation as its button would, from the content region
    // (after the panels, so the windows already have their flags).
    static void openEndRoomPopup() {
        // Begin and BeginChild with names already used this frame append to those windows. The
        // popup's id is hashed from the label and the current id stack, so it has to be opened
        // from the same place as the code that draws it.
        ImGui::Begin("main");
        ImGui::BeginChild("content");
        ImGui::OpenPopup("Encerrar a sala?");
        ImGui::EndChild();
        ImGui::End();
    }
    static void openAdvanced() {
        ImGui::Begin("main");
        ImGui::BeginChild("content");
        // ImGui keeps a header's open state as an int in its window's storage, under the header's
        // id; 1 means open. Both the label and the window must match those of the panel, or the
        // value lands under an id nobody reads.
        ImGui::GetStateStorage()->SetInt(ImGui::GetID("Avançado"), 1);
        ImGui::EndChild();
        ImGui::End();
    }

    // Replaces the controller with a live broadcast and three viewers chosen to show different
    // rows: one on the high track, one held to the low track by TURN, and one that asked for low
    // and loses packets. Call it before shoot(); tests may change s.broadcast in between.
    void liveWithViewers(bool paused = false) {
        AppController& c = s.make();
        std::strcpy(c.createPassword, "segredo");
        c.hotkeyLabel = "Ctrl+Shift+F9";
        c.hotkeyRegistered = true;
        s.goLive(BroadcastState::Live, true, true);
        s.broadcast->pausedValue = paused;
        PeerStats ana;
        ana.id = "a1";
        ana.name = "Ana";
        ana.state = PeerState::Connected;
        ana.wish = ViewerQuality::High;
        ana.sendingTrack = TrackId::High;
        ana.videoKbps = 3950;
        ana.nackLossPercent = 0.0;
        ana.rttMs = 18;
        ana.wantsSound = true;
        ana.audioKbps = 110;
        // Copied from the first viewer, so any field not set below keeps her value, such as the
        // wish for high quality that the low track here does not meet.
        PeerStats bia = ana;
        bia.id = "b2";
        bia.name = "Bia";
        bia.viaTurn = true;
        bia.networkCap = NetworkCap::Turn;
        bia.sendingTrack = TrackId::Low;
        bia.wantsSound = false;
        bia.audioKbps = 0;
        bia.videoKbps = 1480;
        bia.rttMs = 64;
        // Copied from `ana` and not from `bia`, so the TURN settings do not carry over.
        PeerStats caio = ana;
        caio.id = "c3";
        caio.name = "Caio";
        caio.wish = ViewerQuality::Low;
        caio.sendingTrack = TrackId::Low;
        caio.nackLossPercent = 3.0;
        caio.wantsSound = false;
        caio.audioKbps = 0;
        caio.videoKbps = 1390;
        s.broadcast->rows = {ana, bia, caio};
        // Set by hand and must agree with the sendingTrack of the rows above: one high, two low.
        s.broadcast->highViewers = 1;
        s.broadcast->lowViewers = 2;
        c.statsSnapshot.sequence = 8;
        c.statsSnapshot.sourceFps = 60;
        c.statsSnapshot.tracks[size_t(TrackId::High)] = {1, 1280, 720, Codec::H264, 60, 2.4, 4.1, 3950, 26, 1};
        // The rate is the sum of the two low viewers, 1480 + 1390 = 2870, just as the high track's
        // 3950 is that of its single viewer.
        c.statsSnapshot.tracks[size_t(TrackId::Low)] = {1, 960, 540, Codec::H264, 30, 1.2, 2.0, 2870, 28, 1};
    }

    static test::Xvfb* xvfb_;
    // Declared before the controller and the panel state, so it is destroyed after them.
    GuiWindow window_;
    test::ScriptedController s;
    ui::PanelState panel_;
    std::vector<ui::DrawnItem> items_;
    std::vector<uint8_t> pixels_;
    int width_ = 0;
    int height_ = 0;
};

test::Xvfb* WindowShots::xvfb_ = nullptr;

TEST_F(WindowShots, IdleJoin) {
    AppController& c = s.make();
    // The labels checked below carry the code after the '#', so they are found only if the link
    // was parsed.
    std::strcpy(c.joinField, "http://127.0.0.1:8787/#K7M3QX");
    shoot("window-idle-join");
    EXPECT_EQ(width_, kWindowWidth);
    EXPECT_EQ(height_, kWindowHeight);
    expectBackground();
    expectColourIn("Transmitir na sala K7M3QX", palette::accent);
    expectColourIn("Sala K7M3QX", palette::live);
}

TEST_F(WindowShots, IdleCreateWithPassword) {
    AppController& c = s.make();
    c.joinMode = false;
    std::strcpy(c.createPassword, "segredo");
    shoot("window-idle-create-password");
    expectBackground();
    expectColourIn("Criar sala e transmitir", palette::accent);
    expectColourIn("Criar sala nova", palette::segmentSelected);
}

TEST_F(WindowShots, LiveOwnerWithThreeViewers) {
    liveWithViewers();
    shoot("window-live-owner");
    expectBackground();
    expectColourIn("AO VIVO", palette::live);
    expectColourIn("K7M3QX", palette::accent);
    expectColourIn("Copiar link", palette::accent);
    expectColourIn("TURN", palette::warning);
    expectColourIn("3.0%", palette::warning);
}

TEST_F(WindowShots, Paused) {
    liveWithViewers(true);
    shoot("window-paused");
    expectBackground();
    expectColourIn("PAUSADO", palette::warning);
}

TEST_F(WindowShots, Reconnecting) {
    liveWithViewers();
    // Changed after the broadcast went live, so the viewers' rows stay in place.
    s.broadcast->stateValue = BroadcastState::Reconnecting;
    shoot("window-reconnecting");
    expectBackground();
    expectColourIn("RECONECTANDO…", palette::warning);
}

TEST_F(WindowShots, EndRoomModal) {
    liveWithViewers();
    shoot("window-end-room-modal", openEndRoomPopup);
    // Lookup is by whole text, so the popup's title, which begins with the same word, does not
    // match.
    expectColourIn("Encerrar", palette::danger);
    // The modal dims the window behind it.
    const Rgb behind = pixel(2, height_ - 3);
    const Rgb bg = rgbOf(palette::windowBg);
    // Compares the sums of the channels, so the exact strength of the dimming does not matter.
    // This is also why expectBackground() is not used in this test.
    EXPECT_LT(behind.r + behind.g + behind.b, bg.r + bg.g + bg.b);
}

TEST_F(WindowShots, SourceClosedWhileLive) {
    liveWithViewers();
    s.broadcast->closed = true;
    shoot("window-source-closed");
    expectBackground();
    expectColourIn("A janela transmitida foi fechada. Os espectadores continuam na sala, vendo a última imagem. Se o "
                   "jogo abrir de novo, a transmissão volta sozinha; ou escolha outra fonte acima.",
                   palette::warning);
}

TEST_F(WindowShots, AdvancedOpen) {
    s.make();
    shoot("window-advanced", openAdvanced);
    expectBackground();
    expectColourIn("##upload", palette::segmentSelected); // the slider's grab
}

TEST_F(WindowShots, UnsupportedPc) {
    s.make({}, false);
    shoot("window-unsupported");
    expectBackground();
    expectColourIn("Não dá para transmitir neste PC", palette::danger);
}

TEST_F(WindowShots, UpdateNotice) {
    AppController& c = s.make();
    c.newerVersion = "0.7.0";
    s.clock.setTicks(s.clock.msToTicks(2000)); // the filled half of the blink
    shoot("window-update-notice");
    expectBackground();
    expectColourIn("Nova versão 0.7.0", palette::accent);
}

// A display at 144 DPI (Xft.dpi, as desktops set it): the window is 1.5 times larger,
// with the style and the fonts scaled to match.
TEST(WindowScale, FollowsTheDisplaysDpi) {
    // A server of its own, since the resolution must be set before the window is created and would
    // otherwise affect the other tests' windows.
    test::Xvfb xvfb;
    std::string error;
    ASSERT_TRUE(xvfb.start(error)) << error;
    {
        xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(conn));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        const std::string resources = "Xft.dpi:\t144\n";
        // Format 8 means the length counts bytes; the terminating zero is not sent.
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                            uint32_t(resources.size()), resources.data());
        // A round trip: the server has the property before the window's connection asks.
        free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        xcb_disconnect(conn);
    }
    GuiWindow window;
    ASSERT_TRUE(window.create(error)) << error;
    window.show();
    // 144 / 96, the usual DPI, is 1.5.
    EXPECT_FLOAT_EQ(window.scale(), 1.5f);
    test::ScriptedController s;
    s.make();
    ui::PanelState panel;
    std::vector<ui::DrawnItem> items;
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 3; ++i) {
        items.clear();
        window.drawFrame(
            [&] {
                ui::setDrawnItemLog(&items);
                ui::drawMainWindow(*s.controller, panel);
                ui::setDrawnItemLog(nullptr);
            },
            i == 2 ? &pixels : nullptr);
    }
    // 420 * 1.5 = 630, and 706 * 1.5 = 1059 for the height.
    EXPECT_EQ(window.framebufferWidth(), 630);
    EXPECT_EQ(window.framebufferHeight(), 1059);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowPadding.x, 24.0f);
    const auto start = std::find_if(items.begin(), items.end(), [](const ui::DrawnItem& i) {
        return i.text == "Cole o link da sala para transmitir";
    });
    // Fatal, because the height check dereferences `start`. That check expects (22.5 + 20) * 1.5 =
    // 63.75, rounded to 64, give or take one pixel.
    ASSERT_NE(start, items.end());
    // round(frame height x 1.5) with a 15 px font and 7 px padding, all at 1.5x.
    EXPECT_NEAR(start->max.y - start->min.y, std::round((15 * 1.5f + 2 * 10) * 1.5f), 1.0f);
    const std::string path = std::string(TZ_SCREENSHOT_DIR) + "/window-idle-join-150.png";
    std::filesystem::create_directories(TZ_SCREENSHOT_DIR);
    EXPECT_TRUE(stbi_write_png(path.c_str(), window.framebufferWidth(), window.framebufferHeight(), 4,
                               pixels.data(), window.framebufferWidth() * 4));
}

} // namespace
} // namespace tz
