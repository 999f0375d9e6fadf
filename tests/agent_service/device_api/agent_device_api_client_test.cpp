/*
 * Drives AgentDeviceApiClient against the DeviceWorld fixture, whose service_ double records each
 * request and whose console_ can queue failures, edit answers and reshape host leases. Each test
 * builds a client with make_client, usually pairs it, then checks what reached the wire. It reads
 * the recorded requests through requests_to, inner_member and envelope_timestamp, which pick out a
 * request's path, its inner JSON members and its outer envelope timestamp. WatchedTransport wraps
 * the transport that new_transport returns and records how many posts ever overlapped. The cases
 * cover clock-skew adoption and retry, media-type and metadata checks, identity matching of
 * pairing answers, one-at-a-time calls across threads, cancellation, lease checks and service
 * error codes.
 */
#include "agent_service/device_api/agent_device_api_client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "protocol/crypto/encoding.h"

#include "tests/agent_service/device_api/device_world.h"

#include "tests/support/test_support.h"

namespace brenmarlow::account::testing {
namespace {

namespace json = strict_json;
using namespace std::chrono_literals;
using test_support::ServiceFault;

// Counts posts that overlap, to show a client never has two requests on the wire.
class WatchedTransport final : public IHttpTransport {
  public:
    // Both counters are held by reference and are owned by the test, so they must outlive every
    // post made through this transport.
    WatchedTransport(std::shared_ptr<IHttpTransport> inner, std::atomic<int>& in_flight,
                     std::atomic<int>& most)
        : inner_(std::move(inner)), in_flight_(in_flight), most_(most) {}
    HttpResponse post(std::string_view path, std::string_view type,
                      std::string_view body) override {
        // The pre-increment returns this post's own view of the overlap. Two overlapping posts see
        // 1 and then 2.
        const int now = ++in_flight_;
        // Raises most_ to now only while now is larger. A failed compare_exchange_weak reloads
        // seen, so a racing writer that stored a bigger value ends the loop instead of being
        // overwritten.
        for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
        }
        // The destructor decrements the counter on every way out of post, including when the inner
        // post throws, so a failed or cancelled request does not leave in_flight_ too high.
        struct Leave {
            std::atomic<int>& count;
            ~Leave() { --count; }
        } leave{in_flight_};
        return inner_->post(path, type, body);
    }
    // Cancel is forwarded unchanged, so the client's cancel still reaches the real transport.
    void cancel() noexcept override { inner_->cancel(); }

