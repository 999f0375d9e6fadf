// The relay's video path on a relay object whose sessions are wired by hand: every session
// talks through one end of a socket pair and the test reads what the relay wrote at the other.

#include "server/video/video_relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/control.h"
#include "protocol/media.h"
#include "protocol/net/send_gate.h"
#include "protocol/net/tcp_socket.h"
#include "server/core/relay_counters.h"
#include "server/core/relay_impl.h"
#include "server/relay_registration.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"
#include "server/video/video_tables.h"
#include "tests/server/relay_impl_test_support.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::server {
namespace {

using protocol::Frame;
using protocol::MessageType;
using protocol::StreamControl;
using protocol::VideoCodec;
using Codecs = std::vector<VideoCodec>;
using testing::eventually;
using testing::SharedLogBuffer;

// Token the relay expects, because default_options sets it as the server token, and that
// register_session presents for every session; registration succeeds only because both sides use
// this one value.
const std::string relay_token = "video-token";
// Default codec list for hosts and viewers; when every party offers all three, the selection tests
// expect the relay to pick hevc.
const Codecs all_codecs{VideoCodec::hevc, VideoCodec::h264, VideoCodec::jpeg};

// Builds a video_frame message whose payload is an encoded VideoFrame with metadata. The picture
// bytes all equal the low eight bits of `sequence`, so frames of different sequences differ and
// payload comparisons tell them apart; sequence 3 with the default 32 bytes gives 32 bytes of
// value 3.
Frame video(VideoCodec codec, bool keyframe, std::size_t picture_bytes = 32,
            std::uint64_t sequence = 1) {
    protocol::VideoFrame frame;
    frame.has_metadata = true;
    frame.sequence = sequence;
    // Every frame gets the same capture timestamp and size, so only codec, key-frame flag,
    // sequence and picture length vary between frames.
    frame.capture_timestamp_ms = 1700000000000;
    frame.width = 640;
    frame.height = 360;
    frame.codec = codec;
    frame.keyframe = keyframe;
    frame.picture.assign(picture_bytes, static_cast<std::uint8_t>(sequence));
    // Frame stores the message type as a raw 16-bit number, hence the cast from the enum.
    return Frame{static_cast<std::uint16_t>(MessageType::video_frame),
                 protocol::encode_video_frame(frame)};
}

// A bare JPEG picture of exactly `bytes` payload bytes.
Frame bare_jpeg(std::size_t bytes) {
    // The payload is a zero-filled buffer of exactly `bytes`, not run through encode_video_frame,
    // so the size-limit test can land on the limit to the byte.
    Frame frame{static_cast<std::uint16_t>(MessageType::video_frame), protocol::Bytes(bytes, 0)};
    // The first and last byte pairs are set to the JPEG start-of-image and end-of-image markers;
    // everything between stays zero.
    frame.payload[0] = 0xFF;
    frame.payload[1] = 0xD8;
    // Indexing from the end needs `bytes` of at least 2; the callers pass sizes around 16 MiB.
    frame.payload[bytes - 2] = 0xFF;
    frame.payload[bytes - 1] = 0xD9;
    return frame;
}

// Wraps the text unchanged, so tests can hand the relay hand-written or malformed stream controls
// as well as encoded ones; one test also feeds such a frame to the video intake.
Frame stream_control(std::string_view text) {
    return Frame{static_cast<std::uint16_t>(MessageType::stream_control),
                 protocol::Bytes(text.begin(), text.end())};
}

// A key-frame request with all numeric fields zero and no owner; the malformed-control test shows
// that the same request with a capture rate of 30 is refused as invalid.
std::string keyframe_request_text(std::string_view host, std::string_view viewer,
                                  VideoCodec codec) {
    return protocol::encode_stream_control("video_keyframe_request", host, viewer, codec, 0, 0, 0,
                                           "");
}

// One relay session and the far end of its connection.
struct Peer {
    // The relay's side of the connection. The test drives it through relay calls.
    SessionPtr session;
    // The test's end of the socket pair. It is shared so that a test can reset it, which closes
    // that end and makes the relay's next write to the session fail.
    std::shared_ptr<net::TcpSocket> far;

