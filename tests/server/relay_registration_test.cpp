/*
 * Tests the relay's registration handling: parse_registration turns newline-separated key=value
 * text into a RelayRegistration, has_optional_registration_fields detects proof fields, and the
 * verify functions check proofs against shared, device and agent-control secrets. Expected proofs
 * are computed independently with reference_hmac over signing texts written out by hand (header,
 * v1_text, v2_text, agent_payload), so any change in how the relay builds its signing text fails
 * these tests. signed_payload is the shared fixture carrying version-1 and version-2 proofs for
 * both secrets, and the proof tests derive tampered copies from it.
 */
#include "server/relay_registration.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/registration.h"
#include "protocol/video_codec.h"
#include "tests/support/test_support.h"

namespace brenmarlow::server {
namespace {

using protocol::VideoCodec;

using test_support::reference_hmac;

// Upper-cases only the letters a to f, turning a lower-case hex proof into its upper-case spelling
// and leaving other characters alone.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

const std::string shared_secret = "relay-secret";
const std::string device_secret = "device-secret";
// The v2: prefix marks a version-2 nonce; a later test shows that plain v2 without the colon is
// read as version 1.
const std::string nonce_v2 = "v2:00112233445566778899aabbccddeeff";
const std::string stamp = "1700000000123";

// A viewer that lists a codec alias and a repeated codec, as some clients send them; the
// signing texts are written out by hand over the lines as sent.
const std::string option_lines =
    "allow_viewer=z\nallow_viewer=a\ngrant_input=g1\n"
    "video_codec=avc\nvideo_codec=h264\nvideo_codec=mjpeg\n";

// Common start of every signing text: a versioned first line, the kind (shared-token or
// device-token), then role, device, target and nonce, each line ending in a newline. Role, device
// and target are fixed to match signed_payload.
std::string header(std::string_view version, std::string_view kind, std::string_view nonce) {
    return "brenmarlow.register." + std::string(version) + "\nkind=" + std::string(kind) +
           "\nrole=viewer\ndevice=v1\ntarget=h1\nauth_nonce=" + std::string(nonce) + "\n";
}

// Version 1 signs the header followed directly by the option lines as sent.
std::string v1_text(std::string_view kind, std::string_view nonce) {
    return header("v1", kind, nonce) + option_lines;
}

// Version 2 puts the timestamp line between the nonce and the option lines, and always uses
// nonce_v2.
std::string v2_text(std::string_view kind) {
    return header("v2", kind, nonce_v2) + "auth_timestamp_ms=" + stamp + "\n" + option_lines;
}

// Carries four proofs: versions 1 and 2 for the shared secret and for the device secret. The
// version-1 proofs are also computed over nonce_v2, so both versions sign the same nonce. There is
// no plain token line.
std::string signed_payload() {
    return "role=viewer\ndevice=v1\ntarget=h1\nauth_nonce=" + nonce_v2 +
           "\nauth_timestamp_ms=" + stamp +
           "\ntoken_proof=" + reference_hmac(shared_secret, v1_text("shared-token", nonce_v2)) +
           "\ntoken_proof_v2=" + reference_hmac(shared_secret, v2_text("shared-token")) +
           "\ndevice_token_proof=" +
           reference_hmac(device_secret, v1_text("device-token", nonce_v2)) +
           "\ndevice_token_proof_v2=" + reference_hmac(device_secret, v2_text("device-token")) +
           "\n" + option_lines;
}

// Passes only on std::invalid_argument with exactly this message; a parse that succeeds records a
// failure, and any other exception type propagates out of the test.
void expect_invalid(const std::string& payload, const std::string& message) {
    try {
        parse_registration(payload);
        ADD_FAILURE() << "expected std::invalid_argument: " << message;
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(error.what(), message);
    }
}

TEST(ParseRegistration, ReadsFieldsAsReceived) {
    // The first role line wins, empty allow_viewer values are kept, the last line needs no
    // newline, and the unknown key does not make parsing fail.
    const RelayRegistration r = parse_registration(
        "role=host\nrole=viewer\ndevice=d1\ntarget=\ntoken=t\nallow_viewer=a\n"
        "allow_viewer=\nallow_viewer=b\ngrant_input=g\ndevice_token=dt\nauth_nonce=\n"
        "token_proof=p\nauth_timestamp_ms=\nvideo_codec=h.265\nvideo_codec=jpeg\n"
        "video_codec=hevc\nagent_control_version=4294967295\nclient_build=" +
        std::string(80, 'x') + "\nvideo_codec_probe=probe ok\nunknown=1");
    EXPECT_EQ(r.role, "host");
    EXPECT_EQ(r.device, "d1");
    EXPECT_EQ(r.token, "t");
    EXPECT_EQ(r.allow_viewer, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(r.grant_input, std::vector<std::string>{"g"});
    EXPECT_EQ(r.device_token, "dt");
    EXPECT_TRUE(r.session_id.empty());
    // h.265 and hevc both become hevc, so only two codecs remain while video_codec_names keeps all
    // three spellings as sent.
    EXPECT_EQ(r.video_codecs, (std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::jpeg}));
    EXPECT_EQ(r.video_codec_names, (std::vector<std::string>{"h.265", "jpeg", "hevc"}));
    // Present but empty lines still count as present.
    EXPECT_TRUE(r.has_auth_nonce);
    EXPECT_TRUE(r.has_auth_timestamp_ms);
    // An empty timestamp parses as 0 and still marks the field as present.
    EXPECT_EQ(r.auth_timestamp_ms, 0u);
    EXPECT_TRUE(r.has_token_proof);
    EXPECT_FALSE(r.has_device_token_proof);
    EXPECT_FALSE(r.has_token_proof_v2);
    EXPECT_TRUE(r.has_agent_control_version);
    // 4294967295 is the largest 32-bit unsigned value and is accepted; one more is refused in the
    // next test.
    EXPECT_EQ(r.agent_control_version, 4294967295u);
    EXPECT_FALSE(r.has_agent_control_capability_proof);
    // 80 characters are accepted and 81 are refused below, so 80 is the client_build limit.
    EXPECT_EQ(r.client_build.size(), 80u);
    EXPECT_EQ(r.video_codec_probe, "probe ok");
    // "device_token_proof=" does not begin with "device_token=", nor "token_proof_v2=" with
    // "token_proof=".
    const RelayRegistration proofs_only =
        parse_registration("device_token_proof=x\ntoken_proof_v2=y\n");
    // Keys are matched whole up to the equals sign, so these proof lines fill neither device_token
    // nor token_proof.
    EXPECT_TRUE(proofs_only.device_token.empty());
    EXPECT_TRUE(proofs_only.token_proof.empty());
    EXPECT_FALSE(proofs_only.has_token_proof);
}

// Empty codec lines are refused like unknown ones. Timestamps reject a sign, a leading space and
// values beyond 64 bits, agent_control_version rejects values beyond 32 bits, the probe limit is
// 512 characters, and tab, carriage return and DEL count as non-printable.
TEST(ParseRegistration, RefusesBadFieldsInOrder) {
    const struct {
        std::string payload;
        std::string message;
    } cases[] = {
        {"video_codec=vp9\n", "Invalid registration field: video_codec"},
        {"video_codec=\n", "Invalid registration field: video_codec"},
        {"auth_timestamp_ms=-1\n", "Invalid status field: auth_timestamp_ms"},
        {"auth_timestamp_ms=18446744073709551616\n", "Invalid status field: auth_timestamp_ms"},
        {"auth_timestamp_ms= 1\n", "Invalid status field: auth_timestamp_ms"},
        {"agent_control_version=4294967296\n", "Invalid status field: agent_control_version"},
        {"client_build=" + std::string(81, 'x'),
         "client_build exceeds the registration "
         "diagnostic size limit."},
        {"client_build=a\tb\n", "client_build contains a non-printable character."},
        {"client_build=a\r\n", "client_build contains a non-printable character."},
        {"video_codec_probe=" + std::string(513, 'x'),
         "video_codec_probe exceeds the registration diagnostic size limit."},
        {"video_codec_probe=\x7f\n", "video_codec_probe contains a non-printable character."},
        // The first failing check in reading order wins.
        {"client_build=\t\nagent_control_version=x\nauth_timestamp_ms=x\nvideo_codec=x\n",
         "Invalid registration field: video_codec"},
        {"client_build=\t\nagent_control_version=x\nauth_timestamp_ms=x\n",
         "Invalid status field: auth_timestamp_ms"},
        {"video_codec_probe=\t\nclient_build=\t\nagent_control_version=x\n",
         "Invalid status field: agent_control_version"},
        {"video_codec_probe=" + std::string(513, 'x') + "\nclient_build=\t\n",
         "client_build contains a non-printable character."},
    };
    // The last four cases fix a precedence that ignores line position: video_codec, then
    // auth_timestamp_ms, then agent_control_version, then client_build, then video_codec_probe.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        expect_invalid(c.payload, c.message);
    }
}

// device_token and the agent-control fields do not count as optional proof fields; each nonce,
// timestamp and proof field counts even when its value is empty.
TEST(RegistrationFields, OptionalProofFieldsAreDetected) {
    const struct {
        std::string payload;
        bool expected;
    } cases[] = {
        {"role=host\ndevice=d\ntoken=t\ndevice_token=x\n", false},
        {"agent_control_version=1\nagent_control_capability_proof=p\n", false},
        {"auth_nonce=\n", true},
        {"token_proof=\n", true},
        {"device_token_proof=\n", true},
        {"auth_timestamp_ms=\n", true},
        {"token_proof_v2=\n", true},
        {"device_token_proof_v2=\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(has_optional_registration_fields(parse_registration(c.payload)), c.expected);
    }
    // Values set without their presence flags, as a record built by hand may carry them.
    RelayRegistration r;
    // A nonzero value counts on its own, with has_auth_timestamp_ms left unset.
    r.auth_timestamp_ms = 1;
    EXPECT_TRUE(has_optional_registration_fields(r));
    r = RelayRegistration{};
    // The same holds for a non-empty proof string without its flag.
    r.device_token_proof_v2 = "x";
    EXPECT_TRUE(has_optional_registration_fields(r));
}

TEST(RegistrationProofs, VersionTwoProofsOverReceivedLinesVerify) {
    const RelayRegistration r = parse_registration(signed_payload());
    // Each secret verifies only its own kind of proof, and an empty secret fails even though the
    // payload carries proofs.
    EXPECT_TRUE(verify_shared_token_proof(r, shared_secret));
    EXPECT_TRUE(verify_device_token_proof(r, device_secret));
    EXPECT_FALSE(verify_shared_token_proof(r, device_secret));
    EXPECT_FALSE(verify_device_token_proof(r, shared_secret));
    EXPECT_FALSE(verify_shared_token_proof(r, ""));
}

TEST(RegistrationProofs, ClientWrittenRepeatedCodecVerifies) {
    const std::vector<std::string> viewers{"a"};
    const std::vector<VideoCodec> codecs{VideoCodec::h264, VideoCodec::jpeg, VideoCodec::h264};
    protocol::RegistrationInputs inputs;
    inputs.role = "viewer";
    inputs.device = "v1";
    inputs.target = "h1";
    inputs.token = shared_secret;
    inputs.device_token = device_secret;
    inputs.allow_viewers = viewers;
    inputs.video_codecs = codecs;
    // The encoder is given h264 twice; the parsed record keeps two distinct codecs, and the proofs
    // the encoder wrote from token and device_token still verify against it.
    const RelayRegistration r = parse_registration(protocol::encode_registration(inputs));
    EXPECT_EQ(r.video_codecs.size(), 2u);
    EXPECT_TRUE(verify_shared_token_proof(r, shared_secret));
    EXPECT_TRUE(verify_device_token_proof(r, device_secret));
}

TEST(RegistrationProofs, TamperedOrInconsistentProofsFail) {
    const std::string good = signed_payload();
    // Each edit must find its text, checked with EXPECT_NE, and only the first occurrence is
    // replaced.
    const auto replace = [&](std::string_view from, std::string_view to) {
        std::string payload = good;
        const std::size_t at = payload.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        payload.replace(at, from.size(), to);
        return payload;
    };
    const std::string proof_v1 = reference_hmac(shared_secret, v1_text("shared-token", nonce_v2));
    const std::string proof_v2 = reference_hmac(shared_secret, v2_text("shared-token"));
    // Sixty-four zeros, the length of a proof, in valid lower-case hex.
    const std::string wrong = std::string(64, '0');

    const struct {
        const char* name;
        std::string payload;
    } cases[] = {
        {"wrong v1 beside right v2", replace("token_proof=" + proof_v1, "token_proof=" + wrong)},
        {"wrong v2", replace("token_proof_v2=" + proof_v2, "token_proof_v2=" + wrong)},
        {"upper-case v1", replace(proof_v1, upper(proof_v1))},
        {"upper-case v2", replace(proof_v2, upper(proof_v2))},
        {"short v1", replace(proof_v1, proof_v1.substr(1))},
        {"v2 line missing", replace("token_proof_v2=" + proof_v2 + "\n", "")},
        {"timestamp missing", replace("auth_timestamp_ms=" + stamp + "\n", "")},
        {"timestamp zero", replace("auth_timestamp_ms=" + stamp, "auth_timestamp_ms=0")},
        {"timestamp changed", replace("auth_timestamp_ms=" + stamp, "auth_timestamp_ms=1")},
        {"nonce missing", replace("auth_nonce=" + nonce_v2 + "\n", "")},
        {"target changed", replace("target=h1", "target=h2")},
        {"allow list reordered",
         replace("allow_viewer=z\nallow_viewer=a", "allow_viewer=a\nallow_viewer=z")},
        {"codec line renamed", replace("video_codec=avc", "video_codec=h264")},
    };
    // Every edit must make the shared-token check fail. A v1 proof that is present must verify
    // even beside a good v2, hex is compared case-sensitively and at full length, and dropping the
    // v2 line, timestamp or nonce breaks the proof. A zero or changed timestamp is refused, and
    // allow_viewer order and codec spellings are signed as sent, so rewriting avc to h264 fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(verify_shared_token_proof(parse_registration(c.payload), shared_secret));
    }
}

TEST(RegistrationProofs, VersionOneProofsRefuseVersionTwoMaterial) {
    // "v2" without the colon is a version-1 nonce.
    for (const std::string nonce : {"n-1", "v2"}) {
        SCOPED_TRACE(nonce);
        const std::string base =
            "role=viewer\ndevice=v1\ntarget=h1\nauth_nonce=" + nonce +
            "\ntoken_proof=" + reference_hmac(shared_secret, v1_text("shared-token", nonce)) +
            "\ndevice_token_proof=" +
            reference_hmac(device_secret, v1_text("device-token", nonce)) + "\n" + option_lines;
        const RelayRegistration r = parse_registration(base);
        EXPECT_TRUE(verify_shared_token_proof(r, shared_secret));
        EXPECT_TRUE(verify_device_token_proof(r, device_secret));

        for (const std::string& extra : std::vector<std::string>{
                 "auth_timestamp_ms=\n", "auth_timestamp_ms=5\n", "token_proof_v2=\n",
                 "device_token_proof_v2=" + std::string(64, 'a') + "\n"}) {
            SCOPED_TRACE(extra);
            const RelayRegistration downgraded = parse_registration(base + extra);
            EXPECT_FALSE(verify_shared_token_proof(downgraded, shared_secret));
            EXPECT_FALSE(verify_device_token_proof(downgraded, device_secret));
        }
    }
}

TEST(RegistrationProofs, HandBuiltRecordSignsCanonicalCodecNames) {
    // With no received codec names and no option lists, the verifier signs the codec under its
    // canonical name h264, and only that one line follows the header.
    RelayRegistration r;
    r.role = "viewer";
    r.device = "v1";
    r.target = "h1";
    r.auth_nonce = "n-1";
    r.video_codecs = {VideoCodec::h264};
    r.token_proof =
        reference_hmac(shared_secret, header("v1", "shared-token", "n-1") + "video_codec=h264\n");
    EXPECT_TRUE(verify_shared_token_proof(r, shared_secret));
}

// The signing text is fixed to role=host, an empty target and version 3 whatever the arguments
// are, so another role makes the payload differ from what was signed; extra is appended after the
// proof line.
std::string agent_payload(std::string_view secret, std::string_view role = "host",
                          std::string_view extra = "") {
    const std::string text =
        "brenmarlow.register.agent-control.v1\nrole=host\ndevice=h1\ntarget=\nauth_nonce=" +
        nonce_v2 + "\nauth_timestamp_ms=" + stamp + "\nagent_control_version=3\n";
    return "role=" + std::string(role) + "\ndevice=h1\ntarget=\nauth_nonce=" + nonce_v2 +
           "\nauth_timestamp_ms=" + stamp +
           "\nagent_control_version=3\nagent_control_capability_proof=" +
           reference_hmac(secret, text) + "\n" + std::string(extra);
}

TEST(AgentControlProof, ChecksVersionAndProof) {
    const auto check = [](const std::string& payload, std::string_view token) {
        return verify_agent_control_capability_proof(parse_registration(payload), token);
    };
    EXPECT_TRUE(check(agent_payload(shared_secret), shared_secret));
    EXPECT_FALSE(check(agent_payload(device_secret), shared_secret));
    EXPECT_FALSE(check(agent_payload(shared_secret, "viewer"), shared_secret));

    std::string payload = agent_payload(shared_secret);
    // 23 is the length of agent_control_version=3; the version becomes 4 without signing again.
    payload.replace(payload.find("agent_control_version=3"), 23, "agent_control_version=4");
    EXPECT_FALSE(check(payload, shared_secret));
    payload = agent_payload(shared_secret);
    // 18 is the length of auth_timestamp_ms=, so the whole timestamp line becomes
    // auth_timestamp_ms=0.
    payload.replace(payload.find("auth_timestamp_ms=" + stamp), 18 + stamp.size(),
                    "auth_timestamp_ms=0");
    EXPECT_FALSE(check(payload, shared_secret));
    const std::string proof =
        parse_registration(agent_payload(shared_secret)).agent_control_capability_proof;
    payload = agent_payload(shared_secret);
    // The right proof spelled in upper case is refused.
    payload.replace(payload.find(proof), proof.size(), upper(proof));
    EXPECT_FALSE(check(payload, shared_secret));

    // Without a shared token the relay accepts the version only when no proof is sent.
    EXPECT_TRUE(check("role=host\nagent_control_version=1\n", ""));
    // With no shared token, any proof line, even an empty one, is refused; so are version 0, an
    // empty version and a missing version line.
    EXPECT_FALSE(
        check("role=host\nagent_control_version=1\nagent_control_capability_proof=\n", ""));
    EXPECT_FALSE(check("role=host\nagent_control_version=0\n", ""));
    EXPECT_FALSE(check("role=host\nagent_control_version=\n", ""));
    EXPECT_FALSE(check("role=host\n", ""));
}

TEST(RegistrationToken, SharedAndDeviceTokensPlainOrProven) {
    // v1 maps to device_secret and blank to an empty device token; any other device is unmapped
    // and is checked only against the shared token.
    const DeviceTokenMap devices{{"v1", device_secret}, {"blank", ""}};
    const struct {
        const char* name;
        std::string shared;
        std::string payload;
        bool expected;
    } cases[] = {
        {"plain shared token, unmapped device", "s", "device=d\ntoken=s\n", true},
        {"wrong plain token", "s", "device=d\ntoken=x\n", false},
        {"plain token of another length", "s", "device=d\ntoken=ss\n", false},
        {"both empty", "", "device=d\ntoken=\n", true},
        {"plain token beside a proof field", "s", "device=d\ntoken=s\nauth_nonce=\n", false},
        {"mapped device, right plain token", "s",
         "device=v1\ntoken=s\ndevice_token=" + device_secret + "\n", true},
        {"mapped device, wrong plain token", "s", "device=v1\ntoken=s\ndevice_token=x\n", false},
        {"mapped device, no device token", "s", "device=v1\ntoken=s\n", false},
        {"mapped to empty token, none sent", "s", "device=blank\ntoken=s\n", true},
        {"proofs for both", shared_secret, signed_payload(), true},
        {"proofs, wrong shared token", "other", signed_payload(), false},
    };
    // A plain token must match exactly, and any proof field, even an empty auth_nonce, stops
    // plain-token acceptance. A mapped device also needs its plain device_token, a device mapped
    // to empty needs none, and signed_payload verifies with its proofs alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify_registration_token(c.shared, devices, parse_registration(c.payload)),
                  c.expected);
    }

    // A device-token proof field decides, even beside a right plain device token.
    std::string payload = signed_payload();
    // The correct plain device token is appended after the proofs.
    payload += "device_token=" + device_secret + "\n";
    // 19 is the length of device_token_proof=, and its first occurrence is the version-1 line, so
    // its 64 proof characters are overwritten with zeros.
    const std::size_t at = payload.find("device_token_proof=") + 19;
    payload.replace(at, 64, std::string(64, '0'));
    // The broken proof makes verification fail even though the plain device token is correct.
    EXPECT_FALSE(verify_registration_token(shared_secret, devices, parse_registration(payload)));
}

TEST(RelayRegistrationValue, MoveLeavesNoTokenBehind) {
    RelayRegistration source = parse_registration("token=t0k3n\ndevice_token=d3v\nrole=host\n");
    // The copy is taken before the move, so it keeps its own token.
    RelayRegistration copy = source;
    RelayRegistration moved = std::move(source);
    EXPECT_EQ(copy.token, "t0k3n");
    EXPECT_EQ(moved.token, "t0k3n");
    EXPECT_EQ(moved.device_token, "d3v");
    EXPECT_EQ(moved.role, "host");
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from value is wiped on purpose.
    EXPECT_TRUE(source.token.empty());
    // Both secrets read empty in the moved-from value, which the test requires instead of relying
    // on whatever std::string's move leaves.
    EXPECT_TRUE(source.device_token.empty());
}

}  // namespace
}  // namespace brenmarlow::server
