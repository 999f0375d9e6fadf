/*
 * Works out where each launcher file lives and reads and writes those files: the log, screen-wall
 * titles and workspace, client and viewer-policy configs, received files and programs shipped
 * beside the launcher. Each path rule goes through active_account_paths, so a control build with a
 * signed-in account uses that account's folders and every other case uses the shared data folder.
 * Titles are kept as one UTF-8 line per slot and cleaned by normalize_label on load.
 * import_legacy_settings runs once per account: it records a decision file, then copies shared
 * files into the account without ever overwriting or moving them.
 */
#include "launcher/launcher_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "launcher/text_utilities.h"
#include "platform/secret_file.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;

// Both the legacy-import size check and the header's 4 MiB describe this limit of 4194304 bytes.
constexpr std::uintmax_t legacy_import_size_limit_bytes = 4194304;
// Any entry at this name inside the account folder, whatever its content, stops the import from
// running again.
constexpr std::string_view legacy_decision_file = "legacy-import-decision-v1.txt";

// A static empty optional, so active_account_paths can return a reference in every case.
const std::optional<AccountDataPaths> no_account;

// Launcher folders are private to the user: they hold tokens, secrets and the operator's data.
void create_parent_folders(const fs::path& path) {
    if (path.has_parent_path()) {
        platform::create_private_directories(path.parent_path());
    }
}

// Unicode white space as the window's title rules see it.
bool is_wide_space(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::u16string normalize_label(std::u16string_view text, std::size_t limit) {
    std::u16string kept;
    for (char16_t c : text) {
        if (c != u'\t' && c != u'\n' && c != u'\r') {
            kept += c;
        }
    }
    std::size_t first = 0;
    std::size_t last = kept.size();
    while (first < last && is_wide_space(kept[first])) ++first;
    while (last > first && is_wide_space(kept[last - 1])) --last;
    return kept.substr(first, std::min(last - first, limit));
}

// Widens each char to one code unit; here it is only given ASCII digits.
std::u16string ascii_wide(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// A legacy file worth copying: a plain file (no folder, no link) of at most 4 MiB.
bool is_importable(const fs::path& path) {
    struct stat status {};
    // lstat does not follow links, so a symlink is rejected even when it points to a regular file.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    return static_cast<std::uintmax_t>(status.st_size) <= legacy_import_size_limit_bytes;
}

// Copies only onto a missing destination; copy_file refuses to replace an existing one.
void copy_if_absent(const fs::path& source, const fs::path& destination, bool secret) {
    // symlink_status counts a dangling link as present, so anything already at the destination,
    // even a broken link, is left untouched.
    if (!is_importable(source) ||
        fs::symlink_status(destination).type() != fs::file_type::not_found) {
        return;
    }
    create_parent_folders(destination);
    fs::copy_file(source, destination, fs::copy_options::none);
    // Secret files get owner read and write only (0600) once the copy exists.
    if (secret) {
        fs::permissions(destination, fs::perms::owner_read | fs::perms::owner_write);
    }
}

}  // namespace

const std::optional<AccountDataPaths>& active_account_paths(const LauncherContext& context) {
    return is_control_build(context.flavor) ? context.active_account : no_account;
}

fs::path data_directory(const platform::EnvironmentLookup& environment) {
    return platform::user_data_directory(environment);
}

fs::path launcher_executable_path() {
    std::error_code error;
    // The /proc/self/exe link names the running binary no matter which folder the launcher was
    // started from.
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) {
        throw std::runtime_error("Could not resolve BrenmarlowLauncher path.");
    }
    return path;
}

// active_account stays empty until a sign-in, and this throws when launcher_executable_path cannot
// resolve the link.
LauncherContext make_launcher_context(BuildFlavor flavor) {
    LauncherContext context;
    context.flavor = flavor;
    context.data_directory = data_directory();
    context.executable_path = launcher_executable_path();
    return context;
}

fs::path launcher_log_path(const LauncherContext& context) {
    return context.data_directory / "launcher-runtime.log";
}

fs::path screen_wall_titles_path(const LauncherContext& context) {
    if (const auto& account = active_account_paths(context)) {
        return account->account_dir / "screen-wall-titles.txt";
    }
    return context.data_directory / "screen-wall-titles.txt";
}

