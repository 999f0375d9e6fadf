#include "tests/support/account_console_service.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "launcher/account/http/api_response.h"
#include "protocol/authorization/statements.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::test_support {

namespace json = strict_json;

namespace {

struct Session {
    std::string id;
    std::int64_t generation = 0;
    std::string access_token;
    std::string refresh_token;
    std::int64_t access_expires_at = 0;
    std::int64_t refresh_expires_at = 0;
};

struct Device {
    std::int64_t slot_no = 0;
    std::string binding_id;
    std::string device_id;
    std::string device_name;
    std::int64_t paired_at = 0;
    std::string fingerprint = "SHA256:test";
    std::optional<authorization::P256PublicKey> public_key = {};  // set for devices that paired
};

struct Account {
    std::string id;
    std::string username;
    std::string password;
    std::int64_t generation = 0;
    Session session;
    std::vector<Device> devices;
};

struct Pairing {
    std::string id;
    std::string device_id;
    std::string device_name;
    std::string fingerprint = "SHA256:test";
    std::optional<authorization::P256PublicKey> public_key = {};  // set when a device started it
    std::string pending_handle = {};
    std::int64_t expires_at = 0;
};

// A started pairing the console approved, as the device's status poll reads it.
struct Approval {
    std::string account_id;
    Device device;
};

constexpr char pairing_code_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string pairing_code() {
    const protocol::Bytes random = protocol::random_bytes(8);
    std::string code;
    for (std::size_t i = 0; i < random.size(); ++i) {
        if (i == 4) code.push_back('-');
        code.push_back(pairing_code_alphabet[random[i] % 32]);
    }
    return code;
}

template <std::size_t Size>
std::array<std::uint8_t, Size> fixed_bytes(const std::string& text) {
    const protocol::Bytes bytes = protocol::decode_base64url_fixed(text, Size);
    std::array<std::uint8_t, Size> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

std::string token() { return protocol::random_hex_nonce() + protocol::random_hex_nonce(); }

// ECDSA P-256 over a digest, returned as r || s with s in the requested half.
authorization::P256Signature sign(EVP_PKEY* key, const authorization::Bytes32& digest,
                                  bool high_s) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
        throw std::runtime_error("test signing failed");
    }
    std::vector<unsigned char> der(length);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &length, digest.data(), digest.size()) != 1) {
        throw std::runtime_error("test signing failed");
    }
    const unsigned char* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)), ECDSA_SIG_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> order(BN_new(), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> half(BN_new(), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> s(BN_dup(ECDSA_SIG_get0_s(sig.get())), BN_free);
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
        EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
    EC_GROUP_get_order(group.get(), order.get(), nullptr);
    BN_rshift1(half.get(), order.get());
    const bool is_high = BN_cmp(s.get(), half.get()) > 0;
    if (is_high != high_s) {
        BN_sub(s.get(), order.get(), s.get());
    }
    authorization::P256Signature out{};
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32);
    BN_bn2binpad(s.get(), out.data() + 32, 32);
    return out;
}

json::Value credentials_data(const Account& a) {
    const Session& s = a.session;
    return json::Members{{"account_id", a.id},
                         {"username", a.username},
                         {"status", "active"},
                         {"must_change_password", false},
                         {"base_device_limit", 20},
                         {"extra_device_limit", 0},
                         {"device_limit", 20},
                         {"session_id", s.id},
                         {"session_generation", s.generation},
                         {"access_expires_at", s.access_expires_at},
                         {"refresh_expires_at", s.refresh_expires_at},
                         {"access_token", s.access_token},
                         {"refresh_token", s.refresh_token}};
}

json::Value device_data(const Device& d) {
    return json::Members{{"slot_no", d.slot_no},         {"binding_id", d.binding_id},
                         {"device_id", d.device_id},     {"device_name", d.device_name},
                         {"fingerprint", d.fingerprint}, {"online", "online"},
                         {"paired_at", d.paired_at}};
}

// Thrown inside a handler to answer with an error object.
struct ServiceError {
    std::string code;
};

const std::string& text(const json::Members& m, std::string_view name) {
    return account::json_string(json::require_member(m, name, "request"), name);
}

}  // namespace

