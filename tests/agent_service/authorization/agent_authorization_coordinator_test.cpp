// The coordinator's worker on the scripted device API and the fake clock: pairing, renewals,
// back-off, the error classes and restarts.

#include "agent_service/authorization/agent_authorization_coordinator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/agent_service/authorization/coordinator_world.h"

namespace brenmarlow::agent_service::testing {
namespace {

using State = AgentAuthorizationState;

// Adds nothing to CoordinatorWorld; the tests use its scripted API, fake clock and binding store
// directly.
class Coordinator : public CoordinatorWorld {};

TEST_F(Coordinator, PairsStoresTheBindingAndLeases) {
    answer_start("CODE-ONE");
    make_coordinator().start();
    // The first API call is the pairing start, and it carries the device name from the world's
    // options.
    ASSERT_TRUE(api_->call(0));
    EXPECT_EQ(api_->calls()[0].kind, ApiCall::start_pairing);
    EXPECT_EQ(api_->calls()[0].argument, "Front desk");
    ASSERT_TRUE(reaches(State::pairing_pending));
    ASSERT_TRUE(shown_at_least(1));
    // The code is shown with its fingerprint and an expiry 300 s after the server's start time.
    EXPECT_EQ(shown(),
              (std::vector<ShownCode>{{"CODE-ONE", "fingerprint-CODE-ONE", server_start + 300}}));

    // The status is polled every 3 s with the pending handle until approved.
    api_->answer_status([] { return account::PairingStatusResult{}; });
    answer_approved();
    answer_lease(900);
    for (int poll = 0; poll < 2; ++poll) {
        // Each wait the worker asks for is read off the fake clock and then passed by advancing
        // the clock, which lets the next poll happen.
        const nanoseconds sleep = next_sleep(clock_->now());
        EXPECT_EQ(sleep, 3s);
        clock_->advance(sleep);
    }
    ASSERT_TRUE(reaches(State::leased));
    EXPECT_EQ(api_->polled_handles(),
              (std::vector<std::string>{"handle-CODE-ONE", "handle-CODE-ONE"}));
    // The approval's binding is written to the store and reads back equal to paired_.
    EXPECT_EQ(binding::load_binding(binding_root()), paired_);
    const auto held = coordinator_->current_host_lease(0);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->lease.binding_id, paired_.binding_id);
    EXPECT_EQ(held->device_public_key, identity_.public_key());
    EXPECT_EQ(coordinator_->status(), (AgentAuthorizationStatus{State::leased, "", 0}));
    // The code is gone once paired.
    coordinator_->redisplay_pairing_code();
    EXPECT_EQ(shown().size(), 1U);
}

TEST_F(Coordinator, RenewsAtTheMarginOrAtHalfLifeForShortLeases) {
    struct Case {
        std::int64_t lifetime_s;
        nanoseconds renewal_after;
    };
    // A 900 s lease renews after 780 s, which is 120 s before expiry. For 60 s and 1 s that margin
    // would fall before the lease was issued, so renewal comes at half the lifetime: 30 s and 500
    // ms.
    for (const Case& c : {Case{60, 30s}, Case{1, 500ms}, Case{900, 780s}}) {
        SCOPED_TRACE(c.lifetime_s);
        // Each case gets a fresh scripted API, so call indexes start again at 0. The two lease
        // answers cover the first lease and its renewal.
        api_ = std::make_shared<ScriptedDeviceApi>(*clock_);
        answer_lease(c.lifetime_s);
        answer_lease(c.lifetime_s);
        start_paired();
        const auto first = api_->call(0);
        ASSERT_TRUE(first);
        clock_->advance(next_sleep(clock_->now()));
        const auto second = api_->call(1);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->kind, ApiCall::host_lease);
        EXPECT_EQ(second->argument, paired_.binding_id);
        // The gap between the two recorded call times is the renewal delay.
        EXPECT_EQ(second->at - first->at, c.renewal_after);
        coordinator_->stop();
    }
}

