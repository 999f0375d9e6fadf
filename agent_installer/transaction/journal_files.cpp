/*
 * Keeps the transaction journal's files consistent across interruptions. A new version is written
 * to a temporary created O_EXCL and fsynced, then swap_journal_files moves any existing journal to
 * the previous name, renames the temporary onto the journal name, and only then deletes the old
 * file; clear_journal also goes through the previous name. Every rename or unlink acts on a
 * PinnedJournal: folder and file descriptors opened without following links, re-read and compared
 * with the expected identity and record just before the change, with the folder fsynced
 * afterwards. write_journal and clear_journal both call load_journal first, which turns any mix of
 * journal, temporary and previous files into one version before anything else is changed.
 */
#include "agent_installer/transaction/journal_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "agent_installer/filesystem/kill_point.h"
#include "platform/fd_io.h"

namespace brenmarlow::agent_installer {
namespace {

using platform::UniqueFd;

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

const std::string path_exists_text = "Agent installation transaction path unexpectedly exists.";
const std::string missing_folder_text = "Agent installation directory is missing or invalid.";

// The raw bytes are kept beside the identity so that a temporary that fails to decode can still be
// matched byte for byte before it is removed.
struct HandleRead {
    std::string bytes;
    PathIdentity identity;
};

bool path_present(const std::filesystem::path& path) { return inspect_install_path(path).exists; }

void require_absent(const std::filesystem::path& path) {
    if (path_present(path)) refuse(path_exists_text);
}

// With O_DIRECTORY and O_NOFOLLOW, a symlink or non-directory at the folder path fails the open;
// every errno gives the same message.
UniqueFd open_folder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) refuse(missing_folder_text);
    return fd;
}

// Without the directory fsync, a crash could undo a create, rename or unlink that has already
// returned.
void flush_folder(int folder) {
    if (::fsync(folder) != 0)
        refuse("Could not flush the Agent transaction journal folder to disk.");
}

// Opens an existing journal file below the pinned folder without following a link or waiting on
// a FIFO.
UniqueFd open_journal_at(int folder, const std::string& name) {
    // A failed open yields an empty UniqueFd; each caller tests it and throws its own message.
    return UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// The mode check rejects FIFOs, devices and directories that open_journal_at could have opened;
// the identity returned is what later reads and name checks compare against.
PathIdentity regular_identity(int fd) {
    struct stat status {};
    const auto identity = descriptor_identity(fd);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !identity) {
        refuse("Agent transaction journal handle is not a non-reparse regular file.");
    }
    return *identity;
}

// The whole file through `fd`, which must not change while it is read. An empty file passes only
// when `empty_allowed` (a temporary torn at its creation).
HandleRead read_journal_handle(int fd, bool empty_allowed = false) {
    HandleRead read;
    read.identity = regular_identity(fd);
    // The size is bounded before resize, so an oversized file is refused without allocating its
    // size.
    if ((read.identity.size == 0 && !empty_allowed) || read.identity.size > journal_max_bytes) {
        refuse("Agent transaction journal has an invalid file size.");
    }
    read.bytes.resize(read.identity.size);
    // pin_journal reads the descriptor once and recheck_pinned reads it again later, so the offset
    // must be reset or the second read would start at end of file.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        refuse("Could not seek to the start of the Agent transaction journal.");
    }
    const std::size_t got = platform::read_fully(fd, std::as_writable_bytes(std::span(read.bytes)));
    if (got != read.bytes.size()) refuse("Could not read the complete Agent transaction journal.");
    // The identity taken before reading is compared with a fresh one afterwards; a difference
    // means the bytes may mix two versions.
    if (descriptor_identity(fd) != read.identity) {
        refuse("Agent transaction journal changed while it was being read.");
    }
    return read;
}

LoadedJournal decode(const HandleRead& read) {
    // The stored identity is the one captured before reading, so it describes the same file as the
    // parsed record.
    return {parse_journal(unseal_journal(read.bytes)), read.identity};
}

bool same_file(const LoadedJournal& first, const LoadedJournal& second) {
    // Identity and record must both match: equal records in a different file, or the same file
    // rewritten with another record, are both refused.
    return first.file_identity == second.file_identity &&
           first.record.transaction_id == second.record.transaction_id &&
           journal_records_equal(first.record, second.record);
}