    // Reads one framed message within the time-out, allowing frames up to 64 MiB. Any exception,
    // whether a time-out, a closed socket or bad framing, becomes nullopt, so callers cannot tell
    // "nothing yet" from "connection broken".
    std::optional<Frame> next(std::int64_t timeout_ms = 2000) {
        try {
            return net::receive_frame_until(*far, timeout_ms, 64 * 1024 * 1024);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Nothing arrives within a short wait.
    bool quiet() { return !next(100).has_value(); }
    std::string next_error() {
        auto frame = next();
        if (!frame || frame->message_type() != MessageType::error) return "<none>";
        return std::string(protocol::as_text(frame->payload));
    }
    // Throws instead, because callers read fields of the result and there is no sensible control
    // to return when none arrived.
    StreamControl next_control() {
        auto frame = next();
        if (!frame || frame->message_type() != MessageType::stream_control) {
            throw std::runtime_error("no stream control arrived");
        }
        return protocol::decode_stream_control(protocol::ByteView(frame->payload));
    }
};

// Builds a RelayServer::Impl directly, with both log streams going to in-memory buffers. Each
// session is a ClientSession over a Unix socket pair that the test connects, registers and
// publishes by hand, so no listener or handshake is involved.
class VideoRelayTest : public ::testing::Test {
  protected:
    // The streams wrap out_ and err_, which are declared earlier and so are constructed first;
    // make_relay then hands both streams to the relay.
    VideoRelayTest() : out_stream_(&out_), err_stream_(&err_) { make_relay(default_options()); }
    // Stops the sender of every session this fixture ever created before the relay goes.
    // stop_video_sender on a session with no sender returns nothing, as a later test checks, so
    // calling it on all of them is harmless.
    ~VideoRelayTest() override {
        for (const SessionPtr& session : sessions_) {
            relay_->video->stop_video_sender(session);
        }
        // Destroys the relay explicitly while sessions_ still holds every session and the log
        // streams are still alive; otherwise members would be destroyed in reverse declaration
        // order, sessions_ first.
        relay_.reset();
    }

    // Loopback defaults plus the shared token. Each blocked relay write is bounded to 1000 ms.
    static ServerOptions default_options() {
        ServerOptions options = testing::loopback_relay_options();
        options.token = relay_token;
        options.relay_send_timeout_ms = 1000;
        return options;
    }
    // Replaces any earlier relay. Tests that need other options call it first, before adding
    // sessions, because sessions made earlier would carry route states from the old relay's
    // tables.
    void make_relay(ServerOptions options) {
        relay_ = std::make_unique<RelayServer::Impl>(std::move(options), out_stream_, err_stream_);
    }
    RelayServer::Impl& relay() { return *relay_; }
    // Drains the connection writers and flushes the log before searching, so a line produced by
    // work still queued on a writer is found. Returns true if either stream holds the text.
    bool logged(const std::string& text) const {
        // Work queued for connection writers (notices, their log lines) is done first.
        testing::drain_connection_writers(*relay_);
        relay_->log.flush();
        return out_.contains(text) || err_.contains(text);
    }

    // Makes a session over an AF_UNIX stream socket pair, not TCP; the relay side is still wrapped
    // in a TcpSocket. The role, ids and codecs are filled in by hand instead of by a handshake.
    Peer connect(ConnectionRole role, const std::string& device, const std::string& target,
                 const std::optional<Codecs>& codecs) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        Peer peer{std::make_shared<ClientSession>(net::TcpSocket(fds[0])),
                  std::make_shared<net::TcpSocket>(fds[1])};
        ClientSession& s = *peer.session;
        s.role = role;
        s.device_id = device;
        s.target_device_id = target;
        // Session ids run bms-1, bms-2 and so on within a fixture. Ids the tests make up, such as
        // "bms-older" or "bms-gone", never match one of these.
        s.session_id = "bms-" + std::to_string(++session_number_);
        // The route state is acquired from the relay's tables by device id, so the fan-out and
        // key-frame state the tests inspect belong to the device.
        s.route_state = relay_->session_tables->device_route_states->acquire(device);
        // Records whether a list was given at all. nullopt leaves the session with no list and an
        // empty codec vector, which the codec tests treat as JPEG only.
        s.has_video_codec_list = codecs.has_value();
        s.video_codecs = codecs.value_or(Codecs{});
        // Kept so the destructor can stop every session's sender.
        sessions_.push_back(peer.session);
        return peer;
    }
    // Registers with the relay's registry using the session's own role, device, target and id, at
    // the current time, with both flags false. A refusal throws with the registry's reason, so a
    // wrong setup stops the test at once.
    void register_session(const ClientSession& s, const std::optional<Codecs>& codecs) {
        RelayRegistration r;
        // Any role other than host registers as "viewer".
        r.role = s.role == ConnectionRole::host ? "host" : "viewer";
        r.device = s.device_id;
        r.target = s.target_device_id;
        r.token = relay_token;
        r.session_id = s.session_id;
        r.video_codecs = codecs.value_or(Codecs{});
        RegistryResult result = relay_->session_tables->registry.register_session(
            r, std::chrono::steady_clock::now(), false, false);
        if (!result.ok) throw std::runtime_error("registration refused: " + result.reason);
    }
    // A registered, published host.
    Peer add_host(const std::string& device, const std::optional<Codecs>& codecs = all_codecs) {
        // Hosts get an empty target.
        Peer peer = connect(ConnectionRole::host, device, "", codecs);
        register_session(*peer.session, codecs);
        std::lock_guard lock(relay_->session_tables->sessions_mutex);
        relay_->session_tables->published_hosts[device] = peer.session;
        return peer;
    }
    // A registered, published viewer bound to the host published under its target.
    Peer add_viewer(const std::string& device, const std::string& target,
                    const std::optional<Codecs>& codecs = all_codecs) {
        Peer peer = connect(ConnectionRole::viewer, device, target, codecs);
        register_session(*peer.session, codecs);
        std::lock_guard lock(relay_->session_tables->sessions_mutex);
        relay_->session_tables->published_viewers[device] = peer.session;
        SessionPtr host = find_published_session(relay_->session_tables->published_hosts, target);
        bind_viewer_video_source(*peer.session, host ? host->session_id : "");
        return peer;
    }

    // Returns a copy of the deque taken under video_mutex. The copied entries still point at the
    // same frames, which lets tests compare frame pointers.
    std::deque<QueuedVideoFrame> queue_of(const Peer& viewer) {
        std::lock_guard lock(viewer.session->video_mutex);
        return viewer.session->video_queue;
    }
    // Read under video_mutex, the lock the queue code uses for this flag.
    bool waiting_for_keyframe(const Peer& viewer) {
        std::lock_guard lock(viewer.session->video_mutex);
        return viewer.session->video_waiting_for_keyframe;
    }
    // Queuing a no-op send on the host's writer waits until work queued before it, such as a codec
    // notice that restarts the epoch, has run; only then is the epoch read under sessions_mutex.
    std::uint64_t epoch_of(const Peer& host) {
        // A codec notice settles on the host's writer after the frame went out.
        relay_->boundary.run_send_on_writer(
            host.session, [] { return RouteSendResult::sent; }, 0);
        std::lock_guard lock(relay_->session_tables->sessions_mutex);
        return host.session->video_epoch;
    }
    // Puts the host's last key-frame request far enough back for the next one to pass.
    void age_keyframe_request(const Peer& host) {
        std::lock_guard lock(relay_->session_tables->sessions_mutex);
        host.session->last_keyframe_request_at -= std::chrono::milliseconds(300);
    }
    // Takes the frame by value, so a caller that compares payloads afterwards, as the sender tests
    // do with `sent`, keeps its own copy.
    HostVideoIntakeResult intake(const Peer& host, Frame frame) {
        // The intake takes the payload over, as from the connection's receive.
        return relay_->video->handle_host_video_frame(host.session, frame);
    }

    SharedLogBuffer out_;
    SharedLogBuffer err_;
    std::ostream out_stream_;
    std::ostream err_stream_;
    std::unique_ptr<RelayServer::Impl> relay_;
    std::vector<SessionPtr> sessions_;
    int session_number_ = 0;
};

// ---- Host intake and the latest-frame cache ----

TEST_F(VideoRelayTest, PayloadSizeLimitIsInclusiveAndDropsKeepTheHost) {
    // A JPEG-only host, so bare_jpeg payloads match its only codec.
    Peer host = add_host("host-a", Codecs{VideoCodec::jpeg});
    // A payload of exactly max_video_payload_bytes is still relayed: the limit is inclusive.
    HostVideoIntakeResult at_limit = intake(host, bare_jpeg(max_video_payload_bytes));
    EXPECT_TRUE(at_limit.relayed);
    EXPECT_TRUE(at_limit.host_current);

    // One byte over is dropped, but host_current stays true: an oversized frame does not end the
    // host.
    HostVideoIntakeResult over = intake(host, bare_jpeg(max_video_payload_bytes + 1));
    EXPECT_FALSE(over.relayed);
    EXPECT_TRUE(over.host_current);
    // The expected text assumes a limit of 16 MiB, 16777216 bytes, so one byte over logs 16777217.
    EXPECT_TRUE(logged("dropped oversized video frame host=host-a bytes=16777217"));

    // A stream-control text fed to the video intake fails to parse as a video frame and is dropped
    // as malformed; the text after "reason=" is not checked.
    Frame malformed = stream_control("BMF1\nsequence=x\n\n");
    HostVideoIntakeResult bad = intake(host, malformed);
    EXPECT_FALSE(bad.relayed);
    EXPECT_TRUE(bad.host_current);
    EXPECT_TRUE(logged("dropped malformed video frame host=host-a reason="));
}

// Two hosts under one device id: the second add_host overwrites the published entry.
TEST_F(VideoRelayTest, ReplacedHostIsReportedNotCurrent) {
    Peer old_host = add_host("host-a");
    add_host("host-a");  // a newer connection of the device took over
    // The replaced connection's frame is still reported as relayed, but host_current is false so
    // the caller can act on the replacement.
    HostVideoIntakeResult result = intake(old_host, video(VideoCodec::jpeg, true));
    EXPECT_FALSE(result.host_current);
    EXPECT_TRUE(result.relayed);
    // The oversized path reports the replacement too.
    EXPECT_FALSE(intake(old_host, bare_jpeg(max_video_payload_bytes + 1)).host_current);
}

// The host's own list decides what an unwatched host may send; with no list only JPEG passes.
TEST_F(VideoRelayTest, UnwatchedHostMaySendAnyCodecItCanEncode) {
    struct Case {
        std::optional<Codecs> host_codecs;
        VideoCodec codec;
        bool accepted;
    };
    // No list accepts JPEG and refuses h264, the same as a JPEG-only list.
    const Case cases[] = {
        {Codecs{VideoCodec::jpeg}, VideoCodec::h264, false},
        {Codecs{VideoCodec::h264, VideoCodec::jpeg}, VideoCodec::h264, true},
        {std::nullopt, VideoCodec::jpeg, true},
        {std::nullopt, VideoCodec::h264, false},
    };
    // Numbered ids give each case its own host, so the cache check and the log line for host-1
    // concern one case each.
    int device = 0;
    for (const Case& c : cases) {
        std::string id = "host-" + std::to_string(++device);
        Peer host = add_host(id, c.host_codecs);
        HostVideoIntakeResult result = intake(host, video(c.codec, true));
        EXPECT_EQ(result.relayed, c.accepted) << id;
        EXPECT_TRUE(result.host_current) << id;
        // The latest-frame cache holds an entry for a host only when its frame was accepted.
        std::lock_guard lock(relay().video_tables->video_cache_mutex);
        EXPECT_EQ(relay().video_tables->latest_video_frames.count(id), c.accepted ? 1u : 0u) << id;
    }
    // An unwatched host that sends a codec outside its list is logged with required_codec=none.
    EXPECT_TRUE(
        logged("dropped off-policy video frame host=host-1 codec=h264 required_codec=none"));
}

TEST_F(VideoRelayTest, WatchedHostMustSendTheSelectedCodec) {
    Peer host = add_host("host-a");
    // The viewer lacks hevc, so the relay's selection for host-a becomes h264.
    Peer viewer = add_viewer("viewer-a", "host-a", Codecs{VideoCodec::h264, VideoCodec::jpeg});
    // hevc is in the host's list but not selected, so the frame is dropped.
    HostVideoIntakeResult hevc = intake(host, video(VideoCodec::hevc, true));
    EXPECT_FALSE(hevc.relayed);
    EXPECT_TRUE(
        logged("dropped off-policy video frame host=host-a codec=hevc required_codec=h264"));

    HostVideoIntakeResult h264 = intake(host, video(VideoCodec::h264, true));
    EXPECT_TRUE(h264.relayed);
    // queued_viewers counts viewers whose queue took the frame; no sender is running, so the frame
    // stays queued.
    EXPECT_EQ(h264.queued_viewers, 1u);
    EXPECT_EQ(queue_of(viewer).size(), 1u);
}

TEST_F(VideoRelayTest, ViewersAndCacheShareOneCopyOfEachFrame) {
    Peer host = add_host("host-a");
    Peer first = add_viewer("viewer-1", "host-a");
    Peer second = add_viewer("viewer-2", "host-a");
    // A viewer that watches another host receives nothing.
    add_host("host-b");
    // Bound to host-b, so host-a's frames must not reach it.
    Peer elsewhere = add_viewer("viewer-3", "host-b");

    HostVideoIntakeResult result = intake(host, video(VideoCodec::hevc, true));
    EXPECT_EQ(result.queued_viewers, 2u);
    auto a = queue_of(first), b = queue_of(second);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // Both queues point at one Frame object: the relay shares the frame rather than copying it per
    // viewer.
    EXPECT_EQ(a.front().frame.get(), b.front().frame.get());
    // The source id too is one shared copy, whichever frame of the host it comes with.
    EXPECT_EQ(a.front().source_session_id.str(), host.session->session_id);
    // Comparing addresses shows both entries hold one shared string for the source id.
    EXPECT_EQ(&a.front().source_session_id.str(), &b.front().source_session_id.str());
    ASSERT_EQ(intake(host, video(VideoCodec::hevc, false)).queued_viewers, 2u);
    // A later frame of the same host still uses the same string storage as the first.
    EXPECT_EQ(&queue_of(first).back().source_session_id.str(), &a.front().source_session_id.str());
    EXPECT_TRUE(queue_of(elsewhere).empty());
    std::lock_guard lock(relay().video_tables->video_cache_mutex);
    // The cache entry points at the same frame object as the queues.
    EXPECT_EQ(relay().video_tables->latest_video_frames.at("host-a").frame.get(),
              a.front().frame.get());
}

TEST_F(VideoRelayTest, CacheKeepsTheNewestKeyFrameAndKeyFramesReopenRequests) {
    Peer host = add_host("host-a");
    // A key frame with sequence 1 fills the cache.
    ASSERT_TRUE(intake(host, video(VideoCodec::h264, true, 32, 1)).relayed);
    {
        std::lock_guard lock(relay().session_tables->sessions_mutex);
        host.session->keyframe_request_pending = true;
        host.session->keyframe_requested_before = true;
        host.session->last_keyframe_request_at = std::chrono::steady_clock::now();
    }
    std::uint64_t generation = host.session->keyframe_generation;
    // A delta frame is relayed but neither replaces the cached key frame nor touches the request
    // state.
    ASSERT_TRUE(intake(host, video(VideoCodec::h264, false, 32, 2)).relayed);
    {
        std::lock_guard lock(relay().video_tables->video_cache_mutex);
        const LatestVideoFrame& entry = relay().video_tables->latest_video_frames.at("host-a");
        EXPECT_TRUE(entry.keyframe);
        EXPECT_EQ(protocol::parse_video_frame(entry.frame->payload).sequence, 1u);
    }
    EXPECT_TRUE(host.session->keyframe_request_pending);  // a delta frame changes nothing

    // A key frame advances keyframe_generation by exactly one and clears both request flags, so
    // the next request can go out at once.
    ASSERT_TRUE(intake(host, video(VideoCodec::h264, true, 32, 3)).relayed);
    std::lock_guard lock(relay().session_tables->sessions_mutex);
    EXPECT_EQ(host.session->keyframe_generation, generation + 1);
    EXPECT_FALSE(host.session->keyframe_request_pending);
    EXPECT_FALSE(host.session->keyframe_requested_before);
}

// Freeing a large cached picture takes time that must not count against the frame replacing
// it: the old picture goes only once the new frame is queued, with no relay lock held.
TEST_F(VideoRelayTest, AReplacedCachedFrameIsFreedOnlyOnceItsSuccessorIsQueued) {
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    // Filled in by the deleter with the viewer's queue length at the moment the old frame is
    // freed; it stays empty while the frame lives.
    auto queued_when_freed = std::make_shared<std::optional<std::size_t>>();
    {
        Frame old_frame = video(VideoCodec::hevc, true, 32, 1);
        protocol::VideoFrameView metadata = protocol::parse_video_frame_view(old_frame.payload);
        // The custom deleter takes the viewer's video_mutex, so freeing the frame while that lock
        // is held would block the test; it also records how many frames were queued at that
        // moment.
        SharedFrame watched(new Frame(std::move(old_frame)),
                            [seen = queued_when_freed, v = viewer.session](const Frame* frame) {
                                std::lock_guard lock(v->video_mutex);
                                *seen = v->video_queue.size();
                                delete frame;
                            });
        // Stored at the host's current epoch, so the cache entry is taken as current.
        std::uint64_t epoch = epoch_of(host);
        // The cache was empty, so nothing is displaced and null comes back.
        EXPECT_EQ(store_latest_video_frame(*relay().video_tables, *host.session, watched, metadata,
                                           epoch),
                  nullptr);
    }
    // The local handle is gone, but the cache still owns the frame, so the deleter has not run.
    ASSERT_FALSE(queued_when_freed->has_value());  // the cache holds it
    // The new key frame replaces the cached one and is queued for the viewer.
    ASSERT_EQ(intake(host, video(VideoCodec::hevc, true, 32, 2)).queued_viewers, 1u);
    ASSERT_TRUE(queued_when_freed->has_value());
    // One frame was already queued when the old one was freed: the free happened after the
    // successor was queued.
    EXPECT_EQ(**queued_when_freed, 1u);
}

TEST_F(VideoRelayTest, JpegReplayReachesANewViewerButInterFramesWaitForAFreshKeyFrame) {
    Peer jpeg_host = add_host("host-j", Codecs{VideoCodec::jpeg});
    // A 100-byte picture, so the replay's byte count in the log is checked against a known size.
    Frame picture = video(VideoCodec::jpeg, true, 100);
    ASSERT_TRUE(intake(jpeg_host, picture).relayed);
    Peer viewer = add_viewer("viewer-j", "host-j");
    // As at registration: the codec notice for the new viewer restarts the host's epoch first.
    relay().video->refresh_viewer_codec_policy(viewer.session);
    EXPECT_EQ(jpeg_host.next_control().action, "video_codec_selected");
    // True means the viewer is still usable; the hevc case below shows it is true even when
    // nothing is sent.
    EXPECT_TRUE(relay().video->replay_cached_video(viewer.session));
    auto received = viewer.next();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->payload, picture.payload);
    // Replays count in the relay counters: one frame, and its full payload size in bytes.
    EXPECT_EQ(relay().counters->relayed_frames.load(), 1u);
    EXPECT_EQ(relay().counters->relayed_frame_bytes.load(), picture.payload.size());
    EXPECT_TRUE(logged("replayed latest frame host=host-j viewer=viewer-j bytes=" +
                       std::to_string(picture.payload.size())));

