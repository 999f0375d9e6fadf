#pragma once
// Where every launcher file lives and the small file utilities behind them: the data folder,
// the signed-in account's folders taking precedence, the append-only runtime log, the screen-wall
// titles, the executable's folder and its sibling programs, default device ids and the texts
// failures are shown with. Everything runs on the UI thread except append_launcher_log, which
// any thread may call.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/build_flavor.h"
#include "launcher/launcher_records.h"
#include "platform/data_directories.h"

namespace brenmarlow::launcher {

// What every path rule reads: the program's flavor, its data folder and, in the control console
// after a sign-in, the account's folders. The window owns one and replaces active_account on
// sign-in and logout.
struct LauncherContext {
    BuildFlavor flavor = BuildFlavor::generic;
    std::filesystem::path data_directory;
    std::optional<AccountDataPaths> active_account;
    std::filesystem::path executable_path;
};

// The signed-in account's folders; never any in the sharing or generic launcher.
const std::optional<AccountDataPaths>& active_account_paths(const LauncherContext& context);

// $BRENMARLOW_DATA_DIR, else the user's data folder + "Brenmarlow" (platform rule); not created.
std::filesystem::path data_directory(
    const platform::EnvironmentLookup& environment = platform::process_environment);

// The running program (/proc/self/exe); std::runtime_error "Could not resolve
// BrenmarlowLauncher path." when the link cannot be read.
std::filesystem::path launcher_executable_path();

LauncherContext make_launcher_context(BuildFlavor flavor);

std::filesystem::path launcher_log_path(const LauncherContext& context);
std::filesystem::path screen_wall_titles_path(const LauncherContext& context);
std::filesystem::path screen_wall_workspace_path(const LauncherContext& context);
std::filesystem::path client_config_path(const LauncherContext& context);
// The account's "received" folder, else "received" in the data directory.
std::filesystem::path receive_directory(const LauncherContext& context);
std::filesystem::path viewer_policy_path(const LauncherContext& context, std::int32_t slot);

// A program or file shipped beside the launcher: in "private-runtime" when that exists there.
std::filesystem::path runtime_sibling_path(const std::filesystem::path& executable_path,
                                           std::string_view file_name);

// One log line: "YYYY-MM-DD hh:mm:ss.mmm pid=N text" + CR LF, local time, UTF-8.
std::string format_launcher_log_line(std::chrono::system_clock::time_point when, pid_t pid,
                                     std::u16string_view text);
// Appends one line with a single O_APPEND write, so lines of concurrent writers never mix.
// Never throws and never reports a failure: a log that cannot be written is lost.
void append_launcher_log(const std::filesystem::path& data_folder, std::u16string_view text);

// Files. Readers give an empty text for a file that cannot be opened.

// The whole file replaced by `bytes` (parents created, binary, truncating); std::runtime_error
// `open_failure` when it cannot be opened and `finish_failure` when the data did not all land.
void write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                      const std::string& open_failure, const std::string& finish_failure);
std::string read_text_file_trimmed(const std::filesystem::path& path);
// Parents created; "Could not write Brenmarlow runtime file." when it cannot be opened.
void write_text_file(const std::filesystem::path& path, std::string_view text);
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);
void write_file_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// The whole file, or nothing when it cannot be opened.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Decimal of max(1, index + 1), zero padded to at least three digits.
std::string three_digit_number(std::int64_t index);

// Screen-wall titles: one per device-list index.
inline constexpr std::size_t screen_wall_title_count = 10000;
std::u16string free_slot_label(std::int64_t index);  // "空闲槽位 01" .. "空闲槽位 100"
std::vector<std::u16string> default_screen_wall_titles();
std::u16string normalize_screen_title(std::u16string_view title);  // at most 80 units
std::u16string normalize_group_name(std::u16string_view name);     // at most 48 units
std::u16string screen_wall_title_at(std::int64_t index, const std::vector<std::string>& devices,
                                    const std::vector<std::u16string>& titles);
// The defaults with the file's non-empty lines applied (invalid UTF-8 replaced).
std::vector<std::u16string> load_screen_wall_titles(const std::filesystem::path& path);
// Every entry, one UTF-8 line each; "Could not write screen wall titles.".
void save_screen_wall_titles(const std::filesystem::path& path,
                             const std::vector<std::u16string>& titles);
// The workspace file's text, written whole; "Could not write screen wall workspace.".
void save_screen_wall_workspace_text(const std::filesystem::path& path, std::string_view text);

// Device ids.
std::string sanitize_device_id_part(std::u16string_view name);
std::string computer_name_id();
std::string prefixed_device_id(std::string_view prefix);
std::string default_host_device_id();
std::string default_viewer_device_id();

// The exception's text as the operator sees it.
std::u16string exception_message(const std::exception& error);
std::u16string operation_failed_message(const std::exception& error);

// The one-time copy of the unscoped files into the first signed-in account (control console).
inline constexpr std::u16string_view legacy_import_caption = u"Brenmarlow 旧配置导入";
inline constexpr std::u16string_view legacy_import_question =
    u"发现旧版 Brenmarlow 未分账号的本地配置。\n\n是：复制到当前账号（保留旧文件，不移动）\n"
    u"否：使用全新的账号配置（默认）";
// Shows the Yes/No question (No the default) and answers true only for Yes.
using YesNoQuestion = std::function<bool(std::u16string_view caption, std::u16string_view text)>;
void import_legacy_settings(const LauncherContext& context, const YesNoQuestion& ask);

}  // namespace brenmarlow::launcher
