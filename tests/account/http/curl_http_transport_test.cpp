/*
 * Checks CurlHttpTransport against a TLS account service double on loopback: each test seals an
 * envelope with the double's key, posts it to an echo handler and checks the status, headers and
 * opened answer, along with what the double recorded. Faults queued on the double for the echo
 * path drive the failure cases, while stalls, certificates, cancellation and request validation
 * are matched against exact error messages. Each test gets a fresh double, a temporary folder
 * holding its CA in PEM, and a factory that builds new transports trusting that CA.
 */
#include "account/http/curl_http_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "account/http/envelope.h"
#include "account/http/release_config.h"
#include "protocol/json/strict_json.h"
#include "tests/support/account_service_double.h"
#include "tests/support/test_support.h"

namespace brenmarlow::account {
namespace {

using namespace std::chrono_literals;
using test_support::AccountServiceDouble;
using test_support::error_of;
using test_support::ServiceFault;
using Kind = ServiceFault::Kind;
using SteadyClock = std::chrono::steady_clock;

// The only path the fixture's handler serves; every post in these tests goes here.
constexpr std::string_view echo_path = "/api/v1/echo";

// Generous for a loaded machine under sanitizers; the stall tests set their own.
constexpr HttpTransportTimeouts test_timeouts{5000ms, 5000ms, 5000ms, 10000ms};

class AccountTransport : public ::testing::Test {
  protected:
    // Runs once for the suite, before any transport exists, so that proxy settings in the
    // environment do not take the loopback requests elsewhere.
    static void SetUpTestSuite() { test_support::bypass_http_proxies(); }

    AccountTransport() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "account-transport.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed; a
        // failure throws and fails the test before its body runs.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        folder_ = pattern;
        ca_file_ = (folder_ / "ca.pem").string();
        // The CA goes to a file because the transport takes a path to it, not PEM text.
        std::ofstream(ca_file_) << service_.ca_pem();
        // Answers 200 with the request's own inner JSON as its data, so a test can compare what it
        // sealed with what opens.
        service_.handle(std::string(echo_path), [](const test_support::ServiceRequest& request) {
            return test_support::HandlerResult{
                200, test_support::ok_answer(request, 1767225600, request.inner_json)};
        });
    }
    ~AccountTransport() override { std::filesystem::remove_all(folder_); }

    // Each call builds a new transport with its own connections, so one case never reuses
    // another's kept connection.
    std::unique_ptr<CurlHttpTransport> transport(HttpTransportTimeouts timeouts = test_timeouts) {
        return std::make_unique<CurlHttpTransport>(service_.origin(),
                                                   CurlHttpTransportOptions{ca_file_, timeouts});
    }

    // Seals with the double's current envelope key, so the double can open the request.
    SealedAccountRequest seal(std::string_view inner = "{\"hello\":\"service\"}") {
        return seal_account_request(service_.keys().current_envelope, "POST", echo_path, inner, {});
    }

    AccountServiceDouble service_;
    std::filesystem::path folder_;
    std::string ca_file_;
};

TEST_F(AccountTransport, ASealedRequestReachesTheServiceTheSettingsFileNamesAndItsAnswerOpens) {
    const std::string settings = (folder_ / "release.conf").string();
    // The settings come from the double itself, so the origin, CA file and envelope key used below
    // are all read through load_release_config.
    std::ofstream(settings) << service_.settings_text("ca.pem");
    ::chmod(settings.c_str(), 0600);
    const ReleaseConfig config = load_release_config(settings, true);

    CurlHttpTransport channel(config.account_api_origin,
                              CurlHttpTransportOptions{config.account_api_ca_file, test_timeouts});
    const std::string inner = "{\"email\":\"operator@example.invalid\"}";
    const SealedAccountRequest sealed =
        seal_account_request(config.current_http_envelope_key, "POST", echo_path, inner, {});
    const HttpResponse response = channel.post(echo_path, envelope_media_type, sealed.body);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, envelope_media_type);
    const std::string answer =
        open_account_response(sealed.context, response.status, response.body);
    // The opened answer carries the request id the sealed request was given, and its data
    // serializes back to exactly the inner JSON sent.
    const strict_json::Value parsed = strict_json::parse(answer, envelope_inner_json_limits);
    EXPECT_EQ(strict_json::find_member(parsed.as_object(), "request_id")->as_string(),
              sealed.context.request_id);
    EXPECT_EQ(strict_json::serialize(*strict_json::find_member(parsed.as_object(), "data")), inner);

