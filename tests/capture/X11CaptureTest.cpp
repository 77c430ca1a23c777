// Source list and capture against a private Xvfb (no window manager), with small
// windows this test makes itself.
#include "capture/CaptureSources.h"
#include "capture/PlatformCapture.h"
#include "capture/TestPattern.h"
#include "capture/linux/X11Capture.h"
#include "video/linux/MemoryVideo.h"

#include "LogCapture.h"
#include "Xvfb.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

// Checks the source list and X11 capture by acting as an ordinary X client: Client creates,
// repaints, resizes and destroys windows, and the tests compare that with what listCaptureTargets
// returns and X11Capture delivers. Pictures arrive through the callback from collector(), which
// reduces each one to a Seen record under a mutex; the test thread reads copies with count() and
// frames() and polls with eventually(). Each fixture test has its own server, started before
// Client connects and stopped after capture and client are gone. A request must have reached the
// server before a result is checked, hence the many sync() calls. The last test needs no server
// and goes through the platform capture instead.
std::string ownExeName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

// Polls about once a millisecond on the calling thread. The limit counts sleeps, not elapsed time,
// so a slow condition stretches it. The condition is tried once more after the last sleep, and it
// has to take any lock it needs itself.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 5000) {
    for (int i = 0; i < timeoutMs; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// The test's own X client: makes windows as an application would.
class Client {
public:
    // A null display name makes xcb read DISPLAY, so the variable must already name the running
    // server. The screen pointer leads into the connection's own setup data and is valid only
    // until the disconnect.
    Client() {
        conn = xcb_connect(nullptr, nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    }
    ~Client() { xcb_disconnect(conn); }

    // The 0 asks the server to create the atom if the name is new, so this also works for names no
    // client has used yet. Each call is a round trip, and the reply is heap memory the caller must
    // free. A failed request gives 0, which is no atom.
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(strlen(name)), name), nullptr);
        xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    }

    // The defaults describe a window that belongs in the list, so a test names only the trait it
    // changes. Designated initialisers must follow the declaration order, so moving a field breaks
    // the calls that set several.
    struct Options {
        // Null sets no name property at all, which is different from an empty title.
        const char* title = "Janela de teste";
        bool netWmPid = true;
        bool map = true;
        const char* type = nullptr; // _NET_WM_WINDOW_TYPE_*
        bool latin1Title = false;   // WM_NAME only, in Latin-1
    };

    // The colour is the window's background pixel, so the server paints the window itself and the
    // client needs no drawing code or event loop. A new window is stacked above its siblings, so
    // the order of calls decides which one covers which.
    xcb_window_t window(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t colour, const Options& o) {
        xcb_window_t win = xcb_generate_id(conn);
        const uint32_t values[] = {colour};
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, screen->root, x, y, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        if (o.title) {
            if (o.latin1Title) {
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                    uint32_t(strlen(o.title)), o.title);
            } else {
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                                    uint32_t(strlen(o.title)), o.title);
            }
        }
        if (o.netWmPid) {
            // Every window carries the test's own process id, so the executable name expected in
            // the list is that of the test binary.
            const uint32_t pid = uint32_t(getpid());
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        }
        if (o.type) {
            const xcb_atom_t t = atom(o.type);
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &t);
        }
        // Mapped only after all properties are set, so the window is never visible with half its
        // description.
        if (o.map) xcb_map_window(conn, win);
        sync();
        return win;
    }

    // Repaints the whole window in a new colour.
    void paint(xcb_window_t win, uint32_t colour) {
        // Changing the background pixel alone repaints nothing; the clear does that and causes the
        // damage the capture reacts to. Width and height 0 extend the cleared area to the window's
        // right and bottom edges.
        xcb_change_window_attributes(conn, win, XCB_CW_BACK_PIXEL, &colour);
        xcb_clear_area(conn, 0, win, 0, 0, 0, 0);
        sync();
    }

    // The server handles one client's requests in order, so once this reply is back everything
    // sent before it has been carried out. A mere flush would send the requests without waiting
    // for their effect.
    void sync() { free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

    xcb_connection_t* conn;
    xcb_screen_t* screen;
};

