// The viewer's stream policy file, written by another process: any content either gives
// nothing, a payload, or the documented refusal. A payload names this viewer's host and device
// and reads back as a video policy with the file's values.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "client/viewer/viewer_stream_policy.h"
#include "fuzz/fuzz_support.h"
#include "protocol/control.h"

namespace {

namespace fs = std::filesystem;

// The scratch folder and the file path are function-local statics, so they are made on the first
// input and reused by every later one; each input overwrites the same file.
const fs::path& policy_file() {
    static const brenmarlow::fuzz::ScratchFolder folder("fuzz-policy");
    static const fs::path file = folder.path() / "stream.policy";
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenmarlow;
    {
        // The inner block closes the stream before the reader opens the file, so all bytes are on
        // disk; trunc drops whatever a longer earlier input left behind.
        std::ofstream out(policy_file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // The read text may be shorter than the file but never longer, and must not end in a blank, so
    // trailing whitespace is trimmed before the payload is built.
    const std::string text = client::read_stream_policy_file(policy_file().string());
    fuzz::check(text.size() <= size, "read more than the file holds");
    if (!text.empty()) {
        const char last = text.back();
        fuzz::check(last != '\r' && last != '\n' && last != '\t' && last != ' ',
                    "trailing blank kept");
    }
    // A fixed host and device id let the payload be checked to name exactly this viewer.
    client::ClientOptions options;
    options.target = "host-7";
    options.device_id = "viewer-3";
    std::optional<std::string> payload;
    try {
        payload = client::build_stream_policy_payload(options, text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    // No payload is accepted only for an empty text; any non-empty text must give a payload or the
    // refusal.
    if (!payload) {
        fuzz::check(text.empty(), "a policy text gave no payload");
        return 0;
    }
    const protocol::StreamControl sent = protocol::decode_stream_control(*payload);
    // The file text is read by the same stream control reader as the payload, so the codec, rate,
    // quality and bitrate fields can be compared one to one.
    const protocol::StreamControl read = protocol::decode_stream_control(text);
    fuzz::check(sent.action == "video_policy" && sent.host == options.target &&
                    sent.viewer == options.device_id,
                "payload does not name this viewer");
    fuzz::check(sent.codec == read.codec && sent.capture_fps == read.capture_fps &&
                    sent.jpeg_quality == read.jpeg_quality &&
                    sent.video_bitrate_kbps == read.video_bitrate_kbps,
                "payload values differ from the file's");
    return 0;
}
