/*
 * Turns a LauncherProfile into its key=value text and back, and finds the file that holds it. One
 * table of pointers to string members drives both directions, so writing and reading visit the
 * same keys. The boolean and the two integers are handled by hand between the table sections.
 * Reading parses the text into a key map, then applies each present key onto a base profile
 * (normally default_launcher_profile), so absent keys keep that base's values. Saving always
 * targets launcher_profile_path, while loading goes through resolve_launcher_profile_path, which
 * may pick the legacy file instead.
 */
#include "launcher/launcher_profile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "launcher/text_utilities.h"
#include "launcher/viewer_identities.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;

// The text fields in file order, with the two integers and the boolean at their places.
struct TextField {
    const char* key;
    // Pointer to the std::string member this key maps to, applied with .* so one table serves both
    // format_launcher_profile and parse_launcher_profile.
    std::string LauncherProfile::*field;
};

constexpr TextField leading_fields[] = {
    {"config_path", &LauncherProfile::config_path},
    {"server", &LauncherProfile::server},
    {"token_file", &LauncherProfile::token_file},
    {"transport_encryption", &LauncherProfile::transport_encryption},
    {"transport_secret_file", &LauncherProfile::transport_secret_file},
    {"device_id", &LauncherProfile::device_id},
    {"device_token_file", &LauncherProfile::device_token_file},
    {"target_id", &LauncherProfile::target_id},
    {"allowed_viewers", &LauncherProfile::allowed_viewers},
    {"input_grantees", &LauncherProfile::input_grantees},
    {"input_request_policy", &LauncherProfile::input_request_policy},
};
// remote_input_enabled comes here.
constexpr TextField middle_fields[] = {
    {"capture_backend", &LauncherProfile::capture_backend},
    {"stream_backend", &LauncherProfile::stream_backend},
    {"video_codec", &LauncherProfile::video_codec},
};
// capture_fps comes here.
constexpr TextField video_fields[] = {
    {"video_quality", &LauncherProfile::video_quality},
    {"screen_wall_layout", &LauncherProfile::screen_wall_layout},
};
// screen_wall_page comes here.
constexpr TextField trailing_fields[] = {
    {"screen_wall_search", &LauncherProfile::screen_wall_search},
    {"receive_dir", &LauncherProfile::receive_dir},
    {"send_file_path", &LauncherProfile::send_file_path},
};

// N is deduced from the array reference, so each section table is walked without a separate count.
template <std::size_t N>
void write_fields(std::ostream& out, const LauncherProfile& profile, const TextField (&fields)[N]) {
    for (const TextField& entry : fields) {
        write_profile_line(out, entry.key, profile.*entry.field);
    }
}

template <std::size_t N>
void read_fields(const ProfileMap& values, LauncherProfile& profile, const TextField (&fields)[N]) {
    for (const TextField& entry : fields) {
        // A key absent from the map leaves the field as it came from the base profile.
        read_profile_string(values, entry.key, profile.*entry.field);
    }
}

}  // namespace

void write_profile_line(std::ostream& out, std::string_view key, std::string_view value) {
    // A CR or LF would end the line early and make the rest of the value a line of its own on
    // read-back. An '=' is harmless, since parsing splits at the first one, so "a=b" reads back
    // whole.
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        throw std::invalid_argument(std::string(key) +
                                    " cannot contain CR or LF in launcher profile.");
    }
    out << key << '=' << value << '\n';
}

std::string format_launcher_profile(const LauncherProfile& profile) {
    std::ostringstream out;
    write_fields(out, profile, leading_fields);
    // Written as true/false, which parse_profile_bool reads back as the same value.
    out << "remote_input_enabled=" << (profile.remote_input_enabled ? "true" : "false") << '\n';
    write_fields(out, profile, middle_fields);
    out << "capture_fps=" << profile.capture_fps << '\n';
    write_fields(out, profile, video_fields);
    out << "screen_wall_page=" << profile.screen_wall_page << '\n';
    write_fields(out, profile, trailing_fields);
    return out.str();
}

ProfileMap parse_profile_text(std::string_view text) {
    ProfileMap values;
    for_each_text_line(text, [&](std::string_view line) {
        const std::size_t equals = line.find('=');
        // Blank lines and lines without '=' are skipped silently, not refused.
        if (line.empty() || equals == std::string_view::npos) {
            return;
        }
        // The key is everything before the first '=', untrimmed, so " server=x" sets a different
        // key from "server".
        const std::string key(line.substr(0, equals));
        // Either inline secret aborts the whole parse, so no part of the text is applied.
        if (key == "token" || key == "transport_secret") {
            throw std::invalid_argument(
                "Launcher profile must store secret material in file paths, not inline " + key +
                ".");
        }
        // A repeated key overwrites the earlier one, so the last line wins.
        values[key] = std::string(line.substr(equals + 1));
    });
    return values;
}

void read_profile_string(const ProfileMap& values, const std::string& key, std::string& field) {
    if (const auto found = values.find(key); found != values.end()) {
        field = found->second;
    }
}