// The stride is in bytes and may exceed width * 4, so rows must be stepped by it. On a
// little-endian machine the bytes C0 80 30 read as 0x3080C0 after masking, the same form as the
// colours given to window().
uint32_t pixelAt(const tz::CapturedImage& img, uint32_t x, uint32_t y) {
    uint32_t v;
    const tz::MemoryBgra& picture = *tz::memoryBgraOf(img);
    memcpy(&v, picture.pixels + size_t(y) * size_t(picture.stride) + size_t(x) * 4, 4);
    return v & 0xFFFFFF; // the fourth byte is padding at depth 24
}

// What one delivered frame looked like.
struct Seen {
    uint32_t width, height;
    uint32_t centre;
    // Stays 0 when the picture is not larger than 120 in both directions: a 200x150 window has
    // this pixel, a 64x48 one does not.
    uint32_t at120; // the pixel at (120, 120)
    size_t unlikeCorner; // pixels of another colour than the top-left one
    int64_t timestamp;
    bool repeated;
};

class X11Test : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure here skips the test body but still runs TearDown, where resetting the
        // null client does nothing.
        ASSERT_TRUE(xvfb.start(error)) << error;
        client = std::make_unique<Client>();
    }
    void TearDown() override {
        // The capture goes first because its callback writes to this fixture and its source lives
        // on the server; the client disconnects while the server is still running.
        capture.stop();
        client.reset();
        xvfb.stop();
    }

    // The callback's return value is the absolute time of the next wanted call, in clock ticks:
    // with 40 it is the frame's timestamp plus 40 ms, with 0 no call is requested. It captures
    // this, so the capture must be stopped before the fixture goes away.
    tz::FrameCallback collector(int64_t repeatAfterMs = 0) {
        return [this, repeatAfterMs](tz::CapturedImage& img, uint32_t cw, uint32_t ch, int64_t ts, bool rep) {
            std::lock_guard lock(mutex);
            size_t unlike = 0;
            for (uint32_t y = 0; y < ch; ++y)
                for (uint32_t x = 0; x < cw; ++x) unlike += pixelAt(img, x, y) != pixelAt(img, 0, 0);
            // Positions come from the content size, not the image size, so pixels of a larger
            // buffer outside the content are not counted.
            seen.push_back({cw, ch, pixelAt(img, cw / 2, ch / 2), cw > 120 && ch > 120 ? pixelAt(img, 120, 120) : 0,
                            unlike, ts, rep});
            return repeatAfterMs ? ts + tz::systemClock().msToTicks(repeatAfterMs) : int64_t(0);
        };
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    // Returns a copy, so the result can be used without the lock. Two calls in a row may see
    // different lists, and back() needs at least one delivery to have happened.
    std::vector<Seen> frames() {
        std::lock_guard lock(mutex);
        return seen;
    }
    static tz::CaptureTarget windowTarget(xcb_window_t window) {
        tz::CaptureTarget target;
        target.kind = tz::CaptureKind::Window;
        target.hwnd = window;
        return target;
    }

    // The result points into the given list, which must stay alive and unchanged while it is used.
    // Null means the window is not listed.
    static const tz::CaptureTarget* find(const std::vector<tz::CaptureTarget>& list, tz::WindowHandle w) {
        for (const auto& t : list)
            if (t.kind == tz::CaptureKind::Window && t.hwnd == w) return &t;
        return nullptr;
    }

    tz::test::Xvfb xvfb;
    std::unique_ptr<Client> client;
    // Window changes must come through damage reports alone, not the periodic re-read.
    tz::X11Capture capture{tz::systemClock(), {.pollFps = 60, .fullCheckMs = 0}};
    std::mutex mutex;
    std::vector<Seen> seen;
};

