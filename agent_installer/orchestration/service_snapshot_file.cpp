/*
 * Keeps the service state from before an installation as a line-based text file beside the install
 * root: a fixed format line, then nine key=value lines. Formatting refuses values that would break
 * that line structure, and parsing accepts only that exact set of keys, each once. Every malformed
 * case ends in the same std::runtime_error from invalid.
 */
#include "agent_installer/orchestration/service_snapshot_file.h"

#include <map>
#include <stdexcept>

#include "agent_installer/filesystem/file_safety.h"
#include "platform/secret_file.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view format_line = "format=brenmarlow-agent-service-snapshot-v1";
constexpr std::string_view noun = "saved Agent service state";

[[noreturn]] void invalid() {
    throw std::runtime_error("The saved Agent service state is invalid.");
}

std::uint32_t parse_number(const std::string& text) {
    // Nine digits at most keeps the value below 1,000,000,000, inside uint32_t; a sign, a space or
    // empty text is refused before stoul sees it.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        invalid();
    }
    return static_cast<std::uint32_t>(std::stoul(text));
}

bool parse_flag(const std::string& text) {
    if (text != "0" && text != "1") {
        invalid();
    }
    return text == "1";
}

}  // namespace

fs::path service_snapshot_path(const fs::path& install_root) {
    // For the root /x/Agent this gives /x/Agent.service-snapshot.v1.
    return install_root.parent_path() / service_snapshot_file_name;
}

std::string format_service_snapshot(const SavedServiceSnapshot& saved) {
    const ServiceSnapshot& snapshot = saved.snapshot;
    for (const std::string* text :
         {&saved.owner, &snapshot.binary_path, &snapshot.account, &snapshot.display_name}) {
        // A CR or LF in any text field would split a value into an extra line that parsing reads
        // as another key, so such values are refused rather than escaped.
        if (text->find_first_of("\r\n") != std::string::npos) {
            invalid();
        }
    }
    if (saved.owner.empty()) invalid();
    return std::string(format_line) + "\nowner=" + saved.owner +
           "\nexisted=" + (snapshot.existed ? "1" : "0") +
           "\nwas_active=" + (snapshot.was_active ? "1" : "0") +
           "\nservice_type=" + std::to_string(snapshot.service_type) +
           "\nstart_type=" + std::to_string(snapshot.start_type) +
           "\nerror_control=" + std::to_string(snapshot.error_control) +
           "\nbinary_path=" + snapshot.binary_path + "\naccount=" + snapshot.account +
           "\ndisplay_name=" + snapshot.display_name + "\n";
}

SavedServiceSnapshot parse_service_snapshot(std::string_view text) {
    std::map<std::string, std::string, std::less<>> fields;
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        // A last line without a newline ends at the text's end; with one, start passes the size
        // and the loop stops, so no empty final line is read.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            if (line != format_line) {
                invalid();
            }
            first = false;
            continue;
        }
        const std::size_t equals = line.find('=');
        // A line without '=' or a repeated key is refused; the value keeps everything after the
        // first '=', so a path containing '=' survives.
        if (equals == std::string_view::npos ||
            !fields.emplace(line.substr(0, equals), line.substr(equals + 1)).second) {
            invalid();
        }
    }
    const auto field = [&](std::string_view name) -> const std::string& {
        const auto found = fields.find(name);
        if (found == fields.end()) {
            invalid();
        }
        return found->second;
    };
    // Empty text leaves first true and fails. With exactly nine keys, an unknown key means a named
    // one is missing, and its lookup below fails.
    if (first || fields.size() != 9 || field("owner").empty()) {
        invalid();
    }
    SavedServiceSnapshot saved{field("owner"), {}};
    ServiceSnapshot& snapshot = saved.snapshot;
    snapshot.existed = parse_flag(field("existed"));
    snapshot.was_active = parse_flag(field("was_active"));
    snapshot.service_type = parse_number(field("service_type"));
    snapshot.start_type = parse_number(field("start_type"));
    snapshot.error_control = parse_number(field("error_control"));
    snapshot.binary_path = field("binary_path");
    snapshot.account = field("account");
    snapshot.display_name = field("display_name");
    return saved;
}

std::optional<SavedServiceSnapshot> load_service_snapshot(const fs::path& install_root) {
    const fs::path path = service_snapshot_path(install_root);
    const PathInspection inspection = inspect_install_path(path);
    if (!inspection.exists) {
        return std::nullopt;
    }
    // Anything that inspection does not report as a regular file is refused rather than read.
    if (!inspection.is_regular_file) {
        invalid();
    }
    return parse_service_snapshot(platform::read_secret_file(path, noun));
}

void save_service_snapshot(const fs::path& install_root, const SavedServiceSnapshot& saved) {
    platform::replace_secret_file(service_snapshot_path(install_root),
                                  format_service_snapshot(saved), noun);
}

void remove_service_snapshot(const fs::path& install_root) noexcept {
    // Errors, including an already missing file, are dropped so the call stays noexcept.
    std::error_code ignored;
    fs::remove(service_snapshot_path(install_root), ignored);
}

}  // namespace brenmarlow::agent_installer
