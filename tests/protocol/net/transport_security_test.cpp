/*
 * Tests the encrypted-frame layer: per-direction key derivation from a shared secret, the sealed
 * envelope's layout and the order of its checks, and the receive rules of the three encryption
 * modes. A fixed sealed heartbeat pins the opener to a known answer. Most later tests lean on that
 * anchor, checking the sealer by opening its output. Socket tests run both ends over a loopback
 * pair from `connect_pair`, so each send is read back on the other end of the same pair. They
 * compare raw frames with opened ones, and plain sends with secured ones.
 */
#include "protocol/net/transport_security.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "protocol/crypto/encoding.h"
#include "tests/support/loopback_pair.h"

namespace brenmarlow::net {
namespace {

using protocol::Bytes;
using protocol::Frame;
using protocol::MessageType;
using Mode = TransportEncryptionMode;

// Computed independently of this code from the key and envelope definitions.
constexpr std::string_view secret = "lan-relay-transport-secret";
// Expected hex of the key for the client-to-server context. The server-to-client key below
// differs, so each direction has its own key.
constexpr std::string_view client_key_hex =
    "c6ea53e1af053783706aab0de12a704447b811e53701a37a866c23bb013205dc";
constexpr std::string_view server_key_hex =
    "54f80502f4fd014e52098024f8a903194321485e6e13fac2dad03899bb707bbf";
// Plaintext of the known-answer vector: 14 + 24 = 38 bytes. Each 82-byte envelope size and the
// ciphertext-length case 39 in the header test follow from this length.
constexpr std::string_view heartbeat_text = "device=host-1\ntimestamp=1700000000000\n";
// Heartbeat sealed client-to-server with the nonce 00 01 .. 0b.
constexpr std::string_view sealed_heartbeat_hex =
    "424d4531010005000c00100026000000"
    "000102030405060708090a0b"
    "51d4809080b38579a8c1dd85f59e421c"
    "f884913a30b6a5ca43159b2e93b2a530d88e95b0768d309771bb7a63b6e02f3c1d1e920b0a21";

// Exact refusal texts the code under test must produce. Tests compare whole strings, so any
// wording change breaks them.
constexpr std::string_view encrypted_disabled_text =
    "Brenmarlow transport encryption is disabled but received encrypted frame.";
constexpr std::string_view plaintext_required_text =
    "Brenmarlow transport encryption required but received plaintext frame.";
constexpr std::string_view invalid_envelope_text = "Invalid encrypted Brenmarlow payload.";
constexpr std::string_view authentication_text = "encrypted payload authentication failed.";
constexpr std::string_view too_large_text = "Brenmarlow frame exceeds maximum payload size.";

// Runs `call` and returns the `what()` text of an `Exception`. Any other `std::exception`, or no
// exception at all, records a non-fatal failure and yields an empty string, so the caller's
// comparison fails too.
template <typename Exception, typename Call>
std::string thrown_message(Call&& call) {
    try {
        call();
    } catch (const Exception& error) {
        return error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected exception type: " << error.what();
        return {};
    }
    ADD_FAILURE() << "no exception";
    return {};
}

Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Decoded fresh on each call, so a test may tamper with or resize its copy without affecting
// others.
Bytes sealed_heartbeat() { return protocol::from_hex(sealed_heartbeat_hex); }

// Builds settings that own copies of the secret and the given direction context. The mode decides
// which frames the receive side accepts.
TransportSecurity security(Mode mode, std::string_view context) {
    return TransportSecurity(mode, std::string(secret), std::string(context));
}

using test_support::connect_pair;
using test_support::ConnectedPair;

TEST(TransportKey, EachDirectionHasItsOwnKeyFromTheSecret) {
    EXPECT_EQ(protocol::to_hex(protocol::derive_transport_key(secret, client_to_server_context)),
              client_key_hex);
    EXPECT_EQ(protocol::to_hex(protocol::derive_transport_key(secret, server_to_client_context)),
              server_key_hex);
    // An empty secret is refused by the key derivation itself, before any context is used.
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [] { protocol::derive_transport_key("", client_to_server_context); }),
              "encryption secret cannot be empty.");
}