void read_profile_int(const ProfileMap& values, const std::string& key, std::int32_t& field) {
    if (const auto found = values.find(key); found != values.end()) {
        field = parse_non_negative_int(found->second, key);
    }
}

// Lowercases ASCII letters only. Then just false, 0, no and disabled mean false; anything else is
// true, including an empty value, so "FALSE" gives false but "off" gives true.
bool parse_profile_bool(std::string_view value) {
    std::string lower(value);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return !(lower == "false" || lower == "0" || lower == "no" || lower == "disabled");
}

std::int32_t parse_non_negative_int(const std::string& value, std::string_view key) {
    const auto refuse = [&key] {
        return std::invalid_argument(std::string(key) + " must be a non-negative integer.");
    };
    if (value.empty()) {
        throw refuse();
    }
    // strtol sets errno only on failure, so it is cleared first to tell a fresh ERANGE from a
    // stale one.
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(value.c_str(), &end, 10);
    // Refuses text with no digits, trailing characters such as "30fps", negatives, and values past
    // INT32_MAX such as "2147483648". strtol still accepts leading whitespace and a '+' sign, so "
    // +30" gives 30.
    if (end == value.c_str() || *end != '\0' || errno == ERANGE || parsed < 0 ||
        parsed > INT32_MAX) {
        throw refuse();
    }
    return static_cast<std::int32_t>(parsed);
}

LauncherProfile parse_launcher_profile(std::string_view text, const LauncherProfile& base) {
    const ProfileMap values = parse_profile_text(text);
    // Works on a copy, so a throw from read_profile_int leaves base untouched and the call returns
    // nothing.
    LauncherProfile profile = base;
    read_fields(values, profile, leading_fields);
    read_fields(values, profile, middle_fields);
    read_fields(values, profile, video_fields);
    read_fields(values, profile, trailing_fields);
    // A bad number throws here, after the strings, and the whole load fails.
    read_profile_int(values, "capture_fps", profile.capture_fps);
    read_profile_int(values, "screen_wall_page", profile.screen_wall_page);
    if (const auto found = values.find("remote_input_enabled"); found != values.end()) {
        profile.remote_input_enabled = parse_profile_bool(found->second);
    }
    return profile;
}

fs::path launcher_profile_path(const LauncherContext& context) {
    // Only a control build with a signed-in account uses the account's profile file; every other
    // case uses the flavor's file name in the data directory.
    if (is_control_build(context.flavor)) {
        if (const auto& account = active_account_paths(context)) {
            return account->profile_path;
        }
    }
    return context.data_directory /
           fs::path(wide_to_utf8(launcher_profile_file_name(context.flavor)));
}

fs::path legacy_launcher_profile_path(const LauncherContext& context) {
    return context.data_directory / "launcher.profile";
}

fs::path resolve_launcher_profile_path(const LauncherContext& context) {
    const fs::path path = launcher_profile_path(context);
    // The legacy fallback applies only to a product build with no active account.
    if (!active_account_paths(context) && is_product_build(context.flavor)) {
        const fs::path legacy = legacy_launcher_profile_path(context);
        std::error_code ignored;
        // With the error_code overload a failed check counts as absent. Once a save creates the
        // flavor's own file, the legacy file is no longer read.
        if (!fs::exists(path, ignored) && fs::exists(legacy, ignored)) {
            return legacy;
        }
    }
    return path;
}

LauncherProfile default_launcher_profile(const LauncherContext& context) {
    LauncherProfile profile;
    profile.config_path = client_config_path(context).string();
    profile.device_id = "host-001";
    profile.target_id = "host-001";
    profile.allowed_viewers = wide_to_utf8(default_allowed_viewers());
    // Input grantees start as the same list as the allowed viewers.
    profile.input_grantees = profile.allowed_viewers;
    profile.capture_backend = "auto";
    profile.video_codec = "auto";
    // 30 replaces the record's default of 0.
    profile.capture_fps = 30;
    profile.video_quality = "balanced";
    profile.screen_wall_layout = "auto";
    profile.receive_dir = receive_directory(context).string();
    return profile;
}

std::optional<LauncherProfile> read_launcher_profile(const LauncherContext& context) {
    const std::optional<std::string> text = read_whole_file(resolve_launcher_profile_path(context));
    // A missing or unreadable file gives nullopt; parse errors are not caught here and reach the
    // caller.
    if (!text) {
        return std::nullopt;
    }
    return parse_launcher_profile(*text, default_launcher_profile(context));
}

void write_launcher_profile(const LauncherContext& context, const LauncherProfile& profile) {
    const fs::path path = launcher_profile_path(context);
    // Formatting comes first, so a CR/LF refusal throws before the file is touched.
    const std::string text = format_launcher_profile(profile);
    write_whole_file(path, text, "Could not write launcher profile.",
                     "Could not write launcher profile.");
}

bool is_search_placeholder(std::u16string_view text) {
    // Any text ending in " / Search devices" counts, whatever comes before it.
    return text == u"搜索设备 / Search devices" || text.ends_with(u" / Search devices");
}

}  // namespace brenmarlow::launcher