    Peer hevc_host = add_host("host-h");
    // A cached hevc key frame from before the viewer joined.
    ASSERT_TRUE(intake(hevc_host, video(VideoCodec::hevc, true)).relayed);
    Peer hevc_viewer = add_viewer("viewer-h", "host-h");
    // For an inter-frame codec the cached frame is not replayed; the viewer waits for a fresh key
    // frame from the host.
    EXPECT_TRUE(relay().video->replay_cached_video(hevc_viewer.session));
    EXPECT_TRUE(
        logged("skipped stale cached inter-frame video host=host-h codec=hevc "
               "viewer=viewer-h while waiting for a fresh keyframe"));
    EXPECT_TRUE(hevc_viewer.quiet());
    // Still one: the skipped replay counted nothing.
    EXPECT_EQ(relay().counters->relayed_frames.load(), 1u);
}

TEST_F(VideoRelayTest, ReplaySkipsAViewerBoundToAnOlderHostSession) {
    Peer host = add_host("host-a", Codecs{VideoCodec::jpeg});
    Peer viewer = add_viewer("viewer-a", "host-a");
    ASSERT_TRUE(intake(host, video(VideoCodec::jpeg, true)).relayed);
    {
        std::lock_guard lock(viewer.session->video_mutex);
        // Binds the viewer to a session id the host does not have.
        viewer.session->video_source_session_id = "bms-older";
    }
    // A viewer bound to another host session gets no replay, yet the call still reports the viewer
    // as usable.
    EXPECT_TRUE(relay().video->replay_cached_video(viewer.session));
    EXPECT_TRUE(viewer.quiet());
}

TEST_F(VideoRelayTest, ReplayToAViewerThatCannotBeWrittenClosesIt) {
    Peer host = add_host("host-a", Codecs{VideoCodec::jpeg});
    ASSERT_TRUE(intake(host, video(VideoCodec::jpeg, true)).relayed);
    Peer viewer = add_viewer("viewer-a", "host-a");
    // Closing the test's end makes the relay's write to the viewer fail.
    viewer.far.reset();  // the peer is gone
    // A failed replay returns false and removes the viewer from the published table.
    EXPECT_FALSE(relay().video->replay_cached_video(viewer.session));
    std::lock_guard lock(relay().session_tables->sessions_mutex);
    EXPECT_EQ(relay().session_tables->published_viewers.count("viewer-a"), 0u);
}

// ---- The viewer's queue ----

TEST_F(VideoRelayTest, JpegQueueHoldsOnlyTheNewestPicture) {
    Peer host = add_host("host-a", Codecs{VideoCodec::jpeg});
    Peer viewer = add_viewer("viewer-a", "host-a");
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        // Each JPEG picture replaces the one waiting, so the viewer keeps one entry per call.
        ASSERT_EQ(intake(host, video(VideoCodec::jpeg, true, 32, sequence)).queued_viewers, 1u);
    }
    auto queue = queue_of(viewer);
    ASSERT_EQ(queue.size(), 1u);
    // Only the newest picture, sequence 3, remains.
    EXPECT_EQ(protocol::parse_video_frame(queue.front().frame->payload).sequence, 3u);
    // A queued JPEG picture carries no deadline.
    EXPECT_EQ(queue.front().deadline, VideoClock::time_point::max());
}

TEST_F(VideoRelayTest, DeltaFramesWaitForAKeyFrameAndAskTheHostForOne) {
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    // A delta with no key frame before it is queued nowhere.
    EXPECT_EQ(intake(host, video(VideoCodec::hevc, false)).queued_viewers, 0u);
    // The refusal sends a key-frame request naming the host, the viewer and the codec.
    StreamControl request = host.next_control();
    EXPECT_EQ(request.action, "video_keyframe_request");
    EXPECT_EQ(request.host, "host-a");
    EXPECT_EQ(request.viewer, "viewer-a");
    EXPECT_EQ(request.codec, VideoCodec::hevc);
    EXPECT_TRUE(logged("requested fresh keyframe host=host-a viewer=viewer-a codec=hevc"));

    // Further refusals within the spacing send nothing more.
    EXPECT_EQ(intake(host, video(VideoCodec::hevc, false)).queued_viewers, 0u);
    // Within the spacing no second request reaches the host.
    EXPECT_TRUE(host.quiet());

    // A key frame opens the queue and the delta after it joins; with no sender running both stay
    // queued.
    EXPECT_EQ(intake(host, video(VideoCodec::hevc, true)).queued_viewers, 1u);
    EXPECT_EQ(intake(host, video(VideoCodec::hevc, false)).queued_viewers, 1u);
    EXPECT_EQ(queue_of(viewer).size(), 2u);
}