fs::path screen_wall_workspace_path(const LauncherContext& context) {
    if (const auto& account = active_account_paths(context)) {
        return account->workspace_path;
    }
    return context.data_directory / "screen-wall-workspace.txt";
}

fs::path client_config_path(const LauncherContext& context) {
    if (const auto& account = active_account_paths(context)) {
        return account->generated_dir / "client.public.conf";
    }
    return context.data_directory / "client.public.conf";
}

fs::path receive_directory(const LauncherContext& context) {
    if (const auto& account = active_account_paths(context)) {
        return account->received_dir;
    }
    // In the data folder, never in whatever folder the launcher was started from.
    return context.data_directory / "received";
}

fs::path viewer_policy_path(const LauncherContext& context, std::int32_t slot) {
    const std::string name = "viewer-policy-" + three_digit_number(slot) + ".conf";
    if (const auto& account = active_account_paths(context)) {
        return account->generated_dir / name;
    }
    return context.data_directory / name;
}

fs::path runtime_sibling_path(const fs::path& executable_path, std::string_view file_name) {
    const fs::path folder = executable_path.parent_path();
    const fs::path private_runtime = folder / "private-runtime";
    std::error_code ignored;
    // Any entry named private-runtime counts, not only a folder. For example, launcher
    // /x/BrenmarlowLauncher and file "s" give /x/private-runtime/s when that entry exists, else
    // /x/s. A failed status check falls back to the plain folder.
    if (fs::symlink_status(private_runtime, ignored).type() != fs::file_type::not_found &&
        !ignored) {
        return private_runtime / file_name;
    }
    return folder / file_name;
}

std::string format_launcher_log_line(std::chrono::system_clock::time_point when, pid_t pid,
                                     std::u16string_view text) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    // Only the sub-second part is kept, 0..999, because to_time_t drops it.
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()) % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    std::array<char, 64> stamp{};
    std::snprintf(stamp.data(), stamp.size(), "%04d-%02d-%02d %02d:%02d:%02d.%03d pid=%ld ",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(milliseconds.count()),
                  static_cast<long>(pid));
    return std::string(stamp.data()) + wide_to_utf8(text) + "\r\n";
}

void append_launcher_log(const fs::path& data_folder, std::u16string_view text) {
    try {
        // The folder is created on every call, so logging works even before any other file exists.
        platform::create_private_directories(data_folder);
        const std::string line =
            format_launcher_log_line(std::chrono::system_clock::now(), ::getpid(), text);
        const fs::path path = data_folder / "launcher-runtime.log";
        // Mode 0600 applies only when the file is created. O_CLOEXEC keeps the descriptor out of
        // child processes started later.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            return;
        }
        // One write per line: O_APPEND makes each one land whole at the end.
        (void)::write(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
        // The log never fails its caller.
    }
}

std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_text_file_trimmed(const fs::path& path) {
    // A missing or unreadable file gives an empty string, never an exception.
    return trim_ascii_whitespace(read_whole_file(path).value_or(std::string{}));
}

