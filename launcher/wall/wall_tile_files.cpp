/*
 * Keeps each tile's file queue and batch counters on ScreenWallSession, and drives one transfer at
 * a time from the tile's connection thread. The window thread calls queue_file, which checks the
 * file outside the lock and appends it to the running batch. Each pass, the connection thread
 * calls start_file_send, which opens the queue head through prepare_file_send and sends at most
 * wall_file_messages_per_pass frames; handle_file_ack moves the phase forward and ends the
 * transfer on completion or refusal. Every outcome goes through finish_file or fail_unopened_file,
 * which pop the head only if it still matches path and batch, and add its size to
 * batch_bytes_committed_, the base of batch progress. restart_file_batch drops the open transfer
 * but keeps the head queued, so the file is reopened from byte zero.
 */
#include "launcher/wall/wall_tile_files.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "launcher/text_utilities.h"
#include "launcher/wall/relay_frame_reader.h"
#include "protocol/file_transfer.h"

namespace brenmarlow::launcher {

namespace {

using protocol::MessageType;

// Shows only the last path component; a path with no filename component falls back to the whole
// path text.
std::u16string shown_name(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    return utf8_to_wide(name.empty() ? path.native() : name.native());
}

// True only when the front entry is this exact file of this batch, so a transfer whose entry was
// already cleared from the queue never pops a different entry.
bool is_head(const std::deque<QueuedWallFile>& queue, const std::filesystem::path& path,
             std::uint64_t batch_id) {
    return !queue.empty() && queue.front().path == path && queue.front().batch_id == batch_id;
}

// Ends the current transfer at most once: the session records the result and pops the head, then
// the slot is emptied before listeners are told, so a second call for the same transfer does
// nothing.
void finish(WallFileSlot& current, ScreenWallSession& session, bool success, std::u16string text) {
    if (!current) {
        return;
    }
    session.finish_file(*current, success, std::move(text));
    current.reset();
    session.notify_status();
}

}  // namespace

// Example: a = max − 5 and b = 10 gives max instead of wrapping around to 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// ---- session halves ----

bool ScreenWallSession::queue_file(const std::filesystem::path& given, std::uint64_t batch_id) {
    // The filesystem checks run before the lock and use error codes rather than exceptions, so a
    // slow or failing disk never holds mutex_; a file that is not regular, such as a directory,
    // counts as missing.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(given, error);
    bool missing = static_cast<bool>(error);
    std::uint64_t size = 0;
    if (!missing) {
        const bool regular = std::filesystem::is_regular_file(absolute, error);
        missing = error || !regular;
        if (!missing) {
            size = std::filesystem::file_size(absolute, error);
            missing = static_cast<bool>(error);
        }
    }
    // The shown name comes from the path as given, not from its absolute form.
    const std::u16string name = shown_name(given);
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return false;
        }
        // A refusal overwrites the tile's file line with state 4 and the reason, held for
        // wall_file_failed_hold_ms, but leaves the queue and the batch counters as they are.
        const auto refuse = [&](std::u16string text) {
            view_.file_state = 4;
            view_.file_name = name;
            view_.file_text = std::move(text);
            view_.file_bytes_sent = 0;
            view_.file_bytes_total = 0;
            file_status_until_ms_ = steady_now_ms() + wall_file_failed_hold_ms;
        };
        if (missing) {
            refuse(u"文件不存在或无法读取 / File is missing or unreadable");
        } else if (file_queue_.size() >= wall_file_queue_limit) {
            refuse(u"文件队列已满 / File transfer queue is full");
        } else {
            // Batch 0 joins the running batch. A new id is taken when nothing is queued or no
            // batch is recorded; if the counter wraps, it skips 0, so a queued file never carries
            // batch id 0.
            if (batch_id == 0) {
                if (file_queue_.empty() || view_.file_batch_id == 0) {
                    batch_id = next_file_batch_id_++;
                    if (batch_id == 0) {
                        batch_id = 1;
                        next_file_batch_id_ = 2;
                    }
                } else {
                    batch_id = view_.file_batch_id;
                }
            }
            // Only one batch may be queued at a time: a file of another batch only replaces the
            // text, leaving state, hold time and queue unchanged, and queue_file returns false.
            if (!file_queue_.empty() && batch_id != view_.file_batch_id) {
                view_.file_text = u"当前批次尚未完成 / Current transfer batch is still active";
            } else {
                const bool was_empty = file_queue_.empty();
                // The first file of a batch resets every batch counter, including the committed
                // bytes that later progress reports add to.
                if (was_empty) {
                    view_.file_batch_id = batch_id;
                    view_.batch_bytes_sent = 0;
                    view_.batch_bytes_total = 0;
                    view_.batch_file_count = 0;
                    view_.batch_files_sent = 0;
                    view_.batch_files_failed = 0;
                    batch_bytes_committed_ = 0;
                }
                file_queue_.push_back(QueuedWallFile{std::move(absolute), size, batch_id});
                view_.batch_bytes_total = saturating_add(view_.batch_bytes_total, size);
                view_.batch_file_count += 1;
                view_.file_queue_length = file_queue_.size();
                // Only the first file takes over the file line; later files only lengthen the
                // queue and the batch totals.
                if (was_empty) {
                    view_.file_state = 1;
                    view_.file_name = name;
                    view_.file_text = view_.connected ? u"等待发送 / Queued for transfer"
                                                      : u"等待连接后发送 / Queued until reconnect";
                    view_.file_bytes_sent = 0;
                    view_.file_bytes_total = size;
                    // 0 means no expiry, so view() keeps this line shown.
                    file_status_until_ms_ = 0;
                }
                queued = true;
            }
        }
    }
    // The tile thread is woken after the lock is released, and only when something was queued; the
    // status notice goes out either way.
    if (queued) {
        wake_tile_thread();
    }
    notify_status();
    return queued;
}

