/*
 * Tests the ordering and removal helpers. order_device_list sorts or filters device indexes by
 * title, id, online state or checked state. remove_wall_devices drops devices from the ids,
 * titles, workspace and checked set together. Title rebinding, free-slot labels and the ASCII-only
 * case folding of the search are tested as well.
 */
#include "launcher/ui/device_order.h"

#include <gtest/gtest.h>

#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"

namespace brenmarlow::launcher {
namespace {

// Returns 0 to count - 1, so every device takes part in the ordering.
std::vector<std::size_t> all_indexes(std::size_t count) {
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < count; ++i) {
        indexes.push_back(i);
    }
    return indexes;
}

// Orders every device and maps the indexes back to ids.
std::vector<std::string> ordered_ids(const std::vector<std::string>& ids,
                                     const std::vector<std::u16string>& titles,
                                     const std::vector<std::string>& online,
                                     const std::unordered_set<std::string>& checked,
                                     ScreenWallSortMode mode) {
    std::vector<std::string> out;
    for (auto i : order_device_list(all_indexes(ids.size()), ids, titles, online, checked, mode)) {
        out.push_back(ids[i]);
    }
    return out;
}

TEST(DeviceOrder, TitlesSortIgnoringAsciiCaseOnly) {
    const std::vector<std::string> ids = {"d1", "d2", "d3"};
    // Ignoring case, "Alpha" < "alpha2" < "beta", giving d2, d3, d1.
    EXPECT_EQ(ordered_ids(ids, {u"beta", u"Alpha", u"alpha2"}, {}, {}, ScreenWallSortMode::name),
              (std::vector<std::string>{"d2", "d3", "d1"}));
    // Equal titles fall back to the ids, then to the list position of duplicates.
    EXPECT_EQ(ordered_ids({"z", "y"}, {u"desk", u"Desk"}, {}, {}, ScreenWallSortMode::name),
              (std::vector<std::string>{"y", "z"}));
    // Same ids and same titles ignoring case, given as {1, 0}, come out as {0, 1}: the last
    // tie-break is the list index.
    EXPECT_EQ(order_device_list({1, 0}, {"same", "same"}, {u"Desk", u"desk"}, {}, {},
                                ScreenWallSortMode::name),
              (std::vector<std::size_t>{0, 1}));
    // An a-umlaut is not folded: its capital sorts by its own code unit.
    EXPECT_EQ(ordered_ids({"p", "q"}, {u"\u00e4x", u"\u00c4y"}, {}, {}, ScreenWallSortMode::name),
              (std::vector<std::string>{"q", "p"}));
    // Titles never set (the default labels) leave the device its id.
    EXPECT_EQ(ordered_ids({"zeta", "alpha"}, {free_slot_label(0), free_slot_label(1)}, {}, {},
                          ScreenWallSortMode::name),
              (std::vector<std::string>{"alpha", "zeta"}));
}

TEST(DeviceOrder, OnlineAndCheckedModes) {
    const std::vector<std::string> ids = {"on", "off"};
    const std::vector<std::u16string> titles = {u"z", u"a"};
    // Titles z and a would put "off" first, but online_first ranks online state above the title.
    EXPECT_EQ(ordered_ids(ids, titles, {"on"}, {}, ScreenWallSortMode::online_first),
              (std::vector<std::string>{"on", "off"}));
    EXPECT_EQ(ordered_ids(ids, titles, {"on"}, {}, ScreenWallSortMode::offline_first),
              (std::vector<std::string>{"off", "on"}));
    // checked_only with nothing checked gives an empty list, while unchecked_only keeps both
    // devices.
    EXPECT_TRUE(ordered_ids(ids, titles, {}, {}, ScreenWallSortMode::checked_only).empty());
    EXPECT_EQ(ordered_ids(ids, titles, {}, {}, ScreenWallSortMode::unchecked_only).size(), 2u);
    EXPECT_EQ(ordered_ids(ids, titles, {}, {"on"}, ScreenWallSortMode::checked_only),
              (std::vector<std::string>{"on"}));
    // An index outside the list counts as unchecked and offline.
    EXPECT_EQ(
        order_device_list({5, 0}, ids, titles, {"on"}, {"on"}, ScreenWallSortMode::unchecked_only),
        (std::vector<std::size_t>{5}));
}

TEST(DeviceOrder, SearchFoldsOnlyAsciiLetters) {
    EXPECT_TRUE(contains_ignoring_ascii_case("Agent-PC", "pc"));
    // An empty needle matches any text, even an empty one.
    EXPECT_TRUE(contains_ignoring_ascii_case("Agent-PC", ""));
    EXPECT_TRUE(contains_ignoring_ascii_case("", ""));
    EXPECT_FALSE(contains_ignoring_ascii_case("pc", "pc1"));
    EXPECT_FALSE(contains_ignoring_ascii_case("\xc3\x84", "\xc3\xa4"));  // Ä against ä
    // Non-ASCII bytes must match exactly, while the ASCII Y still folds to y.
    EXPECT_TRUE(contains_ignoring_ascii_case("x\xc3\xa4y", "\xc3\xa4Y"));
}

// Three devices, one group listing them in reverse order, and B and C checked.
struct RemovalFixture : ::testing::Test {
    std::vector<std::string> ids = {"A", "B", "C"};
    std::vector<std::u16string> titles = {u"tA", u"tB", u"tC"};
    ScreenWallWorkspace workspace;
    std::unordered_set<std::string> checked = {"B", "C"};

