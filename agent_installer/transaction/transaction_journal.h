#pragma once
// The journal of one directory transaction: which transaction is under way, how far it got, the
// directory objects and exact trees it owns, and the autostart entry as it was before, so that an
// interrupted installation can be finished or undone.
//
// Text form: 17 "key=value" lines, LF-terminated, written in field order and read in any order.
// Paths are written as the lowercase hex of their bytes; identities as "volume,index,creation".
// The last line, autostart_owner_uid, names the user whose autostart entry the snapshot is, so
// that a later run puts it back into that user's home only; journals of earlier installers lack
// it (as does a record with no owner), and their entry is put back nowhere.
//
// Sealed form (every journal file on disk): "BMAJNL01", the u32 little-endian length N of the
// blob, then N bytes of machine-scope protected data over the text (the machine key, root-owned,
// so any later root run can open it). The entropy is a fixed 32-byte constant followed by the
// description "Brenmarlow Agent directory publication journal v1"; a blob sealed under another
// key or altered on disk fails integrity.
//
// Pure apart from the key file and the identity look of check_journal_layout. Failures are
// std::runtime_error with the texts in the source.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_installer/filesystem/file_safety.h"
#include "agent_installer/filesystem/transaction_paths.h"
#include "agent_common/autostart/run_value.h"
#include "platform/protected_data.h"

namespace brenmarlow::agent_installer {

inline constexpr std::string_view journal_format = "brenmarlow-agent-directory-publication-v1";
inline constexpr std::size_t journal_max_bytes = 262144;
inline constexpr std::size_t journal_autostart_max_bytes = 65536;

enum class JournalPhase : int {
    prepared = 0,
    backup_complete = 1,
    published = 2,
    commit_requested = 3,
    committed = 4,
};

std::string_view journal_phase_name(JournalPhase phase);
bool is_past_commit_point(JournalPhase phase);

struct TransactionJournal {
    std::string transaction_id;
    JournalPhase phase = JournalPhase::prepared;
    TransactionPaths paths;
    DirectoryObjectIdentity parent_identity;
    DirectoryObjectIdentity candidate_identity;
    std::string candidate_tree_sha256;
    bool backup_present = false;
    std::optional<DirectoryObjectIdentity> backup_identity;
    std::string backup_tree_sha256;
    RunValueSnapshot autostart;
    std::optional<std::uint32_t> autostart_owner;  // uid; absent in an earlier installer's journal
};

struct LoadedJournal {
    TransactionJournal record;
    PathIdentity file_identity;
};

bool journal_records_equal(const TransactionJournal& first, const TransactionJournal& second);

std::string serialize_journal(const TransactionJournal& record);
TransactionJournal parse_journal(std::string_view text);

// The machine key by default; tests name another to show a foreign journal is refused.
std::string seal_journal(std::string_view text);
std::string seal_journal(std::string_view text, const platform::ProtectedDataKey& key);
std::string unseal_journal(std::string_view sealed);
std::string unseal_journal(std::string_view sealed, const platform::ProtectedDataKey& key);

// The paths derived from `live_path` and the journal's id, once the journal is shown to belong
// to that live directory and its parent is still the one it was written beside.
TransactionPaths check_journal_layout(const TransactionJournal& record,
                                      const std::filesystem::path& live_path);

}  // namespace brenmarlow::agent_installer
