// Scripted hosts and viewers streaming through a relay over loopback.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/control.h"
#include "protocol/media.h"
#include "tests/server/relay_peer.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::server {
namespace {

using protocol::Frame;
using protocol::MessageType;
using protocol::StreamControl;
using protocol::VideoCodec;
using testing::eventually;
using testing::PeerRegistration;
using testing::RelayPeer;
using testing::RunningRelay;
using Codecs = std::vector<VideoCodec>;

constexpr const char* host_id = "11111111-2222-4333-8444-555555555555";
constexpr const char* viewer_a = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* viewer_b = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
constexpr const char* viewer_c = "cccccccc-dddd-4eee-8fff-000000000000";
const Codecs all_codecs{VideoCodec::hevc, VideoCodec::h264, VideoCodec::jpeg};

protocol::Bytes video_payload(VideoCodec codec, bool keyframe, std::uint64_t sequence,
                              std::size_t picture_bytes = 64) {
    protocol::VideoFrame frame;
    frame.has_metadata = true;
    frame.sequence = sequence;
    frame.capture_timestamp_ms = 1700000000000 + sequence;
    frame.width = 1280;
    frame.height = 720;
    frame.codec = codec;
    frame.keyframe = keyframe;
    frame.picture.assign(picture_bytes, static_cast<std::uint8_t>(sequence));
    return protocol::encode_video_frame(frame);
}

protocol::VideoFrame parsed(const Frame& frame) {
    return protocol::parse_video_frame(frame.payload);
}

class VideoEndToEnd : public ::testing::Test {
  protected:
    // Frames never age on this relay: what these tests check must not hang on whether a
    // starved machine keeps the relay's 250 ms budget for a late frame.
    VideoEndToEnd()
        : relay_(testing::loopback_relay_options(), {},
                 [held = std::chrono::steady_clock::now()] { return held; }) {}
    // The relay's own clock, budget included.
    explicit VideoEndToEnd(ServerOptions options) : relay_(std::move(options)) {}

    // Connects and registers, then waits until the relay has logged the registration.
    std::unique_ptr<RelayPeer> join(const std::string& role, const std::string& device,
                                    const std::string& target, const Codecs& codecs) {
        PeerRegistration r;
        r.role = role;
        r.device = device;
        r.target = target;
        r.video_codecs = codecs;
        auto peer = std::make_unique<RelayPeer>(relay_.port());
        peer->register_as(r);
        await_log("registered role=" + role + " device=" + device);
        return peer;
    }
    std::unique_ptr<RelayPeer> join_viewer(const std::string& device, const Codecs& codecs) {
        return join("viewer", device, host_id, codecs);
    }
    // Returns once the relay has handled every frame the peer sent before: the relay refuses a
    // malformed stream control in order with the rest.
    static void barrier(RelayPeer& peer) {
        peer.send_text(MessageType::stream_control, "x");
        ASSERT_FALSE(peer.receive_error().empty());
    }
    void await_log(const std::string& text) {
        ASSERT_TRUE(eventually([&] { return relay_.log_contains(text); }))
            << "missing: " << text << "\n"
            << relay_.log_text();
    }
    // The codec notice for a viewer, once its policy is committed on the relay. A notice the
    // host's own registration started before the viewer attached names no viewer and may come
    // first; it is skipped.
    StreamControl await_codec_notice(RelayPeer& host, const std::string& viewer) {
        StreamControl notice;
        do {
            auto frame = host.receive_type(MessageType::stream_control);
            EXPECT_TRUE(frame.has_value());
            if (!frame) return {};
            notice = protocol::decode_stream_control(protocol::ByteView(frame->payload));
        } while (notice.viewer.empty() && !viewer.empty());
        EXPECT_EQ(notice.viewer, viewer);
        await_log("stream control selected Host codec host=" + std::string(host_id) +
                  " viewer=" + viewer);
        return notice;
    }
    std::optional<StreamControl> next_control(RelayPeer& host, std::int64_t timeout_ms = 2000) {
        auto frame = host.receive_type(MessageType::stream_control, timeout_ms);
        if (!frame) return std::nullopt;
        return protocol::decode_stream_control(protocol::ByteView(frame->payload));
    }

