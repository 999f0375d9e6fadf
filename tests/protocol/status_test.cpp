/*
 * Tests the status request encoder and the status response decoder. Requests are compared with
 * hand-built text whose proof is recomputed with the test HMAC helper. Responses come from
 * full_answer, which gives every counter a distinct value, so a field read into the wrong member
 * is caught. The decoding tests drop, blank, corrupt or repeat single keys to pin which fields are
 * required and which default to zero. They also pin the exact message naming each failure and show
 * that the first occurrence of a key wins.
 */
#include "protocol/status.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace brenmarlow::protocol {
namespace {

using test_support::reference_hmac;

// Fixed to decode_status_response: passes only when decoding throws invalid_argument with exactly
// this message, and records a failure if it returns.
void expect_invalid(std::string_view payload, const std::string& message) {
    try {
        decode_status_response(payload);
        ADD_FAILURE() << "expected std::invalid_argument: " << message;
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(error.what(), message);
    }
}

// Keys the decoder must refuse when absent. full_answer writes them in this order, which is also
// the member order ReadsEveryField compares against.
const std::vector<std::string> kRequiredKeys{"uptime_ms",
                                             "hosts",
                                             "viewers",
                                             "active_connections",
                                             "relayed_frames",
                                             "relayed_inputs",
                                             "relayed_clipboards",
                                             "relayed_file_messages",
                                             "relayed_frame_bytes",
                                             "relayed_input_bytes",
                                             "relayed_clipboard_bytes",
                                             "relayed_file_bytes",
                                             "rejected_registrations"};
// Keys that may be absent; when missing they read as zero.
const std::vector<std::string> kOptionalKeys{"latest_frame_width", "latest_frame_height",
                                             "latest_frame_latency_ms", "dropped_frames",
                                             "reconnected_sessions"};

// A complete answer in the relay's order; every counter gets a distinct value.
std::string full_answer(const std::string& skip = "") {
    std::string text = "status=ok\n";
    // The value advances even past a skipped key, so each key keeps its number: required keys take
    // 1 to 13 and optional keys 14 to 18.
    std::uint64_t value = 1;
    for (const auto* keys : {&kRequiredKeys, &kOptionalKeys}) {
        for (const std::string& key : *keys) {
            if (key != skip) {
                text += key + "=" + std::to_string(value) + "\n";
            }
            ++value;
        }
    }
    // Device lists come from repeated keys. An empty host_device entry is kept and order is
    // preserved, giving h1, empty, h2.
    return text + "host_device=h1\nhost_device=\nviewer_device=v1\nhost_device=h2\n";
}

// The v2 signing text is a header line followed by the nonce and timestamp. The request sends
// those two lines plus the proof, but not the header.
TEST(StatusRequest, SignedRequestMatchesHandWrittenPayload) {
    const std::string nonce = "00112233445566778899aabbccddeeff";
    const std::string signed_text =
        "brenmarlow.status.v2\nauth_nonce=" + nonce + "\nauth_timestamp_ms=1700000000123\n";
    EXPECT_EQ(status_v2_signing_text(nonce, 1700000000123), signed_text);
    EXPECT_EQ(encode_status_request("relay-token", nonce, 1700000000123),
              "auth_nonce=" + nonce + "\nauth_timestamp_ms=1700000000123\ntoken_proof=" +
                  reference_hmac("relay-token", signed_text) + "\n");
}

// With an empty token, the nonce and time arguments are ignored and only token= is sent.
TEST(StatusRequest, WithoutTokenIsTheSingleTokenLine) {
    EXPECT_EQ(encode_status_request(""), "token=\n");
    EXPECT_EQ(encode_status_request("", "ignored", 5), "token=\n");
}

// Unlike the registration nonce, the status nonce has no v2: prefix: it is exactly 32 lowercase
// hex digits and fresh on each call. The proof is recomputed from the timestamp text actually
// sent, so it verifies whatever clock value was used.
TEST(StatusRequest, FreshRequestsCarryPlainHexNonceAndValidProof) {
    const std::string first = encode_status_request("tok");
    const std::string second = encode_status_request("tok");
    const std::string nonce(find_field(first, "auth_nonce="));
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(nonce, std::string(find_field(second, "auth_nonce=")));
    const std::string time(find_field(first, "auth_timestamp_ms="));
    EXPECT_GT(parse_status_uint(time, "auth_timestamp_ms"), 1600000000000u);
    EXPECT_EQ(find_field(first, "token_proof="),
              reference_hmac("tok", "brenmarlow.status.v2\nauth_nonce=" + nonce +
                                        "\nauth_timestamp_ms=" + time + "\n"));
    EXPECT_TRUE(find_field(first, "token=").data() == nullptr);
}

TEST(StatusResponse, ReadsEveryField) {
    const ServerStatus status = decode_status_response(full_answer());
    EXPECT_EQ(status.status, "ok");
    const std::vector<std::uint64_t> values{status.uptime_ms,
                                            status.hosts,
                                            status.viewers,
                                            status.active_connections,
                                            status.relayed_frames,
                                            status.relayed_inputs,
                                            status.relayed_clipboards,
                                            status.relayed_file_messages,
                                            status.relayed_frame_bytes,
                                            status.relayed_input_bytes,
                                            status.relayed_clipboard_bytes,
                                            status.relayed_file_bytes,
                                            status.rejected_registrations,
                                            status.latest_frame_width,
                                            status.latest_frame_height,
                                            status.latest_frame_latency_ms,
                                            status.dropped_frames,
                                            status.reconnected_sessions};
    // Field i must hold i + 1, the value full_answer gave it, so any swapped or misread member
    // fails here.
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i], i + 1) << "field " << i;
    }
    EXPECT_EQ(status.host_devices, (std::vector<std::string>{"h1", "", "h2"}));
    EXPECT_EQ(status.viewer_devices, (std::vector<std::string>{"v1"}));
}

