#pragma once
// The journal's files beside the live folder: the journal itself, a temporary that carries a new
// version while it is published, and a previous name that holds the old version while it is
// replaced or cleared. Every change is a rename that never replaces anything or an unlink, made
// in the pinned folder after the file is re-read through its descriptor and its identity and
// record compared, and followed by an fsync of the folder; the temporary is created O_EXCL,
// written and fsynced. An interruption anywhere leaves files from which load_journal restores
// exactly one complete version, or none.
//
// Only root writes in the machine data folder, so no share modes are needed; the re-checks stay.
// Single-threaded, under the installer's lock. Failures are std::runtime_error with the texts in
// the source; the number after "Win32 error " is the errno.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_installer/transaction/transaction_journal.h"
#include "platform/unique_fd.h"

namespace brenmarlow::agent_installer {

// An open journal file in its pinned folder, with the journal read through that descriptor.
struct PinnedJournal {
    platform::UniqueFd folder;
    platform::UniqueFd file;
    std::string name;  // its current name in `folder`
    std::filesystem::path folder_path;
    LoadedJournal journal;
};

// The journal of `live_path` after repairing an interrupted publication; nothing when none.
std::optional<LoadedJournal> load_journal(const std::filesystem::path& live_path);
// `record` becomes the journal on disk (same transaction; a phase never goes down).
void write_journal(const TransactionJournal& record);
// Removes the journal that holds exactly `record`.
void clear_journal(const TransactionJournal& record);

LoadedJournal read_journal_file(const std::filesystem::path& path);
PinnedJournal pin_journal(const std::filesystem::path& path);
void verify_pinned_journal(const LoadedJournal& actual, const LoadedJournal& expected,
                           std::string_view stage);
// Creates `path` (which must not exist) with `bytes`, flushed with its folder.
PathIdentity write_journal_temporary(const std::filesystem::path& path, std::string_view bytes);
// Renames (never replacing) or removes the pinned file in its folder, after re-reading it through
// its descriptor and finding it still the pinned journal under its name; the folder is flushed.
void rename_pinned_journal(PinnedJournal& pinned, const std::filesystem::path& destination,
                           std::string_view stage);
void delete_pinned_journal(PinnedJournal& pinned, std::string_view stage);
LoadedJournal swap_journal_files(const std::filesystem::path& source,
                                 const LoadedJournal& expected_source,
                                 const std::filesystem::path& destination,
                                 const std::optional<LoadedJournal>& expected_destination,
                                 std::string_view stage);
void publish_journal(const TransactionJournal& record, std::string_view text);

}  // namespace brenmarlow::agent_installer
