// The installed agent service as the plain service manager runs it (see installed_agent.h): it
// pairs (the test approves), runs its front end as the session user under the lease, keeps it
// running while the lease is renewed, starts it anew when the lease id changes, and uninstalls
// itself keeping its identity. First with a stand-in front end that only asks the channel for the
// lease (the test agent's probe) and a control request from root; then with the real
// BrenmarlowShare beside the user's own copy on a private display, whose host registers with a
// lease-requiring relay (again, with the renewed lease, each time its lease runs out there),
// receives a viewer's file into the user's folder and passes the viewer's uninstall quick action
// to the service.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "account/account_session.h"
#include "account/control_relay_authorization.h"
#include "account/protected_session_file.h"
#include "platform/process_job.h"
#include "platform/process_session.h"
#include "protocol/control.h"
#include "protocol/crypto/encoding.h"
#include "protocol/file_transfer.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/registration.h"
#include "tests/programs/agent_service/installed_agent.h"
#include "tests/support/lease_required_relay.h"
#include "tests/support/lease_test_support.h"
#include "tests/support/network_namespace.h"
#include "tests/support/program_process.h"
#include "tests/support/xvfb.h"

namespace brenmarlow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::InstalledAgent;

// The files `prefix`<pid> in a folder, by pid, with their text.
std::map<std::string, std::string> files_named(const fs::path& folder, const std::string& prefix) {
    std::map<std::string, std::string> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix))
            found[name.substr(prefix.size())] = test_support::file_bytes(entry.path());
    }
    return found;
}

uid_t owner_of(const fs::path& path) {
    struct stat entry {};
    return ::stat(path.c_str(), &entry) == 0 ? entry.st_uid : static_cast<uid_t>(-1);
}

// The pid of the last front end the service log names.
pid_t last_front_end(const std::string& log) {
    const std::string marker = " share_pid=";
    const std::size_t at = log.rfind("agent_started");
    if (at == std::string::npos) return 0;
    const std::size_t pid = log.find(marker, at);
    return pid == std::string::npos ? 0 : std::stoi(log.substr(pid + marker.size()));
}

// The live processes of one session.
std::vector<pid_t> session_members(pid_t session) {
    std::vector<pid_t> members;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (platform::process_session_of(pid) == session) members.push_back(pid);
    }
    return members;
}

// What the session user reaches of the agent's front end and its host, and of the agent group's
// token, from a process of their own (without the group): each name is a way in that worked.
std::vector<std::string> what_the_user_reaches(const std::vector<pid_t>& processes,
                                               const fs::path& token) {
    std::vector<std::string> reached;
    const auto as_user = [](const std::function<bool()>& attempt) {
        const pid_t child = ::fork();
        if (child == 0) {
            const gid_t group = test_support::agent_session_uid;
            if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 ||
                ::setuid(test_support::agent_session_uid) != 0)
                ::_exit(2);
            ::_exit(attempt() ? 1 : 0);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 1;
    };
    for (const pid_t pid : processes) {
        const std::string name = "pid " + std::to_string(pid);
        // Seizing stops nothing, and the tracer's exit lets go.
        if (as_user([pid] { return ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0; }))
            reached.push_back(name + " attach");
        const std::string memory = "/proc/" + std::to_string(pid) + "/mem";
        if (as_user([&memory] { return ::open(memory.c_str(), O_RDONLY | O_CLOEXEC) >= 0; }))
            reached.push_back(name + " memory");
    }
    if (as_user([&token] { return ::open(token.c_str(), O_RDONLY | O_CLOEXEC) >= 0; }))
        reached.push_back("token");
    return reached;
}

// The live process of `processes` whose kernel name is `name` (at most 15 bytes); 0 for none.
pid_t named(const std::vector<pid_t>& processes, const std::string& name) {
    for (const pid_t pid : processes) {
        std::string command = test_support::file_bytes("/proc/" + std::to_string(pid) + "/comm");
        if (!command.empty() && command.back() == '\n') command.pop_back();
        if (command == name.substr(0, 15)) return pid;
    }
    return 0;
}

// After an accepted uninstall: the service and its files go, its identity stays.
void expect_uninstalled(InstalledAgent& installed) {
    EXPECT_TRUE(eventually([&] {
        return !installed.manager->query_definition(test_support::agent_unit).has_value();
    })) << installed.log();
    EXPECT_TRUE(eventually([&] { return !fs::exists(installed.agent()); }));
    // The uninstaller removes the socket after the agent's files.
    EXPECT_TRUE(eventually(
        [&] { return !fs::exists(fs::symlink_status(installed.root.control_socket())); }));
    EXPECT_TRUE(fs::exists(installed.identity->device_id_path()));
    EXPECT_TRUE(fs::exists(installed.identity->key_path()));
}