    RunningRelay relay_;
};

TEST_F(VideoEndToEnd, LateViewerOfAJpegHostSeesTheLatestPictureAtOnce) {
    auto host = join("host", host_id, "", {VideoCodec::jpeg});
    protocol::Bytes first = video_payload(VideoCodec::jpeg, true, 1);
    protocol::Bytes latest = video_payload(VideoCodec::jpeg, true, 2);
    host->send(MessageType::video_frame, first);
    host->send(MessageType::video_frame, latest);
    barrier(*host);

    auto viewer = join_viewer(viewer_a, {VideoCodec::jpeg});
    auto frame = viewer->receive_type(MessageType::video_frame);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, latest);
    await_log("replayed latest frame host=" + std::string(host_id) + " viewer=" + viewer_a);
}

TEST_F(VideoEndToEnd, ADeltaBeforeTheFirstKeyFrameBringsAKeyFrameRequest) {
    auto host = join("host", host_id, "", all_codecs);
    auto viewer = join_viewer(viewer_a, {VideoCodec::h264, VideoCodec::jpeg});
    EXPECT_EQ(await_codec_notice(*host, viewer_a).codec, VideoCodec::h264);

    host->send(MessageType::video_frame, video_payload(VideoCodec::h264, false, 1));
    auto request = next_control(*host);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->action, "video_keyframe_request");
    EXPECT_EQ(request->codec, VideoCodec::h264);

    host->send(MessageType::video_frame, video_payload(VideoCodec::h264, true, 2));
    host->send(MessageType::video_frame, video_payload(VideoCodec::h264, false, 3));
    for (std::uint64_t expected : {2u, 3u}) {
        auto frame = viewer->receive_type(MessageType::video_frame);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(parsed(*frame).sequence, expected);
    }
}

TEST_F(VideoEndToEnd, ViewerKeyframeRequestsAreSpacedUntilTheNextKeyFrame) {
    auto host = join("host", host_id, "", all_codecs);
    auto viewer = join_viewer(viewer_a, all_codecs);
    await_codec_notice(*host, viewer_a);
    auto ask = [&](VideoCodec codec) {
        viewer->send_text(MessageType::stream_control,
                          protocol::encode_stream_control("video_keyframe_request", host_id,
                                                          viewer_a, codec, 0, 0, 0, ""));
    };
    ask(VideoCodec::hevc);
    ask(VideoCodec::h264);  // inside the spacing: never forwarded
    barrier(*viewer);
    auto first = next_control(*host);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->codec, VideoCodec::hevc);

    // A key frame answers the request; the viewer's next request goes out at once.
    host->send(MessageType::video_frame, video_payload(VideoCodec::hevc, true, 1));
    ASSERT_TRUE(viewer->receive_type(MessageType::video_frame).has_value());
    ask(VideoCodec::hevc);
    auto second = next_control(*host);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->action, "video_keyframe_request");
    EXPECT_EQ(second->codec, VideoCodec::hevc);
}

TEST_F(VideoEndToEnd, CodecFollowsWhatEveryViewerCanDecode) {
    auto host = join("host", host_id, "", all_codecs);
    auto first = join_viewer(viewer_a, all_codecs);
    EXPECT_EQ(await_codec_notice(*host, viewer_a).codec, VideoCodec::hevc);
    auto second = join_viewer(viewer_b, all_codecs);
    EXPECT_EQ(await_codec_notice(*host, viewer_b).codec, VideoCodec::hevc);
    auto third = join_viewer(viewer_c, {VideoCodec::h264, VideoCodec::jpeg});
    StreamControl notice = await_codec_notice(*host, viewer_c);
    EXPECT_EQ(notice.action, "video_codec_selected");
    EXPECT_EQ(notice.codec, VideoCodec::h264);

    host->send(MessageType::video_frame, video_payload(VideoCodec::hevc, true, 1));
    await_log("dropped off-policy video frame host=" + std::string(host_id) +
              " codec=hevc required_codec=h264");
    host->send(MessageType::video_frame, video_payload(VideoCodec::h264, true, 2));
    for (RelayPeer* viewer : {first.get(), second.get(), third.get()}) {
        auto frame = viewer->receive_type(MessageType::video_frame);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(parsed(*frame).codec, VideoCodec::h264);
        EXPECT_EQ(parsed(*frame).sequence, 2u);
    }
}

