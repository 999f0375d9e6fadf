/*
 * Checks how four connection fields (config file, server, token file and transport secret file)
 * become LauncherConnectionSettings. Empty server and token fields mean LAN-only mode: a token and
 * secret are created or reused in an owner-only lan-wall folder under the data directory, and the
 * relay's own helpers read and write the same files. Filled fields name a public relay, with file
 * names resolved against the config file's folder. Validation throws a user-facing message on
 * inconsistent or unreadable input, and on a missing LAN address before writing any file. Smaller
 * rules cover path resolution, encryption names, listener ownership and server log excerpts.
 */
#include "launcher/lan_connection_settings.h"

#include <gtest/gtest.h>

#include <regex>

#include "launcher/text_utilities.h"
#include "server/lan_relay_settings.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/test_support.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::mode_of;
using test_support::read_test_file;
using test_support::TempFolder;
using test_support::write_test_file;

// Each test gets a fresh folder and a control-flavor context in it; lan_wall is where LAN-only
// mode keeps its token and secret.
class ConnectionSettings : public ::testing::Test {
  protected:
    TempFolder folder;
    LauncherContext context = context_in(folder.path(), BuildFlavor::control);
    fs::path lan_wall = context.data_directory / "lan-wall";

    LauncherConnectionSettings validate(
        const ConnectionFieldTexts& fields,
        LanAddressPurpose purpose = LanAddressPurpose::lan_operation) {
        return validate_connection_settings(fields, context, one_lan_card(), purpose);
    }
    // Returns the thrown message, or "no error" when validation passes, so expected refusals
    // compare as plain strings.
    std::string refusal(const ConnectionFieldTexts& fields) {
        try {
            validate(fields);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }
};

TEST_F(ConnectionSettings, LanOnlyUsesTheLanRelayWithRequiredEncryption) {
    // A server field of only spaces counts as empty, so this is LAN-only mode.
    const LauncherConnectionSettings settings = validate({u"", u"   ", u"", u""});
    // The advertised endpoint pairs the LAN card's address with port 38580, the port the local
    // probe also uses on 127.0.0.1.
    EXPECT_EQ(settings.lan_advertise_endpoint, u"192.168.1.20:38580");
    EXPECT_TRUE(settings.uses_lan_relay_token);
    EXPECT_FALSE(settings.public_probe.has_value());
    EXPECT_EQ(settings.token_file, lan_wall / "server.token");
    EXPECT_EQ(settings.transport_secret_file, lan_wall / "transport.secret");
    EXPECT_EQ(settings.local_probe.endpoint, (protocol::Endpoint{"127.0.0.1", 38580}));
    EXPECT_EQ(settings.local_probe.transport_encryption, TransportEncryptionMode::required);
    // A generated token is "brenmarlow-lan-" plus 32 lowercase hex digits, and each file holds its
    // value plus one newline.
    EXPECT_TRUE(
        std::regex_match(settings.local_probe.token, std::regex("brenmarlow-lan-[0-9a-f]{32}")));
    EXPECT_EQ(read_test_file(settings.token_file), settings.local_probe.token + "\n");
    EXPECT_EQ(read_test_file(settings.transport_secret_file),
              settings.local_probe.transport_secret + "\n");
    // Both files are read/write for the owner only, inside a folder only the owner may enter.
    EXPECT_EQ(mode_of(settings.token_file), 0600u);
    EXPECT_EQ(mode_of(settings.transport_secret_file), 0600u);
    EXPECT_EQ(mode_of(lan_wall), 0700u);

    // Computed afresh, the same files are reused.
    const LauncherConnectionSettings again = validate({u"", u"", u"", u""});
    EXPECT_EQ(again.local_probe.token, settings.local_probe.token);
    EXPECT_EQ(again.local_probe.transport_secret, settings.local_probe.transport_secret);
}

TEST_F(ConnectionSettings, TokenFileRules) {
    const fs::path path = lan_server_token_path(context);
    struct Case {
        std::string content;
        bool kept;
    };
    // Files holding the default token (even padded), nothing, or two lines are replaced by a fresh
    // token; a single non-empty line is kept, trimmed in use but left as it is on disk.
    for (const Case& c :
         {Case{"qx-pebble", false}, Case{" \r\nqx-pebble\r\n", false}, Case{"", false},
          Case{"a\r\nb\r\n", false}, Case{"x", true}, Case{" own-token \r\n", true}}) {
        SCOPED_TRACE(c.content);
        write_test_file(path, c.content);
        const std::string token = ensure_lan_server_token(context);
        if (c.kept) {
            EXPECT_EQ(token, trim_ascii_whitespace(c.content));
            EXPECT_EQ(read_test_file(path), c.content);
        } else {
            EXPECT_TRUE(std::regex_match(token, std::regex("brenmarlow-lan-[0-9a-f]{32}")));
            EXPECT_EQ(read_test_file(path), token + "\n");
        }
    }
    // A planted link is replaced, never followed.
    const fs::path elsewhere = folder.path() / "elsewhere";
    write_test_file(elsewhere, "qx-pebble\n");
    fs::remove(path);
    fs::create_symlink(elsewhere, path);
    // The token path is now a link to a file holding the default token.
    const std::string replaced = ensure_lan_server_token(context);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_test_file(elsewhere), "qx-pebble\n");
    // A new regular file takes the link's place, and the file it pointed to keeps its old content.
    EXPECT_EQ(read_test_file(path), replaced + "\n");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(ConnectionSettings, RelayAndLauncherReuseEachOthersFiles) {
    const fs::path token_path = lan_server_token_path(context);
    const fs::path secret_path = lan_transport_secret_path(context);
    // Files the relay's helpers create are read back unchanged by the launcher, and after removal
    // the reverse holds, so either side may start first.
    const std::string relay_token = server::ensure_relay_lan_token(token_path);
    const std::string relay_secret = server::ensure_relay_lan_transport_secret(secret_path);
    EXPECT_EQ(ensure_lan_server_token(context), relay_token);
    EXPECT_EQ(ensure_lan_transport_secret(context), relay_secret);

    fs::remove(token_path);
    fs::remove(secret_path);
    const std::string launcher_token = ensure_lan_server_token(context);
    const std::string launcher_secret = ensure_lan_transport_secret(context);
    EXPECT_EQ(server::ensure_relay_lan_token(token_path), launcher_token);
    EXPECT_EQ(server::ensure_relay_lan_transport_secret(secret_path), launcher_secret);
    // The relay derives the secret path from the token path the same way the launcher does.
    EXPECT_EQ(server::relay_lan_transport_secret_path(token_path), secret_path);
}

TEST_F(ConnectionSettings, ConfiguredRelayRefusalsAndResolution) {
    // Relative names in the fields resolve against the config file's folder, cfg here.
    write_test_file(folder.path() / "cfg" / "relay.token", "relay-token\n");
    write_test_file(folder.path() / "cfg" / "relay.secret", "relay-secret\n");
    write_test_file(folder.path() / "cfg" / "default.token", "qx-pebble\n");
    const std::u16string config =
        utf8_to_wide((folder.path() / "cfg" / "client.public.conf").string());

    // A token field of only spaces counts as empty, so server and token are not both filled.
    EXPECT_EQ(refusal({config, u"", u" ", u""}),
              "Server and Token file must either both be empty or both be filled.");
    EXPECT_EQ(refusal({config, u"relay.example:38580", u"", u""}),
              "Server and Token file must either both be empty or both be filled.");
    // An unreadable token or secret file is named by its resolved full path.
    EXPECT_EQ(refusal({config, u"relay.example:38580", u"missing.token", u""}),
              "Token file could not be read or is empty: " +
                  (folder.path() / "cfg" / "missing.token").string());
    EXPECT_EQ(refusal({config, u"relay.example:38580", u"relay.token", u"missing.secret"}),
              "Transport Secret file could not be read or is empty: " +
                  (folder.path() / "cfg" / "missing.secret").string());
    // A public relay refuses an empty secret field and points to LAN-only mode instead.
    EXPECT_EQ(refusal({config, u"relay.example:38580", u"relay.token", u""}),
              "transport_secret_file is required for a public Relay connection. Leave Server and "
              "Token file empty for LAN-only mode.");
    // The built-in default token is refused for a public server.
    EXPECT_EQ(refusal({config, u"relay.example:38580", u"default.token", u"relay.secret"}),
              "Token file holds the built-in default token: " +
                  (folder.path() / "cfg" / "default.token").string());
    // Port 0 is refused with the same message parse_endpoint throws for it.
    EXPECT_EQ(refusal({config, u"relay.example:0", u"relay.token", u"relay.secret"}),
              error_of<std::invalid_argument>([] { protocol::parse_endpoint("relay.example:0"); }));

    // With a loopback server the default token is accepted.
    const LauncherConnectionSettings loopback_default =
        validate({config, u"127.0.0.1:38580", u"default.token", u"relay.secret"});
    EXPECT_EQ(loopback_default.local_probe.token, "qx-pebble");

    // The server text is trimmed, and ../cfg/./relay.token, relative to cfg, resolves to
    // cfg/relay.token.
    const LauncherConnectionSettings settings =
        validate({config, u" relay.example:443 ", u"../cfg/./relay.token", u"relay.secret"});
    EXPECT_FALSE(settings.uses_lan_relay_token);
    EXPECT_EQ(settings.token_file, folder.path() / "cfg" / "relay.token");
    EXPECT_EQ(settings.transport_secret_file, folder.path() / "cfg" / "relay.secret");
    EXPECT_EQ(settings.local_probe.token, "relay-token");
    EXPECT_EQ(settings.local_probe.transport_secret, "relay-secret");
    EXPECT_EQ(settings.local_probe.transport_encryption, TransportEncryptionMode::required);
    EXPECT_EQ(settings.local_probe.endpoint, (protocol::Endpoint{"127.0.0.1", 38580}));
    ASSERT_TRUE(settings.public_probe.has_value());
    EXPECT_EQ(settings.public_probe->endpoint, (protocol::Endpoint{"relay.example", 443}));
    EXPECT_EQ(settings.public_probe->token, "relay-token");

    // Typing the LAN relay token file's own path: the LAN relay with its secret, no public probe.
    const std::u16string typed = utf8_to_wide((lan_wall / "." / "server.token").string());
    // The "." in the typed path does not hide the LAN token file, so LAN mode applies although the
    // server is filled and the secret is empty.
    const LauncherConnectionSettings own = validate({config, u"relay.example:443", typed, u""});
    EXPECT_TRUE(own.uses_lan_relay_token);
    EXPECT_FALSE(own.public_probe.has_value());
    EXPECT_EQ(own.local_probe.transport_encryption, TransportEncryptionMode::required);
    EXPECT_FALSE(own.local_probe.transport_secret.empty());
    // Paths compare exactly: another case names another file on Linux.
    EXPECT_FALSE(is_lan_server_token_file(context, lan_wall / "SERVER.TOKEN"));
}

TEST_F(ConnectionSettings, AddressFailureStopsTheOperation) {
    const LanAddressSource nothing{[] { return std::vector<platform::NetworkInterface>{}; },
                                   [](std::u16string_view) {}};
    // Address selection fails before any token is written, so the lan-wall token file never
    // appears.
    EXPECT_EQ(error_of<std::runtime_error>([&] {
                  validate_connection_settings({}, context, nothing,
                                               LanAddressPurpose::agent_package);
              }),
              "No usable IPv4 address was found on an active network adapter. Connect this PC to "
              "the LAN and try again; the Agent installer was not generated.");
    EXPECT_FALSE(fs::exists(lan_wall / "server.token"));
}

TEST(LanRelayRules, SmallRulesOfTheLocalRelay) {
    // A relative name resolves against the config's parent folder; a config with no folder leaves
    // it relative, an absolute name stays as is, and an empty name gives an empty path.
    EXPECT_EQ(resolve_config_relative_path(u"/cfg/client.public.conf", u"../tokens/relay.token"),
              fs::path("/tokens/relay.token"));
    EXPECT_EQ(resolve_config_relative_path(u"client.public.conf", u"../tokens/relay.token"),
              fs::path("../tokens/relay.token"));
    EXPECT_EQ(resolve_config_relative_path(u"/cfg/c.conf", u"/abs/t"), fs::path("/abs/t"));
    EXPECT_EQ(resolve_config_relative_path(u"/cfg/c.conf", u""), fs::path());

    // Parsing is case-sensitive: empty text means disabled, and "Required" is refused.
    EXPECT_EQ(parse_transport_encryption(""), TransportEncryptionMode::disabled);
    EXPECT_EQ(parse_transport_encryption("optional"), TransportEncryptionMode::optional);
    EXPECT_EQ(error_of<std::invalid_argument>([] { parse_transport_encryption("Required"); }),
              "Transport encryption must be disabled, optional, or required.");
    EXPECT_EQ(transport_encryption_name(TransportEncryptionMode::required), "required");
    // A value outside the enumeration has no name and throws.
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [] { transport_encryption_name(static_cast<TransportEncryptionMode>(9)); }),
              "Unknown transport encryption mode.");

    // No owners gives none and only the expected pid (repeats allowed) gives expected; any other
    // pid makes it foreign and reports the first differing one, 7 in both lists.
    EXPECT_EQ(classify_listener_owners({}, 42).kind, ListenerOwnershipKind::none);
    EXPECT_EQ(classify_listener_owners({42, 42}, 42).kind, ListenerOwnershipKind::expected);
    for (const std::vector<std::uint32_t>& pids :
         {std::vector<std::uint32_t>{7}, std::vector<std::uint32_t>{42, 7, 9}}) {
        const ListenerOwnership owner = classify_listener_owners(pids, 42);
        EXPECT_EQ(owner.kind, ListenerOwnershipKind::foreign);
        EXPECT_EQ(owner.foreign_pid, 7u);
    }
    // A match needs the running state, equal pids and a nonzero pid.
    EXPECT_TRUE(is_same_running_process(ProcessWaitState::running, 42, 42));
    EXPECT_FALSE(is_same_running_process(ProcessWaitState::exited, 42, 42));
    EXPECT_FALSE(is_same_running_process(ProcessWaitState::wait_failed, 42, 42));
    EXPECT_FALSE(is_same_running_process(ProcessWaitState::running, 42, 43));
    EXPECT_FALSE(is_same_running_process(ProcessWaitState::running, 0, 0));

    // Names are looked up by number, and a number out of range gets the generic "LAN operation".
    EXPECT_EQ(lan_operation_name(0), "manual screen-wall refresh");
    EXPECT_EQ(lan_operation_name(2), "fullscreen monitor launch");
    EXPECT_EQ(lan_operation_name(3), "agent setup generation");
    EXPECT_EQ(lan_operation_name(-1), "LAN operation");
    const LanServerStartupPolicy policy = lan_server_startup_policy(LanOperation::manual_refresh);
    // A manual refresh demands both a matching listener owner and a status round trip.
    EXPECT_TRUE(policy.require_listener_owner_match && policy.require_status_round_trip);
}

TEST(LanRelayRules, ServerProcessOutputExcerpt) {
    TempFolder folder;
    const LauncherContext context = context_in(folder.path(), BuildFlavor::generic);
    // A missing log file yields empty text.
    EXPECT_EQ(read_server_process_output(context), u"");
    write_test_file(server_process_log_path(context), std::string(5000, 'a'));
    // 5000 bytes are cut to 1024 characters.
    EXPECT_EQ(read_server_process_output(context), std::u16string(1024, u'a'));
    write_test_file(server_process_log_path(context),
                    "\r\n  listen \t failed\r\n\r\n port  in use\n");
    // Line breaks, tabs and space runs fold into single spaces, and the ends are trimmed.
    EXPECT_EQ(read_server_process_output(context), u"listen failed port in use");
    write_test_file(server_process_log_path(context), "bad \xFF");
    // A log that is not valid UTF-8 yields empty text rather than a partial excerpt.
    EXPECT_EQ(read_server_process_output(context), u"");
}

}  // namespace
}  // namespace brenmarlow::launcher
