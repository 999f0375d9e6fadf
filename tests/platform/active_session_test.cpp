// The active session from logind (a fake on a private bus) and from the environment.

#include "platform/active_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform/process_job.h"
#include "tests/support/fake_logind.h"

namespace brenmarlow::platform {
namespace {

using namespace std::chrono_literals;
using test_support::FakeLogind;
using test_support::SystemBusAddress;

// The uid and gid that the cases below expect to resolve to the account "nobody".
constexpr std::uint32_t nobody = 65534;

// A session leader whose environment names (or does not name) an X authority file.
OwnedChild start_leader(ProcessJob& job, std::vector<std::string> environment) {
    // The leader is a sleeping process whose whole environment is the given list, so any DISPLAY
    // or XAUTHORITY the provider finds there came from this list.
    ChildStart start;
    start.executable = "/bin/sleep";
    start.arguments = {"30"};
    start.environment = std::move(environment);
    start.exact_environment = true;
    return job.start(start);
}

TEST(ActiveSession, LogindSeat0GivesTheSessionOfItsActiveUser) {
    FakeLogind logind;
    const SystemBusAddress bus(logind.address());
    ProcessJob job;
    const OwnedChild with_xauthority =
        start_leader(job, {"XAUTHORITY=/run/lightdm/nobody/xauthority", "DISPLAY=:9"});
    const OwnedChild without = start_leader(job, {});
    const auto provider = make_logind_session_provider();
    // Before the fake reports any session, the provider reports none.
    EXPECT_EQ(provider->active_session(), std::nullopt);

    const auto leader = [](const OwnedChild& child) {
        return static_cast<std::uint32_t>(child.pid());
    };
    struct Case {
        const char* name;
        FakeLogind::Session session;
        std::optional<std::pair<std::string, std::string>> display_and_xauthority;
    };
    // Traced: c2 takes ":3" from logind and the leader's XAUTHORITY; c3's leader names none, so
    // the file falls back to ".Xauthority" in nobody's home "/nonexistent"; c4 has no logind
    // display, so ":9" comes from the leader; c5 has no display anywhere; c6 is uid 0.
    const std::vector<Case> cases{
        {"the leader names the X authority",
         {"c2", nobody, ":3", leader(with_xauthority), "/run/user/65534"},
         std::pair{":3", "/run/lightdm/nobody/xauthority"}},
        {"else the user's own file",
         {"c3", nobody, ":3", leader(without), ""},
         std::pair{":3", "/nonexistent/.Xauthority"}},
        {"logind knows no display: the leader's",
         {"c4", nobody, "", leader(with_xauthority), ""},
         std::pair{":9", "/run/lightdm/nobody/xauthority"}},
        {"no display anywhere: no session", {"c5", nobody, "", leader(without), ""}, std::nullopt},
        {"root is never a session user", {"c6", 0, ":3", leader(without), ""}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One provider serves every case, so each answer must reflect the session the fake reports
        // at that moment.
        logind.set_active_session(c.session);
        const auto session = provider->active_session();
        if (!c.display_and_xauthority) {
            EXPECT_EQ(session, std::nullopt);
            continue;
        }
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->id, c.session.id);
        EXPECT_EQ(session->uid, nobody);
        EXPECT_EQ(session->gid, nobody);
        EXPECT_EQ(session->user_name, "nobody");
        EXPECT_EQ(session->display, c.display_and_xauthority->first);
        EXPECT_EQ(session->xauthority, c.display_and_xauthority->second);
        // The runtime path is passed through as it stands, including the empty one in c3.
        EXPECT_EQ(session->runtime_directory, c.session.runtime_path);
        EXPECT_EQ(session->leader, static_cast<pid_t>(c.session.leader));
    }
    // Clearing the active session again must also clear the answer.
    logind.set_active_session(std::nullopt);
    EXPECT_EQ(provider->active_session(), std::nullopt);
}

TEST(ActiveSession, Seat0ChangesReachTheWatcher) {
    FakeLogind logind;
    const SystemBusAddress bus(logind.address());
    std::mutex mutex;
    std::vector<std::uint32_t> events;
    // The callback can run on another thread, so it and the checks share the mutex around events.
    const auto watcher = watch_seat0([&](std::uint32_t event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    });
    const auto seen = [&](std::size_t count) {
        return FakeLogind::wait_until([&] {
            std::lock_guard lock(mutex);
            return events.size() >= count;
        });
    };
    // The match is in place once the watcher exists.
    logind.set_active_session(FakeLogind::Session{"c1", nobody, ":3", 1, ""});
    // The first change must arrive without any further setup, because the match is in place once
    // watch_seat0 returns.
    ASSERT_TRUE(seen(1));
    logind.set_active_session(std::nullopt);
    ASSERT_TRUE(FakeLogind::wait_until([&] {
        std::lock_guard lock(mutex);
        return !events.empty() && events.back() == session_event_disconnected;
    }));
    std::lock_guard lock(mutex);
    // The sequence begins with a connect event, and the loop above saw it end with a disconnect.
    EXPECT_EQ(events.front(), session_event_connected);
}

// A session is accepted only with a DISPLAY and a uid that parses fully, is not 0 and names an
// existing account; the home directory then comes from that account.
TEST(ActiveSession, WithoutLogindTheEnvironmentNamesTheSession) {
    using Variables = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Variables variables;
        std::optional<uid_t> uid;
    };
    const std::vector<Case> cases{
        {"named user",
         {{"DISPLAY", ":5"}, {"XAUTHORITY", "/tmp/a"}, {"BRENMARLOW_SESSION_UID", "65534"}},
         nobody},
        {"no display", {{"BRENMARLOW_SESSION_UID", "65534"}}, std::nullopt},
        {"root named", {{"DISPLAY", ":5"}, {"BRENMARLOW_SESSION_UID", "0"}}, std::nullopt},
        {"trailing letters",
         {{"DISPLAY", ":5"}, {"BRENMARLOW_SESSION_UID", "65534x"}},
         std::nullopt},
        {"unknown user",
         {{"DISPLAY", ":5"}, {"BRENMARLOW_SESSION_UID", "4294967290"}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto provider =
            make_environment_session_provider([&c](const char* name) -> std::optional<std::string> {
                const auto found = c.variables.find(name);
                if (found == c.variables.end()) return std::nullopt;
                return found->second;
            });
        const auto session = provider->active_session();
        ASSERT_EQ(session.has_value(), c.uid.has_value());
        // Only "named user" yields a session, so the display, authority and home checks apply to
        // it alone.
        if (!session) continue;
        EXPECT_EQ(session->uid, *c.uid);
        EXPECT_EQ(session->display, ":5");
        EXPECT_EQ(session->xauthority, "/tmp/a");
        EXPECT_EQ(session->home, "/nonexistent");
    }
}

}  // namespace
}  // namespace brenmarlow::platform