TEST_F(VideoRelayTest, OverloadDropsTheWholeGroupUntilTheNextKeyFrame) {
    Peer host = add_host("host-a");
    // Viewer without hevc, so h264 is selected.
    Peer viewer = add_viewer("viewer-a", "host-a", Codecs{VideoCodec::h264, VideoCodec::jpeg});
    // One key frame plus fifteen deltas fill the queue to sixteen frames.
    ASSERT_EQ(intake(host, video(VideoCodec::h264, true)).queued_viewers, 1u);
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(intake(host, video(VideoCodec::h264, false)).queued_viewers, 1u);
    }
    EXPECT_EQ(queue_of(viewer).size(), 16u);

    // The seventeenth frame overloads the queue: the whole group goes, nothing is queued, and the
    // viewer waits for a key frame.
    EXPECT_EQ(intake(host, video(VideoCodec::h264, false)).queued_viewers, 0u);
    EXPECT_TRUE(queue_of(viewer).empty());
    EXPECT_TRUE(waiting_for_keyframe(viewer));
    EXPECT_TRUE(
        logged("relay discarded overloaded inter-frame GOP viewer=viewer-a codec=h264 "
               "and is waiting for the next keyframe"));
    // Dropping the group also asks the host for a key frame.
    EXPECT_EQ(host.next_control().action, "video_keyframe_request");
    // While waiting, further deltas are refused.
    EXPECT_EQ(intake(host, video(VideoCodec::h264, false)).queued_viewers, 0u);

    // A key frame always starts an empty queue, also behind a full one.
    ASSERT_EQ(intake(host, video(VideoCodec::h264, true)).queued_viewers, 1u);
    for (int i = 0; i < 15; ++i) {
        // Results unchecked: these only fill the queue back to sixteen frames.
        intake(host, video(VideoCodec::h264, false));
    }
    // A key frame behind a full queue clears it and starts again with that frame alone.
    EXPECT_EQ(intake(host, video(VideoCodec::h264, true)).queued_viewers, 1u);
    EXPECT_EQ(queue_of(viewer).size(), 1u);
}

TEST_F(VideoRelayTest, ByteBudgetCountsQueuedPayloads) {
    Peer host = add_host("host-a", Codecs{VideoCodec::h264, VideoCodec::jpeg});
    Peer viewer = add_viewer("viewer-a", "host-a", Codecs{VideoCodec::h264, VideoCodec::jpeg});
    // 8 MiB pictures. Each encoded payload adds metadata, so two of them together exceed 16 MiB.
    const std::size_t half = 8 * 1024 * 1024;
    ASSERT_EQ(intake(host, video(VideoCodec::h264, true, half)).queued_viewers, 1u);
    // Together past 16 MiB: the group goes.
    EXPECT_EQ(intake(host, video(VideoCodec::h264, false, half)).queued_viewers, 0u);
    EXPECT_TRUE(queue_of(viewer).empty());
    EXPECT_TRUE(logged("relay discarded overloaded inter-frame GOP viewer=viewer-a codec=h264"));
}

// Calls queue_viewer_video_frame directly, so each frame's epoch and deadline are chosen by the
// test.
TEST_F(VideoRelayTest, LateFramesAndEpochChangesEmptyTheQueue) {
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    std::string source = host.session->session_id;
    // Copies a frame into the shared const form the queue takes.
    auto shared = [](const Frame& frame) { return std::make_shared<const Frame>(frame); };
    auto now = VideoClock::now();
    // The host's current epoch, so the first frames match the viewer's queue epoch.
    std::uint64_t epoch = epoch_of(host);

    // A key frame due one second from now is accepted.
    ASSERT_TRUE(relay().video->queue_viewer_video_frame(
        viewer.session, source, epoch, shared(video(VideoCodec::hevc, true)), VideoCodec::hevc,
        true, now + std::chrono::seconds(1)));
    // A frame already late when it arrives.
    EXPECT_FALSE(relay().video->queue_viewer_video_frame(viewer.session, source, epoch,
                                                         shared(video(VideoCodec::hevc, false)),
                                                         VideoCodec::hevc, false, now));
    // A delta already past its deadline discards the whole group, key frame included.
    EXPECT_TRUE(queue_of(viewer).empty());
    EXPECT_TRUE(
        logged("relay discarded expired inter-frame GOP viewer=viewer-a codec=hevc and is "
               "waiting for the next keyframe"));

    // A new key frame reopens the queue.
    ASSERT_TRUE(relay().video->queue_viewer_video_frame(
        viewer.session, source, epoch, shared(video(VideoCodec::hevc, true)), VideoCodec::hevc,
        true, now + std::chrono::seconds(1)));
    // The generation of the queue as it is now, to compare after the epoch change.
    std::uint64_t generation = queue_of(viewer).front().video_queue_generation;
    // A delta frame of a new epoch finds the queue emptied and waiting for a key frame.
    EXPECT_FALSE(relay().video->queue_viewer_video_frame(
        viewer.session, source, epoch + 1, shared(video(VideoCodec::hevc, false)), VideoCodec::hevc,
        false, now + std::chrono::seconds(1)));
    // A frame from a newer epoch empties the old queue; being a delta, it is not queued either.
    EXPECT_TRUE(queue_of(viewer).empty());
    EXPECT_TRUE(waiting_for_keyframe(viewer));
    std::lock_guard lock(viewer.session->video_mutex);
    // The epoch change starts a new queue generation and records the new epoch.
    EXPECT_NE(viewer.session->video_queue_generation, generation);
    EXPECT_EQ(viewer.session->video_queue_epoch, epoch + 1);
}

TEST_F(VideoRelayTest, QueueRefusesFramesNotMeantForTheViewer) {
    Peer host = add_host("host-a", Codecs{VideoCodec::jpeg});
    Peer viewer = add_viewer("viewer-a", "host-a");
    std::string source = host.session->session_id;
    auto frame = std::make_shared<const Frame>(video(VideoCodec::jpeg, true));
    // Every offer uses the host's current epoch and no deadline, so only the source id or the
    // viewer state under test differs from the accepted case.
    auto offer = [&](const std::string& from) {
        return relay().video->queue_viewer_video_frame(viewer.session, from, epoch_of(host), frame,
                                                       VideoCodec::jpeg, true,
                                                       VideoClock::time_point::max());
    };
    // A frame from any session other than the viewer's bound source is refused.
    EXPECT_FALSE(offer("bms-other"));
    // Changes the viewer state under video_mutex, offers the frame, then undoes the change under
    // the lock, so each case differs from the accepted baseline in one field only.
    auto with_state = [&](auto change, auto undo) {
        {
            std::lock_guard lock(viewer.session->video_mutex);
            change(*viewer.session);
        }
        bool queued = offer(source);
        std::lock_guard lock(viewer.session->video_mutex);
        undo(*viewer.session);
        return queued;
    };
    // A pending transition refuses relayed frames.
    EXPECT_FALSE(with_state([](ClientSession& s) { s.video_transition_pending = true; },
                            [](ClientSession& s) { s.video_transition_pending = false; }));
    // A viewer with a direct video session to this source refuses relayed frames from it.
    EXPECT_FALSE(with_state([&](ClientSession& s) { s.direct_video_session_id = source; },
                            [](ClientSession& s) { s.direct_video_session_id.clear(); }));
    // A sender being stopped refuses new frames.
    EXPECT_FALSE(with_state([](ClientSession& s) { s.video_sender_stopping = true; },
                            [](ClientSession& s) { s.video_sender_stopping = false; }));
    // With every change undone, the same offer is accepted.
    EXPECT_TRUE(offer(source));
}

// ---- The send boundary and the sender ----

TEST_F(VideoRelayTest, SendBoundaryRefusesStaleBusyAndLateFrames) {
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    ASSERT_EQ(intake(host, video(VideoCodec::hevc, true)).queued_viewers, 1u);
    // A copy of the queued entry; no sender runs, so the test makes the send calls itself.
    QueuedVideoFrame queued = queue_of(viewer).front();
    // Every argument besides these four is taken from the queued entry.
    auto send = [&](std::uint64_t publication, std::uint64_t epoch, VideoCodec codec,
                    VideoClock::time_point deadline) {
        return relay().video->send_video_frame_if_current(
            viewer.session, queued.source_session_id, publication, queued.video_queue_generation,
            epoch, queued.frame, codec, deadline);
    };
    auto later = VideoClock::now() + std::chrono::seconds(5);
    using R = VideoFrameSendResult;
    // A different publication id is stale.
    EXPECT_EQ(send(queued.publication_id + 1, queued.video_epoch, VideoCodec::hevc, later),
              R::stale);
    // A different epoch is stale.
    EXPECT_EQ(send(queued.publication_id, queued.video_epoch + 1, VideoCodec::hevc, later),
              R::stale);
    // A codec other than the queued frame's is stale.
    EXPECT_EQ(send(queued.publication_id, queued.video_epoch, VideoCodec::h264, later), R::stale);
    // A deadline already past gives expired.
    EXPECT_EQ(send(queued.publication_id, queued.video_epoch, VideoCodec::hevc,
                   VideoClock::now() - std::chrono::milliseconds(1)),
              R::expired);
    {
        // While the test holds the viewer's send gate, the send reports busy rather than waiting.
        auto gate = protocol::RelaySendGateGuard::lock(viewer.session->send_gate);
        EXPECT_EQ(send(queued.publication_id, queued.video_epoch, VideoCodec::hevc, later),
                  R::busy);
    }
    // With all fields current and the gate free the frame is written, and the bytes arrive
    // unchanged.
    EXPECT_EQ(send(queued.publication_id, queued.video_epoch, VideoCodec::hevc, later), R::sent);
    auto received = viewer.next();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->payload, queued.frame->payload);

    // The host was replaced after the frame was queued.
    add_host("host-a");
    // Once host-a is published again under a new session, the same arguments become stale.
    EXPECT_EQ(send(queued.publication_id, queued.video_epoch, VideoCodec::hevc, later), R::stale);
    std::lock_guard lock(viewer.session->video_handoff_mutex);
    // No hand-off is left counted after all these calls.
    EXPECT_EQ(viewer.session->video_handoffs_in_flight, 0u);
}