TEST_F(Coordinator, LeaseAnswersThatDoNotFitAreFailures) {
    struct Case {
        const char* name;
        std::function<void(authorization::HostLease&, std::int64_t&)> spoil;
    };
    // Each case spoils one part of an otherwise valid 600 s lease: a lifetime over 900 s, an
    // expiry not after server time, a zero server time, or ids that are not the paired ones.
    const std::vector<Case> cases = {
        {"lifetime of 901 s", [](auto& lease, auto&) { lease.expires_at = lease.issued_at + 901; }},
        {"expires at server time",
         [](auto& lease, auto& time) { time = static_cast<std::int64_t>(lease.expires_at); }},
        {"server time 0", [](auto&, auto& time) { time = 0; }},
        {"other binding",
         [](auto& lease, auto&) { lease.binding_id = protocol::random_uuid_v4(); }},
        {"other account",
         [](auto& lease, auto&) { lease.account_id = protocol::random_uuid_v4(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api_ = std::make_shared<ScriptedDeviceApi>(*clock_);
        authorization::HostLease lease = host_lease(600);
        std::int64_t server_time = server_start;
        c.spoil(lease, server_time);
        api_->answer_lease([lease, server_time] {
            return account::HostLeaseResult{lease, server_time};
        });
        start_paired();
        // Every such lease counts as a response failure: the first back-off is 1 s, the failure
        // count is 1, and no lease is held.
        EXPECT_EQ(next_sleep(clock_->now()), 1s);
        EXPECT_EQ(coordinator_->status(),
                  (AgentAuthorizationStatus{State::retrying, "NETWORK_OR_RESPONSE_ERROR", 1}));
        EXPECT_FALSE(coordinator_->current_host_lease(0));
        coordinator_->stop();
    }
}

TEST_F(Coordinator, BacksOffDoublingToTheMaximumAndASuccessResetsIt) {
    // The answers are ten failures, then one 900 s lease, then one more failure, used in that
    // order.
    for (int i = 0; i < 10; ++i) {
        api_->answer_lease(
            []() -> account::HostLeaseResult { throw std::runtime_error("network down"); });
    }
    answer_lease(900);
    api_->answer_lease(
        []() -> account::HostLeaseResult { throw std::runtime_error("network down"); });
    start_paired();
    std::vector<std::int64_t> waits_s;
    for (int i = 0; i < 10; ++i) {
        const nanoseconds sleep = next_sleep(clock_->now());
        waits_s.push_back(std::chrono::duration_cast<std::chrono::seconds>(sleep).count());
        EXPECT_EQ(coordinator_->status().failure_count, static_cast<std::uint32_t>(i + 1));
        clock_->advance(sleep);
    }
    // The wait doubles from 1 s: 1, 2, 4, 8, 16, 32, and then 64 is capped at 60 for the rest.
    EXPECT_EQ(waits_s, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60, 60}));
    // The success waits until its renewal point; the failure after it starts over at 1 s.
    EXPECT_EQ(next_sleep(clock_->now()), 780s);
    EXPECT_EQ(coordinator_->status(), (AgentAuthorizationStatus{State::leased, "", 0}));
    clock_->advance(780s);
    EXPECT_EQ(next_sleep(clock_->now()), 1s);
    EXPECT_EQ(coordinator_->status().failure_count, 1U);
    // A failed renewal keeps the lease usable until its deadline.
    EXPECT_TRUE(coordinator_->current_host_lease(0));
}

TEST_F(Coordinator, ErrorCodesAreClassifiedAndRetriedOnTheSameStep) {
    struct Case {
        std::string code;
        AgentAuthorizationStatus status;
    };
    // CLIENT_UPGRADE_REQUIRED gets its own state but is still retried. Unknown codes fall under
    // UNCLASSIFIED_ERROR, including a lower-case spelling of a known one and any code of 65
    // characters.
    const std::vector<Case> cases = {
        {"CLIENT_UPGRADE_REQUIRED", {State::upgrade_required, "CLIENT_UPGRADE_REQUIRED", 1}},
        {"RATE_LIMITED", {State::retrying, "RATE_LIMITED", 1}},
        // Not the restart code: its stored form is another.
        {"pairing_code_expired", {State::retrying, "UNCLASSIFIED_ERROR", 1}},
        {std::string(65, 'A'), {State::retrying, "UNCLASSIFIED_ERROR", 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        api_ = std::make_shared<ScriptedDeviceApi>(*clock_);
        shown_.clear();
        answer_start("CODE-ONE");
        api_->answer_status(failing_with<account::PairingStatusResult>(c.code));
        make_coordinator().start();
        clock_->advance(next_sleep(clock_->now()));  // the first poll interval
        EXPECT_EQ(next_sleep(clock_->now()), 1s);
        EXPECT_EQ(coordinator_->status(), c.status);
        clock_->advance(1s);
        // Call 0 is the pairing start and call 1 the failed poll, so call 2 is the retry. It polls
        // the same handle again rather than starting a new pairing.
        const auto retry = api_->call(2);
        ASSERT_TRUE(retry);
        EXPECT_EQ(retry->kind, ApiCall::pairing_status);
        EXPECT_EQ(api_->polled_handles().back(), "handle-CODE-ONE");
        coordinator_->stop();
    }
}

TEST_F(Coordinator, AnExpiredCodeStartsANewPairingAtOnceAndIsNotShownAgain) {
    answer_start("CODE-OLD");
    api_->answer_status(failing_with<account::PairingStatusResult>("PAIRING_CODE_EXPIRED"));
    answer_start("CODE-NEW");
    make_coordinator().start();
    clock_->advance(next_sleep(clock_->now()));
    const auto restart = api_->call(2);
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->kind, ApiCall::start_pairing);
    EXPECT_EQ(restart->at, api_->calls()[1].at);  // no back-off
    ASSERT_TRUE(reaches(State::pairing_pending));
    ASSERT_TRUE(shown_at_least(2));
    // The restart is not counted as a failure, and redisplay shows the newest code only.
    coordinator_->redisplay_pairing_code();
    const std::vector<ShownCode> codes = shown();
    ASSERT_EQ(codes.size(), 3U);
    EXPECT_EQ(codes[0].code, "CODE-OLD");
    EXPECT_EQ(codes[1].code, "CODE-NEW");
    EXPECT_EQ(codes[2].code, "CODE-NEW");
    EXPECT_EQ(coordinator_->status().failure_count, 0U);
}

TEST_F(Coordinator, ARevokedDeviceLosesItsBindingAndPairsAgain) {
    answer_lease(60);
    // The renewal at 30 s of the 60 s lease is answered with DEVICE_REVOKED.
    api_->answer_lease(failing_with<account::HostLeaseResult>("DEVICE_REVOKED"));
    answer_start("CODE-AGAIN");
    start_paired();
    clock_->advance(next_sleep(clock_->now()));
    const auto restart = api_->call(2);
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->kind, ApiCall::start_pairing);
    ASSERT_TRUE(reaches(State::pairing_pending));
    // Before pairing restarts, the stored binding is removed and the held lease is dropped.
    EXPECT_FALSE(std::filesystem::exists(binding_file()));
    EXPECT_FALSE(coordinator_->current_host_lease(0));
}

TEST_F(Coordinator, AFailedBindingRemovalIsKeptAndRetriedWithBackOff) {
    answer_lease(60);
    api_->answer_lease(failing_with<account::HostLeaseResult>("DEVICE_NOT_FOUND"));
    answer_start("CODE-AGAIN");
    start_paired();
    // Reaching leased means the binding file exists, so it can be swapped for a symlink below.
    ASSERT_TRUE(reaches(State::leased));
    // A link where the file was is refused, never followed or removed.
    const std::filesystem::path target = root_.root() / "elsewhere";
    std::filesystem::copy_file(binding_file(), target);
    std::filesystem::remove(binding_file());
    std::filesystem::create_symlink(target, binding_file());

    clock_->advance(next_sleep(clock_->now()));
    // Removal fails on the link, which gives binding_store_failed with the first back-off of 1 s
    // and no lease handed out.
    EXPECT_EQ(next_sleep(clock_->now()), 1s);
    EXPECT_EQ(coordinator_->status(),
              (AgentAuthorizationStatus{State::binding_store_failed, "BINDING_STORE_ERROR", 1}));
    EXPECT_FALSE(coordinator_->current_host_lease(0));
    clock_->advance(1s);
    // The next attempt fails the same way and doubles the wait to 2 s, while the link's target is
    // left in place.
    EXPECT_EQ(next_sleep(clock_->now()), 2s);
    EXPECT_EQ(coordinator_->status().state, State::binding_store_failed);
    EXPECT_TRUE(std::filesystem::exists(target));

    std::filesystem::remove(binding_file());
    clock_->advance(2s);
    // Once the link is gone the removal succeeds, and call 2 is a new pairing, so the failed
    // removals made no API calls.
    const auto restart = api_->call(2);
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->kind, ApiCall::start_pairing);
    ASSERT_TRUE(reaches(State::pairing_pending));
}

