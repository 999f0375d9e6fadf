/*
 * Stands in for the account console behind a service double: every account path is routed to one
 * shared State, which runs the real AccountRules on an in-memory database and lets tests bend the
 * answers. Before a request reaches the rules, State counts it, stores its body and may answer
 * instead with a queued fault. Refresh requests can be held until released. After the rules
 * answer, a one-shot session id swap and a per-path hook can edit successful data. Leases are
 * signed by MutatingLeaseSigner, whose per-kind mutation can change ids, keys, times, the half S
 * falls in, or one signature bit.
 */
#include "tests/support/account_console_service.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "local_account/account_rules.h"

namespace brenmarlow::test_support {

namespace json = strict_json;

namespace {

// The double's relay instance, as its settings text names it.
constexpr std::string_view double_relay_instance_id = "5d0c1f4e-8a2b-4c3d-9e7f-0a1b2c3d4e5f";

// ECDSA P-256 over a digest, returned as r || s with s in the requested half.
authorization::P256Signature sign(EVP_PKEY* key, const authorization::Bytes32& digest,
                                  bool high_s) {
    // Signs once with a null buffer to learn the DER length, then again into a buffer of that
    // size.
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
    // Parses the DER signature back into its r and s numbers.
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
    // High means s lies above half the group order.
    const bool is_high = BN_cmp(s.get(), half.get()) > 0;
    // For the same r, both s and order minus s verify, so this swap moves s into the requested
    // half without invalidating the signature.
    if (is_high != high_s) {
        BN_sub(s.get(), order.get(), s.get());
    }
    authorization::P256Signature out{};
    // r and s are each left-padded to 32 big-endian bytes, giving the 64-byte r || s.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32);
    BN_bn2binpad(s.get(), out.data() + 32, 32);
    return out;
}

// Signs leases as the test bends them (other key, other times, high S, a flipped bit).
class MutatingLeaseSigner final : public local_account::LeaseSigner {
  public:
    explicit MutatingLeaseSigner(const ServiceKeys& keys) : keys_(keys) {}

    // The setters and copy share one mutex, so a stamp running on a server thread reads a whole
    // mutation, never a half-written one.
    void set_control(LeaseMutation mutation) {
        std::lock_guard lock(mutex_);
        control_ = std::move(mutation);
    }
    void set_host(LeaseMutation mutation) {
        std::lock_guard lock(mutex_);
        host_ = std::move(mutation);
    }

    // Only the control mutation sets min_control_protocol; host leases are stamped without it.
    void stamp(authorization::ControlLease& lease, std::int64_t now) override {
        const LeaseMutation mutation = copy(control_);
        lease.min_control_protocol = mutation.min_control_protocol;
        apply(lease, mutation, now, authorization::control_lease_signing_input);
    }
    void stamp(authorization::HostLease& lease, std::int64_t now) override {
        apply(lease, copy(host_), now, authorization::host_lease_signing_input);
    }

  private:
    // Returns a copy taken under the lock, so apply works on a snapshot while tests may still call
    // the setters.
    LeaseMutation copy(const LeaseMutation& mutation) {
        std::lock_guard lock(mutex_);
        return mutation;
    }

    template <typename Lease, typename SigningInput>
    void apply(Lease& l, const LeaseMutation& mutation, std::int64_t now,
               SigningInput signing_input) const {
        // A fresh random lease id replaces the one the lease arrived with.
        if (mutation.new_lease_id) {
            l.lease_id = protocol::random_uuid_v4();
        }
        // An explicit kid wins. Otherwise kid names whichever key signs, so setting kid is the way
        // to make it disagree with the signing key.
        l.kid = mutation.kid.value_or(mutation.next_key ? keys_.next_authorization.key_id
                                                        : keys_.current_authorization.key_id);
        // issued_at is now plus the skew, and expires_at is the explicit value if set, else issued
        // plus lifetime. With now 1000, skew -30 and lifetime 300, issued is 970 and expires is
        // 1270.
        const std::int64_t issued = now + mutation.issue_skew_seconds;
        l.issued_at = static_cast<std::uint64_t>(issued);
        l.expires_at = static_cast<std::uint64_t>(
            mutation.expires_at.value_or(issued + mutation.lifetime_seconds));
        l.min_agent_protocol = mutation.min_agent_protocol;
        EVP_PKEY* signer = mutation.next_key ? keys_.next_authorization_private.get()
                                             : keys_.current_authorization_private.get();
        l.signature =
            sign(signer, authorization::signing_input_digest(signing_input(l)), mutation.high_s);
        // Flipping one bit after signing keeps the format intact but leaves a signature that no
        // longer matches.
        if (mutation.bad_signature) {
            l.signature[5] ^= 0x01;
        }
    }

    const ServiceKeys& keys_;
    std::mutex mutex_;  // guards both mutations
    LeaseMutation control_;
    LeaseMutation host_;
};

// Options for the rules this double runs, carrying the fixed relay instance id declared above.
local_account::RulesOptions double_options() {
    local_account::RulesOptions options;
    options.relay_instance_id = std::string(double_relay_instance_id);
    options.refresh_lifetime = 86400;
    // Cheap hashes: suites register hundreds of accounts.
    options.password_cost = {10, 8, 1};
    return options;
}

}  // namespace

// Shared by the console object and every registered handler; each handler keeps it alive through
// its shared_ptr.
struct AccountConsoleService::State {
    std::function<std::int64_t()> clock;
    std::shared_ptr<MutatingLeaseSigner> signer;
    local_account::AccountRules rules;
    mutable std::mutex mutex;  // guards everything below
    std::condition_variable released;
    // Per-path queues of faults, used front first.
    std::map<std::string, std::vector<ConsoleErrorFault>> faults;
    std::map<std::string, std::function<void(json::Value&)>> hooks;
    std::map<std::string, std::size_t> call_counts;
    std::map<std::string, std::string> last_requests;
    bool other_session = false;
    bool hold = false;
    std::size_t held = 0;
    bool stopping = false;