// A frame the host's fan-out admitted carries the route generation it was admitted at; each
// change of its route must make it stale, though the frame's own fields still match.
TEST_F(VideoRelayTest, AdmittedFramesGoStaleWithEveryChangeOfTheirRoute) {
    // Each case changes one part of the route after a frame was admitted.
    struct Case {
        const char* name;
        std::function<void(Peer& host, Peer& viewer)> change;
    };
    const std::vector<Case> cases{
        {"viewer removed",
         [&](Peer&, Peer& viewer) { relay().publication->remove_session(viewer.session); }},
        {"viewer unregistered",
         [&](Peer&, Peer& viewer) {
             relay().session_tables->registry.unregister_viewer(viewer.session->device_id,
                                                                viewer.session->session_id);
         }},
        {"host unregistered",
         [&](Peer& host, Peer&) {
             relay().session_tables->registry.unregister_host(host.session->device_id,
                                                              host.session->session_id);
         }},
        {"host removed",
         [&](Peer& host, Peer&) { relay().publication->remove_session(host.session); }},
        {"host epoch restarted",
         [&](Peer& host, Peer&) {
             // Takes the fan-out lock before the session lock, then restarts the epoch with both
             // held.
             std::lock_guard fanout(host.session->route_state->fanout_mutex);
             std::lock_guard sessions(relay().session_tables->sessions_mutex);
             restart_host_video_epoch(*relay().session_tables, *host.session);
         }},
    };
    // Numbered ids give every case a fresh host and viewer.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string suffix = std::to_string(++index);
        Peer host = add_host("host-" + suffix);
        Peer viewer = add_viewer("viewer-" + suffix, "host-" + suffix);
        ASSERT_EQ(intake(host, video(VideoCodec::hevc, true)).queued_viewers, 1u);
        QueuedVideoFrame queued = queue_of(viewer).front();
        // Frames admitted by the host's fan-out record the route generation they were admitted at.
        ASSERT_TRUE(queued.route_checked_at.has_value());
        // Passes every field as queued plus the recorded generation, with no deadline, so only the
        // route change can make it stale.
        auto send = [&] {
            return relay().video->send_video_frame_if_current(
                viewer.session, queued.source_session_id, queued.publication_id,
                queued.video_queue_generation, queued.video_epoch, queued.frame, queued.codec,
                VideoClock::time_point::max(), queued.route_checked_at);
        };
        // Unchanged, the admitted frame goes out on the generation alone.
        ASSERT_EQ(send(), VideoFrameSendResult::sent);
        // Consumes the frame that went out.
        ASSERT_TRUE(viewer.next().has_value());

        c.change(host, viewer);
        EXPECT_EQ(send(), VideoFrameSendResult::stale);
        // Notices of the change may arrive; video may not.
        while (std::optional<Frame> frame = viewer.next(100)) {
            // Control frames may follow the change, but no video frame may.
            EXPECT_NE(frame->message_type(), MessageType::video_frame);
        }
    }
}

TEST_F(VideoRelayTest, AnIdleHostsFanOutLetsGoOfARemovedViewer) {
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    ASSERT_EQ(intake(host, video(VideoCodec::hevc, true)).queued_viewers, 1u);
    // Checks the host's fan-out snapshot under fanout_mutex; no snapshot at all counts as not
    // holding the viewer.
    auto holds_viewer = [&] {
        std::lock_guard fanout(host.session->route_state->fanout_mutex);
        const FanoutSnapshotPtr& snapshot = host.session->route_state->fanout_snapshot;
        return snapshot && std::find(snapshot->viewers.begin(), snapshot->viewers.end(),
                                     viewer.session) != snapshot->viewers.end();
    };
    // After one frame the snapshot lists the viewer.
    ASSERT_TRUE(holds_viewer());
    relay().publication->remove_session(viewer.session);
    // Removing the viewer clears it from the snapshot with no further frame from the host.
    EXPECT_FALSE(holds_viewer());
}

TEST_F(VideoRelayTest, LeaseMustGrantTheStreamCapability) {
    // The relay is rebuilt with leases required, before any session is added.
    ServerOptions options = testing::with_leases_required(default_options());
    make_relay(options);
    // Seconds since the epoch plus 600, so the lease runs ten minutes from now.
    auto expires =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count() +
                                   600);
    // Masks 3 and 2 differ only in the bit of value 1; the expectation below shows the stream
    // needs that bit.
    for (std::uint64_t mask : {std::uint64_t{3}, std::uint64_t{2}}) {
        std::string id = std::to_string(mask);
        Peer host = add_host("host-" + id, Codecs{VideoCodec::jpeg});
        Peer viewer = add_viewer("viewer-" + id, "host-" + id);
        // Host and viewer carry the same lease.
        for (ClientSession* s : {host.session.get(), viewer.session.get()}) {
            s->lease_accepted = true;
            s->lease_expires_at = expires;
            s->lease_capability_mask = mask;
        }
        // The intake queues the frame under either mask; the lease is checked at the send.
        ASSERT_EQ(intake(host, video(VideoCodec::jpeg, true)).queued_viewers, 1u);
        QueuedVideoFrame q = queue_of(viewer).front();
        VideoFrameSendResult result = relay().video->send_video_frame_if_current(
            viewer.session, q.source_session_id, q.publication_id, q.video_queue_generation,
            q.video_epoch, q.frame, q.codec, q.deadline);
        // Mask 3 sends and mask 2 is stale.
        EXPECT_EQ(result, mask == 3 ? VideoFrameSendResult::sent : VideoFrameSendResult::stale);
    }
}

TEST_F(VideoRelayTest, SenderWritesFramesInOrderAndRetriesAHeldGate) {
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    relay().video->start_video_sender(viewer.session);
    // A second start leaves one sender running.
    relay().video->start_video_sender(viewer.session);  // a second start does nothing
    EXPECT_EQ(relay().video_tables->running_video_senders.load(), 1u);

    std::vector<Frame> sent;
    {
        // While a control frame holds the gate, the sender backs off and keeps the order.
        auto gate = protocol::RelaySendGateGuard::lock(viewer.session->send_gate);
        // Four frames, the first a key frame, are queued while the gate is held; the sender cannot
        // write any of them yet.
        for (std::uint64_t sequence = 1; sequence <= 4; ++sequence) {
            sent.push_back(video(VideoCodec::hevc, sequence == 1, 64, sequence));
            ASSERT_EQ(intake(host, sent.back()).queued_viewers, 1u);
        }
    }
    // Once the gate is released all four arrive in the order they were queued.
    for (const Frame& expected : sent) {
        auto received = viewer.next();
        ASSERT_TRUE(received.has_value());
        EXPECT_EQ(received->payload, expected.payload);
    }
    // Waited for, since the sender thread counts the frames after writing them.
    EXPECT_TRUE(eventually([&] { return relay().counters->relayed_frames.load() == 4; }));

    // The first stop joins the sender; a second finds nothing. The source id is cleared and the
    // started flag reset.
    EXPECT_EQ(relay().video->stop_video_sender(viewer.session), ReleaseResult::joined);
    EXPECT_EQ(relay().video_tables->running_video_senders.load(), 0u);
    EXPECT_EQ(relay().video->stop_video_sender(viewer.session), ReleaseResult::nothing);
    std::lock_guard lock(viewer.session->video_mutex);
    EXPECT_TRUE(viewer.session->video_source_session_id.empty());
    EXPECT_FALSE(viewer.session->video_sender_started);
}

TEST_F(VideoRelayTest, SenderClosesAViewerThatCannotBeWritten) {
    Peer host = add_host("host-a", Codecs{VideoCodec::jpeg});
    Peer viewer = add_viewer("viewer-a", "host-a");
    relay().video->start_video_sender(viewer.session);
    // The test's end is closed before any frame is queued, so the sender's first write fails.
    viewer.far.reset();
    ASSERT_EQ(intake(host, video(VideoCodec::jpeg, true)).queued_viewers, 1u);
    // The sender thread ends on the failed write.
    EXPECT_TRUE(eventually([&] { return viewer.session->video_sender_exited.load(); }));
    EXPECT_TRUE(logged("relay send failed device=viewer-a"));
    EXPECT_TRUE(logged("relay destination dropped role=viewer device=viewer-a"));
    {
        std::lock_guard lock(relay().session_tables->sessions_mutex);
        // The failed viewer is no longer published.
        EXPECT_EQ(relay().session_tables->published_viewers.count("viewer-a"), 0u);
    }
    // A sender that ended itself is still joined by stop.
    EXPECT_EQ(relay().video->stop_video_sender(viewer.session), ReleaseResult::joined);
    EXPECT_EQ(relay().video_tables->running_video_senders.load(), 0u);
}