TEST_F(Coordinator, TheHeldLeaseIsHandedOutOnlyWithTheLifeAskedFor) {
    answer_lease(60);
    start_paired();
    clock_->advance(next_sleep(clock_->now()));  // the renewal at 30 s stays unanswered
    ASSERT_TRUE(api_->call(1));
    // The lease was taken at 0 s with a 60 s lifetime, so after 30 s + 29 s one second remains. A
    // 5000 ms minimum fails, while 1000 ms and 0 pass.
    clock_->advance(29s);  // one second before the deadline
    EXPECT_FALSE(coordinator_->current_host_lease(5000));
    EXPECT_TRUE(coordinator_->current_host_lease(1000));
    EXPECT_TRUE(coordinator_->current_host_lease(0));
    EXPECT_EQ(error_of<std::invalid_argument>([&] { coordinator_->current_host_lease(-1); }),
              "Minimum HostLease lifetime cannot be negative.");
    // At 60 s the lease has reached its deadline and is not handed out, even for a zero minimum.
    clock_->advance(1s);
    EXPECT_FALSE(coordinator_->current_host_lease(0));
}

TEST_F(Coordinator, AStoredBindingOfAnotherDeviceIsRefusedAtStart) {
    // The binding's middle field is a fresh UUID, so it no longer matches the stored device
    // identity.
    binding::write_binding_file(
        binding_root(), {paired_.account_id, protocol::random_uuid_v4(), paired_.binding_id});
    make_coordinator();
    EXPECT_EQ(error_of<std::runtime_error>([&] { coordinator_->start(); }),
              "Persisted Agent binding does not match the persisted P-256 device identity.");
    // Start refuses before making any API call and leaves the state stopped.
    EXPECT_EQ(coordinator_->status().state, State::stopped);
    EXPECT_TRUE(api_->calls().empty());
}

