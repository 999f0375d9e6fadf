/*
 * Checks a pool of spent payload buffers. take hands back an emptied buffer chosen by capacity,
 * and give_back keeps a buffer only within a buffer count and a byte total. share_recycled_frame
 * wraps a frame so that its payload returns to the pool when the last shared holder drops it. The
 * frame receiver can draw its payload buffers from such a pool, and the pool is used from several
 * threads at once.
 */
#include "server/connection/payload_recycler.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "server/connection/relay_socket.h"

namespace brenmarlow::server {
namespace {

// reserve guarantees at least room bytes of capacity and possibly more, so the checks below bound
// capacity from both sides.
protocol::Bytes with_room(std::size_t room) {
    protocol::Bytes buffer;
    buffer.reserve(room);
    return buffer;
}

TEST(PayloadRecycler, TakesTheTightestFitElseTheRoomiestAndKeepsItsBounds) {
    struct Case {
        const char* name;
        std::vector<std::size_t> given;
        std::size_t wanted;
        std::size_t expected_room;  // 0: a new buffer
    } cases[] = {
        {"nothing kept", {}, 100, 0},
        {"tightest that fits", {4096, 1024, 65536}, 1000, 1024},
        {"exact fit", {1024, 2048}, 2048, 2048},
        {"none fits: the roomiest grows", {1024, 4096}, 100000, 4096},
        {"a key frame's buffer is not spent on a delta", {614400}, 20000, 0},
        {"a smaller one grows instead", {614400, 16384}, 20000, 16384},
    };
    for (const Case& c : cases) {
        PayloadRecycler recycler;
        for (std::size_t room : c.given) recycler.give_back(with_room(room));
        protocol::Bytes taken = recycler.take(c.wanted);
        EXPECT_TRUE(taken.empty()) << c.name;
        if (c.expected_room == 0) {
            // A new buffer has no capacity and every given buffer stays kept, as when a lone
            // 614400-byte buffer is refused for a 20000-byte request.
            EXPECT_EQ(taken.capacity(), 0u) << c.name;
            EXPECT_EQ(recycler.held_buffers(), c.given.size()) << c.name;
        } else {
            // A capacity in [room, 2 * room) identifies which given buffer came back even if
            // reserve rounded it up: for 1000 wanted from 4096, 1024 and 65536, it must land in
            // [1024, 2048).
            EXPECT_GE(taken.capacity(), c.expected_room) << c.name;
            EXPECT_LT(taken.capacity(), c.expected_room * 2) << c.name;
            EXPECT_EQ(recycler.held_buffers(), c.given.size() - 1) << c.name;
        }
    }

    // A buffer over the bound on its own is not kept; past the count the smallest go first.
    PayloadRecycler recycler;
    recycler.give_back(with_room(PayloadRecycler::max_held_bytes + 1));
    EXPECT_EQ(recycler.held_buffers(), 0u);
    // Gives max_buffers + 2 buffers of 1000, 2000, ... bytes, of which only max_buffers remain.
    for (std::size_t i = 1; i <= PayloadRecycler::max_buffers + 2; ++i) {
        recycler.give_back(with_room(i * 1000));
    }
    EXPECT_EQ(recycler.held_buffers(), PayloadRecycler::max_buffers);
    EXPECT_GE(recycler.take(3000).capacity(), 3000u);
    // Past the byte bound the newcomer goes when dropping the smallest would not be enough.
    PayloadRecycler full;
    full.give_back(with_room(PayloadRecycler::max_held_bytes / 2));
    full.give_back(with_room(PayloadRecycler::max_held_bytes / 2 - 4096));
    // With M = max_held_bytes, the first two buffers hold M - 4096. Adding M/2 + 8192 would exceed
    // M, and dropping the smallest still leaves M + 8192, so the newcomer is refused.
    full.give_back(with_room(PayloadRecycler::max_held_bytes / 2 + 8192));
    EXPECT_LE(full.held_bytes(), PayloadRecycler::max_held_bytes);
    EXPECT_EQ(full.held_buffers(), 2u);
}

TEST(PayloadRecycler, AFramesPayloadComesHomeOnlyWhenItsLastHolderLetsGo) {
    auto home = std::make_shared<PayloadRecycler>();
    protocol::Frame frame;
    frame.type = 7;
    frame.payload.assign(5000, 0xAB);
    const std::uint8_t* bytes = frame.payload.data();
    // The frame is moved in, so the storage at bytes travels with it; queued is a second holder,
    // as a queue entry would be.
    auto shared = share_recycled_frame(std::move(frame), home);
    auto queued = shared;
    EXPECT_EQ(shared->payload.size(), 5000u);
    shared.reset();
    EXPECT_EQ(home->held_buffers(), 0u);  // a queue still holds it
    queued.reset();
    ASSERT_EQ(home->held_buffers(), 1u);
    // The very storage the frame was built with comes back from take.
    EXPECT_EQ(home->take(5000).data(), bytes);

    // A frame without a home is freed as usual.
    auto orphan = share_recycled_frame(protocol::Frame{1, protocol::Bytes(10, 1)}, nullptr);
    EXPECT_EQ(orphan->payload.size(), 10u);
}

TEST(PayloadRecycler, ReceivedFramesReuseTheBufferAndCarryOnlyTheirOwnBytes) {
    net::TcpListener listener = net::TcpListener::listen({"127.0.0.1", 0});
    net::TcpSocket client = net::TcpSocket::connect("127.0.0.1", listener.port(), 2000);
    net::TcpSocket server = std::move(*listener.accept(2000));
    set_receive_timeout(server, 2000);
    PartialFrameBudget budget(relay_partial_frame_budget_bytes);
    auto home = std::make_shared<PayloadRecycler>();
    // The third member lets the receiver draw its payload buffer from home, while the budget
    // accounts for the bytes of frames still arriving.
    const FrameReceiveLimits limits{&budget, 2000, home.get()};

    // Larger than one growth step, so the first frame's buffer grew while it arrived.
    std::thread sender([&] {
        net::send_frame(client, protocol::MessageType::clipboard, protocol::Bytes(300000, 0x11),
                        2000);
        net::send_frame(client, protocol::MessageType::clipboard, protocol::Bytes(250000, 0x22),
                        2000);
    });
    auto first = share_recycled_frame(
        receive_frame_with_policy(server, net::TransportEncryptionMode::disabled, limits), home);
    ASSERT_EQ(first->payload, protocol::Bytes(300000, 0x11));
    const std::uint8_t* first_bytes = first->payload.data();
    // Dropping the only holder returns the 300000-byte storage to home before the second frame is
    // read, so 250000 bytes can land in it.
    first.reset();
    protocol::Frame second =
        receive_frame_with_policy(server, net::TransportEncryptionMode::disabled, limits);
    sender.join();
    EXPECT_EQ(second.payload, protocol::Bytes(250000, 0x22));
    EXPECT_EQ(second.payload.data(), first_bytes);

    // A whole frame's buffer has room to spare, so a slightly longer frame reuses it too.
    const std::uint8_t* second_bytes = second.payload.data();
    auto third_sent = std::thread([&] {
        net::send_frame(client, protocol::MessageType::clipboard, protocol::Bytes(300100, 0x33),
                        2000);
    });
    // Given back before the receive below, so the receiver finds the storage that first held
    // 300000 bytes ready for 300100.
    home->give_back(std::move(second.payload));
    protocol::Frame third =
        receive_frame_with_policy(server, net::TransportEncryptionMode::disabled, limits);
    third_sent.join();
    EXPECT_EQ(third.payload, protocol::Bytes(300100, 0x33));
    EXPECT_EQ(third.payload.data(), second_bytes);
    // The budget is back to zero once every frame has fully arrived.
    EXPECT_EQ(budget.held_bytes(), 0u);
}

TEST(PayloadRecycler, WritersDroppingFramesWhileTheReaderTakesLoseNothing) {
    auto home = std::make_shared<PayloadRecycler>();
    constexpr int frames = 2000;
    std::vector<std::thread> writers;
    std::vector<std::shared_ptr<const protocol::Frame>> made;
    for (int i = 0; i < frames; ++i) {
        // home starts empty, so these are fresh buffers; each payload returns to home when a
        // writer drops the frame.
        protocol::Bytes payload = home->take(256);
        payload.assign(256, static_cast<std::uint8_t>(i));
        made.push_back(share_recycled_frame(protocol::Frame{1, std::move(payload)}, home));
    }
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&made, w] {
            // Writer w drops indices w, w + 4, w + 8, ..., so the four writers cover every frame
            // exactly once.
            for (std::size_t i = static_cast<std::size_t>(w); i < made.size(); i += 4) {
                EXPECT_EQ(made[i]->payload.size(), 256u);
                made[i].reset();
            }
        });
    }
    for (int i = 0; i < frames; ++i) {
        // Takes run concurrently with the give-backs, and whatever comes back must already be
        // emptied.
        protocol::Bytes taken = home->take(128);
        EXPECT_TRUE(taken.empty());
    }
    for (auto& writer : writers) writer.join();
    // Both bounds hold however the give-backs and takes interleaved.
    EXPECT_LE(home->held_buffers(), PayloadRecycler::max_buffers);
    EXPECT_LE(home->held_bytes(), PayloadRecycler::max_held_bytes);
}

}  // namespace
}  // namespace brenmarlow::server