TEST(Envelope, OpensAKnownSealedFrameOnlyWithItsSecretAndDirection) {
    Frame opened = protocol::decrypt_frame(sealed_heartbeat(), secret, client_to_server_context);
    EXPECT_EQ(opened.message_type(), MessageType::heartbeat);
    EXPECT_EQ(opened.payload, text_bytes(heartbeat_text));

    // The same bytes opened with the other direction's context fail authentication. The direction
    // is therefore bound into the seal, not just into the header.
    EXPECT_EQ(thrown_message<std::invalid_argument>([] {
                  protocol::decrypt_frame(sealed_heartbeat(), secret, server_to_client_context);
              }),
              authentication_text);
    EXPECT_EQ(thrown_message<std::invalid_argument>([] {
                  protocol::decrypt_frame(sealed_heartbeat(), "another-secret",
                                          client_to_server_context);
              }),
              authentication_text);
}

// Each envelope is a 16-byte header, a 12-byte nonce and the ciphertext, with a 16-byte trailer.
// That makes the overhead 44 bytes, so 38 bytes of heartbeat seal to 82.
TEST(Envelope, SealsWithTheDocumentedLayoutAndAFreshNonceEachTime) {
    Bytes payload = text_bytes(heartbeat_text);
    Bytes first = protocol::encrypt_frame(5, payload, secret, client_to_server_context);
    Bytes second = protocol::encrypt_frame(5, payload, secret, client_to_server_context);

    ASSERT_EQ(first.size(), 44 + payload.size());
    // Only the header must equal the vector. The nonce is random and the rest depends on it, so
    // those bytes differ between seals.
    Bytes expected_header = sealed_heartbeat();
    expected_header.resize(16);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 16), expected_header);
    // Two seals of identical input must use different nonces, found at bytes 16 through 27.
    EXPECT_NE(Bytes(first.begin() + 16, first.begin() + 28),
              Bytes(second.begin() + 16, second.begin() + 28));
    // The opener is pinned by the known-answer vector above, so this checks key, additional
    // data and field order of the sealing side.
    EXPECT_EQ(protocol::decrypt_frame(first, secret, client_to_server_context).payload, payload);

    // Sealing an empty payload still yields a full 44-byte envelope, and opening it gives back
    // type 11 with an empty payload.
    Bytes empty = protocol::encrypt_frame(11, {}, secret, server_to_client_context);
    ASSERT_EQ(empty.size(), 44u);
    Frame opened = protocol::decrypt_frame(empty, secret, server_to_client_context);
    EXPECT_EQ(opened.message_type(), MessageType::status_request);
    EXPECT_TRUE(opened.payload.empty());

    // The additional data is the version line, the context, a newline, then the 16 header bytes.
    // Sealer and opener must build it identically, or every open fails authentication.
    Bytes aad = protocol::encrypted_frame_aad(expected_header, "ctx");
    Bytes expected_aad = text_bytes("brenmarlow.encrypted-frame.v1\nctx\n");
    expected_aad.insert(expected_aad.end(), expected_header.begin(), expected_header.end());
    EXPECT_EQ(aad, expected_aad);
}

TEST(Envelope, AnyChangedByteIsRefused) {
    const Bytes original = sealed_heartbeat();
    for (std::size_t i = 0; i < original.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes tampered = original;
        // Flips only the lowest bit of one byte, so each byte of the envelope is tested once.
        tampered[i] ^= 0x01;
        std::string message = thrown_message<std::invalid_argument>(
            [&] { protocol::decrypt_frame(tampered, secret, client_to_server_context); });
        // Bytes from 16 on are nonce, ciphertext and trailer, so a change there is caught only by
        // authentication. A flipped bit at offset 6 still passes the header check, but the header
        // is part of the additional data, so authentication fails. Every other header change is
        // refused as a malformed envelope.
        if (i >= 16 || i == 6) {
            EXPECT_EQ(message, authentication_text);
        } else {
            EXPECT_EQ(message, invalid_envelope_text);
        }
    }
}