    // The double recorded a single request that it could open under the current key id, and its
    // outer JSON equals the body sent, byte for byte.
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_TRUE(requests[0].opened);
    EXPECT_EQ(requests[0].kid, config.current_http_envelope_key.key_id);
    EXPECT_EQ(requests[0].inner_json, inner);
    EXPECT_EQ(requests[0].outer_json, sealed.body);
}

TEST_F(AccountTransport, SendsTheFixedRequestLineAndHeadersOverOneKeptConnection) {
    const auto channel = transport();
    // Two posts, so that the second proves reuse: the double counts one connection for both.
    for (int i = 0; i < 2; ++i) {
        const SealedAccountRequest sealed = seal();
        EXPECT_EQ(channel->post(echo_path, envelope_media_type, sealed.body).status, 200);
    }
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2U);
    const test_support::ServiceRequest& request = requests[1];
    EXPECT_TRUE(request.raw_headers.starts_with("POST /api/v1/echo HTTP/1.1\r\n"))
        << request.raw_headers;
    EXPECT_EQ(request.headers.at("content-type"), envelope_media_type);
    EXPECT_EQ(request.headers.at("accept"), envelope_media_type);
    EXPECT_EQ(request.headers.at("cache-control"), "no-store");
    EXPECT_EQ(request.headers.at("user-agent"), "Brenmarlow/1 Account API");
    // Content-Length matches the body; no Expect header means no wait for a 100 Continue, and no
    // Accept-Encoding or Transfer-Encoding means the body is neither compressed nor chunked.
    EXPECT_EQ(request.headers.at("content-length"), std::to_string(request.outer_json.size()));
    EXPECT_EQ(request.headers.count("expect"), 0U);
    EXPECT_EQ(request.headers.count("accept-encoding"), 0U);
    EXPECT_EQ(request.headers.count("transfer-encoding"), 0U);
    EXPECT_EQ(service_.connection_count(), 1U);
}

TEST_F(AccountTransport, AConnectionTheServiceEndedForIdlingIsNotUsedAgain) {
    // Each request leaves only once the service has ended the connection of the one before.
    service_.set_idle_close(100ms);
    const auto channel = transport();
    for (std::size_t i = 0; i < 20; ++i) {
        const SealedAccountRequest sealed = seal();
        HttpResponse response;
        EXPECT_NO_THROW(response = channel->post(echo_path, envelope_media_type, sealed.body))
            << "request " << i;
        EXPECT_EQ(response.status, 200);
        // Blocks until the double has closed i + 1 idle connections, so each following post finds
        // its kept connection already ended; 20 rounds must therefore use 20 connections without
        // one failure.
        ASSERT_TRUE(service_.wait_for_idle_closes(i + 1, 10s));
    }
    EXPECT_EQ(service_.requests().size(), 20U);
    EXPECT_EQ(service_.connection_count(), 20U);
}

TEST_F(AccountTransport, ARequestTheServiceMayHaveReadIsNotSentAgain) {
    const auto channel = transport();
    EXPECT_EQ(channel->post(echo_path, envelope_media_type, seal().body).status, 200);
    // The kept connection ends under the next request, after the service has read it.
    service_.add_fault(std::string(echo_path), {Kind::close_unanswered});
    const SealedAccountRequest sealed = seal();
    // The failure is reported, not retried: the double holds exactly two requests, the second with
    // this sealed request's id.
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { channel->post(echo_path, envelope_media_type, sealed.body); }),
              "Account API request failed.");
    ASSERT_EQ(service_.requests().size(), 2U);
    EXPECT_EQ(service_.requests()[1].request_id, sealed.context.request_id);
    // The channel itself carries on with a new connection.
    EXPECT_EQ(channel->post(echo_path, envelope_media_type, seal().body).status, 200);
}

