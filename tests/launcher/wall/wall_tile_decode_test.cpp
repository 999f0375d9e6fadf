// Tile decoding: burst choice, gaps and key-frame waits, decoder replacement and the host
// requests, with scripted decoders, and the real decoders for fitting pictures to the box.

#include "launcher/wall/wall_tile_decode.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "protocol/control.h"
#include "tests/launcher/wall/wall_test_support.h"
#include "tests/support/hostile_video.h"

namespace brenmarlow::launcher {
namespace {

using protocol::MessageType;
using protocol::VideoCodec;
using test_support::jpeg_of;
using testing::video_frame;

// One recorded outgoing message; the payload is copied into a string because a ByteView only
// borrows its bytes, and controls() decodes stream controls from this text later.
struct Sent {
    MessageType type;
    std::string text;
};

// A tile link over a session without thread; sends are recorded.
struct DecodeFixture {
    // Shared with the scripted decoder factory, so a test can change its fields between decodes to
    // steer the next decoder and read back counters such as created, render_flags and
    // skip_loop_filter.
    std::shared_ptr<testing::DecoderScript> script = std::make_shared<testing::DecoderScript>();
    ScreenWallViewerConfig config;
    ScreenWallSession session;
    std::vector<Sent> sent;
    // Declared last so that session, config and sent already exist when link is built from them
    // and its send lambda captures this.
    TileLink link;

