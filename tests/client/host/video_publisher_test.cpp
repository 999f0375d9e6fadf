/*
 * These tests cover the relay video publisher, which takes offered frames into a queue and sends
 * them from a worker thread. A new key frame replaces the backlog, and a stale or failed delta
 * leaves a gap that waits for one key frame request; JPEG keeps only its newest picture. The
 * fixture drives the publisher with fake steady and wall clocks held in atomics. Its send callback
 * blocks until release_one, so the first frame parks the worker in its send and later offers stay
 * queued where the test can count them. make must run before any offer. TearDown sets closing_
 * before stopping so that a parked send can return.
 */
#include "client/host/video_publisher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "protocol/media.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::client {
namespace {

using protocol::VideoCodec;
using server::testing::eventually;
using SteadyTime = std::chrono::steady_clock::time_point;

// Builds a 16x16 frame with sequence 1 and a picture of picture_bytes repeated bytes; it serves
// both as the offered frame (through view) and as the expected decoded payload.
protocol::VideoFrame video_frame(VideoCodec codec, bool keyframe, std::size_t picture_bytes = 16,
                                 std::optional<std::uint64_t> relay_deadline = std::nullopt) {
    protocol::VideoFrame frame;
    frame.has_metadata = true;
    frame.sequence = 1;
    frame.width = 16;
    frame.height = 16;
    frame.codec = codec;
    frame.keyframe = keyframe;
    frame.relay_deadline_unix_ms = relay_deadline;
    frame.picture.assign(picture_bytes, 0xAB);
    return frame;
}

// A publisher on fake clocks whose sends block until the test releases them, so that the test
// decides what stays queued.
class PublisherFixture : public ::testing::Test {
  protected:
    void make(RelayVideoPublisherLimits limits = {}) {
        RelayVideoPublisherCallbacks callbacks;
        // Records the payload and its timeout, flags the worker as inside a send, then waits for a
        // release or teardown. A release is consumed one per send, and the result is read under
        // the lock, so a test can flip send_result_ between sends.
        callbacks.send = [this](const protocol::Bytes& payload, std::int64_t timeout_ms) {
            std::unique_lock lock(mutex_);
            sent_.push_back(payload);
            timeouts_.push_back(timeout_ms);
            in_send_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return releases_ > 0 || closing_; });
            if (releases_ > 0) --releases_;
            in_send_ = false;
            return send_result_;
        };
        callbacks.failure = [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            failures_.push_back(text);
        };
        callbacks.request_keyframe = [this] { ++keyframe_requests_; };
        callbacks.sent = [this](std::chrono::steady_clock::duration offered_to_sent) {
            std::lock_guard lock(mutex_);
            sent_after_.push_back(offered_to_sent);
        };
        // Steady time counts microseconds from the clock's epoch and wall time counts milliseconds
        // from the Unix epoch, so a test moves time by adding to steady_us_ or wall_ms_.
        callbacks.steady_now = [this] {
            return SteadyTime(std::chrono::microseconds(steady_us_.load()));
        };
        callbacks.wall_now = [this] {
            return std::chrono::system_clock::time_point(
                std::chrono::milliseconds(wall_ms_.load()));
        };
        publisher_ = std::make_unique<RelayVideoPublisher>(std::move(callbacks), limits);
    }
    // closing_ is set first and all waiters are woken, so a worker parked in send returns;
    // otherwise stop could wait on it forever.
    void TearDown() override {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        if (publisher_) publisher_->stop();
        publisher_.reset();
    }
    // Waits until the worker sits in a send with the given number of sends made.
    bool worker_in_send(std::size_t sends) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return in_send_ && sent_.size() == sends; });
    }
    void release_one() {
        std::lock_guard lock(mutex_);
        ++releases_;
        changed_.notify_all();
    }
    std::size_t sent_count() {
        std::lock_guard lock(mutex_);
        return sent_.size();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<protocol::Bytes> sent_;
    std::vector<std::int64_t> timeouts_;
    std::vector<std::string> failures_;
    std::vector<std::chrono::steady_clock::duration> sent_after_;
    // Pending permissions for blocked sends to return; each is used up by one send.
    int releases_ = 0;
    bool in_send_ = false;
    bool closing_ = false;
    bool send_result_ = true;
    std::atomic<int> keyframe_requests_{0};
    // Starts at 100 s, so a 300 ms step or a 249.5 ms step stays plain integer arithmetic in
    // microseconds.
    std::atomic<std::int64_t> steady_us_{100000000};
    // Frames stamped from this wall clock get a deadline 250 ms later, at 1700000000250.
    std::atomic<std::int64_t> wall_ms_{1700000000000};
    std::unique_ptr<RelayVideoPublisher> publisher_;
};

