// A clipboard payload from the other end of a session: the header reader and the sync that
// writes the text into the local clipboard. A payload that is taken writes exactly its body, and
// the same text sent back through the writer is taken again unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/clipboard/clipboard_sync.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace brenmarlow;

struct Clipboard {
    std::optional<std::string> written;
    client::ClipboardSync sync{"local-device", [] { return std::optional<std::string>(); },
                               [this](const std::string& text) { written = text; }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload = fuzz::input_text(data, size);
    client::ClipboardHeader header;
    try {
        header = client::parse_clipboard_header(payload.substr(0, payload.find("\n\n")));
    } catch (const std::invalid_argument&) {
    }

    Clipboard local;
    try {
        local.sync.apply_remote_payload(payload);
    } catch (const std::invalid_argument&) {
        fuzz::check(!local.written, "a refused payload reached the clipboard");
        return 0;
    }
    const std::size_t separator = payload.find("\n\n");
    fuzz::check(separator != std::string_view::npos, "a payload without header end was taken");
    header = client::parse_clipboard_header(payload.substr(0, separator));
    if (header.source == "local-device") {
        fuzz::check(!local.written, "this side's own text was written back");
        return 0;
    }
    fuzz::check(local.written == payload.substr(separator + 2), "written text is not the body");

    const std::string encoded =
        client::encode_clipboard_payload({header.source, header.sequence, *local.written});
    Clipboard other;
    other.sync.apply_remote_payload(encoded);
    fuzz::check(other.written == local.written, "clipboard payload round trip");
    return 0;
}
