/*
 * Tests TCP connection setup, listener accept and framed I/O over loopback socket pairs from
 * connect_pair. It also covers the lower-level helpers recv_some, recv_exact_until, poll_frame and
 * send_all. Raw writes bypass the framing so a test can deliver a partial header, an oversize
 * length field, a bad magic or a frame split into pieces. FIONREAD on the receiving socket then
 * shows how many bytes a failed read left unconsumed. Error cases compare exact what() text,
 * because callers tell timeouts, closed peers and malformed frames apart by that text.
 */
#include "protocol/net/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_pair.h"

namespace brenmarlow::net {
namespace {

using protocol::Bytes;
using protocol::MessageType;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Returns what() of an Exception thrown by call. Any other std::exception, or no exception at all,
// records a failure and returns empty text, which then also fails the caller's comparison.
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

using test_support::connect_pair;
using test_support::ConnectedPair;

// Writes bytes with no framing. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A failed
// ASSERT here returns only from this helper, not from the calling test.
void write_raw(TcpSocket& socket, const Bytes& bytes) {
    ASSERT_EQ(::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// FIONREAD reports how many received bytes wait unread, without consuming them.
int buffered_bytes(TcpSocket& socket) {
    int available = 0;
    EXPECT_EQ(::ioctl(socket.native_handle(), FIONREAD, &available), 0);
    return available;
}

// Loopback delivery is normally immediate, but waits for it rather than assuming so.
void wait_until_buffered(TcpSocket& socket, int count) {
    // Polls in 1 ms steps for up to 5 s, then asserts the count was reached.
    Deadline deadline = deadline_after_ms(5000);
    while (buffered_bytes(socket) < count && Clock::now() < deadline) {
        pollfd entry{socket.native_handle(), POLLIN, 0};
        ::poll(&entry, 1, 1);
    }
    ASSERT_GE(buffered_bytes(socket), count);
}

// Encodes a frame with an empty payload, keeps its first 8 bytes and appends a little-endian
// 32-bit length. The result is a 12-byte header announcing payload_length with no payload after
// it.
Bytes header_announcing(std::uint32_t payload_length, MessageType type = MessageType::heartbeat) {
    Bytes header = protocol::encode_frame(type, {});
    header.resize(8);
    protocol::append_u32_le(header, payload_length);
    return header;
}

Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TcpConnect, ExchangesFramesBothWaysWithNoDelayAndMatchingAddresses) {
    ConnectedPair pair = connect_pair();

    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    ASSERT_EQ(
        ::getsockopt(pair.client.native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
    EXPECT_EQ(nodelay, 1);
    // The server sees the client's local address as its peer. The client's ephemeral port differs
    // from the listener's port.
    EXPECT_EQ(pair.server.peer_endpoint(), pair.client.local_endpoint());
    EXPECT_EQ(pair.client.peer_endpoint(), (protocol::Endpoint{"127.0.0.1", pair.listener.port()}));
    EXPECT_NE(pair.client.local_endpoint().port, pair.listener.port());

    Bytes payload = text_bytes("device=host-1\ntimestamp=1\n");
    send_frame(pair.client, MessageType::heartbeat, payload, 1000);
    // The untimed sender takes a raw 16-bit message type and an empty payload.
    send_frame_untimed(pair.server, static_cast<std::uint16_t>(MessageType::error), {});
    protocol::Frame at_server = receive_frame(pair.server, 1024);
    protocol::Frame at_client = receive_frame_until(pair.client, 1000, 1024);

    EXPECT_EQ(at_server.message_type(), MessageType::heartbeat);
    EXPECT_EQ(at_server.payload, payload);
    EXPECT_EQ(at_client.message_type(), MessageType::error);
    EXPECT_TRUE(at_client.payload.empty());
}

TEST(TcpConnect, RefusesNonPositiveTimeouts) {
    // Zero and negative timeouts are both rejected with the same message.
    for (std::int64_t timeout : {std::int64_t{0}, std::int64_t{-5}}) {
        EXPECT_EQ(thrown_message<std::invalid_argument>(
                      [&] { TcpSocket::connect("127.0.0.1", 1, timeout); }),
                  "TCP connect timeout must be positive.");
    }
}

TEST(TcpConnect, ReportsTheRefusalCodeOfTheSocketNotOfTheFirstConnectCall) {
    // The probe listener is closed at the end of this block, so its port is free and a connect to
    // it is refused.
    std::uint16_t free_port = 0;
    {
        TcpListener probe = TcpListener::listen({"127.0.0.1", 0});
        free_port = probe.port();
    }
    // The message must carry ECONNREFUSED and its strerror text, in the format "connect to
    // host:port failed with errno N (text)".
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { TcpSocket::connect("127.0.0.1", free_port, 2000); }),
              "connect to 127.0.0.1:" + std::to_string(free_port) + " failed with errno " +
                  std::to_string(ECONNREFUSED) + " (Connection refused)");
}

TEST(TcpConnect, TimesOutAgainstAListenerWhoseBacklogIsFull) {
    // With its accept queue full, the listener drops further SYNs, so the next connect waits.
    TcpListener listener = TcpListener::listen({"127.0.0.1", 0}, 0);
    std::vector<TcpSocket> queued;
    std::string failure;
    Clock::duration waited{};
    for (int attempt = 0; attempt < 16 && failure.empty(); ++attempt) {
        Clock::time_point start = Clock::now();
        try {
            queued.push_back(TcpSocket::connect("127.0.0.1", listener.port(), 150));
        } catch (const std::runtime_error& error) {
            failure = error.what();
            waited = Clock::now() - start;
        }
    }
    EXPECT_EQ(failure, "connect timed out.");
    // The failing attempt must wait its full 150 ms timeout, and the upper bound catches a connect
    // that waits far longer.
    EXPECT_GE(waited, milliseconds(150));
    EXPECT_LT(waited, milliseconds(2000));
}

TEST(TcpConnect, SelfConnectionIsRejected) {
    // TCP lets a socket bound to a port connect to that same port (simultaneous open).
    TcpSocket self(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int descriptor = self.native_handle();
    // With port 0, bind picks an ephemeral port, which getsockname reads back so the socket can
    // connect to its own address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // reject_self_connection inspects an already connected descriptor and throws when it is
    // connected to itself.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { reject_self_connection(descriptor); }),
              "TCP self-connection was rejected so it cannot occupy the server port.");
}

TEST(TcpListener, AcceptWaitsBoundedAndFailsOnceClosedEvenFromAnotherThread) {
    TcpListener listener = TcpListener::listen({"127.0.0.1", 0});
    Clock::time_point start = Clock::now();
    // A bounded accept with no client returns nullopt only after the 50 ms have passed. A zero
    // timeout is an argument error.
    EXPECT_FALSE(listener.accept(50).has_value());
    EXPECT_GE(Clock::now() - start, milliseconds(50));
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { listener.accept(0); }),
              "accept timeout must be positive.");

