/*
 * Turns relay video frames into tile pictures for one tile. select_burst_frames picks which frames
 * of a received batch are worth decoding, and decode_wall_frame handles each one: JPEG frames are
 * decoded straight to the session's picture box, while H.264 and HEVC go through the tile's
 * TileDecodeState stream, which admits frames, creates the decoder on demand through make_decoder
 * and pairs decoder output with the frame info it belongs to. Decoder trouble becomes a status
 * line, a keyframe request or a one-time HEVC-unavailable report to the relay. Cursor updates from
 * the cursor channel go straight to the session.
 */
#include "launcher/wall/wall_tile_decode.h"

#include <iostream>
#include <optional>
#include <string_view>

#include "media/jpeg_decode.h"
#include "launcher/wall/relay_frame_reader.h"
#include "protocol/control.h"

namespace brenmarlow::launcher {

namespace {

using protocol::VideoCodec;

bool is_streamed(VideoCodec codec) {
    return codec == VideoCodec::h264 || codec == VideoCodec::hevc;
}

bool is_wall_codec(VideoCodec codec) { return codec == VideoCodec::jpeg || is_streamed(codec); }

// Within this file it is only used for streamed codecs, so anything that is not HEVC is named
// H.264.
std::u16string display_name(VideoCodec codec) {
    return codec == VideoCodec::hevc ? u"H.265/HEVC" : u"H.264";
}

std::u16string waiting_for_keyframe(VideoCodec codec) {
    return u"等待 " + display_name(codec) + u" 关键帧 / Waiting for keyframe";
}

TileCursorShape cursor_of(const protocol::VideoFrame& frame) {
    return TileCursorShape{frame.cursor.visible, frame.cursor.x, frame.cursor.y,
                           static_cast<std::int32_t>(frame.cursor.width),
                           static_cast<std::int32_t>(frame.cursor.height)};
}

// A configured decoder_factory takes precedence over client::create_video_decoder; any failure
// returns null with the reason written to *error.
std::unique_ptr<client::MediaFoundationH264Decoder> make_decoder(const TileLink& link,
                                                                 VideoCodec codec,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::string* error) {
    // A factory that throws costs this tile its decoder, not its connection or the process.
    try {
        if (link.config.decoder_factory) {
            return link.config.decoder_factory(codec, width, height, error);
        }
        return client::create_video_decoder(codec, width, height, error);
    } catch (const std::exception& failure) {
        *error = failure.what();
    } catch (...) {
        *error = "video decoder creation failed";
    }
    return nullptr;
}

// The decoder's result; a decoder that throws is a failed decode of this tile.
client::H264DecodeResult decode_picture(TileDecodeState& state, const protocol::VideoFrame& frame,
                                        bool publish, std::string& error) {
    // A throw becomes a failed status, so decode_streamed's failure branch resets the stream and
    // shows the error.
    try {
        return state.stream.decode(frame, publish, error);
    } catch (const std::exception& failure) {
        error = failure.what();
    } catch (...) {
        error = "video decoder failed";
    }
    return client::make_decode_status(client::H264DecodeStatus::failed);
}

void publish_jpeg(TileLink& link, const protocol::VideoFrame& frame, std::uint64_t skipped) {
    // The JPEG is decoded to fit the session's current picture box; a frame that fails to decode
    // only sets the status.
    const auto [box_width, box_height] = link.session.picture_box();
    std::optional<client::JpegPicture> picture =
        client::decode_jpeg_frame(frame.picture, box_width, box_height);
    if (!picture) {
        link.session.set_status(u"画面解码失败 / Frame decode failed", true);
        return;
    }
    link.session.publish_frame(picture->width, picture->height, frame.sequence,
                               frame.capture_timestamp_ms, cursor_of(frame), skipped,
                               std::move(picture->pixels), picture->output_width,
                               picture->output_height);
}

// With publish false the frame still goes through admission and the decoder, but no picture
// reaches the session.
void decode_streamed(TileLink& link, const protocol::VideoFrame& frame, std::uint64_t skipped,
                     bool publish) {
    TileDecodeState& state = link.decode;
    const std::u16string name = display_name(frame.codec);
    // Without metadata or with a zero size no decoder can be prepared, so the frame is dropped
    // with a status.
    if (!frame.has_metadata || frame.width == 0 || frame.height == 0) {
        link.session.set_status(u"等待 " + name + u" 视频元数据 / Waiting for metadata", true);
        return;
    }
    // Until admit reports the frame decodable, frames are dropped with a waiting-for-keyframe
    // status.
    if (!state.stream.admit(frame.sequence, frame.keyframe).decodable) {
        link.session.set_status(waiting_for_keyframe(frame.codec), true);
        return;
    }
    std::string error;
    // Routing creation through make_decoder makes the config's decoder_factory and its exception
    // guard apply whenever prepare needs a new decoder.
    const client::VideoDecoderFactory factory = [&link](VideoCodec codec, std::uint32_t width,
                                                        std::uint32_t height, std::string* why) {
        return make_decoder(link, codec, width, height, why);
    };
    if (state.stream.prepare(frame.codec, frame.width, frame.height, factory, error) ==
        client::DecoderPreparation::unavailable) {
        // Only HEVC is reported to the relay as unavailable, once per decode state; H.264 only
        // shows the status.
        if (frame.codec == VideoCodec::hevc) {
            handle_codec_unavailable(link, error);
        }
        link.session.set_status(
            name + u" 解码器不可用 / Decoder unavailable: " + widen_ascii_lossy(error), true);
        return;
    }
    // Remembered before decoding so take_decoded can pair the decoder's output timestamp with a
    // frame's sequence, capture time and cursor.
    state.stream.remember(
        PendingFrameInfo{frame.sequence, frame.capture_timestamp_ms, cursor_of(frame)});
    const auto [box_width, box_height] = link.session.picture_box();
    // The output box is set on every frame, so a resized tile applies to the next picture.
    state.stream.decoder()->SetOutputBox(box_width, box_height);
    // A tile shows its host's screen as a thumbnail.
    state.stream.decoder()->SetThumbnailDecoding(true);
    error.clear();
    client::H264DecodeResult result = decode_picture(state, frame, publish, error);
    switch (result.status) {
        case client::H264DecodeStatus::decoded: {
            const PendingFrameInfo info = state.stream.take_decoded(
                result.timestamp,
                PendingFrameInfo{frame.sequence, frame.capture_timestamp_ms, cursor_of(frame)});
            if (publish) {
                link.session.publish_frame(result.width, result.height, info.sequence,
                                           info.capture_timestamp_ms, info.cursor, skipped,
                                           std::move(result.pixels), result.output_width,
                                           result.output_height);
            }
            return;
        }
        case client::H264DecodeStatus::need_more_input:
            link.session.set_status(waiting_for_keyframe(frame.codec), true);
            return;
        case client::H264DecodeStatus::need_keyframe:
            // The stream is reset and the host is asked for a keyframe, so decoding restarts from
            // a fresh keyframe.
            state.stream.reset();
            request_wall_keyframe(link, frame.codec);
            link.session.set_status(waiting_for_keyframe(frame.codec), true);
            return;
        // Any other status is a failure: HEVC is reported unavailable once, the stream is reset so
        // the next frame prepares afresh, and the error is shown.
        default:
            if (frame.codec == VideoCodec::hevc) {
                handle_codec_unavailable(link, error);
            }
            state.stream.reset();
            link.session.set_status(
                name + u" 解码失败 / Decode failed: " + widen_ascii_lossy(error), true);
            return;
    }
}

}  // namespace

// True only for video frames that decode fully and carry a codec the wall shows.
bool is_supported_video_frame(const protocol::Frame& frame) {
    if (frame.message_type() != protocol::MessageType::video_frame) {
        return false;
    }
    std::optional<protocol::VideoFrame> decoded = protocol::decode_video_frame(frame.payload);
    return decoded && is_wall_codec(decoded->codec);
}

// Returns positions into frames of the video frames to decode. If the last usable frame is JPEG,
// only it is kept. Otherwise it walks back over the trailing run of streamed frames to the nearest
// keyframe and keeps from there to the end, or the whole run when it holds no keyframe. Example:
// JPEG at 0 and H.264 at 1 (key), 2, 3 gives {1,2,3}; H.264 at 1, 2 (key), 3 gives {2,3}.
std::vector<std::size_t> select_burst_frames(const std::vector<protocol::Frame>& frames) {
    struct Kept {
        std::size_t position;
        VideoCodec codec;
        bool keyframe;
    };
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].message_type() != protocol::MessageType::video_frame) {
            continue;
        }
        try {
            // Metadata only: the picture stays where it is.
            const protocol::VideoFrameView view =
                protocol::parse_video_frame_view(frames[i].payload);
            if (is_wall_codec(view.codec)) {
                kept.push_back({i, view.codec, view.keyframe});
            }
        } catch (const std::exception&) {
            // Malformed: not picked, counted as skipped by the caller.
        }
    }
    if (kept.empty()) {
        return {};
    }
    if (!is_streamed(kept.back().codec)) {
        return {kept.back().position};
    }
    std::size_t start = kept.size() - 1;
    std::optional<std::size_t> key;
    for (std::size_t i = kept.size(); i-- > 0;) {
        if (!is_streamed(kept[i].codec)) {
            break;
        }
        start = i;
        if (kept[i].keyframe) {
            key = i;
            break;
        }
    }
    std::vector<std::size_t> picked;
    for (std::size_t i = key.value_or(start); i < kept.size(); ++i) {
        picked.push_back(kept[i].position);
    }
    return picked;
}