TEST(StatusResponse, EachMissingRequiredFieldIsNamed) {
    for (const std::string& key : kRequiredKeys) {
        SCOPED_TRACE(key);
        expect_invalid(full_answer(key), "Missing status field: " + key);
    }
}

// Each optional key may be absent or sent empty, but non-digit text is refused. substr(10) cuts
// off the ten-character status=ok line, so status defaults to empty. latest_frame_height still
// reads 15 because numbering continues past the skipped width.
TEST(StatusResponse, OptionalFieldsAndStatusDefault) {
    for (const std::string& key : kOptionalKeys) {
        SCOPED_TRACE(key);
        std::string text = full_answer(key);
        EXPECT_NO_THROW(decode_status_response(text));
        text += key + "=\n";  // an empty line reads 0 as well
        EXPECT_NO_THROW(decode_status_response(text));
        expect_invalid(full_answer(key) + key + "=7x\n", "Invalid status field: " + key);
    }
    const ServerStatus without =
        decode_status_response(full_answer("latest_frame_width").substr(10));
    EXPECT_EQ(without.latest_frame_width, 0u);
    EXPECT_EQ(without.latest_frame_height, 15u);
    EXPECT_EQ(without.status, "");
}

// full_answer(key) omits the key, so the line put in front is its only occurrence. An empty
// required value counts as missing rather than invalid. A trailing CR, a plus sign, a value of
// 2^64 and a negative number are all invalid.
TEST(StatusResponse, RefusesBadValues) {
    struct Case {
        std::string payload;
        std::string message;
    };
    const std::vector<Case> cases{
        // The first missing field in record order is the one named.
        {"hosts=1\n", "Missing status field: uptime_ms"},
        {"uptime_ms=\n" + full_answer("uptime_ms"), "Missing status field: uptime_ms"},
        {"uptime_ms=5\r\n" + full_answer("uptime_ms"), "Invalid status field: uptime_ms"},
        {"uptime_ms=+5\n" + full_answer("uptime_ms"), "Invalid status field: uptime_ms"},
        {"uptime_ms=18446744073709551616\n" + full_answer("uptime_ms"),
         "Invalid status field: uptime_ms"},
        {"dropped_frames=-1\n" + full_answer("dropped_frames"),
         "Invalid status field: dropped_frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.substr(0, 30));
        expect_invalid(c.payload, c.message);
    }
}

// Earlier lines take precedence: hosts=9 and status=busy come first and win. The malformed
// trailing hosts=x raises no error. The second check shows 2^64 - 1, the largest uint64, is still
// accepted.
TEST(StatusResponse, FirstOfRepeatedLinesWins) {
    const ServerStatus status =
        decode_status_response("hosts=9\nstatus=busy\n" + full_answer() + "hosts=x\n");
    EXPECT_EQ(status.hosts, 9u);
    EXPECT_EQ(status.status, "busy");
    EXPECT_EQ(decode_status_response("uptime_ms=18446744073709551615\n" + full_answer()).uptime_ms,
              18446744073709551615u);
}

}  // namespace
}  // namespace brenmarlow::protocol