TEST(Envelope, MalformedHeadersAreRefusedBeforeAnyKeyIsDerived) {
    struct Case {
        const char* name;
        // Bytes 3, 4, 6, 8, 10 and 12 are the fields named in each case: magic, version, inner
        // type, nonce length, tag length and ciphertext length.
        std::size_t offset;  // byte to overwrite, or npos
        std::uint8_t value;
        int size_change;
    };
    constexpr std::size_t none = std::string::npos;
    const Case cases[] = {
        {"magic", 3, '2', 0},
        {"version 2", 4, 2, 0},
        {"inner type 14", 6, 14, 0},
        {"inner type 0", 6, 0, 0},
        {"inner type 28", 6, 28, 0},
        {"nonce length 11", 8, 11, 0},
        {"tag length 15", 10, 15, 0},
        {"ciphertext length one more", 12, 39, 0},
        {"one trailing byte", none, 0, 1},
        {"one byte short", none, 0, -1},
        {"shorter than the header", none, 0, 15 - 82},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes envelope = sealed_heartbeat();
        if (c.offset != none) {
            envelope[c.offset] = c.value;
        }
        // Size changes go through `int` so that negative changes shrink the buffer; for example 82
        // + (-1) = 81.
        envelope.resize(
            static_cast<std::size_t>(static_cast<int>(envelope.size()) + c.size_change));
        // An empty secret would fail differently if the key were derived first.
        EXPECT_EQ(thrown_message<std::invalid_argument>(
                      [&] { protocol::decrypt_frame(envelope, "", client_to_server_context); }),
                  invalid_envelope_text);
    }
}

// The checks run in a fixed order. An empty context is reported even when the type and secret are
// also bad. An unknown type is reported even with an empty secret. Only a valid type and context
// reach the secret check.
TEST(Envelope, ArgumentsAreCheckedContextFirstThenTypeThenSecret) {
    const std::string context_text = "Encrypted Brenmarlow payload context cannot be empty.";
    EXPECT_EQ(
        thrown_message<std::invalid_argument>([] { protocol::encrypt_frame(14, {}, "", ""); }),
        context_text);
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [] { protocol::decrypt_frame(sealed_heartbeat(), secret, ""); }),
              context_text);
    // Types 0, 14 and 28 are refused as unknown; the header test refuses the same three values.
    for (std::uint16_t type : {std::uint16_t{0}, std::uint16_t{14}, std::uint16_t{28}}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(thrown_message<std::invalid_argument>(
                      [&] { protocol::encrypt_frame(type, {}, "", client_to_server_context); }),
                  "Unknown Brenmarlow message type.");
    }
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [] { protocol::encrypt_frame(5, {}, "", client_to_server_context); }),
              "encryption secret cannot be empty.");
}

// A key derived once must seal and open exactly what the per-frame derivation does, in both
// directions of use, so that peers on either path read each other.
TEST(KeyedTransport, SealsAndOpensTheSameEnvelopesAsThePerFrameKey) {
    // A `TransportKey` derives its key once. Its bytes must equal the per-frame derivation for the
    // same secret and context.
    const protocol::TransportKey client_key(secret, client_to_server_context);
    const protocol::TransportKey server_key(secret, server_to_client_context);
    EXPECT_EQ(protocol::to_hex(client_key.bytes()), client_key_hex);
    EXPECT_EQ(protocol::to_hex(server_key.bytes()), server_key_hex);

    Frame known = protocol::decrypt_frame(sealed_heartbeat(), client_key);
    EXPECT_EQ(known.message_type(), MessageType::heartbeat);
    EXPECT_EQ(known.payload, text_bytes(heartbeat_text));
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { protocol::decrypt_frame(sealed_heartbeat(), server_key); }),
              authentication_text);

    // Sizes 0, 38 and 70000 are used. The last one needs more than 16 bits for its length, so
    // envelopes built both ways must agree beyond small payloads.
    for (const Bytes& payload : {Bytes{}, text_bytes(heartbeat_text), Bytes(70000, 0xa5)}) {
        SCOPED_TRACE(payload.size());
        Bytes keyed = protocol::encrypt_frame(7, payload, server_key);
        Bytes per_frame = protocol::encrypt_frame(7, payload, secret, server_to_client_context);
        ASSERT_EQ(keyed.size(), per_frame.size());
        // Only the headers are compared, because the nonces, and with them the ciphertexts,
        // differ.
        EXPECT_EQ(Bytes(keyed.begin(), keyed.begin() + 16),
                  Bytes(per_frame.begin(), per_frame.begin() + 16));
        EXPECT_EQ(protocol::decrypt_frame(keyed, secret, server_to_client_context).payload,
                  payload);
        Frame opened = protocol::decrypt_frame(per_frame, server_key);
        EXPECT_EQ(opened.type, 7);
        EXPECT_EQ(opened.payload, payload);
    }

    // Changing the last byte of a sealed frame must fail authentication through the keyed opener,
    // just as with the per-frame key.
    Bytes tampered = protocol::encrypt_frame(5, text_bytes("x"), client_key);
    tampered.back() ^= 0x01;
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { protocol::decrypt_frame(tampered, client_key); }),
              authentication_text);
    // Twenty bytes are shorter than header plus nonce plus trailer, so the frame is refused as
    // malformed before any authentication.
    tampered.resize(20);
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { protocol::decrypt_frame(tampered, client_key); }),
              invalid_envelope_text);
    EXPECT_EQ(
        thrown_message<std::invalid_argument>([&] { protocol::encrypt_frame(14, {}, client_key); }),
        "Unknown Brenmarlow message type.");
}

