/*
 * Tests the clipboard payload format and ClipboardSync against an in-memory clipboard. A payload
 * has header lines for source, sequence and length, a blank line, then exactly length bytes of
 * text. ClipboardSync polls the local text through a read callback and turns each new value into a
 * payload with a rising sequence. It writes remote text through the write callback, ignores
 * payloads from its own device, and never sends applied text back. A failed write leaves the sync
 * state unchanged.
 */
#include "client/clipboard/clipboard_sync.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/test_support.h"

namespace brenmarlow::client {
namespace {

using test_support::error_of;

// A clipboard held in memory, standing in for the desktop's.
struct FakeClipboard {
    // An empty optional means the clipboard holds no text.
    std::optional<std::string> text;
    // Records every successful write, in order, so tests can count them.
    std::vector<std::string> writes;
    // When set, a write throws before it records anything or changes text.
    bool fail_writes = false;

    // The callbacks capture this, so the FakeClipboard must outlive the returned sync.
    ClipboardSync make_sync(const std::string& device) {
        return ClipboardSync(
            device, [this] { return text; },
            [this](const std::string& t) {
                if (fail_writes) throw std::runtime_error("write failed");
                writes.push_back(t);
                text = t;
            });
    }
};

// The sequence is fixed at 7; none of these tests depend on its value.
std::string payload(const std::string& source, const std::string& text) {
    return encode_clipboard_payload({source, 7, text});
}

TEST(ClipboardPayloadFormat, WritesTheHeaderLinesInOrder) {
    // The length of 4 counts the bytes of "a\n\nb"; the body may contain blank lines because
    // length, not a separator, marks its end.
    EXPECT_EQ(encode_clipboard_payload({"host-1", 12, "a\n\nb"}),
              "source=host-1\nsequence=12\nlength=4\n\na\n\nb");
    EXPECT_EQ(error_of<std::invalid_argument>([] {
                  encode_clipboard_payload({"", 1, ""});
              }),
              "Clipboard payload source is invalid.");
    EXPECT_EQ(error_of<std::invalid_argument>([] {
                  encode_clipboard_payload({"a\nb", 1, ""});
              }),
              "Clipboard payload source is invalid.");
}

TEST(ClipboardPayloadFormat, HeaderRules) {
    // Header keys may appear in any order, and the largest uint64_t value is accepted as a
    // sequence.
    const auto parsed = parse_clipboard_header("length=3\nsource=v\nsequence=18446744073709551615");
    EXPECT_EQ(parsed.source, "v");
    EXPECT_EQ(parsed.sequence, 18446744073709551615ULL);
    EXPECT_EQ(parsed.length, 3U);

    // A repeated key is reported against that key. Unknown keys, blank lines inside the header, a
    // missing '=' and an empty key are malformed. A sign, a space, a CR, an empty value or one
    // past the uint64_t maximum make a sequence invalid. Missing keys are reported as source, then
    // sequence, then length.
    const struct {
        const char* header;
        const char* error;
    } cases[] = {
        {"source=a\nsequence=1\nlength=1\nlength=1", "Clipboard payload length is invalid."},
        {"source=a\nsequence=1\nlength=1\ncolour=red", "Clipboard payload header is malformed."},
        {"source=a\n\nsequence=1\nlength=1", "Clipboard payload header is malformed."},
        {"source=a\nsequence\nlength=1", "Clipboard payload header is malformed."},
        {"=a\nsequence=1\nlength=1", "Clipboard payload header is malformed."},
        {"source=\nsequence=1\nlength=1", "Clipboard payload source is invalid."},
        {"source=a\r\nsequence=1\nlength=1", "Clipboard payload source is invalid."},
        {"source=a\nsource=b\nsequence=1\nlength=1", "Clipboard payload source is invalid."},
        {"source=a\nsequence=+1\nlength=1", "Clipboard payload sequence is invalid."},
        {"source=a\nsequence= 1\nlength=1", "Clipboard payload sequence is invalid."},
        {"source=a\nsequence=1\r\nlength=1", "Clipboard payload sequence is invalid."},
        {"source=a\nsequence=\nlength=1", "Clipboard payload sequence is invalid."},
        {"source=a\nsequence=18446744073709551616\nlength=1",
         "Clipboard payload sequence is invalid."},
        {"source=a\nsequence=1\nlength=-1", "Clipboard payload length is invalid."},
        {"sequence=1\nlength=1", "Clipboard payload source is missing."},
        {"length=1\nsource=a", "Clipboard payload sequence is missing."},
        {"source=a\nsequence=1", "Clipboard payload length is missing."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { parse_clipboard_header(c.header); }),
                  c.error)
            << c.header;
    }
}

TEST(ClipboardSync, RefusesMissingDeviceOrCallbacks) {
    EXPECT_EQ(error_of<std::invalid_argument>([] {
                  ClipboardSync(
                      "", [] { return std::optional<std::string>(); }, [](const std::string&) {});
              }),
              "Clipboard sync local device cannot be empty.");
    // A null read callback is refused just like a missing write callback.
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [] { ClipboardSync("a", nullptr, [](const std::string&) {}); }),
              "Clipboard sync requires read and write callbacks.");
}