// Returns a copy, so the connection thread can open the file without holding the lock; nullopt
// while stopping or when the queue is empty.
std::optional<QueuedWallFile> ScreenWallSession::file_queue_head() const {
    std::lock_guard lock(mutex_);
    if (stopping_ || file_queue_.empty()) {
        return std::nullopt;
    }
    return file_queue_.front();
}

// Used when the head could not be opened. Its size is still committed, so batch progress moves
// past the file, and the failure counts in batch_files_failed.
void ScreenWallSession::fail_unopened_file(const QueuedWallFile& file, std::u16string text) {
    {
        std::lock_guard lock(mutex_);
        if (is_head(file_queue_, file.path, file.batch_id)) {
            file_queue_.pop_front();
        }
        batch_bytes_committed_ = saturating_add(batch_bytes_committed_, file.size);
        view_.file_state = 4;
        view_.file_name = shown_name(file.path);
        view_.file_text = std::move(text);
        view_.file_bytes_sent = 0;
        view_.file_bytes_total = file.size;
        view_.batch_bytes_sent = std::min(view_.batch_bytes_total, batch_bytes_committed_);
        view_.batch_files_failed += 1;
        view_.file_queue_length = file_queue_.size();
        file_status_until_ms_ = steady_now_ms() + wall_file_failed_hold_ms;
    }
    notify_status();
}

// bytes is clamped to the file size, and batch progress is committed bytes plus this file's bytes,
// clamped to the batch total; e.g. committed 300, 100 of a 250-byte file sent, total 1000 gives
// 400.
void ScreenWallSession::report_file_progress(const WallFileTransfer& transfer, std::u16string text,
                                             std::uint64_t bytes) {
    const std::uint64_t size = transfer.source.size;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        view_.file_state = 2;
        view_.file_name = shown_name(transfer.path);
        view_.file_text = std::move(text);
        view_.file_bytes_sent = std::min(size, bytes);
        view_.file_bytes_total = size;
        view_.batch_bytes_sent = std::min(
            view_.batch_bytes_total, saturating_add(batch_bytes_committed_, view_.file_bytes_sent));
        view_.file_queue_length = file_queue_.size();
        file_status_until_ms_ = 0;
    }
    notify_status();
}