    std::string blocked_failure;
    std::thread acceptor([&] {
        blocked_failure = thrown_message<std::runtime_error>([&] { listener.accept(60000); });
    });
    // Closing from the main thread wakes an accept blocked for 60 s, which fails with a message
    // saying the listener is closed.
    listener.close();
    acceptor.join();
    EXPECT_EQ(blocked_failure, "accept failed because the listener is closed.");
}

TEST(TcpListener, SecondListenerOnAnActivePortFailsToBind) {
    TcpListener first = TcpListener::listen({"127.0.0.1", 0});
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  // The second bind to a port the first listener holds fails with EADDRINUSE and
                  // its text.
                  TcpListener::listen({"127.0.0.1", first.port()});
              }),
              "bind 127.0.0.1:" + std::to_string(first.port()) + " failed with errno " +
                  std::to_string(EADDRINUSE) + " (Address already in use)");
}

TEST(TimedFrameRead, TimeoutSentenceTellsWhetherPartOfTheFrameArrived) {
    struct Case {
        const char* name;
        Bytes sent;
        const char* expected;
    };
    // A 12-byte header announcing 10 payload bytes, followed by only 3 of them.
    Bytes header_and_part = header_announcing(10);
    header_and_part.insert(header_and_part.end(), {1, 2, 3});
    Bytes partial_header = header_announcing(0);
    // Only 5 of the 12 header bytes are sent.
    partial_header.resize(5);
    // With nothing received, the timeout is an ordinary one. Once any byte of the frame has
    // arrived, the message says the stream is out of step and a reconnect is needed.
    const Case cases[] = {
        {"nothing", {}, "recv timed out while receiving frame."},
        {"5 of 12 header bytes", partial_header,
         "recv timed out after receiving a partial frame; reconnect required."},
        {"header and 3 of 10 payload bytes", header_and_part,
         "recv timed out after receiving a partial frame; reconnect required."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectedPair pair = connect_pair();
        if (!c.sent.empty()) {
            write_raw(pair.client, c.sent);
        }
        Clock::time_point start = Clock::now();
        EXPECT_EQ(thrown_message<std::runtime_error>(
                      [&] { receive_frame_until(pair.server, 100, 1024); }),
                  c.expected);
        // One deadline covers header and payload together.
        EXPECT_LT(Clock::now() - start, milliseconds(1000));
    }
}

// Delivers a 64-limit frame in 5-byte writes, so both the header and the payload arrive split
// across several reads.
TEST(TimedFrameRead, AssemblesAFrameThatArrivesInPiecesBeforeTheDeadline) {
    ConnectedPair pair = connect_pair();
    Bytes wire = protocol::encode_frame(MessageType::clipboard, text_bytes("hello there"));
    protocol::Frame received;
    std::thread reader([&] { received = receive_frame_until(pair.server, 5000, 64); });
    for (std::size_t offset = 0; offset < wire.size(); offset += 5) {
        std::size_t end = std::min(wire.size(), offset + 5);
        write_raw(pair.client, Bytes(wire.begin() + offset, wire.begin() + end));
    }
    reader.join();
    EXPECT_EQ(received.message_type(), MessageType::clipboard);
    EXPECT_EQ(received.payload, text_bytes("hello there"));

    EXPECT_EQ(
        thrown_message<std::invalid_argument>([&] { receive_frame_until(pair.server, 0, 64); }),
        "Socket receive frame timeout must be positive.");
}

TEST(FrameRead, PayloadLimitIsCheckedOnTheLengthFieldBeforeThePayloadIsRead) {
    struct Case {
        std::uint32_t announced;
        std::uint32_t limit;
        bool accepted;
    };
    // The limit is inclusive: 16 against 16 is read, 17 against 16 is refused, and one byte above
    // 64 MiB against 64 MiB is refused too.
    const Case cases[] = {
        {16, 16, true},
        {17, 16, false},
        {67108865, 67108864, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        ConnectedPair pair = connect_pair();
        Bytes wire = header_announcing(c.announced);
        // Refused cases send only 3 payload bytes. Finding those 3 still buffered after the throw
        // shows the payload was never read.
        std::size_t sent_payload = c.accepted ? c.announced : 3;
        wire.resize(wire.size() + sent_payload, 0x5a);
        write_raw(pair.client, wire);
        if (c.accepted) {
            EXPECT_EQ(receive_frame_until(pair.server, 2000, c.limit).payload.size(), c.announced);
            continue;
        }
        // A read that waited for the payload would end with a time-out sentence instead.
        EXPECT_EQ(thrown_message<std::runtime_error>(
                      [&] { receive_frame_until(pair.server, 2000, c.limit); }),
                  "Brenmarlow frame exceeds maximum payload size.");
        wait_until_buffered(pair.server, 3);
        EXPECT_EQ(buffered_bytes(pair.server), 3);
    }
}

TEST(FrameRead, LengthFieldIsJudgedBeforeMagicAndMagicAfterThePayload) {
    struct Case {
        std::uint32_t announced;
        const char* expected;
    };
    // The magic is corrupted in both cases. With 17 announced, the size error wins. With 2
    // announced, the whole 2-byte payload is read before the magic error.
    const Case cases[] = {
        {17, "Brenmarlow frame exceeds maximum payload size."},
        {2, "Brenmarlow frame magic does not match."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        ConnectedPair pair = connect_pair();
        Bytes wire = header_announcing(c.announced);
        wire[0] = 'X';
        wire.insert(wire.end(), {7, 7});
        write_raw(pair.client, wire);
        try {
            receive_frame(pair.server, 16);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.expected);
        }
        // Refused on the header alone, the payload stays unread; otherwise the magic is
        // looked at only once the whole frame was read.
        if (c.announced > 16) {
            wait_until_buffered(pair.server, 2);
        }
        // Afterwards 2 bytes remain when the header was refused, and 0 when the frame was read in
        // full.
        EXPECT_EQ(buffered_bytes(pair.server), c.announced > 16 ? 2 : 0);
    }
}

TEST(FrameRead, PeerClosingMidFrameIsReportedAsClosed) {
    for (bool timed : {false, true}) {
        SCOPED_TRACE(timed);
        ConnectedPair pair = connect_pair();
        // Announces 100 payload bytes, sends 40, then closes. Timed and untimed reads both report
        // the peer's close, not a timeout.
        Bytes wire = header_announcing(100);
        wire.insert(wire.end(), 40, 1);
        write_raw(pair.client, wire);
        pair.client.close();
        EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                      if (timed) {
                          receive_frame_until(pair.server, 5000, 1024);
                      } else {
                          receive_frame(pair.server, 1024);
                      }
                  }),
                  "socket closed while receiving frame.");
    }
}