struct AccountConsoleService::State {
    AccountServiceDouble& service;
    std::function<std::int64_t()> clock;
    mutable std::mutex mutex;
    std::condition_variable released;
    std::int64_t access_lifetime = 900;
    std::int64_t refresh_lifetime = 86400;
    std::map<std::string, Account> accounts;  // by username
    std::map<std::string, Pairing> pairings;  // by code
    std::map<std::string, Approval> approvals;  // by pending handle
    std::map<std::string, int> revoked_bindings;
    LeaseMutation host_lease;
    std::int64_t pairing_lifetime = 300;
    std::map<std::string, std::vector<ConsoleErrorFault>> faults;
    std::map<std::string, std::function<void(json::Value&)>> hooks;
    std::map<std::string, std::size_t> call_counts;
    std::map<std::string, std::string> last_requests;
    LeaseMutation lease;
    bool other_session = false;
    bool hold = false;
    std::size_t held = 0;
    bool stopping = false;
    std::map<std::string, int> replaced_tokens;

    State(AccountServiceDouble& s, std::function<std::int64_t()> c)
        : service(s), clock(std::move(c)) {}

    void issue_tokens(Account& a, std::int64_t now) {
        a.session.access_token = token();
        a.session.refresh_token = token();
        a.session.access_expires_at = now + access_lifetime;
        a.session.refresh_expires_at = now + refresh_lifetime;
    }

    void new_session(Account& a, std::int64_t now) {
        a.session.id = protocol::random_uuid_v4();
        a.session.generation = ++a.generation;
        issue_tokens(a, now);
    }

    // The account whose active session holds this access token; a token of an older session of
    // that account is SESSION_REPLACED, an unknown or expired one SESSION_EXPIRED.
    Account& by_access_token(const std::string& value, std::int64_t now) {
        for (auto& [name, a] : accounts) {
            if (a.session.access_token == value) {
                if (now >= a.session.access_expires_at) {
                    throw ServiceError{"SESSION_EXPIRED"};
                }
                return a;
            }
        }
        throw ServiceError{replaced_tokens.count(value) != 0 ? "SESSION_REPLACED"
                                                             : "SESSION_EXPIRED"};
    }