// Sequences received, checked to be whole groups: a delta frame always follows its
// predecessor, and after a gap comes a key frame.
struct ReceivedGroups {
    std::vector<std::uint64_t> sequences;
    std::uint64_t delta_after_gap = 0;

    void add(const protocol::VideoFrame& video) {
        if (!video.keyframe && video.sequence != last() + 1) ++delta_after_gap;
        sequences.push_back(video.sequence);
    }
    std::uint64_t last() const { return sequences.empty() ? 0 : sequences.back(); }
    std::string text() const {
        std::string line;
        for (std::uint64_t sequence : sequences) line += std::to_string(sequence) + " ";
        return line;
    }
};

// A host streams big HEVC groups to a fast viewer that reads all the time and a slow one that
// reads nothing, both written by the same pool thread.
class SlowViewerStream : public VideoEndToEnd {
  protected:
    static constexpr std::size_t picture_bytes = 256 * 1024;
    static constexpr std::uint64_t gop = 24;
    static constexpr std::uint64_t groups = 4;
    static constexpr std::uint64_t total = groups * gop;
    // How long the host waits for the fast viewer before it takes a group as lost.
    static constexpr auto loss_wait = std::chrono::milliseconds(2000);

    SlowViewerStream() : VideoEndToEnd(stream_options()) {}
    static ServerOptions stream_options() {
        ServerOptions options = testing::loopback_relay_options();
        // A host that stops reading stays stuck for the whole stream.
        options.relay_send_timeout_ms = 30000;
        // The scripted peers send no heartbeats, and on a starved machine the stream lasts
        // longer than the relay's 15 s idle time-out, which would cut them all off.
        options.idle_timeout_ms = 120000;
        return options;
    }

    void join_all() {
        host_ = join("host", host_id, "", all_codecs);
        fast_ = join_viewer(viewer_a, all_codecs);
        await_codec_notice(*host_, viewer_a);
        slow_ = join_viewer(viewer_b, all_codecs);
        await_codec_notice(*host_, viewer_b);
        // A small fixed receive buffer, or loopback autotuning would swallow the whole stream.
        shrink_receive_buffer(*slow_);
    }
    static void shrink_receive_buffer(RelayPeer& peer) {
        int small_buffer = 64 * 1024;
        ASSERT_EQ(::setsockopt(peer.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small_buffer,
                               sizeof small_buffer),
                  0);
    }

    // Streams every group; returns the groups the fast viewer lost. The host runs at most a
    // few frames ahead of the fast viewer, as a real capture rate would, and a key frame,
    // which empties a queue, waits until the fast viewer has all before it. The slow viewer,
    // which reads nothing, falls behind all the same. A fast viewer that misses a frame does
    // not get its group's later frames either: after `loss_wait` the host starts the next
    // group.
    std::uint64_t stream() {
        // A receive that timed out inside a frame would lose the stream's framing: the reader
        // waits long and is ended by shutting its socket down.
        std::thread reader([&] {
            while (auto frame = fast_->receive_type(MessageType::video_frame, 60000)) {
                protocol::VideoFrame video = parsed(*frame);
                std::lock_guard lock(fast_mutex_);
                fast_groups_.add(video);
            }
        });
        struct JoinReader {
            RelayPeer& fast;
            std::thread& reader;
            ~JoinReader() {
                ::shutdown(fast.socket().native_handle(), SHUT_RDWR);
                reader.join();
            }
        } join_reader{*fast_, reader};

        std::uint64_t lost = 0;
        for (std::uint64_t sequence = 1; sequence <= total;) {
            bool keyframe = sequence % gop == 1;
            std::uint64_t ahead = keyframe ? 1 : 4;
            if (!eventually([&] { return fast_last() + ahead >= sequence; }, loss_wait)) {
                ++lost;
                if (!keyframe) {
                    sequence = (sequence - 1) / gop * gop + gop + 1;
                    if (sequence > total) break;
                }
            }
            host_->send(
                MessageType::video_frame,
                video_payload(VideoCodec::hevc, sequence % gop == 1, sequence, picture_bytes));
            ++sequence;
        }
        if (fast_last() < total && !eventually([&] { return fast_last() >= total; }, loss_wait)) {
            ++lost;
        }
        return lost;
    }

