/*
 * Checks LAN discovery at two levels. The first level is the pure text functions that build, parse
 * and verify request and answer datagrams. The second is full exchanges, where
 * discover_lan_servers broadcasts inside a private network namespace while a ScriptedResponder
 * replies from loopback and foreign sockets. The local helpers answer and proof_for rebuild the
 * expected wire text on their own, so each verification case can forge or corrupt one field at a
 * time. Each exchange test starts the responder before discovering and calls finish afterwards to
 * get back the request it received.
 */
#include "protocol/net/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/network_namespace.h"
#include "tests/support/test_support.h"

namespace brenmarlow::net {

// gtest picks up this overload when a candidate comparison fails, so the failure shows the
// endpoint, source address and port rather than raw object bytes.
void PrintTo(const LanDiscoveryCandidate& candidate, std::ostream* out) {
    *out << "{" << candidate.endpoint << " from " << candidate.address << ":" << candidate.port
         << "}";
}

namespace {

using test_support::reference_hmac;

// line_end lets a case use "\r\n" instead of "\n". The proof line never gets a terminator, so
// callers append one themselves when a trailing line end is part of the case.
std::string answer(std::string_view endpoint, std::string_view nonce, std::string_view proof,
                   std::string_view line_end = "\n") {
    return "brenmarlow.server=" + std::string(endpoint) + std::string(line_end) +
           "nonce=" + std::string(nonce) + std::string(line_end) + "proof=" + std::string(proof);
}

// The signed text is the fixed label, the nonce and the endpoint joined by "\n" in that order.
// Changing any one of the three, or the token, gives a different proof, which the "other nonce"
// and "other token" cases rely on.
std::string proof_for(std::string_view token, std::string_view nonce, std::string_view endpoint) {
    return reference_hmac(
        token, "brenmarlow.lan-discovery.v1\n" + std::string(nonce) + "\n" + std::string(endpoint));
}

// Passes only when fn throws std::invalid_argument whose what() equals message exactly. Returning
// normally records a failure, and any other exception type escapes and fails the enclosing test.
template <typename Fn>
void expect_invalid(Fn&& fn, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "expected std::invalid_argument: " << message;
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(error.what(), message);
    }
}

// 32 lowercase hex digits, the same shape the exchange test requires of the nonce in a real
// request.
const std::string kNonce = "0123456789abcdef0123456789abcdef";

// The answer builder checks its empty arguments in a fixed order: server address, then nonce, then
// token. The three invalid calls fill the arguments one at a time so that each message is reached.
TEST(LanDiscoveryFormat, RequestAndAnswerDatagrams) {
    EXPECT_EQ(lan_discovery_request(kNonce), "brenmarlow.discover\nnonce=" + kNonce);
    expect_invalid([] { lan_discovery_request(""); }, "LAN discovery nonce cannot be empty.");

    EXPECT_EQ(lan_discovery_answer("10.0.0.5:38580", kNonce, "tok"),
              answer("10.0.0.5:38580", kNonce, proof_for("tok", kNonce, "10.0.0.5:38580")));
    expect_invalid([] { lan_discovery_answer("", "", ""); },
                   "LAN discovery server address cannot be empty.");
    expect_invalid([] { lan_discovery_answer("a:1", "", ""); },
                   "LAN discovery nonce cannot be empty.");
    expect_invalid([] { lan_discovery_answer("a:1", "n", ""); },
                   "LAN discovery token cannot be empty.");
}

// A nullopt nonce means the datagram is not a usable request.
TEST(LanDiscoveryFormat, ResponderReadsOnlyRequests) {
    struct Case {
        std::string datagram;
        std::optional<std::string> nonce;
    };
    // The first line must be exactly the discover keyword, so a trailing space or an extra "\r"
    // before "\r\n" rejects it. One "\r" before "\n" is stripped. An empty nonce line is passed
    // over for a later non-empty one. A nonce line that comes before the keyword does not count.
    const std::vector<Case> cases{
        {"brenmarlow.discover\nnonce=abc", "abc"},
        {"brenmarlow.discover\r\nnonce=abc\r\n", "abc"},
        {"brenmarlow.discover\nnonce=\nnonce=second", "second"},
        {"brenmarlow.discover\nnonce=", std::nullopt},
        {"brenmarlow.discover", std::nullopt},
        {"brenmarlow.discover \nnonce=abc", std::nullopt},
        {"brenmarlow.discover\r\r\nnonce=abc", std::nullopt},
        {"nonce=abc\nbrenmarlow.discover", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.datagram);
        EXPECT_EQ(parse_lan_discovery_request(c.datagram), c.nonce);
    }
}

TEST(LanDiscoveryFormat, VerifiesAnswers) {
    const std::string token = "lan-token";
    const std::string endpoint = "192.168.1.20:38580";
    const std::string good = proof_for(token, kNonce, endpoint);
    std::string one_digit = good;
    // Swaps the character at index 10 for another lowercase hex digit, so only the value changes,
    // never the length or the alphabet.
    one_digit[10] = one_digit[10] == 'a' ? 'b' : 'a';
    // An upper-cased copy carries the same hex value, and the "upper case" case rejects it, so
    // proofs are compared as exact lowercase text.
    std::string upper = good;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string other_nonce = "ffffffffffffffffffffffffffffffff";

    struct Case {
        std::string name;
        std::string datagram;
        bool accepted;
    };
    // Accepted answers may use CRLF and may put proof before nonce. Rejected answers include a
    // proof changed in one digit, upper-cased, cut by one character or lengthened by one, or made
    // for another nonce or token. Answers missing a line are rejected, as are endpoints with an
    // unspecified or wildcard host, port 0, or no text. A request datagram mistaken for an answer
    // is rejected too.
    const std::vector<Case> cases{
        {"good", answer(endpoint, kNonce, good), true},
        {"crlf", answer(endpoint, kNonce, good, "\r\n") + "\r\n", true},
        {"lines reordered",
         "brenmarlow.server=" + endpoint + "\nproof=" + good + "\nnonce=" + kNonce, true},
        {"one digit", answer(endpoint, kNonce, one_digit), false},
        {"upper case", answer(endpoint, kNonce, upper), false},
        {"short proof", answer(endpoint, kNonce, good.substr(0, 63)), false},
        {"long proof", answer(endpoint, kNonce, good + "0"), false},
        {"other nonce", answer(endpoint, other_nonce, proof_for(token, other_nonce, endpoint)),
         false},
        {"other token", answer(endpoint, kNonce, proof_for("other", kNonce, endpoint)), false},
        {"no proof", "brenmarlow.server=" + endpoint + "\nnonce=" + kNonce, false},
        {"no nonce", "brenmarlow.server=" + endpoint + "\nproof=" + good, false},
        {"unspecified host",
         answer("0.0.0.0:38580", kNonce, proof_for(token, kNonce, "0.0.0.0:38580")), false},
        {"star host", answer("*:38580", kNonce, proof_for(token, kNonce, "*:38580")), false},
        {"bad port", answer("relay:0", kNonce, proof_for(token, kNonce, "relay:0")), false},
        {"empty endpoint", answer("", kNonce, proof_for(token, kNonce, "")), false},
        {"not an answer", "brenmarlow.discover\nnonce=" + kNonce, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On success the verifier returns the endpoint text from the answer, and each accepted
        // case expects it unchanged.
        const auto result = verify_lan_discovery_answer(c.datagram, kNonce, token);
        if (c.accepted) {
            EXPECT_EQ(result, endpoint);
        } else {
            EXPECT_EQ(result, std::nullopt);
        }
    }
    // Without a port the default relay port applies, and the text is kept as sent.
    EXPECT_EQ(verify_lan_discovery_answer(
                  answer("relay", kNonce, proof_for(token, kNonce, "relay")), kNonce, token),
              "relay");
    // An empty token throws instead of returning nullopt, even though the answer itself is valid.
    expect_invalid([&] { verify_lan_discovery_answer(answer(endpoint, kNonce, good), kNonce, ""); },
                   "LAN discovery token cannot be empty.");
}

// Keys match only at the start of a line, lines with an empty value are skipped, and a trailing
// "\r" is dropped. In this input "key=" is skipped and "key=2\r" yields "2"; in the next, "xkey=1"
// never matches and the remaining "key=" is empty.
TEST(LanDiscoveryFormat, LineValuesAndAdvertisedEndpoints) {
    EXPECT_EQ(find_line_value("a=1\nkey=\nkey=2\r\nkey=3", "key="), "2");
    EXPECT_EQ(find_line_value("xkey=1\nkey=", "key="), std::nullopt);
    // Only the first line's server value counts. It ends at the line break, "\r" included, and an
    // empty value gives nullopt even when more lines follow.
    EXPECT_EQ(parse_lan_discovery_answer("brenmarlow.server=relay:1\r\nrest"), "relay:1");
    EXPECT_EQ(parse_lan_discovery_answer("brenmarlow.server="), std::nullopt);
    EXPECT_EQ(parse_lan_discovery_answer("brenmarlow.server=\r\nnonce=x"), std::nullopt);
    EXPECT_EQ(parse_advertised_endpoint("relay.lan:38580"),
              (protocol::Endpoint{"relay.lan", 38580}));
    // Each text is refused: an unspecified host, a wildcard host, the bare "::" text, a port with
    // trailing letters, a missing host, and empty text.
    for (const char* text : {"0.0.0.0:38580", "*:1", "::", "[::]:1x", ":1", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_advertised_endpoint(text), std::nullopt);
    }
}

// The literal is stored in a sockaddr_in together with the discovery port, both in network byte
// order.
TEST(LanDiscoveryFormat, AddressMustBeAnIpv4Literal) {
    const sockaddr_in address = lan_discovery_address("255.255.255.255");
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(ntohs(address.sin_port), lan_discovery_port);
    EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_BROADCAST));
    // A host name, an IPv6 literal, an octet above 255, a valid literal followed by an embedded
    // NUL and more text, and empty text all throw.
    for (const std::string& text :
         {std::string("relay.local"), std::string("::1"), std::string("10.0.0.256"),
          std::string("10.0.0.1\0x", 10), std::string("")}) {
        expect_invalid([&] { lan_discovery_address(text); },
                       "LAN discovery address must be an IPv4 literal: " +
                           std::string(text.c_str()));  // what() ends at a NUL
    }
}