    json::Value operation(const std::string& path, const json::Members& m,
                          const ServiceRequest& request, std::int64_t now,
                          std::unique_lock<std::mutex>& lock) {
        if (path == "/api/v1/auth/register" || path == "/api/v1/auth/login") {
            const std::string& name = text(m, "username");
            auto found = accounts.find(name);
            if (path.ends_with("register")) {
                if (found != accounts.end()) {
                    throw ServiceError{"USERNAME_TAKEN"};
                }
                found =
                    accounts
                        .emplace(
                            name,
                            Account{
                                protocol::random_uuid_v4(), name, text(m, "password"), 0, {}, {}})
                        .first;
            } else if (found == accounts.end() || found->second.password != text(m, "password")) {
                throw ServiceError{"INVALID_CREDENTIALS"};
            }
            Account& a = found->second;
            if (!a.session.access_token.empty()) {
                replaced_tokens[a.session.access_token] = 1;
            }
            new_session(a, now);
            return credentials_data(a);
        }
        if (path == "/api/v1/auth/refresh") {
            const std::string& value = text(m, "refresh_token");
            for (auto& [name, a] : accounts) {
                if (a.session.refresh_token == value && now < a.session.refresh_expires_at) {
                    ++held;
                    released.wait(lock, [&] { return !hold || stopping; });
                    --held;
                    issue_tokens(a, clock());
                    json::Value data = credentials_data(a);
                    if (std::exchange(other_session, false)) {
                        data.as_object()[7].second = protocol::random_uuid_v4();
                    }
                    return data;
                }
            }
            throw ServiceError{"SESSION_EXPIRED"};
        }
        if (path.starts_with("/api/v1/devices/pairing/start") ||
            path.starts_with("/api/v1/devices/pairing/status") ||
            path.starts_with("/api/v1/devices/host-lease")) {
            return device_operation(path, m, request, now);
        }
        Account& a = by_access_token(text(m, "access_token"), now);
        if (path == "/api/v1/auth/session/check") {
            return json::Members{{"account_id", a.id},
                                 {"session_id", a.session.id},
                                 {"session_generation", a.session.generation},
                                 {"must_change_password", false}};
        }
        if (path == "/api/v1/account/summary") {
            return json::Members{
                {"account_id", a.id},      {"username", a.username},
                {"status", "active"},      {"used", static_cast<std::int64_t>(a.devices.size())},
                {"base_device_limit", 20}, {"extra_device_limit", 0},
                {"device_limit", 20}};
        }
        if (path == "/api/v1/auth/change-password") {
            a.password = text(m, "new_password");
            a.session = Session{};
            return json::Members{{"changed", true}, {"relogin_required", true}};
        }
        if (path == "/api/v1/auth/logout") {
            a.session = Session{};
            return json::Members{{"logged_out", true}};
        }
        if (path == "/api/v1/devices/list") {
            json::Array devices;
            for (const Device& d : a.devices) {
                devices.push_back(device_data(d));
            }
            return json::Members{{"used", static_cast<std::int64_t>(a.devices.size())},
                                 {"limit", 20},
                                 {"devices", std::move(devices)}};
        }
        if (path == "/api/v1/devices/pairing/inspect" ||
            path == "/api/v1/devices/pairing/approve") {
            const auto found = pairings.find(text(m, "pairing_code"));
            if (found == pairings.end()) {
                throw ServiceError{"PAIRING_NOT_FOUND"};
            }
            const Pairing& p = found->second;
            if (path.ends_with("inspect")) {
                return json::Members{{"pairing_id", p.id},
                                     {"device_id", p.device_id},
                                     {"device_name", p.device_name},
                                     {"fingerprint", p.fingerprint},
                                     {"expires_at", now + 600}};
            }
            if (text(m, "pairing_id") != p.id) {
                throw ServiceError{"PAIRING_NOT_FOUND"};
            }
            a.devices.push_back({static_cast<std::int64_t>(a.devices.size()) + 1,
                                 protocol::random_uuid_v4(), p.device_id, p.device_name, now,
                                 p.fingerprint, p.public_key});
            if (!p.pending_handle.empty()) {
                approvals[p.pending_handle] = Approval{a.id, a.devices.back()};
            }
            pairings.erase(found);
            return device_data(a.devices.back());
        }
        if (path == "/api/v1/devices/remove") {
            const std::string& binding = text(m, "binding_id");
            const auto gone =
                std::erase_if(a.devices, [&](const Device& d) { return d.binding_id == binding; });
            if (gone == 0) {
                throw ServiceError{"DEVICE_NOT_FOUND"};
            }
            revoked_bindings[binding] = 1;
            return json::Members{{"removed", true}};
        }
        if (path == "/api/v1/devices/control-lease") {
            return control_lease(a, m, now);
        }
        throw ServiceError{"NOT_FOUND"};
    }

    // Key id, times and signature of a lease as `mutation` bends them; `signing_input` builds
    // the bytes the authorization key signs once the other fields are set.
    template <typename Lease, typename SigningInput>
    void stamp(Lease& l, const LeaseMutation& mutation, std::int64_t now,
               SigningInput signing_input) const {
        const ServiceKeys& keys = service.keys();
        l.kid = mutation.kid.value_or(mutation.next_key ? keys.next_authorization.key_id
                                                        : keys.current_authorization.key_id);
        const std::int64_t issued = now + mutation.issue_skew_seconds;
        l.issued_at = static_cast<std::uint64_t>(issued);
        l.expires_at =
            static_cast<std::uint64_t>(mutation.expires_at.value_or(issued + mutation.lifetime_seconds));
        l.min_agent_protocol = mutation.min_agent_protocol;
        EVP_PKEY* signer = mutation.next_key ? keys.next_authorization_private.get()
                                             : keys.current_authorization_private.get();
        l.signature = sign(signer, authorization::signing_input_digest(signing_input(l)),
                           mutation.high_s);
        if (mutation.bad_signature) {
            l.signature[5] ^= 0x01;
        }
    }

    static std::int64_t envelope_timestamp(const ServiceRequest& request) {
        const json::Value outer = json::parse(request.outer_json, {24576, 4, 16384, 32, 16});
        return account::json_integer(json::require_member(outer.as_object(), "timestamp", "outer"),
                                     "timestamp");
    }

