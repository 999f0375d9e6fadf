#pragma once
// Shared pieces of the screen-wall tile tests: video frame payloads and a scripted decoder
// backend whose statuses and returned timestamps the test chooses.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/decoder_facade.h"
#include "launcher/wall/wall_tile_session.h"
#include "protocol/frame.h"
#include "protocol/media.h"

namespace brenmarlow::launcher::testing {

inline protocol::Frame video_frame(protocol::VideoCodec codec, std::uint64_t sequence,
                                   bool keyframe, std::uint32_t width = 64,
                                   std::uint32_t height = 48, std::uint64_t capture_ms = 0,
                                   protocol::Bytes picture = protocol::Bytes{1, 2, 3}) {
    protocol::VideoFrame frame;
    frame.has_metadata = true;
    frame.sequence = sequence;
    frame.capture_timestamp_ms = capture_ms != 0 ? capture_ms : 1000 + sequence;
    frame.width = width;
    frame.height = height;
    frame.codec = codec;
    frame.keyframe = keyframe;
    frame.cursor = protocol::CursorState{true, static_cast<std::int32_t>(sequence), 2, 8, 8};
    frame.picture = std::move(picture);
    return protocol::Frame{static_cast<std::uint16_t>(protocol::MessageType::video_frame),
                           protocol::encode_video_frame(frame)};
}

// What the scripted decoders of one test did, and what they are to answer.
struct DecoderScript {
    std::mutex mutex;
    std::deque<client::H264DecodeStatus> statuses;  // next answers; empty: decoded
    std::deque<std::uint64_t> timestamps;           // returned timestamps; empty: the input's
    int created = 0;
    std::vector<std::uint64_t> decoded_inputs;  // timestamps passed in, in order
    std::vector<bool> render_flags;
    std::string refuse_creation;  // non-empty: creation fails with this text
    // How the next decode or creation throws: "" not at all, "foreign" an int, else a
    // std::runtime_error with this text.
    std::string throw_on_decode;
    std::string throw_on_creation;
    int skip_loop_filter = -1;  // the decoder's last deblocking choice; -1 never told
};

// Throws as the script's text says; call with the script's mutex held.
inline void throw_as_scripted(const std::string& how) {
    if (how == "foreign") throw 7;
    if (!how.empty()) throw std::runtime_error(how);
}

class ScriptedDecoderBackend final : public client::H264DecoderBackend {
  public:
    explicit ScriptedDecoderBackend(std::shared_ptr<DecoderScript> script)
        : script_(std::move(script)) {}
    bool Initialize(std::string*) override { return true; }
    client::H264DecodeResult Decode(std::span<const std::uint8_t>, bool, std::uint64_t timestamp,
                                    bool render, std::string* error) override {
        std::lock_guard lock(script_->mutex);
        script_->decoded_inputs.push_back(timestamp);
        script_->render_flags.push_back(render);
        throw_as_scripted(script_->throw_on_decode);
        client::H264DecodeStatus status = client::H264DecodeStatus::decoded;
        if (!script_->statuses.empty()) {
            status = script_->statuses.front();
            script_->statuses.pop_front();
        }
        if (status != client::H264DecodeStatus::decoded) {
            client::set_error(error, "scripted failure");
            return client::make_decode_status(status, true);
        }
        client::DecoderOutputImage image;
        image.width = 4;
        image.height = 2;
        image.stride = 16;
        image.timestamp = timestamp;
        if (!script_->timestamps.empty()) {
            image.timestamp = script_->timestamps.front();
            script_->timestamps.pop_front();
        }
        if (render) image.pixels.assign(32, 0x40);
        client::set_error(error, "");
        return client::decoded_result(std::move(image));
    }
    std::string_view BackendName() const override { return "software"; }
    void SetSkipLoopFilter(bool skip) override {
        std::lock_guard lock(script_->mutex);
        script_->skip_loop_filter = skip ? 1 : 0;
    }

  private:
    std::shared_ptr<DecoderScript> script_;
};

// A tile of `window` that connects to a relay on loopback with the token and no transport
// encryption, with gates of its own and the default decoders.
inline ScreenWallViewerConfig loopback_tile_config(TileNoticeSink& window, std::uint16_t port,
                                                   std::string viewer, std::string target,
                                                   std::int32_t slot, std::string token) {
    ScreenWallViewerConfig config;
    config.notices = &window;
    config.port = port;
    config.viewer_id = std::move(viewer);
    config.target_id = std::move(target);
    config.slot = slot;
    config.frame_gate = std::make_shared<ScreenWallNotificationGate>();
    config.status_gate = std::make_shared<ScreenWallNotificationGate>();
    config.secrets = std::make_shared<const RouteSecrets>(std::move(token), "");
    return config;
}

inline TileDecoderFactory scripted_decoders(std::shared_ptr<DecoderScript> script) {
    return [script](protocol::VideoCodec codec, std::uint32_t width, std::uint32_t height,
                    std::string* error) -> std::unique_ptr<client::MediaFoundationH264Decoder> {
        {
            std::lock_guard lock(script->mutex);
            throw_as_scripted(script->throw_on_creation);
            if (!script->refuse_creation.empty()) {
                *error = script->refuse_creation;
                return nullptr;
            }
            ++script->created;
        }
        return client::MediaFoundationH264Decoder::Create(
            codec, width, height,
            [script](std::uint32_t, std::uint32_t) {
                return std::make_unique<ScriptedDecoderBackend>(script);
            },
            error);
    };
}

}  // namespace brenmarlow::launcher::testing
