// The LAN relay choice: probe list building, the probe rules with and without --prefer-lan,
// the failure lines and the fallback to the configured server, against in-process relays; and
// one real broadcast inside a private network namespace.

#include "client/host/lan_relay_discovery.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/net/tcp_socket.h"
#include "tests/server/relay_test_support.h"
#include "tests/support/network_namespace.h"

namespace brenmarlow::client {
namespace {

using net::LanDiscoveryCandidate;
using protocol::Endpoint;
using server::testing::loopback_relay_options;
using server::testing::RunningRelay;

std::unique_ptr<RunningRelay> relay_with_token(const std::string& token,
                                               const std::string& host = "127.0.0.1") {
    auto options = loopback_relay_options();
    options.listen.host = host;
    options.token = token;
    options.allow_unsafe_public_relay = host != "127.0.0.1";
    return std::make_unique<RunningRelay>(std::move(options));
}

// Formats "host:port" the same way `format_endpoint` does, so results compare directly with the
// `probed` list.
std::string endpoint_of(const RunningRelay& relay, const std::string& host = "127.0.0.1") {
    return host + ":" + std::to_string(relay.port());
}

// discover_lan_server with scripted answers; records what it probed.
struct Search {
    std::vector<LanDiscoveryCandidate> answers;
    bool fail = false;
    int discoveries = 0;
    std::vector<std::string> probed;
    std::ostringstream out;
    std::ostringstream err;
    StreamLog log{out, err};