// True when `name` in `folder` is still the file `fd` holds.
bool name_holds(int folder, const std::string& name, int fd) {
    struct stat named {};
    struct stat held {};
    // Compares device and inode of the name (not following a link) with the open descriptor, so a
    // different file renamed into the name is detected.
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Re-reads the pinned file through its descriptor; it must still be the pinned journal under
// its current name.
void recheck_pinned(const PinnedJournal& pinned, std::string_view stage) {
    // Both checks are needed: the re-read catches content changed in place, and the name check
    // catches the name now pointing at another file.
    verify_pinned_journal(decode(read_journal_handle(pinned.file.get())), pinned.journal, stage);
    if (!name_holds(pinned.folder.get(), pinned.name, pinned.file.get())) {
        refuse("Agent transaction journal File ID or transaction id changed before " +
               std::string(stage) + ".");
    }
}

// Removes the pinned file after its re-check; a failure is `failure`, with the errno when asked.
void unlink_pinned(PinnedJournal& pinned, std::string_view stage, const std::string& failure,
                   bool with_errno) {
    recheck_pinned(pinned, stage);
    if (::unlinkat(pinned.folder.get(), pinned.name.c_str(), 0) != 0) {
        refuse(with_errno ? failure + "; Win32 error " + std::to_string(errno) + "."
                          : failure + ".");
    }
    flush_folder(pinned.folder.get());
    // After the unlink and folder flush, the name must be gone from the path as seen by
    // inspect_install_path as well.
    require_absent(pinned.folder_path / pinned.name);
}

// Pins a fresh descriptor by path and checks it against the version load_journal read before, so a
// stale file is removed only if it is still that version.
void delete_journal_file(const std::filesystem::path& path, const LoadedJournal& expected) {
    PinnedJournal pinned = pin_journal(path);
    verify_pinned_journal(pinned.journal, expected, "journal deletion");
    unlink_pinned(pinned, "journal deletion",
                  "Could not remove the Agent transaction journal safely", false);
}

// pin_journal cannot be used here because a torn temporary does not decode; the raw bytes and
// identity from the earlier read stand in for the record comparison, and an empty file is
// accepted.
void remove_temporary_journal(const std::filesystem::path& path, const HandleRead& expected) {
    const UniqueFd folder = open_folder(path.parent_path());
    const std::string name = path.filename().string();
    const UniqueFd file = open_journal_at(folder.get(), name);
    if (!file) refuse("Could not pin the Agent transaction temporary journal for removal.");
    const HandleRead again = read_journal_handle(file.get(), true);
    if (again.identity != expected.identity || again.bytes != expected.bytes) {
        refuse("Refusing to remove a replaced Agent transaction temporary journal File ID.");
    }
    if (!name_holds(folder.get(), name, file.get()) ||
        ::unlinkat(folder.get(), name.c_str(), 0) != 0) {
        refuse("Could not remove the Agent transaction temporary journal safely.");
    }
    flush_folder(folder.get());
    require_absent(path);
}

void compare_journal_versions(const TransactionJournal& first, const TransactionJournal& second) {
    if (first.transaction_id != second.transaction_id) {
        refuse("Agent transaction journal files name different transactions.");
    }
    // Only the phase may differ between two files of one transaction: the second is copied with
    // the first's phase, so any other differing field makes the records unequal.
    TransactionJournal same_phase = second;
    same_phase.phase = first.phase;
    if (!journal_records_equal(first, same_phase)) {
        refuse("Agent transaction journal atomic versions disagree on immutable fields.");
    }
}

LoadedJournal read_checked(const std::filesystem::path& path, const std::filesystem::path& live) {
    LoadedJournal loaded = read_journal_file(path);
    check_journal_layout(loaded.record, live);
    return loaded;
}

}  // namespace

void rename_pinned_journal(PinnedJournal& pinned, const std::filesystem::path& destination,
                           std::string_view stage) {
    // renameat2 uses the pinned folder descriptor on both sides, so the destination must
    // canonicalise into that same folder; an empty file name is refused too.
    const std::filesystem::path target = canonical_transaction_path(destination);
    const std::string target_name = target.filename().string();
    if (target_name.empty() || target.parent_path() != pinned.folder_path) {
        refuse("Agent transaction journal rename destination is too long.");
    }
    recheck_pinned(pinned, stage);
    // RENAME_NOREPLACE makes the rename fail when the target exists, so no journal file is ever
    // overwritten by a rename.
    if (::renameat2(pinned.folder.get(), pinned.name.c_str(), pinned.folder.get(),
                    target_name.c_str(), RENAME_NOREPLACE) != 0) {
        refuse("Could not rename the verified Agent transaction journal handle; Win32 error " +
               std::to_string(errno) + ".");
    }
    // The pinned name follows the file, so later re-checks, renames and the unlink address it
    // under its new name.
    pinned.name = target_name;
    flush_folder(pinned.folder.get());
}