    std::uint64_t fast_last() {
        std::lock_guard lock(fast_mutex_);
        return fast_groups_.last();
    }

    // What the fast viewer got and what the relay logged, for a failure message.
    std::string diagnostics() {
        std::lock_guard lock(fast_mutex_);
        return "fast viewer got: " + fast_groups_.text() + "\nrelay log:\n" + relay_.log_text();
    }

    // The slow viewer's share: whole groups only, some but not all of them.
    void expect_slow_viewer_lost_whole_groups() {
        await_log("relay discarded overloaded inter-frame GOP viewer=" + std::string(viewer_b) +
                  " codec=hevc and is waiting for the next keyframe");
        ReceivedGroups slow;
        while (auto frame = slow_->receive_type(MessageType::video_frame, 500)) {
            slow.add(parsed(*frame));
        }
        EXPECT_EQ(slow.delta_after_gap, 0u) << slow.text();
        EXPECT_GT(slow.sequences.size(), 0u);
        EXPECT_LT(slow.sequences.size(), total);
    }

    std::unique_ptr<RelayPeer> host_;
    std::unique_ptr<RelayPeer> fast_;
    ReceivedGroups fast_groups_;  // guarded by fast_mutex_
    std::unique_ptr<RelayPeer> slow_;
    std::mutex fast_mutex_;
};

// The fast viewer gets every frame. A starved test machine can make the relay miss its
// 250 ms budget for one frame, which costs the fast viewer that one group; a slow viewer
// that held up the fast one would cost it every group after the first.
TEST_F(SlowViewerStream, ASlowViewerLosesWholeGroupsWhileAFastOneGetsEveryFrame) {
    join_all();
    std::uint64_t lost = stream();
    EXPECT_LE(lost, 1u) << diagnostics();
    EXPECT_EQ(fast_groups_.delta_after_gap, 0u) << diagnostics();
    if (lost == 0) {
        std::vector<std::uint64_t> every_frame(total);
        std::iota(every_frame.begin(), every_frame.end(), 1);
        EXPECT_EQ(fast_groups_.sequences, every_frame) << diagnostics();
    }
    expect_slow_viewer_lost_whole_groups();
}

// A host that stops reading leaves its key-frame requests unsent; the slow viewer's requests
// must then wait neither the host's intake nor the pool thread that also writes the fast
// viewer.
TEST_F(SlowViewerStream, AHostThatStopsReadingHoldsUpNoViewerThroughItsKeyFrameRequests) {
    join_all();
    auto filler = join_viewer(viewer_c, all_codecs);
    await_codec_notice(*host_, viewer_c);
    shrink_receive_buffer(*host_);
    // The filler's clipboard fills the host's socket; the relay's writer to the host then
    // waits for the send time-out, longer than the whole stream.
    std::thread fill([&] {
        const protocol::Bytes clipboard(1024 * 1024, 'x');
        try {
            for (int i = 0; i < 12; ++i) filler->send(MessageType::clipboard, clipboard);
        } catch (const std::exception&) {
            // The relay stopped taking the filler's frames: the host is stuck.
        }
    });
    struct JoinFill {
        std::thread& fill;
        ~JoinFill() { fill.join(); }
    } join_fill{fill};
    ASSERT_TRUE(eventually([&] {
        int queued = 0;
        return ::ioctl(host_->socket().native_handle(), FIONREAD, &queued) == 0 &&
               queued >= 64 * 1024;
    })) << diagnostics();

    std::uint64_t lost = stream();
    EXPECT_LE(lost, 1u) << diagnostics();
    EXPECT_EQ(fast_groups_.delta_after_gap, 0u) << diagnostics();
    expect_slow_viewer_lost_whole_groups();
}