TEST_F(VideoRelayTest, AViewerThatStopsReadingMidFrameAloneIsDroppedAtTheSendTimeout) {
    ServerOptions options = default_options();
    // A 300 ms send time-out, so the stalled viewer is dropped quickly.
    options.relay_send_timeout_ms = 300;
    make_relay(options);
    Peer host = add_host("host-a");
    Peer stalled = add_viewer("viewer-stalled", "host-a");
    Peer reading = add_viewer("viewer-reading", "host-a");
    // The stalled viewer's connection takes only a few kilobytes: the key frame stays half
    // written, holding the viewer's gate, until the send time-out.
    int bytes = 4096;
    ::setsockopt(stalled.session->socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes,
                 sizeof bytes);
    ::setsockopt(stalled.far->native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // Each viewer gets its own sender.
    relay().video->start_video_sender(stalled.session);
    relay().video->start_video_sender(reading.session);

    // The key frame is 600000 bytes, far more than the stalled viewer's 4096-byte buffers can
    // take, and the deltas are 20000 bytes.
    std::vector<Frame> sent;
    for (std::uint64_t sequence = 1; sequence <= 5; ++sequence) {
        sent.push_back(
            video(VideoCodec::hevc, sequence == 1, sequence == 1 ? 600000 : 20000, sequence));
        // Both viewers take every frame at intake.
        ASSERT_EQ(intake(host, sent.back()).queued_viewers, 2u);
    }
    // The reading viewer gets all five frames in order, though the stalled one never completes its
    // first.
    for (const Frame& expected : sent) {
        auto received = reading.next();
        ASSERT_TRUE(received.has_value());
        EXPECT_EQ(received->payload, expected.payload);
    }
    EXPECT_TRUE(eventually([&] { return stalled.session->video_sender_exited.load(); }));
    // The stalled viewer alone fails, with the send time-out as the error.
    EXPECT_TRUE(logged("relay send failed device=viewer-stalled error=send timed out"));
    EXPECT_TRUE(logged("relay destination dropped role=viewer device=viewer-stalled"));
    EXPECT_FALSE(logged("relay send failed device=viewer-reading"));
    // Five frames counted: all of the reading viewer's, none of the stalled one's.
    EXPECT_EQ(relay().counters->relayed_frames.load(), 5u);
    EXPECT_EQ(relay().video->stop_video_sender(stalled.session), ReleaseResult::joined);
    EXPECT_EQ(relay().video->stop_video_sender(reading.session), ReleaseResult::joined);
    EXPECT_EQ(relay().video_tables->running_video_senders.load(), 0u);
}

// ---- Codec policy and key-frame requests ----

TEST_F(VideoRelayTest, SelectionFollowsEveryCurrentViewer) {
    struct Case {
        std::vector<std::optional<Codecs>> viewers;
        std::optional<VideoCodec> preferred;
        VideoCodec expected;
    };
    const Codecs h264_jpeg{VideoCodec::h264, VideoCodec::jpeg};
    // Cases: a viewer with no list forces JPEG; a preference is kept when every viewer accepts it,
    // and gives way to h264 when one viewer cannot decode hevc.
    const Case cases[] = {
        {{all_codecs, all_codecs}, std::nullopt, VideoCodec::hevc},
        {{all_codecs, all_codecs, h264_jpeg}, std::nullopt, VideoCodec::h264},
        {{all_codecs, std::nullopt}, std::nullopt, VideoCodec::jpeg},
        {{all_codecs}, VideoCodec::h264, VideoCodec::h264},
        {{all_codecs, h264_jpeg}, VideoCodec::hevc, VideoCodec::h264},
    };
    int number = 0;
    for (const Case& c : cases) {
        // A numbered host per case, each with its own viewers.
        std::string host_id = "host-" + std::to_string(++number);
        Peer host = add_host(host_id);
        for (std::size_t i = 0; i < c.viewers.size(); ++i) {
            add_viewer(host_id + "-viewer-" + std::to_string(i), host_id, c.viewers[i]);
        }
        // The selection is read under sessions_mutex.
        std::lock_guard lock(relay().session_tables->sessions_mutex);
        EXPECT_EQ(select_host_video_codec(*relay().session_tables, host.session, c.preferred),
                  c.expected)
            << host_id;
    }
}

TEST_F(VideoRelayTest, HostsWithACodecListAreToldTheSelection) {
    Peer host = add_host("host-a");
    Peer first = add_viewer("viewer-1", "host-a");
    // The epoch before the notice.
    std::uint64_t epoch = epoch_of(host);
    // Notifies the host of the selection on behalf of viewer-1.
    relay().video->notify_host_selected_video_codec("host-a", host.session->session_id, "viewer-1");
    StreamControl notice = host.next_control();
    EXPECT_EQ(notice.action, "video_codec_selected");
    EXPECT_EQ(notice.codec, VideoCodec::hevc);
    EXPECT_EQ(notice.viewer, "viewer-1");
    // An automatic selection names no policy owner.
    EXPECT_TRUE(notice.policy_owner.empty());
    // The notice restarts the host's epoch once.
    EXPECT_EQ(epoch_of(host), epoch + 1);
    EXPECT_TRUE(
        logged("stream control selected Host codec host=host-a viewer=viewer-1 "
               "policy=automatic codec=hevc"));

    // The second viewer lacks hevc, so the next notice names h264.
    add_viewer("viewer-2", "host-a", Codecs{VideoCodec::h264, VideoCodec::jpeg});
    relay().video->notify_host_selected_video_codec("host-a", host.session->session_id, "viewer-2");
    EXPECT_EQ(host.next_control().codec, VideoCodec::h264);

    // A committed viewer choice is announced as that viewer's policy.
    {
        // Sets a committed viewer choice by hand: codec, host session, owning viewer device and
        // that viewer's session.
        std::lock_guard lock(relay().session_tables->sessions_mutex);
        host.session->requested_codec = CodecRequest{VideoCodec::h264, host.session->session_id,
                                                     "viewer-1", first.session->session_id};
    }
    // With a committed choice, the notice becomes a video_policy owned by viewer-1.
    relay().video->notify_host_selected_video_codec("host-a", host.session->session_id, "");
    StreamControl policy = host.next_control();
    EXPECT_EQ(policy.action, "video_policy");
    EXPECT_EQ(policy.policy_owner, "viewer-1");
    EXPECT_TRUE(logged("policy=explicit codec=h264"));

    // A host without a codec list is sent no notice.
    Peer legacy = add_host("host-legacy", std::nullopt);
    relay().video->notify_host_selected_video_codec("host-legacy", legacy.session->session_id, "");
    EXPECT_TRUE(legacy.quiet());
}

TEST_F(VideoRelayTest, KeyframeRequestsAreSpacedAndReopenedByKeyFrames) {
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    const std::string sid = host.session->session_id;
    using R = H264KeyframeRequestResult;
    // Sends a key-frame request for host-a at its current session id, optionally on behalf of a
    // viewer session.
    auto request = [&](VideoCodec codec, const SessionPtr& requester = nullptr) {
        return relay().video->request_host_h264_keyframe("host-a", sid, codec, "viewer-a",
                                                         requester);
    };
    EXPECT_EQ(request(VideoCodec::jpeg), R::host_not_current);
    // A session id that is not the host's current one is refused as not current.
    EXPECT_EQ(relay().video->request_host_h264_keyframe("host-a", "bms-gone", VideoCodec::h264, "",
                                                        nullptr),
              R::host_not_current);

    // The first request goes out; a second inside the spacing is throttled and nothing more
    // reaches the host.
    EXPECT_EQ(request(VideoCodec::h264, viewer.session), R::requested);
    EXPECT_EQ(host.next_control().action, "video_keyframe_request");
    EXPECT_EQ(request(VideoCodec::h264, viewer.session), R::throttled);
    EXPECT_TRUE(host.quiet());

    // With the last request aged, a request without a requester goes through.
    age_keyframe_request(host);
    EXPECT_EQ(request(VideoCodec::hevc), R::requested);
    host.next_control();

    // A key frame reopens requests at once, with no aging.
    ASSERT_TRUE(intake(host, video(VideoCodec::hevc, true)).relayed);
    EXPECT_EQ(request(VideoCodec::hevc), R::requested);
    host.next_control();

    add_host("host-b");
    Peer other_viewer = add_viewer("viewer-b", "host-b");  // watches another device
    // Aged first, so the spacing cannot hide the requester check.
    age_keyframe_request(host);
    // A requester watching another device is refused.
    EXPECT_EQ(request(VideoCodec::h264, other_viewer.session), R::requester_not_current);

    Peer jpeg_host = add_host("host-j", Codecs{VideoCodec::jpeg});
    // A JPEG-only host cannot take an h264 request.
    EXPECT_EQ(relay().video->request_host_h264_keyframe("host-j", jpeg_host.session->session_id,
                                                        VideoCodec::h264, "", nullptr),
              R::codec_not_supported);
}

// ---- Video hand-over ----

TEST_F(VideoRelayTest, SuspendedViewersGetTheirQueueBackInReverseOrder) {
    Peer host = add_host("host-a");
    Peer first = add_viewer("viewer-1", "host-a");
    Peer second = add_viewer("viewer-2", "host-a");
    ASSERT_EQ(intake(host, video(VideoCodec::hevc, true)).queued_viewers, 2u);
    auto before = queue_of(first);
    // The publication id before suspension, to compare after restoring.
    std::uint64_t publication = first.session->publication_id;

    std::vector<ViewerVideoSuspension> saved;
    // An empty allow list suspends every viewer of host-a.
    suspend_video_of_host_viewers(*relay().session_tables, "host-a", {}, saved);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_TRUE(queue_of(first).empty());
    // Suspension moves the viewer to a new publication id.
    EXPECT_NE(first.session->publication_id, publication);
    // Suspended viewers take no frames.
    EXPECT_EQ(intake(host, video(VideoCodec::hevc, true)).queued_viewers, 0u);

    // Restored in reverse order of saving.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        restore_viewer_video(relay().video_writers, *it);
    }
    auto after = queue_of(first);
    ASSERT_EQ(after.size(), 1u);
    // The same frame object is back in the queue.
    EXPECT_EQ(after.front().frame.get(), before.front().frame.get());
    std::lock_guard lock(first.session->video_mutex);
    // The original publication id is back and both flags are clear.
    EXPECT_EQ(first.session->publication_id, publication);
    EXPECT_FALSE(first.session->video_transition_pending);
    EXPECT_FALSE(first.session->video_waiting_for_keyframe);
}

