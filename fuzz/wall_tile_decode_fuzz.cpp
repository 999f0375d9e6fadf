// A screen-wall tile's decode step: a host's sequence of video payloads (BMF1 frames, bare JPEG,
// cursor updates) through the tile's burst choice, its key-frame and gap rules and the real
// decoders, into the tile's view. Whatever the view shows must be a picture within the frame
// size limits that fits the tile's box, and every message the tile sends back must be a
// well-formed stream control.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/decoder_libav_backend.h"
#include "media/jpeg_decode.h"
#include "fuzz/fuzz_support.h"
#include "launcher/wall/wall_tile_decode.h"
#include "protocol/control.h"

namespace {

using namespace brenmarlow;
using protocol::MessageType;

constexpr std::uint32_t box_width = 192;
constexpr std::uint32_t box_height = 108;

// The HEVC hardware decoder is not on every machine; the software decoder stands in for it.
std::unique_ptr<client::MediaFoundationH264Decoder> software_decoder(protocol::VideoCodec codec,
                                                                     std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::string* error) {
    return client::MediaFoundationH264Decoder::Create(
        codec, width, height,
        [codec](std::uint32_t w, std::uint32_t h) {
            return std::make_unique<client::MediaFoundationH264DecoderBackend>(codec, w, h);
        },
        error);
}

void check_view(const launcher::ScreenWallTileView& view) {
    if (!view.has_frame) {
        return;
    }
    fuzz::check(client::frame_size_within_limits(view.frame_width, view.frame_height),
                "tile shows a picture outside the frame size limits");
    fuzz::check(view.display_width <= box_width && view.display_height <= box_height,
                "tile picture does not fit the tile's box");
    fuzz::check(view.frame_pixels != nullptr &&
                    view.frame_pixels->size() ==
                        static_cast<std::size_t>(view.display_width) * view.display_height * 4,
                "tile pixels differ from the display size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    launcher::ScreenWallViewerConfig config;
    config.target_id = "host-7";
    config.viewer_id = "viewer-wall-001";
    config.decoder_factory = software_decoder;
    launcher::ScreenWallSession session;
    session.prepare_start(config);
    session.set_picture_box(box_width, box_height);

    std::vector<std::pair<MessageType, protocol::Bytes>> sent;
    launcher::TileLink link{session,
                            config,
                            [&sent](MessageType type, protocol::ByteView payload) {
                                sent.emplace_back(type,
                                                  protocol::Bytes(payload.begin(), payload.end()));
                            },
                            {}};

    std::vector<protocol::Frame> frames;
    for (const protocol::ByteView message :
         fuzz::split_messages(fuzz::input_bytes(data, size), 8)) {
        frames.push_back(protocol::Frame{static_cast<std::uint16_t>(MessageType::video_frame),
                                         protocol::Bytes(message.begin(), message.end())});
    }

    // The burst choice names supported frames only, in order.
    const std::vector<std::size_t> picked = launcher::select_burst_frames(frames);
    fuzz::check(std::is_sorted(picked.begin(), picked.end()) &&
                    std::adjacent_find(picked.begin(), picked.end()) == picked.end(),
                "burst positions out of order");
    for (const std::size_t position : picked) {
        fuzz::check(
            position < frames.size() && launcher::is_supported_video_frame(frames[position]),
            "burst names an unsupported frame");
    }

    // Every frame in turn, as a tile does when the frames arrive one by one.
    for (const protocol::Frame& frame : frames) {
        launcher::decode_wall_frame(link, frame, 0, true);
        fuzz::check(!link.decode.stream.decoder() ||
                        client::frame_size_within_limits(link.decode.stream.width(),
                                                         link.decode.stream.height()),
                    "tile made a decoder for a size outside the limits");
        check_view(session.view());
        launcher::handle_wall_cursor_update(session, frame);
    }
    for (const auto& [type, payload] : sent) {
        fuzz::check(type == MessageType::stream_control, "tile sent something else than a control");
        try {
            protocol::decode_stream_control(protocol::as_text(payload));
        } catch (const std::invalid_argument&) {
            fuzz::fail("tile sent a stream control its reader refuses");
        }
    }
    session.stop();
    return 0;
}
