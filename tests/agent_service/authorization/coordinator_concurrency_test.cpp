// Two agents' channel servers sign through one coordinator while its worker keeps replacing a
// 1 s lease: every answer is a signature over the lease it was asked for, or a refusal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <set>

#include "agent_service/authorization/agent_authorization_server.h"
#include "tests/agent_service/authorization/coordinator_world.h"

namespace brenmarlow::agent_service::testing {
namespace {

namespace ipc = agent_authorization_ipc;

// Runs two agents' authorization servers against one coordinator on separate threads while the
// test thread drives the fake clock through forty lease renewals. Each agent loops: it asks for
// the held host authorization, then asks to sign a HostProof built for that lease. A signature
// must verify against the device key and name a lease the test queued; an invalid_argument counts
// as a refusal. The test thread waits until both agents have signed under the current lease, moves
// the clock to the worker's next sleep deadline, and waits for the worker's next host_lease call
// before repeating.
class CoordinatorConcurrency : public CoordinatorWorld {};

TEST_F(CoordinatorConcurrency, TwoServersSignWhileTheWorkerRenews) {
    constexpr int renewals = 40;
    std::mutex issued_mutex;
    std::set<std::string> issued;
    // Queues renewals + 1 answers (41 for 40 renewals), one for the lease taken on start and one
    // per renewal, and records every lease id so agents can check what they were signed over.
    for (int i = 0; i <= renewals; ++i) {
        const authorization::HostLease lease = host_lease(1);
        {
            std::lock_guard lock(issued_mutex);
            issued.insert(lease.lease_id);
        }
        api_->answer_lease([lease] { return account::HostLeaseResult{lease, server_start}; });
    }
    start_paired();
    ASSERT_TRUE(reaches(AgentAuthorizationState::leased));

    std::atomic<bool> done{false};
    struct Agent {
        std::unique_ptr<AgentAuthorizationServer> server;
        std::unique_ptr<ipc::Client> client;
        std::atomic<int> signed_proofs{0};
        std::atomic<int> refused{0};
        std::vector<std::string> problems;
    };
    std::array<Agent, 2> agents;
    for (Agent& agent : agents) {
        AgentAuthorizationPipePair pair = create_authorization_pipe();
        agent.server = std::make_unique<AgentAuthorizationServer>(
            std::move(pair.server), coordinator_handlers(*coordinator_));
        // The client gets its own duplicate of the child descriptor, so it stays usable after pair
        // is destroyed at the end of this iteration.
        agent.client = std::make_unique<ipc::Client>(::dup(pair.child.get()), ::getpid());
    }
    const auto run_agent = [&](Agent& agent) {
        while (!done.load()) {
            try {
                const ipc::HostAuthorization held = ipc::decode_host_authorization(
                    agent.client->request(ipc::Operation::host_authorization, {}));
                const authorization::HostProof proof = proof_for(held.lease);
                const auto signature = ipc::decode_signature_response(
                    agent.client->request(ipc::Operation::sign_host_proof,
                                          ipc::encode_host_proof_signing_request(proof)));
                // Readers hold issued_mutex while looking up the set; the set is filled before the
                // threads start and not changed afterwards.
                std::lock_guard lock(issued_mutex);
                if (!issued.contains(proof.host_lease_id) ||
                    !authorization::verify_p256_signature(identity_.public_key(),
                                                          authorization::host_proof_digest(proof),
                                                          signature)) {
                    agent.problems.push_back("a signature over a lease never issued or not ours");
                }
                // Counted even when a problem was recorded, so both_signed_since keeps advancing
                // and the problem surfaces in the final checks instead of as a timeout.
                ++agent.signed_proofs;
            } catch (const std::invalid_argument&) {
                ++agent.refused;  // the lease was replaced between the two requests
            } catch (const std::exception& error) {
                agent.problems.push_back(error.what());
                // Any other exception ends this agent's loop; its signed_proofs then stops
                // growing, so both_signed_since gives up and the renewal loop fails.
                return;
            }
        }
    };
    std::thread first(run_agent, std::ref(agents[0]));
    std::thread second(run_agent, std::ref(agents[1]));
    // Each step waits for both agents to sign under the current lease, then wakes the worker
    // at its half-life renewal, which replaces the lease.
    const auto both_signed_since = [&](int first_count, int second_count) {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (agents[0].signed_proofs.load() <= first_count ||
               agents[1].signed_proofs.load() <= second_count) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::yield();
        }
        return true;
    };
    nanoseconds last = clock_->now();
    for (int i = 0; i < renewals; ++i) {
        // Snapshots both counts now and waits until each grows past them, so every step sees at
        // least one fresh signature per agent before the lease is replaced.
        if (!both_signed_since(agents[0].signed_proofs.load(), agents[1].signed_proofs.load())) {
            ADD_FAILURE() << "an agent stopped getting signatures";
            break;
        }
        // next_deadline waits for the worker to sleep until a deadline later than the previous
        // one; advancing the clock there wakes it to renew.
        const auto deadline = clock_->next_deadline(last);
        if (deadline) clock_->advance_to(*deadline);
        // Call 0 was the host_lease made on start, so renewal i shows up as call i + 1.
        if (!deadline || !api_->call(static_cast<std::size_t>(i + 1))) {
            ADD_FAILURE() << "the worker stopped renewing";
            break;
        }
        last = *deadline;
    }
    // Agents check done only between iterations, so each join waits for that agent's current
    // request pair to finish.
    done = true;
    first.join();
    second.join();
    for (Agent& agent : agents) {
        // The streamed front() is evaluated only when the expectation fails, so it is never read
        // from an empty vector.
        EXPECT_TRUE(agent.problems.empty()) << agent.problems.front();
        EXPECT_GT(agent.signed_proofs, 0);
        agent.server->stop();
    }
    // After forty replacements under concurrent signing the coordinator must still hold a lease.
    EXPECT_EQ(coordinator_->status().state, AgentAuthorizationState::leased);
}

}  // namespace
}  // namespace brenmarlow::agent_service::testing