TEST(ClipboardSync, SendsEachLocalChangeOnce) {
    FakeClipboard clipboard;
    auto sync = clipboard.make_sync("host");
    EXPECT_FALSE(sync.poll_local_change());  // no text at all
    clipboard.text = "one";
    // The first change gets sequence 1; the header carries the local device name as source.
    EXPECT_EQ(sync.poll_local_change(), "source=host\nsequence=1\nlength=3\n\none");
    EXPECT_FALSE(sync.poll_local_change());
    // Losing the text does not reset the last value sent, so "one" coming back is not resent.
    clipboard.text.reset();  // an image only: nothing to send, nothing forgotten
    EXPECT_FALSE(sync.poll_local_change());
    clipboard.text = "one";
    EXPECT_FALSE(sync.poll_local_change());
    clipboard.text = "two";
    // Only a real change increments the sequence, here to 2.
    EXPECT_EQ(sync.poll_local_change(), "source=host\nsequence=2\nlength=3\n\ntwo");
}

TEST(ClipboardSync, AppliedTextIsNotSentBack) {
    FakeClipboard clipboard;
    auto sync = clipboard.make_sync("host");
    sync.apply_remote_payload(payload("viewer", "from viewer"));
    EXPECT_EQ(clipboard.writes, std::vector<std::string>{"from viewer"});
    // The applied text now matches the local clipboard, so a poll finds no change.
    EXPECT_FALSE(sync.poll_local_change());
    // Copying the very same text later is not a change either.
    EXPECT_FALSE(sync.poll_local_change());
    clipboard.text = "local";
    EXPECT_TRUE(sync.poll_local_change());
}

TEST(ClipboardSync, ApplyHandlesOwnEmptyAndOddPayloads) {
    FakeClipboard clipboard;
    auto sync = clipboard.make_sync("host");
    // A payload carrying this device's own name as source is ignored, so nothing is written.
    sync.apply_remote_payload(payload("host", "mine"));
    EXPECT_TRUE(clipboard.writes.empty());
    // A length of 0 with an empty body writes an empty string.
    sync.apply_remote_payload("source=viewer\nsequence=1\nlength=0\n\n");
    EXPECT_EQ(clipboard.writes, std::vector<std::string>{""});
    sync.apply_remote_payload(payload("viewer", "a\n\nb"));
    EXPECT_EQ(clipboard.writes.back(), "a\n\nb");

    // None of these has the blank line that ends the header.
    for (const char* bad : {"", "x", "source=viewer\nsequence=1\nlength=1"}) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { sync.apply_remote_payload(bad); }),
                  "Clipboard payload header is malformed.");
    }
    // The body is one byte too long, then one byte too short.
    for (const char* bad :
         {"source=v\nsequence=1\nlength=2\n\nabc", "source=v\nsequence=1\nlength=2\n\na"}) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { sync.apply_remote_payload(bad); }),
                  "Clipboard payload body length does not match header length.");
    }
    // Only the empty string and "a\n\nb" were written; rejected payloads write nothing.
    EXPECT_EQ(clipboard.writes.size(), 2U);
}

TEST(ClipboardSync, FailedWriteKeepsTheState) {
    FakeClipboard clipboard;
    auto sync = clipboard.make_sync("host");
    clipboard.text = "local";
    ASSERT_TRUE(sync.poll_local_change());
    clipboard.fail_writes = true;
    // The write callback's exception reaches the caller.
    EXPECT_THROW(sync.apply_remote_payload(payload("viewer", "remote")), std::runtime_error);
    // Nothing was applied, so a later local "remote" is a real change and goes out.
    clipboard.text = "remote";
    EXPECT_TRUE(sync.poll_local_change());
}

}  // namespace
}  // namespace brenmarlow::client