TEST(ByteRead, SomeBytesReturnsWhatHasArrivedAndEndsWithTheConnection) {
    ConnectedPair pair = connect_pair();
    write_raw(pair.client, {1, 2, 3, 4, 5});
    wait_until_buffered(pair.server, 5);
    std::uint8_t buffer[12] = {};
    // recv_some returns the 5 bytes that have arrived, even though the buffer holds 12.
    EXPECT_EQ(recv_some(pair.server, buffer, sizeof buffer), 5u);
    EXPECT_EQ(buffer[4], 5);
    // The rest of a frame whose first bytes came: read without waiting when it is there.
    write_raw(pair.client, {6, 7, 8});
    recv_exact_until(pair.server, buffer, 3, deadline_after_ms(2000));
    EXPECT_EQ(buffer[2], 8);
    pair.client.close();
    // Once the peer has closed, recv_some throws the closed message rather than returning 0.
    EXPECT_EQ(
        thrown_message<std::runtime_error>([&] { recv_some(pair.server, buffer, sizeof buffer); }),
        "socket closed while receiving frame.");
}

TEST(PollFrame, ReportsOnlyAWholeBufferedFrameAndConsumesNothing) {
    ConnectedPair pair = connect_pair();
    // poll_frame peeks only. It gives the payload length once the 12-byte header and the whole
    // payload are buffered, and nullopt before that, for example at 11 bytes or at 15 bytes
    // (header plus 3).
    EXPECT_FALSE(poll_frame(pair.server, 1024).has_value());

    Bytes wire = protocol::encode_frame(MessageType::input, text_bytes("0123456789"));
    write_raw(pair.client, Bytes(wire.begin(), wire.begin() + 11));
    wait_until_buffered(pair.server, 11);
    EXPECT_FALSE(poll_frame(pair.server, 1024).has_value());

    write_raw(pair.client, Bytes(wire.begin() + 11, wire.begin() + 15));
    wait_until_buffered(pair.server, 15);
    EXPECT_FALSE(poll_frame(pair.server, 1024).has_value());

    write_raw(pair.client, Bytes(wire.begin() + 15, wire.end()));
    wait_until_buffered(pair.server, static_cast<int>(wire.size()));
    EXPECT_EQ(poll_frame(pair.server, 1024), std::optional<std::uint32_t>(10));
    // A second poll returns the same length, and FIONREAD still counts every byte, so nothing was
    // consumed.
    EXPECT_EQ(poll_frame(pair.server, 1024), std::optional<std::uint32_t>(10));
    EXPECT_EQ(buffered_bytes(pair.server), static_cast<int>(wire.size()));
    EXPECT_EQ(receive_frame(pair.server, 1024).payload, text_bytes("0123456789"));

    EXPECT_FALSE(poll_frame(pair.server, 1024).has_value());
}

