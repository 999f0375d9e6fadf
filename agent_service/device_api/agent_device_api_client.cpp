/*
 * Sends the agent's three account-service requests through one retrying path and checks what comes
 * back. Each operation hands call() a builder that makes the request members for a given request
 * id and timestamp. call() adds the agent metadata, then seals and sends the body on the transport
 * that transport_for_call() picks. On one clock-skew refusal it stores a new offset and rebuilds
 * the body once. Answers go to the message parsers while WipedAnswer clears their data, and
 * cancel() marks the transport so the next call takes a fresh one from the factory.
 */
#include "agent_service/device_api/agent_device_api_client.h"

#include <stdexcept>
#include <utility>

#include "account/http/curl_http_transport.h"
#include "account/http/envelope.h"
#include "protocol/crypto/crypto.h"

namespace brenmarlow::account {

namespace json = strict_json;

namespace {

constexpr std::string_view unexpected_type = "Agent API returned an unexpected content type.";
constexpr std::string_view offset_out_of_bound =
    "Agent API clock offset is outside the accepted bound.";

// Clears the request members when an attempt ends, whether exchange_sealed_request returns or
// throws.
struct WipedMembers {
    json::Members members;
    ~WipedMembers() { wipe_json_members(members); }
};

// The answer's data holds codes and handles; it is wiped whatever its reader decides.
struct WipedAnswer {
    AccountApiResponse answer;
    ~WipedAnswer() { wipe_json_value(answer.data); }
};

// Copies 32 random bytes into a fixed array and wipes the temporary vector. The builders call this
// inside the lambda, so the retry after a clock-skew answer also gets a new nonce.
authorization::Bytes32 fresh_nonce() {
    protocol::Bytes bytes = protocol::random_bytes(32);
    authorization::Bytes32 nonce{};
    std::copy(bytes.begin(), bytes.end(), nonce.begin());
    protocol::secure_wipe(bytes);
    return nonce;
}

// A null transport gives an empty factory, which the main constructor then refuses. Otherwise the
// factory returns the same transport every time, so the replacement after cancel() is the
// cancelled transport again.
HttpTransportFactory shared_transport(std::shared_ptr<IHttpTransport> transport) {
    if (!transport) {
        return {};
    }
    return [transport = std::move(transport)] { return transport; };
}

// Captures origin and CA file by value, so the factory outlives the config it was built from; each
// invocation makes a new CurlHttpTransport.
HttpTransportFactory curl_transports(const ReleaseConfig& config) {
    return [origin = config.account_api_origin, ca_file = config.account_api_ca_file] {
        return std::make_shared<CurlHttpTransport>(origin, CurlHttpTransportOptions{ca_file, {}});
    };
}

}  // namespace

// The members come in by value, so the refusal path can wipe the body itself before throwing. For
// example, a pairing-status body of device_id and pending_handle leaves with four members.
json::Members add_agent_api_metadata(json::Members members, std::string_view agent_build) {
    if (json::find_member(members, "agent_protocol") != nullptr ||
        json::find_member(members, "agent_build") != nullptr) {
        wipe_json_members(members);
        throw std::invalid_argument("Agent API metadata cannot be overridden.");
    }
    members.emplace_back("agent_protocol", 1);
    members.emplace_back("agent_build", std::string(agent_build));
    return members;
}

// config is copied into the delegate, not moved, because curl_transports reads it in the same
// argument list.
AgentDeviceApiClient::AgentDeviceApiClient(ReleaseConfig config, std::string agent_build)
    : AgentDeviceApiClient(config, curl_transports(config), std::move(agent_build)) {
    // The first transport is made now so that a bad origin fails at construction.
    transport_ = transports_();
}

AgentDeviceApiClient::AgentDeviceApiClient(ReleaseConfig config,
                                           std::shared_ptr<IHttpTransport> transport,
                                           std::string agent_build, UnixClock clock)
    : AgentDeviceApiClient(std::move(config), shared_transport(std::move(transport)),
                           std::move(agent_build), std::move(clock)) {}

AgentDeviceApiClient::AgentDeviceApiClient(ReleaseConfig config, HttpTransportFactory transports,
                                           std::string agent_build, UnixClock clock)
    : config_(std::move(config)),
      transports_(std::move(transports)),
      agent_build_(std::move(agent_build)),
      clock_(clock ? std::move(clock) : UnixClock(system_unix_seconds)) {
    // An empty factory is refused before any call; a null shared transport also arrives here as an
    // empty factory.
    if (!transports_) {
        throw std::invalid_argument("Agent API transport is required.");
    }
    require_agent_text(agent_build_, "Agent build");
}

// Waits for any call in progress, network exchange included, because the offset is only read and
// written under call_mutex_.
std::int64_t AgentDeviceApiClient::clock_offset_seconds() const {
    std::lock_guard lock(call_mutex_);
    return clock_offset_seconds_;
}

void AgentDeviceApiClient::cancel() noexcept {
    std::lock_guard lock(transport_mutex_);
    // With no transport made yet there is no request in flight, so the flag stays clear.
    if (transport_) {
        transport_->cancel();
        replace_transport_ = true;
    }
}

std::shared_ptr<IHttpTransport> AgentDeviceApiClient::transport_for_call() {
    std::lock_guard lock(transport_mutex_);
    // The flag is cleared before the null check, so a factory that returns null throws and leaves
    // transport_ empty, and the next call asks the factory again.
    if (!transport_ || replace_transport_) {
        transport_ = transports_();
        replace_transport_ = false;
        if (!transport_) {
            throw std::invalid_argument("Agent API transport is required.");
        }
    }
    return transport_;
}

AccountApiResponse AgentDeviceApiClient::call(std::string_view path, const BodyBuilder& builder) {
    // Paths of 1 to 256 bytes and a non-empty builder are accepted.
    if (path.empty() || path.size() > 256 || !builder) {
        throw std::invalid_argument("Agent API call context is invalid.");
    }
    std::lock_guard lock(call_mutex_);
    // Both attempts use one transport, so a cancel also ends a pending retry.
    const std::shared_ptr<IHttpTransport> transport = transport_for_call();
    // Makes at most two attempts: attempt 1 runs only after attempt 0 got a clock-skew answer that
    // yielded an offset.
    for (int attempt = 0;; ++attempt) {
        const std::string request_id = generate_request_id();
        // The stored offset carries across calls: with an offset of 30 and a local clock of 1000,
        // the timestamp sent is 1030.
        const std::int64_t timestamp = clock_() + clock_offset_seconds_;
        // The builder runs again on each attempt, so a retry is a newly built and newly signed
        // body, not a resent one.
        WipedMembers owned{builder(request_id, timestamp)};
        owned.members = add_agent_api_metadata(std::move(owned.members), agent_build_);
        try {
            return exchange_sealed_request(*transport, config_.current_http_envelope_key, path,
                                           owned.members, request_id, timestamp,
                                           unexpected_type);
        } catch (const ApiException& e) {
            if (attempt > 0) {
                throw;
            }
            // Any ApiException that is not a clock-skew answer propagates at once, and other
            // exception types are not caught at all. The new offset replaces the stored one rather
            // than adding to it.
            const std::optional<std::int64_t> offset =
                clock_skew_offset(e, clock_(), offset_out_of_bound);
            if (!offset) {
                throw;
            }
            clock_offset_seconds_ = *offset;
        }
    }
}

PairingStartResult AgentDeviceApiClient::start_pairing(
    const identity::PersistentDeviceIdentity& identity, std::string device_name) {
    require_agent_text(device_name, "Agent device name");
    WipedAnswer reply{call(pairing_start_path, [&](const std::string& request_id,
                                                   std::int64_t timestamp) {
        return build_pairing_start_request(identity, device_name, agent_build_, request_id,
                                           timestamp, fresh_nonce());
    })};
    PairingStartResult result =
        parse_pairing_start_response(reply.answer.data, reply.answer.server_time);
    // The answer must name this identity's device id and the fingerprint recomputed from its
    // public key. On a mismatch the code and handle are wiped and nothing is returned.
    if (result.device_id != identity.device_id() ||
        result.fingerprint != device_fingerprint(identity.public_key())) {
        result.wipe_secrets();
        throw std::invalid_argument("Pairing response does not match this Agent identity.");
    }
    return result;
}

PairingStatusResult AgentDeviceApiClient::pairing_status(std::string device_id,
                                                         std::string pending_handle) {
    // Declared before the checks, so the handle is wiped even when require_uuid or
    // require_pending_handle throws.
    struct WipedHandle {
        std::string& handle;
        ~WipedHandle() { protocol::secure_wipe(handle); }
    } wiped{pending_handle};
    require_uuid(device_id, "Pairing status device_id");
    require_pending_handle(pending_handle);
    // The status body is not signed, so the builder ignores the request id and timestamp.
    WipedAnswer reply{call(pairing_status_path, [&](const std::string&, std::int64_t) {
        return build_pairing_status_request(device_id, pending_handle);
    })};
    return parse_pairing_status_response(reply.answer.data, reply.answer.server_time);
}

HostLeaseResult AgentDeviceApiClient::host_lease(const identity::PersistentDeviceIdentity& identity,
                                                 std::string binding_id) {
    require_uuid(binding_id, "Host lease binding_id");
    WipedAnswer reply{call(host_lease_path, [&](const std::string& request_id,
                                                std::int64_t timestamp) {
        // The relay instance comes from the release config, the same value the lease parser later
        // requires in the answer.
        return build_host_lease_request(identity, binding_id, config_.central_relay_instance_id,
                                        agent_build_, request_id, timestamp, fresh_nonce());
    })};
    // The parser binds the lease to this identity's key and device id, the requested binding and
    // the configured relay instance, then verifies its signature.
    return parse_host_lease_response(reply.answer.data, config_, identity.public_key(),
                                     identity.device_id(), binding_id, reply.answer.server_time);
}

}  // namespace brenmarlow::account