    static void require_signature(const authorization::P256PublicKey& key,
                                  const protocol::Bytes& statement, const std::string& signature) {
        if (!authorization::verify_p256_signature(
                key, authorization::signing_input_digest(statement),
                fixed_bytes<64>(signature))) {
            throw ServiceError{"DEVICE_SIGNATURE_INVALID"};
        }
    }

    // Pairing start, pairing status and host lease: signed by the device key, no access token.
    json::Value device_operation(const std::string& path, const json::Members& m,
                                 const ServiceRequest& request, std::int64_t now) {
        if (path == "/api/v1/devices/pairing/status") {
            const std::string& handle = text(m, "pending_handle");
            if (const auto approved = approvals.find(handle); approved != approvals.end()) {
                const Device& d = approved->second.device;
                return json::Members{{"state", "approved"},
                                     {"slot_no", d.slot_no},
                                     {"binding_id", d.binding_id},
                                     {"account_id", approved->second.account_id},
                                     {"device_id", d.device_id},
                                     {"device_name", d.device_name},
                                     {"fingerprint", d.fingerprint},
                                     {"paired_at", d.paired_at}};
            }
            for (const auto& [code, p] : pairings) {
                if (p.pending_handle == handle && p.device_id == text(m, "device_id")) {
                    if (now >= p.expires_at) {
                        throw ServiceError{"PAIRING_CODE_EXPIRED"};
                    }
                    return json::Members{{"state", "pending"}, {"expires_at", p.expires_at}};
                }
            }
            throw ServiceError{"PAIRING_CODE_INVALID"};
        }
        if (path == "/api/v1/devices/pairing/start") {
            authorization::PairingStartStatement statement;
            statement.request_id = request.request_id;
            statement.timestamp = envelope_timestamp(request);
            statement.device_id = text(m, "device_id");
            statement.device_public_key = fixed_bytes<65>(text(m, "device_public_key"));
            statement.device_name = text(m, "device_name");
            statement.agent_build = text(m, "agent_build");
            statement.client_nonce = fixed_bytes<32>(text(m, "client_nonce"));
            require_signature(statement.device_public_key,
                              authorization::encode_pairing_start_statement(statement),
                              text(m, "device_signature"));
            const protocol::Bytes digest = protocol::sha256(statement.device_public_key);
            Pairing pairing{protocol::random_uuid_v4(),
                            statement.device_id,
                            statement.device_name,
                            protocol::encode_base64url(protocol::ByteView(digest).first(10)),
                            statement.device_public_key,
                            protocol::encode_base64url(protocol::random_bytes(32)),
                            now + pairing_lifetime};
            const std::string code = pairing_code();
            pairings[code] = pairing;
            return json::Members{{"pairing_id", pairing.id},
                                 {"device_id", pairing.device_id},
                                 {"pairing_code", code},
                                 {"pending_handle", pairing.pending_handle},
                                 {"fingerprint", pairing.fingerprint},
                                 {"expires_at", pairing.expires_at}};
        }
        authorization::HostLeaseRequestStatement statement;
        statement.request_id = request.request_id;
        statement.timestamp = envelope_timestamp(request);
        statement.device_id = text(m, "device_id");
        statement.binding_id = text(m, "binding_id");
        statement.relay_instance_id = text(m, "relay_instance_id");
        statement.agent_build = text(m, "agent_build");
        statement.client_nonce = fixed_bytes<32>(text(m, "client_nonce"));
        if (revoked_bindings.count(statement.binding_id) != 0) {
            throw ServiceError{"DEVICE_REVOKED"};
        }
        const Account* owner = nullptr;
        const Device* device = nullptr;
        for (const auto& [name, a] : accounts) {
            for (const Device& d : a.devices) {
                if (d.binding_id == statement.binding_id && d.device_id == statement.device_id) {
                    owner = &a;
                    device = &d;
                }
            }
        }
        if (device == nullptr || !device->public_key) {
            throw ServiceError{"DEVICE_NOT_FOUND"};
        }
        require_signature(*device->public_key,
                          authorization::encode_host_lease_request_statement(statement),
                          text(m, "device_signature"));
        authorization::HostLease l;
        l.lease_id = protocol::random_uuid_v4();
        l.account_id = owner->id;
        l.device_id = device->device_id;
        l.binding_id = device->binding_id;
        const protocol::Bytes key_digest = protocol::sha256(*device->public_key);
        std::copy(key_digest.begin(), key_digest.end(), l.device_pubkey_sha256.begin());
        l.relay_instance_id = statement.relay_instance_id;
        stamp(l, host_lease, now, authorization::host_lease_signing_input);
        json::Members lease_json{
            {"protocol", static_cast<std::int64_t>(l.protocol)},
            {"kid", l.kid},
            {"lease_id", l.lease_id},
            {"account_id", l.account_id},
            {"device_id", l.device_id},
            {"binding_id", l.binding_id},
            {"device_pubkey_sha256", protocol::encode_base64url(l.device_pubkey_sha256)},
            {"relay_instance_id", l.relay_instance_id},
            {"issued_at", static_cast<std::int64_t>(l.issued_at)},
            {"expires_at", static_cast<std::int64_t>(l.expires_at)},
            {"min_agent_protocol", static_cast<std::int64_t>(l.min_agent_protocol)},
            {"signature", protocol::encode_base64url(l.signature)}};
        return json::Members{{"lease", std::move(lease_json)}};
    }

