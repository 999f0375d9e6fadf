// File sending of one tile: the queue and batch rules, and the transfer driven pass by pass with
// a recording send and an injected clock.

#include "launcher/wall/wall_tile_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "launcher/wall/relay_frame_reader.h"
#include "protocol/file_transfer.h"
#include "tests/launcher/wall/recording_notice_sink.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::launcher {
namespace {

using file_transfer::FileStatus;
using protocol::MessageType;
using std::chrono::seconds;

// One recorded outgoing message with its payload bytes copied, so chunks, starts and cancels can
// be decoded after the send returns.
struct Sent {
    MessageType type;
    protocol::Bytes payload;
};

// pass runs one send step and ack feeds one acknowledgement, both at the fixture's clock, which
// moves only when a test adds to now, so timeouts can be stepped exactly.
struct FileFixture {
    test_support::TemporaryDirectory directory;
    testing::RecordingNoticeSink window;
    ScreenWallSession session;
    // The file in flight for this tile; tests read it as a bool, and it is empty between files.
    WallFileSlot current;
    std::vector<Sent> sent;
    WallFileClock::time_point now = WallFileClock::time_point{} + seconds(1000);
    TileSend send = [this](MessageType type, protocol::ByteView payload) {
        sent.push_back({type, protocol::Bytes(payload.begin(), payload.end())});
    };

