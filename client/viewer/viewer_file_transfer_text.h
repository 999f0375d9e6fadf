#pragma once
// The status-line texts of a file batch the viewer sends: progress while sending, a summary when
// the batch ends, the host's verdict when a file failed. Texts are UTF-8, Chinese first, then
// " / " and English. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_transfer/file_transfer_send_queue.h"
#include "protocol/file_transfer.h"

namespace brenmarlow::client {

// The fields of a send queue's batch snapshot that the texts read.
struct FileBatchProgress {
    std::uint64_t total_files = 0;
    std::uint64_t sent_files = 0;
    std::uint64_t failed_files = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t done_bytes = 0;
    std::string active_file_name;
    std::int32_t percent = 0;
    bool active = false;
    bool finished = false;
    bool visible = false;
};

// The send queue's figures as the texts read them.
FileBatchProgress to_batch_progress(const FileTransferProgress& progress);

// Empty for statuses that need no text ("accepted" and unknown ones).
std::string file_status_text(const file_transfer::FileStatus& status);
bool is_file_transfer_failure_status(std::string_view status);
std::string format_byte_size(std::uint64_t bytes);
// Empty when nothing is to be shown.
std::string file_batch_progress_text(const FileBatchProgress& progress,
                                     const std::optional<file_transfer::FileStatus>& status);

}  // namespace brenmarlow::client