TEST_F(Coordinator, ARestartAfterStopReadsTheBindingAgain) {
    answer_start("CODE-ONE");
    make_coordinator().start();
    ASSERT_TRUE(reaches(State::pairing_pending));
    ASSERT_TRUE(shown_at_least(1));
    // A second start while the coordinator is running throws std::logic_error.
    EXPECT_EQ(error_of<std::logic_error>([&] { coordinator_->start(); }),
              "Agent authorization coordinator is already running.");
    coordinator_->stop();
    EXPECT_EQ(coordinator_->status(), (AgentAuthorizationStatus{State::stopped, "", 0}));
    // Stop clears the pending code, so redisplay shows nothing new.
    coordinator_->redisplay_pairing_code();
    EXPECT_EQ(shown().size(), 1U);

    // The binding is written while the coordinator is stopped. The next start reads it and asks
    // for a lease with its id instead of pairing.
    binding::write_binding_file(binding_root(), paired_);
    answer_lease(900);
    coordinator_->start();
    const auto call = api_->call(1);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->kind, ApiCall::host_lease);
    EXPECT_EQ(call->argument, paired_.binding_id);
    ASSERT_TRUE(reaches(State::leased));
    // A second stop does nothing, and no lease is held after stopping.
    coordinator_->stop();
    coordinator_->stop();
    EXPECT_FALSE(coordinator_->current_host_lease(0));
}