    json::Value control_lease(const Account& a, const json::Members& m, std::int64_t now) {
        const std::string& device_id = text(m, "device_id");
        const auto device = std::find_if(a.devices.begin(), a.devices.end(),
                                         [&](const Device& d) { return d.device_id == device_id; });
        if (device == a.devices.end()) {
            throw ServiceError{"DEVICE_NOT_FOUND"};
        }
        authorization::ControlLease l;
        l.lease_id = protocol::random_uuid_v4();
        l.account_id = a.id;
        l.device_id = device_id;
        l.binding_id = device->binding_id;
        l.active_session_id = a.session.id;
        l.session_generation = static_cast<std::uint64_t>(a.session.generation);
        const protocol::Bytes key =
            protocol::decode_base64url_fixed(text(m, "control_ephemeral_public_key"), 65);
        std::copy(key.begin(), key.end(), l.control_ephemeral_public_key.begin());
        l.capability_mask = static_cast<std::uint64_t>(
            account::json_integer(json::require_member(m, "capability_mask", "request"), "mask"));
        l.relay_instance_id = text(m, "relay_instance_id");
        l.min_control_protocol = lease.min_control_protocol;
        stamp(l, lease, now, authorization::control_lease_signing_input);
        json::Members lease_json{
            {"protocol", static_cast<std::int64_t>(l.protocol)},
            {"kid", l.kid},
            {"lease_id", l.lease_id},
            {"account_id", l.account_id},
            {"device_id", l.device_id},
            {"binding_id", l.binding_id},
            {"active_session_id", l.active_session_id},
            {"session_generation", static_cast<std::int64_t>(l.session_generation)},
            {"control_ephemeral_public_key",
             protocol::encode_base64url(l.control_ephemeral_public_key)},
            {"capability_mask", static_cast<std::int64_t>(l.capability_mask)},
            {"relay_instance_id", l.relay_instance_id},
            {"issued_at", static_cast<std::int64_t>(l.issued_at)},
            {"expires_at", static_cast<std::int64_t>(l.expires_at)},
            {"min_control_protocol", static_cast<std::int64_t>(l.min_control_protocol)},
            {"min_agent_protocol", static_cast<std::int64_t>(l.min_agent_protocol)},
            {"signature", protocol::encode_base64url(l.signature)}};
        return json::Members{{"control_lease", std::move(lease_json)}};
    }

