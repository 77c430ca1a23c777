/*
 * Covers both halves of remembering a capture source: turning a list entry into a saved record,
 * and finding that record again in a later list. The lists are built by hand from windows,
 * monitors and a test pattern. The final loop joins the halves by looking up what was just
 * remembered.
 */
#include "control/SourceChoice.h"

#include <gtest/gtest.h>

using namespace tz;

namespace {

CaptureTarget window(std::string exe, std::string title) {
    CaptureTarget t;
    t.kind = CaptureKind::Window;
    t.exeName = std::move(exe);
    t.title = std::move(title);
    return t;
}

// The number goes into both the handle and the title, so monitors differ in each.
CaptureTarget monitor(int n) {
    CaptureTarget t;
    t.kind = CaptureKind::Monitor;
    t.hmonitor = MonitorHandle(n);
    t.title = "Tela inteira - Monitor " + std::to_string(n) + " (1920x1080)";
    return t;
}

CaptureTarget pattern() {
    CaptureTarget t;
    t.kind = CaptureKind::TestPattern;
    t.title = "Padrão de teste";
    return t;
}

} // namespace

TEST(SavedSources, RememberingAnEntry) {
    // A window is remembered by process and title, a monitor by its number. The number is not the
    // list position: the entry at index 4 is saved as monitor 2. A window without a process name
    // and the test pattern give an empty record.
    const std::vector<CaptureTarget> list = {
        window("chrome.exe", "Página"), window("", "Sem processo"), monitor(1), pattern(), monitor(2),
    };
    EXPECT_EQ(targetFromSource(list, 0), (SavedSource{SourceKind::Window, "chrome.exe", "Página", 0}));
    EXPECT_EQ(targetFromSource(list, 1), SavedSource{});
    EXPECT_EQ(targetFromSource(list, 2), (SavedSource{SourceKind::Monitor, "", "", 1}));
    EXPECT_EQ(targetFromSource(list, 3), SavedSource{});
    EXPECT_EQ(targetFromSource(list, 4), (SavedSource{SourceKind::Monitor, "", "", 2}));
    // One past the end, a negative index and an empty list must all give the empty record instead
    // of reading outside the list.
    EXPECT_EQ(targetFromSource(list, 5), SavedSource{});
    EXPECT_EQ(targetFromSource(list, -1), SavedSource{});
    EXPECT_EQ(targetFromSource({}, 0), SavedSource{});
}

TEST(SavedSources, FindingARememberedEntry) {
    const std::vector<CaptureTarget> list = {
        window("notepad.exe", "Notas"),          // 0
        window("Game.EXE", "Menu"),              // 1
        window("game.exe", "Partida"),           // 2
        pattern(),                               // 3
        monitor(1),                              // 4
        window("ÉDITEUR.exe", "Doc"),            // 5
        monitor(2),                              // 6
        window("ПРОГРАММА.exe", "Окно"),         // 7
    };
    struct Case {
        SavedSource source;
        std::optional<size_t> found;
    };
    // The process must match in full, ignoring letter case, and the title then chooses among its
    // windows. "game.exe" with "Partida" gives 2, although index 1 has the same process; with the
    // unknown title "Loja" it falls back to 1, the first of that process.
    const Case cases[] = {
        {{SourceKind::Window, "game.exe", "Partida", 0}, 2},  // exact title wins
        {{SourceKind::Window, "GAME.exe", "Partida", 0}, 2},
        {{SourceKind::Window, "game.exe", "Loja", 0}, 1},     // title changed: first of the process
        {{SourceKind::Window, "game.exe", "partida", 0}, 1},  // titles compare exactly
        {{SourceKind::Window, "éditeur.EXE", "Outro", 0}, 5}, // Latin-1 letters ignore case
        {{SourceKind::Window, "программа.exe", "Окно", 0}, 7},
        {{SourceKind::Window, "game", "Menu", 0}, std::nullopt},
        {{SourceKind::Window, "calc.exe", "Notas", 0}, std::nullopt},
        {{SourceKind::Monitor, "", "", 1}, 4},
        {{SourceKind::Monitor, "", "", 2}, 6},
        {{SourceKind::Monitor, "", "", 3}, std::nullopt},
        {{SourceKind::Monitor, "", "", 0}, std::nullopt},
        {{SourceKind::None, "game.exe", "Menu", 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.process + " / " + c.source.title + " / " + std::to_string(c.source.monitor));
        EXPECT_EQ(findSource(list, c.source), c.found);
    }
    // What is remembered for an entry finds that entry again.
    for (size_t i : {0, 1, 2, 4, 5, 6, 7}) {
        // Index 3 is left out of the loop because the test pattern is never remembered.
        SavedSource s = targetFromSource(list, std::ptrdiff_t(i));
        EXPECT_EQ(findSource(list, s), i);
    }
}
