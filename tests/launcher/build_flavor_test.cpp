/*
 * Checks the pure functions that turn a BuildFlavor or a product name into fixed names, colors,
 * labels, show commands and per-user identifiers, together with the viewer identity helpers. Each
 * test compares the functions against literal expectations, so changing a product string, color or
 * naming scheme fails here first. The per-user identifier is pinned to the FNV-1a 64 hash of the
 * raw bytes of a 32-bit user id, printed as 16 lowercase hex digits.
 */
#include "launcher/build_flavor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "launcher/text_utilities.h"
#include "launcher/viewer_identities.h"

namespace brenmarlow::launcher {
namespace {

// Table-driven: one row per flavor holds every expected value, and the loop checks each accessor
// against that row, so a new flavor needs a full row.
TEST(BuildFlavor, ConstantsPerFlavor) {
    struct Case {
        BuildFlavor flavor;
        bool share, control, product;
        std::u16string name, display, profile, action;
        RgbColor accent;
    };
    const Case cases[] = {
        {BuildFlavor::share,
         true,
         false,
         true,
         u"BrenmarlowShare",
         u"Brenmarlow共享端",
         u"share.profile",
         u"启动被控端 / Start Agent",
         {18, 165, 116}},
        {BuildFlavor::control,
         false,
         true,
         true,
         u"BrenmarlowControl",
         u"Brenmarlow群控台",
         u"control.profile",
         u"生成安装包 / Build Agent",
         {54, 111, 232}},
        {BuildFlavor::generic,
         false,
         false,
         false,
         u"BrenmarlowLauncher",
         u"Brenmarlow",
         u"launcher.profile",
         u"",
         {54, 111, 232}},
    };
    for (const Case& c : cases) {
        // Labels any failure with the row's product name, so a mismatch points straight at the
        // flavor that broke.
        SCOPED_TRACE(wide_to_utf8(c.name));
        EXPECT_EQ(is_share_build(c.flavor), c.share);
        EXPECT_EQ(is_control_build(c.flavor), c.control);
        EXPECT_EQ(is_product_build(c.flavor), c.product);
        EXPECT_EQ(product_name(c.flavor), c.name);
        EXPECT_EQ(product_executable_name(c.flavor), c.name);  // no ".exe"
        EXPECT_EQ(product_display_name(c.flavor), c.display);
        EXPECT_EQ(launcher_header_title(c.flavor), c.display);
        EXPECT_EQ(launcher_profile_file_name(c.flavor), c.profile);
        EXPECT_EQ(primary_action_label(c.flavor), c.action);
        EXPECT_EQ(product_accent_color(c.flavor), c.accent);
        // The window class is the exact product name with Window appended, for example
        // BrenmarlowShare gives BrenmarlowShareWindow.
        EXPECT_EQ(launcher_window_class_name(c.name), c.name + u"Window");
    }
}

// Only the two product names get a mutex name: Control a session-local one, Share a global one
// ending in a per-user sid- suffix, so the share name differs from one user to the next.
TEST(BuildFlavor, ClassAndSingleInstanceNamesByProduct) {
    EXPECT_EQ(single_instance_mutex_name(u"BrenmarlowControl"),
              u"Local\\BrenmarlowControl.SingleInstance");
    const std::string share = wide_to_utf8(single_instance_mutex_name(u"BrenmarlowShare"));
    EXPECT_TRUE(std::regex_match(
        share, std::regex(R"(Global\\BrenmarlowShare\.SingleInstance\.sid-[0-9a-f]{16})")))
        << share;
    // Matching is exact and case-sensitive: a lower-case name, a trailing space, the empty string
    // or an unknown name all fall back to the generic window class and get an empty mutex name.
    for (const char16_t* other : {u"brenmarlowshare", u"BrenmarlowControl ", u"", u"Other"}) {
        EXPECT_EQ(launcher_window_class_name(other), u"BrenmarlowLauncherWindow");
        EXPECT_EQ(single_instance_mutex_name(other), u"");
    }
}

// For requests 0, 1, 5 and 10 the control flavor forces 3, yet it passes 2 and 7 through
// unchanged; the share and generic flavors never alter the request.
TEST(BuildFlavor, ShowCommandAndPerUserId) {
    for (std::int32_t requested : {0, 1, 5, 10}) {
        EXPECT_EQ(initial_show_command(BuildFlavor::control, requested), 3);
        EXPECT_EQ(initial_show_command(BuildFlavor::share, requested), requested);
        EXPECT_EQ(initial_show_command(BuildFlavor::generic, requested), requested);
    }
    EXPECT_EQ(initial_show_command(BuildFlavor::control, 2), 2);
    EXPECT_EQ(initial_show_command(BuildFlavor::control, 7), 7);

    // FNV-1a 64 published vectors.
    EXPECT_EQ(fnv1a_64("", 0), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64("a", 1), 0xaf63dc4c8601ec8cULL);
    // Pads to 16 lowercase hex digits, so 0x0123 becomes twelve zeros followed by 123.
    EXPECT_EQ(hex64_text(0x0123), u"0000000000000123");
    const std::uint32_t uid = 1000;
    // The expected id is built the same way the function must build it: sid- plus the hash of the
    // four bytes of the uid as they lie in memory.
    EXPECT_EQ(per_user_instance_id_for(1000), u"sid-" + hex64_text(fnv1a_64(&uid, 4)));
    EXPECT_NE(per_user_instance_id_for(1000), per_user_instance_id_for(1001));
    // With no argument the id comes from the real user id of the calling process.
    EXPECT_EQ(per_user_instance_id(), per_user_instance_id_for(::getuid()));
}

// Indexes are 0-based but the ids are 1-based and padded to three digits, widening only when
// needed: index 999 gives viewer-control-1000.
TEST(ViewerIdentities, IdsSuffixAndDefaultAllowList) {
    EXPECT_EQ(wall_viewer_id(0), u"viewer-wall-001");
    EXPECT_EQ(control_viewer_id(1), u"viewer-control-002");
    EXPECT_EQ(control_viewer_id(999), u"viewer-control-1000");
    const std::u16string scoped = scoped_control_viewer_id(0);
    // A scoped id is the plain id, a tilde and 32 lowercase hex digits; 19 is the length of the
    // control prefix including its tilde.
    ASSERT_EQ(scoped.size(), std::u16string(u"viewer-control-001~").size() + 32);
    EXPECT_EQ(scoped.substr(0, 19), u"viewer-control-001~");
    EXPECT_TRUE(std::regex_match(wide_to_utf8(scoped.substr(19)), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(scoped_wall_viewer_id(4), u"viewer-wall-005~" + scoped.substr(19));  // one suffix
    // Two calls with the same argument must differ, so the result cannot come from the argument
    // alone.
    EXPECT_NE(generate_guid_hex("x"), generate_guid_hex("x"));

    const std::string list = wide_to_utf8(default_allowed_viewers());
    std::vector<std::string> names;
    // Splits on comma-space; the last piece is still taken when find returns npos, because substr
    // clamps the over-long count to the end of the string.
    for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(", ", start);
        names.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 2;
    }
    // 201 names: viewer-001 first, then wall and control ids alternating for indexes 0 to 99;
    // sorting followed by adjacent_find then proves no name appears twice.
    ASSERT_EQ(names.size(), 201u);
    EXPECT_EQ(names[0], "viewer-001");
    EXPECT_EQ(names[1], "viewer-wall-001");
    EXPECT_EQ(names[2], "viewer-control-001");
    EXPECT_EQ(names[3], "viewer-wall-002");
    EXPECT_EQ(names[200], "viewer-control-100");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
}  // namespace brenmarlow::launcher