void decode_wall_frame(TileLink& link, const protocol::Frame& frame, std::uint64_t skipped,
                       bool publish) {
    // Unlike select_burst_frames' metadata view, this is a full decode; a frame that fails it is
    // dropped with a status.
    std::optional<protocol::VideoFrame> decoded = protocol::decode_video_frame(frame.payload);
    if (!decoded) {
        link.session.set_status(u"收到无效画面帧 / Dropped malformed frame", true);
        return;
    }
    if (decoded->codec == VideoCodec::jpeg) {
        // A JPEG that will not be shown is not decoded at all.
        if (publish) {
            publish_jpeg(link, *decoded, skipped);
        }
        return;
    }
    if (!is_streamed(decoded->codec)) {
        link.session.set_status(u"暂不支持该视频编码 / Unsupported video codec", true);
        return;
    }
    decode_streamed(link, *decoded, skipped, publish);
}

void handle_wall_cursor_update(ScreenWallSession& session, const protocol::Frame& frame) {
    protocol::CursorUpdate update;
    // A malformed update only sets a status and leaves the session's cursor as it was.
    try {
        update = protocol::decode_cursor_update(frame.payload);
    } catch (const std::exception& error) {
        session.set_status(
            u"收到无效鼠标状态 / Dropped malformed cursor: " + widen_ascii_lossy(error.what()),
            true);
        return;
    }
    session.apply_channel_cursor(
        TileCursorSample{true,
                         TileCursorShape{update.cursor.visible, update.cursor.x, update.cursor.y,
                                         static_cast<std::int32_t>(update.cursor.width),
                                         static_cast<std::int32_t>(update.cursor.height)},
                         update.sequence, update.capture_timestamp_ms});
}

