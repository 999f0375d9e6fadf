/*
 * Checks registration encoding against payloads built by hand. Each expected proof is recomputed
 * with the test HMAC helper over signing texts written out line by line, then compared with what
 * encode_registration produces. Passing a fixed nonce and timestamp makes the output
 * deterministic. Tests that omit them check only the shape of the fresh nonce and that the proofs
 * still verify through registration_proof_matches. The remaining tests use expect_invalid to pin
 * the exact std::invalid_argument messages for bad diagnostics, codecs, nonces and endpoints, and
 * list which codec names are accepted.
 */
#include "protocol/registration.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/endpoint.h"
#include "protocol/frame.h"
#include "protocol/support.h"
#include "protocol/video_codec.h"
#include "tests/support/test_support.h"

namespace brenmarlow::protocol {
namespace {

using test_support::reference_hmac;

// Fixed nonce: the v2: prefix followed by 32 hex digits, which is the 35-character shape the
// fresh-nonce test expects. Together with kTime it makes every proof in these tests reproducible.
const std::string kNonce = "v2:000102030405060708090a0b0c0d0e0f";
// Milliseconds value that appears verbatim as auth_timestamp_ms=1700000000123 in the v2 and
// agent-control signing texts below.
constexpr std::uint64_t kTime = 1700000000123;

// Passes only if fn throws std::invalid_argument whose what() equals message exactly. If fn
// returns normally, a non-fatal failure is recorded. Any other exception type escapes and fails
// the test.
template <typename Fn>
void expect_invalid(Fn&& fn, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "expected std::invalid_argument: " << message;
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(error.what(), message);
    }
}

TEST(ReferenceHmac, MatchesKnownVector) {
    // RFC 4231 test case 2.
    EXPECT_EQ(reference_hmac("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The signing texts share head and options and differ only in their header and kind= lines; the v2
// texts also add the timestamp. The expected payload order is head, timestamp, the four proofs,
// the agent version and its proof, options, then the two diagnostic lines.
TEST(Registration, HostWithTokensAndAgentControlMatchesHandWrittenPayload) {
    const std::vector<std::string> viewers{"v1", "v2"};
    const std::vector<std::string> grants{"v1"};
    const std::vector<VideoCodec> codecs{VideoCodec::h264, VideoCodec::jpeg};
    RegistrationInputs inputs{.role = "host",
                              .device = "h1",
                              .target = "",
                              .token = "shared-secret",
                              .allow_viewers = viewers,
                              .grant_input = grants,
                              .device_token = "device-secret",
                              .video_codecs = codecs,
                              .agent_control_version = 2,
                              .client_build = "1.2.3 (linux)",
                              .video_codec_probe = "h264=ok;hevc=none"};

    // Options are written as viewers, then grants, then codecs, one entry per line. The same
    // string is appended to every register signing text and to the payload itself.
    const std::string options =
        "allow_viewer=v1\nallow_viewer=v2\ngrant_input=v1\nvideo_codec=h264\nvideo_codec=jpeg\n";
    // A host sends an empty target=, but that line is still present in both the signed text and
    // the payload.
    const std::string head = "role=host\ndevice=h1\ntarget=\nauth_nonce=" + kNonce + "\n";
    const std::string v1 = "brenmarlow.register.v1\nkind=shared-token\n" + head + options;
    // Same body as v1 under kind=device-token; only the device proofs sign this text, and they use
    // device-secret as the key.
    const std::string v1_device = "brenmarlow.register.v1\nkind=device-token\n" + head + options;
    const std::string v2 = "brenmarlow.register.v2\nkind=shared-token\n" + head +
                           "auth_timestamp_ms=1700000000123\n" + options;
    const std::string v2_device = "brenmarlow.register.v2\nkind=device-token\n" + head +
                                  "auth_timestamp_ms=1700000000123\n" + options;
    // The capability text has no kind= line and no options, and the expected payload signs it with
    // the shared token, not the device token.
    const std::string agent =
        "brenmarlow.register.agent-control.v1\nrole=host\ndevice=h1\n"
        "target=\nauth_nonce=" +
        kNonce + "\nauth_timestamp_ms=1700000000123\nagent_control_version=2\n";

    // The payload repeats head without the header and kind lines, which exist only inside the
    // signed texts.
    const std::string expected =
        head + "auth_timestamp_ms=1700000000123\n" +
        "token_proof=" + reference_hmac("shared-secret", v1) + "\n" +
        "token_proof_v2=" + reference_hmac("shared-secret", v2) + "\n" +
        "device_token_proof=" + reference_hmac("device-secret", v1_device) + "\n" +
        "device_token_proof_v2=" + reference_hmac("device-secret", v2_device) + "\n" +
        "agent_control_version=2\n" +
        "agent_control_capability_proof=" + reference_hmac("shared-secret", agent) + "\n" +
        options + "client_build=1.2.3 (linux)\nvideo_codec_probe=h264=ok;hevc=none\n";

    EXPECT_EQ(encode_registration(inputs, RegistrationAuth{kNonce, kTime}), expected);
}

// With no shared token, no auth material is produced at all. The payload carries an empty token=
// line where the nonce, timestamp and proofs would go. The device token is ignored, and
// agent_control_version is written ahead of the options.
TEST(Registration, EmptySharedTokenWritesNoProofEvenWithDeviceToken) {
    const std::vector<std::string> viewers{"v1"};
    const std::vector<VideoCodec> codecs{VideoCodec::hevc};
    RegistrationInputs inputs{.role = "host",
                              .device = "h1",
                              .allow_viewers = viewers,
                              .device_token = "device-secret",
                              .video_codecs = codecs,
                              .agent_control_version = 2};
    EXPECT_EQ(encode_registration(inputs),
              "role=host\ndevice=h1\ntarget=\ntoken=\nagent_control_version=2\n"
              "allow_viewer=v1\nvideo_codec=hevc\n");
}

// Without a RegistrationAuth argument, encode_registration must create fresh material. Two calls
// must give different nonces. The timestamp must fall between clock reads taken before and after
// encoding.
TEST(Registration, FreshAuthMaterialProducesVerifiableProofs) {
    RegistrationInputs inputs{.role = "viewer", .device = "v1", .target = "h1", .token = "tok"};
    const std::int64_t before = unix_time_ms();
    const std::string first = encode_registration(inputs);
    const std::string second = encode_registration(inputs);

    const std::string nonce(find_field(first, "auth_nonce="));
    // 35 is the three-character v2: prefix plus 32 lowercase hex digits.
    ASSERT_EQ(nonce.size(), 35u);
    EXPECT_EQ(nonce.substr(0, 3), "v2:");
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    EXPECT_NE(nonce, std::string(find_field(second, "auth_nonce=")));

    const std::uint64_t time = parse_status_uint(find_field(first, "auth_timestamp_ms="), "t");
    EXPECT_GE(time, static_cast<std::uint64_t>(before));
    EXPECT_LE(time, static_cast<std::uint64_t>(unix_time_ms()));

    // The fields are rebuilt from the values that were sent. Options are empty because this viewer
    // set none. Both proofs are then checked through the public verifier rather than the test
    // HMAC.
    const RegistrationSigningFields fields{"viewer", "v1", "h1", nonce, time, ""};
    EXPECT_TRUE(registration_proof_matches(
        "tok", register_v1_signing_text(RegistrationProofKind::shared_token, fields),
        find_field(first, "token_proof=")));
    EXPECT_TRUE(registration_proof_matches(
        "tok", register_v2_signing_text(RegistrationProofKind::shared_token, fields),
        find_field(first, "token_proof_v2=")));
    // A null data() is how find_field reports an absent key, as opposed to a present but empty
    // value. No device proof is written without a device token, and the plain token= line is
    // absent once proofs are sent.
    EXPECT_TRUE(find_field(first, "device_token_proof=").data() == nullptr);
    EXPECT_TRUE(find_field(first, "token=").data() == nullptr);
}

// The options field is empty, so both texts end right after their auth lines. The v1 text stops at
// auth_nonce; only v2 adds auth_timestamp_ms.
TEST(Registration, SigningTextsOfViewerWithoutOptions) {
    const RegistrationSigningFields fields{"viewer", "v1", "h1", "v2:ab", 42, ""};
    EXPECT_EQ(register_v1_signing_text(RegistrationProofKind::shared_token, fields),
              "brenmarlow.register.v1\nkind=shared-token\nrole=viewer\ndevice=v1\ntarget=h1\n"
              "auth_nonce=v2:ab\n");
    EXPECT_EQ(register_v2_signing_text(RegistrationProofKind::device_token, fields),
              "brenmarlow.register.v2\nkind=device-token\nrole=viewer\ndevice=v1\ntarget=h1\n"
              "auth_nonce=v2:ab\nauth_timestamp_ms=42\n");
}

// Swapping two viewer names changes both proofs. This shows the viewers are signed in the order
// given rather than sorted.
TEST(Registration, AllowedViewerOrderIsCoveredByBothProofs) {
    const std::vector<std::string> forward{"a", "b"};
    const std::vector<std::string> backward{"b", "a"};
    RegistrationInputs inputs{.role = "host", .device = "h1", .token = "tok"};
    inputs.allow_viewers = forward;
    const std::string one = encode_registration(inputs, {kNonce, kTime});
    inputs.allow_viewers = backward;
    const std::string two = encode_registration(inputs, {kNonce, kTime});
    EXPECT_NE(find_field(one, "token_proof="), find_field(two, "token_proof="));
    EXPECT_NE(find_field(one, "token_proof_v2="), find_field(two, "token_proof_v2="));
}

TEST(Registration, ProofOverReceivedCodecAliasesAndRepeatsVerifies) {
    // A client that writes an alias and repeats a codec signs those exact lines; the verifier
    // must rebuild them from the received names, not from the deduplicated codec list.
    const std::string options = "video_codec=avc\nvideo_codec=h.264\nvideo_codec=mjpeg\n";
    const std::string signed_text =
        "brenmarlow.register.v1\nkind=shared-token\nrole=viewer\n"
        "device=v1\ntarget=h1\nauth_nonce=v2:ab\n" +
        options;
    const std::string proof = reference_hmac("tok", signed_text);

    const std::vector<std::string> received{"avc", "h.264", "mjpeg"};
    std::string rebuilt;
    // With empty viewer and grant lists, only codec lines are written: one per received name, in
    // order, with aliases and repeats kept as received.
    append_registration_options(rebuilt, {}, {}, received);
    ASSERT_EQ(rebuilt, options);
    const RegistrationSigningFields fields{"viewer", "v1", "h1", "v2:ab", 0, rebuilt};
    EXPECT_TRUE(registration_proof_matches(
        "tok", register_v1_signing_text(RegistrationProofKind::shared_token, fields), proof));

    // Canonical names for the same codecs give a different signed text, so the client's proof must
    // fail to verify against it.
    const std::vector<std::string> canonical{"h264", "jpeg"};
    std::string normalised;
    append_registration_options(normalised, {}, {}, canonical);
    const RegistrationSigningFields normal_fields{"viewer", "v1", "h1", "v2:ab", 0, normalised};
    EXPECT_FALSE(registration_proof_matches(
        "tok", register_v1_signing_text(RegistrationProofKind::shared_token, normal_fields),
        proof));
}

// Only the exact 64-character lowercase hex HMAC under the right key is accepted. Uppercase hex, a
// changed last digit, one digit too few or too many, another key and an empty key are all refused.
TEST(Registration, ProofMatchRefusesMalformedProofs) {
    const std::string text = "brenmarlow.status.v2\n";
    const std::string good = reference_hmac("tok", text);
    std::string upper = good;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string one_digit = good;
    // Sets the last character to 1 if it was 0 and to 0 otherwise, so the result always differs
    // from good.
    one_digit[63] = one_digit[63] == '0' ? '1' : '0';
    EXPECT_TRUE(registration_proof_matches("tok", text, good));
    EXPECT_FALSE(registration_proof_matches("tok", text, upper));
    EXPECT_FALSE(registration_proof_matches("tok", text, one_digit));
    EXPECT_FALSE(registration_proof_matches("tok", text, good.substr(0, 63)));
    EXPECT_FALSE(registration_proof_matches("tok", text, good + "0"));
    EXPECT_FALSE(registration_proof_matches("other", text, good));
    EXPECT_FALSE(registration_proof_matches("", text, good));
}

// From these cases: client_build may be up to 80 bytes and video_codec_probe up to 512. Tab, CR,
// LF, DEL and non-ASCII bytes are refused as non-printable. When both texts are bad, the build's
// error is the one reported.
TEST(Registration, DiagnosticTextsAreCheckedBeforeAnythingIsWritten) {
    struct Case {
        std::string build;
        std::string probe;
        std::string message;  // empty: accepted
    };
    const std::string too_big = "client_build exceeds the registration diagnostic size limit.";
    const std::string build_char = "client_build contains a non-printable character.";
    const std::string probe_char = "video_codec_probe contains a non-printable character.";
    const std::vector<Case> cases{
        {std::string(80, 'b'), std::string(512, 'p'), ""},
        {std::string(81, 'b'), "", too_big},
        {"1.0\t", "", build_char},
        {"1.0\r", "", build_char},
        {"1.0\n", "", build_char},
        {"1.0\x7f", "", build_char},
        {"1.0\xc3\xa9", "", build_char},
        {"", std::string(513, 'p'),
         "video_codec_probe exceeds the registration diagnostic size limit."},
        {"", "h264\rok", probe_char},
        // The build is checked first.
        {std::string(81, 'b'), "\x01", too_big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build + "|" + c.probe);
        // An empty token takes the no-proof path and tok takes the proof path. Both must reach the
        // same verdict, so the checks do not depend on whether proofs are computed.
        for (const std::string_view token : {std::string_view{}, std::string_view{"tok"}}) {
            RegistrationInputs inputs{.role = "host", .device = "h1", .token = token};
            inputs.client_build = c.build;
            inputs.video_codec_probe = c.probe;
            if (c.message.empty()) {
                EXPECT_NO_THROW(encode_registration(inputs));
            } else {
                expect_invalid([&] { encode_registration(inputs); }, c.message);
            }
        }
    }
}

TEST(Registration, InvalidCodecOrMissingNonceIsRefused) {
    // Casting 4 gives a value outside the four named codecs. Encoding must refuse it even though a
    // valid jpeg entry comes first.
    const std::vector<VideoCodec> codecs{VideoCodec::jpeg, static_cast<VideoCodec>(4)};
    RegistrationInputs inputs{.role = "host", .device = "h1", .video_codecs = codecs};
    expect_invalid([&] { encode_registration(inputs); }, "Unknown video codec.");

    RegistrationInputs with_token{.role = "host", .device = "h1", .token = "tok"};
    // A default RegistrationAuth has an empty nonce, and with a token present it must be refused
    // rather than signed.
    expect_invalid([&] { encode_registration(with_token, RegistrationAuth{}); },
                   "Registration auth nonce cannot be empty.");
}

// A missing port defaults to 38580. The host is split at the last colon, so a:b:9 keeps a:b as its
// host, and a bracketed IPv6 host keeps its brackets. Leading zeros read as decimal, so 0080 gives
// 80. A formatted endpoint parses back to the same value.
TEST(Endpoint, ParsesHostAndPort) {
    struct Case {
        std::string text;
        Endpoint expected;
    };
    const std::vector<Case> cases{
        {"relay.example", {"relay.example", 38580}}, {"10.0.0.1:1", {"10.0.0.1", 1}},
        {"10.0.0.1:65535", {"10.0.0.1", 65535}},     {"host:0080", {"host", 80}},
        {"[::1]:38580", {"[::1]", 38580}},           {"a:b:9", {"a:b", 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_endpoint(c.text), c.expected);
    }
    EXPECT_EQ(format_endpoint({"0.0.0.0", 38580}), "0.0.0.0:38580");
    EXPECT_EQ(parse_endpoint(format_endpoint({"relay", 443})), (Endpoint{"relay", 443}));
}

// An empty host or empty port is a shape error. A present port must be plain decimal digits from 1
// to 65535, with no sign or spaces. Values too large for 32 or 64 bits must be refused rather than
// wrapped.
TEST(Endpoint, RefusesMalformedTexts) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The fixed sentence, then the refused value and the range.
    const auto bad_port = [](const std::string& value) {
        return "Invalid endpoint port. \"" + value + "\" is not a number from 1 to 65535.";
    };
    const std::string shape = "Endpoint must use host:port.";
    const std::vector<Case> cases{
        {"", "Endpoint cannot be empty."},
        {":38580", shape},
        {"host:", shape},
        {":", shape},
        {"host:0", bad_port("0")},
        {"host:65536", bad_port("65536")},
        {"host:+80", bad_port("+80")},
        {"host:-1", bad_port("-1")},
        {"host:80 ", bad_port("80 ")},
        {"host: 80", bad_port(" 80")},
        {"host:4294967376", bad_port("4294967376")},  // 2^32 + 80 must not wrap to 80
        {"host:99999999999999999999999", bad_port("99999999999999999999999")},
        {"host:8o", bad_port("8o")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expect_invalid([&] { parse_endpoint(c.text); }, c.message);
    }
}

// Names match only in exact lowercase. jpeg, h264 and hevc each have aliases, while av1 has none.
// Case changes, trailing whitespace, empty text and unknown names give nullopt. Every written name
// must parse back to its own codec.
TEST(VideoCodecNames, WrittenAndAcceptedNames) {
    struct Case {
        std::string_view name;
        std::optional<VideoCodec> codec;
    };
    const std::vector<Case> cases{
        {"jpeg", VideoCodec::jpeg},  {"mjpeg", VideoCodec::jpeg}, {"h264", VideoCodec::h264},
        {"h.264", VideoCodec::h264}, {"avc", VideoCodec::h264},   {"hevc", VideoCodec::hevc},
        {"h265", VideoCodec::hevc},  {"h.265", VideoCodec::hevc}, {"av1", VideoCodec::av1},
        {"H264", std::nullopt},      {"h264 ", std::nullopt},     {"", std::nullopt},
        {"vp9", std::nullopt},       {"av1\r", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(parse_video_codec(c.name), c.codec);
    }
    for (const VideoCodec codec :
         {VideoCodec::jpeg, VideoCodec::h264, VideoCodec::hevc, VideoCodec::av1}) {
        EXPECT_EQ(parse_video_codec(video_codec_name(codec)), codec);
    }
    EXPECT_EQ(video_codec_name(VideoCodec::hevc), "hevc");
    // The same out-of-range value refused at encoding must also be refused when naming it.
    expect_invalid([] { video_codec_name(static_cast<VideoCodec>(4)); }, "Unknown video codec.");
}

}  // namespace
}  // namespace brenmarlow::protocol
