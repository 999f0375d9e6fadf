/*
 * Checks the relay fences kept on each ClientSession, using sessions built without a live peer.
 * begin_session_relay either admits a relay or refuses it when either end is blocked. An admitted
 * relay raises the active count on both ends, and each end is lowered by its own
 * end_session_relay. wait_session_relays_idle returns once a session's count is back to zero. The
 * last test covers the naming and disconnect-classification helpers.
 */
#include <gtest/gtest.h>

#include <thread>

#include "server/core/client_session.h"

namespace brenmarlow::server {
namespace {

SessionPtr make_session() { return std::make_shared<ClientSession>(net::TcpSocket()); }

// Reads both counters under activity_mutex so the pair is one snapshot even while other threads
// move them.
std::pair<std::uint64_t, std::uint64_t> counts(ClientSession& session) {
    std::lock_guard lock(session.activity_mutex);
    return {session.active_relays, session.closing};
}

TEST(RelayFences, RelayToItselfCountsOnce) {
    SessionPtr session = make_session();
    // The session is both ends, yet the count rises only to 1, so one end_session_relay brings it
    // back to 0.
    EXPECT_EQ(begin_session_relay(*session, *session), RelayFenceResult::admitted);
    EXPECT_EQ(counts(*session).first, 1u);
    end_session_relay(*session);
    EXPECT_EQ(counts(*session).first, 0u);
}

TEST(RelayFences, BlockedSessionsRefuseWithoutCounting) {
    SessionPtr source = make_session(), destination = make_session();
    block_session_relays(*destination);
    EXPECT_EQ(begin_session_relay(*source, *destination), RelayFenceResult::destination_blocked);
    block_session_relays(*source);
    // Both ends are now blocked and the answer is source_blocked, so the source's block is
    // reported before the destination's.
    EXPECT_EQ(begin_session_relay(*source, *destination), RelayFenceResult::source_blocked);
    EXPECT_EQ(counts(*source).first, 0u);
    EXPECT_EQ(counts(*destination).first, 0u);
    unblock_session_relays({source, destination});
    EXPECT_EQ(begin_session_relay(*source, *destination), RelayFenceResult::admitted);
    // An admitted relay counts on each end, so both sessions need an end_session_relay.
    EXPECT_EQ(counts(*source).first, 1u);
    EXPECT_EQ(counts(*destination).first, 1u);
}

TEST(RelayFences, LoweringZeroCountsStaysAtZero) {
    SessionPtr session = make_session();
    end_session_relay(*session);
    unblock_session_relays({session});
    // Unsigned counters that start at 0 must stay there rather than wrap to 2^64-1 when lowered.
    EXPECT_EQ(counts(*session), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    wait_session_relays_idle(*session);  // returns at once
}

TEST(RelayFences, WaitEndsWhenRelaysInFlightDrain) {
    SessionPtr a = make_session(), b = make_session();
    ASSERT_EQ(begin_session_relay(*a, *b), RelayFenceResult::admitted);
    block_session_relays(*b);
    // The comma operator ends a first and then b, which drops b's count from 1 to 0 and releases
    // the wait below.
    std::thread finisher([&] { end_session_relay(*a), end_session_relay(*b); });
    wait_session_relays_idle(*b);
    finisher.join();
    EXPECT_EQ(counts(*b).first, 0u);
}

// Each thread relays the same two sessions in opposite order 2000 times, so the test finishes only
// if opposing begins never each hold one end while waiting on the other.
TEST(RelayFences, OpposingPairsNeverDeadlock) {
    SessionPtr a = make_session(), b = make_session();
    auto hammer = [](ClientSession& from, ClientSession& to) {
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(begin_session_relay(from, to), RelayFenceResult::admitted);
            end_session_relay(from);
            end_session_relay(to);
        }
    };
    std::thread one([&] { hammer(*a, *b); });
    std::thread two([&] { hammer(*b, *a); });
    one.join();
    two.join();
    EXPECT_EQ(counts(*a).first, 0u);
}

TEST(RelayFences, AppendUniqueSkipsEmptyAndRepeats) {
    SessionPtr a = make_session(), b = make_session();
    std::vector<SessionPtr> list;
    append_unique_session(list, a);
    append_unique_session(list, nullptr);
    append_unique_session(list, a);
    append_unique_session(list, b);
    // The null pointer and the repeated a are dropped, and insertion order is kept, giving [a, b].
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], b);
}

TEST(SessionVocabulary, RoleNamesKindsAndDisconnects) {
    EXPECT_EQ(connection_role_name(ConnectionRole::viewer_cursor), "viewer-cursor");
    EXPECT_EQ(connection_role_name(static_cast<ConnectionRole>(9)), "unknown");
    EXPECT_EQ(relayed_message_kind(8), "file-chunk");
    EXPECT_EQ(relayed_message_kind(2), "unknown");
    EXPECT_TRUE(is_file_transfer_message(7));
    EXPECT_FALSE(is_file_transfer_message(11));
    EXPECT_EQ(join_lines("a", "b"), "a\nb");
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"socket closed while receiving frame.", true},
        {"frame: recv failed with errno 9", true},
        {"recv failed with errno 22 (shutdown)", true},
        {"recv failed with errno 108", true},
        {"recv failed with errno 104", false},
        {"recv failed with errno 90", false},
        {"socket closed while peeking bytes.", false},
    };
    // Only the closed-while-receiving text and errno 9, 22 and 108 count as expected disconnects.
    // Errno 104, errno 90 and closed-while-peeking do not.
    for (const auto& c : cases) {
        EXPECT_EQ(is_expected_disconnect(std::runtime_error(c.text)), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace brenmarlow::server