void ScreenWallSession::finish_file(const WallFileTransfer& transfer, bool success,
                                    std::u16string text) {
    const std::uint64_t size = transfer.source.size;
    std::lock_guard lock(mutex_);
    if (is_head(file_queue_, transfer.path, transfer.batch_id)) {
        file_queue_.pop_front();
    }
    batch_bytes_committed_ = saturating_add(batch_bytes_committed_, size);
    view_.file_state = success ? 3 : 4;
    view_.file_name = shown_name(transfer.path);
    view_.file_text = std::move(text);
    view_.file_bytes_sent = success ? size : std::min(size, view_.file_bytes_sent);
    view_.file_bytes_total = size;
    view_.batch_bytes_sent = std::min(view_.batch_bytes_total, batch_bytes_committed_);
    (success ? view_.batch_files_sent : view_.batch_files_failed) += 1;
    view_.file_queue_length = file_queue_.size();
    file_status_until_ms_ =
        steady_now_ms() + (success ? wall_file_sent_hold_ms : wall_file_failed_hold_ms);
}

// Used when the connection drops mid-file: the file stays at the head, so its line goes back to
// queued with zero bytes, and the batch bar falls back to the committed bytes alone; nothing
// changes if the head is a different file.
void ScreenWallSession::show_file_restart(const WallFileTransfer& transfer) {
    std::lock_guard lock(mutex_);
    if (stopping_ || !is_head(file_queue_, transfer.path, transfer.batch_id)) {
        return;
    }
    view_.file_state = 1;
    view_.file_name = shown_name(transfer.path);
    view_.file_text = u"连接恢复后将从头重传 / Restarting after reconnect";
    view_.file_bytes_sent = 0;
    view_.file_bytes_total = transfer.source.size;
    view_.batch_bytes_sent = std::min(view_.batch_bytes_total, batch_bytes_committed_);
    view_.file_queue_length = file_queue_.size();
    file_status_until_ms_ = 0;
}

// ---- window thread ----

bool queue_wall_files(ScreenWallSession& session, const std::filesystem::path& path,
                      std::uint64_t batch_id) {
    // Runs on the window thread; all checks and locking happen inside queue_file.
    return session.queue_file(path, batch_id);
}

// ---- tile thread ----

bool prepare_file_send(WallFileSlot& current, ScreenWallSession& session,
                       WallFileClock::time_point now) {
    // An open transfer is kept across passes; only an empty slot opens the next head.
    if (current) {
        return true;
    }
    const std::optional<QueuedWallFile> head = session.file_queue_head();
    if (!head) {
        return false;
    }
    // Opening may throw. The file is then popped and reported, and false leaves the slot empty, so
    // the next pass tries the following file.
    try {
        auto transfer = std::make_unique<WallFileTransfer>(WallFileTransfer{
            head->path, head->batch_id, 0,
            client::open_file_transfer_source(head->path, wall_file_chunk_bytes), 0, now});
        current = std::move(transfer);
    } catch (const std::exception& error) {
        session.fail_unopened_file(*head, u"无法读取本地文件 / Could not read local file: " +
                                              widen_ascii_lossy(error.what()));
        return false;
    }
    // Opening a file and starting it are separate steps: the file_start frame goes out in the next
    // loop of start_file_send.
    session.report_file_progress(*current, u"正在准备文件 / Preparing file transfer", 0);
    return true;
}

