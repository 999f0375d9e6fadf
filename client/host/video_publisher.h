#pragma once
// RelayVideoPublisher: the encoder offers each video payload and goes on at once; one worker
// sends the queue through the session's send callback. The backlog stays short in frames,
// bytes and age; H.264 and HEVC payloads carry a relay deadline at most 250 ms ahead, and every
// gap in the stream ends in one key-frame request.
//
// Threading: offer() runs on the session thread, the worker is the publisher's own thread
// ("host-video-pub"); stop() is safe from any thread; join() from any thread but the worker.
// mutex_ guards the queue, its byte count and every flag. The three callbacks are called from
// the worker (and the key-frame callback also from offer) without the mutex held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/crypto/crypto.h"
#include "protocol/media.h"
#include "protocol/video_codec.h"

namespace brenmarlow::client {

struct RelayVideoPublisherLimits {
    std::uint64_t max_queued_frames = 16;
    std::int64_t max_frame_age_ms = 250;
    std::uint64_t max_frame_bytes = 0x1000000;
    std::uint64_t max_queued_bytes = 0x1000000;
};

struct RelayVideoPublisherCallbacks {
    // Sends one payload within timeout_ms; false when it could not be sent now.
    std::function<bool(const protocol::Bytes& payload, std::int64_t timeout_ms)> send;
    // Reports a fatal publisher failure, once.
    std::function<void(const std::string& text)> failure;
    // Asks the encoder for a key frame.
    std::function<void()> request_keyframe;
    std::function<std::chrono::steady_clock::time_point()> steady_now;  // default: steady clock
    std::function<std::chrono::system_clock::time_point()> wall_now;    // default: system clock
    // Optional: the time from offer to the end of its send, for each payload that went out.
    std::function<void(std::chrono::steady_clock::duration offered_to_sent)> sent;
};

class RelayVideoPublisher {
  public:
    // Starts the worker. std::invalid_argument "Relay video publisher requires a send
    // callback." or "Relay video publisher queue limits must be positive.".
    RelayVideoPublisher(RelayVideoPublisherCallbacks callbacks, RelayVideoPublisherLimits limits);
    ~RelayVideoPublisher();
    RelayVideoPublisher(const RelayVideoPublisher&) = delete;
    RelayVideoPublisher& operator=(const RelayVideoPublisher&) = delete;

    // Writes the frame's BMF1 payload once, H.264 and HEVC frames with their relay deadline
    // already set, and queues it. True when queued; a refusal is not an error (the caller
    // counts it). The frame's picture need only live for the call.
    bool offer(protocol::VideoFrameView frame);
    void stop();
    // Waits for the worker; std::system_error when called from the worker itself.
    void join();

    // State for tests and statistics.
    std::size_t queued_frames();
    std::uint64_t queued_bytes();
    bool waiting_for_keyframe();

  private:
    struct Item {
        protocol::Bytes payload;
        protocol::VideoCodec codec;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::steady_clock::time_point offered_at;
    };

    void run_worker();
    // Both under mutex_; return whether the key-frame callback is due.
    bool gap_locked();
    bool ask_keyframe_once_locked();
    void clear_queue_locked();
    void report_failure(const std::string& text);
    void recover();
    // Sets the frame's relay deadline (an earlier one it carries stays) and returns the local
    // send deadline that matches it.
    std::chrono::steady_clock::time_point stamp_relay_deadline(
        protocol::VideoFrameView& frame, std::chrono::steady_clock::time_point now);

    RelayVideoPublisherCallbacks callbacks_;
    RelayVideoPublisherLimits limits_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    std::uint64_t queued_bytes_ = 0;
    bool waiting_for_keyframe_ = false;
    bool keyframe_asked_ = false;
    bool stopped_ = false;
    bool failure_reported_ = false;
    std::thread worker_;
};

// Offers the frame to the publisher when there is one, else false.
bool offer_relay_video_frame(RelayVideoPublisher* publisher, const protocol::VideoFrameView& frame);

}  // namespace brenmarlow::client