// A publisher with no send callback is refused. Each of the four limit sets sets one field to
// zero, and each must throw invalid_argument with the same message.
TEST(RelayVideoPublisherLimits, RefusesMissingSendAndZeroLimits) {
    EXPECT_THROW(RelayVideoPublisher({}, {}), std::invalid_argument);
    RelayVideoPublisherCallbacks callbacks;
    callbacks.send = [](const protocol::Bytes&, std::int64_t) { return true; };
    for (auto limits :
         {RelayVideoPublisherLimits{0, 250, 1, 1}, RelayVideoPublisherLimits{1, 0, 1, 1},
          RelayVideoPublisherLimits{1, 250, 0, 1}, RelayVideoPublisherLimits{1, 250, 1, 0}}) {
        try {
            RelayVideoPublisher publisher(callbacks, limits);
            ADD_FAILURE();
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Relay video publisher queue limits must be positive.");
        }
    }
}

// The first key frame is taken by the worker at once, so queued_frames counts only the two deltas
// behind it. The second key frame drops both and leaves itself alone in the queue, and no key
// frame request is made because nothing was lost.
TEST_F(PublisherFixture, KeyFrameStartsTheQueueAndDeltasFollowIt) {
    make();
    ASSERT_TRUE(publisher_->offer(video_frame(VideoCodec::h264, true).view()));
    ASSERT_TRUE(worker_in_send(1));
    EXPECT_TRUE(publisher_->offer(video_frame(VideoCodec::h264, false).view()));
    EXPECT_TRUE(publisher_->offer(video_frame(VideoCodec::h264, false).view()));
    EXPECT_EQ(publisher_->queued_frames(), 2U);
    // A new key frame replaces the backlog.
    EXPECT_TRUE(publisher_->offer(video_frame(VideoCodec::h264, true).view()));
    EXPECT_EQ(publisher_->queued_frames(), 1U);
    EXPECT_EQ(keyframe_requests_.load(), 0);
    // The payload went out whole, stamped with a relay deadline 250 ms ahead of the wall clock.
    auto expected = video_frame(VideoCodec::h264, true);
    expected.relay_deadline_unix_ms = 1700000000250U;
    EXPECT_EQ(protocol::decode_video_frame(sent_[0]), expected);
    // The send timeout is the deadline minus the wall clock: 1700000000250 − 1700000000000 = 250
    // ms.
    EXPECT_EQ(timeouts_[0], 250);
}

// The delta is queued at steady time 100 s and then aged 300 ms, past its 250 ms budget. The next
// offer finds it stale, empties the queue and waits for a key frame. A second delta is refused as
// well, yet the request count is still one. Only a key frame ends the wait.
TEST_F(PublisherFixture, StaleBacklogIsAGapWithOneKeyFrameRequest) {
    make();
    ASSERT_TRUE(publisher_->offer(video_frame(VideoCodec::h264, true).view()));
    ASSERT_TRUE(worker_in_send(1));
    ASSERT_TRUE(publisher_->offer(video_frame(VideoCodec::h264, false).view()));
    steady_us_ += 300000;  // the queued delta is past its deadline
    EXPECT_FALSE(publisher_->offer(video_frame(VideoCodec::h264, false).view()));
    EXPECT_EQ(publisher_->queued_frames(), 0U);
    EXPECT_TRUE(publisher_->waiting_for_keyframe());
    EXPECT_FALSE(publisher_->offer(video_frame(VideoCodec::h264, false).view()));
    EXPECT_EQ(keyframe_requests_.load(), 1);
    EXPECT_TRUE(publisher_->offer(video_frame(VideoCodec::h264, true).view()));
    EXPECT_FALSE(publisher_->waiting_for_keyframe());
}

TEST_F(PublisherFixture, OversizedKeyFrameLeavesThePublisherWaiting) {
    // Under these limits a 400-byte key frame is refused outright. The publisher then waits for a
    // key frame and asks for one.
    make({16, 250, 200, 200});
    EXPECT_FALSE(publisher_->offer(video_frame(VideoCodec::h264, true, 400).view()));
    EXPECT_TRUE(publisher_->waiting_for_keyframe());
    EXPECT_EQ(keyframe_requests_.load(), 1);
}

// The frame's own deadline of 1700000000100 is earlier than the 1700000000250 the publisher would
// stamp, so it is kept, and the timeout becomes 100 ms, the distance from the wall clock.
TEST_F(PublisherFixture, AnEarlierRelayDeadlineIsKept) {
    make();
    const std::uint64_t earlier = 1700000000100;
    ASSERT_TRUE(publisher_->offer(video_frame(VideoCodec::hevc, true, 16, earlier).view()));
    ASSERT_TRUE(worker_in_send(1));
    const auto sent = protocol::decode_video_frame(sent_[0]);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent->relay_deadline_unix_ms, earlier);
    EXPECT_EQ(timeouts_[0], 100);
}

// The first picture goes out without a deadline. Two more arrive while the worker is parked, and
// only one remains queued, since the newer one replaces the older. Neither step asks for a key
// frame.
TEST_F(PublisherFixture, JpegKeepsOnlyTheNewestPicture) {
    make();
    ASSERT_TRUE(publisher_->offer(video_frame(VideoCodec::jpeg, true).view()));
    ASSERT_TRUE(worker_in_send(1));
    // A picture that stands alone carries no relay deadline.
    EXPECT_EQ(protocol::decode_video_frame(sent_[0]), video_frame(VideoCodec::jpeg, true));
    EXPECT_TRUE(publisher_->offer(video_frame(VideoCodec::jpeg, true).view()));
    EXPECT_TRUE(publisher_->offer(video_frame(VideoCodec::jpeg, true).view()));
    EXPECT_EQ(publisher_->queued_frames(), 1U);
    EXPECT_EQ(keyframe_requests_.load(), 0);
}