TEST_F(VideoRelayTest, RestoreAfterARebindChangesNothing) {
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    // Saves the state, then rebinds before restoring.
    ViewerVideoSuspension saved = suspend_viewer_video(viewer.session);
    rebind_viewer_video(*relay().session_tables, viewer.session);
    std::uint64_t publication = viewer.session->publication_id;
    // The restore finds the rebind's publication and leaves it, and the new source, as they are.
    restore_viewer_video(relay().video_writers, saved);
    std::lock_guard lock(viewer.session->video_mutex);
    EXPECT_EQ(viewer.session->publication_id, publication);
    EXPECT_EQ(viewer.session->video_source_session_id, host.session->session_id);
    EXPECT_FALSE(viewer.session->video_transition_pending);
}

TEST_F(VideoRelayTest, AllowListMatchesViewerIdsExactly) {
    add_host("host-a");
    Peer exact = add_viewer("A", "host-a");
    Peer suffixed = add_viewer("A~0123456789abcdef0123456789abcdef", "host-a");
    std::vector<ViewerVideoSuspension> saved;
    // The allow list matches whole viewer ids only: "A" selects the viewer named A and not the
    // suffixed one.
    suspend_video_of_host_viewers(*relay().session_tables, "host-a", {"A"}, saved);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front().viewer, exact.session);
    std::lock_guard lock(suffixed.session->video_mutex);
    // The suffixed viewer is not put into transition.
    EXPECT_FALSE(suffixed.session->video_transition_pending);
}

TEST_F(VideoRelayTest, RebindWithoutARegisteredHostLeavesNoSource) {
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    // Unregistered but still published.
    relay().session_tables->registry.unregister_host("host-a", host.session->session_id);
    // With no registered host the rebind leaves the viewer without a source and not in transition.
    rebind_viewer_video(*relay().session_tables, viewer.session);
    std::lock_guard lock(viewer.session->video_mutex);
    EXPECT_TRUE(viewer.session->video_source_session_id.empty());
    EXPECT_FALSE(viewer.session->video_transition_pending);
}

TEST_F(VideoRelayTest, GenerationsSkipZero) {
    // Counting on from the largest value wraps to 1, never to 0.
    EXPECT_EQ(next_generation(std::numeric_limits<std::uint64_t>::max()), 1u);
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    viewer.session->publication_id = std::numeric_limits<std::uint64_t>::max();
    // A suspension from the largest publication id moves to 1.
    EXPECT_EQ(suspend_viewer_video(viewer.session).publication_id, 1u);
    host.session->video_epoch = std::numeric_limits<std::uint64_t>::max();
    // The epoch restart wraps the same way.
    restart_host_video_epoch(*relay().session_tables, *host.session);
    EXPECT_EQ(host.session->video_epoch, 1u);
}

// ---- Stream control ----

TEST_F(VideoRelayTest, MalformedStreamControlIsRefusedWithItsReason) {
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    struct Case {
        bool from_viewer;
        std::string text;
        std::string reason;
    };
    // A valid viewer request, used below as a host-sent control.
    const std::string keyframe_h264 = keyframe_request_text("host-a", "viewer-a", VideoCodec::h264);
    // Each case: who sends it, the text, and the error reason the sender must get back.
    const Case cases[] = {
        {true, "action=video_policy\ncapture_fps=999\n", "stream_control_invalid"},
        {true, keyframe_request_text("host-a", "viewer-a", VideoCodec::jpeg),
         "video_keyframe_request_invalid"},
        {true,
         protocol::encode_stream_control("video_keyframe_request", "host-a", "viewer-a",
                                         VideoCodec::h264, 30, 0, 0, ""),
         "video_keyframe_request_invalid"},
        {true, keyframe_request_text("host-b", "viewer-a", VideoCodec::h264),
         "stream_control_host_mismatch"},
        {true, keyframe_request_text("host-a", "", VideoCodec::h264),
         "stream_control_viewer_mismatch"},
        {true, "action=video_pause\nhost=host-a\nviewer=viewer-a\n",
         "stream_control_action_invalid"},
        {true, "action=video_policy\nhost=host-a\nviewer=viewer-a\n",
         "stream_control_policy_empty"},
        {false, keyframe_h264, "video_keyframe_request_role_invalid"},
        {false, protocol::encode_stream_policy("video_policy", "host-a", "", 30, 0, 0, ""),
         "host_stream_control_invalid"},
        {false,
         protocol::encode_stream_control("video_codec_unavailable", "host-b", "", VideoCodec::h264,
                                         0, 0, 0, ""),
         "stream_control_host_mismatch"},
    };
    for (const Case& c : cases) {
        // The error goes back to whoever sent the control.
        Peer& sender = c.from_viewer ? viewer : host;
        // The viewer and host dispatchers return whether the connection goes on; every case here
        // keeps it.
        bool go_on = c.from_viewer ? relay().video->handle_viewer_stream_control(
                                         viewer.session, stream_control(c.text))
                                   : relay().video->handle_host_codec_report(
                                         host.session, stream_control(c.text));
        EXPECT_TRUE(go_on) << c.reason;
        EXPECT_EQ(sender.next_error(), c.reason) << c.text;
    }
    // The unparsable first case is logged as invalid_payload.
    EXPECT_TRUE(logged("relay rejected stream control viewer=viewer-a reason=invalid_payload: "));
    // None of the refused controls reached the host.
    EXPECT_TRUE(host.quiet());
}

TEST_F(VideoRelayTest, ViewerKeyframeRequestsReachTheHostOrExplainWhyNot) {
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    Frame request = stream_control(keyframe_request_text("host-a", "viewer-a", VideoCodec::hevc));
    // The classifier recognises a key-frame request and rejects unparsable text.
    EXPECT_TRUE(is_keyframe_request_frame(request));
    EXPECT_FALSE(is_keyframe_request_frame(stream_control("garbage")));

    // The request is forwarded naming the viewer.
    EXPECT_TRUE(relay().video->handle_viewer_stream_control(viewer.session, request));
    EXPECT_EQ(host.next_control().viewer, "viewer-a");
    // A request inside the spacing is dropped without any error to the viewer.
    EXPECT_TRUE(relay().video->handle_viewer_stream_control(viewer.session, request));  // throttled
    EXPECT_TRUE(viewer.quiet());

    {
        std::lock_guard lock(viewer.session->video_mutex);
        // A pending transition means the viewer has no host attached.
        viewer.session->video_transition_pending = true;
    }
    EXPECT_TRUE(relay().video->handle_viewer_stream_control(viewer.session, request));
    // That case is answered with an error, and the connection goes on.
    EXPECT_EQ(viewer.next_error(), "video_keyframe_request_host_not_attached");
    {
        std::lock_guard lock(viewer.session->video_mutex);
        viewer.session->video_transition_pending = false;
    }

    // Replaced after the dispatch's check: the viewer is told and its connection ends.
    add_viewer("viewer-a", "host-a");
    // false means the replaced connection ends after its error.
    EXPECT_FALSE(relay().video->handle_viewer_stream_control(viewer.session, request));
    EXPECT_EQ(viewer.next_error(), "video_keyframe_request_viewer_session_not_current");
}

TEST_F(VideoRelayTest, CodecReportsRemoveTheCodecOnceAndRenegotiate) {
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    Frame report = stream_control(protocol::encode_stream_control(
        "video_codec_unavailable", "host-a", "viewer-a", VideoCodec::hevc, 0, 0, 0, ""));
    // The epoch before the report.
    std::uint64_t epoch = epoch_of(host);
    // The viewer reports hevc unavailable: hevc leaves its list and the selection moves to h264.
    EXPECT_TRUE(relay().video->handle_viewer_stream_control(viewer.session, report));
    EXPECT_EQ(viewer.session->video_codecs, (Codecs{VideoCodec::h264, VideoCodec::jpeg}));
    StreamControl notice = host.next_control();
    EXPECT_EQ(notice.action, "video_codec_selected");
    EXPECT_EQ(notice.codec, VideoCodec::h264);
    EXPECT_TRUE(
        logged("Viewer video codec unavailable host=host-a viewer=viewer-a codec=hevc "
               "fallback=renegotiate capability=removed"));
    std::uint64_t after_first = epoch_of(host);
    // More than one restart: the removal and then the committed notice.
    EXPECT_GT(after_first, epoch + 1);  // the removal and the committed notice

    // A repeat report is logged as already removed; a notice is still sent but it changes no
    // epoch.
    EXPECT_TRUE(relay().video->handle_viewer_stream_control(viewer.session, report));
    EXPECT_TRUE(logged("capability=already-removed"));
    host.next_control();
    // The notice names the codec already in effect: the viewers keep their stream.
    EXPECT_EQ(epoch_of(host), after_first);

    // A host report removes h264 from the host's list.
    Frame host_report = stream_control(protocol::encode_stream_control(
        "video_codec_unavailable", "host-a", "", VideoCodec::h264, 0, 0, 0, ""));
    EXPECT_TRUE(relay().video->handle_host_codec_report(host.session, host_report));
    // The host is left with hevc and jpeg, while the viewer has h264 and jpeg, so jpeg is the only
    // codec both share.
    EXPECT_EQ(host.session->video_codecs, (Codecs{VideoCodec::hevc, VideoCodec::jpeg}));
    EXPECT_EQ(host.next_control().codec, VideoCodec::jpeg);
    EXPECT_TRUE(
        logged("Host video codec unavailable host=host-a codec=h264 fallback=renegotiate "
               "capability=removed"));
}

