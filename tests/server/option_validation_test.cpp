/*
 * Tests for validate_server_options, which refuses bad relay options by throwing
 * std::invalid_argument with one message per rule. refusal turns each call into that message, or
 * into "no exception" when the options pass, so every case compares plain strings. One test starts
 * from options that break every rule and mends them one step at a time, so each message shows up
 * in the order the rules are checked. The other two tests start each case from a fresh baseline:
 * loopback_options for listener exposure, and bundle_and_lease_options for the control-bundle
 * download and lease rules. Each case changes a copy and expects one message.
 */
#include "server/option_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/server/entry/entry_test_support.h"

namespace brenmarlow::server {
namespace {

using net::TransportEncryptionMode;
using protocol::Endpoint;
using testing::message_of;

using Change = std::function<void(ServerOptions&)>;

// Sixty-four lowercase hex characters, the shape the bundle-token rule demands, so it passes that
// rule as given.
const std::string bundle_token(64, 'e');
// A canonical lowercase UUIDv4. The later cases break it at known places: index 8 is a hyphen,
// index 14 is the version digit '4', and index 19 is the variant digit 'a'.
const std::string instance_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string refusal(const ServerOptions& options) {
    // Valid options are expected to give the text "no exception" here, so valid and refused cases
    // share one comparison.
    return message_of<std::invalid_argument>([&] { validate_server_options(options); });
}

// Every byte is set to `fill` except the first, which is 0x04. The two lease keys use fills 1 and
// 2 so they differ. A case that turns the first byte into 0x02 shows the validator rejects that
// key as incomplete.
P256PublicKey key(std::uint8_t fill) {
    P256PublicKey value{};
    value.fill(fill);
    value[0] = 0x04;
    return value;
}

// Options that break every rule at once. Mending them one by one must reveal the rules in
// their order, each with its own text, and end with options that pass.
TEST(OptionValidation, RulesAreCheckedInOrder) {
    ServerOptions options;  // listens on 0.0.0.0 with discovery on
    // Each assignment from here down breaks one more rule. The steps below repair them in the
    // order the validator checks them.
    options.token.clear();
    options.device_tokens_file = "devices.txt";
    options.transport_encryption = TransportEncryptionMode::optional;
    options.idle_timeout_ms = 0;
    options.max_sessions = 0;
    options.max_pending_first_frames = 0;
    options.max_connection_workers = 0;
    options.max_active_file_transfers_per_viewer = 0;
    options.file_transfer_route_idle_timeout_ms = 0;
    options.log_file = "relay.log";
    options.log_max_bytes = 0;
    options.control_bundle_download_ttl_seconds = 60;
    options.lease_required = true;

    // Each step applies its change and then expects the message of the next rule still broken. The
    // first change does nothing, so the first message comes from the options exactly as built
    // above.
    const std::pair<Change, std::string> steps[] = {
        {[](ServerOptions&) {}, "token cannot be empty."},
        {[](ServerOptions& o) { o.token = std::string(default_relay_token); },
         "device_tokens_file cannot be empty."},
        {[](ServerOptions& o) {
             // An entry with an empty device id moves past the previous message and hits the next
             // device_tokens rule.
             o.device_tokens = {{"", "t"}};
         },
         "device_tokens cannot contain an empty device id."},
        {[](ServerOptions& o) {
             o.device_tokens = {{"host-1", ""}};
         },
         "device_tokens cannot contain an empty token."},
        {[](ServerOptions& o) {
             // A complete entry ends the device_tokens rules. Encryption is still optional and has
             // no secret, so the transport rule fires next.
             o.device_tokens = {{"host-1", "t"}};
         },
         "transport_secret cannot be empty when transport_encryption is enabled."},
        {[](ServerOptions& o) { o.transport_encryption = TransportEncryptionMode::disabled; },
         "The default qx-pebble is only allowed for loopback listeners. Set a non-default "
         "--token before using a non-loopback listen address."},
        {[](ServerOptions& o) { o.token = "abc"; },
         "non-loopback raw TCP relay requires explicit --allow-unsafe-public-relay "
         "acknowledgement. Use a trusted network, VPN, or TLS tunnel before exposing Brenmarlow "
         "publicly."},
        {[](ServerOptions& o) { o.allow_unsafe_public_relay = true; },
         "LAN discovery requires a non-wildcard advertise endpoint. Pass --advertise "
         "<reachable-host:port> or disable discovery with --no-discovery."},
        {[](ServerOptions& o) {
             // A concrete, non-wildcard advertise address satisfies the discovery rule while
             // discovery stays on.
             o.advertise = Endpoint{"192.168.1.10", 38580};
         },
         "Server timeout values must be positive."},
        {[](ServerOptions& o) { o.idle_timeout_ms = 1; }, "max_sessions must be positive."},
        {[](ServerOptions& o) { o.max_sessions = 1; },
         "max_pending_first_frames must be positive."},
        {[](ServerOptions& o) { o.max_pending_first_frames = 1; },
         "max_connection_workers must be positive."},
        {[](ServerOptions& o) { o.max_connection_workers = 1; },
         "max_active_file_transfers_per_viewer must be positive."},
        {[](ServerOptions& o) { o.max_active_file_transfers_per_viewer = 1; },
         "file_transfer_route_idle_timeout_ms must be positive."},
        {[](ServerOptions& o) { o.file_transfer_route_idle_timeout_ms = 1; },
         "log_max_bytes must be positive when log_file is configured."},
        {[](ServerOptions& o) { o.log_max_bytes = 1; },
         "Control bundle download endpoint and token file must be configured together."},
        {[](ServerOptions& o) {
             // Setting all three bundle settings together passes the "configured together" rule.
             // "ABC" then fails the hex rule, and the wildcard host and the port that differs from
             // listen's 38580 are kept for the next two rules.
             o.control_bundle_endpoint = Endpoint{"0.0.0.0", 38581};
             o.control_bundle_download_token_file = "/etc/brenmarlow/bundle.token";
             o.control_bundle_download_token = "ABC";
         },
         "Control bundle download token must contain exactly 64 lowercase hex characters."},
        {[](ServerOptions& o) { o.control_bundle_download_token = bundle_token; },
         "control_bundle_endpoint must be a reachable, non-wildcard endpoint."},
        {[](ServerOptions& o) { o.control_bundle_endpoint->host = "192.168.1.10"; },
         "control_bundle_endpoint must use the same TCP port as listen."},
        {[](ServerOptions& o) { o.control_bundle_endpoint->port = 38580; },
         "Control bundle download requires transport encryption and a transport secret."},
        {[](ServerOptions& o) {
             // Required encryption with a secret satisfies both the transport-secret rule and the
             // bundle's encryption rule.
             o.transport_encryption = TransportEncryptionMode::required;
             o.transport_secret = "secret";
         },
         "relay_instance_id must be a canonical lowercase UUIDv4 when leases are required."},
        {[](ServerOptions& o) { o.relay_instance_id = instance_id; },
         "current and next authorization keys must be distinct complete P-256 keys when leases "
         "are required."},
        {[](ServerOptions& o) {
             // Distinct kids and distinct keys clear the last rule, so the fully mended options
             // pass.
             o.authorization_keys.current = {"kid-1", key(1)};
             o.authorization_keys.next = {"kid-2", key(2)};
         },
         "no exception"},
    };
    // The steps share one options object and build on each other, so the order of the table is
    // part of what is tested.
    for (const auto& [mend, expected] : steps) {
        mend(options);
        // ASSERT stops the loop at the first mismatch, because every later step relies on the
        // state the earlier steps built.
        ASSERT_EQ(refusal(options), expected);
    }
}

ServerOptions loopback_options() {
    // Default options with a loopback listener. The exposure rules then do not fire, so the
    // baseline passes on its own, as the second ExposureRules case shows.
    ServerOptions options;
    options.listen = Endpoint{"127.0.0.1", 38580};
    return options;
}

// Options with a complete control-bundle download and leases, valid as they stand.
ServerOptions bundle_and_lease_options() {
    // Each setting here meets one bundle or lease rule. Optional encryption plus a secret counts
    // as encryption for the bundle, and the bundle endpoint uses listen's port 38580.
    ServerOptions options = loopback_options();
    options.transport_encryption = TransportEncryptionMode::optional;
    options.transport_secret = "secret";
    options.control_bundle_endpoint = Endpoint{"127.0.0.1", 38580};
    options.control_bundle_download_token = bundle_token;
    options.control_bundle_download_token_file = "/etc/brenmarlow/bundle.token";
    options.lease_required = true;
    options.relay_instance_id = instance_id;
    // A kid containing '.', '_' and '~' is accepted. The case that reuses it as the next kid shows
    // that a duplicate kid is refused.
    options.authorization_keys.current = {"current.key_1~", key(1)};
    options.authorization_keys.next = {"next-key", key(2)};
    return options;
}

// The expected messages are shared by several cases, so each is defined once and the tables stay
// readable.
const std::string rule5 =
    "The default qx-pebble is only allowed for loopback listeners. Set a non-default --token "
    "before using a non-loopback listen address.";
const std::string rule7 =
    "LAN discovery requires a non-wildcard advertise endpoint. Pass --advertise "
    "<reachable-host:port> or disable discovery with --no-discovery.";
const std::string hex_rule =
    "Control bundle download token must contain exactly 64 lowercase hex characters.";
const std::string port_rule = "control_bundle_endpoint must use the same TCP port as listen.";
const std::string instance_rule =
    "relay_instance_id must be a canonical lowercase UUIDv4 when leases are required.";
const std::string key_rule =
    "current and next authorization keys must be distinct complete P-256 keys when leases are "
    "required.";

// Each case changes a fresh copy of loopback_options. The first case resets everything to the
// defaults, which is a wildcard listener with the default token, and is refused with rule5.
TEST(OptionValidation, ExposureRules) {
    const std::pair<Change, std::string> cases[] = {
        {[](ServerOptions& o) { o = ServerOptions(); }, rule5},
        {[](ServerOptions&) {}, "no exception"},
        {[](ServerOptions& o) { o.listen.host = "localhost"; }, "no exception"},
        {[](ServerOptions& o) { o.listen.host = "127.45.0.9"; }, "no exception"},
        {[](ServerOptions& o) { o.listen.host = "[::1]"; }, "no exception"},
        // A name that only looks like a loopback address may resolve to any machine.
        {[](ServerOptions& o) { o.listen.host = "127.0.0.1.example.com"; }, rule5},
        {[](ServerOptions& o) { o.listen.host = "127.evil"; }, rule5},
        {[](ServerOptions& o) {
             // A wildcard advertise address is refused while discovery is on by default.
             o.advertise = Endpoint{"0.0.0.0", 38580};
         },
         rule7},
        {[](ServerOptions& o) {
             o.advertise = Endpoint{"*", 38580};
         },
         rule7},
        {[](ServerOptions& o) {
             // The same wildcard is accepted once discovery is off, so the advertise rule applies
             // only to discovery.
             o.advertise = Endpoint{"::", 38580};
             o.discovery_enabled = false;
         },
         "no exception"},
        {[](ServerOptions& o) {
             // A wildcard listener passes only with all three settings together: a non-default
             // token, the explicit public-relay acknowledgement, and discovery turned off.
             o.listen = Endpoint{"0.0.0.0", 38580};
             o.token = "abc";
             o.allow_unsafe_public_relay = true;
             o.discovery_enabled = false;
         },
         "no exception"},
        {[](ServerOptions& o) {
             o.log_file = "relay.log";
             // Zero retained log files is allowed. Only log_max_bytes must be positive when a log
             // file is set.
             o.log_retained_files = 0;
         },
         "no exception"},
    };
    for (const auto& [change, expected] : cases) {
        ServerOptions options = loopback_options();
        change(options);
        // The listen host is printed with each failure because it tells most of these cases apart.
        EXPECT_EQ(refusal(options), expected) << options.listen.host;
    }
}

// Every case starts from bundle_and_lease_options, so each change is the only thing wrong with the
// options it checks.
TEST(OptionValidation, ControlBundleAndLeaseRules) {
    const std::string together =
        "Control bundle download endpoint and token file must be configured together.";
    const std::pair<Change, std::string> cases[] = {
        {[](ServerOptions&) {}, "no exception"},
        {[](ServerOptions& o) {
             // With no endpoint, token or file set, a TTL of 60 on its own is still refused as an
             // incomplete bundle configuration.
             o.control_bundle_endpoint.reset();
             o.control_bundle_download_token.clear();
             o.control_bundle_download_token_file.clear();
             o.control_bundle_download_ttl_seconds = 60;
         },
         together},
        {[](ServerOptions& o) { o.control_bundle_endpoint.reset(); }, together},
        {[](ServerOptions& o) { o.control_bundle_download_token.clear(); }, together},
        {[](ServerOptions& o) { o.control_bundle_download_token = std::string(63, 'e'); },
         hex_rule},
        {[](ServerOptions& o) { o.control_bundle_download_token = std::string(65, 'e'); },
         hex_rule},
        {[](ServerOptions& o) { o.control_bundle_download_token[10] = 'E'; }, hex_rule},
        {[](ServerOptions& o) { o.control_bundle_download_token[63] = 'g'; }, hex_rule},
        {[](ServerOptions& o) { o.control_bundle_endpoint->host.clear(); },
         "control_bundle_endpoint must be a reachable, non-wildcard endpoint."},
        {[](ServerOptions& o) { o.control_bundle_endpoint->port = 38581; }, port_rule},
        {[](ServerOptions& o) {
             // With listen port 0, the bundle endpoint's port 38581 is accepted. The same-port
             // rule is not applied in that case.
             o.listen.port = 0;
             o.control_bundle_endpoint->port = 38581;
         },
         "no exception"},
        {[](ServerOptions& o) { o.transport_secret.clear(); },
         "transport_secret cannot be empty when transport_encryption is enabled."},
        {[](ServerOptions& o) { o.transport_encryption = TransportEncryptionMode::disabled; },
         "Control bundle download requires transport encryption and a transport secret."},
        {[](ServerOptions& o) { o.relay_instance_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
         instance_rule},
        {[](ServerOptions& o) { o.relay_instance_id[14] = '1'; }, instance_rule},
        {[](ServerOptions& o) { o.relay_instance_id[19] = 'c'; }, instance_rule},
        {[](ServerOptions& o) { o.relay_instance_id[8] = '0'; }, instance_rule},
        {[](ServerOptions& o) { o.relay_instance_id += "0"; }, instance_rule},
        {[](ServerOptions& o) { o.authorization_keys.next.kid = "current.key_1~"; }, key_rule},
        {[](ServerOptions& o) { o.authorization_keys.current.kid.clear(); }, key_rule},
        {[](ServerOptions& o) { o.authorization_keys.current.kid = std::string(129, 'k'); },
         key_rule},
        {[](ServerOptions& o) { o.authorization_keys.next.kid = std::string(128, 'k'); },
         "no exception"},
        {[](ServerOptions& o) { o.authorization_keys.next.kid = "next key"; }, key_rule},
        {[](ServerOptions& o) { o.authorization_keys.next.kid = "next/key"; }, key_rule},
        {[](ServerOptions& o) { o.authorization_keys.next.public_key = {}; }, key_rule},
        {[](ServerOptions& o) { o.authorization_keys.current.public_key[0] = 0x02; }, key_rule},
        // Lease settings are not looked at while leases are not required.
        {[](ServerOptions& o) {
             // When leases are not required, a malformed instance id and empty keys are both
             // accepted.
             o.lease_required = false;
             o.relay_instance_id = "not-a-uuid";
             o.authorization_keys = {};
         },
         "no exception"},
    };
    // Many cases here share the same expected text, so the case index identifies which one failed.
    int index = 0;
    for (const auto& [change, expected] : cases) {
        ServerOptions options = bundle_and_lease_options();
        change(options);
        EXPECT_EQ(refusal(options), expected) << "case " << index;
        ++index;
    }
}

}  // namespace
}  // namespace brenmarlow::server