TEST_F(X11Test, ListsOrdinaryWindowsTopFirstThenMonitorThenPatterns) {
    const xcb_window_t lower = client->window(10, 10, 100, 80, 0x0000FF, {.title = "Janela de baixo"});
    const xcb_window_t upper = client->window(40, 40, 100, 80, 0x00FF00, {.title = "Janela de cima ção"});
    // Ordinary in every respect; it is missing from the result only because its id is passed to
    // listCaptureTargets as the window to leave out.
    const xcb_window_t own = client->window(60, 60, 50, 50, 0x000000, {.title = "Tavik Zeraro"});
    const xcb_window_t noPid = client->window(80, 80, 50, 50, 0x000000, {.title = "Sem pid", .netWmPid = false});
    const xcb_window_t latin1 =
        client->window(90, 90, 50, 50, 0x000000, {.title = "Caf\xE9", .latin1Title = true});
    // Never listed: hidden, untitled, and windows that are not application windows.
    const xcb_window_t hidden = client->window(0, 0, 50, 50, 0, {.title = "Escondida", .map = false});
    const xcb_window_t untitled = client->window(0, 0, 50, 50, 0, {.title = nullptr});
    const xcb_window_t dock = client->window(0, 0, 50, 50, 0, {.title = "Painel", .type = "_NET_WM_WINDOW_TYPE_DOCK"});
    const xcb_window_t tool =
        client->window(0, 0, 50, 50, 0, {.title = "Paleta", .type = "_NET_WM_WINDOW_TYPE_UTILITY"});
    const xcb_window_t normal =
        client->window(0, 0, 50, 50, 0, {.title = "Normal", .type = "_NET_WM_WINDOW_TYPE_NORMAL"});

    const auto list = tz::listCaptureTargets(own);
    const std::string exe = ownExeName();
    const auto* up = find(list, upper);
    const auto* low = find(list, lower);
    ASSERT_TRUE(up && low);
    EXPECT_EQ(up->title, "Janela de cima ção");
    EXPECT_EQ(up->exeName, exe);
    EXPECT_EQ(up->soundPid, uint32_t(getpid()));
    EXPECT_EQ(up->soundExeName, exe);
    EXPECT_EQ(tz::captureLabel(*up), exe + " - Janela de cima ção");
    // Both pointers lead into the same vector, so the differences are indexes, and the smaller one
    // is nearer the top.
    EXPECT_LT(up - list.data(), low - list.data()) << "the window on top comes first";
    // Without _NET_WM_PID the X-Resource extension names the client's process.
    const auto* resolved = find(list, noPid);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->soundPid, uint32_t(getpid()));
    EXPECT_EQ(resolved->exeName, exe);
    // The single Latin-1 byte E9 must come out as the two UTF-8 bytes of é.
    const auto* cafe = find(list, latin1);
    ASSERT_TRUE(cafe);
    EXPECT_EQ(cafe->title, "Café");
    EXPECT_TRUE(find(list, normal));
    for (xcb_window_t w : {own, hidden, untitled, dock, tool}) EXPECT_FALSE(find(list, w)) << w;

    // After the windows the monitor, then the test patterns.
    ASSERT_GE(list.size(), 3u);
    // Ends as the index of the first entry that is not a window. The size check below then also
    // proves that no window follows the monitor, as exactly one monitor and the patterns may
    // remain.
    size_t firstMonitor = 0;
    while (firstMonitor < list.size() && list[firstMonitor].kind == tz::CaptureKind::Window) ++firstMonitor;
    const size_t patterns = tz::testPatternTargets().size();
    ASSERT_EQ(list.size(), firstMonitor + 1 + patterns);
    EXPECT_EQ(list[firstMonitor].kind, tz::CaptureKind::Monitor);
    EXPECT_EQ(list[firstMonitor].title, "Tela inteira - Monitor 1 (1280x720)");
    EXPECT_EQ(list[firstMonitor].hmonitor, 1u);
    EXPECT_EQ(list[firstMonitor].exeName, "");
    EXPECT_EQ(list[firstMonitor].soundPid, 0u);
    for (size_t i = firstMonitor + 1; i < list.size(); ++i) EXPECT_EQ(list[i].kind, tz::CaptureKind::TestPattern);
}

