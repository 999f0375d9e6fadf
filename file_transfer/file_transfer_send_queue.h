#pragma once
// The viewer's queue of files to send, one batch at a time, with the figures its progress bar
// shows.
//
// Threading: shared by owner pointer. The window thread calls `enqueue` and `progress`; the send
// thread calls `wait_next`, `set_active_transfer_id`, `wait_for_status`, `finish_active` and
// `requeue_active`; the receive thread calls `handle_status`. One mutex guards every field and
// every change another party waits for wakes all waiters. `enqueue` touches the file system
// before it takes the lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/file_transfer.h"

namespace brenmarlow::client {

inline constexpr std::uint64_t max_files_per_batch = 10000;
inline constexpr std::chrono::seconds finished_batch_visible_for{5};

struct ViewerFileTransferRequest {
    std::vector<std::filesystem::path> paths;
    std::optional<file_transfer::FileDropPoint> drop_point;
};

struct ViewerFileTransferRequestResult {
    std::uint64_t files_queued = 0;
    std::uint64_t files_skipped = 0;
    std::uint64_t bytes_queued = 0;
};

struct QueuedFileTransfer {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::optional<file_transfer::FileDropPoint> drop_point;
};

struct FileTransferProgress {
    std::uint64_t batch_files = 0;
    std::uint64_t sent_files = 0;
    std::uint64_t failed_files = 0;
    std::uint64_t queued_files = 0;
    std::uint64_t batch_bytes = 0;
    std::uint64_t done_bytes = 0;
    std::uint64_t active_acknowledged_bytes = 0;
    std::uint64_t active_size = 0;
    std::filesystem::path active_path;
    std::uint32_t percent = 0;
    bool active = false;
    bool finished = false;
    bool visible = false;
};

// True for "rejected", "failed" and "cancelled".
bool is_unsuccessful_file_status(const file_transfer::FileStatus& status);

class FileTransferSendQueue {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The clock decides how long a finished batch stays visible; tests pass their own.
    explicit FileTransferSendQueue(Clock clock = [] { return std::chrono::steady_clock::now(); });

    ViewerFileTransferRequestResult enqueue(const ViewerFileTransferRequest& request);

    // Blocks until a file can become active (and makes it active) or `running` clears.
    std::optional<QueuedFileTransfer> wait_next(const std::atomic<bool>& running,
                                                int poll_timeout_ms);

    // The send loop names the transfer once it has opened the active file; this also clears the
    // stored answer and the acknowledged bytes.
    void set_active_transfer_id(const std::string& transfer_id);

    // True when the answer belongs to the active transfer.
    bool handle_status(const file_transfer::FileStatus& status);

    // The expected answer or an unsuccessful one; nothing on time-out, when `running` clears or
    // when the active transfer changed.
    std::optional<file_transfer::FileStatus> wait_for_status(const std::atomic<bool>& running,
                                                             const std::string& transfer_id,
                                                             int timeout_ms,
                                                             const std::string& expected_message,
                                                             const std::string& expected_status);

    void finish_active(bool success);
    // After a lost connection: the active file goes back to the front, counting as nothing.
    void requeue_active();

    FileTransferProgress progress() const;

  private:
    void clear_active_locked();

    Clock clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QueuedFileTransfer> queue_;
    std::optional<QueuedFileTransfer> active_;
    std::string active_transfer_id_;
    std::optional<file_transfer::FileStatus> active_status_;
    std::uint64_t acknowledged_bytes_ = 0;
    std::uint64_t batch_files_ = 0;
    std::uint64_t sent_files_ = 0;
    std::uint64_t failed_files_ = 0;
    std::uint64_t batch_bytes_ = 0;
    std::uint64_t finished_bytes_ = 0;
    std::chrono::steady_clock::time_point shown_until_{};
};

}  // namespace brenmarlow::client