void handle_codec_unavailable(TileLink& link, std::string_view reason) {
    // The report is sent only the first time for this decode state; the flag is set before
    // sending, and a failed send throws out to the caller.
    if (link.decode.hevc_unavailable_reported) {
        return;
    }
    link.decode.hevc_unavailable_reported = true;
    const std::string text =
        protocol::encode_stream_control("video_codec_unavailable", link.config.target_id,
                                        link.config.viewer_id, VideoCodec::hevc, 0, 0, 0, "");
    link.send(protocol::MessageType::stream_control, protocol::as_bytes(text));
    std::cerr << "[BrenmarlowControl] reported unavailable wall codec codec=hevc host="
              << escape_for_log(link.config.target_id) << " reason=" << escape_for_log(reason)
              << "\n";
}

void request_wall_keyframe(TileLink& link, VideoCodec codec) {
    // Unlike the unavailable report, a failed keyframe request is only logged, so decoding goes on
    // and the following frames keep waiting for a keyframe.
    try {
        const std::string text =
            protocol::encode_stream_control("video_keyframe_request", link.config.target_id,
                                            link.config.viewer_id, codec, 0, 0, 0, "");
        link.send(protocol::MessageType::stream_control, protocol::as_bytes(text));
    } catch (const std::exception& error) {
        std::cerr << "[BrenmarlowControl] wall keyframe request failed host="
                  << escape_for_log(link.config.target_id)
                  << " reason=" << escape_for_log(error.what()) << "\n";
    }
}

}  // namespace brenmarlow::launcher