TEST_F(Coordinator, AnApprovalForAnotherDeviceIsRefusedAndNothingIsStored) {
    answer_start("CODE-ONE");
    // An approval carrying a random UUID is refused as a response error, and no binding file is
    // written.
    answer_approved(protocol::random_uuid_v4());
    make_coordinator().start();
    clock_->advance(next_sleep(clock_->now()));
    EXPECT_EQ(next_sleep(clock_->now()), 1s);
    EXPECT_EQ(coordinator_->status(),
              (AgentAuthorizationStatus{State::retrying, "NETWORK_OR_RESPONSE_ERROR", 1}));
    EXPECT_FALSE(std::filesystem::exists(binding_file()));
}

TEST_F(Coordinator, OptionsOutOfRangeAreRefused) {
    // Each spoiler breaks one option, and every one must give the same message. The name limit is
    // 128: 129 characters fail here, and 128 pass below.
    const std::vector<std::function<void(AgentAuthorizationCoordinatorOptions&)>> spoilers = {
        [](auto& o) { o.device_name.clear(); },
        [](auto& o) { o.device_name.assign(129, 'a'); },
        [](auto& o) { o.device_name = "bad \xC0\xAF"; },
        [](auto& o) { o.status_poll_interval_ms = 0; },
        [](auto& o) { o.lease_renewal_margin_ms = 0; },
        [](auto& o) { o.initial_retry_delay_ms = 0; },
        [](auto& o) { o.initial_retry_delay_ms = o.max_retry_delay_ms + 1; },
    };
    for (std::size_t i = 0; i < spoilers.size(); ++i) {
        SCOPED_TRACE(i);
        AgentAuthorizationCoordinatorOptions spoiled = options();
        spoilers[i](spoiled);
        EXPECT_EQ(error_of<std::invalid_argument>([&] { make_coordinator(spoiled); }),
                  "Agent authorization coordinator options are invalid.");
    }
    AgentAuthorizationCoordinatorOptions longest = options();
    longest.device_name.assign(128, 'a');
    // This error_of returns "no error" when nothing is thrown, so this construction must succeed.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { make_coordinator(longest); }), "no error");
}

TEST(RetryDelay, DoublesWithoutOverflowAndNeverPassesTheMaximum) {
    // The arguments are the failure count, the initial delay and the maximum. One failure gives
    // the initial delay; 7 failures would give 1000 * 2^6 = 64000, which is capped at 60000.
    EXPECT_EQ(retry_delay_ms(1, 1000, 60000), 1000);
    EXPECT_EQ(retry_delay_ms(7, 1000, 60000), 60000);
    // A failure count near 2^32 must still give the maximum.
    EXPECT_EQ(retry_delay_ms(4000000000U, 1000, 60000), 60000);
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    // Doubling huge / 2 + 1 once would exceed the int64 maximum, so the result is clamped to the
    // maximum instead of wrapping.
    EXPECT_EQ(retry_delay_ms(100, huge / 2 + 1, huge), huge);
    // An initial delay equal to the maximum stays there.
    EXPECT_EQ(retry_delay_ms(3, 5000, 5000), 5000);
}

}  // namespace
}  // namespace brenmarlow::agent_service::testing