TEST_F(AccountTransport, EachServiceFaultHasItsOutcome) {
    // A non-empty transport_error means post itself throws; a non-zero body_bytes checks only the
    // body size, so the "-" in open_error for those cases is never read.
    struct Case {
        const char* name;
        ServiceFault fault;
        std::string transport_error;  // empty: an answer comes back
        int status;
        std::string content_type;
        std::string open_error;  // empty: the answer opens
        std::size_t body_bytes = 0;
    };
    const std::string media(envelope_media_type);
    const std::string auth_failed = "encrypted payload authentication failed.";
    const std::string members = "HTTP envelope response has unexpected members.";
    // "application/" is 12 bytes, so 8180 more make a media type of 8192 bytes, which passes; the
    // 8193-byte one is refused as an invalid header. Bodies follow the same rule at 65536 and
    // 65537 bytes.
    const Case cases[] = {
        {"error status sealed for itself", {Kind::status, 500}, "", 500, media, ""},
        {"sealed for 200, sent with 500",
         {Kind::sent_with_status, 500},
         "",
         500,
         media,
         auth_failed},
        {"tampered tag", {Kind::tampered_tag}, "", 200, media, auth_failed},
        {"other request id",
         {Kind::other_request_id},
         "",
         200,
         media,
         "HTTP envelope response request id does not match."},
        {"extra member", {Kind::extra_member}, "", 200, media, members},
        {"missing member", {Kind::missing_member}, "", 200, media, members},
        {"media type with a parameter",
         {Kind::type_with_parameter},
         "",
         200,
         media + "; charset=utf-8",
         ""},
        {"media type in other case",
         {Kind::type_other_case},
         "",
         200,
         "Application/Vnd.Brenmarlow.Encrypted+JSON",
         ""},
        {"no media type", {Kind::type_absent}, "", 200, "", ""},
        {"media type of 8192 bytes",
         {.kind = Kind::type_of_size, .size = 8192},
         "",
         200,
         "application/" + std::string(8180, 'x'),
         ""},
        {"media type of 8193 bytes",
         {.kind = Kind::type_of_size, .size = 8193},
         "HTTP response header is invalid.",
         0,
         "",
         ""},
        {"compressed", {Kind::gzip}, "Account API responses must not be compressed.", 0, "", ""},
        {"body at the limit", {.kind = Kind::raw_body, .size = 65536}, "", 200, media, "-", 65536},
        {"body one byte over",
         {.kind = Kind::raw_body, .size = 65537},
         "Account API response is too large.",
         0,
         "",
         ""},
        {"redirect", {Kind::redirect}, "", 302, "text/plain", "-", 5},
        {"closed mid-body",
         {Kind::close_mid_body},
         "Could not read the account API response body.",
         0,
         "",
         ""},
    };
    // A fault is queued and a new transport built for each case, and the request count is taken
    // first, so the final check counts only this case's request.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = service_.requests().size();
        service_.add_fault(std::string(echo_path), c.fault);
        const auto channel = transport();
        const SealedAccountRequest sealed = seal();
        if (!c.transport_error.empty()) {
            EXPECT_EQ(error_of<std::runtime_error>(
                          [&] { channel->post(echo_path, envelope_media_type, sealed.body); }),
                      c.transport_error);
            continue;
        }
        const HttpResponse response = channel->post(echo_path, envelope_media_type, sealed.body);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.content_type, c.content_type);
        // The branches are tried in order: a raw or redirect body is sized, other cases are
        // opened, expecting either success or the named error.
        if (c.body_bytes != 0) {
            EXPECT_EQ(response.body.size(), c.body_bytes);
        } else if (c.open_error.empty()) {
            EXPECT_NO_THROW(open_account_response(sealed.context, response.status, response.body));
        } else {
            EXPECT_EQ(error_of<std::invalid_argument>([&] {
                          open_account_response(sealed.context, response.status, response.body);
                      }),
                      c.open_error);
        }
        // Exactly one request reaches the double per case, which for the redirect shows that the
        // 302 came back as it was and was not followed.
        EXPECT_EQ(service_.requests().size(), before + 1) << "one request, redirects not followed";
    }
}

