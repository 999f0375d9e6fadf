// The LAN relay monitor: when it runs, and a host mode with real sessions on
// in-process relays that moves to a LAN relay when one appears and back when it dies.

#include "client/host/lan_relay_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/entry/host_mode.h"
#include "tests/client/entry/client_test_support.h"
#include "tests/client/host/fake_capture.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::client {
namespace {

using protocol::Endpoint;
using server::testing::eventually;
using server::testing::loopback_relay_options;
using server::testing::RunningRelay;

TEST(LanRelayMonitor, RunsOnlyForAHostOnItsConfiguredServerThatPrefersLan) {
    ClientOptions base;
    base.server = {"relay.example", 38580};
    base.server_explicit = true;
    base.prefer_lan = true;
    // The default ClientOptions mode passes here where viewer mode does not, and the endpoint must
    // equal the configured server exactly: changing only the port or only the host turns the
    // answer false.
    EXPECT_TRUE(should_monitor_lan_relay(base, base.server));
    EXPECT_FALSE(should_monitor_lan_relay(base, {"relay.example", 38581}));
    EXPECT_FALSE(should_monitor_lan_relay(base, {"10.0.0.5", 38580}));
    ClientOptions viewer = base;
    viewer.mode = ClientMode::viewer;
    EXPECT_FALSE(should_monitor_lan_relay(viewer, base.server));
    ClientOptions no_preference = base;
    no_preference.prefer_lan = false;
    EXPECT_FALSE(should_monitor_lan_relay(no_preference, base.server));
    // A server found by discovery rather than given explicitly is not watched, even when it
    // matches and LAN is preferred.
    ClientOptions discovered = base;
    discovered.server_explicit = false;
    EXPECT_FALSE(should_monitor_lan_relay(discovered, base.server));
}

// Every relay started here takes this token, and the host and the status probes use it too, so the
// host can authenticate to either relay and hosts_device can verify both.
const std::string relay_token = "monitor-token-77";

std::unique_ptr<RunningRelay> start_relay() {
    auto options = loopback_relay_options();
    options.token = relay_token;
    return std::make_unique<RunningRelay>(std::move(options));
}

// Returns false both when the verified probe fails within 500 ms (an empty optional) and when the
// relay answers but the device is absent from its host list; callers poll it through eventually.
bool hosts_device(std::uint16_t port, const std::string& device) {
    const auto status = probe_verified_status({"127.0.0.1", port}, relay_token, 500);
    return status && std::find(status->host_devices.begin(), status->host_devices.end(), device) !=
                         status->host_devices.end();
}

// Discovery answers the test sets, and every probe the monitor makes.
struct LanScript {
    // Guards both vectors, because the discover and probe callbacks run on host threads while the
    // test thread calls answer and probes.
    std::mutex mutex;
    std::vector<net::LanDiscoveryCandidate> answers;
    std::vector<std::string> monitor_probes;