  private:
    std::shared_ptr<IHttpTransport> inner_;
    std::atomic<int>& in_flight_;
    std::atomic<int>& most_;
};

// Keeps the double's recorded requests whose path matches, in the order they were recorded. Tests
// rely on that order when they take the last one or two entries.
std::vector<test_support::ServiceRequest> requests_to(const test_support::AccountServiceDouble& s,
                                                      std::string_view path) {
    std::vector<test_support::ServiceRequest> found;
    for (auto& request : s.requests()) {
        if (request.path == path) found.push_back(std::move(request));
    }
    return found;
}

// Parses the request's inner JSON and returns the named member as a string. The member must exist
// and be a string.
std::string inner_member(const test_support::ServiceRequest& request, std::string_view name) {
    const json::Value inner = json::parse(request.inner_json, {16384, 8, 8192, 128, 64});
    return json::find_member(inner.as_object(), name)->as_string();
}

// Reads the integer timestamp from the outer envelope, which differs from the inner members that
// the device signs.
std::int64_t envelope_timestamp(const test_support::ServiceRequest& request) {
    const json::Value outer = json::parse(request.outer_json, {24576, 4, 16384, 32, 16});
    return json::find_member(outer.as_object(), "timestamp")->as_integer();
}

using AgentDeviceApiClientTest = DeviceWorld;

// Pairing sends a status request, and its members must come in order: the call's own members
// first, then agent_protocol 1 and agent_build "1.0.0" appended by the client.
TEST_F(AgentDeviceApiClientTest, RequestsCarryTheirMembersThenTheAgentMetadata) {
    const auto client = make_client();
    pair(*client);
    const json::Value status = console_.last_request(std::string(pairing_status_path));
    std::vector<std::string> names;
    for (const auto& member : status.as_object()) names.push_back(member.first);
    EXPECT_EQ(names, (std::vector<std::string>{"device_id", "pending_handle", "agent_protocol",
                                               "agent_build"}));
    EXPECT_EQ(json::find_member(status.as_object(), "agent_protocol")->as_integer(), 1);
    EXPECT_EQ(json::find_member(status.as_object(), "agent_build")->as_string(), "1.0.0");
}

// The one-day bound is inclusive in both directions: offsets of ±86400 are adopted and 86401 is
// not. Only the exact upper-case code "CLOCK_SKEW" triggers adoption. A lower-case code is passed
// to the caller with the service's own message.
TEST_F(AgentDeviceApiClientTest, ClockSkewIsAdoptedWithinADayAndRetriedOnce) {
    struct Case {
        std::string code;
        std::int64_t offset;
        bool adopted;
        std::string error;
    };
    const std::vector<Case> cases{
        {"CLOCK_SKEW", 1000, true, "no error"},
        {"CLOCK_SKEW", 86400, true, "no error"},
        {"CLOCK_SKEW", -86400, true, "no error"},
        {"CLOCK_SKEW", 86401, false, "Agent API clock offset is outside the accepted bound."},
        {"clock_skew", 1000, false, "Refused by the test."},
    };
    for (const Case& c : cases) {
        // The client is fresh in each pass, but the double keeps every request, so counts are
        // taken relative to before.
        SCOPED_TRACE(c.code + " " + std::to_string(c.offset));
        const auto client = make_client();
        const std::size_t before = requests_to(service_, pairing_start_path).size();
        console_.fail(std::string(pairing_start_path),
                      {c.code, "Refused by the test.", 400, std::nullopt, start_time + c.offset});
        EXPECT_EQ(test_support::error_of<std::exception>([&] { client->start_pairing(identity(), "Front desk"); }), c.error);
        const auto sent = requests_to(service_, pairing_start_path);
        // An adopted skew means one refused request plus exactly one retry. Otherwise only the
        // refused request is sent and the offset stays 0.
        ASSERT_EQ(sent.size() - before, c.adopted ? 2U : 1U);
        EXPECT_EQ(client->clock_offset_seconds(), c.adopted ? c.offset : 0);
        if (c.adopted) {
            // The last two entries are this case's pair. For offset 1000, the first is stamped
            // start_time and the retry start_time + 1000.
            const auto& first = sent[sent.size() - 2];
            const auto& retry = sent.back();
            // A retry is a new request: its request_id, nonce and device signature all differ from
            // the first attempt, so it is not a replay of it.
            EXPECT_NE(first.request_id, retry.request_id);
            EXPECT_NE(inner_member(first, "client_nonce"), inner_member(retry, "client_nonce"));
            EXPECT_NE(inner_member(first, "device_signature"),
                      inner_member(retry, "device_signature"));
            EXPECT_EQ(envelope_timestamp(first), start_time);
            EXPECT_EQ(envelope_timestamp(retry), start_time + c.offset);
        }
    }

    // A second skew answer on the retry goes to the caller; the first offset stays.
    const auto client = make_client();
    // Two queued failures: the first is answered by adopting 1000 and retrying, and the retry
    // meets the second.
    for (const std::int64_t offset : {1000, 2000}) {
        console_.fail(std::string(pairing_start_path),
                      {"CLOCK_SKEW", "Refused by the test.", 400, std::nullopt,
                       start_time + offset});
    }
    try {
        client->start_pairing(identity(), "Front desk");
        ADD_FAILURE() << "the second skew answer was swallowed";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.code(), "CLOCK_SKEW");
    }
    // The second skew answer does not replace the offset taken from the first.
    EXPECT_EQ(client->clock_offset_seconds(), 1000);
}

// The content type must match exactly. A type with an added parameter, or one written in another
// letter case, is refused with the same message.
TEST_F(AgentDeviceApiClientTest, AnswersOfAnotherMediaTypeAreRefused) {
    const auto client = make_client();
    for (const auto kind : {ServiceFault::Kind::type_with_parameter,
                            ServiceFault::Kind::type_other_case}) {
        // Each fault is added right before its own call, and that call is expected to hit it.
        service_.add_fault(std::string(pairing_start_path), ServiceFault{kind, 0, 0, {}});
        EXPECT_EQ(test_support::error_of<std::exception>([&] { client->start_pairing(identity(), "Front desk"); }),
                  "Agent API returned an unexpected content type.");
    }
}