    HandlerResult answer(const std::string& path, const ServiceRequest& request) {
        std::unique_lock lock(mutex);
        ++call_counts[path];
        last_requests[path] = request.inner_json;
        const std::int64_t now = clock();
        auto error = [&](const std::string& code, std::int64_t time, int status,
                         std::optional<std::int64_t> retry, const std::string& message) {
            json::Members e{{"code", code}, {"message", message}};
            if (retry) {
                e.emplace_back("retry_after_sec", *retry);
            }
            json::Members answer{{"ok", false},
                                 {"request_id", request.request_id},
                                 {"server_time", time},
                                 {"error", std::move(e)}};
            return HandlerResult{status, json::serialize(json::Value(std::move(answer)))};
        };
        if (auto found = faults.find(path); found != faults.end() && !found->second.empty()) {
            ConsoleErrorFault fault = found->second.front();
            if (!fault.always) {
                found->second.erase(found->second.begin());
            }
            return error(fault.code, fault.server_time.value_or(now), fault.status,
                         fault.retry_after_sec, fault.message);
        }
        try {
            const json::Value inner = json::parse(request.inner_json, {16384, 8, 8192, 128, 64});
            json::Value data = operation(path, inner.as_object(), request, now, lock);
            if (auto hook = hooks.find(path); hook != hooks.end()) {
                hook->second(data);
            }
            return {200, ok_answer(request, clock(), json::serialize(data))};
        } catch (const ServiceError& e) {
            return error(e.code, now, 401, std::nullopt, "Refused.");
        }
    }
};

AccountConsoleService::AccountConsoleService(AccountServiceDouble& service,
                                             std::function<std::int64_t()> clock)
    : state_(std::make_shared<State>(service, std::move(clock))) {
    for (const char* path :
         {"/api/v1/auth/register", "/api/v1/auth/login", "/api/v1/auth/refresh",
          "/api/v1/auth/session/check", "/api/v1/auth/change-password", "/api/v1/auth/logout",
          "/api/v1/account/summary", "/api/v1/devices/list", "/api/v1/devices/pairing/inspect",
          "/api/v1/devices/pairing/approve", "/api/v1/devices/remove",
          "/api/v1/devices/control-lease", "/api/v1/devices/pairing/start",
          "/api/v1/devices/pairing/status", "/api/v1/devices/host-lease"}) {
        service.handle(path,
                       [state = state_, p = std::string(path)](const ServiceRequest& request) {
                           return state->answer(p, request);
                       });
    }
}

AccountConsoleService::~AccountConsoleService() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->released.notify_all();
}

void AccountConsoleService::set_token_lifetimes(std::int64_t access_seconds,
                                                std::int64_t refresh_seconds) {
    std::lock_guard lock(state_->mutex);
    state_->access_lifetime = access_seconds;
    state_->refresh_lifetime = refresh_seconds;
}

std::string AccountConsoleService::seed_pairing(const std::string& code,
                                                const std::string& device_id,
                                                const std::string& device_name) {
    std::lock_guard lock(state_->mutex);
    Pairing pairing{protocol::random_uuid_v4(), device_id, device_name};
    state_->pairings[code] = pairing;
    return pairing.id;
}

void AccountConsoleService::fail(const std::string& path, ConsoleErrorFault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults[path].push_back(std::move(fault));
}

void AccountConsoleService::edit_data(const std::string& path,
                                      std::function<void(json::Value&)> hook) {
    std::lock_guard lock(state_->mutex);
    state_->hooks[path] = std::move(hook);
}

void AccountConsoleService::mutate_leases(LeaseMutation mutation) {
    std::lock_guard lock(state_->mutex);
    state_->lease = std::move(mutation);
}

void AccountConsoleService::mutate_host_leases(LeaseMutation mutation) {
    std::lock_guard lock(state_->mutex);
    state_->host_lease = std::move(mutation);
}

void AccountConsoleService::set_pairing_lifetime(std::int64_t seconds) {
    std::lock_guard lock(state_->mutex);
    state_->pairing_lifetime = seconds;
}

void AccountConsoleService::refresh_names_other_session() {
    std::lock_guard lock(state_->mutex);
    state_->other_session = true;
}

void AccountConsoleService::hold_refreshes() {
    std::lock_guard lock(state_->mutex);
    state_->hold = true;
}

void AccountConsoleService::release_refreshes() {
    {
        std::lock_guard lock(state_->mutex);
        state_->hold = false;
    }
    state_->released.notify_all();
}

std::size_t AccountConsoleService::held_refreshes() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

std::size_t AccountConsoleService::calls(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->call_counts.find(path);
    return found == state_->call_counts.end() ? 0 : found->second;
}

json::Value AccountConsoleService::last_request(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    return json::parse(state_->last_requests.at(path), {16384, 8, 8192, 128, 64});
}

}  // namespace brenmarlow::test_support