    // Notices go to the recording sink, and the session is marked up before any file is queued.
    FileFixture() {
        ScreenWallViewerConfig config;
        config.notices = &window;
        config.slot = 0;
        session.prepare_start(config);
        session.set_status(u"up", true);
    }
    // Writes a file of the given size filled with 'z' and returns its path.
    std::string file(const std::string& name, std::size_t bytes) {
        return directory.write(name, std::string(bytes, 'z'));
    }
    void pass() { start_file_send(current, session, send, now); }
    void ack(std::string message, std::string status, std::uint64_t bytes = 0,
             std::string id = {}) {
        // By default the ack names the file in flight, or "none" when there is none; the remaining
        // FileStatus fields stay zero or empty.
        if (id.empty()) id = current ? current->source.id : "none";
        const FileStatus ack{id, std::move(message), std::move(status), bytes, 0, "", ""};
        handle_file_ack(current, session, file_transfer::encode_file_status(ack), now);
    }
    std::vector<MessageType> types() const {
        std::vector<MessageType> out;
        for (const Sent& s : sent) out.push_back(s.type);
        return out;
    }
};

TEST(WallTileFiles, AnEmptyFileSendsStartThenCompletionWithoutChunks) {
    FileFixture f;
    ASSERT_TRUE(queue_wall_files(f.session, f.file("empty.txt", 0), 0));
    EXPECT_EQ(f.session.view().file_text, u"等待发送 / Queued for transfer");
    f.pass();
    f.pass();  // waiting for the acceptance: nothing
    // The second pass sends nothing because the start has not been accepted yet.
    EXPECT_EQ(f.types(), std::vector<MessageType>{MessageType::file_start});
    f.ack("file-start", "accepted");
    f.pass();
    EXPECT_EQ(f.types(),
              (std::vector<MessageType>{MessageType::file_start, MessageType::file_complete}));
    EXPECT_EQ(f.session.view().file_text, u"等待远程确认 / Waiting for remote confirmation");
    f.ack("file-complete", "completed");
    const ScreenWallTileView view = f.session.view();
    // State 3 is the sent state, after the agent reports completed.
    EXPECT_EQ(view.file_state, 3u);
    EXPECT_EQ(view.file_text, u"文件已发送 / File sent successfully");
    EXPECT_EQ(view.batch_files_sent, 1u);
    EXPECT_EQ(view.file_queue_length, 0u);
}

TEST(WallTileFiles, ChunksGoTwoPerPassAndProgressIsTruncated) {
    FileFixture f;
    // Three chunks of 262144 bytes: pass 1 sends the start, pass 2 sends chunks 1 and 2, pass 3
    // sends chunk 3 and the completion.
    ASSERT_TRUE(queue_wall_files(f.session, f.file("big.bin", 3 * 262144), 0));
    f.pass();
    f.ack("file-start", "accepted");
    f.pass();
    EXPECT_EQ(f.sent.size(), 3u);  // start, then two chunks in one pass
    const file_transfer::FileChunk chunk = file_transfer::decode_file_chunk(f.sent[1].payload);
    EXPECT_EQ(chunk.bytes.size(), 262144u);
    f.pass();
    EXPECT_EQ(f.sent.size(), 5u);  // the last chunk and the completion
    EXPECT_EQ(f.sent.back().type, MessageType::file_complete);

    // 999 of 1000 shows 99; the full size or more shows 100.
    FileFixture g;
    ASSERT_TRUE(queue_wall_files(g.session, g.file("k.bin", 1000), 0));
    g.pass();
    g.ack("file-start", "accepted");
    g.ack("file-chunk", "progress", 999);
    // 999 * 100 / 1000 = 99.9 is truncated to 99, not rounded to 100.
    EXPECT_EQ(g.session.view().file_text, u"正在发送 99% / Sending 99%");
    EXPECT_EQ(g.session.view().file_bytes_sent, 999u);
    // A progress count beyond the size is clamped to 1000 bytes and 100%.
    g.ack("file-chunk", "progress", 5000);
    EXPECT_EQ(g.session.view().file_text, u"正在发送 100% / Sending 100%");
    EXPECT_EQ(g.session.view().file_bytes_sent, 1000u);
}

TEST(WallTileFiles, SilenceFailsAfterTenSecondsAndAForeignAckChangesNothing) {
    FileFixture f;
    ASSERT_TRUE(queue_wall_files(f.session, f.file("a.txt", 5), 0));
    ASSERT_TRUE(queue_wall_files(f.session, f.file("b.txt", 6), 0));
    f.pass();
    // Nine seconds of silence after the start is still under the ten-second limit.
    f.now += seconds(9);
    f.ack("file-start", "accepted", 0, "ft-someone-else");  // neither accepted nor a wait reset
    f.pass();
    // State 2 is the starting state, unchanged by the foreign ack.
    EXPECT_EQ(f.session.view().file_state, 2u);
    EXPECT_EQ(f.session.view().file_text, u"正在建立文件传输 / Starting file transfer");
    // Ten seconds in total since the start, so this pass fails the file with state 4 and counts it
    // as failed.
    f.now += seconds(1);
    f.pass();
    ScreenWallTileView view = f.session.view();
    EXPECT_EQ(view.file_state, 4u);
    EXPECT_EQ(view.file_text, u"远程接收端未响应 / Remote receiver did not respond");
    EXPECT_EQ(view.batch_files_failed, 1u);
    f.sent.clear();
    f.pass();  // the next file starts in the next pass
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(file_transfer::decode_file_start(f.sent[0].payload).name, "b.txt");
}

TEST(WallTileFiles, BatchRulesAndMissingFiles) {
    FileFixture f;
    // A missing file is refused and the view names it with the missing-file text.
    EXPECT_FALSE(queue_wall_files(f.session, f.directory.file("gone.txt"), 0));
    EXPECT_EQ(f.session.view().file_text, u"文件不存在或无法读取 / File is missing or unreadable");
    EXPECT_EQ(f.session.view().file_name, u"gone.txt");
    // 41 becomes the batch id for this and later files.
    ASSERT_TRUE(queue_wall_files(f.session, f.file("a.txt", 5), 41));
    EXPECT_TRUE(queue_wall_files(f.session, f.file("b.txt", 7), 0));  // 0 joins the batch
    // A different batch id is refused while batch 41 still has queued files.
    EXPECT_FALSE(queue_wall_files(f.session, f.file("c.txt", 1), 42));
    ScreenWallTileView view = f.session.view();
    EXPECT_EQ(view.file_text, u"当前批次尚未完成 / Current transfer batch is still active");
    EXPECT_EQ(view.file_batch_id, 41u);
    EXPECT_EQ(view.batch_file_count, 2u);
    // The batch total adds both files, 5 + 7 = 12 bytes.
    EXPECT_EQ(view.batch_bytes_total, 12u);
    EXPECT_EQ(view.file_queue_length, 2u);
    EXPECT_EQ(view.file_name, u"a.txt");  // the first file's view stays

    // Without a caller id and with an empty queue the session makes its own.
    FileFixture g;
    ASSERT_TRUE(queue_wall_files(g.session, g.file("x.txt", 1), 0));
    // The session's own first batch id is 1.
    EXPECT_EQ(g.session.view().file_batch_id, 1u);
}

TEST(WallTileFiles, AReconnectSendsTheFileAgainUnderTheSameIdAndCountsItOnce) {
    FileFixture f;
    // 300000 bytes take more than one 262144-byte chunk, so the transfer is under way when the
    // restart comes.
    ASSERT_TRUE(queue_wall_files(f.session, f.file("r.bin", 300000), 0));
    f.pass();
    const std::string id = f.current->source.id;
    f.ack("file-start", "accepted");
    f.pass();
    restart_file_batch(f.current, f.session);  // the connection ended
    EXPECT_FALSE(f.current);
    ScreenWallTileView view = f.session.view();
    EXPECT_EQ(view.file_state, 1u);
    EXPECT_EQ(view.file_text, u"连接恢复后将从头重传 / Restarting after reconnect");
    // Bytes already sent are taken off the batch, so the resend does not count them twice.
    EXPECT_EQ(view.batch_bytes_sent, 0u);
    f.sent.clear();
    f.pass();
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].type, MessageType::file_start);
    // The resend reuses the file's id from the first start.
    EXPECT_EQ(file_transfer::decode_file_start(f.sent[0].payload).id, id);
    f.ack("file-start", "accepted");
    f.pass();
    f.ack("file-complete", "completed");
    view = f.session.view();
    EXPECT_EQ(view.batch_file_count, 1u);
    EXPECT_EQ(view.batch_files_sent, 1u);
    // After the resend, the batch still counts one file, one success and 300000 bytes.
    EXPECT_EQ(view.batch_bytes_sent, 300000u);
}