void write_whole_file(const fs::path& path, std::string_view bytes, const std::string& open_failure,
                      const std::string& finish_failure) {
    create_parent_folders(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error(open_failure);
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream is checked after close so that failed writes and a failed flush both raise
    // finish_failure.
    out.close();
    if (!out) {
        throw std::runtime_error(finish_failure);
    }
}

void write_text_file(const fs::path& path, std::string_view text) {
    write_whole_file(path, text, "Could not write Brenmarlow runtime file.",
                     "Could not finish writing Brenmarlow runtime file.");
}

std::vector<std::uint8_t> read_file_bytes(const fs::path& path) {
    // Opened at the end so tellg gives the size. Reading from offset 0 and comparing gcount
    // catches a file that got shorter in the meantime. An empty file gives an empty vector.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        throw std::runtime_error("Could not read Brenmarlow runtime file.");
    }
    const std::streamoff size = in.tellg();
    if (size < 0) {
        throw std::runtime_error("Could not read Brenmarlow runtime file size.");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    if (in.gcount() != size) {
        throw std::runtime_error("Could not read Brenmarlow runtime file bytes.");
    }
    return bytes;
}

void write_file_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    // The bytes go through write_text_file, so failures carry the runtime-file messages.
    write_text_file(path,
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string three_digit_number(std::int64_t index) {
    // Negative indexes map to 1. Index 0 gives "001", 41 gives "042" and 999 gives "1000", with no
    // cut at three digits.
    const std::int64_t number = index < 0 ? 1 : index + 1;
    std::string text = std::to_string(number);
    if (text.size() < 3) {
        text.insert(0, 3 - text.size(), '0');
    }
    return text;
}

std::u16string free_slot_label(std::int64_t index) {
    // Same numbering as three_digit_number but padded to two digits: index 0 gives "01" and index
    // 9999 gives "10000".
    const std::int64_t number = index < 0 ? 1 : index + 1;
    std::string digits = std::to_string(number);
    if (digits.size() < 2) {
        digits.insert(0, "0");
    }
    return u"空闲槽位 " + ascii_wide(digits);
}

std::vector<std::u16string> default_screen_wall_titles() {
    std::vector<std::u16string> titles;
    titles.reserve(screen_wall_title_count);
    for (std::size_t i = 0; i < screen_wall_title_count; ++i) {
        titles.push_back(free_slot_label(static_cast<std::int64_t>(i)));
    }
    return titles;
}

std::u16string normalize_screen_title(std::u16string_view title) {
    return normalize_label(title, 80);
}

std::u16string normalize_group_name(std::u16string_view name) { return normalize_label(name, 48); }

std::u16string screen_wall_title_at(std::int64_t index, const std::vector<std::string>& devices,
                                    const std::vector<std::u16string>& titles) {
    if (index < 0) {
        return {};
    }
    const auto position = static_cast<std::size_t>(index);
    // Order of choice: a non-empty saved title, then the device string, then empty. Negative or
    // out-of-range indexes give empty.
    if (position < titles.size() && !titles[position].empty()) {
        return titles[position];
    }
    if (position < devices.size()) {
        if (std::optional<std::u16string> wide = try_utf8_to_wide(devices[position])) {
            return *wide;
        }
        std::u16string widened;
        // The device string is not valid UTF-8, so each byte becomes one code unit (0..255) and
        // nothing is dropped.
        for (char c : devices[position]) {
            widened += static_cast<char16_t>(static_cast<unsigned char>(c));
        }
        return widened;
    }
    return {};
}

std::vector<std::u16string> load_screen_wall_titles(const fs::path& path) {
    std::vector<std::u16string> titles = default_screen_wall_titles();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return titles;
    }
    std::string line;
    // Line i sets slot i, and lines past screen_wall_title_count are ignored. A CR left by CRLF
    // endings is removed by normalize_label. An empty or all-space line keeps that slot's default
    // label.
    for (std::size_t i = 0; i < screen_wall_title_count && std::getline(in, line); ++i) {
        std::u16string title = normalize_screen_title(utf8_to_wide(line));
        if (!title.empty()) {
            titles[i] = std::move(title);
        }
    }
    return titles;
}

void save_screen_wall_titles(const fs::path& path, const std::vector<std::u16string>& titles) {
    std::string text;
    // Writes exactly screen_wall_title_count lines: missing entries get their default label and
    // extra entries are dropped. An empty entry is written as an empty line, which loads back as
    // the default.
    for (std::size_t i = 0; i < screen_wall_title_count; ++i) {
        text += wide_to_utf8(i < titles.size() ? std::u16string_view(titles[i])
                                               : free_slot_label(static_cast<std::int64_t>(i)));
        text += '\n';
    }
    write_whole_file(path, text, "Could not write screen wall titles.",
                     "Could not write screen wall titles.");
}

void save_screen_wall_workspace_text(const fs::path& path, std::string_view text) {
    write_whole_file(path, text, "Could not write screen wall workspace.",
                     "Could not write screen wall workspace.");
}

std::string sanitize_device_id_part(std::u16string_view name) {
    constexpr std::size_t limit = 24;
    std::string id;
    for (char16_t c : name) {
        if (id.size() >= limit) {
            break;
        }
        // Keeps ASCII digits and letters, lowercased, turns '-' and '_' into '-' and drops
        // everything else, up to 24 characters. Example: "My_PC 01!" gives "my-pc01".
        if ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z')) {
            id += static_cast<char>(c);
        } else if (c >= u'A' && c <= u'Z') {
            id += static_cast<char>(c - u'A' + u'a');
        } else if (c == u'-' || c == u'_') {
            id += '-';
        }
    }
    return id.empty() ? "pc" : id;
}

