// The local relay's plan: its files, configuration text, command line and refusals.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "stream/local_relay.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::client {
namespace {

namespace fs = std::filesystem;

// Fixes the runtime directory and address list, so a plan depends only on the options passed in. A
// directory marked temporary is expected back as private_folder.
LocalServerPlatform platform_with(const std::string& folder, std::vector<std::string> addresses,
                                  bool temporary = false) {
    LocalServerPlatform platform;
    platform.runtime_directory = [folder, temporary] {
        return platform::RuntimeDirectory{folder, temporary, {}};
    };
    platform.ipv4_addresses = [addresses] { return addresses; };
    return platform;
}

// The starting options every test changes from: host mode, a device id and no explicit server,
// with all else at defaults.
ClientOptions host_without_server() {
    ClientOptions options;
    options.mode = ClientMode::host;
    options.device_id = "h1";
    return options;
}

// With no listen option the plan uses loopback port 38580, puts discovery on 38581, and names both
// files after the port inside the runtime directory.
TEST(LocalServerPlan, DefaultsListenOnLoopbackWithTheDefaultFiles) {
    const LocalServerPlan plan =
        plan_local_server(host_without_server(), "/opt/brenmarlow/bin/BrenmarlowClient",
                          platform_with("/run/u/b", {}));
    // The server executable is found beside the client's path; only the file name changes.
    EXPECT_EQ(plan.executable, fs::path("/opt/brenmarlow/bin/BrenmarlowServer"));
    EXPECT_EQ(plan.config_path, fs::path("/run/u/b/local-server-38580.conf"));
    EXPECT_EQ(plan.token_path, fs::path("/run/u/b/local-server-38580.token"));
    EXPECT_EQ(plan.config_text,
              "listen=127.0.0.1:38580\n"
              "token_file=/run/u/b/local-server-38580.token\n"
              "discovery_enabled=true\n"
              "discovery_listen=127.0.0.1:38581\n"
              "advertise=127.0.0.1:38580\n");
    // No token was given, so the plan uses the default token, which the refusals allow only on
    // loopback.
    EXPECT_EQ(plan.token, "qx-pebble");
    EXPECT_EQ(plan.connect, (protocol::Endpoint{"127.0.0.1", 38580}));
    EXPECT_EQ(plan.arguments,
              (std::vector<std::string>{"--config", "/run/u/b/local-server-38580.conf"}));
    // A runtime directory not marked temporary leaves private_folder empty.
    EXPECT_FALSE(plan.private_folder);
}

TEST(LocalServerPlan, AllAddressesAdvertiseTheFirstUsableLanAddress) {
    ClientOptions options = host_without_server();
    options.auto_server_listen = {"0.0.0.0", 40000};
    options.token = "custom-token";
    options.allow_unsafe_public_relay = true;
    const LocalServerPlan plan = plan_local_server(
        options, "/b/BrenmarlowClient",
        platform_with("/r",
                      {"127.0.1.1", "169.254.3.4", "not-an-address", "192.168.1.20", "10.0.0.2"},
                      true));
    // Discovery keeps the listen host but uses its own port. The acknowledgement line appears here
    // and not in the loopback default.
    EXPECT_EQ(plan.config_text,
              "listen=0.0.0.0:40000\n"
              "token_file=/r/local-server-40000.token\n"
              "discovery_enabled=true\n"
              "discovery_listen=0.0.0.0:38581\n"
              "advertise=192.168.1.20:40000\n"
              "allow_unsafe_public_relay=true\n");
    // Clients still connect over loopback when the server listens on every address.
    EXPECT_EQ(plan.connect, (protocol::Endpoint{"127.0.0.1", 40000}));
    EXPECT_EQ(plan.private_folder, fs::path("/r"));

    // A named listen host is advertised as it stands.
    options.auto_server_listen = {"192.168.7.7", 40001};
    // The address list is empty here, which the last refusal below shows is fatal for 0.0.0.0. A
    // named host needs no lookup.
    EXPECT_NE(plan_local_server(options, "/b/c", platform_with("/r", {}))
                  .config_text.find("\nadvertise=192.168.7.7:40001\n"),
              std::string::npos);
}

TEST(LocalServerPlan, Refusals) {
    struct Case {
        const char* name;
        std::function<void(ClientOptions&)> change;
        std::vector<std::string> addresses;
        std::string message;
    };
    // Options that pass every LAN check except finding an address to advertise, used by the last
    // case.
    const auto lan_listen = [](ClientOptions& o) {
        o.auto_server_listen = {"0.0.0.0", 40000};
        o.token = "custom-token";
        o.allow_unsafe_public_relay = true;
    };
    // The first three cases share one message: auto-start needs host mode, auto_server on and no
    // explicit server. In the last case none of the four listed addresses counts as usable.
    const Case cases[] = {
        {"explicit server",
         [](ClientOptions& o) { o.server_explicit = true; },
         {},
         "Local server auto-start is available only for host mode without --server."},
        {"viewer",
         [](ClientOptions& o) { o.mode = ClientMode::viewer; },
         {},
         "Local server auto-start is available only for host mode without --server."},
        {"auto server off",
         [](ClientOptions& o) { o.auto_server = false; },
         {},
         "Local server auto-start is available only for host mode without --server."},
        {"default token on the LAN",
         [](ClientOptions& o) {
             // A LAN listener with the acknowledgement but the default token, so the token rule is
             // what refuses.
             o.auto_server_listen = {"0.0.0.0", 40000};
             o.allow_unsafe_public_relay = true;
         },
         {"192.168.1.20"},
         "The default qx-pebble is only allowed for loopback auto-server listeners."},
        {"no acknowledgement",
         [](ClientOptions& o) {
             // A custom token on a named non-loopback host without the acknowledgement.
             o.auto_server_listen = {"192.168.1.20", 40000};
             o.token = "custom-token";
         },
         {},
         "non-loopback raw TCP relay requires explicit --allow-unsafe-public-relay "
         "acknowledgement."},
        {"only link-local and loopback",
         lan_listen,
         {"169.254.3.4", "127.0.0.1", "0.1.2.3", "255.255.255.255"},
         "LAN auto-server listen 0.0.0.0:40000 could not find a usable non-loopback IPv4 "
         "address to advertise. Pass --auto-server-listen <lan-ip>:40000."},
    };
    // Each case applies one change to the accepted host options. Only invalid_argument with the
    // exact message passes; any other exception type escapes the loop and fails the test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOptions options = host_without_server();
        c.change(options);
        try {
            plan_local_server(options, "/b/BrenmarlowClient", platform_with("/r", c.addresses));
            ADD_FAILURE() << "no refusal";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(LocalServerPlan, NothingToEnsureWithoutAutoStart) {
    test_support::TemporaryDirectory folder;
    ClientOptions options = host_without_server();
    options.server_explicit = true;
    // When auto-start is refused, ensure_local_server returns null and creates no files in the
    // folder.
    EXPECT_EQ(ensure_local_server(options, folder.file("BrenmarlowClient"), 100,
                                  platform_with(folder.path(), {})),
              nullptr);
    EXPECT_TRUE(fs::is_empty(folder.path()));
    // A wildcard host such as :: is reached through the IPv4 loopback, while a specific address is
    // used as given.
    EXPECT_EQ(local_server_connect_endpoint({"::", 5}), (protocol::Endpoint{"127.0.0.1", 5}));
    EXPECT_EQ(local_server_connect_endpoint({"10.1.1.1", 5}), (protocol::Endpoint{"10.1.1.1", 5}));
}

}  // namespace
}  // namespace brenmarlow::client