TEST_F(VideoRelayTest, ACodecReportNeverTakesJpegAway) {
    // Without a codec list a session handles JPEG only; its report keeps that.
    Peer host = add_host("host-a", std::nullopt);
    // No list on either side: JPEG only.
    Peer viewer = add_viewer("viewer-a", "host-a", std::nullopt);
    Frame report = stream_control(protocol::encode_stream_control(
        "video_codec_unavailable", "host-a", "viewer-a", VideoCodec::h264, 0, 0, 0, ""));
    // The report keeps JPEG and turns the missing list into an explicit list of JPEG alone.
    EXPECT_TRUE(relay().video->handle_viewer_stream_control(viewer.session, report));
    EXPECT_TRUE(viewer.session->has_video_codec_list);
    EXPECT_EQ(viewer.session->video_codecs, Codecs{VideoCodec::jpeg});
    // h264 was not in effect, so it counts as already removed.
    EXPECT_TRUE(logged("capability=already-removed"));
    {
        std::lock_guard lock(relay().session_tables->sessions_mutex);
        EXPECT_EQ(select_host_video_codec(*relay().session_tables, host.session, std::nullopt),
                  VideoCodec::jpeg);
    }
    // The host can still send JPEG.
    EXPECT_TRUE(intake(host, video(VideoCodec::jpeg, true)).relayed);

    // A viewer that cannot fall back to JPEG keeps its list.
    add_host("host-b");
    // A viewer whose list holds only h264.
    Peer strict = add_viewer("viewer-s", "host-b", Codecs{VideoCodec::h264});
    Frame strict_report = stream_control(protocol::encode_stream_control(
        "video_codec_unavailable", "host-b", "viewer-s", VideoCodec::h264, 0, 0, 0, ""));
    // Removing its only codec leaves no JPEG to fall back on: the report is refused with an error
    // and the list stays.
    EXPECT_TRUE(relay().video->handle_viewer_stream_control(strict.session, strict_report));
    EXPECT_EQ(strict.next_error(), "video_codec_fallback_not_supported");
    EXPECT_EQ(strict.session->video_codecs, Codecs{VideoCodec::h264});
}

TEST_F(VideoRelayTest, StreamPolicyForwardsTheCodecTheHostCanEncode) {
    // The host cannot encode hevc.
    Peer host = add_host("host-a", Codecs{VideoCodec::h264, VideoCodec::jpeg});
    Peer viewer = add_viewer("viewer-a", "host-a");
    std::uint64_t epoch = epoch_of(host);
    // Host and viewer fields are left empty; the relay fills them from the sender and its target.
    // The fields ask for hevc, 30 frames per second and 4000 kbps.
    Frame policy = stream_control(
        protocol::encode_stream_control("video_policy", "", "", VideoCodec::hevc, 30, 0, 4000, ""));
    EXPECT_TRUE(relay().video->handle_viewer_stream_control(viewer.session, policy));
    // The forwarded policy names h264, a codec the host can encode, and the viewer as its owner.
    StreamControl forwarded = host.next_control();
    EXPECT_EQ(forwarded.action, "video_policy");
    EXPECT_EQ(forwarded.host, "host-a");
    EXPECT_EQ(forwarded.viewer, "viewer-a");
    EXPECT_EQ(forwarded.codec, VideoCodec::h264);
    EXPECT_EQ(forwarded.capture_fps, 30);
    EXPECT_EQ(forwarded.video_bitrate_kbps, 4000);
    EXPECT_EQ(forwarded.policy_owner, "viewer-a");
    EXPECT_TRUE(
        logged("stream policy forwarded host=host-a viewer=viewer-a codec=h264 "
               "requested_codec=hevc capture_fps=30 video_bitrate_kbps=4000"));
    // The host session records the codec as asked, hevc, with the viewer's session id, sets no
    // transition codec, and restarts the epoch once.
    std::lock_guard lock(relay().session_tables->sessions_mutex);
    ASSERT_TRUE(host.session->requested_codec.has_value());
    EXPECT_EQ(host.session->requested_codec->codec, VideoCodec::hevc);
    EXPECT_EQ(host.session->requested_codec->viewer_session_id, viewer.session->session_id);
    EXPECT_FALSE(host.session->transition_codec.has_value());
    EXPECT_EQ(host.session->video_epoch, epoch + 1);
}

TEST_F(VideoRelayTest, StreamPolicyWithoutAHostIsOnlyLogged) {
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    // The host is unregistered but stays published.
    relay().session_tables->registry.unregister_host("host-a", host.session->session_id);
    Frame policy = stream_control(
        protocol::encode_stream_policy("video_policy", "host-a", "viewer-a", 0, 80, 0, ""));
    // With no host registered, the policy is only logged as pending.
    EXPECT_TRUE(relay().video->handle_viewer_stream_control(viewer.session, policy));
    EXPECT_TRUE(
        logged("stream policy pending viewer=viewer-a target=host-a "
               "reason=host_not_connected"));
    // Nothing is sent to either side.
    EXPECT_TRUE(host.quiet());
    EXPECT_TRUE(viewer.quiet());
}

}  // namespace
}  // namespace brenmarlow::server

namespace brenmarlow::server {
namespace {

TEST_F(VideoRelayTest, AViewerJoiningKeepsTheOthersStreamWhenTheCodecStays) {
    Peer host = add_host("host-a");
    Peer first = add_viewer("viewer-a", "host-a");
    // The first notice sets the codec to hevc.
    relay().video->notify_host_selected_video_codec("host-a", host.session->session_id, "viewer-a");
    EXPECT_EQ(host.next_control().action, "video_codec_selected");
    // The epoch after that notice.
    std::uint64_t epoch = epoch_of(host);

    Peer second = add_viewer("viewer-b", "host-a");
    relay().video->notify_host_selected_video_codec("host-a", host.session->session_id, "viewer-b");
    EXPECT_EQ(host.next_control().action, "video_codec_selected");
    // The second viewer also decodes hevc, so the codec stays and the epoch is not restarted.
    EXPECT_EQ(epoch_of(host), epoch);
}

// The relay's writes to the host wait while its socket is full; returns the bytes put there.
std::size_t fill_send_buffer(ClientSession& session) {
    // Writes on the relay's own side of the host socket, the same side the relay's writer uses.
    const int descriptor = session.socket.native_handle();
    std::vector<std::uint8_t> filler(4096, 0);
    std::size_t filled = 0;
    // Fills with 4096-byte writes first, then with single bytes to use up whatever room is left,
    // so the next relay write to the host blocks. Non-blocking sends stop at the first refusal,
    // and MSG_NOSIGNAL keeps a closed peer from raising a signal.
    for (std::size_t chunk : {filler.size(), std::size_t{1}}) {
        for (;;) {
            ssize_t count = ::send(descriptor, filler.data(), chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
            // -1 when the buffer is full ends the pass.
            if (count <= 0) break;
            filled += static_cast<std::size_t>(count);
        }
    }
    return filled;
}

// Reads exactly `bytes` filler bytes from the test's end, so the next framed read starts at the
// relay's notice.
void drain_bytes(net::TcpSocket& socket, std::size_t bytes) {
    std::vector<std::uint8_t> sink(65536);
    while (bytes > 0) {
        ssize_t count =
            ::recv(socket.native_handle(), sink.data(), std::min(bytes, sink.size()), 0);
        // End of stream or an error before all filler is read throws.
        if (count <= 0) throw std::runtime_error("filler not drained");
        bytes -= static_cast<std::size_t>(count);
    }
}

// A host answers a codec notice with a key frame at once; that frame may reach the relay
// before the host's writer is done with the notice, and must open the new stream, not die
// with the old one.
TEST_F(VideoRelayTest, TheKeyFrameAnsweringACodecNoticeReachesTheViewers) {
    ServerOptions options = default_options();
    // So the notice can sit behind the filler for as long as the test needs.
    options.relay_send_timeout_ms = 30000;  // the notice waits for the test, never times out
    make_relay(options);
    Peer host = add_host("host-a");
    Peer viewer = add_viewer("viewer-a", "host-a");
    // A running sender writes the answering key frame to the viewer.
    relay().video->start_video_sender(viewer.session);
    const std::uint64_t epoch = epoch_of(host);
    // Reads the epoch without waiting on the host's writer; epoch_of would queue work behind the
    // blocked notice and wait for it.
    auto epoch_now = [&] {
        std::lock_guard lock(relay().session_tables->sessions_mutex);
        return host.session->video_epoch;
    };

    // The notice is held in the host's writer: none of it can leave yet.
    const std::size_t filled = fill_send_buffer(*host.session);
    // The filler must have gone in, or the notice would not be held back.
    ASSERT_GT(filled, 0u);
    relay().video->notify_host_selected_video_codec("host-a", host.session->session_id, "viewer-a");
    // The new stream is there before the host can hear of it.
    EXPECT_TRUE(eventually([&] { return epoch_now() == epoch + 1; }));

    // Removing the filler lets the held notice through.
    drain_bytes(*host.far, filled);
    StreamControl notice = host.next_control();
    ASSERT_EQ(notice.action, "video_codec_selected");
    // The answer is a key frame in the codec the notice named, with sequence 10.
    Frame answer = video(notice.codec.value(), true, 64, 10);
    // The answer belongs to the new epoch, so the viewer's queue takes it.
    ASSERT_EQ(intake(host, answer).queued_viewers, 1u);
    auto received = viewer.next();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->payload, answer.payload);
    // The answer restarted nothing: the epoch is still one past where it began.
    EXPECT_EQ(epoch_of(host), epoch + 1);
    EXPECT_TRUE(logged("stream control selected Host codec host=host-a viewer=viewer-a"));
}

}  // namespace
}  // namespace brenmarlow::server