void delete_pinned_journal(PinnedJournal& pinned, std::string_view stage) {
    unlink_pinned(pinned, stage, "Could not remove the pinned Agent transaction journal handle",
                  true);
}

// A one-shot read by path with no descriptor kept; an empty file is refused here.
LoadedJournal read_journal_file(const std::filesystem::path& path) {
    const UniqueFd folder = open_folder(path.parent_path());
    const UniqueFd file = open_journal_at(folder.get(), path.filename().string());
    if (!file) refuse("Could not open the Agent transaction journal.");
    return decode(read_journal_handle(file.get()));
}

PinnedJournal pin_journal(const std::filesystem::path& path) {
    PinnedJournal pinned;
    // The folder comes from the canonical path, and the descriptors stay open so later operations
    // act on this very file.
    pinned.folder_path = canonical_transaction_path(path).parent_path();
    pinned.folder = open_folder(pinned.folder_path);
    pinned.name = path.filename().string();
    pinned.file = open_journal_at(pinned.folder.get(), pinned.name);
    if (!pinned.file) refuse("Could not pin the Agent transaction journal at final use.");
    pinned.journal = decode(read_journal_handle(pinned.file.get()));
    return pinned;
}

void verify_pinned_journal(const LoadedJournal& actual, const LoadedJournal& expected,
                           std::string_view stage) {
    if (!same_file(actual, expected)) {
        refuse("Agent transaction journal File ID or transaction id changed before " +
               std::string(stage) + ".");
    }
}