TEST(KeyedTransport, RefusesWhatThePerFrameKeyRefusesAndWipesTheKeyItLetsGo) {
    // Constructing a key checks the context before the secret, in the same order as
    // `encrypt_frame`.
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { protocol::TransportKey("", ""); }),
              "Encrypted Brenmarlow payload context cannot be empty.");
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [] { protocol::TransportKey("", client_to_server_context); }),
              "encryption secret cannot be empty.");

    // After a move the source still holds 32 bytes, and all of them must be zero. A moved-from key
    // must not keep a usable copy.
    protocol::TransportKey original(secret, client_to_server_context);
    protocol::TransportKey moved = std::move(original);
    EXPECT_EQ(protocol::to_hex(moved.bytes()), client_key_hex);
    EXPECT_EQ(original.bytes().size(), 32u);
    for (std::uint8_t byte : original.bytes()) EXPECT_EQ(byte, 0);

    // The key bytes live inside the record, so its storage can be read after it is gone.
    std::optional<protocol::TransportKey> held(std::in_place, secret, client_to_server_context);
    const std::uint8_t* storage = held->bytes().data();
    held.reset();
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(storage[i], 0) << i;
}

TEST(KeyedTransport, ConnectionWithKeysDerivedOnceTalksToOneDerivingPerFrame) {
    ConnectedPair pair = connect_pair();
    // The relay wraps its settings in `KeyedTransportSecurity`, which derives the key once. The
    // client derives per frame, so each direction tests one path against the other.
    const KeyedTransportSecurity relay_send(security(Mode::required, server_to_client_context));
    const KeyedTransportSecurity relay_receive(security(Mode::required, client_to_server_context));
    TransportSecurity client_send = security(Mode::optional, client_to_server_context);
    TransportSecurity client_receive = security(Mode::optional, server_to_client_context);

    send_secured_frame(pair.server, MessageType::error, text_bytes("host_offline"), 1000,
                       relay_send);
    // Reading without the security layer shows the wire frame is of type encrypted, not the error
    // type that was sent.
    Frame raw = receive_frame_until(pair.client, 1000, 1024);
    EXPECT_EQ(raw.message_type(), MessageType::encrypted);
    EXPECT_EQ(open_received_frame(raw, client_receive).payload, text_bytes("host_offline"));

    send_secured_frame(pair.client, MessageType::heartbeat, text_bytes(heartbeat_text), 1000,
                       client_send);
    Frame opened = open_received_frame(receive_frame_until(pair.server, 1000, 1024), relay_receive);
    EXPECT_EQ(opened.message_type(), MessageType::heartbeat);
    EXPECT_EQ(opened.payload, text_bytes(heartbeat_text));

    // The receive rules are those of the settings' mode.
    send_frame(pair.client, MessageType::heartbeat, text_bytes("plain"), 1000);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  open_received_frame(receive_frame_until(pair.server, 1000, 1024), relay_receive);
              }),
              plaintext_required_text);
    // A default-constructed `KeyedTransportSecurity` refuses an encrypted frame, the same as the
    // disabled mode.
    const KeyedTransportSecurity plain_only;
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { open_received_frame(raw, plain_only); }),
              encrypted_disabled_text);
    // Sending with the default settings puts the frame on the wire unencrypted, with its own
    // message type.
    send_secured_frame(pair.server, MessageType::error, text_bytes("plain"), 1000, plain_only);
    EXPECT_EQ(receive_frame_until(pair.client, 1000, 1024).message_type(), MessageType::error);
}