// --- Exchanges inside a private network namespace ------------------------------------------

using test_support::bound_udp_socket;
using test_support::kForeignAddress;
using test_support::local_port;
using test_support::Reply;
using test_support::ScriptedResponder;

// Listening window in milliseconds for discover_lan_servers in the exchange tests. The name of the
// first test says answers are collected until this deadline, not just until the first answer
// arrives.
constexpr std::int64_t kExchangeMs = 500;

TEST(LanDiscoveryExchange, CollectsOnlyProvenAnswersUntilTheDeadline) {
    const std::string token = "lan-token";
    const std::string endpoint = "10.1.2.3:38580";
    // The body runs inside the private network namespace, where the responder's sockets are the
    // ones that answer the broadcast.
    RUN_IN_NETWORK_NAMESPACE([&] {
        ScriptedResponder responder;
        // The script is called with the nonce taken from the request discovery actually sent, so
        // the proofs it builds match what the client checks.
        responder.start([&](const std::string& nonce) {
            const std::string good = answer(endpoint, nonce, proof_for(token, nonce, endpoint));
            std::string bad_proof = good;
            // Flips the last proof digit between '0' and '1', keeping the length and the alphabet.
            bad_proof.back() = bad_proof.back() == '0' ? '1' : '0';
            const std::string foreign_nonce = "00000000000000000000000000000000";
            // Its first 1024 bytes alone would verify; the whole datagram must be skipped.
            std::string oversize =
                answer("10.7.7.7:2", nonce, proof_for(token, nonce, "10.7.7.7:2")) + "\n";
            // Padding to 1500 bytes puts the datagram past the 1024-byte limit named above, even
            // though its readable start is a valid answer.
            oversize.resize(1500, 'x');
            // Only three candidates survive. The good answer from loopback_a appears once despite
            // being sent twice. The same answer from loopback_b is kept because its source port
            // differs. The foreign CRLF answer is kept with the foreign address. A bad proof, a
            // foreign nonce, an unspecified host, an oversize datagram and an empty server value
            // are all dropped.
            return std::vector<Reply>{
                {responder.loopback_a, good},
                {responder.loopback_a, good},
                {responder.loopback_a, bad_proof},
                {responder.loopback_a, answer("10.5.5.5:1", foreign_nonce,
                                              proof_for(token, foreign_nonce, "10.5.5.5:1"))},
                {responder.loopback_a,
                 answer("0.0.0.0:38580", nonce, proof_for(token, nonce, "0.0.0.0:38580"))},
                {responder.loopback_a, oversize},
                {responder.loopback_a, "brenmarlow.server=\nnonce=" + nonce},
                {responder.loopback_b, good},
                {responder.foreign, answer("10.4.4.4:38580", nonce,
                                           proof_for(token, nonce, "10.4.4.4:38580"), "\r\n")},
            };
        });
        const auto candidates = discover_lan_servers(kExchangeMs, "255.255.255.255", token);
        const std::string request = responder.finish();

        // The header "brenmarlow.discover\nnonce=" is 26 characters, so the request must hold
        // exactly 32 more, all lowercase hex from offset 26 on.
        ASSERT_EQ(request.size(), std::string("brenmarlow.discover\nnonce=").size() + 32);
        EXPECT_TRUE(request.starts_with("brenmarlow.discover\nnonce="));
        EXPECT_EQ(request.find_first_not_of("0123456789abcdef", 26), std::string::npos);
        // The vector comparison also checks order, which here follows the order of the script's
        // replies. Address and port come from the source of each datagram.
        const std::vector<LanDiscoveryCandidate> expected{
            {endpoint, "127.0.0.1", local_port(responder.loopback_a)},
            {endpoint, "127.0.0.1", local_port(responder.loopback_b)},
            {"10.4.4.4:38580", kForeignAddress, local_port(responder.foreign)},
        };
        EXPECT_EQ(candidates, expected);
    });
}

