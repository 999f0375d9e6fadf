#pragma once
// Transport encryption of relay frames. With encryption on, every frame travels as a frame of
// type 14 whose payload is a BME1 envelope: a 16-byte header, a random 12-byte nonce, the
// 16-byte GCM tag and the AES-256-GCM ciphertext of the wrapped payload. Each direction has
// its own key, HMAC-SHA256 of its direction label under the shared secret, and the header is
// authenticated together with that label. The secret-taking calls derive the key for each
// frame; a connection that lives long keeps a TransportKey (or KeyedTransportSecurity) per
// direction instead, derived once and wiped with it. Every function is safe from any thread.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/crypto/crypto.h"
#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"

namespace brenmarlow::protocol {

// The BME1 envelope: magic, version, wrapped type (u16), nonce and tag sizes (u16 each) and the
// ciphertext length (u32), all little-endian, then the nonce, the tag and the ciphertext.
inline constexpr std::uint8_t envelope_magic[4] = {'B', 'M', 'E', '1'};
inline constexpr std::uint16_t envelope_version = 1;
inline constexpr std::uint16_t envelope_nonce_bytes = 12;
inline constexpr std::uint16_t envelope_tag_bytes = 16;
inline constexpr std::size_t envelope_header_bytes = 16;
inline constexpr std::size_t envelope_overhead_bytes =
    envelope_header_bytes + envelope_nonce_bytes + envelope_tag_bytes;
static_assert(envelope_overhead_bytes == 44);

// The 32-byte key of one direction.
Bytes derive_transport_key(std::string_view secret, std::string_view context);
// "brenmarlow.encrypted-frame.v1" LF, the context, LF, then the envelope header bytes.
Bytes encrypted_frame_aad(ByteView header, std::string_view context);
// The BME1 envelope of one frame; the caller sends it as the payload of a type 14 frame.
Bytes encrypt_frame(std::uint16_t inner_type, ByteView payload, std::string_view secret,
                    std::string_view context);
// The wrapped frame; any change, a wrong secret or the other direction's label fails with
// "encrypted payload authentication failed.".
Frame decrypt_frame(ByteView envelope, std::string_view secret, std::string_view context);

// The key of one direction, derived once with the same checks and refusals as
// derive_transport_key (the context first). The key bytes are zeroed whenever the record lets
// go of them (destruction, assignment, being moved from).
class TransportKey {
  public:
    TransportKey(std::string_view secret, std::string_view context);
    TransportKey(const TransportKey& other) = default;
    TransportKey(TransportKey&& other) noexcept;
    TransportKey& operator=(const TransportKey& other);
    TransportKey& operator=(TransportKey&& other) noexcept;
    ~TransportKey();

    ByteView bytes() const { return key_; }
    const std::string& context() const { return context_; }

  private:
    std::array<std::uint8_t, 32> key_{};
    std::string context_;
};

// The same envelopes as the secret-taking calls, with the key already derived.
Bytes encrypt_frame(std::uint16_t inner_type, ByteView payload, const TransportKey& key);
Frame decrypt_frame(ByteView envelope, const TransportKey& key);

}  // namespace brenmarlow::protocol

namespace brenmarlow::net {

enum class TransportEncryptionMode : std::uint8_t {
    disabled = 0,  // plain frames out; encrypted frames refused
    optional = 1,  // every frame out encrypted; both kinds accepted
    required = 2,  // every frame out encrypted; plain frames refused
};

// "disabled", "optional" or "required"; std::invalid_argument "Unknown transport encryption
// mode." for any other value.
std::string_view transport_encryption_name(TransportEncryptionMode mode);
// The mode of exactly one of those three words (case-sensitive), else empty; option and
// configuration readers wrap it with their own refusal sentences.
std::optional<TransportEncryptionMode> parse_transport_encryption_word(std::string_view text);

inline constexpr std::string_view client_to_server_context =
    "brenmarlow.transport.v1:client-to-server";
inline constexpr std::string_view server_to_client_context =
    "brenmarlow.transport.v1:server-to-client";

// Largest payload of a secured receive; the raw frame may carry 44 bytes more when encrypted.
inline constexpr std::uint32_t max_secured_payload_bytes = 67108864;

// Encryption settings of one direction of a connection. The secret's storage is zeroed
// whenever the record lets go of it (destruction, assignment, being moved from).
struct TransportSecurity {
    TransportEncryptionMode mode = TransportEncryptionMode::disabled;
    std::string secret;
    std::string context;