    // Passing false leaves decoder_factory at its default, so the real decoders run, as the
    // picture-fitting test needs.
    explicit DecodeFixture(bool scripted = true)
        : link{session,
               config,
               [this](MessageType type, protocol::ByteView payload) {
                   sent.push_back({type, std::string(protocol::as_text(payload))});
               },
               {}} {
        config.target_id = "host-7";
        config.viewer_id = "viewer-wall-001";
        if (scripted) config.decoder_factory = testing::scripted_decoders(script);
        // prepare_start runs only after target, viewer and factory are set on config, so the
        // session starts with these values.
        session.prepare_start(config);
    }
    // skipped is what the tile reports as frames_skipped (4 in, 4 out in the JPEG case); publish
    // false decodes without rendering.
    void decode(const protocol::Frame& frame, std::uint64_t skipped = 0, bool publish = true) {
        decode_wall_frame(link, frame, skipped, publish);
    }
    // Keeps only stream_control messages and decodes each one; every other recorded type is
    // ignored.
    std::vector<protocol::StreamControl> controls() const {
        std::vector<protocol::StreamControl> out;
        for (const Sent& s : sent) {
            if (s.type == MessageType::stream_control)
                out.push_back(protocol::decode_stream_control(std::string_view(s.text)));
        }
        return out;
    }
};

// The status every H.264 tile shows while it waits for a key frame, whether at start, after a gap
// or after a need_keyframe status.
const std::u16string waiting_h264 = u"等待 H.264 关键帧 / Waiting for keyframe";

// The picked indices show the rule: from the last key frame on, else only the newest frame if the
// burst ends in JPEG, else the trailing run after the last JPEG, with malformed frames and other
// message types never picked.
TEST(WallBurst, SelectionTable) {
    // h is an H.264 delta frame, k an H.264 key frame, e an HEVC delta frame and j a JPEG frame,
    // each with the given sequence.
    auto h = [](std::uint64_t s) { return video_frame(VideoCodec::h264, s, false); };
    auto k = [](std::uint64_t s) { return video_frame(VideoCodec::h264, s, true); };
    auto e = [](std::uint64_t s) { return video_frame(VideoCodec::hevc, s, false); };
    auto j = [](std::uint64_t s) { return video_frame(VideoCodec::jpeg, s, false); };
    // bad is a type-2 frame whose header is cut short, and other has type 5, which is no picture
    // frame at all.
    const protocol::Frame bad{2, protocol::Bytes{'B', 'M', 'F', '1', '\n', 'x'}};
    const protocol::Frame other{5, {}};
    struct Case {
        const char* name;
        std::vector<protocol::Frame> frames;
        std::vector<std::size_t> picked;
    };
    const std::vector<Case> cases = {
        {"key third", {h(1), h(2), k(3), h(4), h(5)}, {2, 3, 4}},
        {"jpeg only newest", {j(1), j(2), j(3)}, {2}},
        {"ends in jpeg", {h(1), h(2), j(3)}, {2}},
        {"no key frame: trailing run", {j(1), h(2), e(3), h(4)}, {1, 2, 3}},
        {"malformed and other types skipped", {h(1), bad, k(3), other, h(5)}, {2, 4}},
        {"nothing decodable", {bad, other}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(select_burst_frames(c.frames), c.picked) << c.name;
    }
}

TEST(WallDecode, GapsWaitForAKeyFrameAndReplaceTheDecoder) {
    DecodeFixture f;
    f.decode(video_frame(VideoCodec::h264, 4, false));  // nothing decodes before a key frame
    EXPECT_EQ(f.session.view().status_text, waiting_h264);
    // No decoder is made while the tile waits, so the first key frame is the first to create one.
    EXPECT_EQ(f.script->created, 0);

    f.decode(video_frame(VideoCodec::h264, 5, true));
    f.decode(video_frame(VideoCodec::h264, 6, false));
    // Key frame 5 and delta 6 are both shown, so frames_shown is 2 and frame_sequence follows the
    // newest, 6.
    EXPECT_EQ(f.session.view().frames_shown, 2u);
    EXPECT_EQ(f.session.view().frame_sequence, 6u);
    EXPECT_EQ(f.script->created, 1);

    f.decode(video_frame(VideoCodec::h264, 8, false));  // 7 was lost
    EXPECT_EQ(f.session.view().status_text, waiting_h264);
    // A gap drops the current decoder, so the next key frame starts a fresh one.
    EXPECT_EQ(f.link.decode.stream.decoder(), nullptr);
    // Although 9 follows 8 directly, the tile still waits, because only a key frame ends the wait.
    f.decode(video_frame(VideoCodec::h264, 9, false));
    EXPECT_EQ(f.session.view().frames_shown, 2u);
    f.decode(video_frame(VideoCodec::h264, 10, true));
    EXPECT_EQ(f.session.view().frames_shown, 3u);
    EXPECT_EQ(f.script->created, 2);

    f.decode(video_frame(VideoCodec::h264, 10, false));  // a repeat that is no key frame
    EXPECT_EQ(f.session.view().status_text, waiting_h264);
    f.decode(video_frame(VideoCodec::h264, 3, true));  // an older key frame is no gap
    // The repeat put the tile back in the wait, so this key frame creates the third decoder even
    // though its sequence is older.
    EXPECT_EQ(f.script->created, 3);
    f.decode(video_frame(VideoCodec::h264, 3, true));
    EXPECT_EQ(f.script->created, 3);  // decoded by the current decoder
    // Shown so far: 5, 6, 10 and the two decodes of key frame 3, giving 5.
    EXPECT_EQ(f.session.view().frames_shown, 5u);

    // Sequence 0 switches the gap check off.
    f.decode(video_frame(VideoCodec::h264, 0, false));
    f.decode(video_frame(VideoCodec::h264, 0, false));
    // Both zero-sequence frames are shown, so a repeated 0 is not treated as a repeat or a gap.
    EXPECT_EQ(f.session.view().frames_shown, 7u);
    EXPECT_TRUE(f.controls().empty());  // gaps alone never ask the host
}

TEST(WallDecode, SizeChangeReplacesTheDecoderAndPendingEntriesFollowTimestamps) {
    DecodeFixture f;
    // The first two decodes return need_more_input, so nothing is shown and each frame leaves a
    // pending entry keyed by its timestamp (5001, 5002).
    f.script->statuses = {client::H264DecodeStatus::need_more_input,
                          client::H264DecodeStatus::need_more_input};
    f.decode(video_frame(VideoCodec::h264, 1, true, 64, 48, 5001));
    f.decode(video_frame(VideoCodec::h264, 2, false, 64, 48, 5002));
    EXPECT_EQ(f.link.decode.stream.pending().size(), 2u);
    f.script->timestamps = {5001};  // the picture of the first frame comes out now
    f.decode(video_frame(VideoCodec::h264, 3, false, 64, 48, 5003));
    ScreenWallTileView view = f.session.view();
    // The shown picture takes its metadata from the pending entry matched by timestamp 5001, not
    // from frame 3 that was just decoded.
    EXPECT_EQ(view.frame_sequence, 1u);
    EXPECT_EQ(view.cursor.x, 1);
    EXPECT_EQ(f.link.decode.stream.pending().size(), 2u);  // 2 and 3 still wait

    f.script->timestamps = {777};  // no match: the oldest entry is taken
    f.decode(video_frame(VideoCodec::h264, 4, false, 64, 48, 5004));
    // After frame 1 was taken, the oldest remaining entry is frame 2.
    EXPECT_EQ(f.session.view().frame_sequence, 2u);

    f.decode(video_frame(VideoCodec::h264, 5, true, 128, 96, 5005));
    // The key frame changes the size from 64x48 to 128x96, which creates a second decoder, drops
    // the old pending entries and shows frame 5 at once.
    EXPECT_EQ(f.script->created, 2);
    EXPECT_EQ(f.link.decode.stream.width(), 128u);
    EXPECT_TRUE(f.link.decode.stream.pending().empty());
    EXPECT_EQ(f.session.view().frame_sequence, 5u);

    // Publish false decodes without rendering and still consumes the entry.
    f.decode(video_frame(VideoCodec::h264, 6, false, 128, 96, 5006), 0, false);
    EXPECT_FALSE(f.script->render_flags.back());
    EXPECT_EQ(f.session.view().frame_sequence, 5u);
    EXPECT_TRUE(f.link.decode.stream.pending().empty());
}

TEST(WallDecode, DecoderStatusesBecomeTextsResetsAndHostRequests) {
    DecodeFixture f;
    f.decode(video_frame(VideoCodec::h264, 1, true));
    // The next decode returns need_keyframe, which turns into a keyframe request addressed to the
    // config's target, "host-7".
    f.script->statuses = {client::H264DecodeStatus::need_keyframe};
    f.decode(video_frame(VideoCodec::h264, 2, false));
    EXPECT_EQ(f.session.view().status_text, waiting_h264);
    ASSERT_EQ(f.controls().size(), 1u);
    EXPECT_EQ(f.controls()[0].action, "video_keyframe_request");
    EXPECT_EQ(f.controls()[0].host, "host-7");
    EXPECT_EQ(f.controls()[0].codec, VideoCodec::h264);
    EXPECT_TRUE(f.link.decode.stream.awaiting_keyframe());
    EXPECT_EQ(f.link.decode.stream.decoder(), nullptr);

    // This key frame ends the wait and makes a new decoder, and the scripted failure then shows
    // the decoder's message in the status.
    f.decode(video_frame(VideoCodec::h264, 3, true));
    f.script->statuses = {client::H264DecodeStatus::failed};
    f.decode(video_frame(VideoCodec::h264, 4, false));
    EXPECT_EQ(f.session.view().status_text, u"H.264 解码失败 / Decode failed: scripted failure");
    EXPECT_EQ(f.controls().size(), 1u);  // H.264 failures report nothing to the host

    // HEVC that cannot be decoded is reported once per connection.
    f.script->refuse_creation = "no hevc here";
    // Three refused HEVC key frames add only one control, because the unavailable report goes out
    // once per connection.
    for (std::uint64_t s = 10; s < 13; ++s) f.decode(video_frame(VideoCodec::hevc, s, true));
    EXPECT_EQ(f.session.view().status_text,
              u"H.265/HEVC 解码器不可用 / Decoder unavailable: no hevc here");
    ASSERT_EQ(f.controls().size(), 2u);
    EXPECT_EQ(f.controls()[1].action, "video_codec_unavailable");
    EXPECT_EQ(f.controls()[1].codec, VideoCodec::hevc);

    DecodeFixture fresh;  // a new connection may report again
    fresh.script->refuse_creation = "no hevc here";
    fresh.decode(video_frame(VideoCodec::hevc, 1, true));
    EXPECT_EQ(fresh.controls().size(), 1u);

    // AV1 gets its own status text, with no decoder attempt shown.
    f.decode(video_frame(VideoCodec::av1, 20, true));
    EXPECT_EQ(f.session.view().status_text, u"暂不支持该视频编码 / Unsupported video codec");
    f.decode(protocol::Frame{2, protocol::Bytes{'B', 'M', 'F', '1', '\n', 'x'}});
    EXPECT_EQ(f.session.view().status_text, u"收到无效画面帧 / Dropped malformed frame");
    // Width 0 means the metadata is unusable, so the tile waits for metadata rather than decoding.
    f.decode(video_frame(VideoCodec::h264, 30, true, 0, 48));
    EXPECT_EQ(f.session.view().status_text, u"等待 H.264 视频元数据 / Waiting for metadata");
}

TEST(WallDecode, AThrowingDecoderFailsOnlyItsOwnTile) {
    // Two fixtures give two separate sessions and links, so a throwing script can only reach the
    // hostile tile.
    DecodeFixture sound;
    DecodeFixture hostile;
    sound.decode(video_frame(VideoCodec::h264, 1, true));
    struct Case {
        const char* name;
        std::string on_decode;
        std::string on_creation;
        std::u16string status;
    };
    // Going by the case names, exceptions of the usual type keep their message inside the status,
    // while a foreign type collapses to a fixed text.
    const std::vector<Case> cases = {
        {"decode throws", "bitstream exploded", "",
         u"H.264 解码失败 / Decode failed: H.264 decoder worker failed: bitstream exploded"},
        {"decode throws a foreign type", "foreign", "",
         u"H.264 解码失败 / Decode failed: H.264 decoder worker failed: unknown exception"},
        {"creation throws", "", "out of decoders",
         u"H.264 解码器不可用 / Decoder unavailable: out of decoders"},
        {"creation throws a foreign type", "", "foreign",
         u"H.264 解码器不可用 / Decoder unavailable: video decoder creation failed"},
    };
    // Each pass raises sequence, so every hostile frame is a new key frame and sound's frames stay
    // consecutive, showing frames 1 to sequence.
    std::uint64_t sequence = 1;
    for (const Case& c : cases) {
        hostile.script->throw_on_decode = c.on_decode;
        hostile.script->throw_on_creation = c.on_creation;
        ++sequence;
        // A throw must stay inside decode_wall_frame; the tile keeps its connection and loses only
        // its decoder.
        EXPECT_NO_THROW(hostile.decode(video_frame(VideoCodec::h264, sequence, true))) << c.name;
        const ScreenWallTileView view = hostile.session.view();
        EXPECT_EQ(view.status_text, c.status) << c.name;
        EXPECT_TRUE(view.connected) << c.name;
        EXPECT_EQ(hostile.link.decode.stream.decoder(), nullptr) << c.name;
        // The other tile decodes on as before.
        sound.decode(video_frame(VideoCodec::h264, sequence, false));
        EXPECT_EQ(sound.session.view().frames_shown, sequence) << c.name;
    }
    // Once the host's stream decodes again, so does the tile.
    hostile.script->throw_on_decode.clear();
    hostile.script->throw_on_creation.clear();
    hostile.decode(video_frame(VideoCodec::h264, ++sequence, true));
    // The throwing cases showed nothing, so this recovered key frame is the first frame shown.
    EXPECT_EQ(hostile.session.view().frames_shown, 1u);
    // Neither decode throws nor creation throws ever ask the host for anything.
    EXPECT_TRUE(hostile.controls().empty());
}

TEST(WallDecode, RealPicturesAreFittedToTheTileBox) {
    DecodeFixture f(false);
    // A 160x160 box with a 320x192 picture: the width limits, halving 320x192 to 160x96 and
    // keeping the aspect.
    f.session.set_picture_box(160, 160);
    const auto bars = test_support::make_bars_bgra(320, 192);
    test_support::TestVideoEncoder encoder("libx264", 320, 192);
    const auto unit = encoder.encode(bars, true);
    f.decode(video_frame(VideoCodec::h264, 1, true, 320, 192, 9000, unit.bytes));
    ScreenWallTileView view = f.session.view();
    ASSERT_TRUE(view.has_frame) << std::string(view.status_text.begin(), view.status_text.end());
    EXPECT_EQ(view.frame_width, 320u);
    EXPECT_EQ(view.frame_height, 192u);
    EXPECT_EQ(view.display_width, 160u);
    EXPECT_EQ(view.display_height, 96u);
    // The pixels are 4 bytes each (BGRA), 160 * 96 * 4 = 61440 bytes.
    ASSERT_EQ(view.frame_pixels->size(), 160u * 96 * 4);
    // Scaling and compression blur the bars, so blocks are compared by mean with a tolerance of
    // 12.
    EXPECT_LE(test_support::max_block_mean_difference(test_support::make_bars_bgra(160, 96),
                                                      *view.frame_pixels, 160, 96),
              12);

    // A legacy bare JPEG: no metadata, so no sequence, latency or cursor.
    const auto jpeg = jpeg_of(test_support::make_bars_bgra(320, 240), 320, 240);
    // Type 2 carrying the bare JPEG bytes, with 4 frames reported as skipped.
    f.decode(protocol::Frame{2, jpeg}, 4, true);
    view = f.session.view();
    EXPECT_EQ(view.frame_width, 320u);
    EXPECT_EQ(view.display_width, 160u);
    // 320x240 halves to 160x120 in the same box.
    EXPECT_EQ(view.display_height, 120u);
    EXPECT_EQ(view.frame_sequence, 0u);
    EXPECT_EQ(view.latency_ms, 0u);
    EXPECT_FALSE(view.cursor_shown);
    EXPECT_EQ(view.frames_skipped, 4u);
    const std::uint64_t shown = view.frames_shown;
    f.decode(protocol::Frame{2, jpeg}, 0, false);  // not published: not even decoded
    EXPECT_EQ(f.session.view().frames_shown, shown);
}

// A tile decodes as a thumbnail once its box is a quarter of the picture or less.
TEST(WallDecode, TilesDecodeAsThumbnails) {
    DecodeFixture f;
    // 75 is under 1920/4 = 480 and 184 is under 1080/4 = 270, so the box is well within a quarter
    // by either side or area.
    f.session.set_picture_box(75, 184);
    f.decode(video_frame(VideoCodec::h264, 1, true, 1920, 1080));
    EXPECT_EQ(f.script->skip_loop_filter, 1);
    f.session.set_picture_box(1920, 1080);
    // Widening the box back to full size turns the thumbnail setting off on the next decode, so it
    // is chosen anew for each frame.
    f.decode(video_frame(VideoCodec::h264, 2, false, 1920, 1080));
    EXPECT_EQ(f.script->skip_loop_filter, 0);
}

TEST(WallDecode, CursorUpdatesAndTheirFailures) {
    DecodeFixture f;
    const protocol::Bytes update = protocol::encode_cursor_update(
        "host-7", 3, 4000, protocol::CursorState{true, 11, 12, 8, 8});
    handle_wall_cursor_update(f.session, protocol::Frame{17, update});
    ScreenWallTileView view = f.session.view();
    EXPECT_TRUE(view.connected);
    EXPECT_TRUE(view.cursor_shown);
    EXPECT_EQ(view.cursor.x, 11);
    EXPECT_EQ(view.cursor_sequence, 3u);
    // A one-byte payload cannot be decoded; the status gets the malformed-cursor text and the last
    // good cursor stays.
    handle_wall_cursor_update(f.session, protocol::Frame{17, protocol::Bytes{'x'}});
    EXPECT_TRUE(
        f.session.view().status_text.starts_with(u"收到无效鼠标状态 / Dropped malformed cursor: "));
    EXPECT_EQ(f.session.view().cursor.x, 11);
}

}  // namespace
}  // namespace brenmarlow::launcher