// With a window manager its client list gives the order; minimised windows stay
// listed, windows on another desktop do not. The test plays the window manager.
TEST_F(X11Test, ManagedWindowsFollowTheWindowManagersStackingList) {
    const xcb_window_t bottom = client->window(0, 0, 50, 50, 0, {.title = "Embaixo"});
    const xcb_window_t minimised = client->window(0, 0, 50, 50, 0, {.title = "Minimizada", .map = false});
    // Unmapped and iconic just like the minimised window, so only its desktop number can be what
    // keeps it out.
    const xcb_window_t elsewhere = client->window(0, 0, 50, 50, 0, {.title = "Outra área", .map = false});
    const xcb_window_t top = client->window(0, 0, 50, 50, 0, {.title = "Em cima"});
    client->window(0, 0, 50, 50, 0, {.title = "Fora da lista"}); // mapped, but not the manager's
    // Format 32 properties are passed to xcb as an array of uint32_t, and the length counts
    // values, not bytes.
    auto set32 = [&](xcb_window_t w, const char* prop, xcb_atom_t type, std::vector<uint32_t> values) {
        xcb_change_property(client->conn, XCB_PROP_MODE_REPLACE, w, client->atom(prop), type, 32,
                            uint32_t(values.size()), values.data());
    };
    const xcb_window_t root = client->screen->root;
    // Bottom first, as window managers keep it. A mapped window the manager does not
    // list is not an application window.
    set32(root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, {bottom, minimised, elsewhere, top});
    set32(root, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, {0});
    const xcb_atom_t wmState = client->atom("WM_STATE");
    // 3 is IconicState in the window manager conventions, and the second value is the icon window,
    // here none.
    set32(minimised, "WM_STATE", wmState, {3, 0});
    set32(minimised, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {0});
    set32(elsewhere, "WM_STATE", wmState, {3, 0});
    set32(elsewhere, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {1});
    // 0xFFFFFFFF means the window is on all desktops, so it counts as being on the current one.
    set32(top, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {0xFFFFFFFF});
    // The last property is still in the client's buffer, since atom() makes its round trip before
    // the change is queued. Without this the listing could miss it.
    client->sync();

    std::vector<std::string> titles;
    for (const auto& t : tz::listCaptureTargets(0))
        if (t.kind == tz::CaptureKind::Window) titles.push_back(t.title);
    // The manager's list read backwards: top, minimised, elsewhere, bottom. Elsewhere drops out
    // because it is on desktop 1 while 0 is current; bottom has no desktop property and stays.
    EXPECT_EQ(titles, (std::vector<std::string>{"Em cima", "Minimizada", "Embaixo"}));
}