TEST(PollFrame, RefusesAnOversizeHeader) {
    ConnectedPair pair = connect_pair();
    write_raw(pair.client, header_announcing(10));
    wait_until_buffered(pair.server, 12);
    // The header alone is enough to refuse the frame, since 10 announced bytes exceed the limit of
    // 9.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { poll_frame(pair.server, 9); }),
              "Brenmarlow frame exceeds maximum payload size.");
}

TEST(SendAll, PastDeadlineSendsNothingAndLeavesTheSendTimeoutAlone) {
    ConnectedPair pair = connect_pair();
    // A 7 s send timeout set beforehand, to check that send_all leaves it as it was.
    timeval before{7, 0};
    ASSERT_EQ(
        ::setsockopt(pair.client.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &before, sizeof before),
        0);
    Bytes wire = protocol::encode_frame(MessageType::heartbeat, text_bytes("late"));
    // A deadline already past fails before any byte is written. The marker frame that follows is
    // therefore the first frame the server reads.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  send_all(pair.client, wire.data(), wire.size(), Clock::now() - milliseconds(1));
              }),
              "send timed out while sending frame.");

    send_frame(pair.client, MessageType::error, text_bytes("marker"), 1000);
    EXPECT_EQ(receive_frame_until(pair.server, 1000, 64).message_type(), MessageType::error);

    timeval after{};
    socklen_t length = sizeof after;
    ASSERT_EQ(::getsockopt(pair.client.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &after, &length),
              0);
    EXPECT_EQ(after.tv_sec, before.tv_sec);
    EXPECT_EQ(after.tv_usec, before.tv_usec);
}