TEST(TransportMode, WordsAndNames) {
    // Each mode's name and its parse must round-trip.
    const std::pair<Mode, std::string_view> words[] = {
        {Mode::disabled, "disabled"}, {Mode::optional, "optional"}, {Mode::required, "required"}};
    for (const auto& [mode, word] : words) {
        EXPECT_EQ(transport_encryption_name(mode), word);
        EXPECT_EQ(parse_transport_encryption_word(word), mode);
    }
    // Parsing is an exact match. Case changes, trailing spaces, synonyms and numbers all yield no
    // value rather than an error.
    for (std::string_view other : {"", "Required", "required ", "on", "2"}) {
        EXPECT_FALSE(parse_transport_encryption_word(other).has_value()) << other;
    }
    // Naming a value outside the three modes throws; parsing never does.
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [] { transport_encryption_name(static_cast<Mode>(3)); }),
              "Unknown transport encryption mode.");
}

TEST(TransportMode, ReceiveRulesOfEachMode) {
    // One plain frame and one sealed frame, each fed to each mode. A refusal text marks the cases
    // that must throw `runtime_error`.
    Frame plain{static_cast<std::uint16_t>(MessageType::heartbeat), text_bytes("plain")};
    Frame sealed{static_cast<std::uint16_t>(MessageType::encrypted), sealed_heartbeat()};
    struct Case {
        Mode mode;
        const Frame* frame;
        std::string_view refusal;  // empty: accepted
    };
    const Case cases[] = {
        {Mode::disabled, &plain, ""},
        {Mode::disabled, &sealed, encrypted_disabled_text},
        {Mode::optional, &plain, ""},
        {Mode::optional, &sealed, ""},
        {Mode::required, &plain, plaintext_required_text},
        {Mode::required, &sealed, ""},
    };
    for (const Case& c : cases) {
        // Shows mode and frame type in the trace, so a failing row can be told apart.
        SCOPED_TRACE(std::string(transport_encryption_name(c.mode)) + " type " +
                     std::to_string(c.frame->type));
        // Receive settings use the client-to-server context, matching the direction the known
        // vector was sealed in.
        TransportSecurity receive = security(c.mode, client_to_server_context);
        if (!c.refusal.empty()) {
            EXPECT_EQ(
                thrown_message<std::runtime_error>([&] { open_received_frame(*c.frame, receive); }),
                c.refusal);
            continue;
        }
        Frame opened = open_received_frame(*c.frame, receive);
        EXPECT_EQ(opened.message_type(), MessageType::heartbeat);
        // An accepted sealed frame must open to the heartbeat inside it; a plain one comes back
        // unchanged.
        EXPECT_EQ(opened.payload,
                  c.frame == &plain ? text_bytes("plain") : text_bytes(heartbeat_text));
    }
}

TEST(SecuredConnection, OptionalClientEncryptsEverythingAndStillAcceptsPlainFrames) {
    ConnectedPair pair = connect_pair();
    // Each side pairs its send settings with the context for its own direction and its receive
    // settings with the peer's. The client sends with client-to-server, which the relay receives
    // with.
    TransportSecurityContext client{security(Mode::optional, client_to_server_context),
                                    security(Mode::optional, server_to_client_context)};
    TransportSecurityContext relay{security(Mode::optional, server_to_client_context),
                                   security(Mode::optional, client_to_server_context)};

    send_secured_frame(pair.client, MessageType::heartbeat, text_bytes(heartbeat_text), 1000,
                       client.send);
    Frame raw = receive_frame_until(pair.server, 1000, 1024);
    EXPECT_EQ(raw.message_type(), MessageType::encrypted);
    // Optional mode on send still encrypts, so the frame grows by the 44-byte envelope: 44 + 38 =
    // 82.
    EXPECT_EQ(raw.payload.size(), 44 + heartbeat_text.size());
    Frame opened = open_received_frame(raw, relay.receive);
    EXPECT_EQ(opened.message_type(), MessageType::heartbeat);
    EXPECT_EQ(opened.payload, text_bytes(heartbeat_text));

    // The relay sends in plain text here, and the optional receiver accepts it as is.
    send_frame(pair.server, MessageType::error, text_bytes("host_offline"), 1000);
    Frame answer = receive_secured_frame(pair.client, client.receive);
    EXPECT_EQ(answer.message_type(), MessageType::error);
    EXPECT_EQ(answer.payload, text_bytes("host_offline"));

    send_secured_frame(pair.server, MessageType::error, text_bytes("auth_failed"), 1000,
                       relay.send);
    // The `_within` form takes a timeout and the caller's payload limit; 64 bytes is enough for
    // the short reply.
    answer = receive_secured_frame_within(pair.client, 1000, 64, client.receive);
    EXPECT_EQ(answer.payload, text_bytes("auth_failed"));

    // A peer that does not encrypt meets the encrypted frame as a violation.
    send_secured_frame(pair.client, MessageType::heartbeat, {}, 1000, client.send);
    // Optional sending encrypts even an empty heartbeat, so a disabled receiver refuses it.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  receive_secured_frame(pair.server,
                                        security(Mode::disabled, client_to_server_context));
              }),
              encrypted_disabled_text);
}