    TransportSecurity() = default;
    TransportSecurity(TransportEncryptionMode mode_value, std::string secret_value,
                      std::string context_value);
    TransportSecurity(const TransportSecurity& other) = default;
    TransportSecurity(TransportSecurity&& other) noexcept;
    TransportSecurity& operator=(const TransportSecurity& other);
    TransportSecurity& operator=(TransportSecurity&& other) noexcept;
    ~TransportSecurity();
};

// Both directions of one connection: same mode and secret, the two labels. Clients send
// with client_to_server_context; the relay sends with server_to_client_context.
struct TransportSecurityContext {
    TransportSecurity send;
    TransportSecurity receive;
};

// One direction's settings with its key derived once (none while the mode is disabled): what a
// connection keeps for its whole life. Built from TransportSecurity with its refusals (an empty
// secret or context with encryption on).
struct KeyedTransportSecurity {
    TransportEncryptionMode mode = TransportEncryptionMode::disabled;
    std::optional<protocol::TransportKey> key;

    KeyedTransportSecurity() = default;
    explicit KeyedTransportSecurity(const TransportSecurity& settings);
};

// Writes one frame, wrapped in a type 14 frame unless the send mode is disabled.
void send_secured_frame(TcpSocket& socket, std::uint16_t type, protocol::ByteView payload,
                        std::int64_t timeout_ms, const TransportSecurity& send);
void send_secured_frame(TcpSocket& socket, std::uint16_t type, protocol::ByteView payload,
                        std::int64_t timeout_ms, const KeyedTransportSecurity& send);
// As send_secured_frame, with no deadline: for a sender whose socket another thread shuts down
// to end a stuck send.
void send_secured_frame_untimed(TcpSocket& socket, protocol::MessageType type,
                                protocol::ByteView payload, const TransportSecurity& send);
// Either kind of settings, with the type named.
template <typename Security>
requires std::same_as<Security, TransportSecurity> || std::same_as<Security, KeyedTransportSecurity>
void send_secured_frame(TcpSocket& socket, protocol::MessageType type, protocol::ByteView payload,
                        std::int64_t timeout_ms, const Security& send) {
    send_secured_frame(socket, static_cast<std::uint16_t>(type), payload, timeout_ms, send);
}

// Applies the receive mode to a frame already read: unwraps type 14, refuses what the mode
// forbids, returns anything else unchanged.
protocol::Frame open_received_frame(protocol::Frame frame, const TransportSecurity& receive);
protocol::Frame open_received_frame(protocol::Frame frame, const KeyedTransportSecurity& receive);

// Blocking secured read with the 64 MiB limit.
protocol::Frame receive_secured_frame(TcpSocket& socket, const TransportSecurity& receive);
// Timed secured read; payload_limit applies to the opened payload (at most 64 MiB).
protocol::Frame receive_secured_frame_within(TcpSocket& socket, std::int64_t timeout_ms,
                                             std::uint32_t payload_limit,
                                             const TransportSecurity& receive);

// Without waiting: one whole frame when the socket already buffers it, opened by the receive
// rules and held to the 64 MiB limit (the raw frame may carry the envelope on top); otherwise
// nothing. A frame too large for the socket's buffer never polls complete, so callers that must
// see every frame pair it with an incremental reader.
std::optional<protocol::Frame> poll_secured_frame(TcpSocket& socket,
                                                  const TransportSecurity& receive);

}  // namespace brenmarlow::net
