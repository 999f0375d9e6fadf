// A new agent identity pairs with an account, keeps its binding and gets verified host leases, all
// in a throwaway machine root with the account double on 127.0.0.1 in this process.

#include <gtest/gtest.h>

#include "agent_service/binding/agent_binding_store.h"
#include "agent_service/device_api/agent_device_api_client.h"
#include "agent_common/identity/persistent_device_identity.h"
#include "account/account_api_client.h"
#include "tests/agent_service/device_api/device_world.h"
#include "tests/support/account_console_service.h"
#include "tests/support/throwaway_root.h"
#include "tests/support/test_support.h"

namespace brenmarlow::account::testing {
namespace {

namespace fs = std::filesystem;

// Lists a folder's entry names, used to show that only the expected file exists.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(AgentPairingEndToEnd, ANewIdentityPairsKeepsItsBindingAndGetsVerifiedLeases) {
    test_support::ThrowawayRoot root;
    test_support::AccountServiceDouble service;
    test_support::AccountConsoleService console(service, system_unix_seconds);
    // The double's CA certificate is written inside the root, and the release config written next
    // names it.
    const fs::path ca = root.write_file(root.root() / "etc" / "brenmarlow" / "account-ca.pem",
                                        service.ca_pem(), 0644);
    root.write_release_config(service.settings_text(ca.string()));
    test_support::bypass_http_proxies();
    // The root's variables stay set for the whole test, so default paths such as the identity and
    // binding locations resolve inside it.
    const test_support::ScopedEnvironment environment(root.variables());

    // Built only after the root's config and environment are in place.
    const ReleaseConfig config = build_release_config();
    AgentDeviceApiClient agent(config, std::string(agent_service_build));
    AccountApiClient console_client(config, std::string(control_build_identifier));

    // The identity must be newly created, and both of its files must lie inside the throwaway
    // root.
    identity::PersistentDeviceIdentity identity =
        identity::PersistentDeviceIdentity::load_or_create(identity::agent_identity_options());
    ASSERT_TRUE(identity.created());
    root.require_inside(identity.device_id_path());
    root.require_inside(identity.key_path());

    // The agent shows its code; the operator signs in and approves it.
    const PairingStartResult started = agent.start_pairing(identity, "Front desk");
    const std::string token =
        console_client.register_account("owner", "correct horse battery").access_token;
    const PairingPreview preview = console_client.inspect_pairing(token, started.pairing_code);
    EXPECT_EQ(preview.device_id, identity.device_id());
    // The operator sees the same fingerprint that device_fingerprint derives from the agent's
    // public key.
    EXPECT_EQ(preview.fingerprint, device_fingerprint(identity.public_key()));
    console_client.approve_pairing(token, preview.pairing_id, started.pairing_code);

    const PairingStatusResult status =
        agent.pairing_status(identity.device_id(), started.pending_handle);
    ASSERT_EQ(status.state, PairingState::approved);
    // The binding is written from the approved status plus the agent's own device id, then read
    // back unchanged.
    const binding::AgentBinding paired{status.approved->account_id, identity.device_id(),
                                       status.approved->binding_id};
    binding::write_binding_file(binding::binding_root(), paired);
    EXPECT_EQ(binding::load_binding(binding::binding_root()), paired);
    const fs::path authorization = root.program_data() / "Authorization";
    EXPECT_EQ(names_in(authorization), std::vector<std::string>{"binding.v1"});

    // A renewal keeps the binding's lease id.
    std::set<std::string> lease_ids;
    // Each lease's signature is also checked directly against the double's current authorization
    // key. Two renewals must share one lease id.
    for (int i = 0; i < 2; ++i) {
        const HostLeaseResult lease = agent.host_lease(identity, paired.binding_id);
        EXPECT_EQ(lease.lease.account_id, paired.account_id);
        EXPECT_TRUE(authorization::verify_p256_signature(
            service.keys().current_authorization.public_key,
            authorization::signing_input_digest(authorization::host_lease_signing_input(lease.lease)),
            lease.lease.signature));
        lease_ids.insert(lease.lease.lease_id);
    }
    EXPECT_EQ(lease_ids.size(), 1U);

    // Bad inputs are refused before anything is sent or written.
    const std::size_t sent = service.requests().size();
    const std::string short_handle = protocol::encode_base64url(protocol::Bytes(15, 1));
    struct Case {
        std::function<void()> call;
        std::string error;
    };
    // Each input fails its local check: an empty name, a malformed device id, a 15-byte handle, a
    // binding id with an extra character, or an upper-case device id in the binding.
    const std::vector<Case> cases{
        {[&] { agent.start_pairing(identity, ""); }, "Agent device name is invalid."},
        {[&] { agent.pairing_status("not-an-id", started.pending_handle); },
         "Pairing status device_id is not a canonical UUIDv4."},
        {[&] { agent.pairing_status(identity.device_id(), short_handle); },
         "Pairing pending handle has an invalid length."},
        {[&] { agent.host_lease(identity, paired.binding_id + "x"); },
         "Host lease binding_id is not a canonical UUIDv4."},
        {[&] {
             binding::write_binding_file(binding::binding_root(),
                                         {paired.account_id, "DEVICE", paired.binding_id});
         },
         "Agent binding contains a non-canonical UUIDv4."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test_support::error_of<std::exception>(c.call), c.error);
    }
    // Nothing was sent, and the binding file on disk is still the first one.
    EXPECT_EQ(service.requests().size(), sent);
    EXPECT_EQ(names_in(authorization), std::vector<std::string>{"binding.v1"});
    EXPECT_EQ(binding::load_binding(binding::binding_root()), paired);

    // Once the operator removes the device, its leases stop and the binding goes.
    console_client.remove_device(token, paired.binding_id);
    try {
        agent.host_lease(identity, paired.binding_id);
        ADD_FAILURE() << "a removed device got a lease";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.code(), "DEVICE_REVOKED");
    }
    // Once the file is removed, load_binding finds no binding.
    binding::remove_binding_file(binding::binding_root());
    EXPECT_EQ(binding::load_binding(binding::binding_root()), std::nullopt);
}

}  // namespace
}  // namespace brenmarlow::account::testing