TEST_F(AccountTransport, AStalledOrTricklingServiceCannotHoldTheCaller) {
    // The two cases below trace these limits: a service silent for 20 s must be cut off after
    // about 300 ms, and one trickling a byte every 50 ms never pauses long enough for that, so it
    // is cut off only after about 1000 ms.
    const HttpTransportTimeouts short_limits{2000ms, 1000ms, 300ms, 1000ms};
    struct Case {
        const char* name;
        ServiceFault fault;
        std::chrono::milliseconds earliest;
    };
    const Case cases[] = {
        {"silent after the request", {.kind = Kind::delay, .interval = 20000ms}, 300ms},
        {"one byte every 50 ms", {.kind = Kind::trickle, .interval = 50ms}, 1000ms},
    };
    for (const Case& c : cases) {
        service_.add_fault(std::string(echo_path), c.fault);
        const auto channel = transport(short_limits);
        const SealedAccountRequest sealed = seal();
        const auto started = SteadyClock::now();
        EXPECT_EQ(error_of<std::runtime_error>(
                      [&] { channel->post(echo_path, envelope_media_type, sealed.body); }),
                  "Account API request failed.")
            << c.name;
        const auto elapsed = SteadyClock::now() - started;
        // libcurl's own timer may fire a fraction of a millisecond before ours says it is due.
        EXPECT_GE(elapsed, c.earliest - 50ms) << c.name;
        // 1500 ms of slack above the due time allows for a loaded machine.
        EXPECT_LT(elapsed, c.earliest + 1500ms) << c.name;
    }

    // A peer that accepts TCP but never answers the TLS handshake.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port zero lets the kernel choose a free port, which getsockname reads back; the listener
    // never accepts, yet the kernel still completes TCP connects into its backlog, so only the TLS
    // handshake stalls.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    CurlHttpTransport silent("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                             {ca_file_, {300ms, 1000ms, 1000ms, 5000ms}});
    const SealedAccountRequest sealed = seal();
    const auto started = SteadyClock::now();
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { silent.post(echo_path, envelope_media_type, sealed.body); }),
              "Account API request failed.");
    // The post must fail within 1800 ms, far below the 5000 ms of the transport's last limit.
    EXPECT_LT(SteadyClock::now() - started, 1800ms);
    ::close(listener);
}

TEST_F(AccountTransport, RefusesEveryCertificateItCannotVerify) {
    using test_support::CertificateFault;
    // A wrong CA, a wrong name and an expired certificate each end in the same generic failure,
    // which does not say which check failed.
    for (CertificateFault fault :
         {CertificateFault::other_ca, CertificateFault::other_name, CertificateFault::expired}) {
        service_.set_certificate_fault(fault);
        const SealedAccountRequest sealed = seal();
        EXPECT_EQ(error_of<std::runtime_error>(
                      [&] { transport()->post(echo_path, envelope_media_type, sealed.body); }),
                  "Account API request failed.")
            << static_cast<int>(fault);
    }
    // Reset first, so that the system-store case differs from a working one only in its trust
    // anchors.
    service_.set_certificate_fault(CertificateFault::none);
    {
        // Without the test CA only the system store is trusted, which does not know it.
        CurlHttpTransport system_store(service_.origin(), {"", test_timeouts});
        const SealedAccountRequest sealed = seal();
        EXPECT_EQ(error_of<std::runtime_error>(
                      [&] { system_store.post(echo_path, envelope_media_type, sealed.body); }),
                  "Account API request failed.");
    }
    // None of the refused connections got as far as a request the double recorded.
    EXPECT_TRUE(service_.requests().empty());
    const SealedAccountRequest sealed = seal();
    // A final post succeeds, showing that the double and the CA file still work and that each
    // refusal came from its fault.
    EXPECT_EQ(transport()->post(echo_path, envelope_media_type, sealed.body).status, 200);
}

