/*
 * Encodes and parses the clipboard payload defined in the header, and keeps the echo state that
 * stops one side's text from bouncing back. poll_local_change reads the local clipboard through
 * the read callback and, when the text is new, emits an encoded payload with the next sequence
 * number. apply_remote_payload splits a received payload at its first blank line, checks the
 * header and body length, and writes foreign text through the write callback. The two methods
 * share last_seen_text_ and last_applied_text_, so text that was just written is recognised when
 * it is read back.
 */
#include "client/clipboard/clipboard_sync.h"

#include <charconv>
#include <stdexcept>

namespace brenmarlow::client {
namespace {

[[noreturn]] void refuse(const char* sentence) { throw std::invalid_argument(sentence); }

// Digits only, so "+5", " 5" and "-1" fail; "18446744073709551616" overflows, from_chars reports
// out of range, and the result is false.
bool parse_decimal(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string encode_clipboard_payload(const ClipboardPayload& payload) {
    // A line break in the source would start a new header line; the text itself is not checked
    // because the length field delimits it.
    if (payload.source.empty() || payload.source.find_first_of("\r\n") != std::string::npos) {
        refuse("Clipboard payload source is invalid.");
    }
    // For source "pc", sequence 3 and text "hi" this yields
    // "source=pc\nsequence=3\nlength=2\n\nhi".
    std::string bytes = "source=" + payload.source +
                        "\nsequence=" + std::to_string(payload.sequence) +
                        "\nlength=" + std::to_string(payload.text.size()) + "\n\n";
    bytes += payload.text;
    return bytes;
}

ClipboardHeader parse_clipboard_header(std::string_view header) {
    ClipboardHeader result;
    bool have_source = false;
    bool have_sequence = false;
    bool have_length = false;
    std::size_t begin = 0;
    // Takes one line per pass; the last line has no newline and is taken through npos. An empty
    // header, or one ending in a newline, produces an empty line and is refused as malformed.
    while (true) {
        const std::size_t end = header.find('\n', begin);
        const std::string_view line =
            header.substr(begin, end == std::string_view::npos ? end : end - begin);
        const std::size_t equals = line.find('=');
        // equals == 0 is a line with an empty key.
        if (line.empty() || equals == std::string_view::npos || equals == 0) {
            refuse("Clipboard payload header is malformed.");
        }
        const std::string_view key = line.substr(0, equals);
        // The split is at the first '=', so a value may itself contain '='.
        const std::string_view value = line.substr(equals + 1);
        if (key == "source") {
            if (have_source || value.empty() || value.find('\r') != std::string_view::npos) {
                refuse("Clipboard payload source is invalid.");
            }
            result.source = std::string(value);
            have_source = true;
        } else if (key == "sequence") {
            if (have_sequence || !parse_decimal(value, result.sequence)) {
                refuse("Clipboard payload sequence is invalid.");
            }
            have_sequence = true;
        } else if (key == "length") {
            if (have_length || !parse_decimal(value, result.length))
                refuse("Clipboard payload length is invalid.");
            have_length = true;
        } else {
            refuse("Clipboard payload header is malformed.");
        }
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }
    if (!have_source) refuse("Clipboard payload source is missing.");
    if (!have_sequence) refuse("Clipboard payload sequence is missing.");
    if (!have_length) refuse("Clipboard payload length is missing.");
    return result;
}

ClipboardSync::ClipboardSync(std::string local_device, ReadCallback read, WriteCallback write)
    : local_device_(std::move(local_device)), read_(std::move(read)), write_(std::move(write)) {
    if (local_device_.empty())
        throw std::invalid_argument("Clipboard sync local device cannot be empty.");
    if (!read_ || !write_)
        throw std::invalid_argument("Clipboard sync requires read and write callbacks.");
}

// Returns the payload to send, or nullopt for no clipboard text, an echo, or unchanged text.
std::optional<std::string> ClipboardSync::poll_local_change() {
    std::optional<std::string> text = read_();
    if (!text) return std::nullopt;
    // last_applied_text_ is consumed by the first read after an apply. A matching read is the echo
    // of the remote text and is only recorded as seen; a different read clears it and is compared
    // normally.
    if (last_applied_text_) {
        const bool echo = *last_applied_text_ == *text;
        last_applied_text_.reset();
        if (echo) {
            last_seen_text_ = std::move(text);
            return std::nullopt;
        }
    }
    // Compares the two optionals directly, so the same text read twice in a row is sent only once.
    if (last_seen_text_ == text) return std::nullopt;
    std::string bytes = encode_clipboard_payload({local_device_, next_sequence_, *text});
    // The sequence advances only when a payload goes out, starting from 1.
    ++next_sequence_;
    last_seen_text_ = std::move(text);
    return bytes;
}

void ClipboardSync::apply_remote_payload(std::string_view payload) {
    // In "source=a\nsequence=1\nlength=2\n\nhi" the separator is the first "\n\n", the header is
    // everything before it, and the body is "hi".
    const std::size_t separator = payload.find("\n\n");
    if (payload.size() <= 1 || separator == std::string_view::npos)
        refuse("Clipboard payload header is malformed.");
    const ClipboardHeader header = parse_clipboard_header(payload.substr(0, separator));
    const std::string_view body = payload.substr(separator + 2);
    if (body.size() != header.length)
        refuse("Clipboard payload body length does not match header length.");
    // A payload carrying this device's own id is dropped before anything is written.
    if (header.source == local_device_) return;
    std::string text(body);
    // The write comes before the state updates, so a throwing write leaves both texts as they
    // were.
    write_(text);
    last_seen_text_ = text;
    last_applied_text_ = std::move(text);
}

}  // namespace brenmarlow::client
