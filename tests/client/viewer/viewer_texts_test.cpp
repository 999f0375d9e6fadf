// The stream policy file and the file-transfer status texts.

#include <gtest/gtest.h>

#include <fstream>

#include "client/viewer/viewer_file_transfer_text.h"
#include "client/viewer/viewer_stream_policy.h"
#include "protocol/control.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::client {
namespace {

// Each test gets a fresh temporary folder, options with target "host-001" and device "viewer-001",
// and a file path inside that folder. The payload tests check the built host and viewer against
// these two values.
class StreamPolicyFile : public ::testing::Test {
  protected:
    void SetUp() override {
        options.target = "host-001";
        options.device_id = "viewer-001";
        // In a folder of the test's own: another run may be writing the same test's file.
        path = folder.file("stream-policy.txt");
    }
    // The file is written in binary mode, so "\r\n" reaches the reader unchanged. The temporary
    // ofstream is destroyed, which flushes and closes the file, before read_stream_policy_file
    // opens it.
    std::string write_and_read(const std::string& contents) {
        std::ofstream(path, std::ios::binary) << contents;
        return read_stream_policy_file(path);
    }

    test_support::TemporaryDirectory folder;
    ClientOptions options;
    std::string path;
};

TEST_F(StreamPolicyFile, ReadsTheTextWithoutTrailingBlanks) {
    // Nothing has been written to path yet, so this covers the missing-file case before any
    // write_and_read call.
    EXPECT_EQ(read_stream_policy_file(path), "") << "missing file reads as empty";
    // Only the end is trimmed: the trailing "\r\n\t \n" goes, but the inner "\r\n" stays.
    EXPECT_EQ(write_and_read("action=video_policy\r\ncapture_fps=20\r\n\t \n"),
              "action=video_policy\r\ncapture_fps=20");
    // A file of blank lines alone reads as "". An empty text then builds no payload: an empty
    // optional, not an exception.
    EXPECT_EQ(write_and_read("\n\n   \r\n"), "");
    EXPECT_FALSE(build_stream_policy_payload(options, ""));
}

// host and viewer, absent from the text, are filled from options. The file's policy_owner comes
// back as "", and codec stays unset unless the text names one.
TEST_F(StreamPolicyFile, NamesThisViewerAndDropsTheOwner) {
    const auto payload = build_stream_policy_payload(
        options, "action=video_policy\ncapture_fps=15\npolicy_owner=launcher\n");
    ASSERT_TRUE(payload);
    const protocol::StreamControl control = protocol::decode_stream_control(*payload);
    EXPECT_EQ(control.action, "video_policy");
    EXPECT_EQ(control.host, "host-001");
    EXPECT_EQ(control.viewer, "viewer-001");
    EXPECT_EQ(control.capture_fps, 15);
    EXPECT_FALSE(control.codec);
    EXPECT_EQ(control.policy_owner, "");

    // A host and viewer that match the options are accepted, and codec=hevc decodes as
    // VideoCodec::hevc.
    const auto with_codec = build_stream_policy_payload(
        options, "action=video_policy\nhost=host-001\nviewer=viewer-001\ncodec=hevc\n");
    ASSERT_TRUE(with_codec);
    EXPECT_EQ(protocol::decode_stream_control(*with_codec).codec, protocol::VideoCodec::hevc);
}

// Each text must throw std::invalid_argument with exactly its message, and ADD_FAILURE flags any
// text that builds without throwing. capture_fps 61 is refused here, while 15 and 20 pass
// elsewhere.
TEST_F(StreamPolicyFile, Refusals) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"action=other\ncapture_fps=10", "stream policy file action must be video_policy."},
        {"action=video_policy\nhost=host-002\ncapture_fps=10",
         "stream policy file host does not match viewer target."},
        {"action=video_policy\nviewer=viewer-002\ncapture_fps=10",
         "stream policy file viewer does not match this viewer."},
        {"action=video_policy",
         "stream policy must include capture_fps, jpeg_quality, or video_bitrate_kbps."},
        {"action=video_policy\ncapture_fps=61", "Invalid stream control field: capture_fps"},
    };
    for (const auto& [text, message] : cases) {
        try {
            build_stream_policy_payload(options, text);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), message) << text;
        }
    }
}