    RemovalFixture() {
        workspace.device_ids = ids;
        workspace.groups = {{"g", u"G", {"C", "B", "A"}}};
    }
};

TEST_F(RemovalFixture, RemovedDevicesLeaveEveryListAndTitlesMoveWithTheRest) {
    // Removing B returns 1. The later titles move up one place, and the freed last entry gets the
    // free label of its own index. The group keeps its order without B, and B leaves the checked
    // set.
    EXPECT_EQ(remove_wall_devices(ids, titles, workspace, checked, {"B"}), 1u);
    EXPECT_EQ(ids, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(titles, (std::vector<std::u16string>{u"tA", u"tC", u"空闲槽位 03"}));
    EXPECT_EQ(workspace.device_ids, ids);
    EXPECT_EQ(workspace.groups[0].device_ids, (std::vector<std::string>{"C", "A"}));
    EXPECT_EQ(checked, (std::unordered_set<std::string>{"C"}));
}

TEST_F(RemovalFixture, NothingChangesWhenNoIdMatches) {
    // An empty title shows that a call removing nothing leaves the titles untouched.
    titles[1] = u"";
    EXPECT_EQ(remove_wall_devices(ids, titles, workspace, checked, {"X"}), 0u);
    EXPECT_EQ(remove_wall_devices(ids, titles, workspace, checked, {}), 0u);
    EXPECT_EQ(titles[1], u"");
    EXPECT_EQ(ids.size(), 3u);
}

TEST_F(RemovalFixture, DuplicatesCountOnceAndDefaultLabelsDoNotMove) {
    ids = {"A", "B", "A", "C"};
    titles = {free_slot_label(0), u"tB", free_slot_label(2), free_slot_label(3)};
    // A appears twice in the list, yet the call returns 1 while removing both entries.
    EXPECT_EQ(remove_wall_devices(ids, titles, workspace, checked, {"A"}), 1u);
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "C"}));
    // C had no title: it shows its id, not another place's label.
    EXPECT_EQ(device_title_at(1, ids, titles), u"C");
    EXPECT_EQ(device_title_at(0, ids, titles), u"tB");
}

// Each custom title follows its device: Carol to index 0 and Alice to index 2. The new device x
// keeps the default label at its place, which shows its id.
TEST(DeviceTitles, RebindKeepsEachTitleWithItsDevice) {
    const std::vector<std::string> before = {"a", "b", "c"};
    const std::vector<std::u16string> titles = {u"Alice", free_slot_label(1), u"Carol",
                                                free_slot_label(3)};
    const auto after = rebind_screen_titles(before, titles, {"c", "x", "a"});
    ASSERT_EQ(after.size(), titles.size());
    EXPECT_EQ(after[0], u"Carol");
    EXPECT_EQ(after[1], free_slot_label(1));
    EXPECT_EQ(after[2], u"Alice");
    EXPECT_EQ(after[3], free_slot_label(3));
    EXPECT_EQ(device_title_at(1, {"c", "x", "a"}, after), u"x");
    // No titles loaded: nothing to carry.
    EXPECT_TRUE(rebind_screen_titles(before, {}, {"a"}).empty());
}

TEST(DeviceTitles, FreeSlotLabels) {
    // An empty title becomes the free label of index + 1, written with two digits (9 gives 10, 0
    // gives 01).
    EXPECT_EQ(slot_title_or_free_label(9, u""), u"空闲槽位 10");
    EXPECT_EQ(slot_title_or_free_label(9, u"Lab"), u"Lab");
    EXPECT_EQ(free_slot_title(0), u"空闲槽位 01");
    // With no titles loaded, a device's title is empty.
    EXPECT_EQ(device_title_at(7, {"a"}, {}), u"");
}

}  // namespace
}  // namespace brenmarlow::launcher
