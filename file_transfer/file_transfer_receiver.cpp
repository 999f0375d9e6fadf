/*
 * Turns a sequence of decoded file-transfer frames into one file on disk. handle_message first
 * decodes a frame, then sends it to start, write_chunk or complete, or aborts the transfer on a
 * cancel; all of them share the single ActiveTransfer held in active_. start opens the target
 * folder once and creates an exclusive partial file through that descriptor. write_chunk appends
 * bytes only in sequence, and complete syncs the file, sets its mode and renames the partial file
 * to the first free final name. Any failure after a start goes through abort_active, which unlinks
 * the partial file only while its device and inode still match.
 */
#include "file_transfer/file_transfer_receiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "file_transfer/file_transfer_naming.h"
#include "platform/unique_fd.h"
#include "protocol/crypto/crypto.h"

namespace brenmarlow::client {
namespace {

namespace ft = file_transfer;
using platform::UniqueFd;

// Highest copy number complete tries; with 1 as the plain name, the rename gives up with EEXIST
// after 9999 taken names.
constexpr std::uint32_t max_copy_number = 9999;
// Attempt 0 uses the plain "<name>.part" and later attempts add a random eight-hex-digit tag, so
// start fails with EEXIST only when all 16 names are taken.
constexpr int partial_name_attempts = 16;
constexpr std::string_view partial_suffix = ".part";
// ".<8 hex>.part", the longest suffix a partial name gets.
constexpr std::size_t longest_partial_suffix_bytes = 14;
// " (9999)", the longest copy suffix.
constexpr std::size_t longest_copy_suffix_bytes = 7;

// File-system failures leave as std::runtime_error, which handle_message answers as "failed"
// rather than "rejected"; the sentence is followed by the strerror text and the raw errno.
[[noreturn]] void throw_system_failure(const std::string& sentence, int error) {
    throw std::runtime_error(sentence + " " + std::strerror(error) + " (errno " +
                             std::to_string(error) + ").");
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 character.
std::string cut_at_character(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // When the byte at `limit` is a continuation byte (10xxxxxx), cutting there would split a
    // character, so end steps back to that character's lead byte and excludes it. Example: "aé" is
    // 61 C3 A9; limit 2 finds A9, steps back to 1 and gives "a".
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The umask without changing it (umask(2) would race other threads creating files).
mode_t current_umask() {
    // Reads the octal "Umask:" line of this process's status file; a missing file, a missing line
    // or an unparsable value falls back to 022.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return 022;
}

// renameat2(RENAME_NOREPLACE), or a link and unlink on file systems without it: either way an
// existing name is never replaced.
int rename_no_replace(int directory_fd, const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting. Only EINVAL or
    // ENOSYS, meaning the flag is not offered here, fall through to the link path. The function
    // returns 0 or an errno value, never -1.
    if (::renameat2(directory_fd, from.c_str(), directory_fd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // linkat also fails with EEXIST on a taken name, so the fallback keeps the no-replace rule;
    // the result of unlinking the old name is not checked, because the file already has its final
    // name.
    if (::linkat(directory_fd, from.c_str(), directory_fd, to.c_str(), 0) != 0) return errno;
    ::unlinkat(directory_fd, from.c_str(), 0);
    return 0;
}

}  // namespace

std::string received_file_name_candidate(const std::string& name, std::uint32_t copy_number) {
    // Example: ".bashrc" becomes "_.bashrc"; its last dot is at index 1, so the stem is "_" and
    // the extension is ".bashrc".
    std::string stored = name.front() == '.' ? "_" + name : name;
    const std::size_t dot = stored.rfind('.');
    std::string stem = stored;
    std::string extension;
    // reserve is 14: the larger of the 14-byte random partial suffix and the 7-byte copy suffix
    // plus ".part" (12). Cutting the stem with that room keeps both "<stem><ext>.<8 hex>.part" and
    // "<stem> (9999)<ext>" within 255 bytes.
    const std::size_t reserve =
        std::max(longest_partial_suffix_bytes, longest_copy_suffix_bytes + partial_suffix.size());
    // The last dot splits off an extension only when it is not the first byte and the extension is
    // at most 240 bytes (its size plus 14 stays under 255); otherwise the whole name is the stem.
    if (dot != std::string::npos && dot > 0 &&
        stored.size() - dot + reserve < max_received_name_bytes) {
        stem = stored.substr(0, dot);
        extension = stored.substr(dot);
    }
    stem = cut_at_character(stem, max_received_name_bytes - reserve - extension.size());
    if (stem.empty()) {
        // A long extension after a short multibyte stem leaves no room for the stem: the
        // extension alone would start with a dot and hide the file. Keep the name whole.
        stem = cut_at_character(stored, max_received_name_bytes - reserve);
        extension.clear();
    }
    // The copy suffix goes before the extension: "report.pdf" with copy 3 gives "report (3).pdf",
    // while copy 0 or 1 leaves the name plain.
    if (copy_number > 1) stem += " (" + std::to_string(copy_number) + ")";
    return stem + extension;
}

// State of the one transfer in progress. The receiver's active_ owns it, and it is dropped as a
// whole on completion or abort.
struct FileTransferReceiver::ActiveTransfer {
    std::string id;
    std::uint64_t declared_size = 0;
    std::uint32_t chunk_size = 0;
    std::uint32_t next_sequence = 0;
    std::uint64_t bytes_received = 0;
    std::uint32_t chunks_received = 0;
    std::string name;  // as sent
    std::filesystem::path directory;
    // Every openat, fstatat, rename and unlink of this transfer is relative to this descriptor and
    // uses a single name component.
    UniqueFd directory_fd;
    // The name actually created, which may carry a random tag; abort_active and complete use it
    // instead of deriving it again from name.
    std::string partial_name;
    int output = -1;  // closed by hand at completion, where a failing close must be seen
    // Identity of the created partial file, recorded right after creation; abort_active unlinks
    // the name only while it still refers to this device and inode.
    dev_t partial_device = 0;
    ino_t partial_inode = 0;
    FileTransferAccessScopeFactory access_scope_factory;
    bool drop_target_used = false;

    ActiveTransfer() = default;
    ActiveTransfer(const ActiveTransfer&) = delete;
    ActiveTransfer& operator=(const ActiveTransfer&) = delete;
    ~ActiveTransfer() { close_output(); }

    void close_output() noexcept {
        if (output >= 0) ::close(output);
        output = -1;
    }

    // Each call makes a fresh scope from the destination's factory (none when the factory is
    // empty, as for the receive folder); callers hold it around the operations that need those
    // rights.
    std::unique_ptr<FileTransferAccessScope> scope() const {
        return access_scope_factory ? access_scope_factory() : nullptr;
    }
};

FileTransferReceiver::FileTransferReceiver(const std::filesystem::path& receive_directory,
                                           DestinationResolver resolver)
    : resolver_(std::move(resolver)) {
    if (receive_directory.empty()) {
        throw std::invalid_argument("File transfer receive directory cannot be empty.");
    }
    // The folder is created before weakly_canonical, so the stored path resolves through the
    // existing folder; each transfer without a usable drop folder reopens this path.
    std::filesystem::create_directories(receive_directory);
    receive_directory_ = std::filesystem::weakly_canonical(receive_directory);
}

FileTransferReceiver::~FileTransferReceiver() { abort_active(); }

void FileTransferReceiver::abort_active() noexcept {
    if (!active_) return;
    // active_ is emptied first, so a second call, including the one from the destructor, does
    // nothing, and the receiver has no active transfer even when the removal below fails.
    std::unique_ptr<ActiveTransfer> transfer = std::move(active_);
    try {
        transfer->close_output();
        // Removing the partial matters more than doing it as the user: a scope that cannot be
        // had leaves the removal to our own rights.
        std::unique_ptr<FileTransferAccessScope> scope;
        try {
            scope = transfer->scope();
        } catch (...) {
        }
        // AT_SYMLINK_NOFOLLOW makes fstatat describe a symlink itself, so a link put under the
        // partial name never matches the recorded inode and stays in place.
        struct stat status {};
        // Only the file this transfer created goes: whatever else took the name stays.
        if (::fstatat(transfer->directory_fd.get(), transfer->partial_name.c_str(), &status,
                      AT_SYMLINK_NOFOLLOW) == 0 &&
            status.st_dev == transfer->partial_device && status.st_ino == transfer->partial_inode) {
            ::unlinkat(transfer->directory_fd.get(), transfer->partial_name.c_str(), 0);
        }
    } catch (...) {
        // An abort runs on failure paths; it must not add a failure of its own.
    }
}

void FileTransferReceiver::start(const ft::FileStart& start) {
    // A new start always replaces an unfinished transfer and removes that transfer's partial file
    // first.
    abort_active();
    require_utf8_file_name(start.name);

    auto transfer = std::make_unique<ActiveTransfer>();
    std::unique_ptr<FileTransferAccessScope> scope;
    // The resolver is asked only for a start that carries a drop point. An empty result, an empty
    // folder or a folder that cannot be opened leaves directory_fd empty, and the file goes to the
    // receive folder.
    if (start.drop_point && resolver_) {
        try {
            auto destination = resolver_(start);
            if (destination && !destination->directory.empty()) {
                // The scope is made before the open so the folder opens with the rights it grants.
                // It then stays in `scope` until start returns, which covers the creation and
                // reservation of the partial file.
                auto drop_scope = destination->access_scope_factory
                                      ? destination->access_scope_factory()
                                      : nullptr;
                UniqueFd fd(
                    ::open(destination->directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (fd) {
                    transfer->directory = std::filesystem::weakly_canonical(destination->directory);
                    transfer->directory_fd = std::move(fd);
                    transfer->access_scope_factory = destination->access_scope_factory;
                    transfer->drop_target_used = true;
                    scope = std::move(drop_scope);
                }
            }
        } catch (...) {
            // A drop folder that cannot be used sends the file to the receive folder.
            transfer = std::make_unique<ActiveTransfer>();
            scope.reset();
        }
    }
    if (!transfer->directory_fd) {
        transfer->directory = receive_directory_;
        transfer->directory_fd =
            UniqueFd(::open(receive_directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!transfer->directory_fd)
            throw_system_failure("Failed to open file transfer partial file.", errno);
    }

    // The partial name derives from copy 1: "a.txt" is tried first as "a.txt.part", then as
    // "a.txt.<8 hex>.part".
    const std::string stored = received_file_name_candidate(start.name, 1);
    for (int attempt = 0; attempt < partial_name_attempts && transfer->output < 0; ++attempt) {
        std::string partial = stored;
        if (attempt > 0) {
            const auto random = protocol::random_bytes(4);
            char hex[9];
            std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", random[0], random[1], random[2],
                          random[3]);
            partial += std::string(".") + hex;
        }
        partial += partial_suffix;
        // O_CREAT with O_EXCL never opens an existing name and O_NOFOLLOW refuses a symlink, so
        // bytes only go into a file this call created. Mode 0600 keeps the file private until
        // complete sets its final mode. Only EEXIST moves on to the next name.
        const int fd = ::openat(transfer->directory_fd.get(), partial.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            transfer->output = fd;
            transfer->partial_name = partial;
        } else if (errno != EEXIST) {
            throw_system_failure("Failed to open file transfer partial file.", errno);
        }
    }
    if (transfer->output < 0)
        throw_system_failure("Failed to open file transfer partial file.", EEXIST);
    // When the identity cannot be read, the file is unlinked by name at once, because without its
    // device and inode abort_active could not recognise it later.
    struct stat status {};
    if (::fstat(transfer->output, &status) != 0) {
        const int error = errno;
        ::unlinkat(transfer->directory_fd.get(), transfer->partial_name.c_str(), 0);
        throw_system_failure("Failed to open file transfer partial file.", error);
    }
    transfer->partial_device = status.st_dev;
    transfer->partial_inode = status.st_ino;
    transfer->id = start.id;
    transfer->name = start.name;
    transfer->declared_size = start.size;
    transfer->chunk_size = start.chunk_size;
    // active_ is set before the reservation so a failing fallocate cleans up through abort_active.
    // FALLOC_FL_KEEP_SIZE reserves blocks without changing the size, and file systems without
    // fallocate skip the reservation.
    active_ = std::move(transfer);

    // Reserve the whole file now so a full disk fails the start, not the last chunk.
    if (start.size > 0 &&
        ::fallocate(active_->output, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(start.size)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        const int error = errno;
        abort_active();
        throw_system_failure("Failed to write file transfer chunk.", error);
    }
    // A successful start clears the previous completion, so later answers do not carry its path.
    last_completed_path_.reset();
    placed_at_drop_target_ = false;
}

void FileTransferReceiver::write_chunk(const ft::FileChunk& chunk) {
    if (!active_) throw std::invalid_argument("No active file transfer.");
    // Every refused check aborts the whole transfer, not just the chunk: the partial file is
    // removed and the next chunk finds no active transfer.
    const auto refuse = [this](const char* sentence) {
        abort_active();
        throw std::invalid_argument(sentence);
    };
    if (chunk.id != active_->id) refuse("File transfer chunk id mismatch.");
    if (chunk.sequence != active_->next_sequence) refuse("File transfer chunk sequence mismatch.");
    if (chunk.offset != active_->bytes_received) refuse("File transfer chunk offset mismatch.");
    if (chunk.bytes.empty()) refuse("File transfer chunk length is invalid.");
    if (chunk.bytes.size() > active_->chunk_size)
        refuse("File transfer chunk length exceeds declared chunk size.");
    // The subtraction cannot wrap, because bytes_received grows only by chunks that passed this
    // check and so never exceeds declared_size. Example: with 1000 declared and 900 received, a
    // 200-byte chunk is refused.
    if (chunk.bytes.size() > active_->declared_size - active_->bytes_received) {
        refuse("File transfer chunk size exceeds declared transfer size.");
    }
    std::size_t written = 0;
    while (written < chunk.bytes.size()) {
        const ssize_t count =
            ::write(active_->output, chunk.bytes.data() + written, chunk.bytes.size() - written);
        // A write interrupted before any byte is retried, and a short write continues after the
        // bytes already written.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            // A write that returns 0 sets no errno, so it is reported as ENOSPC.
            const int error = count < 0 ? errno : ENOSPC;
            abort_active();
            throw_system_failure("Failed to write file transfer chunk.", error);
        }
        written += static_cast<std::size_t>(count);
    }
    active_->bytes_received += chunk.bytes.size();
    ++active_->next_sequence;
    ++active_->chunks_received;
}

void FileTransferReceiver::complete(const ft::FileComplete& complete) {
    if (!active_) throw std::invalid_argument("No active file transfer.");
    const auto refuse = [this](const char* sentence) {
        abort_active();
        throw std::invalid_argument(sentence);
    };
    if (complete.id != active_->id) refuse("File transfer complete id mismatch.");
    if (complete.size != active_->declared_size || complete.size != active_->bytes_received) {
        refuse("File transfer complete size mismatch.");
    }
    if (complete.chunks != active_->chunks_received)
        refuse("File transfer complete chunks mismatch.");

    // The scope is held through the sync, chmod and rename so they run with the destination's
    // rights.
    const auto scope = active_->scope();
    // The steps stop at the first failure and yield its errno, or 0 when all succeed.
    const int failed_error = [&]() -> int {
        const int output = active_->output;
        if (::fsync(output) != 0) return errno;
        // Received files are data: never executable, whatever the sender's file was.
        if (::fchmod(output, 0666 & ~current_umask()) != 0) return errno;
        // output is cleared before close, so abort_active and the destructor never close this
        // descriptor again, whether close succeeds or not.
        active_->output = -1;
        return ::close(output) != 0 ? errno : 0;
    }();
    if (failed_error != 0) {
        abort_active();
        throw_system_failure("Failed to close file transfer partial file.", failed_error);
    }

    const int directory_fd = active_->directory_fd.get();
    std::string final_name;
    int error = EEXIST;
    // Tries "name.ext", "name (2).ext" and so on while the name is taken; success or any other
    // error stops the loop, and final_name then holds the name that succeeded.
    for (std::uint32_t copy = 1; copy <= max_copy_number && error == EEXIST; ++copy) {
        final_name = received_file_name_candidate(active_->name, copy);
        error = rename_no_replace(directory_fd, active_->partial_name, final_name);
    }
    if (error == 0) {
        // The rename stands either way: the file is whole under its final name, and a folder
        // that cannot be synced only weakens durability across a crash.
        static_cast<void>(::fsync(directory_fd));
    }
    // A failed rename aborts the transfer, which removes the file that is still under its partial
    // name.
    if (error != 0) {
        abort_active();
        throw_system_failure("Failed to move file transfer partial file.", error);
    }
    // active_ is reset without abort_active, because the partial name no longer exists; the path
    // joins this transfer's weakly canonical folder and the chosen name.
    last_completed_path_ = active_->directory / final_name;
    placed_at_drop_target_ = active_->drop_target_used;
    active_.reset();
}

FileTransferReceiveResult FileTransferReceiver::handle_message(const protocol::Frame& frame) {
    FileTransferReceiveResult result;
    ft::FileStatus& answer = result.status;
    // The message name comes from the raw type number before decoding, so even a frame that cannot
    // be decoded is answered under a file-transfer message name.
    answer.message = file_transfer_message_name(frame.type);
    bool have_id = false;

    // Builds the answer from whatever decoding has filled in; a frame that never yielded an id is
    // answered with id "unknown".
    const auto failure = [&](const char* status, const char* reason) {
        FileTransferReceiveResult failed;
        failed.status = answer;
        failed.status.status = status;
        failed.status.reason = reason;
        if (!have_id) failed.status.id = "unknown";
        return failed;
    };

    std::optional<ft::FileStart> start;
    std::optional<ft::FileChunk> chunk;
    std::optional<ft::FileComplete> done;
    std::optional<ft::FileCancel> cancel;
    try {
        // Decoding is a separate phase: when it succeeds, exactly one of the optionals is set, and
        // the second phase dispatches on which one it is.
        switch (frame.message_type()) {
            case protocol::MessageType::file_start:
                start = ft::decode_file_start(frame.payload);
                answer.id = start->id;
                answer.name = start->name;
                break;
            case protocol::MessageType::file_chunk:
                chunk = ft::decode_file_chunk(frame.payload);
                answer.id = chunk->id;
                break;
            case protocol::MessageType::file_complete:
                done = ft::decode_file_complete(frame.payload);
                answer.id = done->id;
                answer.bytes_received = done->size;
                answer.chunks_received = done->chunks;
                break;
            case protocol::MessageType::file_cancel:
                cancel = ft::decode_file_cancel(frame.payload);
                answer.id = cancel->id;
                answer.reason = cancel->reason;
                break;
            default:
                throw std::invalid_argument("Frame is not a file transfer message.");
        }
        have_id = true;
    } catch (const std::invalid_argument& e) {
        // A frame that cannot be read leaves the active transfer alone.
        return failure("rejected", e.what());
    } catch (const std::exception& e) {
        return failure("failed", e.what());
    }

    try {
        if (start) {
            this->start(*start);
            answer.status = "accepted";
        } else if (chunk) {
            write_chunk(*chunk);
            answer.status = "progress";
            // Progress reports the receiver's own totals after the write, not values taken from
            // the sender.
            answer.bytes_received = active_->bytes_received;
            answer.chunks_received = active_->chunks_received;
            answer.name = active_->name;
        } else if (done) {
            complete(*done);
            answer.status = "completed";
            // Only the final file name goes back, without the folder; with copies it can differ
            // from the name that was sent.
            answer.name = last_completed_path_->filename().native();
        } else {
            // A cancel for another id still drops the active transfer and is answered "rejected";
            // a cancel when no transfer is active is answered "cancelled".
            if (active_ && cancel->id != active_->id) {
                abort_active();
                throw std::invalid_argument("File transfer cancel id mismatch.");
            }
            abort_active();
            answer.status = "cancelled";
        }
    } catch (const std::invalid_argument& e) {
        // start, write_chunk and complete have usually aborted already; calling again is harmless,
        // because abort_active returns at once when active_ is empty.
        abort_active();
        return failure("rejected", e.what());
    } catch (const std::exception& e) {
        abort_active();
        return failure("failed", e.what());
    } catch (...) {
        abort_active();
        return failure("failed", "File transfer failed.");
    }
    // The latest completion stays in every successful answer until the next start clears it.
    result.last_completed_path = last_completed_path_;
    result.placed_at_drop_target = placed_at_drop_target_;
    return result;
}

}  // namespace brenmarlow::client
