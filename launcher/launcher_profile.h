#pragma once
// The operator's saved launcher settings: one "key=value" line per field of LauncherProfile, one
// file per flavor (and per signed-in account in the control console). Secrets never live here:
// a profile naming "token" or "transport_secret" inline is refused as a whole. UI thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "launcher/launcher_files.h"
#include "launcher/launcher_records.h"

namespace brenmarlow::launcher {

// The file text; std::invalid_argument "<key> cannot contain CR or LF in launcher profile.".
std::string format_launcher_profile(const LauncherProfile& profile);
void write_profile_line(std::ostream& out, std::string_view key, std::string_view value);

// Keys to values; later lines win. std::invalid_argument for inline secrets.
std::unordered_map<std::string, std::string> parse_profile_text(std::string_view text);
// The base with every known key of the text applied; std::invalid_argument for a bad number.
LauncherProfile parse_launcher_profile(std::string_view text, const LauncherProfile& base);

using ProfileMap = std::unordered_map<std::string, std::string>;
void read_profile_string(const ProfileMap& values, const std::string& key, std::string& field);
void read_profile_int(const ProfileMap& values, const std::string& key, std::int32_t& field);
bool parse_profile_bool(std::string_view value);
std::int32_t parse_non_negative_int(const std::string& value, std::string_view key);

std::filesystem::path launcher_profile_path(const LauncherContext& context);
std::filesystem::path legacy_launcher_profile_path(const LauncherContext& context);
// For loading only: a product launcher without an account falls back to the legacy profile
// when its own file does not exist yet.
std::filesystem::path resolve_launcher_profile_path(const LauncherContext& context);

LauncherProfile default_launcher_profile(const LauncherContext& context);

// The saved profile applied onto the launcher defaults; nothing when no file can be read. Parse
// errors propagate (the window shows "Profile ignored").
std::optional<LauncherProfile> read_launcher_profile(const LauncherContext& context);
// Writes the flavor's own profile file (never the legacy one); a CR/LF refusal comes before any
// file is touched; "Could not write launcher profile." when it cannot be written.
void write_launcher_profile(const LauncherContext& context, const LauncherProfile& profile);

// True for the search box's placeholder text, which must not be saved as a search.
bool is_search_placeholder(std::u16string_view text);

}  // namespace brenmarlow::launcher
