/*
 * Tests the relay's socket helpers over real loopback connections. These cover the frame
 * receiver's size limits, its checks on the encrypted envelope head, its partial-frame budget and
 * its per-frame deadline. They also cover peeking at a prefix, reading up to a delimiter and
 * setting a receive timeout. Headers are built by hand so that limits are judged before any
 * payload is sent, and each failure is matched by its exception text.
 */
#include "server/connection/relay_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "protocol/crypto/encoding.h"

namespace brenmarlow::server {
namespace {

using Mode = net::TransportEncryptionMode;

// A connected pair on loopback.
struct Pair {
    // Port 0 lets the system pick a free port, and the accepted socket is moved out of accept's
    // result.
    Pair() {
        listener = net::TcpListener::listen({"127.0.0.1", 0});
        client = net::TcpSocket::connect("127.0.0.1", listener.port(), 2000);
        server = std::move(*listener.accept(2000));
    }
    void send_raw(const protocol::Bytes& bytes) {
        net::send_all(client, bytes.data(), bytes.size(), net::deadline_after_ms(2000));
    }
    net::TcpListener listener;
    net::TcpSocket client;
    net::TcpSocket server;
};

// The frame header is BMP1, a u16 1, the type and the payload length, all little-endian: 12 bytes
// in all.
protocol::Bytes header(std::uint16_t type, std::uint32_t length) {
    protocol::Bytes out{'B', 'M', 'P', '1'};
    protocol::append_u16_le(out, 1);
    protocol::append_u16_le(out, type);
    protocol::append_u32_le(out, length);
    return out;
}

// The envelope head is BME1, a u16 1, the inner type, the values 12 and 16 and the ciphertext
// length: 16 bytes. A payload of 144 carrying 100 ciphertext bytes implies 44 bytes around the
// ciphertext.
protocol::Bytes envelope_head(std::uint16_t inner_type, std::uint32_t ciphertext_length) {
    protocol::Bytes out{'B', 'M', 'E', '1'};
    protocol::append_u16_le(out, 1);
    protocol::append_u16_le(out, inner_type);
    protocol::append_u16_le(out, 12);
    protocol::append_u16_le(out, 16);
    protocol::append_u32_le(out, ciphertext_length);
    return out;
}

// Returns the exception text, or no error, so that an unexpected success fails the comparison.
std::string receive_error(Pair& pair, Mode mode) {
    set_receive_timeout(pair.server, 2000);
    try {
        receive_frame_with_policy(pair.server, mode);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST(RelayFrameReceive, SizeLimitsComeFromTheHeaderAlone) {
    struct Case {
        std::uint16_t type;
        std::uint32_t length;
        Mode mode;
    } refused[] = {
        {4, 67108865, Mode::disabled},
        {14, 67108909, Mode::optional},
        {2, 16777217, Mode::required},
    };
    // Each length is one past its limit: 67108864 for type 4, 67108864 plus the 44 envelope bytes
    // for type 14, and 16777216 for type 2. Only the 12-byte header is sent.
    for (const auto& c : refused) {
        Pair pair;
        pair.send_raw(header(c.type, c.length));  // no payload follows
        EXPECT_EQ(receive_error(pair, c.mode), "Brenmarlow frame exceeds maximum payload size.");
    }
}

TEST(RelayFrameReceive, VideoFrameAtTheLimitIsRead) {
    Pair pair;
    // Exactly 16777216 bytes is still accepted; the sender needs its own thread because the
    // receiver must drain the socket while it writes.
    protocol::Bytes payload(16777216, 0x5a);
    std::thread sender(
        [&] { net::send_frame(pair.client, protocol::MessageType::video_frame, payload, 5000); });
    set_receive_timeout(pair.server, 5000);
    protocol::Frame frame = receive_frame_with_policy(pair.server, Mode::disabled);
    sender.join();
    EXPECT_EQ(frame.payload.size(), payload.size());
}

TEST(RelayFrameReceive, EnvelopeHeadIsCheckedBeforeTheCiphertext) {
    struct Case {
        protocol::Bytes head;
        std::uint32_t payload_length;
        Mode mode;
        const char* error;
    } cases[] = {
        {{}, 10, Mode::optional, "Invalid encrypted Brenmarlow payload."},
        {envelope_head(14, 100), 144, Mode::optional, "Invalid encrypted Brenmarlow payload."},
        {envelope_head(4, 99), 144, Mode::required, "Invalid encrypted Brenmarlow payload."},
        {envelope_head(2, 16777217), 16777261, Mode::required,
         "Brenmarlow frame exceeds maximum payload size."},
        {envelope_head(4, 100), 144, Mode::disabled,
         "Brenmarlow transport encryption is disabled but received encrypted frame."},
    };
    // The cases in order: 10 bytes are too short for a 16-byte head, inner type 14 is refused, a
    // ciphertext length of 99 disagrees with the 144-byte payload, a consistent type 2 frame of
    // 16777217 bytes exceeds its limit, and disabled mode refuses any envelope.
    for (const auto& c : cases) {
        Pair pair;
        protocol::Bytes bytes = header(14, c.payload_length);
        bytes.insert(bytes.end(), c.head.begin(), c.head.end());
        if (c.head.empty()) bytes.resize(bytes.size() + c.payload_length);
        pair.send_raw(bytes);
        EXPECT_EQ(receive_error(pair, c.mode), c.error);
    }
}

TEST(RelayFrameReceive, EncryptedFrameIsReturnedStillEncrypted) {
    Pair pair;
    net::TransportSecurity send(Mode::required, "secret",
                                std::string(net::client_to_server_context));
    net::send_secured_frame(pair.client, protocol::MessageType::clipboard, protocol::as_bytes("hi"),
                            2000, send);
    set_receive_timeout(pair.server, 2000);
    protocol::Frame frame = receive_frame_with_policy(pair.server, Mode::required);
    EXPECT_EQ(frame.message_type(), protocol::MessageType::encrypted);
    // The payload is 2 plaintext bytes plus the 44 envelope bytes, still undecrypted.
    EXPECT_EQ(frame.payload.size(), 46u);
}

TEST(RelayFrameReceive, PayloadRoomFollowsTheArrivingBytesAndTheFrameHasADeadline) {
    PartialFrameBudget budget(relay_partial_frame_budget_bytes);
    Pair pair;
    protocol::Bytes bytes = header(4, 67108864);  // the largest payload, announced only
    // Only 9 payload bytes follow, so the receive waits on a partial frame until its 300 ms frame
    // deadline.
    bytes.resize(bytes.size() + 9, 0x11);
    pair.send_raw(bytes);
    set_receive_timeout(pair.server, 5000);
    std::string error;
    std::atomic<bool> finished{false};
    std::thread receiver([&] {
        try {
            receive_frame_with_policy(pair.server, Mode::disabled, {&budget, 300});
        } catch (const std::exception& e) {
            error = e.what();
        }
        finished.store(true);
    });
    std::uint64_t most_held = 0;
    while (!finished.load()) {
        // Sampling from this thread while the receive runs makes most_held a lower bound on the
        // true peak.
        most_held = std::max(most_held, budget.held_bytes());
        std::this_thread::yield();
    }
    receiver.join();
    EXPECT_GT(most_held, 0u);
    // Room grows with arrival rather than with the announced 64 MiB: the budget never held more
    // than 65536 payload bytes plus the 12-byte header.
    EXPECT_LE(most_held, 65536u + 12u);
    EXPECT_EQ(error, "recv timed out after receiving a partial frame; reconnect required.");
    EXPECT_EQ(budget.held_bytes(), 0u);
}

TEST(RelayFrameReceive, AFrameBeyondTheRelayWideBudgetIsRefusedAndTheBudgetComesBack) {
    struct Case {
        std::uint64_t capacity;
        std::uint32_t payload;
        bool read;
    } cases[] = {
        {1024, 1000, true},
        {1024, 1013, false},  // header and payload count
        {200000, 150000, true},
        {100000, 150000, false},
    };
    // The budget counts header and payload together: 12 + 1000 = 1012 fits 1024, but 12 + 1013 =
    // 1025 does not; 150000 fits 200000 but not 100000.
    for (const auto& c : cases) {
        PartialFrameBudget budget(c.capacity);
        Pair pair;
        protocol::Bytes payload(c.payload, 0x42);
        std::thread sender([&] {
            try {
                net::send_frame(pair.client, protocol::MessageType::clipboard, payload, 2000);
            } catch (const std::exception&) {
                // The receiver may refuse before all of it is written.
            }
        });
        set_receive_timeout(pair.server, 2000);
        try {
            protocol::Frame frame =
                receive_frame_with_policy(pair.server, Mode::disabled, {&budget, 2000});
            EXPECT_TRUE(c.read) << c.payload;
            EXPECT_EQ(frame.payload, payload);
        } catch (const std::exception& error) {
            EXPECT_FALSE(c.read) << c.payload;
            EXPECT_STREQ(error.what(), "Brenmarlow frame exceeds maximum payload size.");
        }
        // Closing the server side releases a sender blocked on a refused frame, so join cannot
        // hang; held_bytes must return to zero either way.
        pair.server.close();
        sender.join();
        EXPECT_EQ(budget.held_bytes(), 0u);
    }
}

TEST(PeekSocketBytes, LeavesBytesInPlaceAndReportsPartialPrefix) {
    Pair pair;
    pair.send_raw({'G', 'E', 'T', ' ', '/'});
    // Four of the five bytes sent are peeked, and a second peek sees the same bytes because
    // nothing was consumed.
    EXPECT_EQ(peek_socket_bytes(pair.server, 1000), (protocol::Bytes{'G', 'E', 'T', ' '}));
    EXPECT_EQ(peek_socket_bytes(pair.server, 1000), (protocol::Bytes{'G', 'E', 'T', ' '}));

    Pair partial;
    partial.send_raw({'B', 'M'});
    try {
        // Only two bytes arrive before the 100 ms timeout, which is reported as a partial prefix.
        peek_socket_bytes(partial.server, 100);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "socket closed or timed out after a partial prefix.");
    }
    Pair closed;
    closed.client.close();
    EXPECT_THROW(peek_socket_bytes(closed.server, 1000), std::runtime_error);
}

TEST(ReadUntilDelimiter, StopsAtEightKibibytes) {
    for (std::size_t end : {std::size_t{8192}, std::size_t{8193}}) {
        Pair pair;
        // end counts the request together with its four-byte delimiter: 8192 bytes come back
        // whole, while 8193 throws.
        protocol::Bytes request(end - 4, 'a');
        for (char c : std::string("\r\n\r\n")) request.push_back(static_cast<std::uint8_t>(c));
        pair.send_raw(request);
        if (end == 8192) {
            EXPECT_EQ(read_until_delimiter(pair.server, "\r\n\r\n", 2000).size(), 8192u);
        } else {
            try {
                read_until_delimiter(pair.server, "\r\n\r\n", 2000);
                FAIL();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Delimited socket input exceeds maximum size.");
            }
            std::uint8_t rest = 0;
            ASSERT_EQ(::recv(pair.server.native_handle(), &rest, 1, 0), 1);
            EXPECT_EQ(rest, '\n');  // byte 8193 stays unread
        }
    }
    Pair pair;
    // An empty delimiter is refused as an argument.
    EXPECT_THROW(read_until_delimiter(pair.server, "", 100), std::invalid_argument);
}

TEST(ReceiveTimeout, RefusesZeroAndClosedSockets) {
    Pair pair;
    // A zero timeout is refused as an argument, while a closed socket fails at runtime.
    EXPECT_THROW(set_receive_timeout(pair.server, 0), std::invalid_argument);
    pair.server.close();
    EXPECT_THROW(set_receive_timeout(pair.server, 10), std::runtime_error);
}

}  // namespace
}  // namespace brenmarlow::server
