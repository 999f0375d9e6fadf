#pragma once
// Clipboard text sync for one end of a session, and the clipboard payload:
//   "source=<device id>\nsequence=<n>\nlength=<body bytes>\n\n" followed by the UTF-8 body.
//
// Threading: no lock of its own. The owner calls `poll_local_change` (clipboard thread) and
// `apply_remote_payload` (receive thread) only while holding one mutex of its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenmarlow::client {

struct ClipboardPayload {
    std::string source;
    std::uint64_t sequence = 0;
    std::string text;
};

struct ClipboardHeader {
    std::string source;
    std::uint64_t sequence = 0;
    std::uint64_t length = 0;
};

// std::invalid_argument "Clipboard payload source is invalid." for an empty source or one with
// a line break.
std::string encode_clipboard_payload(const ClipboardPayload& payload);

// The bytes before the first empty line; lines in any order, each key once. Every failure is
// std::invalid_argument with a sentence beginning "Clipboard payload ".
ClipboardHeader parse_clipboard_header(std::string_view header);

class ClipboardSync {
  public:
    using ReadCallback = std::function<std::optional<std::string>()>;
    using WriteCallback = std::function<void(const std::string&)>;

    ClipboardSync(std::string local_device, ReadCallback read, WriteCallback write);

    // The payload to send when the local text changed since it was last sent or written; a
    // remote text read back for the first time is not sent back.
    std::optional<std::string> poll_local_change();

    // Writes another side's text into the local clipboard; ignores this side's own payloads.
    // std::invalid_argument for a malformed payload; the write callback's exceptions pass, and
    // in both cases the state stays as it was.
    void apply_remote_payload(std::string_view payload);

  private:
    std::string local_device_;
    ReadCallback read_;
    WriteCallback write_;
    std::optional<std::string> last_seen_text_;
    std::optional<std::string> last_applied_text_;
    std::uint64_t next_sequence_ = 1;
};

}  // namespace brenmarlow::client