    void answer(std::vector<net::LanDiscoveryCandidate> value) {
        std::lock_guard lock(mutex);
        answers = std::move(value);
    }
    // Returns a copy taken under the lock, so callers can iterate it without holding the mutex.
    std::vector<std::string> probes() {
        std::lock_guard lock(mutex);
        return monitor_probes;
    }
    // The discover callback ignores its two arguments and returns the current answers. The probe
    // callback does a real probe_relay_status and, only when record is true, logs the formatted
    // endpoint first. Both capture this, so the LanScript must outlive every search it builds.
    LanRelaySearch search(bool record) {
        LanRelaySearch search;
        search.discover = [this](std::int64_t, std::string_view) {
            std::lock_guard lock(mutex);
            return answers;
        };
        search.probe = [this, record](const Endpoint& endpoint, std::string_view token,
                                      std::int32_t timeout_ms,
                                      const net::TransportSecurityContext& security) {
            if (record) {
                std::lock_guard lock(mutex);
                monitor_probes.push_back(protocol::format_endpoint(endpoint));
            }
            return probe_relay_status(endpoint, token, timeout_ms, security);
        };
        return search;
    }
};

TEST(LanRelayMonitor, HostMovesToANewLanRelayAtOnceAndBackWhenItDies) {
    auto relay_a = start_relay();
    const Endpoint a{"127.0.0.1", relay_a->port()};
    LanScript lan;
    testing::FakeScreen screen;
    server::testing::SharedLogBuffer session_buffer;
    std::ostream session_stream(&session_buffer);
    StreamLog session_log(session_stream, session_stream);

    // Keep-awake is off and capture runs at 20 fps on the fake screen; five reconnect attempts
    // give the host room to get back to A after B dies.
    ClientOptions options;
    options.device_id = "h1";
    options.token = relay_token;
    options.server = a;
    options.server_explicit = true;
    options.prefer_lan = true;
    options.keep_awake = false;
    options.reconnect_attempts = 5;
    options.capture_fps = 20;

    // Each session appends its endpoint here, so the order of entries shows the path A, then B,
    // then back to A.
    std::vector<std::string> session_endpoints;
    std::mutex endpoints_mutex;
    HostModeServices services;
    // Startup discovery gets a non-recording search and throwaway logs, so monitor_probes only
    // ever holds the monitor's probes.
    services.discover_lan_server = [&](const ClientOptions& o) {
        std::ostringstream out;
        std::ostringstream err;
        StreamLog log(out, err);
        return discover_lan_server(o, log, lan.search(false));
    };
    // Each session records its endpoint, runs on the fake capture with the shared session log, and
    // polls the LAN every 50 ms so a new relay is noticed quickly. The stop subscription is held
    // for the whole session and turns a client stop into a stopper request.
    services.run_host_session = [&](const ClientOptions& o, net::WinsockRuntime& runtime,
                                    const Endpoint& endpoint, agent_authorization_ipc::Client*,
                                    std::optional<Endpoint>* lan_switch, ClientStop& stop) {
        {
            std::lock_guard lock(endpoints_mutex);
            session_endpoints.push_back(protocol::format_endpoint(endpoint));
        }
        HostSessionStopper stopper;
        HostSessionServices session;
        session.capture = testing::fake_capture_platform(screen);
        session.log = &session_log;
        session.stopper = &stopper;
        session.should_monitor_lan_relay = should_monitor_lan_relay;
        session.monitor_lan_relay = [&](LanMonitorContext& context) {
            LanMonitorSettings settings;
            settings.search = lan.search(true);
            settings.interval_ms = 50;
            monitor_lan_relay(context, settings);
        };
        const ClientStop::Subscription subscription =
            stop.on_stop([&stopper] { stopper.request("client stop requested"); });
        return run_host_session(o, runtime, endpoint, nullptr, lan_switch, session);
    };

    testing::RecordingLog log;
    ClientStop stop;
    std::vector<std::int64_t> backoffs;
    std::mutex backoff_mutex;
    // Records every backoff delay and ends the wait early once stop is requested; an empty list
    // later shows that the move to B did not go through a backoff.
    ClientRuntime runtime{log, stop, [&](std::int64_t delay_ms) {
                              std::lock_guard lock(backoff_mutex);
                              backoffs.push_back(delay_ms);
                              return stop.stop_requested();
                          }};
    // Stays -1 until run_host returns on the host thread.
    int code = -1;
    std::thread host([&] { code = run_host(options, nullptr, services, runtime); });
    // A failed assertion below still ends and joins the host.
    struct Joiner {
        ClientStop& stop;
        std::thread& thread;
        // Requests stop before joining so a blocked host ends; after the explicit join further
        // down, joinable is false and no second join happens.
        ~Joiner() {
            stop.request_stop();
            if (thread.joinable()) thread.join();
        }
    } joiner{stop, host};
    // Generous: a loaded machine may take seconds to register; success returns at once.
    const auto limit = std::chrono::seconds(20);

    ASSERT_TRUE(eventually([&] { return hosts_device(a.port, "h1"); }, limit))
        << session_buffer.text();
    // The monitor looks while nothing else is on the LAN; A itself is answered but skipped.
    lan.answer({{protocol::format_endpoint(a), "127.0.0.1", 38581}});
    auto relay_b = start_relay();
    const Endpoint b{"127.0.0.1", relay_b->port()};
    lan.answer({{protocol::format_endpoint(a), "127.0.0.1", 38581},
                {protocol::format_endpoint(b), "127.0.0.1", 38581}});
    // Seeing h1 on B means the monitor picked the non-current candidate and the host reconnected
    // there.
    ASSERT_TRUE(eventually([&] { return hosts_device(b.port, "h1"); }, limit))
        << session_buffer.text();
    EXPECT_TRUE(session_buffer.contains("authenticated LAN relay available at " +
                                        protocol::format_endpoint(b) + "; reconnecting over LAN"))
        << session_buffer.text();
    // The move must not show up as a failed connection: no reconnect attempt appears in the error
    // log and no backoff was taken.
    EXPECT_EQ(log.err_text().find("reconnect attempt"), std::string::npos) << log.err_text();
    {
        std::lock_guard lock(backoff_mutex);
        EXPECT_TRUE(backoffs.empty());
    }

    // With B gone and discovery empty, the session on B ends and the host has nothing better than
    // its configured server, so it should return to A.
    relay_b->stop();
    lan.answer({});
    EXPECT_TRUE(eventually([&] { return hosts_device(a.port, "h1"); }, limit))
        << session_buffer.text();
    // Stops and joins here so that code, the probe list and the endpoint list are final before
    // being checked.
    stop.request_stop();
    host.join();

    EXPECT_EQ(code, 0) << log.err_text();
    // The monitor never probes the relay it is already on, although A appears in every answer.
    for (const std::string& probed : lan.probes()) {
        EXPECT_NE(probed, protocol::format_endpoint(a));
    }
    EXPECT_FALSE(lan.probes().empty());
    std::lock_guard lock(endpoints_mutex);
    // At least three sessions, but retries in between are allowed: only the first, second and last
    // entries are checked.
    ASSERT_GE(session_endpoints.size(), 3u);
    EXPECT_EQ(session_endpoints[0], protocol::format_endpoint(a));
    EXPECT_EQ(session_endpoints[1], protocol::format_endpoint(b));
    EXPECT_EQ(session_endpoints.back(), protocol::format_endpoint(a));
}

}  // namespace
}  // namespace brenmarlow::client
