/*
 * Tests the client's run modes against scripted fakes. A deque of Step outcomes drives
 * run_with_reconnect, and LoopRun supplies a ClientRuntime whose sleep only records delays, so
 * back-off is checked without waiting. FakeHost gives run_host service callbacks that count relay
 * starts, stops, probes and keep-awake holds. FakeWindow stands in for the viewer window, so
 * run_viewer's statuses and pumped time can be read back. Further tests pin the delay formula,
 * window settings, timing helpers and run_client's exit codes, mostly by comparing the text left
 * in a RecordingLog.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/entry/client_entry.h"
#include "client/entry/host_mode.h"
#include "stream/reconnect_loop.h"
#include "client/viewer/viewer_mode.h"
#include "stream/client_timing.h"
#include "stream/relay_error_text.h"
#include "tests/client/entry/client_test_support.h"

namespace brenmarlow::client {
namespace {

using protocol::Endpoint;
using testing::RecordingLog;

// One scripted session outcome: a result, or an exception thrown by `fail`.
struct Step {
    // The scripted session returns this when fail is empty.
    ClientSessionResult result;
    // When set, it is called before the result is returned; every throws(...) use here throws, so
    // the result is then never reached.
    std::function<void()> fail;
};

// The fourth field is the switch flag. The tests pass 1, with a reason, when a session asks to
// move to a preferred endpoint without back-off.
Step ends(int code, bool reconnect, std::string reason = "", int switch_flag = 0) {
    return Step{ClientSessionResult{code, reconnect, std::move(reason), switch_flag}, nullptr};
}
// The result stays default-constructed, since fail is expected to throw before it is used.
Step throws(std::function<void()> fail) { return Step{{}, std::move(fail)}; }

// A run with a recording log and a sleep that only records the delays.
struct LoopRun {
    RecordingLog log;
    ClientStop stop;
    std::vector<std::int64_t> slept_ms;
    // Declared after log and stop, so both exist when the runtime is built from them. Its sleep
    // never waits: it appends the delay and returns whether a stop has been requested.
    ClientRuntime runtime{log, stop, [this](std::int64_t delay_ms) {
                              slept_ms.push_back(delay_ms);
                              return stop.stop_requested();
                          }};
};

// Sets only a device id and the reconnect fields. The default 1000/5000 ms pair gives delays of
// 1000, 2000, 4000, then 5000.
ClientOptions loop_options(int attempts, int delay_ms = 1000, int max_delay_ms = 5000) {
    ClientOptions options;
    options.device_id = "h1";
    options.reconnect_attempts = attempts;
    options.reconnect_delay_ms = delay_ms;
    options.reconnect_max_delay_ms = max_delay_ms;
    return options;
}

// Runs the loop over `steps`; the callback logs like the host's and records the delay.
int run_loop(const ClientOptions& options, std::deque<Step> steps, LoopRun& run,
             std::vector<std::string>* reasons = nullptr) {
    // Each session call pops one Step, so steps must hold at least as many entries as the loop
    // will start sessions. The "host" label shows up in the reason for a thrown failure, as in
    // "host connect/register failed: connect refused".
    return run_with_reconnect(
        options, "host",
        [] {
            return Endpoint{"127.0.0.1", 1};
        },
        [&](const Endpoint&) {
            Step step = std::move(steps.front());
            steps.pop_front();
            // The Step is already popped when fail throws, so the next session takes the following
            // one.
            if (step.fail) {
                step.fail();
            }
            return step.result;
        },
        [&](std::int32_t attempt, const std::string& reason) {
            if (reasons != nullptr) {
                reasons->push_back(reason);
            }
            run.log.err(reconnect_attempt_line(options, attempt, reason));
            run.runtime.sleep_ms(reconnect_delay_ms(options, attempt));
        },
        run.runtime);
}

TEST(ReconnectDelay, DoublesUpToTheMaximum) {
    const ClientOptions options = loop_options(0);
    // Each attempt doubles the start delay until the maximum: 1000, 2000, 4000, then 8000 is
    // clamped to 5000.
    const std::int64_t expected[] = {1000, 2000, 4000, 5000, 5000};
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_EQ(reconnect_delay_ms(options, attempt), expected[attempt - 1]);
    }
    // Starting from 2e9 ms, plain doubling up to attempt 40 would go far past the int32 range. The
    // result must clamp to the 2147483647 maximum instead.
    const ClientOptions large = loop_options(0, 2000000000, 2147483647);
    EXPECT_EQ(reconnect_delay_ms(large, 40), 2147483647);
}

TEST(ReconnectLoop, BacksOffThenReportsExhaustionAndNeverEndsWithZero) {
    LoopRun run;
    // With three attempts, the two "gone" endings use attempts one and two. The thrown connect
    // failure uses attempt three, with the mode label before its message. The fourth session still
    // asks to reconnect, so the loop reports exhaustion and returns 1, although that session's
    // code was 0.
    const int code = run_loop(
        loop_options(3),
        {ends(0, true, "gone"), ends(0, true, "gone"),
         throws([] { throw std::runtime_error("connect refused"); }), ends(0, true, "last")},
        run);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(run.log.err_text(),
              "[BrenmarlowClient] reconnect attempt 1/3 in 1000 ms after gone\n"
              "[BrenmarlowClient] reconnect attempt 2/3 in 2000 ms after gone\n"
              "[BrenmarlowClient] reconnect attempt 3/3 in 4000 ms after host connect/register "
              "failed: connect refused\n"
              "[BrenmarlowClient] reconnect attempts exhausted after last\n");
    EXPECT_EQ(run.slept_ms, (std::vector<std::int64_t>{1000, 2000, 4000}));
}

TEST(ReconnectLoop, EndsAndExitCodes) {
    struct Case {
        const char* name;
        int attempts;
        std::deque<Step> steps;
        int expected;
    };
    std::vector<Case> cases;
    // A session that does not ask to reconnect ends the loop with its own code.
    cases.push_back({"no reconnect requested", 3, {ends(7, false)}, 7});
    // With zero attempts no reconnect happens, and the session's code 0 is kept.
    cases.push_back({"default attempts keep the session's code", 0, {ends(0, true, "x")}, 0});
    // One attempt: code 4 triggers the retry, and the second session's 5 is returned once the
    // attempts run out.
    cases.push_back({"exhausted keeps a failure code", 1, {ends(4, true), ends(5, true)}, 5});
    // A TerminalClientError on the first session ends the loop at once with its code 9, although
    // attempts remain.
    cases.push_back(
        {"terminal error first", 3, {throws([] { throw TerminalClientError("refused", 9); })}, 9});
    // After a session has run, the terminal error uses up attempt two and the loop goes on, ending
    // on the third step's code 6.
    cases.push_back({"terminal error after a session counts as an attempt",
                     3,
                     {ends(0, true, "x"), throws([] { throw TerminalClientError("refused", 9); }),
                      ends(6, false)},
                     6});
    // Attempt one is spent on "x", so the terminal error ends the loop, and its code 0 comes out
    // as 1.
    cases.push_back({"terminal error with no attempts left",
                     1,
                     {ends(0, true, "x"), throws([] { throw TerminalClientError("refused", 0); })},
                     1});
    // Steps with switch flag 1 spend no attempts. After "x" uses the only attempt, two switches
    // still run before code 3 ends the loop.
    cases.push_back(
        {"preferred switch is not counted, also with attempts used up",
         1,
         {ends(0, true, "x"), ends(0, true, "lan", 1), ends(0, true, "lan", 1), ends(3, false)},
         3});
    // Taken by non-const reference because its steps are moved into run_loop.
    for (Case& c : cases) {
        LoopRun run;
        EXPECT_EQ(run_loop(loop_options(c.attempts), std::move(c.steps), run), c.expected)
            << c.name;
    }
}

TEST(ReconnectLoop, PreferredSwitchRetriesAtOnce) {
    LoopRun run;
    // Only attempt one sleeps (1000 ms). The switch step reconnects with no sleep and writes its
    // line to the out stream.
    const int code = run_loop(loop_options(1),
                              {ends(0, true, "a"), ends(0, true, "lan", 1), ends(3, false)}, run);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(run.slept_ms, (std::vector<std::int64_t>{1000}));
    EXPECT_EQ(run.log.out_text(),
              "[BrenmarlowClient] switching to preferred server endpoint without reconnect "
              "backoff\n");
}

TEST(ReconnectLoop, FailuresRethrownAndTerminalErrorsLogged) {
    LoopRun run;
    // With zero attempts, an ordinary exception from the session is thrown on to the caller.
    EXPECT_THROW(
        run_loop(loop_options(0), {throws([] { throw std::invalid_argument("bad"); })}, run),
        std::invalid_argument);
    LoopRun terminal;
    // A terminal error is logged instead of thrown. The newline in its text is written as \x0a, so
    // the message stays on one line.
    EXPECT_EQ(run_loop(loop_options(2),
                       {throws([] { throw TerminalClientError("auth\nrefused", 1); })}, terminal),
              1);
    EXPECT_EQ(terminal.log.err_text(), "[BrenmarlowClient] auth\\x0arefused\n");

    LoopRun callback;
    const ClientOptions options = loop_options(2);
    // A terminal error thrown by the reconnect callback itself also ends the loop with its code,
    // 4, and is logged the same way.
    EXPECT_EQ(run_with_reconnect(
                  options, "viewer",
                  [] {
                      return Endpoint{"127.0.0.1", 1};
                  },
                  [](const Endpoint&) {
                      return ClientSessionResult{0, true, "x", 0};
                  },
                  [](std::int32_t, const std::string&) {
                      throw TerminalClientError("viewer window closed during reconnect", 4);
                  },
                  callback.runtime),
              4);
    EXPECT_EQ(callback.log.err_text(),
              "[BrenmarlowClient] viewer window closed during reconnect\n");
}

TEST(ReconnectLoop, AStopDuringTheBackOffEndsWithZeroAtOnce) {
    RecordingLog log;
    ClientStop stop;
    // This runtime sleeps for real through stop.sleep_for_ms, so the test ends well under 60 s
    // only if the stop request cuts the wait short.
    ClientRuntime runtime{log, stop,
                          [&stop](std::int64_t delay_ms) { return stop.sleep_for_ms(delay_ms); }};
    const ClientOptions options = loop_options(5, 60000, 60000);
    int sessions = 0;
    std::thread stopper;
    const auto started = std::chrono::steady_clock::now();
    const int code = run_with_reconnect(
        options, "host",
        [] {
            return Endpoint{"127.0.0.1", 1};
        },
        [&](const Endpoint&) -> ClientSessionResult {
            ++sessions;
            throw std::runtime_error("connect refused");
        },
        [&](std::int32_t, const std::string&) {
            // The stop comes from another thread while the callback is inside its sleep. The
            // thread is created here and joined after the loop returns.
            stopper = std::thread([&] { stop.request_stop(); });
            runtime.sleep_ms(60000);
        },
        runtime);
    // A joinable std::thread must be joined before it is destroyed, or std::terminate is called.
    stopper.join();
    // A stop during back-off ends the run with 0 and starts no second session.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sessions, 1);
    // Elapsed time far below the 60 s delay shows that the sleep was interrupted.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// Host mode with fake services: endpoint choice, local relay, LAN relay switch and failure.
class FakeHost {
  public:
    struct Relay : LocalRelay {
        explicit Relay(FakeHost& host) : host_(host) {}
        // A fixed pid, which appears in the start and restart log lines.
        std::int64_t process_id() const override { return 4242; }
        // Reads the host's flag on every call, so a session can mark the relay as ended partway
        // through a run.
        bool has_ended() override { return host_.relay_ended; }
        void stop() override { ++host_.relay_stops; }
        FakeHost& host_;
    };
    struct Awake : platform::KeepAwake {
        // Construction and destruction move awake_holds, so it counts live keep-awake objects. A
        // nonzero error makes holding false while the object still counts.
        Awake(FakeHost& host, int error) : host_(host), error_(error) { ++host_.awake_holds; }
        ~Awake() override { --host_.awake_holds; }
        bool holding() const override { return error_ == 0; }
        int first_error() const override { return error_; }
        FakeHost& host_;
        int error_;
    };

    HostModeServices services() {
        HostModeServices s;
        // Every service captures this, so the FakeHost must outlive the services it returns.
        s.keep_awake = [this] { return std::make_unique<Awake>(*this, keep_awake_error); };
        // Discovery finds nothing new and hands back the configured server.
        s.discover_lan_server = [this](const ClientOptions& options) {
            ++discoveries;
            return options.server;
        };
        s.probe_verified_status = [this](const Endpoint&, const std::string&, std::int32_t) {
            ++probes;
            return relay_answers;
        };
        s.ensure_local_server = [this](const ClientOptions&,
                                       std::int32_t) -> std::unique_ptr<LocalRelay> {
            ++local_starts;
            // A null relay means no process was started; run_host then logs that an existing local
            // server is used.
            return start_gives_process ? std::make_unique<Relay>(*this) : nullptr;
        };
        // Records each endpoint and the keep-awake count at session start, then runs the test's
        // session. lan_switch is dereferenced, so run_host must pass a valid pointer.
        s.run_host_session = [this](const ClientOptions&, net::WinsockRuntime&,
                                    const Endpoint& endpoint, agent_authorization_ipc::Client*,
                                    std::optional<Endpoint>* lan_switch, ClientStop&) {
            endpoints.push_back(protocol::format_endpoint(endpoint));
            awake_during_sessions.push_back(awake_holds);
            return session(endpoint, *lan_switch);
        };
        return s;
    }

    // Set by each test. It may write an endpoint into the optional to ask for a LAN switch.
    std::function<ClientSessionResult(const Endpoint&, std::optional<Endpoint>&)> session;
    int keep_awake_error = 0;
    bool relay_answers = false;
    bool start_gives_process = true;
    bool relay_ended = false;
    // The asserts read these counters, and awake_holds is also copied into awake_during_sessions.
    int discoveries = 0, probes = 0, local_starts = 0, relay_stops = 0, awake_holds = 0;
    std::vector<std::string> endpoints;
    std::vector<int> awake_during_sessions;
};

TEST(HostMode, StartsAndHoldsOneLocalRelayThenStopsItAndWithdrawsKeepAwake) {
    FakeHost host;
    int calls = 0;
    // Fails twice, then succeeds; three attempts cover both failures.
    host.session = [&](const Endpoint&, std::optional<Endpoint>&) {
        ++calls;
        if (calls < 3) {
            throw std::runtime_error("relay not there");
        }
        return ClientSessionResult{0, false, "", 0};
    };
    LoopRun run;
    ClientOptions options = loop_options(3);
    // The probe gets no answer, so one local relay is started, kept across all three sessions and
    // stopped once. Keep-awake is held during each session and released at the end.
    EXPECT_EQ(run_host(options, nullptr, host.services(), run.runtime), 0);
    EXPECT_EQ(host.local_starts, 1);
    EXPECT_EQ(host.probes, 1);
    EXPECT_EQ(host.relay_stops, 1);
    EXPECT_EQ(host.awake_holds, 0);
    EXPECT_EQ(host.awake_during_sessions, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(host.endpoints,
              (std::vector<std::string>{"127.0.0.1:38580", "127.0.0.1:38580", "127.0.0.1:38580"}));
    EXPECT_EQ(run.log.out_text(),
              "[BrenmarlowClient] started local Brenmarlow server pid=4242 "
              "endpoint=127.0.0.1:38580\n");
    // rfind at position 0 matches only at the start, so this checks that the keep-awake notice
    // opens the err text.
    EXPECT_EQ(
        run.log.err_text().rfind("[BrenmarlowClient] 已防止远程主机自动休眠和熄屏 / Automatic host "
                                 "sleep and display-off are blocked.\n",
                                 0),
        0u);
}

TEST(HostMode, ExistingRelayAndUnspecifiedListenAndEndStepsOnFailure) {
    FakeHost host;
    // No process comes from ensure_local_server, so run_host reports an existing local server.
    host.start_gives_process = false;
    // Keep-awake fails with error 2; the failure is logged and the run goes on.
    host.keep_awake_error = 2;
    host.session = [](const Endpoint&, std::optional<Endpoint>&) -> ClientSessionResult {
        throw std::runtime_error("refused");
    };
    LoopRun run;
    ClientOptions options = loop_options(0);
    options.token = "t";
    options.allow_unsafe_public_relay = true;
    options.auto_server_listen = Endpoint{"0.0.0.0", 40000};
    // With zero attempts the session's exception escapes run_host, yet the keep-awake object is
    // still released.
    EXPECT_THROW(run_host(options, nullptr, host.services(), run.runtime), std::runtime_error);
    EXPECT_EQ(host.endpoints, (std::vector<std::string>{"127.0.0.1:40000"}));
    EXPECT_EQ(run.log.out_text(),
              "[BrenmarlowClient] using existing local Brenmarlow server "
              "127.0.0.1:40000\n");
    EXPECT_EQ(run.log.err_text(),
              "[BrenmarlowClient] 无法启用防自动锁屏 / Could not enable the host "
              "keep-awake request. error=2\n");
    EXPECT_EQ(host.awake_holds, 0);

    // A relay that answers on the configured endpoint is used as it is.
    FakeHost answering;
    // The probe succeeds, so no local relay is started.
    answering.relay_answers = true;
    answering.session = [](const Endpoint&, std::optional<Endpoint>&) {
        return ClientSessionResult{0, false, "", 0};
    };
    LoopRun quiet;
    options = loop_options(0);
    // With keep-awake off, no object is made (count 0 during the session) and nothing reaches the
    // err stream.
    options.keep_awake = false;
    EXPECT_EQ(run_host(options, nullptr, answering.services(), quiet.runtime), 0);
    EXPECT_EQ(answering.local_starts, 0);
    EXPECT_EQ(answering.awake_during_sessions, (std::vector<int>{0}));
    EXPECT_EQ(quiet.log.err_text(), "");

    // An explicit server without --prefer-lan needs neither discovery nor a probe.
    FakeHost explicit_server;
    explicit_server.session = answering.session;
    // options still has keep_awake off from the previous run.
    options.server = Endpoint{"10.1.2.3", 4000};
    options.server_explicit = true;
    // quiet.runtime is reused here, so only explicit_server's counters are checked.
    EXPECT_EQ(run_host(options, nullptr, explicit_server.services(), quiet.runtime), 0);
    EXPECT_EQ(explicit_server.endpoints, (std::vector<std::string>{"10.1.2.3:4000"}));
    EXPECT_EQ(explicit_server.discoveries + explicit_server.probes + explicit_server.local_starts,
              0);
}

TEST(HostMode, LanRelaySwitchAndFailureReturnToThePublicRelay) {
    FakeHost host;
    int calls = 0;
    // The first session offers a LAN relay and sets flag 1, the second runs on it and throws, and
    // the third, back on the public relay, ends the run.
    host.session = [&](const Endpoint& endpoint,
                       std::optional<Endpoint>& lan_switch) -> ClientSessionResult {
        ++calls;
        if (calls == 1) {
            lan_switch = Endpoint{"192.168.1.20", 38580};
            return ClientSessionResult{0, true, "authenticated LAN relay available", 1};
        }
        if (calls == 2) {
            EXPECT_EQ(endpoint, (Endpoint{"192.168.1.20", 38580}));
            throw std::runtime_error("connection reset");
        }
        return ClientSessionResult{0, false, "", 0};
    };
    LoopRun run;
    ClientOptions options = loop_options(0);
    options.server = Endpoint{"203.0.113.9", 38580};
    options.server_explicit = true;
    options.prefer_lan = true;
    options.keep_awake = false;
    // Neither switch sleeps, and the LAN failure does not escape even with zero attempts; the run
    // goes back to the configured public endpoint.
    EXPECT_EQ(run_host(options, nullptr, host.services(), run.runtime), 0);
    EXPECT_EQ(host.endpoints, (std::vector<std::string>{"203.0.113.9:38580", "192.168.1.20:38580",
                                                        "203.0.113.9:38580"}));
    EXPECT_TRUE(run.slept_ms.empty());
    EXPECT_EQ(run.log.out_text(),
              "[BrenmarlowClient] switching to preferred server endpoint without reconnect "
              "backoff\n"
              "[BrenmarlowClient] using verified LAN relay 192.168.1.20:38580\n"
              "[BrenmarlowClient] switching to preferred server endpoint without reconnect "
              "backoff\n"
              "[BrenmarlowClient] verified LAN relay became unavailable; resuming the configured "
              "public relay\n");
    EXPECT_EQ(run.log.err_text(),
              "[BrenmarlowClient] verified LAN relay connection failed: connection reset\n");
}

TEST(HostMode, HeldLocalRelayIsReusedAndATerminalRefusalIsNotZero) {
    FakeHost host;
    int calls = 0;
    // The first session asks to reconnect and spends the only attempt; the second is refused for
    // good.
    host.session = [&](const Endpoint&, std::optional<Endpoint>&) -> ClientSessionResult {
        ++calls;
        if (calls == 1) {
            return ClientSessionResult{0, true, "relay went away", 0};
        }
        throw TerminalClientError("host registration rejected: auth_failed", 1);
    };
    LoopRun run;
    ClientOptions options = loop_options(1);
    options.keep_awake = false;
    // The relay started for session one is reused for session two and stopped once at the end, and
    // the refusal's code 1 is returned.
    EXPECT_EQ(run_host(options, nullptr, host.services(), run.runtime), 1);
    EXPECT_EQ(host.local_starts, 1);
    EXPECT_EQ(host.relay_stops, 1);
    EXPECT_EQ(host.endpoints.size(), 2u);

    FakeHost refused;
    refused.session = [](const Endpoint&, std::optional<Endpoint>&) -> ClientSessionResult {
        throw TerminalClientError("host registration rejected: auth_failed", 1);
    };
    LoopRun first;
    // A refusal on the first session, with attempts left, still ends the run at once with 1 and
    // logs its text.
    EXPECT_EQ(run_host(loop_options(3), nullptr, refused.services(), first.runtime), 1);
    EXPECT_NE(
        first.log.err_text().find("[BrenmarlowClient] host registration rejected: auth_failed\n"),
        std::string::npos);
}

TEST(HostMode, AHeldLocalRelayThatEndedIsStoppedAndStartedAgain) {
    FakeHost host;
    int calls = 0;
    host.session = [&](const Endpoint&, std::optional<Endpoint>&) -> ClientSessionResult {
        // Marking the relay as ended makes run_host, before the next session, log the restart,
        // stop the old relay and start a new one.
        if (++calls == 1) {
            host.relay_ended = true;
            return ClientSessionResult{0, true, "relay went away", 0};
        }
        // Cleared so the successor relay is not seen as ended too.
        host.relay_ended = false;
        return ClientSessionResult{0, false, "done", 0};
    };
    LoopRun run;
    ClientOptions options = loop_options(2);
    options.keep_awake = false;
    EXPECT_EQ(run_host(options, nullptr, host.services(), run.runtime), 0);
    EXPECT_EQ(host.local_starts, 2);
    // One stop for the ended relay, one for its successor at the end.
    EXPECT_EQ(host.relay_stops, 2);
    EXPECT_NE(run.log.err_text().find(
                  "[BrenmarlowClient] local Brenmarlow server pid=4242 has ended; starting it "
                  "again\n"),
              std::string::npos)
        << run.log.err_text();
}

// Viewer mode with a fake window.
class FakeWindow final : public ViewerFront {
  public:
    // Holds references, so statuses and pumped_ms must outlive the window.
    FakeWindow(std::vector<std::string>& statuses, std::int64_t& pumped_ms, std::optional<int> quit)
        : statuses_(statuses), pumped_ms_(pumped_ms), quit_(quit) {}
    void set_status(const std::string& text) override { statuses_.push_back(text); }
    // Each pump adds the requested time and returns the same quit value. A value means the window
    // was closed with that code.
    std::optional<int> pump_messages_for(std::int64_t duration_ms) override {
        pumped_ms_ += duration_ms;
        return quit_;
    }

  private:
    std::vector<std::string>& statuses_;
    std::int64_t& pumped_ms_;
    std::optional<int> quit_;
};

TEST(ViewerMode, StatusWhileReconnectingAndClosingTheWindow) {
    std::vector<std::string> statuses;
    std::int64_t pumped_ms = 0;
    std::optional<ViewerWindowSettings> made;
    std::optional<int> quit;
    ViewerModeServices services;
    // The window copies quit when it is made, so changing quit affects only windows made later.
    services.create_window = [&](const ViewerWindowSettings& settings) {
        made = settings;
        return std::make_unique<FakeWindow>(statuses, pumped_ms, quit);
    };
    services.discover_lan_server = [](const ClientOptions& options) { return options.server; };
    int sessions = 0;
    services.run_viewer_session = [&](const ClientOptions&, net::WinsockRuntime&, const Endpoint&,
                                      ViewerFront&, ClientStop&) {
        ++sessions;
        // Session one asks to reconnect with code 0, and session two ends with 5 and no reconnect.
        // The reason holds a byte that is not valid UTF-8.
        return ClientSessionResult{sessions < 2 ? 0 : 5, sessions < 2, "host\xe9 gone", 0};
    };
    ClientOptions options = loop_options(2, 250, 1000);
    options.mode = ClientMode::viewer;
    options.target = "h\xff";
    LoopRun run;
    EXPECT_EQ(run_viewer(options, services, run.runtime), 5);
    ASSERT_TRUE(made.has_value());
    // The invalid byte in the target shows as ? in the title.
    EXPECT_EQ(made->title, "Brenmarlow控制端 - h?");
    EXPECT_EQ(made->show_command, 1);
    EXPECT_EQ(made->window_setting, 512);
    // The 250 ms back-off of attempt one goes to the window's pump.
    EXPECT_EQ(pumped_ms, 250);
    // The status swaps the invalid byte for ?, while the log line below keeps the raw bytes.
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"正在连接 / Connecting...",
                                        "正在重新连接 / Reconnecting... 尝试 / attempt 1/2，原因 / "
                                        "after host? gone"}));
    EXPECT_EQ(run.log.err_text(),
              "[BrenmarlowClient] reconnect attempt 1/2 in 250 ms after host\xe9 gone\n");

    // Each new window now returns 3 from its first pump, which closes it during the first
    // back-off.
    quit = 3;
    sessions = 0;
    LoopRun closing;
    EXPECT_EQ(run_viewer(options, services, closing.runtime), 3);
    EXPECT_NE(closing.log.err_text().find("viewer window closed during reconnect"),
              std::string::npos);

    // A null window ends the run with 1.
    services.create_window = [](const ViewerWindowSettings&) {
        return std::unique_ptr<ViewerFront>();
    };
    LoopRun no_window;
    EXPECT_EQ(run_viewer(options, services, no_window.runtime), 1);
    EXPECT_EQ(no_window.log.err_text(), "[BrenmarlowClient] failed to create viewer window\n");

    // A creator that throws also ends the run with 1, and its message is appended to the log line.
    services.create_window = [](const ViewerWindowSettings&) -> std::unique_ptr<ViewerFront> {
        throw std::runtime_error("no display could be opened (DISPLAY=:7)");
    };
    LoopRun no_display;
    EXPECT_EQ(run_viewer(options, services, no_display.runtime), 1);
    EXPECT_EQ(no_display.log.err_text(),
              "[BrenmarlowClient] failed to create viewer window: no display could be opened "
              "(DISPLAY=:7)\n");
}

// A host that left keeps the window open with the notice until the user closes it or the notice
// time has passed; a later session that ended otherwise does not.
TEST(ViewerMode, AHostThatLeftKeepsTheNoticeOnScreen) {
    struct Case {
        std::vector<std::string> reasons;  // of the sessions in turn
        std::optional<int> quit;
        std::int64_t pumped_ms;
    };
    const std::string left(viewer_host_left_reason);
    // First case: the host left and the window stays open, so it pumps for the full
    // viewer_departure_notice_ms. Second: the first pump asks for 100 ms and gets quit 0, so only
    // 100 ms pass. Third: another reason with zero attempts pumps nothing. Fourth: one 250 ms
    // back-off pumps, and the later "relay lost" adds no notice time.
    const std::vector<Case> cases = {
        {{left}, std::nullopt, viewer_departure_notice_ms},
        {{left}, 0, 100},
        {{"relay lost"}, std::nullopt, 0},
        {{left, "relay lost"}, std::nullopt, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reasons.size());
        std::vector<std::string> statuses;
        std::int64_t pumped_ms = 0;
        ViewerModeServices services;
        services.create_window = [&](const ViewerWindowSettings&) {
            return std::make_unique<FakeWindow>(statuses, pumped_ms, c.quit);
        };
        services.discover_lan_server = [](const ClientOptions& options) { return options.server; };
        std::size_t session = 0;
        services.run_viewer_session = [&](const ClientOptions&, net::WinsockRuntime&,
                                          const Endpoint&, ViewerFront&, ClientStop&) {
            // min clamps the index, so any session past the list repeats the last reason.
            const std::string& reason = c.reasons[std::min(session++, c.reasons.size() - 1)];
            return ClientSessionResult{0, true, reason, 0};
        };
        // Attempts are one fewer than the reasons, so the run starts one session per listed
        // reason.
        ClientOptions options =
            loop_options(static_cast<std::int32_t>(c.reasons.size()) - 1, 250, 1000);
        options.mode = ClientMode::viewer;
        LoopRun run;
        // The exit code is ignored; only pumped time and the last status are checked.
        run_viewer(options, services, run.runtime);
        EXPECT_EQ(pumped_ms, c.pumped_ms);
        // The host-offline status is left on screen exactly when the last session's reason was the
        // host leaving.
        EXPECT_EQ(statuses.back() == describe_relay_error_chinese("host_offline"),
                  c.reasons.back() == left);
    }
}

TEST(ViewerMode, WindowTitles) {
    ClientOptions options;
    options.target = "host-1";
    options.fullscreen = true;
    // Fullscreen gives show_command 3 and sets the fullscreen flag, and the title puts the target
    // after the fixed prefix.
    ViewerWindowSettings settings = viewer_window_settings(options);
    EXPECT_EQ(settings.title, "Brenmarlow控制端 - host-1");
    EXPECT_EQ(settings.show_command, 3);
    EXPECT_TRUE(settings.fullscreen);
    // A valid UTF-8 title replaces the default title unchanged.
    options.window_title_utf8 = "\xe8\xae\xbe\xe5\xa4\x87\xe4\xb8\x80";
    EXPECT_EQ(viewer_window_settings(options).title, "设备一");
    options.window_title_utf8 = "a\xe9";  // not UTF-8: each byte becomes its own character
    // The lone 0xE9 comes out as the two UTF-8 bytes C3 A9, while the ASCII a is kept.
    EXPECT_EQ(viewer_window_settings(options).title, "a\xc3\xa9");
}

TEST(ClientTiming, DiagnosticSwitchAndMonitorPeriod) {
    const std::pair<const char*, bool> values[] = {
        {"1", true}, {"yes", true},       {"1234567", true}, {"0", false},    {"00", false},
        {"", false}, {"12345678", false}, {nullptr, false},  {"日本語", true}};
    for (const auto& [value, enabled] : values) {
        EXPECT_EQ(diagnostic_timing_value_enabled(value), enabled) << (value ? value : "unset");
    }
    // An empty id gives 8121 ms, and other ids must fall between 5000 and 10000 ms.
    EXPECT_EQ(lan_monitor_interval_ms(""), 8121);
    for (const char* id : {"host-001", "a", "viewer-9"}) {
        const std::int64_t period = lan_monitor_interval_ms(id);
        EXPECT_GE(period, 5000);
        EXPECT_LE(period, 10000);
    }
}

// The entry with fake services: exit codes and the agent channel check.
TEST(ClientEntry, ExitCodesAndTheAgentChannel) {
    FakeHost host;
    host.session = [](const Endpoint&, std::optional<Endpoint>&) {
        return ClientSessionResult{0, false, "", 0};
    };
    ClientServices services;
    services.host = host.services();
    bool channel_usable = false;
    services.agent_channel_usable = [&] { return channel_usable; };
    // words is taken by value, and the program name is put in front so run_client sees a full
    // argv.
    const auto run_words = [&](std::vector<const char*> words, LoopRun& run) {
        words.insert(words.begin(), "BrenmarlowClient");
        return run_client(static_cast<int>(words.size()), words.data(), services, run.runtime);
    };
    LoopRun usage;
    // No arguments gives exit code 2, with usage text after the argument error.
    EXPECT_EQ(run_words({}, usage), 2);
    EXPECT_EQ(usage.log.err_text().rfind(
                  "BrenmarlowClient argument error: --mode is required.\nUsage:\n", 0),
              0u);
    LoopRun refused;
    // The agent channel reports that it cannot be used, so a host that requires authorization
    // fails with 1 and no session starts.
    EXPECT_EQ(
        run_words({"--mode", "host", "--device", "h1", "--require-agent-authorization"}, refused),
        1);
    EXPECT_EQ(refused.log.err_text(),
              "BrenmarlowClient fatal error: Agent authorization IPC is "
              "required before Host startup.\n");
    EXPECT_TRUE(host.endpoints.empty());
    LoopRun plain;
    // Without that requirement the host runs its one session and exits 0.
    EXPECT_EQ(run_words({"--mode", "host", "--device", "h1", "--allow-system-sleep"}, plain), 0);
    EXPECT_EQ(host.endpoints.size(), 1u);

    // Text from a peer reaches the fatal line with its control characters escaped.
    host.session = [](const Endpoint&, std::optional<Endpoint>&) -> ClientSessionResult {
        // CR and LF from the peer's text are written as \x0d\x0a, so the line that imitates a
        // client log line stays inside the one fatal line.
        throw std::runtime_error("rejected: bad\r\n[BrenmarlowClient] forged");
    };
    services.host = host.services();
    LoopRun fatal;
    // An exception escaping the host run gives exit code 1.
    EXPECT_EQ(run_words({"--mode", "host", "--device", "h1", "--allow-system-sleep"}, fatal), 1);
    EXPECT_EQ(fatal.log.err_text(),
              "BrenmarlowClient fatal error: rejected: bad\\x0d\\x0a[BrenmarlowClient] forged\n");
}

}  // namespace
}  // namespace brenmarlow::client