// Both checks fail before any request is built or sent, which the empty request log at the end
// confirms.
TEST_F(AgentDeviceApiClientTest, MetadataCannotBeOverriddenAndNothingIsSent) {
    const auto client = make_client();
    EXPECT_EQ(test_support::error_of<std::exception>([&] {
                  // A members callback that returns agent_build would clash with the metadata the
                  // client appends, so the call is refused.
                  client->call(host_lease_path, [](const std::string&, std::int64_t) {
                      return json::Members{{"agent_build", "9.9.9"}};
                  });
              }),
              "Agent API metadata cannot be overridden.");
    // An empty path is refused as an invalid call context.
    EXPECT_EQ(test_support::error_of<std::exception>([&] { client->call("", [](const std::string&, std::int64_t) {
                  return json::Members{};
              }); }),
              "Agent API call context is invalid.");
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AgentDeviceApiClientTest, APairingAnswerForAnotherIdentityIsRefused) {
    const auto client = make_client();
    struct Case {
        std::string name;
        std::function<void(json::Members&)> edit;
    };
    // The edits work by position in the answer's members, so they depend on the double's member
    // order.
    const std::vector<Case> cases{
        {"other device",
         [](json::Members& m) { m[1].second = "0f8fad5b-d9cb-469f-a165-70867728950e"; }},
        {"fingerprint one character off",
         [](json::Members& m) {
             std::string& fingerprint = m[4].second.as_string();
             // Flips the first character between 'A' and 'B', so the fingerprint always differs in
             // exactly one place.
             fingerprint[0] = fingerprint[0] == 'A' ? 'B' : 'A';
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass edits the console's next pairing-start data. Either mismatch gets the same
        // refusal.
        console_.edit_data(std::string(pairing_start_path),
                           [&](json::Value& data) { c.edit(data.as_object()); });
        EXPECT_EQ(test_support::error_of<std::exception>([&] { client->start_pairing(identity(), "Front desk"); }),
                  "Pairing response does not match this Agent identity.");
    }
}

TEST_F(AgentDeviceApiClientTest, CallsFromTwoThreadsGoOutOneAtATime) {
    std::atomic<int> in_flight{0};
    std::atomic<int> most{0};
    // The factory hands each client transport to WatchedTransport, so every post the client makes
    // is counted.
    const auto client = make_client([&] {
        return std::make_shared<WatchedTransport>(new_transport(), in_flight, most);
    });
    const std::string binding = pair(*client);
    const std::size_t before = requests_to(service_, host_lease_path).size();
    auto lease_many = [&] {
        for (int i = 0; i < 4; ++i) client->host_lease(identity(), binding);
    };
    std::thread first(lease_many);
    std::thread second(lease_many);
    first.join();
    second.join();
    // A peak of 1 means no two posts ever overlapped, although two threads called host_lease at
    // the same time.
    EXPECT_EQ(most.load(), 1);
    const auto sent = requests_to(service_, host_lease_path);
    // Two threads times four leases gives eight new requests.
    ASSERT_EQ(sent.size() - before, 8U);
    std::set<std::string> ids;
    std::set<std::string> nonces;
    for (const auto& request : sent) {
        ids.insert(request.request_id);
        nonces.insert(inner_member(request, "client_nonce"));
    }
    // Sets drop duplicates, so equal sizes show that every request had its own request_id and
    // nonce.
    EXPECT_EQ(ids.size(), sent.size());
    EXPECT_EQ(nonces.size(), sent.size());
}

TEST_F(AgentDeviceApiClientTest, CancelEndsAHeldCallAndTheNextCallWorks) {
    const auto client = make_client();
    const std::string binding = pair(*client);
    // The hold fault makes the double keep the next lease request open, so the call blocks until
    // cancelled.
    service_.add_fault(std::string(host_lease_path), ServiceFault{ServiceFault::Kind::hold, 0, 0, {}});
    const std::size_t before = requests_to(service_, host_lease_path).size();
    std::string held_error;
    std::thread caller([&] { held_error = test_support::error_of<std::exception>([&] { client->host_lease(identity(), binding); }); });
    // Polls for up to 30 s until the held request has reached the double, so cancel is sent while
    // the request is really in flight.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (requests_to(service_, host_lease_path).size() == before &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(requests_to(service_, host_lease_path).size(), before) << "the request never arrived";
    // The printed latency runs from cancel until the caller thread has returned.
    const auto cancelled_at = std::chrono::steady_clock::now();
    client->cancel();
    caller.join();
    const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - cancelled_at);
    std::printf("cancel latency: %.1f ms\n", static_cast<double>(latency.count()) / 1000.0);
    // The held call must end with some error. The exact message is not fixed.
    EXPECT_NE(held_error, "no error");

    // After a cancel, the same client must still complete a normal lease.
    const HostLeaseResult next = client->host_lease(identity(), binding);
    EXPECT_EQ(next.lease.binding_id, binding);
    service_.release();
}

TEST_F(AgentDeviceApiClientTest, LeasesTheServiceGetsWrongAreRefused) {
    const auto client = make_client();
    const std::string binding = pair(*client);
    const std::string mismatch = "Host lease does not match the active Agent binding.";
    struct Case {
        std::string name;
        test_support::LeaseMutation mutation;
        std::string error;
    };
    // Builds a LeaseMutation from its defaults, changing only the fields the lambda sets.
    const auto with = [](auto change) {
        test_support::LeaseMutation mutation;
        change(mutation);
        return mutation;
    };
    // The bounds are inclusive: a lifetime of 900 s passes and 901 s fails, and an issue time 60 s
    // ahead passes and 61 s fails. A lease that expires exactly at server time is refused. A lease
    // signed under the next key is accepted.
    const std::vector<Case> cases{
        {"lifetime 900", with([](auto& m) { m.lifetime_seconds = 900; }), "no error"},
        {"lifetime 901", with([](auto& m) { m.lifetime_seconds = 901; }), mismatch},
        {"issued +60", with([](auto& m) { m.issue_skew_seconds = 60; }), "no error"},
        {"issued +61", with([](auto& m) { m.issue_skew_seconds = 61; }), mismatch},
        {"expires at server time",
         with([](auto& m) {
             // Issued 300 s before server time with a 300 s lifetime, so expires_at equals server
             // time.
             m.issue_skew_seconds = -300;
             m.lifetime_seconds = 300;
         }),
         mismatch},
        {"next key", with([](auto& m) { m.next_key = true; }), "no error"},
        {"unknown kid", with([](auto& m) { m.kid = "retired-key"; }),
         "Host lease used an unknown authorization key id."},
        {"high S", with([](auto& m) { m.high_s = true; }), "Host lease signature is invalid."},
        {"bad signature", with([](auto& m) { m.bad_signature = true; }),
         "Host lease signature is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each mutation applies to the console's next host lease.
        console_.mutate_host_leases(c.mutation);
        EXPECT_EQ(test_support::error_of<std::exception>([&] { client->host_lease(identity(), binding); }), c.error);
    }
}

TEST_F(AgentDeviceApiClientTest, ServiceErrorCodesReachTheCaller) {
    const auto client = make_client();
    // The pending pairing lives 60 s on the double's clock.
    console_.set_pairing_lifetime(60);
    const PairingStartResult started = client->start_pairing(identity(), "Front desk");
    const auto code_of = [](auto call) -> std::string {
        try {
            call();
        } catch (const ApiException& e) {
            return e.code();
        }
        return "no error";
    };
    // Thirty-two bytes of 7 make a well-formed handle the double never issued.
    const std::string stranger = protocol::encode_base64url(protocol::Bytes(32, 7));
    EXPECT_EQ(code_of([&] { client->pairing_status(identity().device_id(), stranger); }),
              "PAIRING_CODE_INVALID");
    // Moving the double's clock exactly 60 s forward already counts as expired.
    service_now_ += 60;
    EXPECT_EQ(code_of([&] { client->pairing_status(identity().device_id(), started.pending_handle); }),
              "PAIRING_CODE_EXPIRED");
    EXPECT_EQ(code_of([&] {
                  // A well-formed binding id that the double does not know.
                  client->host_lease(identity(), "16fd2706-8baf-433b-82eb-8c7fada847da");
              }),
              "DEVICE_NOT_FOUND");
}

}  // namespace
}  // namespace brenmarlow::account::testing
