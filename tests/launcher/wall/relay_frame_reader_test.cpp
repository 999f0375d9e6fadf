// The tiles' incremental frame reader on real loopback sockets.

#include "launcher/wall/relay_frame_reader.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "tests/support/loopback_pair.h"

namespace brenmarlow::launcher {
namespace {

using net::TransportEncryptionMode;
using protocol::Bytes;
using protocol::MessageType;

// Builds a plaintext frame whose payload is the given text.
Bytes frame_bytes(MessageType type, std::string_view text) {
    return protocol::encode_frame(static_cast<std::uint16_t>(type), protocol::as_bytes(text));
}

// Builds an empty-payload frame, a 12-byte header, and overwrites bytes 8..11 with a little-endian
// length. A length of 0x01020304 is stored as 04 03 02 01, so the reader sees a payload announced
// but never sent.
Bytes header_announcing(std::uint32_t length, std::uint16_t type = 2) {
    Bytes header = protocol::encode_frame(type, {});
    for (int i = 0; i < 4; ++i)
        header[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return header;
}

void send_raw(net::TcpSocket& socket, const Bytes& bytes) {
    net::send_all(socket, bytes.data(), bytes.size(), net::deadline_after_ms(2000));
}

// Waits (on loopback delivery only) until the socket has something to read.
void wait_readable(net::TcpSocket& socket) {
    // Fails the test if nothing arrives within 2 s. Because of ASSERT, a failure returns only from
    // this helper.
    pollfd entry{socket.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
}

// Uses the same secret and server-to-client context as relay_send, so frames sealed there open
// here.
RelayFrameReader reader_with(TransportEncryptionMode mode) {
    RelayFrameReader reader;
    reader.security =
        net::TransportSecurity(mode, "wall-secret", std::string(net::server_to_client_context));
    return reader;
}

std::string failure_of(RelayFrameReader& reader, net::TcpSocket& socket) {
    // Polls until the reader fails; bytes may still be on their way over loopback.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Returns the first exception's message. A returned frame yields text that matches no expected
    // error, so that case fails the comparison; otherwise the loop waits up to 5 ms between tries.
    while (std::chrono::steady_clock::now() < give_up) {
        try {
            if (receive_probe_frame(reader, socket)) return "returned a frame";
        } catch (const std::exception& error) {
            return error.what();
        }
        pollfd entry{socket.native_handle(), POLLIN, 0};
        ::poll(&entry, 1, 5);
    }
    return "no failure";
}

// No frame comes out before the last byte. Afterwards the buffer is empty and header_complete is
// cleared, so the next frame starts fresh.
TEST(RelayFrameReader, AFrameSentByteByByteIsReturnedOnceOnItsLastByte) {
    auto pair = test_support::connect_pair();
    RelayFrameReader reader = reader_with(TransportEncryptionMode::disabled);
    const Bytes whole = frame_bytes(MessageType::cursor_update, "cursor");
    for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
        send_raw(pair.client, Bytes{whole[i]});
        wait_readable(pair.server);
        ASSERT_FALSE(receive_probe_frame(reader, pair.server)) << "byte " << i;
    }
    send_raw(pair.client, Bytes{whole.back()});
    wait_readable(pair.server);
    auto frame = receive_probe_frame(reader, pair.server);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->message_type(), MessageType::cursor_update);
    EXPECT_EQ(protocol::as_text(frame->payload), "cursor");
    EXPECT_TRUE(reader.buffer.empty());
    EXPECT_FALSE(reader.header_complete);
    EXPECT_FALSE(receive_probe_frame(reader, pair.server));
}

TEST(RelayFrameReader, TwoBufferedFramesComeOutOneCallEach) {
    auto pair = test_support::connect_pair();
    RelayFrameReader reader = reader_with(TransportEncryptionMode::disabled);
    Bytes both = frame_bytes(MessageType::heartbeat, "");
    const Bytes second = frame_bytes(MessageType::error, "host_offline");
    both.insert(both.end(), second.begin(), second.end());
    send_raw(pair.client, both);
    std::optional<protocol::Frame> first;
    // Loops because the bytes may be delivered in several pieces over loopback.
    for (int i = 0; i < 400 && !first; ++i) {
        wait_readable(pair.server);
        first = receive_probe_frame(reader, pair.server);
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message_type(), MessageType::heartbeat);
    // Called without waiting for the socket, because the second frame was sent in the same write
    // as the first.
    auto next = receive_probe_frame(reader, pair.server);
    ASSERT_TRUE(next);
    EXPECT_EQ(protocol::as_text(next->payload), "host_offline");
}

TEST(RelayFrameReader, HeaderChecksComeBeforeAnyPayloadAndMemoryFollowsArrivedBytes) {
    struct Case {
        TransportEncryptionMode mode;
        Bytes header;
        std::string failure;  // empty: the header is accepted
    };
    Bytes bad_magic = header_announcing(100);
    bad_magic[0] = 'X';
    // Plaintext allows a payload of up to 67108864 bytes (64 MiB); encrypted mode with type 14
    // allows 44 more. One byte over either limit is rejected from the header alone, before any
    // payload is read.
    const Case cases[] = {
        {TransportEncryptionMode::disabled, header_announcing(67108864), ""},
        {TransportEncryptionMode::disabled, header_announcing(67108865),
         "Brenmarlow frame exceeds maximum payload size."},
        {TransportEncryptionMode::required, header_announcing(67108908, 14), ""},
        {TransportEncryptionMode::required, header_announcing(67108909, 14),
         "Brenmarlow frame exceeds maximum payload size."},
        {TransportEncryptionMode::disabled, bad_magic, "Brenmarlow frame magic does not match."},
    };
    for (const Case& c : cases) {
        auto pair = test_support::connect_pair();
        RelayFrameReader reader = reader_with(c.mode);
        send_raw(pair.client, c.header);
        send_raw(pair.client, Bytes(1000, 0x55));
        if (c.failure.empty()) {
            wait_readable(pair.server);
            // Reads until the 12-byte header and the 1000 payload bytes (1012) are buffered,
            // giving up after 50 tries.
            for (int i = 0; i < 50 && reader.buffer.size() < 1012; ++i) {
                EXPECT_FALSE(receive_probe_frame(reader, pair.server));
                pollfd entry{pair.server.native_handle(), POLLIN, 0};
                ::poll(&entry, 1, 5);
            }
            EXPECT_TRUE(reader.header_complete);
            EXPECT_EQ(reader.buffer.size(), 1012u);
            // A 64 MiB announcement reserves nothing up front.
            EXPECT_LT(reader.buffer.capacity(), 1u << 20);
        } else {
            EXPECT_EQ(failure_of(reader, pair.server), c.failure);
        }
    }
}

TEST(RelayFrameReader, ReceiveRulesOfTheModeAndPeerClose) {
    auto pair = test_support::connect_pair();
    const net::TransportSecurity relay_send(TransportEncryptionMode::required, "wall-secret",
                                            std::string(net::server_to_client_context));
    RelayFrameReader required = reader_with(TransportEncryptionMode::required);
    net::send_secured_frame(pair.client, MessageType::cursor_update, protocol::as_bytes("sealed"),
                            2000, relay_send);
    std::optional<protocol::Frame> opened;
    for (int i = 0; i < 400 && !opened; ++i) {
        wait_readable(pair.server);
        opened = receive_probe_frame(required, pair.server);
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->message_type(), MessageType::cursor_update);
    EXPECT_EQ(protocol::as_text(opened->payload), "sealed");

    send_raw(pair.client, frame_bytes(MessageType::heartbeat, ""));
    EXPECT_EQ(failure_of(required, pair.server),
              "Brenmarlow transport encryption required but received plaintext frame.");

    auto other = test_support::connect_pair();
    RelayFrameReader plain = reader_with(TransportEncryptionMode::disabled);
    net::send_secured_frame(other.client, MessageType::heartbeat, {}, 2000, relay_send);
    EXPECT_EQ(failure_of(plain, other.server),
              "Brenmarlow transport encryption is disabled but received encrypted frame.");

    auto closing = test_support::connect_pair();
    RelayFrameReader reader = reader_with(TransportEncryptionMode::disabled);
    // With nothing to read, the call returns no frame rather than waiting.
    EXPECT_FALSE(receive_probe_frame(reader, closing.server));
    closing.client.close();
    // Once the peer closes mid-wait, the reader throws instead of returning no frame.
    EXPECT_EQ(failure_of(reader, closing.server), "socket closed while receiving frame.");
}

TEST(RelayFrameReader, WideningAndLogEscapes) {
    EXPECT_EQ(widen_ascii_lossy("host-1"), u"host-1");
    EXPECT_EQ(widen_ascii_lossy("h\xc3\xa9"), u"h??");
    EXPECT_EQ(widen_ascii_lossy(""), u"");
    EXPECT_EQ(escape_for_log("ok reason"), "ok reason");
    // Newline, escape and backslash become \x plus two lower-case hex digits. Other printable
    // ASCII, including '[', is kept as is.
    EXPECT_EQ(escape_for_log("a\nfake line\x1b[2J\\"), "a\\x0afake line\\x1b[2J\\x5c");
}

}  // namespace
}  // namespace brenmarlow::launcher