TEST_F(X11Test, CapturesACoveredWindowAndReportsItClosed) {
    tz::test::LogCapture log;
    const xcb_window_t win = client->window(100, 100, 200, 150, 0x3080C0, {.title = "Alvo"});
    // Another window on top of most of it: the capture still shows the target.
    client->window(120, 120, 300, 300, 0xFFFFFF, {.title = "Por cima"});
    const auto list = tz::listCaptureTargets(0);
    const auto* target = find(list, win);
    ASSERT_TRUE(target);
    ASSERT_TRUE(capture.start(*target, collector()));
    EXPECT_TRUE(log.has("X11: capturando \"Alvo\" (200x150)"));
    ASSERT_TRUE(eventually([&] { return count() >= 1; }));
    auto f = frames();
    EXPECT_EQ(f[0].width, 200u);
    EXPECT_EQ(f[0].height, 150u);
    EXPECT_EQ(f[0].centre, 0x3080C0u);
    EXPECT_FALSE(f[0].repeated);
    EXPECT_FALSE(capture.isClosed());
    EXPECT_FALSE(capture.isMinimized());

    // A new picture comes as a new frame.
    client->paint(win, 0xC04020);
    // Waits for the colour rather than a frame count, so it does not matter how many deliveries
    // come before the repaint shows.
    ASSERT_TRUE(eventually([&] { return !frames().empty() && frames().back().centre == 0xC04020u; }));
    EXPECT_FALSE(frames().back().repeated);

    // So does a new size.
    const uint32_t size[] = {160, 90};
    // xcb takes the values in the order of the mask bits, lowest first, so width comes before
    // height.
    xcb_configure_window(client->conn, win, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    client->sync();
    ASSERT_TRUE(eventually([&] { return frames().back().width == 160; }));
    EXPECT_EQ(frames().back().height, 90u);
    // On a resize the server fills the window with its background pixel, which paint() has
    // changed, so the colour holds without a redraw.
    EXPECT_EQ(frames().back().centre, 0xC04020u);

    xcb_destroy_window(client->conn, win);
    client->sync();
    EXPECT_TRUE(capture.isClosed()); // at once, without waiting for the capture thread
    EXPECT_FALSE(tz::windowExists(win));
    // The held picture is still repeated when the pipeline asks.
    const size_t before = count();
    capture.wake();
    ASSERT_TRUE(eventually([&] { return count() > before; }));
    EXPECT_TRUE(frames().back().repeated);
    EXPECT_EQ(frames().back().centre, 0xC04020u);
    capture.stop();
    // The three are the first picture, the repaint and the resize. The repeat after wake() is not
    // a frame taken, and the log line continues with other text after the comma.
    EXPECT_TRUE(log.hasSubstring("X11: 3 frames tirados do pool, 0 descartados por haver um mais novo, "));
}

// A reparenting window manager puts the application's window inside a frame of its
// own; the capture takes the application's window without the frame.
TEST_F(X11Test, CapturesAWindowInsideAWindowManagerFrame) {
    // The frame is grey and larger than the window: with the window at (10, 30) it shows 10 pixels
    // at the left, right and bottom and 30 at the top.
    const xcb_window_t frame = client->window(50, 50, 220, 190, 0x808080, {.title = nullptr});
    // Created unmapped so that it is first shown inside the frame, not as a top-level window.
    const xcb_window_t win = client->window(0, 0, 200, 150, 0x20A040, {.title = "Emoldurada", .map = false});
    xcb_reparent_window(client->conn, win, frame, 10, 30);
    xcb_map_window(client->conn, win);
    client->sync();
    ASSERT_TRUE(capture.start(windowTarget(win), collector()));
    ASSERT_TRUE(eventually([&] { return count() >= 1; }));
    EXPECT_EQ(frames()[0].width, 200u);
    // Zero means the picture has a single colour; with the centre check below, that rules out any
    // grey from the frame.
    EXPECT_EQ(frames()[0].unlikeCorner, 0u);
    EXPECT_EQ(frames()[0].centre, 0x20A040u);
    // The pointer over the window's middle, in root coordinates: 50 + 10 + 100, 50 + 30 + 75.
    // The pointer's hot spot is drawn where it points.
    xcb_warp_pointer(client->conn, XCB_NONE, client->screen->root, 0, 0, 0, 0, 160, 155);
    client->sync();
    ASSERT_TRUE(eventually([&] { return frames().back().unlikeCorner > 0; }));
    EXPECT_NE(frames().back().centre, 0x20A040u);
}

TEST_F(X11Test, StillWindowIsRepeatedAtTheDeadlines) {
    const xcb_window_t win = client->window(0, 0, 64, 48, 0x102030, {.title = "Parada"});
    tz::CaptureTarget target = windowTarget(win);
    target.title = "Parada";
    // The pipeline asks to be called 40 ms after each delivery.
    ASSERT_TRUE(capture.start(target, collector(40)));
    // Six deliveries are one new frame and at least five repeats, so this takes 200 ms or more.
    ASSERT_TRUE(eventually([&] { return count() >= 6; }));
    capture.stop();
    const auto f = frames();
    EXPECT_FALSE(f[0].repeated);
    for (size_t i = 1; i < f.size(); ++i) {
        EXPECT_TRUE(f[i].repeated) << i; // nothing changed: no new frame
        // The gap is measured between delivery timestamps and is a lower bound only; a late repeat
        // on a busy machine still passes.
        EXPECT_GE(f[i].timestamp, f[i - 1].timestamp + tz::systemClock().msToTicks(40)) << i;
        EXPECT_EQ(f[i].centre, 0x102030u);
    }
}

TEST_F(X11Test, PointerOverTheWindowIsPartOfThePicture) {
    const xcb_window_t win = client->window(100, 100, 200, 150, 0x3080C0, {.title = "Com ponteiro"});
    // The window covers x 100 to 299 and y 100 to 249, so (10, 10) is outside and the first
    // picture must be plain.
    xcb_warp_pointer(client->conn, XCB_NONE, client->screen->root, 0, 0, 0, 0, 10, 10);
    client->sync();
    ASSERT_TRUE(capture.start(windowTarget(win), collector()));
    ASSERT_TRUE(eventually([&] { return count() >= 1; }));
    EXPECT_EQ(frames().back().unlikeCorner, 0u);
    // Only the pointer moves in: still a new picture, with the pointer drawn in it.
    xcb_warp_pointer(client->conn, XCB_NONE, client->screen->root, 0, 0, 0, 0, 150, 130);
    client->sync();
    ASSERT_TRUE(eventually([&] { return frames().back().unlikeCorner > 0; }));
    EXPECT_FALSE(frames().back().repeated);
    // The pointer is at (50, 30) inside the window and the centre at (100, 75), far enough away
    // that the drawn pointer leaves it alone.
    EXPECT_EQ(frames().back().centre, 0x3080C0u);
    // And out again.
    xcb_warp_pointer(client->conn, XCB_NONE, client->screen->root, 0, 0, 0, 0, 600, 600);
    client->sync();
    // The window itself never changed, so a plain picture marked as new shows that the pointer's
    // leaving alone makes a frame.
    ASSERT_TRUE(eventually([&] { return frames().back().unlikeCorner == 0; }));
    EXPECT_FALSE(frames().back().repeated);
}

TEST_F(X11Test, MinimisedWindowIsReported) {
    const xcb_window_t win = client->window(0, 0, 64, 48, 0x102030, {.title = "Minimizada"});
    ASSERT_TRUE(capture.start(windowTarget(win), collector()));
    EXPECT_FALSE(capture.isMinimized());
    // What a window manager does when it iconifies a window.
    const uint32_t iconic[] = {3, 0};
    const xcb_atom_t wmState = client->atom("WM_STATE");
    // The property's type is the WM_STATE atom too, as the convention has it. The window stays
    // mapped, so the report can only come from this property.
    xcb_change_property(client->conn, XCB_PROP_MODE_REPLACE, win, wmState, wmState, 32, 2, iconic);
    client->sync();
    EXPECT_TRUE(capture.isMinimized());
    EXPECT_FALSE(capture.isClosed());
}

TEST_F(X11Test, CapturesTheWholeMonitor) {
    tz::test::LogCapture log;
    client->window(100, 100, 50, 50, 0x00FF00, {.title = "Verde"});
    const auto list = tz::listCaptureTargets(0);
    const tz::CaptureTarget* monitor = nullptr;
    // Keeps a pointer into the list, which therefore has to outlive the start call.
    for (const auto& t : list)
        if (t.kind == tz::CaptureKind::Monitor) monitor = &t;
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(capture.start(*monitor, collector()));
    EXPECT_TRUE(log.has("X11: capturando \"Tela inteira - Monitor 1 (1280x720)\" (1280x720)"));
    ASSERT_TRUE(eventually([&] { return count() >= 1; }));
    const auto f = frames();
    EXPECT_EQ(f[0].width, 1280u);
    EXPECT_EQ(f[0].height, 720u);
    // The green window covers 100 to 149 in both directions, so (120, 120) falls inside it.
    EXPECT_EQ(f[0].at120, 0x00FF00u);
    EXPECT_FALSE(capture.isClosed());
    EXPECT_FALSE(capture.isMinimized());
}

TEST_F(X11Test, VanishedSourcesAreRefused) {
    tz::test::LogCapture log;
    tz::CaptureTarget gone;
    gone.kind = tz::CaptureKind::Window;
    // An id for which no client here has created a window.
    gone.hwnd = 0x3FFFFF;
    EXPECT_FALSE(capture.start(gone, collector()));
    tz::CaptureTarget monitor2;
    monitor2.kind = tz::CaptureKind::Monitor;
    // Monitors are numbered from 1 and this server has one, so 2 names none.
    monitor2.hmonitor = 2;
    EXPECT_FALSE(capture.start(monitor2, collector()));
    EXPECT_TRUE(log.has("X11: falha ao iniciar captura: a janela não existe mais"));
    EXPECT_TRUE(log.has("X11: falha ao iniciar captura: o monitor não existe mais"));
    // A refused start does not count as a source that has closed.
    EXPECT_FALSE(capture.isClosed());
}

// Without an X server only the test patterns are offered, and the platform capture
// still transmits them.
TEST(X11NoDisplay, OnlyTestPatternsAndTheyStillCapture) {
    // This changes the environment of the whole process, so a later test that connects by DISPLAY
    // needs it set again first.
    unsetenv("DISPLAY");
    const auto list = tz::listCaptureTargets(0);
    ASSERT_EQ(list.size(), tz::testPatternTargets().size());
    for (const auto& t : list) EXPECT_EQ(t.kind, tz::CaptureKind::TestPattern);
    EXPECT_FALSE(tz::windowExists(0x200001));

    EXPECT_TRUE(tz::platformCaptureSupported());
    tz::VideoDevice device;
    auto capture = tz::createPlatformCapture(device, tz::systemClock());
    tz::test::LogCapture log;
    tz::CaptureTarget window;
    window.kind = tz::CaptureKind::Window;
    window.hwnd = 0x200001;
    EXPECT_FALSE(capture->start(window, [](tz::CapturedImage&, uint32_t, uint32_t, int64_t, bool) { return int64_t(0); }));
    EXPECT_TRUE(log.has("X11: falha ao iniciar captura: não foi possível conectar ao servidor X"));

    std::mutex mutex;
    std::optional<uint32_t> counter;
    // The same object is started again after the refused window, so a failed start must leave it
    // usable. Index 1 needs at least two patterns in the list.
    ASSERT_TRUE(capture->start(list[1], [&](tz::CapturedImage& img, uint32_t cw, uint32_t ch, int64_t, bool) {
        std::lock_guard lock(mutex);
        counter = tz::readTestPatternCounter(tz::memoryBgraOf(img)->pixels, tz::memoryBgraOf(img)->stride, cw, ch);
        return int64_t(0);
    }));
    // The callback runs on another thread, so the check takes the same lock as the assignment.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return counter.has_value();
    }));
    EXPECT_FALSE(capture->isClosed());
    // The callback refers to mutex and counter, which are declared after capture and so destroyed
    // before it; the deliveries must end while both still exist.
    capture->stop();
}

} // namespace
