/*
 * Builds the viewer's file-transfer status texts from a send queue snapshot and the host's
 * per-file acks. to_batch_progress copies the queue's figures into a FileBatchProgress.
 * file_batch_progress_text then picks between the host's failure verdict, a summary once the batch
 * is finished, and a running line. The running line uses format_byte_size to render byte counts in
 * binary units.
 */
#include "client/viewer/viewer_file_transfer_text.h"

#include <algorithm>

namespace brenmarlow::client {

std::string file_status_text(const file_transfer::FileStatus& status) {
    // A file without a name is labelled by its id.
    const std::string& label = status.name.empty() ? status.id : status.name;
    const std::string reason =
        status.reason.empty() ? std::string("unknown reason") : status.reason;
    if (status.status == "completed") {
        return "文件传输已完成 / File transfer completed: " + label;
    }
    if (status.status == "cancelled") {
        return "文件传输已取消 / File transfer cancelled: " + label;
    }
    if (status.status == "rejected") {
        return "文件传输被拒绝 / File transfer rejected: " + reason;
    }
    if (status.status == "failed") {
        return "文件传输失败 / File transfer failed: " + reason;
    }
    // Any other status, such as "accepted", gives an empty text, which callers treat as nothing to
    // show.
    return std::string();
}

bool is_file_transfer_failure_status(std::string_view status) {
    // A "completed" status is not a failure; "cancelled" is, although file_status_text labels it
    // with the file rather than a reason.
    return status == "rejected" || status == "failed" || status == "cancelled";
}

std::string format_byte_size(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    // Units are binary; for example, 1536 bytes falls under 1048576, so unit 1024 gives whole 1
    // and tenth 512*10/1024 = 5, i.e. "1.5 KB".
    std::uint64_t unit = 1073741824ULL;
    const char* suffix = " GB";
    if (bytes < 1048576ULL) {
        unit = 1024;
        suffix = " KB";
    } else if (bytes < 1073741824ULL) {
        unit = 1048576ULL;
        suffix = " MB";
    }
    const std::uint64_t whole = bytes / unit;
    std::string text = std::to_string(whole);
    // The tenth is truncated rather than rounded and is dropped from 100 units up, so 1048575
    // bytes reads "1023 KB".
    if (whole < 100) {
        // (n mod unit) * 10 stays far below 2^64: the remainder is under 2^30.
        text += "." + std::to_string((bytes % unit) * 10 / unit);
    }
    return text + suffix;
}

std::string file_batch_progress_text(const FileBatchProgress& progress,
                                     const std::optional<file_transfer::FileStatus>& status) {
    if (!progress.visible) {
        return std::string();
    }
    // A failed, rejected or cancelled ack replaces the progress line with the host's verdict, even
    // in the middle of a batch.
    if (status && is_file_transfer_failure_status(status->status)) {
        return file_status_text(*status);
    }
    if (progress.finished) {
        // Sent plus failed files is shown over the total; 3 sent and 1 failed of 5 reads "Files
        // 4/5".
        if (progress.failed_files != 0) {
            return "批量发送完成 / Batch finished   成功/Sent " +
                   std::to_string(progress.sent_files) + "   失败/Failed " +
                   std::to_string(progress.failed_files) + "   文件/Files " +
                   std::to_string(progress.sent_files + progress.failed_files) + "/" +
                   std::to_string(progress.total_files);
        }
        return "文件发送完成 100% / Files sent 100%   文件/Files " +
               std::to_string(progress.sent_files) + "/" + std::to_string(progress.total_files);
    }
    std::string text;
    if (progress.active) {
        const std::string percent = std::to_string(progress.percent);
        text = "正在发送 " + percent + "% / Sending " + percent + "%";
    } else {
        text = "等待发送 / Waiting to send";
    }
    // The file being sent counts as shown, so 2 done with one active out of 5 reads 3/5; the min
    // keeps the figure from passing the total.
    const std::uint64_t shown =
        std::min(progress.sent_files + progress.failed_files + (progress.active ? 1U : 0U),
                 progress.total_files);
    text += "   文件/Files " + std::to_string(shown) + "/" + std::to_string(progress.total_files);
    // With a total of zero bytes the byte pair is left out.
    if (progress.total_bytes != 0) {
        text += "   " + format_byte_size(progress.done_bytes) + " / " +
                format_byte_size(progress.total_bytes);
    }
    if (progress.active && !progress.active_file_name.empty()) {
        text += "   " + progress.active_file_name;
    }
    return text;
}

FileBatchProgress to_batch_progress(const FileTransferProgress& progress) {
    FileBatchProgress batch;
    batch.total_files = progress.batch_files;
    batch.sent_files = progress.sent_files;
    batch.failed_files = progress.failed_files;
    batch.total_bytes = progress.batch_bytes;
    batch.done_bytes = progress.done_bytes;
    // Only the last path component is shown.
    batch.active_file_name = progress.active_path.filename().string();
    // The percent is capped at 100 before narrowing to int32.
    batch.percent = static_cast<std::int32_t>(std::min<std::uint32_t>(progress.percent, 100));
    batch.active = progress.active;
    batch.finished = progress.finished;
    batch.visible = progress.visible;
    return batch;
}

}  // namespace brenmarlow::client
