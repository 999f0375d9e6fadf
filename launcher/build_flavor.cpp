/*
 * Maps each build flavor to its fixed texts, accent colour, profile file name and window and
 * single-instance names. Most lookups go through by_flavor, which tests share first, then control,
 * and falls back to the generic value. Lookups by product name first turn the name back into a
 * flavor. The per-user identifier is the FNV-1a hash of the user id, written as fixed-width hex.
 */
#include "launcher/build_flavor.h"

#include <unistd.h>

#include "launcher/text_utilities.h"
#include "platform/data_directories.h"

namespace brenmarlow::launcher {
namespace {

// Chooses one of three values; share is tested before control, and any other flavor, including
// generic, gets the last argument.
template <typename T>
T by_flavor(BuildFlavor flavor, T share, T control, T generic) {
    if (is_share_build(flavor)) {
        return share;
    }
    if (is_control_build(flavor)) {
        return control;
    }
    return generic;
}

// Recognises the share and control names only; the generic launcher's own name and every other
// string fall through to generic, so both give the same result.
BuildFlavor flavor_of_product(std::u16string_view product) {
    if (product == u"BrenmarlowShare") {
        return BuildFlavor::share;
    }
    if (product == u"BrenmarlowControl") {
        return BuildFlavor::control;
    }
    return BuildFlavor::generic;
}

}  // namespace

std::u16string product_name(BuildFlavor flavor) {
    return by_flavor<std::u16string>(flavor, u"BrenmarlowShare", u"BrenmarlowControl",
                                     u"BrenmarlowLauncher");
}

std::u16string product_executable_name(BuildFlavor flavor) { return product_name(flavor); }

std::u16string product_display_name(BuildFlavor flavor) {
    return by_flavor<std::u16string>(flavor, u"Brenmarlow共享端", u"Brenmarlow群控台",
                                     u"Brenmarlow");
}

std::u16string launcher_header_title(BuildFlavor flavor) { return product_display_name(flavor); }

std::u16string product_tagline(BuildFlavor flavor) {
    return by_flavor<std::u16string>(
        flavor, u"被控端入网后由群控台统一管理 / Agent registers this PC for group control.",
        u"画面墙批量监看，统一同步操作多台被控电脑 / Screen wall with batch sync controls.",
        u"连接提示：默认使用本机局域网，填写服务器地址后可公网远程同步 / LAN by default, public "
        u"sync with a server address");
}

std::u16string product_role_badge(BuildFlavor flavor) {
    return by_flavor<std::u16string>(flavor, u"被控端 / Agent", u"群控台 / Console",
                                     u"小白可用 / One-click ready");
}

// The generic launcher has no primary action, so its label is empty.
std::u16string primary_action_label(BuildFlavor flavor) {
    return by_flavor<std::u16string>(flavor, u"启动被控端 / Start Agent",
                                     u"生成安装包 / Build Agent", u"");
}

RgbColor product_accent_color(BuildFlavor flavor) {
    return by_flavor(flavor, RgbColor{18, 165, 116}, RgbColor{54, 111, 232},
                     RgbColor{54, 111, 232});
}

std::u16string launcher_profile_file_name(BuildFlavor flavor) {
    return by_flavor<std::u16string>(flavor, u"share.profile", u"control.profile",
                                     u"launcher.profile");
}

std::u16string launcher_window_class_name(std::u16string_view product) {
    return by_flavor<std::u16string>(flavor_of_product(product), u"BrenmarlowShareWindow",
                                     u"BrenmarlowControlWindow", u"BrenmarlowLauncherWindow");
}

std::u16string single_instance_mutex_name(std::u16string_view product) {
    const BuildFlavor flavor = flavor_of_product(product);
    // Only the sharing product's guard name varies by user, through the per-user id; the console's
    // name is the same for every user.
    if (is_share_build(flavor)) {
        return u"Global\\BrenmarlowShare.SingleInstance." + per_user_instance_id();
    }
    if (is_control_build(flavor)) {
        return u"Local\\BrenmarlowControl.SingleInstance";
    }
    return {};
}

std::int32_t initial_show_command(BuildFlavor flavor, std::int32_t requested) {
    constexpr std::int32_t minimised = 2;
    constexpr std::int32_t maximised = 3;
    constexpr std::int32_t minimised_inactive = 7;
    // Example for the console: a requested 1 becomes 3 (maximised), while 2 or 7 pass through;
    // every other flavor keeps the requested command.
    if (!is_control_build(flavor)) {
        return requested;
    }
    return requested == minimised || requested == minimised_inactive ? requested : maximised;
}

std::uint64_t fnv1a_64(const void* data, std::size_t size) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Each byte is XORed in before the multiply, the FNV-1a order; with size 0 the offset basis
    // comes back unchanged.
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::u16string hex64_text(std::uint64_t value) {
    static constexpr char16_t digits[] = u"0123456789abcdef";
    std::u16string text(16, u'0');
    // Fills digits from the right, four bits at a time, so 0x1f gives fourteen zeros followed by
    // "1f".
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = digits[value & 0x0F];
        value >>= 4;
    }
    return text;
}

std::u16string per_user_instance_id_for(uid_t user) {
    // The hash covers the id as exactly four bytes, so the text depends on the machine's byte
    // order as well as on the id.
    const auto id = static_cast<std::uint32_t>(user);
    return u"sid-" + hex64_text(fnv1a_64(&id, sizeof id));
}

std::u16string per_user_instance_id() { return per_user_instance_id_for(::getuid()); }

std::u16string read_environment_variable(std::string_view name) {
    std::optional<std::string> value = platform::process_environment(name);
    if (!value) {
        return {};
    }
    return try_utf8_to_wide(*value).value_or(std::u16string{});
}

}  // namespace brenmarlow::launcher