TEST_F(AccountTransport, CancelEndsARunningPostPromptlyAndRefusesLaterOnes) {
    service_.add_fault(std::string(echo_path), {.kind = Kind::hold});
    const auto channel = transport();
    const SealedAccountRequest sealed = seal();
    auto running = std::async(std::launch::async, [&] {
        return error_of<std::runtime_error>(
            [&] { channel->post(echo_path, envelope_media_type, sealed.body); });
    });
    const auto deadline = SteadyClock::now() + 10s;
    // Polls until the double has recorded the request, so cancel strikes a post in flight rather
    // than one still connecting; 10 s bounds the wait.
    while (service_.requests().empty() && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(service_.requests().size(), 1U);
    const auto cancelled_at = SteadyClock::now();
    channel->cancel();
    // Five seconds only guards against a hang; the real bound is the one second checked next.
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_LT(SteadyClock::now() - cancelled_at, 1000ms);
    EXPECT_EQ(running.get(), "Account API request was cancelled.");

    // Cancellation lasts: a later post fails with the same message and never reaches the double,
    // whose count stays at one.
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { channel->post(echo_path, envelope_media_type, sealed.body); }),
              "Account API request was cancelled.");
    EXPECT_EQ(service_.requests().size(), 1U);
}

TEST_F(AccountTransport, RefusesBadRequestsAndOriginsBeforeAnyNetworkActivity) {
    const auto channel = transport();
    const std::string body = seal().body;
    struct Case {
        const char* name;
        std::string path;
        std::string content_type;
        std::string body;
    };
    const std::string media(envelope_media_type);
    // Bodies are capped at 24576 bytes, and a path with a query, fragment, space or line break is
    // refused, so nothing can be added to the request line or the headers.
    const Case cases[] = {
        {"empty body", std::string(echo_path), media, ""},
        {"body over 24576 bytes", std::string(echo_path), media, std::string(24577, '{')},
        {"plain JSON", std::string(echo_path), "application/json", body},
        {"media type with a parameter", std::string(echo_path), media + "; charset=utf-8", body},
        {"empty path", "", media, body},
        {"relative path", "api/v1/echo", media, body},
        {"query", "/api/v1/echo?x=1", media, body},
        {"fragment", "/api/v1/echo#x", media, body},
        {"space", "/api/v1/echo x", media, body},
        {"line break", "/api/v1/echo\r\nX-Injected: 1", media, body},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            error_of<std::invalid_argument>([&] { channel->post(c.path, c.content_type, c.body); }),
            "Account API HTTP request is invalid.")
            << c.name;
    }
    // No connection was ever opened, so every refusal happens before any network activity.
    EXPECT_EQ(service_.connection_count(), 0U);
    // The largest body passes the transport; the service refuses it as no envelope.
    EXPECT_EQ(channel->post(echo_path, envelope_media_type, std::string(24576, ' ')).status, 400);

    EXPECT_EQ(error_of<std::invalid_argument>([] { CurlHttpTransport("http://example.com"); }),
              "Account API origin must use HTTPS unless it names a loopback host.");
    EXPECT_EQ(error_of<std::invalid_argument>([] { CurlHttpTransport("https://u@example.com"); }),
              "Account API origin must not contain credentials, path, query, or fragment.");
    // Plain HTTP is accepted for a loopback host; construction alone makes no request, so nothing
    // has to listen on that port.
    EXPECT_NO_THROW(CurlHttpTransport("http://127.0.0.1:9"));
}

}  // namespace
}  // namespace brenmarlow::account