// Streams frames from its own connection until stopped or the relay ends the connection:
// sequences count up from `first`, a key frame every `group` frames (1: intra only).
class StreamingHost {
  public:
    StreamingHost(std::unique_ptr<RelayPeer> peer, VideoCodec codec, std::uint64_t first,
                  std::uint64_t group)
        : peer_(std::move(peer)) {
        thread_ = std::thread([this, codec, first, group] {
            for (std::uint64_t i = 0; !stop_.load(); ++i) {
                try {
                    peer_->send(MessageType::video_frame,
                                video_payload(codec, i % group == 0, first + i));
                } catch (const std::exception&) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~StreamingHost() {
        stop_.store(true);
        thread_.join();
    }
    StreamingHost(const StreamingHost&) = delete;
    StreamingHost& operator=(const StreamingHost&) = delete;

  private:
    std::unique_ptr<RelayPeer> peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr std::uint64_t first_host_sequences = 1000000;
constexpr std::uint64_t second_host_sequences = 2000000;

// A viewer that moves between two streaming hosts on a new connection each time only ever
// sees the pictures of the host it is registered with on that connection.
TEST_F(VideoEndToEnd, AViewerSwitchingHostsMidStreamSeesOnlyItsNewHost) {
    const std::string other_host = "22222222-3333-4444-8555-666666666666";
    StreamingHost first(join("host", host_id, "", {VideoCodec::jpeg}), VideoCodec::jpeg,
                        first_host_sequences, 1);
    StreamingHost second(join("host", other_host, "", {VideoCodec::jpeg}), VideoCodec::jpeg,
                         second_host_sequences, 1);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool to_first = round % 2 == 0;
        PeerRegistration r;
        r.role = "viewer";
        r.device = viewer_a;
        r.target = to_first ? host_id : other_host;
        r.video_codecs = {VideoCodec::jpeg};
        RelayPeer viewer(relay_.port());
        viewer.register_as(r);
        std::uint64_t seen = 0;
        while (seen < 20) {
            auto frame = viewer.receive_type(MessageType::video_frame);
            ASSERT_TRUE(frame.has_value());
            std::uint64_t sequence = parsed(*frame).sequence;
            EXPECT_EQ(sequence >= second_host_sequences, !to_first) << sequence;
            ++seen;
        }
    }
}

// A viewer that registers again on a new connection while its host streams: the old
// connection may only have frames the relay took in before the new one was published, so none
// of them comes after the first frame the new connection gets (the latest cached picture).
TEST_F(VideoEndToEnd, AReplacedViewerNeverGetsAFrameAfterItsSuccessorsFirst) {
    StreamingHost host(join("host", host_id, "", {VideoCodec::jpeg}), VideoCodec::jpeg,
                       first_host_sequences, 1);
    auto old_viewer = join_viewer(viewer_a, {VideoCodec::jpeg});
    std::atomic<std::uint64_t> old_count{0};
    std::atomic<std::uint64_t> old_latest{0};
    std::thread old_reader([&] {
        // Ends when the relay closes the replaced connection.
        while (auto frame = old_viewer->receive_type(MessageType::video_frame, 3000)) {
            old_latest.store(std::max(old_latest.load(), parsed(*frame).sequence));
            old_count.fetch_add(1);
        }
    });
    ASSERT_TRUE(eventually([&] { return old_count.load() >= 5; }));

    PeerRegistration r;
    r.role = "viewer";
    r.device = viewer_a;
    r.target = host_id;
    r.video_codecs = {VideoCodec::jpeg};
    RelayPeer new_viewer(relay_.port());
    new_viewer.register_as(r);
    std::uint64_t first_new = 0;
    for (int seen = 0; seen < 20; ++seen) {
        auto frame = new_viewer.receive_type(MessageType::video_frame);
        ASSERT_TRUE(frame.has_value()) << seen;
        std::uint64_t sequence = parsed(*frame).sequence;
        if (seen == 0) first_new = sequence;
        EXPECT_GE(sequence, first_new);
    }
    // The relay closes the replaced connection, which ends the reader.
    old_reader.join();
    EXPECT_LE(old_latest.load(), first_new);
}

// A host that registers again while it streams: each viewer sees the old session's frames,
// then only the new one's, starting at a key frame, and never a delta whose predecessor it
// did not get.
TEST_F(VideoEndToEnd, AHostRegisteringAgainMidStreamNeverMixesGroupsAtAnyViewer) {
    const Codecs viewer_codecs{VideoCodec::h264, VideoCodec::jpeg};
    auto old_connection = join("host", host_id, "", all_codecs);
    std::vector<std::unique_ptr<RelayPeer>> viewers;
    for (const char* id : {viewer_a, viewer_b, viewer_c}) {
        viewers.push_back(join_viewer(id, viewer_codecs));
        EXPECT_EQ(await_codec_notice(*old_connection, id).codec, VideoCodec::h264);
    }
    auto old_host = std::make_unique<StreamingHost>(std::move(old_connection), VideoCodec::h264,
                                                    first_host_sequences, 5);
    std::vector<std::thread> readers;
    std::vector<std::string> faults(viewers.size());
    std::vector<std::uint64_t> new_frames(viewers.size(), 0);
    std::atomic<std::uint64_t> old_frames{0};
    for (std::size_t v = 0; v < viewers.size(); ++v) {
        readers.emplace_back([&, v] {
            bool seen_new = false;
            std::uint64_t previous = 0;
            auto fault = [&](const std::string& text) {
                if (faults[v].empty()) faults[v] = text;
            };
            while (new_frames[v] < 30) {
                auto frame = viewers[v]->receive_type(MessageType::video_frame, 3000);
                if (!frame) return fault("no frame of the new session arrived");
                protocol::VideoFrame video = parsed(*frame);
                const bool from_new = video.sequence >= second_host_sequences;
                if (from_new && !seen_new && !video.keyframe) {
                    fault("the new session began with a delta " + std::to_string(video.sequence));
                }
                if (!from_new && seen_new) {
                    fault("old frame " + std::to_string(video.sequence) + " after the new session");
                }
                if (!video.keyframe && video.sequence != previous + 1) {
                    fault("delta " + std::to_string(video.sequence) + " after " +
                          std::to_string(previous));
                }
                seen_new = seen_new || from_new;
                previous = video.sequence;
                if (from_new) {
                    ++new_frames[v];
                } else {
                    old_frames.fetch_add(1);
                }
            }
        });
    }
    // Let the old session's frames flow, then register the host again on a new connection.
    ASSERT_TRUE(eventually([&] { return old_frames.load() >= 3 * viewers.size(); }));
    PeerRegistration r;
    r.role = "host";
    r.device = host_id;
    r.video_codecs = all_codecs;
    auto new_connection = std::make_unique<RelayPeer>(relay_.port());
    new_connection->register_as(r);
    StreamingHost new_host(std::move(new_connection), VideoCodec::h264, second_host_sequences, 5);
    for (std::thread& reader : readers) reader.join();
    old_host.reset();
    for (std::size_t v = 0; v < viewers.size(); ++v) {
        EXPECT_EQ(faults[v], "") << "viewer " << v;
        EXPECT_GE(new_frames[v], 30u) << "viewer " << v;
    }
}

}  // namespace
}  // namespace brenmarlow::server