    Endpoint run(const ClientOptions& options) {
        LanRelaySearch search;
        // Counts calls so a test can show that no discovery was sent. It checks that the caller
        // collects answers for 1200 ms.
        search.discover = [this](std::int64_t collect_ms, std::string_view) {
            ++discoveries;
            EXPECT_EQ(collect_ms, 1200);
            if (fail) throw std::runtime_error("sendto failed with errno 101");
            return answers;
        };
        // Records each probed endpoint in order and checks the 750 ms timeout, then runs the real
        // status probe, so the in-process relays answer for real.
        search.probe = [this](const Endpoint& endpoint, std::string_view token,
                              std::int32_t timeout_ms,
                              const net::TransportSecurityContext& security) {
            probed.push_back(protocol::format_endpoint(endpoint));
            EXPECT_EQ(timeout_ms, 750);
            return probe_relay_status(endpoint, token, timeout_ms, security);
        };
        return discover_lan_server(options, log, search);
    }
};

// The listener is a temporary that is destroyed at the end of the statement. The returned port has
// nothing listening on it, which makes it a target whose connect fails.
std::uint16_t free_port() { return net::TcpListener::listen({"127.0.0.1", 0}).port(); }

TEST(LanProbeList, ResponderFillsUnspecifiedHostsAndDuplicatesFold) {
    const std::vector<LanDiscoveryCandidate> answers{
        {"0.0.0.0:38580", "192.168.1.20", 38581}, {"192.168.1.20:38580", "192.168.1.20", 38581},
        {":::5000", "10.0.0.9", 38581},           {"relay.lan:7000", "10.0.0.8", 38581},
        {"10.0.0.7", "10.0.0.7", 38581},
    };
    const std::vector<Endpoint> expected{
        {"192.168.1.20", 38580}, {"10.0.0.9", 5000}, {"relay.lan", 7000}, {"10.0.0.7", 38580}};
    EXPECT_EQ(lan_probe_list(answers), expected);
    EXPECT_THROW(lan_probe_list({{"10.0.0.1:0", "10.0.0.1", 1}}), std::invalid_argument);

    // Only an exact match is folded. The host comparison is case-sensitive, so "A" is kept, and a
    // different port also counts as a new endpoint.
    std::vector<Endpoint> list{{"a", 1}};
    append_endpoint_if_absent(list, {"a", 1});
    append_endpoint_if_absent(list, {"A", 1});
    append_endpoint_if_absent(list, {"a", 2});
    EXPECT_EQ(list, (std::vector<Endpoint>{{"a", 1}, {"A", 1}, {"a", 2}}));
}

// An explicit server without --prefer-lan is returned as given, with no discovery, no probe and no
// output.
TEST(DiscoverLanServer, AnExplicitServerWithoutPreferLanSendsNothing) {
    Search search;
    ClientOptions options;
    options.server = {"10.9.9.9", 4000};
    options.server_explicit = true;
    EXPECT_EQ(search.run(options), options.server);
    EXPECT_EQ(search.discoveries, 0);
    EXPECT_TRUE(search.probed.empty());
    EXPECT_EQ(search.out.str() + search.err.str(), "");
}

// No server is configured, so the default is appended after the discovered candidate. The relay
// holds the client's token, passes the first probe and is chosen, so the default is never probed.
TEST(DiscoverLanServer, WithoutPreferLanARefusingRelayStillProvesItself) {
    auto relay = relay_with_token("lan-token-1");
    Search search;
    // The answer's unspecified host is filled from the responder address 127.0.0.1.
    search.answers = {{"0.0.0.0:" + std::to_string(relay->port()), "127.0.0.1", 38581}};
    ClientOptions options;  // no --server: the default is appended last
    options.token = "lan-token-1";
    const Endpoint chosen = search.run(options);
    EXPECT_EQ(chosen, (Endpoint{"127.0.0.1", relay->port()}));
    EXPECT_EQ(search.probed, std::vector<std::string>{endpoint_of(*relay)});
    EXPECT_EQ(search.out.str(),
              "[BrenmarlowClient] discovered 1 LAN server candidate(s)\n"
              "[BrenmarlowClient] using Brenmarlow server " +
                  endpoint_of(*relay) + "\n");
}

// With --prefer-lan, a relay with another token fails the probe. Candidates are tried in answer
// order, so here the configured relay answers second and is chosen before the LAN one is probed.
TEST(DiscoverLanServer, PreferLanNeedsAnAuthenticatedRelayAndTriesTheConfiguredOneLast) {
    auto foreign_token = relay_with_token("someone-else");
    auto configured = relay_with_token("lan-token-2");
    auto lan = relay_with_token("lan-token-2");
    Search search;
    search.answers = {
        {endpoint_of(*foreign_token), "127.0.0.1", 38581},
        {endpoint_of(*configured), "127.0.0.1", 38581},  // the configured one: not twice
        {endpoint_of(*lan), "127.0.0.1", 38581},
    };
    ClientOptions options;
    options.server = {"127.0.0.1", configured->port()};
    options.server_explicit = true;
    options.prefer_lan = true;
    options.token = "lan-token-2";
    // The configured relay is answered first here, so it is used before the later LAN one.
    EXPECT_EQ(search.run(options), options.server);
    EXPECT_EQ(search.probed,
              (std::vector<std::string>{endpoint_of(*foreign_token), endpoint_of(*configured)}));

    // Here the configured relay is not among the answers, so it is appended last. The LAN relay is
    // probed after the failing one and is chosen first.
    Search later;
    later.answers = {{endpoint_of(*foreign_token), "127.0.0.1", 38581},
                     {endpoint_of(*lan), "127.0.0.1", 38581}};
    EXPECT_EQ(later.run(options), (Endpoint{"127.0.0.1", lan->port()}));
    EXPECT_EQ(later.out.str(),
              "[BrenmarlowClient] discovered 2 LAN server candidate(s)\n"
              "[BrenmarlowClient] using Brenmarlow server " +
                  endpoint_of(*lan) + "\n");
}

// The LAN relay has the token but no host "h9" for this viewer target, so its status is not ok.
// The configured port has no listener, so its connect fails. Both failures are logged, and the
// configured server is still returned as the fallback.
TEST(DiscoverLanServer, NothingUsableLogsEachFailureAndFallsBack) {
    auto lan = relay_with_token("view-token");
    const std::uint16_t dead = free_port();
    Search search;
    search.answers = {{endpoint_of(*lan), "127.0.0.1", 38581}};
    ClientOptions options;
    options.mode = ClientMode::viewer;
    options.target = "h9";
    options.server = {"127.0.0.1", dead};
    options.server_explicit = true;
    options.prefer_lan = true;
    options.token = "view-token";
    EXPECT_EQ(search.run(options), options.server);
    const std::string dead_text = "127.0.0.1:" + std::to_string(dead);
    EXPECT_EQ(search.probed, (std::vector<std::string>{endpoint_of(*lan), dead_text}));
    const std::string err = search.err.str();
    EXPECT_NE(err.find("[BrenmarlowClient] candidate " + endpoint_of(*lan) +
                       " failed identity probe: status_not_ok - Relay does not currently contain "
                       "requested target Host h9\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[BrenmarlowClient] candidate " + dead_text +
                       " failed identity probe: connect_failed - connect failed: "),
              std::string::npos)
        << err;
    EXPECT_TRUE(search.out.str().ends_with(
        "[BrenmarlowClient] no discovered Brenmarlow server answered status; falling back to " +
        dead_text + "\n"))
        << search.out.str();
}

// A throwing discovery, and an answer whose port 99999 is out of range, are both reported as a
// discovery failure. Only the configured server is then probed and returned.
TEST(DiscoverLanServer, ADiscoveryFailureOrAMalformedAnswerFallsBackToTheConfiguredServer) {
    auto configured = relay_with_token("tok-3");
    ClientOptions options;
    options.server = {"127.0.0.1", configured->port()};
    options.server_explicit = true;
    options.prefer_lan = true;
    options.token = "tok-3";

    Search failing;
    failing.fail = true;
    EXPECT_EQ(failing.run(options), options.server);
    EXPECT_EQ(failing.err.str(),
              "[BrenmarlowClient] LAN discovery failed: sendto failed with errno 101; falling "
              "back to " +
                  endpoint_of(*configured) + "\n");
    EXPECT_EQ(failing.probed, std::vector<std::string>{endpoint_of(*configured)});

    Search malformed;
    malformed.answers = {{"10.0.0.1:99999", "10.0.0.1", 38581}};
    EXPECT_EQ(malformed.run(options), options.server);
    EXPECT_TRUE(malformed.err.str().starts_with("[BrenmarlowClient] LAN discovery failed: "))
        << malformed.err.str();
    EXPECT_EQ(malformed.probed, std::vector<std::string>{endpoint_of(*configured)});
}

// A real broadcast inside a private network namespace. The scripted responder answers from a
// foreign address and from loopback, both proven with the built-in token. Only the loopback relay
// is probed, and the configured free port is never reached because that probe succeeds.
TEST(DiscoverLanServer, RealBroadcastIgnoresADefaultTokenAnswerFromAnotherAddress) {
    RUN_IN_NETWORK_NAMESPACE([] {
        const std::string token(net::default_relay_token);
        // A relay on the non-loopback address would answer a probe; its proof with the
        // built-in token must not be believed.
        auto foreign = relay_with_token(token + "-not", test_support::kForeignAddress);
        auto local = relay_with_token(token);
        test_support::ScriptedResponder responder;
        responder.start([&](const std::string& nonce) {
            const auto proven = [&](const std::string& endpoint) {
                return net::lan_discovery_answer(endpoint, nonce, token);
            };
            return std::vector<test_support::Reply>{
                {responder.foreign, proven(endpoint_of(*foreign, test_support::kForeignAddress))},
                {responder.loopback_a, proven(endpoint_of(*local))},
            };
        });
        ClientOptions options;
        options.server = {"127.0.0.1", free_port()};
        std::vector<std::string> probed;
        LanRelaySearch search;
        // The real probe is kept and wrapped so the endpoints it is asked to try can be recorded.
        const auto real_probe = search.probe;
        search.probe = [&](const Endpoint& endpoint, std::string_view probe_token,
                           std::int32_t timeout_ms, const net::TransportSecurityContext& security) {
            probed.push_back(protocol::format_endpoint(endpoint));
            return real_probe(endpoint, probe_token, timeout_ms, security);
        };
        std::ostringstream out;
        std::ostringstream err;
        StreamLog log(out, err);
        EXPECT_EQ(discover_lan_server(options, log, search),
                  (Endpoint{"127.0.0.1", local->port()}));
        EXPECT_EQ(probed, std::vector<std::string>{endpoint_of(*local)});
        // A non-empty result shows the responder was reached and answered the real broadcast.
        EXPECT_FALSE(responder.finish().empty());
    });
}

}  // namespace
}  // namespace brenmarlow::client