TEST(SecuredConnection, CallerLimitAllowsTheEnvelopeButNotALargerOpenedPayload) {
    ConnectedPair pair = connect_pair();
    // Both ends use the same context, because both settings serve the one client-to-server
    // direction.
    TransportSecurity send = security(Mode::optional, client_to_server_context);
    TransportSecurity receive = security(Mode::optional, client_to_server_context);

    // A 16384-byte payload seals to a 16428-byte envelope. It is still accepted with a 16384
    // limit, so the raw read allows room for the envelope overhead.
    send_secured_frame(pair.client, MessageType::clipboard, Bytes(16384, 'a'), 1000, send);
    EXPECT_EQ(receive_secured_frame_within(pair.server, 2000, 16384, receive).payload.size(),
              16384u);

    // A plain frame fits the raised raw limit, but its payload is over the caller's.
    send_frame(pair.client, MessageType::clipboard, Bytes(16400, 'b'), 1000);
    // 16400 bytes is within the raised raw limit of at least 16428 bytes, but a plain payload is
    // checked against the caller's 16384.
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { receive_secured_frame_within(pair.server, 2000, 16384, receive); }),
              too_large_text);

    // The envelope fits the raw limit, but the opened payload of 16385 bytes is one over the
    // caller's limit.
    send_secured_frame(pair.client, MessageType::clipboard, Bytes(16385, 'c'), 1000, send);
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { receive_secured_frame_within(pair.server, 2000, 16384, receive); }),
              too_large_text);

    // A zero timeout, a limit above `max_secured_payload_bytes` and a zero send timeout are
    // refused as invalid arguments, not runtime errors.
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { receive_secured_frame_within(pair.server, 0, 16384, receive); }),
              "Socket receive frame timeout must be positive.");
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
                  receive_secured_frame_within(pair.server, 100, max_secured_payload_bytes + 1,
                                               receive);
              }),
              "Socket receive frame maximum payload size is out of range.");
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { send_secured_frame(pair.client, MessageType::heartbeat, {}, 0, send); }),
              "Socket send frame timeout must be positive.");
}

TEST(SecuredConnection, RequiredModeRefusesAPlainHeartbeat) {
    ConnectedPair pair = connect_pair();
    send_frame(pair.client, MessageType::heartbeat, text_bytes(heartbeat_text), 1000);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  receive_secured_frame_within(pair.server, 1000, 1024,
                                               security(Mode::required, client_to_server_context));
              }),
              plaintext_required_text);
}

// Polls without blocking until a frame is returned; the loop only waits for loopback delivery.
std::optional<Frame> poll_until_frame(TcpSocket& socket, const TransportSecurity& receive) {
    // A five-second deadline bounds the wait. Each empty poll is followed by a wait of up to 5 ms
    // for the socket to become readable.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
        // Errors thrown by `poll_secured_frame` pass straight through, so tests can check them
        // through this helper.
        if (auto frame = poll_secured_frame(socket, receive)) return frame;
        pollfd entry{socket.native_handle(), POLLIN, 0};
        ::poll(&entry, 1, 5);
    }
    return std::nullopt;
}

