/*
 * Checks the tables that translate between scan codes, evdev codes, virtual keys and keysyms. The
 * first two tests walk every row of scan_code_rows() and virtual_key_rows() and require each
 * lookup to agree with its row in both directions, with no key listed twice. The third pins single
 * codes whose mapping depends on the extended flag or that fall back to a generic key.
 */
#include "platform/key_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace brenmarlow::platform {
namespace {

TEST(KeyCodes, EveryScanRowRoundTripsAndOwnsItsKeycode) {
    std::set<std::pair<int, bool>> scans;
    std::set<int> codes;
    for (const auto& row : scan_code_rows()) {
        EXPECT_TRUE(scans.emplace(row.scan.scan, row.scan.extended).second)
            << "scan " << row.scan.scan << " listed twice";
        EXPECT_TRUE(codes.insert(row.evdev).second) << "evdev " << row.evdev << " shared";
        // Each evdev code plus evdev_keycode_offset must still fit an X keycode of at most 255, or
        // that key could not reach an X server.
        EXPECT_LE(row.evdev + evdev_keycode_offset, 255U) << "no X keycode for " << row.evdev;
        EXPECT_EQ(evdev_code_for_scan(row.scan), row.evdev);
        EXPECT_EQ(scan_for_evdev_code(row.evdev), row.scan);
    }
}

TEST(KeyCodes, EveryVirtualKeyRowRoundTripsThroughItsKeysym) {
    std::set<int> keys;
    for (const auto& row : virtual_key_rows()) {
        EXPECT_TRUE(keys.insert(row.virtual_key).second) << "vk " << row.virtual_key << " twice";
        EXPECT_EQ(keysym_for_virtual_key(row.virtual_key), row.keysym);
        const auto back = virtual_key_for_keysym(row.keysym);
        ASSERT_TRUE(back) << "vk " << row.virtual_key;
        // The reverse lookup need not return row.virtual_key itself, only a key with the same
        // keysym; for virtual keys 0xA1 to 0xA5 even the keysym may differ.
        EXPECT_EQ(keysym_for_virtual_key(*back).value_or(0) == row.keysym ||
                      // right-hand modifiers come back as the generic key of their kind
                      (row.virtual_key >= 0xA1 && row.virtual_key <= 0xA5),
                  true)
            << "vk " << row.virtual_key;
        // A usual_scan of 0 marks a virtual key without a scan of its own, and
        // usual_scan_for_virtual_key must then give an empty result.
        if (row.usual_scan.scan != 0) {
            EXPECT_EQ(usual_scan_for_virtual_key(row.virtual_key), row.usual_scan);
            const auto owner = virtual_key_for_scan(row.usual_scan);
            ASSERT_TRUE(owner);
            // The owner of a scan may be another virtual key, such as the generic Shift returned
            // for scan 0x2A, so only its usual scan is compared, not its identity.
            EXPECT_EQ(usual_scan_for_virtual_key(*owner), row.usual_scan);
            EXPECT_TRUE(evdev_code_for_scan(row.usual_scan))
                << "usual scan of vk " << row.virtual_key << " has no key";
        } else {
            EXPECT_FALSE(usual_scan_for_virtual_key(row.virtual_key));
        }
    }
}

TEST(KeyCodes, KeepsTheKnownQuirksOfWindowsCodes) {
    struct Case {
        ScanCode scan;
        std::uint16_t evdev;
    };
    const Case cases[] = {
        {{0x45, true}, 69},    // Num Lock carries E0
        {{0x45, false}, 119},  // that code without E0 is Pause
        {{0x48, true}, 103},   // Up; keycode 111 on an evdev X server
        {{0x4B, true}, 105},   // Left; 113
        {{0x4D, true}, 106},   // Right; 114
        {{0x50, true}, 108},   // Down; 116
        {{0x48, false}, 72},   // keypad 8
        {{0x1C, true}, 96},    // keypad Enter
        {{0x37, true}, 99},    // Print Screen
        {{0x37, false}, 55},   // keypad *
        {{0x1E, false}, 30},   // A
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evdev_code_for_scan(c.scan), c.evdev) << c.scan.scan << " " << c.scan.extended;
    }
    // A scan found in no row gives an empty result rather than a code.
    EXPECT_FALSE(evdev_code_for_scan({0xFF, false}));
    EXPECT_EQ(virtual_key_for_keysym(0xffe2), 0x10);  // Shift_R
    EXPECT_EQ(virtual_key_for_keysym(0xffe4), 0x11);  // Control_R
    EXPECT_EQ(virtual_key_for_keysym(0xffea), 0x12);  // Alt_R
    EXPECT_EQ(virtual_key_for_keysym(0x61), 0x41);    // a
    EXPECT_EQ(usual_scan_for_virtual_key(0x90), (ScanCode{0x45, true}));
    EXPECT_FALSE(usual_scan_for_virtual_key(0x6C));        // keypad separator has no key of its own
    EXPECT_FALSE(keysym_for_virtual_key(0xE5));            // VK_PROCESSKEY
    EXPECT_EQ(virtual_key_for_scan({0x2A, false}), 0x10);  // the generic Shift, not VK_LSHIFT
    EXPECT_EQ(virtual_key_for_scan({0x52, false}), 0x60);  // keypad 0
    EXPECT_EQ(virtual_key_for_scan({0x52, true}), 0x2D);   // Insert
}

}  // namespace
}  // namespace brenmarlow::platform
