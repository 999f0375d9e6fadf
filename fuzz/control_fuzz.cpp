// The control texts a viewer and a host exchange through the relay: input control, agent
// control, stream control and policy, and the BMSG1 stream signal. Every reader gets every
// input; whatever one accepts must come back unchanged through its writer.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "protocol/control.h"

namespace {

using namespace brenmarlow;

bool is_one_line(std::string_view text) { return text.find('\n') == std::string_view::npos; }

// No try around this reader: any exception it throws escapes LLVMFuzzerTestOneInput and the fuzzer
// keeps the input, so every text must decode into some InputControl.
void fuzz_input_control(std::string_view text) {
    const protocol::InputControl control = protocol::decode_input_control(text);
    // Each decoded field must hold no line feed, so the fields can be written back one per line
    // and read again the same.
    fuzz::check(is_one_line(control.action) && is_one_line(control.host) &&
                    is_one_line(control.viewer) && is_one_line(control.request_id) &&
                    is_one_line(control.viewer_session_id),
                "input control fields are single lines");
    // The writer gets the decoded fields in the same order the reader filled them, and the result
    // must decode to a record equal to the first.
    const std::string encoded =
        protocol::encode_input_control(control.action, control.host, control.viewer,
                                       control.request_id, control.viewer_session_id);
    fuzz::check(protocol::decode_input_control(encoded) == control, "input control round trip");
}

void fuzz_agent_control(std::string_view text) {
    protocol::AgentControl control;
    // A refusal must come as std::invalid_argument; any other exception type escapes and ends the
    // run.
    try {
        control = protocol::decode_agent_control(text);
    } catch (const std::invalid_argument&) {
        return;
    }
    const std::string encoded = protocol::encode_agent_control(
        control.action, control.host, control.viewer, control.request_id, control.viewer_session_id,
        control.detail);
    fuzz::check(protocol::decode_agent_control(encoded) == control, "agent control round trip");
}

void fuzz_stream_control(std::string_view text) {
    protocol::StreamControl control;
    try {
        control = protocol::decode_stream_control(text);
    } catch (const std::invalid_argument&) {
        return;
    }
    // This is outside the try: a control the reader accepted must also pass the limit check, or
    // the exception escapes.
    protocol::validate_stream_limits(control.capture_fps, control.jpeg_quality,
                                     control.video_bitrate_kbps);
    // A limit counts as given when any of the three values is nonzero.
    const bool has_limit =
        control.capture_fps != 0 || control.jpeg_quality != 0 || control.video_bitrate_kbps != 0;
    std::string encoded;
    // A codec picks the full stream-control writer. Without one, the policy writer fits only when
    // some limit is set. With neither, no writer matches, so no round trip is checked.
    if (control.codec) {
        encoded = protocol::encode_stream_control(
            control.action, control.host, control.viewer, *control.codec, control.capture_fps,
            control.jpeg_quality, control.video_bitrate_kbps, control.policy_owner);
    } else if (has_limit) {
        encoded = protocol::encode_stream_policy(control.action, control.host, control.viewer,
                                                 control.capture_fps, control.jpeg_quality,
                                                 control.video_bitrate_kbps, control.policy_owner);
    } else {
        return;
    }
    fuzz::check(protocol::decode_stream_control(encoded) == control, "stream control round trip");
}

// The stream signal reader takes raw bytes, so it gets the byte view of the same input.
void fuzz_stream_signal(protocol::ByteView payload) {
    protocol::StreamSignal signal;
    try {
        signal = protocol::decode_stream_signal(payload);
    } catch (const std::invalid_argument&) {
        return;
    }
    // As with the stream limits, a signal the reader accepted must pass validation, and a throw
    // here escapes.
    protocol::validate_stream_signal(signal);
    const protocol::Bytes encoded = protocol::encode_stream_signal(
        signal.action, signal.host, signal.viewer, signal.signal_id, signal.payload);
    fuzz::check(protocol::decode_stream_signal(encoded) == signal, "stream signal round trip");
}

}  // namespace

// Every reader gets the whole input, so one corpus exercises all four formats.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::input_text(data, size);
    fuzz_input_control(text);
    fuzz_agent_control(text);
    fuzz_stream_control(text);
    fuzz_stream_signal(fuzz::input_bytes(data, size));
    return 0;
}