// send_result_ is false before anything is sent, so the parked key frame send fails once it is
// released. The queued delta is then dropped without ever reaching send (the count stays at 1),
// one key frame is requested, and the publisher waits.
TEST_F(PublisherFixture, AFailedDeltaSendDropsTheQueueAndAsksForAKeyFrame) {
    make();
    send_result_ = false;
    ASSERT_TRUE(publisher_->offer(video_frame(VideoCodec::h264, true).view()));
    ASSERT_TRUE(worker_in_send(1));
    ASSERT_TRUE(publisher_->offer(video_frame(VideoCodec::h264, false).view()));
    release_one();
    EXPECT_TRUE(eventually([&] { return keyframe_requests_.load() == 1; }));
    EXPECT_EQ(publisher_->queued_frames(), 0U);
    EXPECT_TRUE(publisher_->waiting_for_keyframe());
    EXPECT_EQ(sent_count(), 1U);
}

// A failed JPEG send asks for no key frame, and the next picture is still sent: the worker reaches
// its second send.
TEST_F(PublisherFixture, AFailedJpegSendLosesOnlyThatPicture) {
    make();
    send_result_ = false;
    ASSERT_TRUE(publisher_->offer(video_frame(VideoCodec::jpeg, true).view()));
    ASSERT_TRUE(worker_in_send(1));
    release_one();
    ASSERT_TRUE(publisher_->offer(video_frame(VideoCodec::jpeg, true).view()));
    EXPECT_TRUE(worker_in_send(2));
    EXPECT_EQ(keyframe_requests_.load(), 0);
}

// The delta was queued at 100 s with a 250 ms budget. Moving 249.5 ms on leaves 0.5 ms, which is
// less than one whole millisecond of timeout, so it is dropped unsent and treated as a gap.
TEST_F(PublisherFixture, ADeltaWithUnderOneMillisecondLeftIsNotSentAndIsAGap) {
    make();
    ASSERT_TRUE(publisher_->offer(video_frame(VideoCodec::h264, true).view()));
    ASSERT_TRUE(worker_in_send(1));
    ASSERT_TRUE(publisher_->offer(video_frame(VideoCodec::h264, false).view()));
    steady_us_ += 249500;  // half a millisecond before the queued delta's deadline
    release_one();
    EXPECT_TRUE(eventually([&] { return keyframe_requests_.load() == 1; }));
    EXPECT_EQ(sent_count(), 1U);
    EXPECT_TRUE(publisher_->waiting_for_keyframe());
}

// Uses its own publisher instead of make. The throwing send is reported once with a fixed text
// that does not carry the exception's message, and later offers return false. join waits for the
// worker, so the failure list is final when checked.
TEST_F(PublisherFixture, ASendExceptionStopsThePublisherAndReportsOnce) {
    RelayVideoPublisherCallbacks callbacks;
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    callbacks.send = [](const protocol::Bytes&, std::int64_t) -> bool {
        throw std::runtime_error("socket gone");
    };
    callbacks.failure = [&](const std::string& text) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(text);
    };
    RelayVideoPublisher publisher(std::move(callbacks), {});
    ASSERT_TRUE(publisher.offer(video_frame(VideoCodec::jpeg, true).view()));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(failures_mutex);
        return failures.size() == 1;
    }));
    EXPECT_FALSE(publisher.offer(video_frame(VideoCodec::jpeg, true).view()));
    publisher.join();
    std::lock_guard lock(failures_mutex);
    EXPECT_EQ(failures, std::vector<std::string>{"Relay video send failed."});
}

}  // namespace
}  // namespace brenmarlow::client

namespace brenmarlow::client {
namespace {

// The 3 ms added while the send is parked shows up as the offer-to-sent time. A second key frame
// whose send fails asks for a key frame but adds no sent report.
TEST_F(PublisherFixture, ReportsOfferToSentTimeOnlyForPayloadsThatWentOut) {
    make();
    ASSERT_TRUE(publisher_->offer(video_frame(VideoCodec::h264, true).view()));
    ASSERT_TRUE(worker_in_send(1));
    steady_us_ += 3000;  // the send takes 3 ms
    release_one();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex_);
        return sent_after_.size() == 1;
    }));
    EXPECT_EQ(sent_after_[0], std::chrono::milliseconds(3));

    {
        std::lock_guard lock(mutex_);
        send_result_ = false;
    }
    ASSERT_TRUE(publisher_->offer(video_frame(VideoCodec::h264, true).view()));
    ASSERT_TRUE(worker_in_send(2));
    release_one();
    ASSERT_TRUE(eventually([&] { return keyframe_requests_.load() == 1; }));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(sent_after_.size(), 1U);
}

}  // namespace
}  // namespace brenmarlow::client
