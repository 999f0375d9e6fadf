#pragma once
// File sending of one screen-wall tile: the window queues files of one batch on the session; the
// tile's connection thread sends them one after another (start, 256 KiB chunks, completion) and
// applies the agent's acknowledgements. The file being sent stays at the head of the queue until
// it finishes, so a lost connection sends it again from its first byte.
//
// Threading: queue_wall_files runs on the window thread (file checks before the lock); the rest
// runs on the tile's connection thread, which alone owns the WallFileTransfer and its open file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "file_transfer/file_transfer_source.h"
#include "launcher/wall/wall_tile_decode.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

using WallFileClock = std::chrono::steady_clock;

inline constexpr std::uint32_t wall_file_chunk_bytes = 262144;
inline constexpr int wall_file_messages_per_pass = 2;
inline constexpr auto wall_file_answer_timeout = std::chrono::seconds(10);
inline constexpr std::uint64_t wall_file_sent_hold_ms = 5000;
inline constexpr std::uint64_t wall_file_failed_hold_ms = 8000;

struct WallFileTransfer {
    std::filesystem::path path;
    std::uint64_t batch_id = 0;
    std::uint64_t acked_bytes = 0;
    client::FileTransferSource source;
    std::uint32_t phase = 0;  // 0 nothing sent, 1 start sent, 2 chunks, 3 completion sent
    WallFileClock::time_point last_activity;
};

// The connection thread's current transfer; empty when none.
using WallFileSlot = std::unique_ptr<WallFileTransfer>;

// `batch_id` 0 joins the running batch, else starts one with the session's own id.
bool queue_wall_files(ScreenWallSession& session, const std::filesystem::path& path,
                      std::uint64_t batch_id);

bool prepare_file_send(WallFileSlot& current, ScreenWallSession& session,
                       WallFileClock::time_point now);
// One pass: at most two transfer messages, or the 10 s wait for the agent.
void start_file_send(WallFileSlot& current, ScreenWallSession& session, const TileSend& send,
                     WallFileClock::time_point now);
void handle_file_ack(WallFileSlot& current, ScreenWallSession& session, protocol::ByteView payload,
                     WallFileClock::time_point now);
// The connection ended: the file goes out again from the start on the next one.
void restart_file_batch(WallFileSlot& current, ScreenWallSession& session);

// a + b, held at the largest value instead of wrapping: byte counts a host or a disk reports.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace brenmarlow::launcher
