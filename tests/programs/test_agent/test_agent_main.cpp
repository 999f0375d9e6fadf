// A stand-in for the agent service in end-to-end tests. It loads the device identity under
// BRENMARLOW_PROGRAM_DATA, pairs and keeps a host lease through the account service of
// BRENMARLOW_RELEASE_CONFIG, and once it holds a lease starts the host program it was given
// (with "--device <id>" added) with a private authorization channel as its standard input; like
// the service's supervisor, it starts the host again on a fresh channel whenever the lease id
// changes. A second channel goes to a copy of this program in "--probe" mode, which asks for the
// current authorization every 100 ms and prints each lease it has not seen before (a renewal
// under the same id too).
//
//   brenmarlow_test_agent <host program> [arguments...]
//   brenmarlow_test_agent --probe
//
// Lines on standard output: "device <id>", "pairing code <code>", "host started pid <pid> lease
// <lease id>", "host exited <code>", and from the probe "probe lease <lease id> expires <unix
// seconds>".

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_service/authorization/agent_authorization_coordinator.h"
#include "agent_service/authorization/agent_authorization_server.h"
#include "account/control_relay_authorization.h"
#include "account/http/release_config.h"
#include "platform/process_job.h"

namespace {

using namespace brenmarlow;
using namespace std::chrono_literals;

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int probe() {
    namespace ipc = agent_authorization_ipc;
    ipc::Client client(0);
    std::string last_lease;
    for (;;) {
        try {
            const ipc::HostAuthorization held = ipc::decode_host_authorization(
                client.request(ipc::Operation::host_authorization, {}));
            const std::string lease =
                held.lease.lease_id + " expires " + std::to_string(held.lease.expires_at);
            if (lease != last_lease) {
                last_lease = lease;
                say("probe lease " + lease);
            }
        } catch (const ipc::HostLeaseUnavailable&) {
        } catch (const std::runtime_error&) {
            return 0;  // the agent has gone
        }
        std::this_thread::sleep_for(100ms);
    }
}

// A child with the channel as its input and our output and error.
platform::ChildStart child_start(std::string program, std::vector<std::string> arguments,
                                 int channel) {
    platform::ChildStart start;
    start.executable = std::move(program);
    start.arguments = std::move(arguments);
    start.stdin_fd = channel;
    start.stdout_fd = STDOUT_FILENO;
    start.stderr_fd = STDERR_FILENO;
    return start;
}

int run_agent(const std::vector<std::string>& host_command) {
    const account::ReleaseConfig config = account::build_release_config();
    const identity::PersistentDeviceIdentity identity =
        identity::PersistentDeviceIdentity::load_or_create(identity::agent_identity_options());
    say("device " + identity.device_id());

    agent_service::AgentAuthorizationCoordinatorOptions options;
    options.device_name = "Test agent";
    options.relay_instance_id = config.central_relay_instance_id;
    options.authorization_keys = account::release_authorization_keys(config);
    options.status_poll_interval_ms = 200;
    agent_service::AgentAuthorizationCoordinator coordinator(
        std::make_shared<account::AgentDeviceApiClient>(config,
                                                        std::string(account::agent_service_build)),
        &identity, binding::binding_root(),
        [](const std::string& code, const std::string&, std::int64_t) {
            say("pairing code " + code);
        },
        options);
    coordinator.start();
    // The children die with this thread, which is why it is the one that waits below.
    platform::ProcessJob job;
    agent_service::AgentAuthorizationPipePair probe_channel =
        agent_service::create_authorization_pipe();
    agent_service::AgentAuthorizationServer probe_server(
        std::move(probe_channel.server), agent_service::coordinator_handlers(coordinator));
    platform::OwnedChild prober =
        job.start(child_start(std::filesystem::read_symlink("/proc/self/exe").string(),
                              {"--probe"}, probe_channel.child.get()));
    probe_channel.child.reset();

    std::vector<std::string> host_arguments(host_command.begin() + 1, host_command.end());
    host_arguments.insert(host_arguments.end(), {"--device", identity.device_id()});
    std::unique_ptr<agent_service::AgentAuthorizationServer> host_server;
    platform::OwnedChild host;
    std::string host_lease;
    while (!stop_requested) {
        const auto held = coordinator.current_host_lease(5000);
        if (held && held->lease.lease_id != host_lease) {
            if (host.valid()) {
                host.kill_group();
                host.wait_exit(5000ms);
                host.close();
            }
            if (host_server) host_server->stop();
            agent_service::AgentAuthorizationPipePair channel =
                agent_service::create_authorization_pipe();
            host_server = std::make_unique<agent_service::AgentAuthorizationServer>(
                std::move(channel.server), agent_service::coordinator_handlers(coordinator));
            host = job.start(
                child_start(host_command.front(), host_arguments, channel.child.get()));
            host_lease = held->lease.lease_id;
            say("host started pid " + std::to_string(host.pid()) + " lease " + host_lease);
        }
        if (host.valid() && host.wait_exit(100ms)) {
            say("host exited " + std::to_string(host.wait_state().exit_code));
            break;
        }
        if (!host.valid()) std::this_thread::sleep_for(100ms);
    }
    job.close();
    if (host_server) host_server->stop();
    probe_server.stop();
    coordinator.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction action {};
    action.sa_handler = request_stop;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    const std::vector<std::string> words(argv + 1, argv + argc);
    try {
        if (words.size() == 1 && words.front() == "--probe") return probe();
        if (words.empty()) {
            std::fputs("usage: brenmarlow_test_agent <host program> [arguments...]\n", stderr);
            return 2;
        }
        return run_agent(words);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "test agent failed: %s\n", error.what());
        return 1;
    }
}