    // The signer is built from the service double's keys and handed to the rules, so every lease
    // the rules stamp passes through the mutations.
    State(AccountServiceDouble& service, std::function<std::int64_t()> c)
        : clock(std::move(c)),
          signer(std::make_shared<MutatingLeaseSigner>(service.keys())),
          rules(local_account::AccountDatabase::in_memory(), clock, signer, double_options()) {}

    HandlerResult answer(const std::string& path, const ServiceRequest& request) {
        std::unique_lock lock(mutex);
        ++call_counts[path];
        last_requests[path] = request.inner_json;
        if (auto found = faults.find(path); found != faults.end() && !found->second.empty()) {
            ConsoleErrorFault fault = found->second.front();
            // An always fault stays at the front and answers every call; any other fault answers
            // once and is dropped.
            if (!fault.always) {
                found->second.erase(found->second.begin());
            }
            json::Members e{{"code", fault.code}, {"message", fault.message}};
            if (fault.retry_after_sec) {
                e.emplace_back("retry_after_sec", *fault.retry_after_sec);
            }
            // A failure envelope carrying the request id and either the fault's own server time or
            // the clock's.
            json::Members answer{{"ok", false},
                                 {"request_id", request.request_id},
                                 {"server_time", fault.server_time.value_or(clock())},
                                 {"error", std::move(e)}};
            return {fault.status, json::serialize(json::Value(std::move(answer)))};
        }
        // A held refresh is counted in held and waits on released until release_refreshes or the
        // destructor wakes it; the wait drops the mutex, so other calls go on meanwhile.
        if (path == "/api/v1/auth/refresh") {
            ++held;
            released.wait(lock, [&] { return !hold || stopping; });
            --held;
        }
        // The rules run without the mutex, so slow handling does not block fault setup, counters
        // or other paths.
        lock.unlock();
        local_account::Outcome outcome =
            rules.handle({request.path, request.request_id, request.timestamp, request.inner_json});
        lock.lock();
        if (!outcome.refusal) {
            // exchange clears the flag as it reads it, so only the next successful refresh gets a
            // new random session_id.
            if (path == "/api/v1/auth/refresh" && std::exchange(other_session, false)) {
                for (auto& [name, value] : outcome.data.as_object()) {
                    if (name == "session_id") value = protocol::random_uuid_v4();
                }
            }
            // Hooks edit only successful data; refusals pass through unchanged.
            if (auto hook = hooks.find(path); hook != hooks.end()) {
                hook->second(outcome.data);
            }
        }
        return {outcome.status(), local_account::answer_json(request.request_id, outcome)};
    }
};

AccountConsoleService::AccountConsoleService(AccountServiceDouble& service,
                                             std::function<std::int64_t()> clock)
    : state_(std::make_shared<State>(service, std::move(clock))) {
    // Each handler captures the shared state and its own copy of the path, so it stays usable even
    // if this object is destroyed first.
    for (std::string_view path : local_account::account_service_paths()) {
        service.handle(std::string(path),
                       [state = state_, p = std::string(path)](const ServiceRequest& request) {
                           return state->answer(p, request);
                       });
    }
}

// Setting stopping and waking all waiters lets held refreshes finish instead of waiting forever
// once the test is done.
AccountConsoleService::~AccountConsoleService() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->released.notify_all();
}

void AccountConsoleService::set_token_lifetimes(std::int64_t access_seconds,
                                                std::int64_t refresh_seconds) {
    state_->rules.set_token_lifetimes(access_seconds, refresh_seconds);
}

std::string AccountConsoleService::seed_pairing(const std::string& code,
                                                const std::string& device_id,
                                                const std::string& device_name) {
    return state_->rules.seed_pairing(code, device_id, device_name, "SHA256:test");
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
    state_->signer->set_control(std::move(mutation));
}

void AccountConsoleService::mutate_host_leases(LeaseMutation mutation) {
    state_->signer->set_host(std::move(mutation));
}

void AccountConsoleService::set_pairing_lifetime(std::int64_t seconds) {
    state_->rules.set_pairing_lifetime(seconds);
}

void AccountConsoleService::refresh_names_other_session() {
    std::lock_guard lock(state_->mutex);
    state_->other_session = true;
}

// Refreshes that arrive from now on wait in answer; held_refreshes reports how many are waiting.
void AccountConsoleService::hold_refreshes() {
    std::lock_guard lock(state_->mutex);
    state_->hold = true;
}

// Notifies after unlocking; each waiter rechecks hold under the mutex before it goes on.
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

// at throws std::out_of_range if this path was never called; the stored text is parsed again under
// fixed limits.
json::Value AccountConsoleService::last_request(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    return json::parse(state_->last_requests.at(path), {16384, 8, 8192, 128, 64});
}

}  // namespace brenmarlow::test_support