TEST(SendAll, TimesOutWhenThePeerStopsReading) {
    ConnectedPair pair = connect_pair();
    // Shrinks both buffers so an 8 MiB frame cannot fit while the server never reads. The send
    // must then stop at its 150 ms deadline.
    int small = 4096;
    ::setsockopt(pair.client.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair.server.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Bytes big(8 * 1024 * 1024, 0x11);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { send_frame(pair.client, MessageType::video_frame, big, 150); }),
              "send timed out while sending frame.");
    Clock::duration waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(150));
    EXPECT_LT(waited, milliseconds(2000));

    // A zero timeout is rejected before sending.
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { send_frame(pair.client, MessageType::heartbeat, {}, 0); }),
              "Socket send frame timeout must be positive.");
}

TEST(SendFrame, FramesArriveWholeWhenTheWritesEndPartWay) {
    ConnectedPair pair = connect_pair();
    // 6 MiB plus 5 bytes, filled with the low byte of i*131, so a misplaced or lost chunk changes
    // the content.
    Bytes big(6 * 1024 * 1024 + 5);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131);
    // More than the socket buffers take at once: the writes stop part-way and resume.
    std::thread writer([&] {
        send_frame(pair.client, MessageType::video_frame, big, 5000);
        send_frame(pair.client, MessageType::heartbeat, {}, 5000);
        send_frame(pair.client, MessageType::error, text_bytes("after"), 5000);
    });
    // The pause lets the writer fill the socket buffers before reading starts, so the large write
    // stalls part-way and resumes.
    std::this_thread::sleep_for(milliseconds(50));
    protocol::Frame first = receive_frame_until(pair.server, 5000, 8 * 1024 * 1024);
    protocol::Frame empty = receive_frame_until(pair.server, 5000, 64);
    protocol::Frame last = receive_frame_until(pair.server, 5000, 64);
    writer.join();
    EXPECT_EQ(first.message_type(), MessageType::video_frame);
    EXPECT_TRUE(first.payload == big);
    EXPECT_EQ(empty.message_type(), MessageType::heartbeat);
    EXPECT_TRUE(empty.payload.empty());
    EXPECT_EQ(last.payload, text_bytes("after"));
}

TEST(TcpSocketClose, WakesABlockedReaderAndReleasesTheDescriptorOnlyWithTheLastOwner) {
    ConnectedPair pair = connect_pair();
    // The reader thread keeps its own copy of the shared_ptr, so the socket outlives both closer
    // threads.
    auto shared = std::make_shared<TcpSocket>(std::move(pair.server));
    int descriptor = shared->native_handle();

    std::string reader_failure;
    std::atomic<bool> reading{false};
    std::thread reader([&, shared] {
        receive_frame(*shared, 1024);
        reading = true;
        reader_failure = thrown_message<std::runtime_error>([&] { receive_frame(*shared, 1024); });
    });
    send_frame(pair.client, MessageType::heartbeat, {}, 1000);
    // Waits until the first frame has been read, so the second receive is blocked or about to
    // start when close runs.
    while (!reading) {
        std::this_thread::yield();
    }
    // Two concurrent close calls, and a third one afterwards, must all be harmless.
    std::thread closer_a([shared] { shared->close(); });
    std::thread closer_b([shared] { shared->close(); });
    closer_a.join();
    closer_b.join();
    reader.join();
    shared->close();

    // Blocked in recv it sees the shut-down; arriving just after close() it finds the
    // socket closed. The relay counts both texts as an expected disconnect.
    EXPECT_TRUE(reader_failure == "socket closed while receiving frame." ||
                reader_failure ==
                    "recv failed with errno " + std::to_string(EBADF) + " (Bad file descriptor)")
        << reader_failure;
    // After close the socket reports itself closed and its handle reads -1.
    EXPECT_FALSE(shared->is_open());
    EXPECT_EQ(shared->native_handle(), -1);
    // Shut down but not yet released: the number cannot have been handed out again.
    EXPECT_NE(::fcntl(descriptor, F_GETFD), -1);
    // The peer sees the shut-down as an orderly end of stream.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { receive_frame(pair.client, 16); }),
              "socket closed while receiving frame.");

    // Sending on the closed socket fails before any syscall, while receiving passes -1 on and gets
    // EBADF.
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { send_frame(*shared, MessageType::heartbeat, {}, 100); }),
              "Cannot send on an invalid socket.");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { receive_frame(*shared, 16); }),
              "recv failed with errno " + std::to_string(EBADF) + " (Bad file descriptor)");

    // Destroying the TcpSocket releases the descriptor, after which fcntl fails with EBADF.
    shared.reset();
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace brenmarlow::net