PathIdentity write_journal_temporary(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path folder_path = path.parent_path();
    const PathInspection folder_found = inspect_install_path(folder_path);
    if (!folder_found.exists || !folder_found.is_directory) refuse(missing_folder_text);
    require_absent(path);
    const UniqueFd folder = open_folder(folder_path);
    PathIdentity written;
    {
        // O_EXCL with O_NOFOLLOW refuses any existing entry, link included; mode 0600 limits the
        // file to its owner.
        const UniqueFd file(::openat(folder.get(), path.filename().c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) refuse("Could not create the Agent transaction journal temporary file.");
        BRENMARLOW_KILL_POINT("journal-temp-created");
        if (!platform::write_fully(file.get(), std::as_bytes(std::span(bytes)))) {
            refuse("Could not write the Agent transaction journal atomically.");
        }
        if (::fsync(file.get()) != 0)
            refuse("Could not flush the Agent transaction journal to disk.");
        // Taken from the descriptor after fsync; the inner scope then closes the file before the
        // folder is flushed.
        written = regular_identity(file.get());
    }
    flush_folder(folder.get());
    BRENMARLOW_KILL_POINT("journal-temp-written");
    const PathInspection found = inspect_install_path(path);
    if (!found.exists || !found.is_regular_file) {
        refuse("Agent transaction journal temporary file disappeared after write.");
    }
    const PathIdentity named = capture_path_identity(path, found);
    // The name must still refer to the object just written, or the caller would verify and publish
    // a different file.
    if (object_identity_of(named) != object_identity_of(written) ||
        named.is_directory != written.is_directory) {
        refuse("Agent transaction journal temporary File ID changed after write.");
    }
    const PathInspection folder_again = inspect_install_path(folder_path);
    if (!folder_again.exists || !folder_again.is_directory) refuse(missing_folder_text);
    return written;
}

LoadedJournal swap_journal_files(const std::filesystem::path& source,
                                 const LoadedJournal& expected_source,
                                 const std::filesystem::path& destination,
                                 const std::optional<LoadedJournal>& expected_destination,
                                 std::string_view stage) {
    // The previous name comes from the source record's own paths, and it must be free before
    // anything moves.
    const std::filesystem::path aside = expected_source.record.paths.journal_previous_path;
    require_absent(aside);
    PinnedJournal pinned_source = pin_journal(source);
    verify_pinned_journal(pinned_source.journal, expected_source, stage);
    check_journal_layout(pinned_source.journal.record, expected_source.record.paths.live_path);
    std::optional<PinnedJournal> pinned_destination;
    if (!expected_destination) {
        require_absent(destination);
    } else {
        pinned_destination = pin_journal(destination);
        verify_pinned_journal(pinned_destination->journal, *expected_destination, stage);
        check_journal_layout(pinned_destination->journal.record,
                             expected_destination->record.paths.live_path);
    }
    // The pinned descriptors prove the contents; these path reads prove that both names still lead
    // to those files before the first rename.
    verify_pinned_journal(read_journal_file(source), expected_source, stage);
    if (expected_destination) {
        verify_pinned_journal(read_journal_file(destination), *expected_destination, stage);
    }

    // Set only once the source holds the destination name, so the handler never moves the old
    // journal back over the new one.
    bool source_moved = false;
    try {
        if (pinned_destination) {
            rename_pinned_journal(*pinned_destination, aside, stage);
            BRENMARLOW_KILL_POINT("journal-old-moved-aside");
            verify_pinned_journal(read_journal_file(aside), *expected_destination, stage);
        }
        rename_pinned_journal(pinned_source, destination, stage);
        source_moved = true;
        BRENMARLOW_KILL_POINT("journal-new-in-place");
    } catch (...) {
        // The old journal goes back to its name when the new one never took it.
        if (pinned_destination && pinned_destination->name != destination.filename().string() &&
            !source_moved && !path_present(destination)) {
            try {
                rename_pinned_journal(*pinned_destination, destination, stage);
            } catch (...) {
            }
        }
        throw;
    }
    LoadedJournal result = read_journal_file(destination);
    // Reading the destination by path and matching the source's identity proves that the rename
    // moved this very file.
    verify_pinned_journal(result, expected_source, stage);
    require_absent(source);
    // The old version is deleted last; a crash before this leaves journal and previous together,
    // which load_journal resolves by deleting the previous.
    if (pinned_destination) {
        delete_pinned_journal(*pinned_destination, stage);
    }
    return result;
}

void publish_journal(const TransactionJournal& record, std::string_view text) {
    check_journal_layout(record, record.paths.live_path);
    // The plaintext must parse back to `record`, so sealed bytes can never carry a different
    // transaction than the record passed in.
    if (!journal_records_equal(parse_journal(text), record)) {
        refuse("Refusing to publish Agent transaction journal plaintext for another transaction.");
    }
    const TransactionPaths& paths = record.paths;
    // Any leftover temporary was already adopted or removed by load_journal, so one still present
    // is refused.
    require_absent(paths.journal_temp_path);
    std::optional<LoadedJournal> existing;
    const PathInspection found = inspect_install_path(paths.journal_path);
    if (found.exists) {
        if (!found.is_regular_file) refuse("Agent transaction journal path is not a regular file.");
        existing = read_checked(paths.journal_path, paths.live_path);
        if (existing->record.transaction_id != record.transaction_id) {
            refuse("Refusing to replace a different Agent transaction journal.");
        }
    }
    const PathIdentity written =
        write_journal_temporary(paths.journal_temp_path, seal_journal(text));
    const LoadedJournal temporary = read_journal_file(paths.journal_temp_path);
    // The temporary is re-read by path before the swap; identity and record must match what was
    // just written.
    if (temporary.file_identity != written || !journal_records_equal(temporary.record, record)) {
        refuse("Agent transaction temporary journal changed before atomic publication.");
    }
    const LoadedJournal published = swap_journal_files(
        paths.journal_temp_path, temporary, paths.journal_path, existing, "journal publication");
    if (!journal_records_equal(published.record, record)) {
        refuse("Agent transaction journal atomic verification failed.");
    }
}

std::optional<LoadedJournal> load_journal(const std::filesystem::path& live_path) {
    const auto [journal, temporary] = journal_file_paths(live_path);
    const std::filesystem::path previous = previous_journal_path(live_path);
    const std::filesystem::path live = canonical_transaction_path(live_path);
    // Any entry under a journal name that is not a regular file stops recovery rather than being
    // removed.
    const auto regular = [](const std::filesystem::path& path) {
        const PathInspection found = inspect_install_path(path);
        if (found.exists && !found.is_regular_file) {
            refuse("Agent transaction journal paths must be non-reparse regular files.");
        }
        return found.exists;
    };
    const bool has_journal = regular(journal);
    const bool has_temporary = regular(temporary);
    const bool has_previous = regular(previous);
    if (!has_journal && !has_temporary && !has_previous) return std::nullopt;

    std::optional<LoadedJournal> j;
    std::optional<LoadedJournal> t;
    std::optional<LoadedJournal> p;
    if (has_journal) j = read_checked(journal, live);
    if (has_temporary) {
        HandleRead read;
        {
            const UniqueFd folder = open_folder(temporary.parent_path());
            const UniqueFd file = open_journal_at(folder.get(), temporary.filename().string());
            if (!file) refuse("Could not open the Agent transaction journal.");
            read = read_journal_handle(file.get(), true);
        }
        // A temporary that fails to decode or fails the layout check is treated as torn at
        // creation and removed, but only if its bytes and identity are unchanged.
        try {
            LoadedJournal decoded = decode(read);
            check_journal_layout(decoded.record, live);
            t = std::move(decoded);
        } catch (const std::exception&) {
            // A temporary torn before its swap holds no version anybody relies on.
            remove_temporary_journal(temporary, read);
        }
    }
    if (has_previous) p = read_checked(previous, live);
    // Every pair is cross-checked before anything is renamed or deleted, so files of two
    // transactions are never combined.
    if (j && t) compare_journal_versions(j->record, t->record);
    if (j && p) compare_journal_versions(j->record, p->record);
    if (t && p) compare_journal_versions(t->record, p->record);

    if (p) {
        if (j) {
            // The previous name holds the older version during a swap or clear, so a previous with
            // a higher phase than the journal is refused.
            if (j->record.phase < p->record.phase) {
                refuse("Agent transaction previous journal is newer than the published journal.");
            }
            delete_journal_file(previous, *p);
        } else {
            // Only a previous file means a crash after it was moved aside and before anything took
            // the journal name; it is renamed back, so an interrupted clear leaves the journal in
            // place.
            const std::string stage = "journal previous-state restoration";
            require_absent(journal);
            PinnedJournal pinned = pin_journal(previous);
            verify_pinned_journal(pinned.journal, *p, stage);
            rename_pinned_journal(pinned, journal, stage);
            j = read_journal_file(journal);
            verify_pinned_journal(*j, *p, stage);
            require_absent(previous);
        }
    }
    if (t) {
        // A temporary with a lower phase than the journal is stale and deleted; with an equal or
        // higher phase it is swapped in, e.g. journal at phase A and temporary at later phase B
        // ends with B published.
        if (j && t->record.phase < j->record.phase) {
            delete_journal_file(temporary, *t);
        } else {
            j = swap_journal_files(temporary, *t, journal, j, "journal recovery publication");
        }
    }
    return j;
}

void write_journal(const TransactionJournal& record) {
    check_journal_layout(record, record.paths.live_path);
    // load_journal also repairs any interrupted publication before the comparison.
    const std::optional<LoadedJournal> existing = load_journal(record.paths.live_path);
    if (existing) {
        if (existing->record.transaction_id != record.transaction_id ||
            existing->record.phase > record.phase) {
            refuse("Refusing to overwrite a different or newer Agent transaction journal.");
        }
        TransactionJournal same_phase = existing->record;
        same_phase.phase = record.phase;
        if (!journal_records_equal(same_phase, record)) {
            refuse("Refusing to change immutable Agent transaction journal fields.");
        }
    }
    publish_journal(record, serialize_journal(record));
    // Loading again through recovery confirms that the published state is exactly `record`.
    const std::optional<LoadedJournal> written = load_journal(record.paths.live_path);
    if (!written || !journal_records_equal(written->record, record)) {
        refuse("Agent transaction journal atomic verification failed.");
    }
}

void clear_journal(const TransactionJournal& record) {
    const TransactionPaths& paths = record.paths;
    const std::optional<LoadedJournal> current = load_journal(paths.live_path);
    if (!current || !journal_records_equal(current->record, record)) {
        refuse("Refusing to clear an unrelated Agent transaction journal.");
    }
    // The journal name is read directly as well, since load_journal may have returned a version it
    // has just repaired.
    const LoadedJournal named = read_checked(paths.journal_path, paths.live_path);
    if (!journal_records_equal(named.record, record)) {
        refuse("Agent transaction journal changed before clear final use.");
    }
    require_absent(paths.journal_previous_path);
    const std::string stage = "journal clear";
    PinnedJournal pinned = pin_journal(paths.journal_path);
    verify_pinned_journal(pinned.journal, named, stage);
    // After this rename only the previous name holds the journal; a crash here makes load_journal
    // restore it, so the clear can simply be repeated.
    rename_pinned_journal(pinned, paths.journal_previous_path, stage);
    try {
        BRENMARLOW_KILL_POINT("journal-cleared-moved-aside");
        verify_pinned_journal(read_journal_file(paths.journal_previous_path), named, stage);
        require_absent(paths.journal_path);
        delete_pinned_journal(pinned, stage);
    } catch (...) {
        // The journal goes back to its name only while still under the previous name and while the
        // journal name is free.
        if (pinned.name != paths.journal_path.filename().string() &&
            !path_present(paths.journal_path)) {
            try {
                rename_pinned_journal(pinned, paths.journal_path, stage);
            } catch (...) {
            }
        }
        throw;
    }
    // After a successful clear none of the three names may exist.
    for (const auto& path :
         {paths.journal_path, paths.journal_temp_path, paths.journal_previous_path}) {
        require_absent(path);
    }
}

}  // namespace brenmarlow::agent_installer