// The cases fix the 1024 steps: 1536 gives "1.5 KB". 1048575 bytes is 1023.999 KB yet shows "1023
// KB" with no decimal, and 104857600 shows "100 MB", while 10485760 keeps "10.0 MB".
TEST(FileTransferTexts, ByteSizes) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},      {1024, "1.0 KB"},
        {1536, "1.5 KB"},    {1048575, "1023 KB"},  {104857600, "100 MB"},
        {1572864, "1.5 MB"}, {10485760, "10.0 MB"}, {5368709120ULL, "5.0 GB"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(format_byte_size(bytes), expected);
    }
}

// With sent_files 1 of 3 the text reads "Files 2/3", so the file being sent is counted. 1572864
// and 10485760 bytes show as "1.5 MB / 10.0 MB".
TEST(FileTransferTexts, BatchProgressAndVerdicts) {
    FileBatchProgress running;
    running.visible = true;
    running.active = true;
    running.total_files = 3;
    running.sent_files = 1;
    running.percent = 40;
    running.total_bytes = 10485760;
    running.done_bytes = 1572864;
    running.active_file_name = "报告.pdf";
    EXPECT_EQ(file_batch_progress_text(running, std::nullopt),
              "正在发送 40% / Sending 40%   文件/Files 2/3   1.5 MB / 10.0 MB   报告.pdf");

    file_transfer::FileStatus rejected;
    rejected.id = "t1";
    rejected.status = "rejected";
    // A rejected status replaces the progress text even while the batch runs. With no reason
    // given, it reads "unknown reason".
    EXPECT_EQ(file_batch_progress_text(running, rejected),
              "文件传输被拒绝 / File transfer rejected: unknown reason");

    FileBatchProgress finished;
    finished.visible = true;
    finished.finished = true;
    finished.total_files = 3;
    finished.sent_files = 2;
    finished.failed_files = 1;
    // With a failure, the finished text lists sent and failed counts, and Files 3/3 is sent 2 plus
    // failed 1.
    EXPECT_EQ(file_batch_progress_text(finished, std::nullopt),
              "批量发送完成 / Batch finished   成功/Sent 2   失败/Failed 1   文件/Files 3/3");
    finished.failed_files = 0;
    finished.sent_files = 3;
    // With no failures, the shorter "100%" text is shown.
    EXPECT_EQ(file_batch_progress_text(finished, std::nullopt),
              "文件发送完成 100% / Files sent 100%   文件/Files 3/3");

    FileBatchProgress waiting;
    waiting.visible = true;
    waiting.total_files = 2;
    EXPECT_EQ(file_batch_progress_text(waiting, std::nullopt),
              "等待发送 / Waiting to send   文件/Files 0/2");
    waiting.visible = false;
    // A batch that is not visible gives "", even when a rejected status is passed.
    EXPECT_EQ(file_batch_progress_text(waiting, rejected), "");

    file_transfer::FileStatus status;
    status.id = "t9";
    // "accepted" gives no text. completed and cancelled show the id while name is empty, and
    // failed without a reason reads "unknown reason".
    const std::pair<const char*, const char*> verdicts[] = {
        {"accepted", ""},
        {"completed", "文件传输已完成 / File transfer completed: t9"},
        {"cancelled", "文件传输已取消 / File transfer cancelled: t9"},
        {"failed", "文件传输失败 / File transfer failed: unknown reason"},
    };
    for (const auto& [value, expected] : verdicts) {
        status.status = value;
        EXPECT_EQ(file_status_text(status), expected) << value;
    }
    // Once name is set, it is shown in place of the id.
    status.name = "a.txt";
    status.status = "completed";
    EXPECT_EQ(file_status_text(status), "文件传输已完成 / File transfer completed: a.txt");
    // cancelled counts as a failure; completed does not.
    EXPECT_TRUE(is_file_transfer_failure_status("cancelled"));
    EXPECT_FALSE(is_file_transfer_failure_status("completed"));
}

}  // namespace
}  // namespace brenmarlow::client
