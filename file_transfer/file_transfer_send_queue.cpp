/*
 * Collects files the viewer asked to send into batches and hands them one at a time to a sending
 * thread; status answers and progress readers meet the same state under one mutex and condition
 * variable. enqueue filters and appends files, wait_next moves the front entry into active_, and
 * set_active_transfer_id names the transfer the sender started. handle_status records matching
 * answers that wait_for_status waits on, and finish_active or requeue_active ends the active
 * entry. Batch counters add up across enqueues until a batch has ended, and progress derives
 * counts and a percentage from them.
 */
#include "file_transfer/file_transfer_send_queue.h"

#include <algorithm>
#include <limits>
#include <system_error>

namespace brenmarlow::client {
namespace {

__extension__ using Uint128 = unsigned __int128;

// Clamps at 2^64-1 instead of wrapping, so very large sizes stop the byte totals at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

}  // namespace

bool is_unsuccessful_file_status(const file_transfer::FileStatus& status) {
    // Any of these three ends a wait_for_status, whatever message or status was expected.
    return status.status == "rejected" || status.status == "failed" || status.status == "cancelled";
}

FileTransferSendQueue::FileTransferSendQueue(Clock clock) : clock_(std::move(clock)) {}

ViewerFileTransferRequestResult FileTransferSendQueue::enqueue(
    const ViewerFileTransferRequest& request) {
    ViewerFileTransferRequestResult result;
    std::vector<QueuedFileTransfer> kept;
    for (const auto& path : request.paths) {
        std::error_code error;
        // Files are checked and sized outside the lock. Empty paths, non-regular files and files
        // whose size cannot be read count as skipped. The size recorded here is the one progress
        // uses later.
        if (path.empty() || !std::filesystem::is_regular_file(path, error)) {
            ++result.files_skipped;
            continue;
        }
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        if (error) {
            ++result.files_skipped;
            continue;
        }
        kept.push_back({path, static_cast<std::uint64_t>(size), request.drop_point});
    }
    {
        std::lock_guard lock(mutex_);
        // A finished batch (nothing active or queued, every file ended) is forgotten at the next
        // enqueue, so new files start a fresh count instead of joining the completed one.
        if (!active_ && queue_.empty() && batch_files_ != 0 &&
            sent_files_ + failed_files_ >= batch_files_) {
            batch_files_ = sent_files_ = failed_files_ = batch_bytes_ = finished_bytes_ = 0;
        }
        // Room is what is left under max_files_per_batch for the whole batch, not per request;
        // files beyond it are counted as skipped and never queued.
        const std::uint64_t room =
            batch_files_ >= max_files_per_batch ? 0 : max_files_per_batch - batch_files_;
        for (auto& file : kept) {
            if (result.files_queued >= room) {
                ++result.files_skipped;
                continue;
            }
            ++batch_files_;
            batch_bytes_ = saturating_add(batch_bytes_, file.size);
            result.bytes_queued = saturating_add(result.bytes_queued, file.size);
            ++result.files_queued;
            queue_.push_back(std::move(file));
        }
    }
    changed_.notify_all();
    return result;
}

std::optional<QueuedFileTransfer> FileTransferSendQueue::wait_next(const std::atomic<bool>& running,
                                                                   int poll_timeout_ms) {
    // Waits in slices of at least 1 ms, so a cleared running flag is seen even without a notify;
    // it returns nothing when stopped or when no entry is ready.
    const auto poll = std::chrono::milliseconds(std::max(poll_timeout_ms, 1));
    std::unique_lock lock(mutex_);
    while (running.load()) {
        if (!active_ && !queue_.empty()) break;
        changed_.wait_for(lock, poll);
    }
    if (!running.load() || active_ || queue_.empty()) return std::nullopt;
    // The entry moves to active_ and a copy is returned; the id, status and acknowledged count
    // stay cleared until set_active_transfer_id names the new transfer.
    active_ = std::move(queue_.front());
    queue_.pop_front();
    active_transfer_id_.clear();
    active_status_.reset();
    acknowledged_bytes_ = 0;
    return active_;
}

void FileTransferSendQueue::set_active_transfer_id(const std::string& transfer_id) {
    {
        std::lock_guard lock(mutex_);
        active_transfer_id_ = transfer_id;
        active_status_.reset();
        acknowledged_bytes_ = 0;
    }
    changed_.notify_all();
}

bool FileTransferSendQueue::handle_status(const file_transfer::FileStatus& status) {
    {
        std::lock_guard lock(mutex_);
        // Answers are ignored until the sender has named its transfer id, and then only answers
        // for that id count.
        if (!active_ || active_transfer_id_.empty() || active_transfer_id_ != status.id)
            return false;
        if (status.status == "progress") {
            // acknowledged_bytes_ never decreases and never passes the file size: a progress of
            // 500 after 800 keeps 800, and 2000 on a 1000-byte file gives 1000.
            acknowledged_bytes_ =
                std::max(acknowledged_bytes_, std::min(active_->size, status.bytes_received));
        } else if (status.status == "completed") {
            acknowledged_bytes_ = std::max(acknowledged_bytes_, active_->size);
        }
        active_status_ = status;
    }
    changed_.notify_all();
    return true;
}

std::optional<file_transfer::FileStatus> FileTransferSendQueue::wait_for_status(
    const std::atomic<bool>& running, const std::string& transfer_id, int timeout_ms,
    const std::string& expected_message, const std::string& expected_status) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    const auto answered = [&] {
        // The wait ends on the expected message and status or on any unsuccessful status, so a
        // rejection is seen at once rather than after the timeout.
        return active_status_ && active_status_->id == transfer_id &&
               (is_unsuccessful_file_status(*active_status_) ||
                (active_status_->message == expected_message &&
                 active_status_->status == expected_status));
    };
    std::unique_lock lock(mutex_);
    // The running flag is the session's; it is checked at least every 100 ms so a stop that
    // does not notify this queue still ends the wait promptly.
    while (true) {
        // A stop, a cleared active entry or a different active id ends the wait with nothing.
        if (!running.load() || !active_ || active_transfer_id_ != transfer_id) return std::nullopt;
        if (answered()) return active_status_;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
}

void FileTransferSendQueue::clear_active_locked() {
    active_.reset();
    active_transfer_id_.clear();
    active_status_.reset();
    acknowledged_bytes_ = 0;
}

void FileTransferSendQueue::finish_active(bool success) {
    {
        std::lock_guard lock(mutex_);
        if (active_) {
            finished_bytes_ = saturating_add(finished_bytes_, active_->size);
            // The whole size counts as finished even on failure, so finished bytes keep pace with
            // ended files.
            ++(success ? sent_files_ : failed_files_);
            clear_active_locked();
            if (queue_.empty() && sent_files_ + failed_files_ >= batch_files_) {
                // A batch that has just ended stays visible for finished_batch_visible_for.
                shown_until_ = clock_() + finished_batch_visible_for;
            }
        }
    }
    changed_.notify_all();
}

void FileTransferSendQueue::requeue_active() {
    {
        std::lock_guard lock(mutex_);
        if (active_) {
            // Putting the file at the front keeps its place, and the batch counters stay unchanged
            // because it never counted as ended.
            queue_.push_front(std::move(*active_));
            clear_active_locked();
        }
    }
    changed_.notify_all();
}

FileTransferProgress FileTransferSendQueue::progress() const {
    std::lock_guard lock(mutex_);
    FileTransferProgress p;
    p.batch_files = batch_files_;
    p.sent_files = sent_files_;
    p.failed_files = failed_files_;
    p.queued_files = queue_.size();
    p.batch_bytes = batch_bytes_;
    p.active = active_.has_value();
    if (active_) {
        p.active_size = active_->size;
        p.active_path = active_->path;
        p.active_acknowledged_bytes = std::min(active_->size, acknowledged_bytes_);
    }
    // done_bytes is the bytes of ended files plus what the host acknowledged of the active one,
    // capped at the batch total.
    p.done_bytes =
        std::min(saturating_add(finished_bytes_, p.active_acknowledged_bytes), batch_bytes_);
    const std::uint64_t ended = sent_files_ + failed_files_;
    p.finished = batch_files_ != 0 && !active_ && queue_.empty() && ended >= batch_files_;
    // A batch in progress is always visible; a finished one is visible only until shown_until_.
    p.visible = batch_files_ != 0 && (!p.finished || clock_() < shown_until_);
    // Example: 250 of 1000 bytes done gives 25. The byte percentage is capped at 99, so 100
    // appears only once every file has ended. A batch of only empty files counts ended files
    // instead: 1 of 3 gives 33.
    if (p.finished) {
        p.percent = 100;
    } else if (batch_bytes_ != 0) {
        // 128-bit so that byte counts near 2^64 cannot overflow the product.
        const auto scaled = static_cast<Uint128>(p.done_bytes) * 100U / batch_bytes_;
        p.percent = static_cast<std::uint32_t>(std::min<Uint128>(99, scaled));
    } else if (batch_files_ != 0) {
        p.percent =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(99, ended * 100U / batch_files_));
    }
    return p;
}

}  // namespace brenmarlow::client
