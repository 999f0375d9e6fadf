#pragma once
// The three products built from the launcher source: the control console, the sharing-side agent
// front end and the generic launcher. Each program passes its own flavor; everything here is a
// constant of that flavor. Pure; any thread.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace brenmarlow::launcher {

enum class BuildFlavor { generic, control, share };

constexpr bool is_share_build(BuildFlavor flavor) { return flavor == BuildFlavor::share; }
constexpr bool is_control_build(BuildFlavor flavor) { return flavor == BuildFlavor::control; }
constexpr bool is_product_build(BuildFlavor flavor) { return flavor != BuildFlavor::generic; }

struct RgbColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const RgbColor&) const = default;
};

std::u16string product_name(BuildFlavor flavor);
std::u16string product_executable_name(BuildFlavor flavor);  // programs carry no extension
std::u16string product_display_name(BuildFlavor flavor);
std::u16string launcher_header_title(BuildFlavor flavor);
std::u16string product_tagline(BuildFlavor flavor);
std::u16string product_role_badge(BuildFlavor flavor);
std::u16string primary_action_label(BuildFlavor flavor);
RgbColor product_accent_color(BuildFlavor flavor);
std::u16string launcher_profile_file_name(BuildFlavor flavor);

// By product name (exact, case-sensitive); any other name is the generic launcher.
std::u16string launcher_window_class_name(std::u16string_view product);
// Empty: no single-instance guard. The sharing product's name is per user.
std::u16string single_instance_mutex_name(std::u16string_view product);

// Window show commands keep their usual numbers: 2 minimised, 3 maximised, 7 minimised without
// activation. The control console starts maximised unless asked to start minimised.
std::int32_t initial_show_command(BuildFlavor flavor, std::int32_t requested);

// "sid-" + 16 hex digits of the 64-bit FNV-1a hash of the user id's four bytes in memory order,
// so two users never share the sharing product's single-instance name.
std::u16string per_user_instance_id();
std::u16string per_user_instance_id_for(uid_t user);

std::uint64_t fnv1a_64(const void* data, std::size_t size);
std::u16string hex64_text(std::uint64_t value);  // 16 lower-case hex digits, zero padded
// The variable's value; empty when unset, empty or not valid UTF-8.
std::u16string read_environment_variable(std::string_view name);

}  // namespace brenmarlow::launcher