TEST(PollSecuredFrame, ReturnsOnlyWholeFramesOneAtATimeAndAppliesTheReceiveRules) {
    ConnectedPair pair = connect_pair();
    TransportSecurity plain = security(Mode::disabled, client_to_server_context);
    // With nothing sent, polling returns no frame instead of blocking or throwing.
    EXPECT_FALSE(poll_secured_frame(pair.server, plain));

    // Half a frame stays in the socket; the rest completes it.
    Bytes whole = protocol::encode_frame(static_cast<std::uint16_t>(MessageType::clipboard),
                                         text_bytes("abcdef"));
    // Only the first 9 bytes of the encoded frame are sent.
    send_all(pair.client, whole.data(), 9, deadline_after_ms(1000));
    pollfd entry{pair.server.native_handle(), POLLIN, 0};
    // Waits until data has arrived, so the next empty result comes from an incomplete frame, not
    // from nothing having been delivered.
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    EXPECT_FALSE(poll_secured_frame(pair.server, plain));
    // The remaining bytes complete the frame, so the earlier partial read must have left its bytes
    // in place.
    send_all(pair.client, whole.data() + 9, whole.size() - 9, deadline_after_ms(1000));
    auto first = poll_until_frame(pair.server, plain);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, text_bytes("abcdef"));

    // Two buffered frames come out in two calls.
    send_frame(pair.client, MessageType::heartbeat, {}, 1000);
    send_frame(pair.client, MessageType::error, text_bytes("host_offline"), 1000);
    auto heartbeat = poll_until_frame(pair.server, plain);
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->message_type(), MessageType::heartbeat);
    // The second frame is already buffered, so one direct poll returns it without waiting.
    auto error = poll_secured_frame(pair.server, plain);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, text_bytes("host_offline"));

    // Required mode is used for both sending and receiving; it seals on send and opens on receive.
    TransportSecurity sealing = security(Mode::required, client_to_server_context);
    send_secured_frame(pair.client, MessageType::cursor_update, text_bytes("c"), 1000, sealing);
    auto opened = poll_until_frame(pair.server, sealing);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->message_type(), MessageType::cursor_update);
    EXPECT_EQ(opened->payload, text_bytes("c"));

    send_secured_frame(pair.client, MessageType::heartbeat, {}, 1000, sealing);
    // A sealed frame polled with disabled settings is refused.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { poll_until_frame(pair.server, plain); }),
              encrypted_disabled_text);
    // The reverse case: a plain frame polled with required settings is refused as plaintext.
    send_frame(pair.client, MessageType::heartbeat, {}, 1000);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { poll_until_frame(pair.server, sealing); }),
              plaintext_required_text);

    // Once the peer closes, polling throws a runtime error instead of reporting no frame forever.
    pair.client.close();
    EXPECT_THROW(poll_until_frame(pair.server, plain), std::runtime_error);
}

TEST(TransportSecurity, LettingGoOfASecretLeavesNoCopyInItsStorage) {
    constexpr std::string_view short_secret = "short-secret";
    TransportSecurity original(Mode::required, std::string(short_secret),
                               std::string(client_to_server_context));
    // The address and capacity are taken before the moves, so the old buffer can be checked
    // afterwards.
    const char* storage = original.secret.data();
    std::size_t capacity = original.secret.capacity();

    // A copy and a move must both carry the full secret, mode and context.
    TransportSecurity copy = original;
    TransportSecurity moved = std::move(original);
    EXPECT_EQ(copy.secret, short_secret);
    EXPECT_EQ(moved.secret, short_secret);
    EXPECT_EQ(moved.mode, Mode::required);
    EXPECT_EQ(moved.context, client_to_server_context);

    // A short secret lives inside the string object, which a plain move leaves untouched.
    ASSERT_EQ(original.secret.data(), storage);
    // Every byte up to the capacity must be zero, not just the first `size()` bytes.
    for (std::size_t i = 0; i < capacity; ++i) {
        EXPECT_EQ(storage[i], '\0') << i;
    }

    // Copy-assigning must give the same secret. Assigning default settings must leave the secret
    // empty.
    copy = moved;
    EXPECT_EQ(copy.secret, short_secret);
    copy = TransportSecurity();
    EXPECT_TRUE(copy.secret.empty());
}

}  // namespace
}  // namespace brenmarlow::net
