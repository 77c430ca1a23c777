#include "settings/Hotkey.h"

#include <gtest/gtest.h>

using namespace tz;

TEST(Hotkey, ParsesAndPrintsCanonically) {
    struct Case {
        const char* text;
        const char* canonical; // nullptr: invalid
    };
    const Case cases[] = {
        {"ctrl + shift + f9", "Ctrl+Shift+F9"},
        {"Ctrl+Shift+F9", "Ctrl+Shift+F9"},
        {"F5", "F5"},
        {"f24", "F24"},
        {"Shift+Ctrl+A", "Ctrl+Shift+A"},
        {"win+alt+shift+ctrl+7", "Ctrl+Shift+Alt+Win+7"},
        {"Alt+F", "Alt+F"},          // a single F is the letter key
        {"Ctrl+F09", "Ctrl+F9"},     // two digits are read as a number
        {"Ctrl+Ctrl+Z", "Ctrl+Z"},   // a repeated modifier changes nothing
        {"A", nullptr},              // letters need a modifier
        {"Ctrl", nullptr},           // no key
        {"Ctrl+", nullptr},          // empty last part
        {"+A", nullptr},
        {"", nullptr},
        {"Ctrl++A", nullptr},
        {"Ctrl+F25", nullptr},
        {"Ctrl+F0", nullptr},
        {"Ctrl+F100", nullptr},
        {"Ctrl+AB", nullptr},
        {"Ctrl+A+B", nullptr},       // nothing may follow the key
        {"A+Ctrl", nullptr},
        {"Control+A", nullptr},
        {"Ctrl+\tA", nullptr},       // only spaces are removed
        {"Ctrl+é", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto hk = parseHotkey(c.text);
        if (!c.canonical) {
            EXPECT_FALSE(hk.has_value());
            continue;
        }
        ASSERT_TRUE(hk.has_value());
        EXPECT_EQ(hotkeyText(*hk), c.canonical);
        // The canonical text reads back as the same hotkey.
        EXPECT_EQ(parseHotkey(hotkeyText(*hk)), hk);
    }
}

TEST(Hotkey, CarriesRegisterHotKeyValues) {
    auto hk = parseHotkey("Ctrl+Shift+F9");
    ASSERT_TRUE(hk);
    EXPECT_EQ(hk->modifiers, uint32_t(HotkeyCtrl | HotkeyShift));
    EXPECT_EQ(hk->modifiers, 0x2u | 0x4u); // MOD_CONTROL | MOD_SHIFT
    EXPECT_EQ(hk->vk, 0x78u);              // VK_F9
    auto letter = parseHotkey("alt+win+q");
    ASSERT_TRUE(letter);
    EXPECT_EQ(letter->modifiers, 0x1u | 0x8u);
    EXPECT_EQ(letter->vk, uint32_t('Q'));
    EXPECT_EQ(parseHotkey("Ctrl+0")->vk, uint32_t('0'));
}
