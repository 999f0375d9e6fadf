/*
 * Pins down the workspace text format in both directions. The file is made of key=value lines for
 * version, selected group, sort mode, devices and '|'-separated group lines, with every id and
 * name hex-encoded. The reader skips malformed lines, ignores duplicates, and caps the workspace
 * at 10000 devices and 128 groups. The writer emits a fixed order in lower-case hex and throws
 * std::invalid_argument for a group name that is not valid UTF-16.
 */
#include "launcher/ui/workspace_file.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brenmarlow::launcher {
namespace {

// Writes each byte as two lower-case hex digits, high nibble first; byte 0x4A becomes "4a". This
// matches what the writer emits.
std::string hex(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : text) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// The line order is version, selected, sort, devices, then groups as key|name|members. Formatting
// example_workspace() produces exactly this text.
constexpr std::string_view example_text =
    "version=1\nselected=616c6c\nsort=online\ndevice=6131\ndevice=6232\ngroup=6b|4c6162|6131\n";

ScreenWallWorkspace example_workspace() {
    ScreenWallWorkspace workspace;
    workspace.sort_mode = ScreenWallSortMode::online_first;
    workspace.device_ids = {"a1", "b2"};
    workspace.groups = {{"k", u"Lab", {"a1"}}};
    return workspace;
}

TEST(WorkspaceFile, TheSixLineExampleBothWays) {
    EXPECT_EQ(format_screen_wall_workspace(example_workspace()), example_text);
    EXPECT_EQ(parse_screen_wall_workspace(example_text), example_workspace());
    // Empty text parses to a default-constructed workspace.
    EXPECT_EQ(parse_screen_wall_workspace(""), ScreenWallWorkspace{});
}

TEST(WorkspaceFile, MalformedLinesAddNothing) {
    struct Case {
        const char* line;
        std::vector<std::string> devices;
    };
    // Key names are case-sensitive and leading spaces are not trimmed. Odd-length, non-hex or
    // empty values add nothing. Upper-case digits and trailing carriage returns are accepted, a
    // different version number does not stop reading, and a repeated device is kept once.
    const Case cases[] = {
        {"Device=6131", {}},
        {" device=6131", {}},
        {"device=613", {}},
        {"device=zz", {}},
        {"device=", {}},
        {"device=4A4b", {"JK"}},  // upper-case digits read
        {"device=6131\r\r", {"a1"}},
        {"version=7\ndevice=6131", {"a1"}},
        {"device=6131\ndevice=6131", {"a1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_screen_wall_workspace(c.line).device_ids, c.devices) << c.line;
    }
    // The default workspace writes sort=name and the "all" selection, and the device id comes back
    // out in lower-case hex.
    EXPECT_EQ(format_screen_wall_workspace(parse_screen_wall_workspace("device=4A4b")),
              "version=1\nselected=616c6c\nsort=name\ndevice=4a4b\n");
}

TEST(WorkspaceFile, SortAndSelectedValues) {
    struct Case {
        const char* text;
        ScreenWallSortMode sort;
        const char* selected;
    };
    const std::string lab_group = "group=6b|4c6162\n";
    // Sort values are case-sensitive. A later sort line, even an empty one, overrides an earlier
    // one. A selection that names neither a built-in value nor a group falls back to "all".
    const Case cases[] = {
        {"sort=unselected", ScreenWallSortMode::unchecked_only, "all"},
        {"sort=Online", ScreenWallSortMode::name, "all"},
        {"sort=online\nsort=", ScreenWallSortMode::name, "all"},
        {"selected=6f66666c696e65", ScreenWallSortMode::name, "offline"},
        {"selected=6e6f6e65", ScreenWallSortMode::name, "all"},  // no such group
        {"selected=6b\nselected=", ScreenWallSortMode::name, "all"},
    };
    for (const auto& c : cases) {
        const auto workspace = parse_screen_wall_workspace(c.text);
        EXPECT_EQ(workspace.sort_mode, c.sort) << c.text;
        EXPECT_EQ(workspace.current_group, c.selected) << c.text;
    }
    // The selected line may come before the group it names, so the selection is resolved only
    // after all lines are read.
    EXPECT_EQ(parse_screen_wall_workspace("selected=6b\n" + lab_group).current_group, "k");
    ScreenWallWorkspace odd;
    // An out-of-range sort mode is written as name.
    odd.sort_mode = static_cast<ScreenWallSortMode>(9);
    EXPECT_NE(format_screen_wall_workspace(odd).find("sort=name\n"), std::string::npos);
}

TEST(WorkspaceFile, GroupLines) {
    const auto workspace = parse_screen_wall_workspace(
        "device=7a7a\n"
        "group=6b|ff|6131\n"            // invalid UTF-8 name: skipped, key stays free
        "group=6b|4c6162|6131|6131|\n"  // accepted; duplicate and empty members dropped
        "group=6b|4d|6132\n"            // same key again: the first wins
        "group=|4c\n"                   // no key
        "group=6a\n"                    // one field
        "group=6a|\n"                   // empty name
        "group=6c|4d|zz|6133\n");
    // The rejected first line does not claim key k. The last line keeps its group and drops only
    // its bad member field.
    ASSERT_EQ(workspace.groups.size(), 2u);
    EXPECT_EQ(workspace.groups[0], (ScreenWallGroup{"k", u"Lab", {"a1"}}));
    EXPECT_EQ(workspace.groups[1], (ScreenWallGroup{"l", u"M", {"a3"}}));
    // Members missing from the device list join it after the devices read so far.
    EXPECT_EQ(workspace.device_ids, (std::vector<std::string>{"zz", "a1", "a3"}));
}

TEST(WorkspaceFile, LimitsOnReadingAndWriting) {
    ScreenWallWorkspace big;
    std::string text;
    // Both loops go one past each limit: 10001 devices and 129 groups. The reader keeps the first
    // 10000 and the first 128.
    for (int i = 0; i < 10001; ++i) {
        big.device_ids.push_back("d" + std::to_string(i));
        text += "device=" + hex("d" + std::to_string(i)) + "\n";
    }
    for (int i = 0; i < 129; ++i) {
        big.groups.push_back({"g" + std::to_string(i), u"G", {}});
        text +=
            "group=" + hex("g" + std::to_string(i)) + "|47|" + hex("m" + std::to_string(i)) + "\n";
    }
    const auto read = parse_screen_wall_workspace(text);
    EXPECT_EQ(read.device_ids.size(), 10000u);
    EXPECT_EQ(read.device_ids.back(), "d9999");
    EXPECT_EQ(read.groups.size(), 128u);
    EXPECT_EQ(read.groups[0].device_ids, (std::vector<std::string>{"m0"}));  // list is full

    // Formatting an oversized workspace and reading it back gives the same caps, keeping the
    // earliest entries.
    const auto reread = parse_screen_wall_workspace(format_screen_wall_workspace(big));
    EXPECT_EQ(reread.device_ids.size(), 10000u);
    EXPECT_EQ(reread.groups.size(), 128u);
    EXPECT_EQ(reread.groups.back().key, "g127");
}

TEST(WorkspaceFile, FormatThenParseDropsOnlyWhatCannotBeStored) {
    ScreenWallWorkspace workspace;
    workspace.current_group = "gone";
    workspace.sort_mode = ScreenWallSortMode::checked_only;
    // Empty ids, repeats, groups without a key or name, and a second group with key k are all
    // dropped. The unknown selection reads back as the default, and member c joins the device list
    // after a and b.
    workspace.device_ids = {"a", "", "b", "a"};
    workspace.groups = {{"k", u"Kept", {"c", "", "a", "c"}},
                        {"", u"No key", {"a"}},
                        {"n", u"", {"a"}},
                        {"k", u"Second", {"b"}}};
    ScreenWallWorkspace expected;
    expected.sort_mode = ScreenWallSortMode::checked_only;
    expected.device_ids = {"a", "b", "c"};
    expected.groups = {{"k", u"Kept", {"c", "a"}}};
    EXPECT_EQ(parse_screen_wall_workspace(format_screen_wall_workspace(workspace)), expected);
}

TEST(WorkspaceFile, AGroupNameWithALoneSurrogateIsRefused) {
    ScreenWallWorkspace workspace;
    // 0xD800 is a high surrogate with nothing after it, so the name cannot be converted to UTF-8.
    workspace.groups = {{"k", std::u16string(1, char16_t{0xD800}), {}}};
    try {
        (void)format_screen_wall_workspace(workspace);
        FAIL() << "formatted an invalid name";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Screen wall group name is not valid Unicode.");
    }
    // A Chinese name survives the round trip.
    workspace.groups = {{"k", u"实验室", {}}};
    // A name outside ASCII survives formatting and parsing unchanged.
    EXPECT_EQ(parse_screen_wall_workspace(format_screen_wall_workspace(workspace)).groups,
              workspace.groups);
}

}  // namespace
}  // namespace brenmarlow::launcher