TEST(AgentServiceProgram, RunsAStandInFrontEndUnderTheLeaseAndUninstallsItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service starts its front end as another user";
    InstalledAgent installed(":99");  // the probe draws nothing
    installed.install_program(BRENMARLOW_TEST_AGENT_BINARY, "probe");
    installed.write_client_config("");
    installed.root.write_file(installed.agent() / "BrenmarlowShare",
                              "#!/bin/sh\nexec \"" + (installed.agent() / "probe").string() +
                                  "\" --probe > \"$BRENMARLOW_DATA_DIR/probe.$$\" 2>&1\n",
                              0755);
    ASSERT_TRUE(installed.start_service()) << installed.log();
    // Nothing names the socket: the relocated machine folder takes it along, never the
    // machine's own /run/brenmarlow.
    EXPECT_TRUE(fs::is_socket(installed.root.control_socket()));
    EXPECT_EQ(installed.control(platform::agent_control_status_code),
              platform::agent_state_running);
    ASSERT_TRUE(installed.approve_pairing());

    // The front end reads its lease through its channel; the 10 s lease is renewed at half its
    // life under the same id, twice, and the one front end runs on.
    ASSERT_TRUE(eventually([&] {
        const auto probes = files_named(installed.user_data(), "probe.");
        return std::any_of(probes.begin(), probes.end(), [](const auto& p) {
            return test_support::occurrences(p.second, "probe lease ") >= 3;
        });
    })) << installed.log();
    const auto probes = files_named(installed.user_data(), "probe.");
    ASSERT_EQ(probes.size(), 1U) << installed.log();
    const std::string& seen = probes.begin()->second;
    const std::string first_lease = seen.substr(seen.find("probe lease "), 48);
    EXPECT_EQ(test_support::occurrences(seen, first_lease),
              test_support::occurrences(seen, "probe lease "))
        << seen;
    EXPECT_EQ(installed.log().find("agent_stopping"), std::string::npos) << installed.log();
    // A service that gives each renewal a new id has the front end started anew under it.
    installed.world.rotate_lease_ids();
    EXPECT_TRUE(eventually([&] {
        return installed.log().find("reason=host-lease-generation-changed") != std::string::npos;
    })) << installed.log();
    EXPECT_TRUE(eventually([&] {
        return files_named(installed.user_data(), "probe.").size() >= 2;
    })) << installed.log();
    for (const auto& [pid, text] : files_named(installed.user_data(), "probe."))
        EXPECT_EQ(owner_of(installed.user_data() / ("probe." + pid)),
                  test_support::agent_session_uid);
    EXPECT_EQ(installed.control(platform::agent_control_uninstall_code),
              platform::agent_control_accepted);
    expect_uninstalled(installed);
}

