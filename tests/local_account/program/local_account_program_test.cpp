/*
 * Runs the built local account program as a child process and checks it from outside. The first
 * test reads the ready line it prints, the modes of the files it creates and the contents of its
 * settings files. It then registers an operator, restarts the program on the same folder and
 * checks that keys, accounts, sessions and agent pairing survive the restart. The second test uses
 * inode and modification time to show that `--init` rewrites a settings file only when its text or
 * mode must change. The third test checks each refusal's exit code and what it prints to stderr.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <utility>

#include "account/account_api_client.h"
#include "account/http/release_config.h"
#include "agent_common/identity/persistent_device_identity.h"
#include "agent_service/device_api/agent_device_api_client.h"
#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::local_account {
namespace {

using test_support::ProgramProcess;

// The program's path comes from the `LOCAL_ACCOUNT_PROGRAM` macro, which the build sets.
constexpr const char* program = LOCAL_ACCOUNT_PROGRAM;
// The same password is later checked to be absent from the service's stderr.
constexpr const char* password = "correct horse battery";

// The three fields captured from the ready line; all are empty when the line does not match.
struct Ready {
    std::string origin;
    std::string release_config;
    std::string relay_config;
};

// Starts the service on a port the system picks and reads its ready line.
Ready wait_ready(ProgramProcess& service) {
    // A timeout here only records a failure; the match below still runs on whatever stdout holds.
    EXPECT_TRUE(service.wait_for_stdout("\n")) << service.err();
    std::smatch match;
    const std::string out = service.out();
    // `regex_match` must match all of stdout, so exactly one line with nothing before or after it
    // passes. The origin must be loopback HTTPS with a numeric port, and the paths may not contain
    // whitespace.
    static const std::regex line(
        "^ready origin=(https://127\\.0\\.0\\.1:[0-9]+) "
        "release_config=(\\S+) relay_config=(\\S+)\n$");
    if (!std::regex_match(out, match, line)) {
        ADD_FAILURE() << "ready line: " << out << service.err();
        // An empty `Ready` makes the caller's check that the origin is not empty stop the test.
        return {};
    }
    return {match[1], match[2], match[3]};
}

// Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file
// type. A directory reading 040700 becomes 0700.
mode_t mode_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Reads the whole file as text; a file that cannot be opened yields an empty string.
std::string text_of(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LocalAccountProgram, ServesTheConsoleAndKeepsItsKeysAndStateAcrossARestart) {
    test_support::TemporaryDirectory root;
    const std::string data = root.file("service");
    account::ReleaseConfig first_config;
    account::AccountCredentials credentials;
    {
        // Port 0 lets the system choose, so only the ready line reveals the real port.
        ProgramProcess service(program, {"--data-dir", data, "--listen", "127.0.0.1:0"});
        const Ready ready = wait_ready(service);
        ASSERT_FALSE(ready.origin.empty());
        EXPECT_EQ(ready.release_config, data + "/release.conf");
        EXPECT_EQ(ready.relay_config, data + "/relay.conf");
        // The data folder must be private to its owner, every key file and the database must be
        // owner read/write, and release.conf must be readable by all.
        EXPECT_EQ(mode_of(data), 0700U);
        for (const char* secret :
             {"envelope-current.key", "envelope-next.key", "authorization-current.key",
              "authorization-next.key", "ca.key", "server.key", "accounts.db"}) {
            EXPECT_EQ(mode_of(data + "/" + secret), 0600U) << secret;
        }
        EXPECT_EQ(mode_of(ready.release_config), 0644U);

        first_config = account::load_release_config(ready.release_config, true);
        EXPECT_EQ(first_config.account_api_origin, ready.origin);
        EXPECT_TRUE(first_config.allow_loopback);
        // The relay endpoint is expected even though no relay argument was passed.
        EXPECT_EQ(first_config.central_relay_endpoint, "127.0.0.1:38580");
        // relay.conf must require leases and name the same relay instance and current
        // authorization key as release.conf, so both files describe one set of keys.
        const std::string relay = text_of(ready.relay_config);
        EXPECT_NE(relay.find("lease_required=true\n"), std::string::npos);
        EXPECT_NE(relay.find("relay_instance_id=" + first_config.central_relay_instance_id + "\n"),
                  std::string::npos);
        EXPECT_NE(relay.find("authorization_current_kid=" +
                             first_config.current_authorization_key.key_id + "\n"),
                  std::string::npos);

        account::AccountApiClient console(first_config,
                                          std::string(account::control_build_identifier));
        credentials = console.register_account("operator", password);
        EXPECT_EQ(console.account_summary(credentials.access_token).username, "operator");

        // SIGTERM must end the program cleanly with exit code 0. The log must show a successful
        // request but never the password or the issued access token.
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait_exit(), 0);
        EXPECT_NE(service.err().find("status=200"), std::string::npos) << service.err();
        EXPECT_EQ(service.err().find(password), std::string::npos);
        EXPECT_EQ(service.err().find(credentials.access_token), std::string::npos);
    }
    // The restart uses the same folder, takes a new port and asks for 30-second host leases.
    ProgramProcess again(
        program, {"--data-dir", data, "--listen", "127.0.0.1:0", "--host-lease-seconds", "30"});
    const Ready ready = wait_ready(again);
    const account::ReleaseConfig config = account::load_release_config(ready.release_config, true);
    EXPECT_EQ(config.account_api_origin, ready.origin);
    // Putting the old origin back into a copy leaves the port as the only possible difference, so
    // every key and id must equal the first run's.
    account::ReleaseConfig same_keys = config;
    same_keys.account_api_origin = first_config.account_api_origin;
    EXPECT_EQ(same_keys, first_config);  // a new port, nothing else

    account::AccountApiClient console(config, std::string(account::control_build_identifier));
    // The session issued before the restart is still valid, so the accounts database persisted.
    EXPECT_EQ(console.check_session(credentials.access_token).session_id, credentials.session_id);
    const account::AccountCredentials signed_in = console.login("operator", password);
    EXPECT_EQ(signed_in.username, "operator");

    // An agent pairs and gets host leases of the lifetime asked for, renewed under one id.
    const identity::PersistentDeviceIdentity identity =
        identity::PersistentDeviceIdentity::load_or_create(
            identity::agent_identity_options(root.file("agent")));
    account::AgentDeviceApiClient agent(config, std::string(account::agent_service_build));
    const account::PairingStartResult started = agent.start_pairing(identity, "Front desk");
    const account::PairingPreview preview =
        console.inspect_pairing(signed_in.access_token, started.pairing_code);
    console.approve_pairing(signed_in.access_token, preview.pairing_id, started.pairing_code);
    // `approved` is dereferenced without a check; once the console has approved the pairing, the
    // status must carry the binding.
    const std::string binding =
        agent.pairing_status(identity.device_id(), started.pending_handle).approved->binding_id;
    const account::HostLeaseResult lease = agent.host_lease(identity, binding);
    // The lease lifetime equals the `--host-lease-seconds` value passed at start.
    EXPECT_EQ(lease.lease.expires_at - lease.lease.issued_at, 30U);
    // Asking again for the same binding renews the lease under the same lease id.
    EXPECT_EQ(agent.host_lease(identity, binding).lease.lease_id, lease.lease.lease_id);
    // SIGINT must also end the program with exit code 0.
    again.signal(SIGINT);
    EXPECT_EQ(again.wait_exit(), 0);
}

// The file as a rewrite would change it: a fresh inode and a new time stamp.
std::pair<ino_t, std::int64_t> stamp_of(const std::string& path) {
    // Combines inode and nanosecond modification time. For example, 2 s and 5 ns give 2000000005.
    // A file replaced by rename gets a new inode even when the time stamp's resolution is coarse.
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {status.st_ino,
            std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
}

// Builds compile release.conf in: an init that changes nothing must leave both files alone.
TEST(LocalAccountProgram, InitRewritesTheSettingsFilesOnlyWhenTheirTextChanges) {
    test_support::TemporaryDirectory root;
    const std::string data = root.file("service");
    // An `ASSERT` inside the lambda returns only from the lambda, so a failed init is recorded but
    // the test goes on.
    const auto init = [&](const char* listen) {
        ProgramProcess run(program, {"--data-dir", data, "--init", "--listen", listen});
        ASSERT_EQ(run.wait_exit(), 0) << run.err();
    };
    init("127.0.0.1:38590");
    const auto release = stamp_of(data + "/release.conf");
    const auto relay = stamp_of(data + "/relay.conf");
    // A second init with the same listen address must leave both files untouched.
    init("127.0.0.1:38590");
    EXPECT_EQ(stamp_of(data + "/release.conf"), release);
    EXPECT_EQ(stamp_of(data + "/relay.conf"), relay);

    // A new port changes release.conf, which must keep mode 0644, while relay.conf stays as it
    // was.
    init("127.0.0.1:38591");
    EXPECT_NE(stamp_of(data + "/release.conf"), release);
    EXPECT_NE(text_of(data + "/release.conf").find("https://127.0.0.1:38591\n"), std::string::npos);
    EXPECT_EQ(mode_of(data + "/release.conf"), 0644U);
    EXPECT_EQ(stamp_of(data + "/relay.conf"), relay);
    // A rewrite must leave no temporary `.new` file behind.
    EXPECT_FALSE(std::filesystem::exists(data + "/release.conf.new"));

    // The same text under a mode others cannot read is written again as it should be.
    ASSERT_EQ(::chmod((data + "/relay.conf").c_str(), 0600), 0);
    init("127.0.0.1:38591");
    EXPECT_EQ(mode_of(data + "/relay.conf"), 0644U);
}

TEST(LocalAccountProgram, RefusesBadArgumentsAndUnusableFilesWithOneClearLine) {
    test_support::TemporaryDirectory root;
    const std::string prepared = root.file("prepared");
    {
        // `--init` prepares the folder and exits 0 without a ready line or any other stdout
        // output.
        ProgramProcess init(program,
                            {"--data-dir", prepared, "--init", "--listen", "127.0.0.1:38590"});
        ASSERT_EQ(init.wait_exit(), 0) << init.err();
        EXPECT_TRUE(init.out().empty());
        EXPECT_NE(text_of(prepared + "/release.conf").find("https://127.0.0.1:38590\n"),
                  std::string::npos);
    }
    const std::string damaged = root.file("damaged");
    // A copy of the prepared folder whose accounts.db is overwritten with 8192 'x' bytes.
    std::filesystem::copy(prepared, damaged);
    root.write("damaged/accounts.db", std::string(8192, 'x'));
    const std::string file = root.write("plain-file", "not a folder");

    // A port someone else holds.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // `getsockname` needs the buffer's size on input and writes back the length it used.
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exit_code;
        const char* says;
    };
    // Exit code 2 marks argument errors; exit code 1 marks failures found while opening the
    // folder, the database or the port.
    const Case cases[] = {
        {"no data folder", {"--listen", "127.0.0.1:0"}, 2, "--data-dir is required"},
        {"unknown argument", {"--data-dir", prepared, "--verbose"}, 2, "unknown argument"},
        {"listen without a port",
         {"--data-dir", prepared, "--listen", "127.0.0.1"},
         2,
         "--listen needs HOST:PORT"},
        {"wildcard listen",
         {"--data-dir", prepared, "--listen", "0.0.0.0:38590"},
         2,
         "not a wildcard"},
        {"host leases too short",
         {"--data-dir", prepared, "--host-lease-seconds", "9"},
         2,
         "--host-lease-seconds must be 10 to 900"},
        {"host leases too long",
         {"--data-dir", prepared, "--host-lease-seconds", "901"},
         2,
         "--host-lease-seconds must be 10 to 900"},
        {"a file as the folder", {"--data-dir", file}, 1, "is not a folder"},
        {"damaged database",
         {"--data-dir", damaged, "--listen", "127.0.0.1:0"},
         1,
         "is damaged or not a database"},
        {"busy port", {"--data-dir", prepared, "--listen", busy}, 1, "already in use"},
    };
    for (const Case& c : cases) {
        ProgramProcess run(program, c.arguments);
        EXPECT_EQ(run.wait_exit(), c.exit_code) << c.name << ": " << run.err();
        EXPECT_NE(run.err().find(c.says), std::string::npos) << c.name << ": " << run.err();
        // Argument errors must also print the usage line; other failures must print exactly one
        // line.
        if (c.exit_code == 2) {
            EXPECT_NE(run.err().find("usage: brenmarlow-local-account --data-dir DIR"),
                      std::string::npos)
                << c.name;
        } else {
            EXPECT_EQ(std::count(run.err().begin(), run.err().end(), '\n'), 1) << c.name;
        }
        // No refusal may write anything to stdout.
        EXPECT_TRUE(run.out().empty()) << c.name;
    }
    ::close(holder);
}

}  // namespace
}  // namespace brenmarlow::local_account