// With default_relay_token, a correctly proven answer from the foreign address is still dropped,
// and only the loopback answer is listed.
TEST(LanDiscoveryExchange, DefaultTokenIsBelievedOnlyFromLoopback) {
    RUN_IN_NETWORK_NAMESPACE([&] {
        ScriptedResponder responder;
        responder.start([&](const std::string& nonce) {
            const auto proven = [&](const std::string& endpoint) {
                return answer(endpoint, nonce, proof_for(default_relay_token, nonce, endpoint));
            };
            return std::vector<Reply>{
                {responder.foreign, proven("10.6.6.6:38580")},
                {responder.loopback_a, proven("127.0.0.1:38580")},
            };
        });
        const auto candidates =
            discover_lan_servers(kExchangeMs, "255.255.255.255", default_relay_token);
        responder.finish();
        const std::vector<LanDiscoveryCandidate> expected{
            {"127.0.0.1:38580", "127.0.0.1", local_port(responder.loopback_a)}};
        EXPECT_EQ(candidates, expected);
    });
}

// With an empty token no proof is checked and the first line alone decides. So an unspecified-host
// endpoint and an answer carrying someone else's nonce are both listed, while "hello" and an empty
// server value are not.
TEST(LanDiscoveryExchange, WithoutTokenTheFirstLineDecides) {
    RUN_IN_NETWORK_NAMESPACE([&] {
        ScriptedResponder responder;
        responder.start([&](const std::string&) {
            return std::vector<Reply>{
                {responder.loopback_a, "hello"},
                {responder.loopback_a, "brenmarlow.server="},
                {responder.foreign, "brenmarlow.server=0.0.0.0:38580"},
                {responder.loopback_a, "brenmarlow.server=relay.lan\nnonce=someone-else"},
            };
        });
        const auto candidates = discover_lan_servers(kExchangeMs, "255.255.255.255", "");
        responder.finish();
        const std::vector<LanDiscoveryCandidate> expected{
            {"0.0.0.0:38580", kForeignAddress, local_port(responder.foreign)},
            {"relay.lan", "127.0.0.1", local_port(responder.loopback_a)},
        };
        EXPECT_EQ(candidates, expected);
    });
}

TEST(LanDiscoveryExchange, ZeroTimeoutStillSendsAndReturnsAtOnce) {
    RUN_IN_NETWORK_NAMESPACE([&] {
        ScriptedResponder responder;
        responder.start([&](const std::string& nonce) {
            // The reply carries an invalid proof, but with no token and no wait it is never read.
            return std::vector<Reply>{{responder.loopback_a, answer("r:1", nonce, "x")}};
        });
        const auto started = std::chrono::steady_clock::now();
        // Zero and negative windows both return empty within 250 ms, yet finish still shows that a
        // request went out.
        EXPECT_TRUE(discover_lan_servers(0, "255.255.255.255", "").empty());
        EXPECT_TRUE(discover_lan_servers(-5, "255.255.255.255", "").empty());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
        EXPECT_TRUE(responder.finish().starts_with("brenmarlow.discover\nnonce="));

        // The same IPv4-literal check and message as lan_discovery_address apply to discovery
        // itself.
        expect_invalid([] { discover_lan_servers(10, "relay.local", "tok"); },
                       "LAN discovery address must be an IPv4 literal: relay.local");
    });
}

}  // namespace
}  // namespace brenmarlow::net