TEST(WallTileFiles, FailuresOfTheFileAndOfTheAgent) {
    // A file that shrinks after its start: a cancel with "local sender error" goes out.
    FileFixture f;
    const std::string path = f.file("shrinks.bin", 600000);
    ASSERT_TRUE(queue_wall_files(f.session, path, 0));
    f.pass();
    f.ack("file-start", "accepted");
    // Cutting the file to 10 bytes after its acceptance makes the next pass read less than the
    // announced size.
    ASSERT_EQ(::truncate(path.c_str(), 10), 0);
    f.pass();
    ASSERT_FALSE(f.sent.empty());
    EXPECT_EQ(f.sent.back().type, MessageType::file_cancel);
    EXPECT_EQ(file_transfer::decode_file_cancel(f.sent.back().payload).reason,
              "local sender error");
    EXPECT_TRUE(
        f.session.view().file_text.starts_with(u"本地文件发送失败 / Local file send failed: "));
    EXPECT_EQ(f.session.view().batch_files_failed, 1u);

    // Refusals by the agent and a malformed acknowledgement.
    for (const char* status : {"rejected", "cancelled"}) {
        FileFixture g;
        ASSERT_TRUE(queue_wall_files(g.session, g.file("n.txt", 3), 0));
        g.pass();
        g.ack("file-start", status);
        // The status word from the agent is appended to the remote-failure text.
        EXPECT_EQ(g.session.view().file_text,
                  u"远程文件接收失败 / Remote file receive failed: " + widen_ascii_lossy(status));
    }
    FileFixture h;
    ASSERT_TRUE(queue_wall_files(h.session, h.file("m.txt", 3), 0));
    h.pass();
    // An unparsable ack sets the invalid-ack text and ends the file in flight.
    handle_file_ack(h.current, h.session, protocol::as_bytes("garbage"), h.now);
    EXPECT_TRUE(
        h.session.view().file_text.starts_with(u"文件回执无效 / Invalid file acknowledgement: "));
    EXPECT_FALSE(h.current);
}

}  // namespace
}  // namespace brenmarlow::launcher