void start_file_send(WallFileSlot& current, ScreenWallSession& session, const TileSend& send,
                     WallFileClock::time_point now) {
    if (!prepare_file_send(current, session, now)) {
        return;
    }
    WallFileTransfer& transfer = *current;
    // Phases 1 and 3 wait for the agent's acknowledgement, and nothing more is sent. Once
    // wall_file_answer_timeout (10 s) has passed since the last send or acknowledgement, the
    // transfer fails.
    if (transfer.phase == 1 || transfer.phase == 3) {
        if (now - transfer.last_activity >= wall_file_answer_timeout) {
            finish(current, session, false, u"远程接收端未响应 / Remote receiver did not respond");
        }
        return;
    }
    // Bounds one pass to wall_file_messages_per_pass frames; the next pass continues where the
    // source stopped.
    for (int sent = 0; sent < wall_file_messages_per_pass; ++sent) {
        std::optional<protocol::Frame> message;
        try {
            message = client::next_file_transfer_frame(transfer.source);
        } catch (const std::exception& error) {
            // A cancel is sent only if the agent has seen a start (phase not 0). It is encoded
            // before finish, because finish destroys the transfer and with it the source id.
            std::optional<protocol::Bytes> cancel;
            if (transfer.phase != 0) {
                cancel =
                    file_transfer::encode_file_cancel({transfer.source.id, "local sender error"});
            }
            finish(
                current, session, false,
                u"本地文件发送失败 / Local file send failed: " + widen_ascii_lossy(error.what()));
            if (cancel) {
                send(MessageType::file_cancel, *cancel);
            }
            return;
        }
        // No next frame means the source has nothing more to send now, so the pass ends.
        if (!message) {
            return;
        }
        send(message->message_type(), message->payload);
        transfer.last_activity = now;
        // file_start moves to phase 1 and ends the pass to wait for acceptance; a chunk moves to 2
        // and keeps the loop going; file_complete moves to 3 and waits for confirmation; any other
        // type ends the pass.
        switch (message->message_type()) {
            case MessageType::file_start:
                transfer.phase = 1;
                session.report_file_progress(transfer, u"正在建立文件传输 / Starting file transfer",
                                             0);
                return;
            case MessageType::file_chunk:
                transfer.phase = 2;
                break;
            case MessageType::file_complete:
                transfer.phase = 3;
                session.report_file_progress(transfer,
                                             u"等待远程确认 / Waiting for remote confirmation",
                                             transfer.acked_bytes);
                return;
            default:
                return;
        }
    }
}

void handle_file_ack(WallFileSlot& current, ScreenWallSession& session, protocol::ByteView payload,
                     WallFileClock::time_point now) {
    // A payload that cannot be decoded fails whatever transfer is open, whichever file it was
    // meant for.
    file_transfer::FileStatus status;
    try {
        status = file_transfer::decode_file_status(payload);
    } catch (const std::exception& error) {
        if (current) {
            finish(
                current, session, false,
                u"文件回执无效 / Invalid file acknowledgement: " + widen_ascii_lossy(error.what()));
        }
        return;
    }
    // An acknowledgement for another transfer id is ignored, as is one with nothing open, e.g. a
    // late one for a file that already finished.
    if (!current || status.id != current->source.id) {
        return;
    }
    WallFileTransfer& transfer = *current;
    transfer.last_activity = now;
    const std::string& word = status.status;
    // Any of the four refusal words fails the file with the agent's reason, or with the word
    // itself when no reason is given.
    if (word == "rejected" || word == "failed" || word == "ignored" || word == "cancelled") {
        finish(current, session, false,
               u"远程文件接收失败 / Remote file receive failed: " +
                   widen_ascii_lossy(status.reason.empty() ? word : status.reason));
    } else if (status.message == "file-start" && word == "accepted") {
        transfer.phase = 2;
        session.report_file_progress(transfer, u"正在发送 0% / Sending 0%", 0);
    } else if (status.message == "file-chunk" && word == "progress") {
        // Percent of the acknowledged bytes, clamped to the file size; e.g. 131072 of 262144 gives
        // 50, and an empty file stays at 0 until completion.
        const std::uint64_t size = transfer.source.size;
        transfer.acked_bytes = std::min(size, status.bytes_received);
        std::uint64_t percent = 0;
        if (size != 0) {
            percent = transfer.acked_bytes >= size
                          ? 100
                          : static_cast<std::uint64_t>(static_cast<double>(transfer.acked_bytes) *
                                                       100.0 / static_cast<double>(size));
        }
        const std::u16string digits = utf8_to_wide(std::to_string(percent));
        session.report_file_progress(transfer,
                                     u"正在发送 " + digits + u"% / Sending " + digits + u"%",
                                     transfer.acked_bytes);
    } else if (status.message == "file-complete" && word == "completed") {
        // Only this pair ends in success; any other message and word pair only refreshes
        // last_activity.
        finish(current, session, true, u"文件已发送 / File sent successfully");
    }
}

// Called when the connection ends; does nothing without an open transfer.
void restart_file_batch(WallFileSlot& current, ScreenWallSession& session) {
    if (!current) {
        return;
    }
    session.show_file_restart(*current);
    current.reset();
    session.notify_status();
}

}  // namespace brenmarlow::launcher
