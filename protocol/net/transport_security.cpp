/*
 * Seals protocol frames in an AES-256-GCM envelope and applies a connection's encryption mode to
 * sending and receiving frames over TcpSocket. Keys come from derive_transport_key, an HMAC-SHA256
 * of the secret over a label and the context. The same context, together with the envelope header,
 * forms the additional authenticated data, so an envelope sealed under one context fails to open
 * under another. Callers either pass a secret string, which derives a key on every call, or a
 * TransportKey or KeyedTransportSecurity, which derives it once. On receipt, a frame is read under
 * a limit raised by the envelope overhead. The mode then refuses plaintext or enveloped frames,
 * and the opened payload is checked against the caller's own limit.
 */
#include "protocol/net/transport_security.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "protocol/crypto/encoding.h"

namespace brenmarlow::protocol {
namespace {

// Both lengths are written into every envelope header, and check_envelope refuses any envelope
// whose header states other values.
constexpr std::uint16_t nonce_bytes = envelope_nonce_bytes;
constexpr std::uint16_t tag_bytes = envelope_tag_bytes;
// derive_transport_key throws unless the decoded HMAC output has exactly this many bytes, the
// AES-256 key size.
constexpr std::size_t key_bytes = 32;
constexpr std::uint16_t encrypted_type = static_cast<std::uint16_t>(MessageType::encrypted);

void write_u16_le(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

void write_u32_le(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// An envelope never wraps another envelope: the encrypted type is refused both when sealing and in
// check_envelope.
bool is_wrappable_type(std::uint16_t type) {
    return is_known_message_type(type) && type != encrypted_type;
}

[[noreturn]] void throw_empty_context() {
    throw std::invalid_argument("Encrypted Brenmarlow payload context cannot be empty.");
}

// An empty context is reported before a bad type or size. The size check covers only the
// plaintext; send_enveloped_frame separately checks that the larger envelope still fits in a
// frame.
void check_wrap_arguments(std::uint16_t inner_type, std::size_t payload_size,
                          std::string_view context) {
    if (context.empty()) {
        throw_empty_context();
    }
    if (!is_wrappable_type(inner_type)) {
        throw std::invalid_argument("Unknown Brenmarlow message type.");
    }
    if (payload_size > max_frame_payload_bytes) {
        throw std::length_error("Brenmarlow encrypted payload is too large.");
    }
}

// Appends the envelope of an already checked frame to `out`, so that a caller can place it
// behind a frame header without copying the ciphertext a second time.
void append_envelope(Bytes& out, std::uint16_t inner_type, ByteView payload, ByteView key,
                     std::string_view context) {
    // Header layout, all little-endian: magic at bytes 0–3, version at 4, inner type at 6, nonce
    // length at 8, tag length at 10 and plaintext length at 12.
    std::array<std::uint8_t, envelope_header_bytes> header{};
    std::memcpy(header.data(), envelope_magic, sizeof envelope_magic);
    write_u16_le(header.data() + 4, envelope_version);
    write_u16_le(header.data() + 6, inner_type);
    write_u16_le(header.data() + 8, nonce_bytes);
    write_u16_le(header.data() + 10, tag_bytes);
    write_u32_le(header.data() + 12, static_cast<std::uint32_t>(payload.size()));

    // Each envelope draws a fresh random nonce. Because the header is authenticated, changing the
    // inner type or length after sealing makes decryption fail.
    Bytes nonce = random_bytes(nonce_bytes);
    Bytes aad = encrypted_frame_aad(header, context);
    AesGcmCiphertext sealed = aes256_gcm_encrypt(key, nonce, aad, payload);

    // The wire order is header, nonce, tag, ciphertext; open_envelope slices at the same offsets.
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.tag.begin(), sealed.tag.end());
    out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
}

void append_envelope(Bytes& out, std::uint16_t inner_type, ByteView payload,
                     std::string_view secret, std::string_view context) {
    // This overload derives a new key for every envelope it seals.
    WipedBytes key{derive_transport_key(secret, context)};
    append_envelope(out, inner_type, payload, key.bytes, context);
}

// Refuses a malformed envelope before any key is used.
void check_envelope(ByteView envelope) {
    const std::uint8_t* p = envelope.data();
    // The size test comes first, so a short envelope stops before any header field is read. The
    // final sum is taken in 64 bits, so a length field of 0xFFFFFFFF plus the overhead cannot wrap
    // around and match a small envelope.
    bool valid = envelope.size() >= envelope_header_bytes &&
                 std::memcmp(p, envelope_magic, sizeof envelope_magic) == 0 &&
                 read_u16_le(p + 4) == envelope_version && read_u16_le(p + 8) == nonce_bytes &&
                 read_u16_le(p + 10) == tag_bytes && is_wrappable_type(read_u16_le(p + 6)) &&
                 envelope.size() == envelope_overhead_bytes + std::uint64_t{read_u32_le(p + 12)};
    if (!valid) {
        throw std::invalid_argument("Invalid encrypted Brenmarlow payload.");
    }
}

// The wrapped frame of a checked envelope.
Frame open_envelope(ByteView envelope, ByteView key, std::string_view context) {
    // All offsets are in range because check_envelope already matched the total size to the
    // header's length field.
    ByteView header = envelope.first(envelope_header_bytes);
    ByteView nonce = envelope.subspan(envelope_header_bytes, nonce_bytes);
    ByteView tag = envelope.subspan(envelope_header_bytes + nonce_bytes, tag_bytes);
    ByteView ciphertext = envelope.subspan(envelope_overhead_bytes);
    Bytes aad = encrypted_frame_aad(header, context);
    Frame frame;
    // The type comes from the authenticated header; the payload is whatever AES-GCM decryption
    // yields for it.
    frame.type = read_u16_le(envelope.data() + 6);
    frame.payload = aes256_gcm_decrypt(key, nonce, aad, ciphertext, tag);
    return frame;
}

}  // namespace

// Does not check the context; the callers refuse an empty one. For context "relay" the HMAC input
// is the label followed by "context=relay" and a newline.
Bytes derive_transport_key(std::string_view secret, std::string_view context) {
    if (secret.empty()) {
        throw std::invalid_argument("encryption secret cannot be empty.");
    }
    std::string message = "brenmarlow.transport-key.v1\ncontext=";
    message.append(context);
    message.push_back('\n');
    std::string hex = hmac_sha256_hex(as_bytes(secret), as_bytes(message));
    // The hex form of the key is wiped on both paths, including when from_hex throws.
    WipedBytes key;
    try {
        key.bytes = from_hex(hex);
    } catch (...) {
        secure_wipe(hex);
        throw;
    }
    secure_wipe(hex);
    if (key.bytes.size() != key_bytes) {
        throw std::runtime_error("derived AES-256 key has an unexpected length.");
    }
    // Moves the key out and leaves key.bytes empty, so the returned bytes are not touched when key
    // goes out of scope.
    return std::exchange(key.bytes, Bytes{});
}

// Layout: label, context, newline, raw envelope header. The label has 30 bytes, so context "relay"
// with a 16-byte header gives 30 + 5 + 1 + 16 = 52 bytes.
Bytes encrypted_frame_aad(ByteView header, std::string_view context) {
    constexpr std::string_view label = "brenmarlow.encrypted-frame.v1\n";
    // Sized up front and filled by copy: GCC 12 at -O2 misreads chained inserts into a
    // reserved vector as an overflow (-Wstringop-overflow).
    Bytes aad(label.size() + context.size() + 1 + header.size());
    auto out = std::copy(label.begin(), label.end(), aad.begin());
    out = std::copy(context.begin(), context.end(), out);
    *out++ = '\n';
    std::copy(header.begin(), header.end(), out);
    return aad;
}

// The reserve matches the final size exactly, since GCM ciphertext is as long as the plaintext.
Bytes encrypt_frame(std::uint16_t inner_type, ByteView payload, std::string_view secret,
                    std::string_view context) {
    check_wrap_arguments(inner_type, payload.size(), context);
    Bytes envelope;
    envelope.reserve(envelope_overhead_bytes + payload.size());
    append_envelope(envelope, inner_type, payload, secret, context);
    return envelope;
}

// The context and envelope shape are checked before key derivation, so malformed input never costs
// an HMAC.
Frame decrypt_frame(ByteView envelope, std::string_view secret, std::string_view context) {
    if (context.empty()) {
        throw_empty_context();
    }
    check_envelope(envelope);
    WipedBytes key{derive_transport_key(secret, context)};
    return open_envelope(envelope, key.bytes, context);
}

// The key is derived once here, and every encrypt_frame or decrypt_frame call that takes this
// object reuses it.
TransportKey::TransportKey(std::string_view secret, std::string_view context) : context_(context) {
    if (context.empty()) {
        throw_empty_context();
    }
    WipedBytes derived{derive_transport_key(secret, context)};
    std::copy(derived.bytes.begin(), derived.bytes.end(), key_.begin());
}

// The key array is copied and then zeroed in the source, so a moved-from TransportKey holds an
// all-zero key and a moved-from context.
TransportKey::TransportKey(TransportKey&& other) noexcept
    : key_(other.key_), context_(std::move(other.context_)) {
    secure_wipe(other.key_.data(), other.key_.size());
}

// Copy assignment leaves two live copies of the key, each wiped by its own destructor.
TransportKey& TransportKey::operator=(const TransportKey& other) {
    if (this != &other) {
        context_ = other.context_;
        key_ = other.key_;
    }
    return *this;
}

TransportKey& TransportKey::operator=(TransportKey&& other) noexcept {
    if (this != &other) {
        context_ = std::move(other.context_);
        key_ = other.key_;
        secure_wipe(other.key_.data(), other.key_.size());
    }
    return *this;
}

TransportKey::~TransportKey() { secure_wipe(key_.data(), key_.size()); }

Bytes encrypt_frame(std::uint16_t inner_type, ByteView payload, const TransportKey& key) {
    check_wrap_arguments(inner_type, payload.size(), key.context());
    Bytes envelope;
    envelope.reserve(envelope_overhead_bytes + payload.size());
    append_envelope(envelope, inner_type, payload, key.bytes(), key.context());
    return envelope;
}

Frame decrypt_frame(ByteView envelope, const TransportKey& key) {
    check_envelope(envelope);
    return open_envelope(envelope, key.bytes(), key.context());
}

}  // namespace brenmarlow::protocol

namespace brenmarlow::net {
namespace {

constexpr std::uint16_t encrypted_type =
    static_cast<std::uint16_t>(protocol::MessageType::encrypted);

// Zeroes the whole buffer, including what a shorter value or a move left behind.
void wipe_string(std::string& text) noexcept {
    text.resize(text.capacity());
    protocol::secure_wipe(text.data(), text.size());
    text.clear();
}

[[noreturn]] void throw_frame_too_large() {
    throw std::runtime_error("Brenmarlow frame exceeds maximum payload size.");
}

// With encryption optional or required, the wire frame may exceed the plaintext limit by the
// envelope overhead. A limit of 1000 becomes 1000 plus envelope_overhead_bytes.
std::uint32_t raw_limit(std::uint32_t payload_limit, TransportEncryptionMode mode) {
    return mode == TransportEncryptionMode::disabled
               ? payload_limit
               : payload_limit + static_cast<std::uint32_t>(protocol::envelope_overhead_bytes);
}

}  // namespace

// The switch covers all three modes; only a value outside the enumeration reaches the throw.
std::string_view transport_encryption_name(TransportEncryptionMode mode) {
    switch (mode) {
        case TransportEncryptionMode::disabled:
            return "disabled";
        case TransportEncryptionMode::optional:
            return "optional";
        case TransportEncryptionMode::required:
            return "required";
    }
    throw std::invalid_argument("Unknown transport encryption mode.");
}

// Matching is exact and case-sensitive; "Required" or " required" gives an empty result.
std::optional<TransportEncryptionMode> parse_transport_encryption_word(std::string_view text) {
    if (text == "disabled") {
        return TransportEncryptionMode::disabled;
    }
    if (text == "optional") {
        return TransportEncryptionMode::optional;
    }
    if (text == "required") {
        return TransportEncryptionMode::required;
    }
    return std::nullopt;
}

// The parameter is moved from and then wiped, clearing any characters a short-string move left in
// it.
TransportSecurity::TransportSecurity(TransportEncryptionMode mode_value, std::string secret_value,
                                     std::string context_value)
    : mode(mode_value), secret(std::move(secret_value)), context(std::move(context_value)) {
    wipe_string(secret_value);
}

TransportSecurity::TransportSecurity(TransportSecurity&& other) noexcept
    : mode(other.mode), secret(std::move(other.secret)), context(std::move(other.context)) {
    wipe_string(other.secret);
}

// The old secret is wiped before reassignment, so the tail of a longer previous secret cannot
// linger in a reused buffer.
TransportSecurity& TransportSecurity::operator=(const TransportSecurity& other) {
    if (this != &other) {
        wipe_string(secret);
        mode = other.mode;
        secret = other.secret;
        context = other.context;
    }
    return *this;
}

TransportSecurity& TransportSecurity::operator=(TransportSecurity&& other) noexcept {
    if (this != &other) {
        wipe_string(secret);
        mode = other.mode;
        secret = std::move(other.secret);
        context = std::move(other.context);
        wipe_string(other.secret);
    }
    return *this;
}

TransportSecurity::~TransportSecurity() { wipe_string(secret); }

namespace {

// Writes the type 14 frame around `type` and `payload`; `append` adds the envelope.
template <typename AppendEnvelope>
void send_enveloped_frame(TcpSocket& socket, std::uint16_t type, protocol::ByteView payload,
                          std::int64_t timeout_ms, std::string_view context,
                          AppendEnvelope&& append) {
    if (timeout_ms <= 0) {
        throw std::invalid_argument("Socket send frame timeout must be positive.");
    }
    // These checks run before anything is encrypted or written, so a refused frame sends nothing.
    protocol::check_wrap_arguments(type, payload.size(), context);
    // A plaintext at exactly max_frame_payload_bytes passes check_wrap_arguments but fails here
    // once the envelope overhead is added.
    std::uint64_t envelope_size = protocol::envelope_overhead_bytes + payload.size();
    if (envelope_size > protocol::max_frame_payload_bytes) {
        throw std::length_error("Brenmarlow frame payload is too large.");
    }
    // Header and envelope in one buffer: one copy of the ciphertext and one write.
    protocol::Bytes wire;
    wire.reserve(protocol::frame_header_bytes + envelope_size);
    // The outer frame header is built by hand (magic, version 1, encrypted type, envelope length)
    // so that header and envelope share one buffer and go out in one send_all.
    wire.insert(wire.end(), {'B', 'M', 'P', '1'});
    protocol::append_u16_le(wire, 1);
    protocol::append_u16_le(wire, encrypted_type);
    protocol::append_u32_le(wire, static_cast<std::uint32_t>(envelope_size));
    append(wire);
    // The deadline starts only after encryption, so encryption time does not use up the send
    // timeout.
    send_all(socket, wire.data(), wire.size(), deadline_after_ms(timeout_ms));
}

// The receive mode's refusals; true when the frame is an envelope to open.
bool must_open(const protocol::Frame& frame, TransportEncryptionMode mode) {
    // Decision table: encrypted in disabled mode throws, encrypted otherwise opens; plaintext in
    // required mode throws, plaintext otherwise passes unchanged.
    if (frame.type == encrypted_type) {
        if (mode == TransportEncryptionMode::disabled) {
            throw std::runtime_error(
                "Brenmarlow transport encryption is disabled but received encrypted frame.");
        }
        return true;
    }
    if (mode == TransportEncryptionMode::required) {
        throw std::runtime_error(
            "Brenmarlow transport encryption required but received plaintext frame.");
    }
    return false;
}

}  // namespace

void send_secured_frame(TcpSocket& socket, std::uint16_t type, protocol::ByteView payload,
                        std::int64_t timeout_ms, const TransportSecurity& send) {
    // Disabled mode sends a plain frame and never looks at the context or secret.
    if (send.mode == TransportEncryptionMode::disabled) {
        send_frame(socket, type, payload, timeout_ms);
        return;
    }
    send_enveloped_frame(
        socket, type, payload, timeout_ms, send.context, [&](protocol::Bytes& wire) {
            protocol::append_envelope(wire, type, payload, send.secret, send.context);
        });
}

void send_secured_frame(TcpSocket& socket, std::uint16_t type, protocol::ByteView payload,
                        std::int64_t timeout_ms, const KeyedTransportSecurity& send) {
    if (send.mode == TransportEncryptionMode::disabled) {
        send_frame(socket, type, payload, timeout_ms);
        return;
    }
    // key is engaged whenever mode was not disabled at construction, which the
    // KeyedTransportSecurity constructor guarantees.
    const protocol::TransportKey& key = *send.key;
    send_enveloped_frame(
        socket, type, payload, timeout_ms, key.context(), [&](protocol::Bytes& wire) {
            protocol::append_envelope(wire, type, payload, key.bytes(), key.context());
        });
}

void send_secured_frame_untimed(TcpSocket& socket, protocol::MessageType type,
                                protocol::ByteView payload, const TransportSecurity& send) {
    if (send.mode == TransportEncryptionMode::disabled) {
        send_frame_untimed(socket, static_cast<std::uint16_t>(type), payload);
        return;
    }
    // Unlike the timed path, the envelope is built in its own buffer and then framed by
    // send_frame_untimed.
    const protocol::Bytes envelope = protocol::encrypt_frame(static_cast<std::uint16_t>(type),
                                                             payload, send.secret, send.context);
    send_frame_untimed(socket, static_cast<std::uint16_t>(protocol::MessageType::encrypted),
                       envelope);
}

// The key is derived once here and reused for every frame sent or opened with this object.
KeyedTransportSecurity::KeyedTransportSecurity(const TransportSecurity& settings)
    : mode(settings.mode) {
    if (mode != TransportEncryptionMode::disabled) {
        key.emplace(settings.secret, settings.context);
    }
}

protocol::Frame open_received_frame(protocol::Frame frame, const KeyedTransportSecurity& receive) {
    if (must_open(frame, receive.mode)) {
        return protocol::decrypt_frame(frame.payload, *receive.key);
    }
    return frame;
}

protocol::Frame open_received_frame(protocol::Frame frame, const TransportSecurity& receive) {
    if (must_open(frame, receive.mode)) {
        return protocol::decrypt_frame(frame.payload, receive.secret, receive.context);
    }
    return frame;
}

protocol::Frame receive_secured_frame(TcpSocket& socket, const TransportSecurity& receive) {
    // The raw limit admits plaintext frames up to the envelope overhead above
    // max_secured_payload_bytes in optional mode. The check after opening refuses those, so every
    // mode returns at most max_secured_payload_bytes.
    protocol::Frame frame = open_received_frame(
        receive_frame(socket, raw_limit(max_secured_payload_bytes, receive.mode)), receive);
    if (frame.payload.size() > max_secured_payload_bytes) {
        throw_frame_too_large();
    }
    return frame;
}

std::optional<protocol::Frame> poll_secured_frame(TcpSocket& socket,
                                                  const TransportSecurity& receive) {
    const std::uint32_t limit = raw_limit(max_secured_payload_bytes, receive.mode);
    if (!poll_frame(socket, limit)) {
        // A peer that has shut its side down can never complete the frame: say so now rather
        // than letting the caller poll a dead connection until its next send fails.
        pollfd entry{socket.native_handle(), POLLIN | POLLRDHUP, 0};
        if (entry.fd >= 0 && ::poll(&entry, 1, 0) == 1 &&
            (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            throw std::runtime_error("socket closed while receiving frame.");
        }
        return std::nullopt;
    }
    // The whole frame is buffered, so this read does not wait.
    protocol::Frame frame = open_received_frame(receive_frame(socket, limit), receive);
    if (frame.payload.size() > max_secured_payload_bytes) {
        throw_frame_too_large();
    }
    return frame;
}

protocol::Frame receive_secured_frame_within(TcpSocket& socket, std::int64_t timeout_ms,
                                             std::uint32_t payload_limit,
                                             const TransportSecurity& receive) {
    if (timeout_ms <= 0) {
        throw std::invalid_argument("Socket receive frame timeout must be positive.");
    }
    // The range check keeps a caller from raising the limit above what any mode allows before
    // raw_limit adds the overhead.
    if (payload_limit > max_secured_payload_bytes) {
        throw std::invalid_argument("Socket receive frame maximum payload size is out of range.");
    }
    protocol::Frame frame = open_received_frame(
        receive_frame_until(socket, timeout_ms, raw_limit(payload_limit, receive.mode)), receive);
    // As in receive_secured_frame, a plaintext frame that used the overhead headroom is refused
    // here.
    if (frame.payload.size() > payload_limit) {
        throw_frame_too_large();
    }
    return frame;
}

}  // namespace brenmarlow::net