std::string computer_name_id() {
    std::array<char, 256> buffer{};
    // The buffer is zero-filled and gethostname may use at most size-1 bytes, so the last byte
    // stays zero and a cut-off name is still terminated.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0') {
        return "pc";
    }
    return sanitize_device_id_part(utf8_to_wide(buffer.data()));
}

std::string prefixed_device_id(std::string_view prefix) {
    // Example: prefix "host" on a machine named My_PC gives "host-my-pc".
    return std::string(prefix) + "-" + computer_name_id();
}

std::string default_host_device_id() { return prefixed_device_id("host"); }

std::string default_viewer_device_id() { return prefixed_device_id("viewer"); }

std::u16string exception_message(const std::exception& error) {
    std::u16string text = utf8_to_wide(error.what());
    // An exception with empty text still shows the bilingual "Operation failed." text.
    return text.empty() ? u"操作失败 / Operation failed." : text;
}

std::u16string operation_failed_message(const std::exception& error) {
    return u"操作失败 / Operation failed:\r\n" + exception_message(error);
}

void import_legacy_settings(const LauncherContext& context, const YesNoQuestion& ask) {
    const std::optional<AccountDataPaths>& account = active_account_paths(context);
    // Only a control build with a signed-in account has a target; every other case returns without
    // writing anything.
    if (!account) {
        return;
    }
    const fs::path decision = account->account_dir / legacy_decision_file;
    if (fs::symlink_status(decision).type() != fs::file_type::not_found) {
        return;
    }
    const fs::path& data = context.data_directory;
    const fs::path legacy_lan = data / "lan-wall";
    const std::array<fs::path, 7> candidates{
        data / "control.profile",         data / "launcher.profile",
        data / "screen-wall-titles.txt",  data / "screen-wall-workspace.txt",
        data / "client.public.conf",      legacy_lan / "server.token",
        legacy_lan / "client.public.conf"};
    // Viewer-policy files are not among the candidates, so when only they exist the decision is
    // "none" and they are not copied.
    bool any = false;
    for (const fs::path& candidate : candidates) {
        any = any || is_importable(candidate);
    }
    if (!any) {
        // Each outcome ("none", "skipped", "imported-copy-only") is written to the decision file,
        // so the question is asked at most once per account.
        write_text_file(decision, "none\n");
        return;
    }
    if (!ask(legacy_import_caption, legacy_import_question)) {
        write_text_file(decision, "skipped\n");
        return;
    }
    // control.profile wins when it can be imported; otherwise launcher.profile is tried, and
    // copy_if_absent skips it if it cannot be imported either.
    const fs::path profile = is_importable(data / "control.profile") ? data / "control.profile"
                                                                     : data / "launcher.profile";
    copy_if_absent(profile, account->profile_path, false);
    copy_if_absent(data / "screen-wall-titles.txt", account->account_dir / "screen-wall-titles.txt",
                   false);
    copy_if_absent(data / "screen-wall-workspace.txt", account->workspace_path, false);
    copy_if_absent(data / "client.public.conf", account->generated_dir / "client.public.conf",
                   false);
    // The server token is the only secret, so its copy is set to owner read and write.
    copy_if_absent(legacy_lan / "server.token", account->lan_wall_dir / "server.token", true);
    copy_if_absent(legacy_lan / "client.public.conf", account->lan_wall_dir / "client.public.conf",
                   false);
    // Indexes 0..99 map to viewer-policy-001.conf through viewer-policy-100.conf.
    for (int i = 0; i < 100; ++i) {
        const std::string name = "viewer-policy-" + three_digit_number(i) + ".conf";
        copy_if_absent(data / name, account->generated_dir / name, false);
    }
    write_text_file(decision, "imported-copy-only\n");
}

}  // namespace brenmarlow::launcher
