/*
 * Converts the wall workspace to and from its line-based text form. Formatting writes a version
 * line, the selected group key and the sort word, then one device= line per unique id and one
 * group= line per group, each value hex-encoded and group fields joined by '|'. Parsing walks the
 * lines, dropping malformed, empty or repeated entries and keeping the device and group limits.
 * Members read from a group line are added to the workspace device list too, while under the limit
 * and not already present. After all lines, a selected key that names neither a built-in nor a
 * parsed group falls back to "all".
 */
#include "launcher/ui/workspace_file.h"

#include <algorithm>
#include <unordered_set>

#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"

namespace brenmarlow::launcher {
namespace {

// Indexed by the ScreenWallSortMode value; both formatting and parsing rely on this order.
constexpr std::string_view sort_texts[] = {"name", "online", "offline", "selected", "unselected"};

std::string_view bytes_view(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Hex keeps any byte of a value, '|' and newlines included, from splitting a field or a line.
std::string hex_of(std::string_view text) { return to_lower_hex(text); }

// None for text that is not valid hex; the decoded bytes are kept as they are, with no UTF-8
// check.
std::optional<std::string> text_of_hex(std::string_view hex) {
    const auto bytes = decode_hex(hex);
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes_view(*bytes));
}

// Splits on every '|' and keeps empty fields: "a||b" gives "a", "", "b"; text without a bar gives
// one field.
std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
}

bool take_prefix(std::string_view& line, std::string_view prefix) {
    if (!line.starts_with(prefix)) {
        return false;
    }
    line.remove_prefix(prefix.size());
    return true;
}

// Field 0 is the key, field 1 the UTF-8 name, the rest are members; a line with fewer than two
// fields is dropped.
void parse_group_line(std::string_view rest, ScreenWallWorkspace& workspace,
                      std::unordered_set<std::string>& taken_ids,
                      std::unordered_set<std::string>& taken_keys) {
    const auto fields = split_fields(rest);
    if (fields.size() < 2) {
        return;
    }
    auto key = text_of_hex(fields[0]);
    auto name_bytes = text_of_hex(fields[1]);
    if (!key || key->empty() || !name_bytes || taken_keys.contains(*key)) {
        return;
    }
    // The key counts as taken only once the line is accepted, so a later line may still use it.
    auto name = try_utf8_to_wide(*name_bytes);
    // A name that is not valid UTF-8, or is empty, drops the whole line.
    if (!name || name->empty()) {
        return;
    }
    taken_keys.insert(*key);
    ScreenWallGroup group;
    group.key = std::move(*key);
    group.name = std::move(*name);
    for (std::size_t i = 2; i < fields.size(); ++i) {
        auto member = text_of_hex(fields[i]);
        if (!member || member->empty() || group.contains(*member)) {
            continue;
        }
        // The group keeps every distinct member, even past the device limit or when another line
        // already listed it; only the workspace list is limited.
        if (workspace.device_ids.size() < workspace_device_limit && !taken_ids.contains(*member)) {
            taken_ids.insert(*member);
            workspace.device_ids.push_back(*member);
        }
        group.device_ids.push_back(std::move(*member));
    }
    workspace.groups.push_back(std::move(group));
}

}  // namespace

std::string_view sort_mode_text(ScreenWallSortMode mode) {
    const auto value = static_cast<std::uint32_t>(mode);
    // Out-of-range values write as "name".
    return value < std::size(sort_texts) ? sort_texts[value] : sort_texts[0];
}

bool is_builtin_group_key(std::string_view key) {
    return key == "all" || key == "online" || key == "offline" || key == "ungrouped";
}

std::string format_screen_wall_workspace(const ScreenWallWorkspace& workspace) {
    std::string text = "version=1\nselected=" + hex_of(workspace.current_group) + "\nsort=";
    text += sort_mode_text(workspace.sort_mode);
    text += '\n';
    std::unordered_set<std::string_view> written_ids;
    for (const auto& id : workspace.device_ids) {
        // Empty and repeated ids are skipped, and the limit counts only ids actually written.
        if (id.empty() || written_ids.size() >= workspace_device_limit ||
            !written_ids.insert(id).second) {
            continue;
        }
        text += "device=" + hex_of(id) + '\n';
    }
    std::unordered_set<std::string_view> written_keys;
    for (const auto& group : workspace.groups) {
        if (group.key.empty() || group.name.empty() ||
            written_keys.size() >= workspace_group_limit || written_keys.contains(group.key)) {
            continue;
        }
        // May throw for a lone surrogate; the exception leaves this function, so no partial text
        // is returned.
        const std::string name = encode_screen_wall_group_name(group.name);
        written_keys.insert(group.key);
        text += "group=" + hex_of(group.key) + '|' + hex_of(name);
        std::unordered_set<std::string_view> members;
        for (const auto& member : group.device_ids) {
            if (!member.empty() && members.insert(member).second) {
                text += '|' + hex_of(member);
            }
        }
        text += '\n';
    }
    return text;
}

ScreenWallWorkspace parse_screen_wall_workspace(std::string_view text) {
    ScreenWallWorkspace workspace;
    std::unordered_set<std::string> taken_ids;
    std::unordered_set<std::string> taken_keys;
    // Later selected= and sort= lines override earlier ones; a repeated device= line keeps the
    // first.
    for_each_text_line(text, [&](std::string_view line) {
        if (take_prefix(line, "device=")) {
            auto id = text_of_hex(line);
            if (id && !id->empty() && workspace.device_ids.size() < workspace_device_limit &&
                taken_ids.insert(*id).second) {
                workspace.device_ids.push_back(std::move(*id));
            }
        } else if (take_prefix(line, "selected=")) {
            auto key = text_of_hex(line);
            if (key && !key->empty()) {
                workspace.current_group = std::move(*key);
            }
        } else if (take_prefix(line, "sort=")) {
            // An unknown sort word gives name; the loop starts at 1 because 0 is already the
            // default.
            workspace.sort_mode = ScreenWallSortMode::name;
            for (std::size_t i = 1; i < std::size(sort_texts); ++i) {
                if (line == sort_texts[i]) {
                    workspace.sort_mode = static_cast<ScreenWallSortMode>(i);
                }
            }
        } else if (take_prefix(line, "group=")) {
            // The limit counts accepted groups only, so rejected lines do not use it up.
            if (workspace.groups.size() < workspace_group_limit) {
                parse_group_line(line, workspace, taken_ids, taken_keys);
            }
        }
    });
    // Checked after every line, since selected= may come before the group= line that defines its
    // key.
    if (!is_builtin_group_key(workspace.current_group) &&
        !taken_keys.contains(workspace.current_group)) {
        workspace.current_group = "all";
    }
    return workspace;
}

void destroy_screen_wall_workspace(ScreenWallWorkspace& workspace) {
    // Back to the defaults: no devices, no groups, "all" selected, sorted by name.
    workspace = ScreenWallWorkspace{};
}

}  // namespace brenmarlow::launcher