#if defined(BRENMARLOW_SHARE_BINARY)
// The real front end's run (inside a network of the test's own, see below).
void real_front_end_hosts() {
    test_support::Xvfb display;
    InstalledAgent installed(display.display());
    installed.install_program(BRENMARLOW_SHARE_BINARY, "BrenmarlowShare");
    installed.install_program(BRENMARLOW_CLIENT_BINARY, "BrenmarlowClient");

    const std::uint16_t port = net::TcpListener::listen({"127.0.0.1", 0}).port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string token_file =
        installed.root.write_file(installed.root.root() / "relay.token", "agent-e2e\n", 0600);
    test_support::ProgramProcess relay(
        BRENMARLOW_SERVER_BINARY,
        test_support::lease_required_relay_arguments(address, token_file, installed.config));
    ASSERT_TRUE(relay.wait_for_stdout("[BrenmarlowServer] listening on " + address + "\n"))
        << relay.out() << relay.err();

    // The package an account-mode console generates, without keep-awake (no system bus here).
    // Secrets are 0640 root and the agent group, which the front end holds.
    const fs::path token =
        installed.root.write_file(installed.agent() / "server.token",
                                  "cxmfrdvklv-qfzpxtm-rznuo-msepbvrg-xc-scjvjn-rmyla\n", 0640);
    ASSERT_EQ(::chown(token.c_str(), 0, test_support::agent_group), 0);
    installed.write_client_config("server=" + address +
                                  "\ntoken_file=server.token\ntransport_encryption=disabled\n"
                                  "reconnect_attempts=999\nreconnect_delay_ms=1000\n"
                                  "reconnect_max_delay_ms=5000\nkeep_awake=false\n"
                                  "receive_dir=../AgentReceived\ncapture_fps=5\n"
                                  "capture_backend=auto\nvideo_codec=jpeg\n"
                                  "input_request_policy=grant\n");
    // The user runs a copy of their own first, in the same folder the agent's front end uses; the
    // front end must not take it for itself and give way.
    fs::create_directories(installed.user_data());
    ASSERT_EQ(::chown(installed.user_data().c_str(), test_support::agent_session_uid,
                      test_support::agent_session_uid),
              0);
    platform::ProcessJob job;
    platform::ChildStart own;
    // The installed copy: the user may not reach the build folder (a home of mode 0700).
    own.executable = (installed.agent() / "BrenmarlowShare").string();
    own.environment = {"DISPLAY=" + display.display(),
                       "HOME=/nonexistent",
                       "BRENMARLOW_DATA_DIR=" + installed.user_data().string(),
                       "QT_QPA_PLATFORM=xcb",
                       "ASAN_OPTIONS=detect_leaks=0",
                       "PATH=/usr/bin:/bin"};
    own.exact_environment = true;
    own.working_directory = "/";
    own.credentials = platform::ChildCredentials{
        test_support::agent_session_uid, test_support::agent_session_uid, {}};
    platform::OwnedChild users_own = job.start(own);
    ASSERT_TRUE(eventually([&] {
        return !files_named(installed.user_data(), "BrenmarlowShare.sid-").empty();
    })) << "the user's own copy took no lock";

    ASSERT_TRUE(installed.start_service()) << installed.log();
    ASSERT_TRUE(installed.approve_pairing());

    const std::string registered = "registered role=host device=" + installed.identity->device_id();
    ASSERT_TRUE(relay.wait_for_stdout(registered)) << relay.out() << relay.err() << installed.log();
    EXPECT_TRUE(users_own.wait_state().state == platform::ChildWaitState::running)
        << "the user's own copy gave way";
    // The relay ends the host's connection when the 10 s lease it proved runs out; the host
    // registers again with the renewed lease, twice, under the one front end.
    const auto registrations = [&](std::size_t wanted) {
        return relay.wait_for_output([&](const std::string& out, const std::string&) {
            return test_support::occurrences(out, registered) >= wanted;
        });
    };
    EXPECT_TRUE(registrations(3)) << relay.out() << installed.log();
    EXPECT_NE(relay.err().find("reason=lease_expired"), std::string::npos) << relay.err();
    EXPECT_EQ(installed.log().find("agent_stopping"), std::string::npos) << installed.log();
    EXPECT_NE(installed.log().find("account=nobody"), std::string::npos) << installed.log();
    installed.long_leases();

    // A killed service leaves nothing of its front end's session behind (each level dies with
    // its parent); started again, it needs no new pairing.
    const pid_t front_end = last_front_end(installed.log());
    std::vector<pid_t> members;
    ASSERT_TRUE(eventually([&] {
        members = session_members(front_end);
        return members.size() >= 2;  // the front end and its host at least
    })) << installed.log();
    // The user they run for gets at neither of them, nor at the token they hold.
    pid_t host = 0;
    EXPECT_TRUE(eventually([&] {
        host = named(session_members(front_end), "BrenmarlowClient");
        return host != 0;
    })) << "no host in the front end's session";
    EXPECT_EQ(what_the_user_reaches({front_end, host}, token), std::vector<std::string>{});
    ASSERT_EQ(::kill(installed.manager->query_status(test_support::agent_unit).main_pid, SIGKILL),
              0);
    EXPECT_TRUE(eventually([&] {
        return std::none_of(members.begin(), members.end(), [](pid_t pid) {
            return platform::process_session_of(pid).has_value();
        });
    })) << "left running after the service was killed";
    // Started again only once the manager has seen it end (a start while it seems to run does
    // nothing).
    EXPECT_EQ(platform::wait_for_service_activity(*installed.manager, test_support::agent_unit,
                                                  platform::ServiceActivity::stopped, 30s, 50ms)
                  .outcome,
              platform::ServiceWaitOutcome::reached);
    relay.read_available();
    const std::size_t before_restart = test_support::occurrences(relay.out(), registered);
    installed.manager->start(test_support::agent_unit);
    EXPECT_TRUE(registrations(before_restart + 1)) << relay.out() << installed.log();

    // A signed-in console proves its control lease through the agent and asks the host for the
    // uninstall; the host hands it to the service over the control socket.
    account::AccountSession session(
        installed.console_api,
        installed.root.root() / "console" / std::string(account::protected_session_file_name),
        account::AccountSessionOptions{
            account::system_unix_seconds,
            {installed.root.root() / "console" / "protected-data.key", ::geteuid()}});
    session.adopt_credentials(installed.credentials);
    const std::string device = installed.identity->device_id();
    std::optional<net::TcpSocket> socket;
    std::string refusal = "never tried";
    ASSERT_TRUE(eventually([&] {
        net::TcpSocket attempt = net::TcpSocket::connect("127.0.0.1", port, 2000);
        refusal = test_support::error_of<std::exception>([&] {
            account::authorize_control_relay_connection(attempt, session, installed.config,
                                                        "viewer", "viewer-001", device, 31);
        });
        if (refusal == "no error") socket.emplace(std::move(attempt));
        relay.read_available();
        return socket.has_value();
    })) << refusal
        << "\n"
        << installed.log();
    protocol::RegistrationInputs inputs;
    inputs.role = "viewer";
    inputs.device = "viewer-001";
    inputs.target = device;
    net::send_frame(*socket, protocol::MessageType::registration,
                    protocol::as_bytes(protocol::encode_registration(inputs)), 2000);
    // The viewer's file lands in the session user's own receive folder, as that user's.
    file_transfer::FileStatus received;
    int transfer = 0;
    EXPECT_TRUE(eventually(
        [&] {
            const std::string id = "t-" + std::to_string(++transfer);
            const std::string text = "hello from the viewer\n";
            const auto send = [&](protocol::MessageType type, const protocol::Bytes& payload) {
                net::send_frame(*socket, type, payload, 2000);
            };
            send(protocol::MessageType::file_start,
                 file_transfer::encode_file_start(
                     {id,
                      "hello.txt",
                      text.size(),
                      65536,
                      static_cast<std::uint64_t>(test_support::unix_now_seconds()) * 1000,
                      {}}));
            send(protocol::MessageType::file_chunk,
                 file_transfer::encode_file_chunk(
                     {id, 0, 0, protocol::Bytes(text.begin(), text.end())}));
            send(protocol::MessageType::file_complete,
                 file_transfer::encode_file_complete({id, text.size(), 1}));
            for (;;) {
                const protocol::Frame frame = net::receive_frame_until(*socket, 10000, 8 << 20);
                if (frame.message_type() == protocol::MessageType::error) return false;
                if (frame.message_type() != protocol::MessageType::file_ack) continue;
                received = file_transfer::decode_file_status(frame.payload);
                if (received.id != id) continue;
                if (received.status == "completed") return true;
                if (received.status != "accepted" && received.status != "progress") return false;
            }
        },
        30s))
        << received.status << " " << received.message << " " << received.reason;
    const fs::path landed = installed.user_data() / "AgentReceived" / "hello.txt";
    EXPECT_EQ(test_support::file_bytes(landed), "hello from the viewer\n");
    EXPECT_EQ(owner_of(landed), test_support::agent_session_uid);

    // The input grant reaches the host shortly after the viewer attached: asked until accepted.
    protocol::AgentControl answer;
    int attempt = 0;
    EXPECT_TRUE(eventually(
        [&] {
            net::send_frame(
                *socket, protocol::MessageType::agent_control,
                protocol::as_bytes(protocol::encode_agent_control(
                    "uninstall", device, "viewer-001", "r-" + std::to_string(++attempt), "", "")),
                2000);
            for (;;) {
                const protocol::Frame frame = net::receive_frame_until(*socket, 10000, 8 << 20);
                if (frame.message_type() == protocol::MessageType::agent_control) {
                    answer = protocol::decode_agent_control(frame.payload);
                    return answer.action == "accepted";
                }
                if (frame.message_type() == protocol::MessageType::error) return false;
            }
        },
        30s))
        << answer.action << " " << answer.detail << installed.log();
    expect_uninstalled(installed);
}

TEST(AgentServiceProgram, RealFrontEndHostsUnderTheLeaseThroughALeaseRequiringRelay) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service starts its front end as another user";
    // The launcher may look for relays on the LAN: everything runs in a network of its own.
    RUN_IN_NETWORK_NAMESPACE([] { real_front_end_hosts(); });
}
#endif

}  // namespace
}  // namespace brenmarlow
