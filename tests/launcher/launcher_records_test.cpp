/*
 * Checks the launcher record types: their default field values, that moving a record that carries
 * a token or secret empties those strings in the source while a copy keeps them, and that a copied
 * AccountDataPaths stays usable after the optional it came from is reset.
 */
#include "launcher/launcher_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace brenmarlow::launcher {
namespace {

TEST(LauncherRecords, FreshRecordsHoldTheirDefaults) {
    const LauncherProfile profile;
    EXPECT_EQ(profile.transport_encryption, "disabled");
    EXPECT_TRUE(profile.remote_input_enabled);
    // A bare record has a frame rate of 0, and default_launcher_profile is what supplies 30.
    EXPECT_EQ(profile.capture_fps, 0);
    EXPECT_EQ(profile.screen_wall_page, 1);
    EXPECT_TRUE(profile.server.empty());

    const ClientLaunchConfig config;
    EXPECT_EQ(config.transport_encryption, "disabled");
    EXPECT_EQ(config.reconnect_delay_ms, 1000);
    EXPECT_EQ(config.reconnect_max_delay_ms, 5000);
    EXPECT_TRUE(config.keep_awake);

    const ScreenWallServerProbeRequest probe;
    // A probe defaults to loopback on port 38580 with encryption off.
    EXPECT_EQ(probe.endpoint, (protocol::Endpoint{"127.0.0.1", 38580}));
    EXPECT_EQ(probe.transport_encryption, TransportEncryptionMode::disabled);

    const AgentPackageConnection connection;
    EXPECT_TRUE(connection.uses_lan_bearer_token);
    EXPECT_TRUE(connection.targets_local_relay);
    EXPECT_EQ(connection.transport_encryption, "disabled");

    const LanServerStartupPolicy policy;
    EXPECT_EQ(policy.probe_address, u"127.0.0.1");
    EXPECT_TRUE(policy.require_listener_owner_match && policy.require_status_round_trip);
}

TEST(LauncherRecords, SecretsMoveWithTheRecordAndLeaveTheSourceEmpty) {
    ScreenWallServerProbeRequest probe;
    probe.token = "relay-token";
    probe.transport_secret = "transport-secret";
    // A copy keeps the secrets; only a move wipes them from the source.
    const ScreenWallServerProbeRequest copy = probe;
    EXPECT_EQ(copy.token, "relay-token");

    ScreenWallServerProbeRequest moved = std::move(probe);
    EXPECT_EQ(moved.token, "relay-token");
    EXPECT_EQ(moved.transport_secret, "transport-secret");
    EXPECT_TRUE(probe.token.empty());  // NOLINT(bugprone-use-after-move): wiping is the point
    EXPECT_TRUE(probe.transport_secret.empty());

    std::optional<ScreenWallServerProbeRequest> held = copy;
    // Reset followed by emplace gives a default-built probe, with no token carried over from the
    // earlier value.
    held.reset();
    held.emplace();
    EXPECT_TRUE(held->token.empty());

    AgentPackageConnection connection;
    connection.server_token_text = "token\n";
    AgentPackageConnection target;
    // Move assignment wipes the source the same way move construction does.
    target = std::move(connection);
    EXPECT_EQ(target.server_token_text, "token\n");
    EXPECT_TRUE(connection.server_token_text.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(LauncherRecords, CopiedAccountPathsOutliveTheActiveAccount) {
    // Fields in order: account folder, profile, workspace, lan-wall folder, generated folder,
    // received folder.
    std::optional<AccountDataPaths> active =
        AccountDataPaths{"/a",          "/a/control.profile", "/a/screen-wall-workspace.txt",
                         "/a/lan-wall", "/a/generated",       "/a/received"};
    const AccountDataPaths copy = *active;
    active.reset();
    EXPECT_EQ(copy.lan_wall_dir, "/a/lan-wall");
    EXPECT_EQ(copy.received_dir, "/a/received");
}

}  // namespace
}  // namespace brenmarlow::launcher
