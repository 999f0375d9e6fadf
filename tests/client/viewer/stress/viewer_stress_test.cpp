// Races of the viewer core, for the thread sanitizer: the callback gate against shutdown, the
// realtime queue and its fence against resets and stop, and the input fence against revokes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "client/viewer/viewer_callback_gate.h"
#include "client/viewer/viewer_input_sender.h"
#include "client/viewer/viewer_keyframe_request.h"
#include "client/viewer/viewer_realtime_queue.h"
#include "tests/support/recording_viewer_window.h"

namespace brenmarlow::client {
namespace {

TEST(ViewerStress, NoCallbackRunsAfterTheGateReportsQuiescence) {
    // Twenty rounds. In each, four workers take an outer lease and then a nested inner lease, and
    // release both at the end of every loop iteration.
    for (int round = 0; round < 20; ++round) {
        ViewerSessionCallbackGate gate;
        std::atomic<bool> quiescent{false};
        std::atomic<int> violations{0};
        std::atomic<int> entries{0};
        std::vector<std::thread> workers;
        for (int worker = 0; worker < 4; ++worker) {
            workers.emplace_back([&, worker] {
                for (;;) {
                    ViewerSessionCallbackGate::Lease outer = gate.enter();
                    // Once the gate is closed, enter gives an empty lease and the worker leaves.
                    if (!outer) {
                        return;
                    }
                    ViewerSessionCallbackGate::Lease inner = gate.enter();
                    // quiescent is set only after wait_until_quiescent has returned. A worker
                    // still inside a lease that sees it set means callbacks ran after quiescence
                    // was reported.
                    if (quiescent.load()) {
                        ++violations;
                    }
                    // Worker 0 asks for quiescence while it holds two leases. A true answer is a
                    // violation; a false one adds an extra entry.
                    if (worker == 0 && !gate.wait_until_quiescent(60000)) {
                        ++entries;  // refused from inside, as it must be
                    } else if (worker == 0) {
                        ++violations;
                    }
                    ++entries;
                }
            });
        }
        // Waits until at least 200 entries have been counted, so close races workers that are
        // still running.
        while (entries.load() < 200) {
            std::this_thread::yield();
        }
        gate.close();
        // Leases still held are released as each worker finishes its iteration, so the wait is
        // expected to succeed.
        const bool result = gate.wait_until_quiescent(60000);
        quiescent = result;
        for (std::thread& worker : workers) {
            worker.join();
        }
        EXPECT_TRUE(result);
        EXPECT_EQ(violations.load(), 0) << "round " << round;
    }
}

protocol::VideoFrame numbered(protocol::VideoCodec codec, bool keyframe, std::uint64_t sequence) {
    protocol::VideoFrame frame;
    frame.has_metadata = true;
    frame.codec = codec;
    frame.keyframe = keyframe;
    frame.sequence = sequence;
    // The picture holds the raw bytes of the sequence, so the submit hook can tell which frame was
    // shown.
    frame.picture.resize(sizeof(sequence));
    std::memcpy(frame.picture.data(), &sequence, sizeof(sequence));
    return frame;
}

std::uint64_t sequence_of(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t sequence = 0;
    std::memcpy(&sequence, bytes.data(), sizeof(sequence));
    return sequence;
}

TEST(ViewerStress, NoFrameOlderThanAFinishedResetIsShown) {
    ViewerRealtimeVideoQueue queue(500);
    test_support::RecordingViewerWindow window;
    std::atomic<ViewerVideoRoute> route{ViewerVideoRoute::relay};
    std::atomic<std::uint8_t> keyframe_state{keyframe_state_sent};
    std::atomic<std::uint64_t> floor{0};  // sequence of the last reset that has returned
    std::atomic<bool> stopped{false};
    std::atomic<int> violations{0};
    // A violation is a picture shown after stop() has returned, or older than the latest JPEG push
    // that has returned.
    window.set_on_submit([&](const test_support::RecordingViewerWindow::Submission& submission) {
        if (stopped.load() || sequence_of(submission.bytes) < floor.load()) {
            ++violations;
        }
    });

    std::thread decode([&] {
        // pop gives an empty optional after stop, which ends the decode thread.
        while (std::optional<RealtimeVideoBatch> batch = queue.pop()) {
            for (const protocol::VideoFrame& frame : batch->frames) {
                if (frame.codec == protocol::VideoCodec::jpeg) {
                    submit_fenced_jpeg_frame(*queue.fence(), batch->token, route, frame, &window,
                                             nullptr);
                    continue;
                }
                // An H.264 frame is submitted as raw BGRA of width 2 and height 1 with stride 8 (2
                // pixels × 4 bytes), matching the 8-byte picture.
                const FencedBgraPicture picture{2, 1, 8, frame.picture, frame.keyframe};
                submit_fenced_bgra_frame_without_cursor(*queue.fence(), batch->token, route,
                                                        picture, &window, nullptr);
                if (frame.keyframe) {
                    // Only key frames are committed, with the batch's queue generation and token,
                    // against keyframe_state.
                    queue.commit_submission(batch->queue_generation, batch->token, keyframe_state);
                }
            }
        }
    });
    // The receive side stops the queue part-way and keeps pushing, as a session's stop races its
    // receive thread; the decode thread ends when pop reports the stop.
    std::thread receive([&] {
        // 12000 pushes, with the stop at 10000, so the last 2000 pushes race a stopped queue.
        for (std::uint64_t sequence = 1; sequence <= 12000; ++sequence) {
            if (sequence == 10000) {
                queue.stop();
                stopped = true;
            }
            if (sequence % 50 == 0) {
                queue.push(numbered(protocol::VideoCodec::jpeg, true, sequence));
                floor.store(sequence);  // a JPEG frame always resets the backlog
            } else {
                // H.264 key frames fall on sequences 1, 11, 21 and so on, except where a JPEG
                // takes the slot.
                const bool key = sequence % 10 == 1;
                queue.push(numbered(protocol::VideoCodec::h264, key, sequence));
            }
        }
    });
    receive.join();
    decode.join();
    EXPECT_EQ(violations.load(), 0);
}

TEST(ViewerStress, NothingOfARevokedGenerationIsWritten) {
    ViewerInputAuthorizationFence fence;
    std::atomic<std::uint64_t> revoked_floor{0};
    std::atomic<bool> aborted{false};
    std::atomic<int> violations{0};
    std::atomic<int> written{0};
    ViewerInputSender sender(64,
                             [&](const std::vector<std::uint8_t>& payload) {
                                 if (aborted.load()) {
                                     ++violations;
                                 }
                                 const std::uint64_t floor = revoked_floor.load();
                                 if (fence.accepts(payload)) {
                                     if (stamped_generation(payload) <= floor) {
                                         ++violations;
                                     }
                                     ++written;
                                 }
                             },
                             {});
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int producer = 0; producer < 2; ++producer) {
        producers.emplace_back([&, producer] {
            const std::vector<std::uint8_t> event = {'e',
                                                     static_cast<std::uint8_t>('0' + producer)};
            while (!done.load()) {
                // Each producer stamps its event with the current authorized generation. It
                // enqueues only if stamping returns a payload. Producer 0 sends coalescable
                // entries and producer 1 critical ones.
                if (auto payload = fence.stamp(fence.authorized_generation(), event)) {
                    sender.enqueue(
                        producer == 0 ? InputEntryKind::coalescable : InputEntryKind::critical,
                        std::move(*payload));
                }
            }
        });
    }
    std::thread revoker([&] {
        for (int grant = 0; grant < 2000; ++grant) {
            // 2000 grant and revoke cycles. The floor is raised only after revoke has returned.
            const std::uint64_t generation = fence.authorize("session-" + std::to_string(grant));
            std::this_thread::yield();
            fence.revoke();
            revoked_floor.store(generation);
        }
    });
    revoker.join();
    // The sender is aborted and joined while the producers may still be enqueuing. The producers
    // stop only afterwards.
    sender.abort();
    sender.join();
    aborted = true;
    done = true;
    for (std::thread& producer : producers) {
        producer.join();
    }
    EXPECT_EQ(violations.load(), 0);
    // After abort, enqueue reports the sender as closed.
    EXPECT_EQ(sender.enqueue(InputEntryKind::critical, {1}), InputEnqueueResult::closed);
}

}  // namespace
}  // namespace brenmarlow::client
