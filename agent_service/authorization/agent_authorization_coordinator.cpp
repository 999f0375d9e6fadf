/*
 * Runs the Agent's device authorization on one worker thread. With no stored binding it starts
 * pairing and polls its status; once pairing is approved it writes the binding and renews a host
 * lease ahead of expiry; when the server reports the device revoked or unknown it deletes the
 * binding file and returns to unpaired. start loads and checks the persisted binding and launches
 * the worker, while stop sets stopping_, wakes waits, cancels API calls until the worker ends, and
 * joins it. State shared with callers (binding, pairing secrets, lease, trusted time, status) is
 * guarded by mutex_, while network calls, binding file I/O and the pairing display run outside it.
 * status, current_host_lease, sign_host_proof and authorize_control serve callers, and the signing
 * methods refuse to sign without a usable lease.
 */
#include "agent_service/authorization/agent_authorization_coordinator.h"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "account/http/api_response.h"
#include "protocol/crypto/crypto.h"
#include "protocol/json/strict_json.h"
#include "protocol/wait_time.h"

namespace brenmarlow::agent_service {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::size_t max_error_code_bytes = 64;
// Lower bound on the renewal wait for a lease shorter than the renewal margin, so a very short
// lease does not turn into back-to-back requests.
constexpr std::int64_t short_lease_wait_floor_ms = 100;
// How long stop waits for the worker to finish before it cancels again.
constexpr std::chrono::milliseconds cancel_repeat_interval{100};

// A text that is wiped when it goes, on every path.
struct WipedText {
    // Holds copies of the pending handle and pairing code taken under mutex_, so they are wiped
    // even when a network call in between throws.
    std::string text;
    ~WipedText() { protocol::secure_wipe(text); }
};

// Milliseconds as nanoseconds, saturating instead of overflowing.
nanoseconds saturating_ms(std::int64_t milliseconds) {
    // limit is the largest millisecond count whose nanosecond value fits in int64, which is
    // 9223372036854. Counts at or above it become nanoseconds::max() and counts of zero or less
    // become zero, so 5000 gives 5,000,000,000 ns.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000000;
    if (milliseconds <= 0) return nanoseconds::zero();
    if (milliseconds >= limit) return nanoseconds::max();
    return std::chrono::milliseconds(milliseconds);
}

nanoseconds saturating_add(nanoseconds base, nanoseconds step) {
    nanoseconds::rep sum = 0;
    // Any overflow gives nanoseconds::max(), and keep_lease treats that value as an overflowed
    // deadline.
    if (__builtin_add_overflow(base.count(), step.count(), &sum)) return nanoseconds::max();
    return nanoseconds(sum);
}

// Used by authorize_control to treat a nonce or challenge made only of zero bytes as missing.
template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

[[noreturn]] void refuse_options() {
    throw std::invalid_argument("Agent authorization coordinator options are invalid.");
}

}  // namespace

// An empty code stays empty, so a cleared status has no code. "DEVICE_REVOKED" is kept as it is,
// while "device revoked" or any code over 64 bytes becomes UNCLASSIFIED_ERROR. set_status passes
// every code through here.
std::string stored_error_code(std::string_view code) {
    if (code.empty()) return {};
    const bool plain =
        code.size() <= max_error_code_bytes && std::all_of(code.begin(), code.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
    return plain ? std::string(code) : std::string("UNCLASSIFIED_ERROR");
}

// Doubles from initial_ms once for each failure after the first, capped at max_ms; comparing with
// max_ms / 2 avoids overflowing delay * 2. With initial 500 and max 3000, failures 1 to 4 give
// 500, 1000, 2000 and 3000, the last because 2000 exceeds 1500 and jumps to the cap. A failure
// count of 0 also gives initial_ms.
std::int64_t retry_delay_ms(std::uint32_t failures, std::int64_t initial_ms, std::int64_t max_ms) {
    if (initial_ms >= max_ms) return max_ms;
    std::int64_t delay = initial_ms;
    for (std::uint32_t n = 1; n < failures && delay < max_ms; ++n) {
        delay = delay > max_ms / 2 ? max_ms : delay * 2;
    }
    return std::min(delay, max_ms);
}

// identity is held as a plain pointer and used by the worker and the signing methods, so it must
// stay alive for as long as the coordinator.
AgentAuthorizationCoordinator::AgentAuthorizationCoordinator(
    std::shared_ptr<account::IAgentDeviceApi> api,
    const identity::PersistentDeviceIdentity* identity, binding::AgentBindingRoot binding_root,
    PairingDisplay pairing_display, AgentAuthorizationCoordinatorOptions options,
    std::shared_ptr<CoordinatorClock> clock)
    : api_(std::move(api)),
      identity_(identity),
      binding_root_(std::move(binding_root)),
      pairing_display_(std::move(pairing_display)),
      options_(std::move(options)),
      clock_(std::move(clock)) {
    const std::string& name = options_.device_name;
    // The device name must be 1 to 128 bytes of strict UTF-8, the poll interval and renewal margin
    // at least 1 ms, and the initial retry delay positive and no larger than the maximum; anything
    // else throws std::invalid_argument.
    if (!api_ || identity_ == nullptr || !pairing_display_ || !clock_ || name.empty() ||
        name.size() > 128 || !strict_json::is_strict_utf8(name) ||
        options_.status_poll_interval_ms < 1 || options_.lease_renewal_margin_ms < 1 ||
        options_.initial_retry_delay_ms <= 0 ||
        options_.initial_retry_delay_ms > options_.max_retry_delay_ms) {
        refuse_options();
    }
}

AgentAuthorizationCoordinator::~AgentAuthorizationCoordinator() {
    try {
        stop();
    } catch (...) {
        // Only a call from the worker throws, and the worker never destroys its owner.
    }
}

void AgentAuthorizationCoordinator::start() {
    // The binding file is read before mutex_ is taken, and a binding whose device id differs from
    // the identity's stops start with an error before any state changes.
    std::optional<binding::AgentBinding> loaded = binding::load_binding(binding_root_);
    if (loaded && loaded->device_id != identity_->device_id()) {
        throw std::runtime_error("Persisted Agent binding does not match the persisted P-256 device identity.");
    }
    std::lock_guard lock(mutex_);
    if (running_) {
        throw std::logic_error("Agent authorization coordinator is already running.");
    }
    // State left over from an earlier run (removal flag, pairing secrets, lease) is cleared before
    // the loaded binding is installed and the worker launched.
    stopping_ = false;
    removal_pending_ = false;
    binding_.reset();
    drop_lease();
    clear_pairing_display();
    set_status(AgentAuthorizationState::starting, {}, 0);
    binding_ = std::move(loaded);
    running_ = true;
    // Reset before the thread exists, so stop waits for this run's worker rather than seeing the
    // previous run's flag.
    worker_finished_ = false;
    try {
        worker_ = std::thread([this] { run_worker(); });
    } catch (...) {
        // If the thread cannot be created, the coordinator goes back to stopped and not running,
        // and the exception reaches the caller.
        running_ = false;
        worker_finished_ = true;
        set_status(AgentAuthorizationState::stopped, {}, 0);
        throw;
    }
}

void AgentAuthorizationCoordinator::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        // Joining from the worker would make it wait on itself, so that call is refused.
        if (std::this_thread::get_id() == worker_.get_id()) {
            throw std::logic_error("Agent authorization coordinator cannot stop from its worker.");
        }
        stopping_ = true;
    }
    // Wakes a worker sleeping in wait_unless_stopping so it sees stopping_ at once.
    wake_.notify_all();
    // A cancel that lands just before the worker starts a call misses it, so it is repeated
    // until the worker has ended.
    for (;;) {
        api_->cancel();
        std::unique_lock lock(mutex_);
        if (finished_.wait_for(lock, cancel_repeat_interval, [this] { return worker_finished_; })) {
            break;
        }
    }
    // The join comes after the worker has set worker_finished_, so it only waits for the thread to
    // exit. running_ is cleared last, so start keeps refusing until this cleanup is done.
    worker_.join();
    std::lock_guard lock(mutex_);
    clear_pairing_display();
    drop_lease();
    set_status(AgentAuthorizationState::stopped, {}, 0);
    running_ = false;
}

void AgentAuthorizationCoordinator::run_worker() {
    ::pthread_setname_np(::pthread_self(), "agent-authz");
    // The failure count lives only on the worker and is passed by reference, so each step can
    // reset it or let back_off increase it.
    std::uint32_t failures = 0;
    for (;;) {
        Step step = Step::go_on;
        try {
            step = work_once(failures);
        } catch (...) {
            // handle_failure rethrows the current exception with a bare throw, so it must be
            // called from inside this catch block.
            step = handle_failure(failures);
        }
        if (step == Step::stop) break;
    }
    std::lock_guard lock(mutex_);
    clear_pairing_display();
    drop_lease();
    // The last error code and failure count carry over into the stopped status.
    set_status(AgentAuthorizationState::stopped, status_.error_code, status_.failure_count);
    // Set under mutex_ and signalled on finished_, which the wait_for loop in stop watches.
    worker_finished_ = true;
    finished_.notify_all();
}

AgentAuthorizationCoordinator::Step AgentAuthorizationCoordinator::work_once(
    std::uint32_t& failures) {
    std::optional<binding::AgentBinding> binding;
    WipedText pending;
    bool removal_pending = false;
    {
        // A snapshot of the shared state is taken under the lock, so the network calls that follow
        // run without it.
        std::lock_guard lock(mutex_);
        if (stopping_) return Step::stop;
        // A pending removal comes before both pairing and lease keeping; in that case the binding
        // and handle are not copied at all.
        removal_pending = removal_pending_;
        if (!removal_pending) {
            binding = binding_;
            pending.text = pending_handle_;
            if (!binding) {
                // Without a binding, the status shows pairing_pending only when a pending handle
                // exists, and the last error code is kept.
                set_status(pending.text.empty() ? AgentAuthorizationState::unpaired
                                                : AgentAuthorizationState::pairing_pending,
                           status_.error_code, status_.failure_count);
            }
        }
    }
    if (removal_pending) return remove_revoked_binding(failures);
    if (!binding) return pair_or_poll(pending.text, failures);
    return keep_lease(*binding, failures);
}

AgentAuthorizationCoordinator::Step AgentAuthorizationCoordinator::pair_or_poll(
    std::string pending_handle, std::uint32_t& failures) {
    // Wrapped so the copy of the handle is wiped when this step ends, on any path.
    WipedText handle{std::move(pending_handle)};
    if (handle.text.empty()) {
        // With no pending handle a new pairing is started, and its handle, code, fingerprint and
        // expiry replace the wiped previous ones.
        const account::PairingStartResult started =
            api_->start_pairing(*identity_, options_.device_name);
        {
            std::lock_guard lock(mutex_);
            clear_pairing_display();
            pending_handle_ = started.pending_handle;
            pairing_code_ = started.pairing_code;
            fingerprint_ = started.fingerprint;
            pairing_expires_at_ = started.expires_at;
            set_status(AgentAuthorizationState::pairing_pending, {}, 0);
        }
        failures = 0;
        // The code is shown after the lock is released, and then the worker sleeps for one poll
        // interval.
        redisplay_pairing_code();
        return wait_unless_stopping(options_.status_poll_interval_ms) ? Step::go_on : Step::stop;
    }

    const account::PairingStatusResult status =
        api_->pairing_status(identity_->device_id(), handle.text);
    if (status.state == account::PairingState::pending) {
        failures = 0;
        {
            std::lock_guard lock(mutex_);
            set_status(AgentAuthorizationState::pairing_pending, {}, 0);
        }
        return wait_unless_stopping(options_.status_poll_interval_ms) ? Step::go_on : Step::stop;
    }
    // Any outcome other than pending must carry an approval for this device id. Otherwise the
    // runtime_error reaches handle_failure, which backs off as NETWORK_OR_RESPONSE_ERROR while the
    // pending handle stays for the next poll.
    if (!status.approved || status.approved->device_id != identity_->device_id()) {
        throw std::runtime_error("Approved pairing does not match this Agent identity.");
    }
    const binding::AgentBinding paired{status.approved->account_id, status.approved->device_id,
                                       status.approved->binding_id};
    // The file is written before binding_ is set, so a failed write also leaves the coordinator
    // unpaired in memory, and the next pass polls the same handle again.
    binding::write_binding_file(binding_root_, paired);
    {
        std::lock_guard lock(mutex_);
        binding_ = paired;
        clear_pairing_display();
        drop_lease();
        set_status(AgentAuthorizationState::paired, {}, 0);
    }
    failures = 0;
    // No wait here: the next pass finds binding_ set and goes straight to keep_lease.
    return Step::go_on;
}

AgentAuthorizationCoordinator::Step AgentAuthorizationCoordinator::keep_lease(
    const binding::AgentBinding& binding, std::uint32_t& failures) {
    {
        std::unique_lock lock(mutex_);
        const nanoseconds now = clock_->now();
        // While a lease has more than the renewal margin left, the worker only sleeps until the
        // margin begins: with 60 s left and a 10000 ms margin it waits about 50 s and then renews.
        if (host_lease_ && lease_deadline_ > now) {
            const nanoseconds left = lease_deadline_ - now;
            const nanoseconds margin = saturating_ms(options_.lease_renewal_margin_ms);
            if (left > margin) {
                const int until_renewal = protocol::wait_ms_for(left - margin);
                lock.unlock();
                return wait_unless_stopping(until_renewal) ? Step::go_on
                                                                                      : Step::stop;
            }
        }
    }

    const account::HostLeaseResult result = api_->host_lease(*identity_, binding.binding_id);
    const authorization::HostLease& lease = result.lease;
    const std::int64_t server_time = result.server_time;
    // The lease must name this binding's account, device and binding, and its lifetime measured
    // against the server's own time must be positive and no longer than
    // max_lease_lifetime_seconds.
    const bool fits = lease.account_id == binding.account_id &&
                      lease.device_id == binding.device_id &&
                      lease.binding_id == binding.binding_id && server_time >= 1 &&
                      lease.expires_at > static_cast<std::uint64_t>(server_time) &&
                      lease.expires_at - static_cast<std::uint64_t>(server_time) <=
                          authorization::max_lease_lifetime_seconds;
    if (!fits) {
        throw std::runtime_error("Host lease does not match the persisted Agent binding.");
    }
    // Only the lifetime in seconds is used: the local deadline is now plus this lifetime on the
    // coordinator's clock, not the server's expires_at.
    const auto lifetime_s =
        static_cast<std::int64_t>(lease.expires_at - static_cast<std::uint64_t>(server_time));
    {
        std::lock_guard lock(mutex_);
        const nanoseconds now = clock_->now();
        const nanoseconds deadline = saturating_add(now, std::chrono::seconds(lifetime_s));
        if (deadline == nanoseconds::max()) {
            throw std::runtime_error("Agent lease clock overflowed.");
        }
        host_lease_ = lease;
        lease_deadline_ = deadline;
        // The server time and the local instant it was received are kept as a pair;
        // authorize_control adds the elapsed local time to them to get a trusted current time.
        trusted_server_time_ = server_time;
        trusted_time_stamp_ = now;
        set_status(AgentAuthorizationState::leased, {}, 0);
    }
    failures = 0;
    const std::int64_t lifetime_ms = lifetime_s * 1000;
    // A 4 s lease with a 10000 ms margin waits max(2000, 100) = 2000 ms before it renews; a
    // lifetime of 0 cannot occur here because fits requires expires_at above server_time.
    if (lifetime_ms <= options_.lease_renewal_margin_ms) {
        // A lease shorter than the margin is renewed at half its life, at most every 100 ms.
        return wait_unless_stopping(std::max(lifetime_ms / 2, short_lease_wait_floor_ms))
                   ? Step::go_on
                   : Step::stop;
    }
    // A longer lease returns at once; the next pass finds it beyond the margin and sleeps until
    // renewal.
    return Step::go_on;
}

AgentAuthorizationCoordinator::Step AgentAuthorizationCoordinator::remove_revoked_binding(
    std::uint32_t& failures) {
    try {
        binding::remove_binding_file(binding_root_);
    } catch (...) {
        // The file would bring the revoked binding back at the next start, so the removal is
        // retried instead of giving up.
        return back_off(AgentAuthorizationState::binding_store_failed, "BINDING_STORE_ERROR",
                        failures);
    }
    std::lock_guard lock(mutex_);
    // Cleared only after the file is gone. If removal fails, removal_pending_ stays true and each
    // later pass retries the removal first.
    removal_pending_ = false;
    binding_.reset();
    clear_pairing_display();
    drop_lease();
    // The status keeps the server code that caused the removal, DEVICE_REVOKED or
    // DEVICE_NOT_FOUND.
    set_status(AgentAuthorizationState::unpaired, removal_code_, 0);
    failures = 0;
    return Step::go_on;
}

AgentAuthorizationCoordinator::Step AgentAuthorizationCoordinator::handle_failure(
    std::uint32_t& failures) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return Step::stop;  // a cancelled call, not a failure
    }
    try {
        // Rethrows the exception that run_worker caught, so it can be sorted by type.
        throw;
    } catch (const account::ApiException& failure) {
        const std::string code = stored_error_code(failure.code());
        // An expired or invalid pairing code clears the pending handle, so the next pass starts a
        // fresh pairing without any back-off.
        if (code == "PAIRING_CODE_EXPIRED" || code == "PAIRING_CODE_INVALID") {
            std::lock_guard lock(mutex_);
            clear_pairing_display();
            set_status(AgentAuthorizationState::unpaired, code, 0);
            failures = 0;
            return Step::go_on;
        }
        if (code == "DEVICE_REVOKED" || code == "DEVICE_NOT_FOUND") {
            {
                std::lock_guard lock(mutex_);
                removal_pending_ = true;
                removal_code_ = code;
                clear_pairing_display();
                drop_lease();
            }
            failures = 0;
            return remove_revoked_binding(failures);
        }
        if (code == "CLIENT_UPGRADE_REQUIRED") {
            return back_off(AgentAuthorizationState::upgrade_required, code, failures);
        }
        // Any other API error is retried with its code, or with UNCLASSIFIED_ERROR when the server
        // sent none.
        return back_off(AgentAuthorizationState::retrying,
                        code.empty() ? std::string("UNCLASSIFIED_ERROR") : code, failures);
    } catch (...) {
        // Exceptions that are not API errors, including the mismatch errors thrown by pair_or_poll
        // and keep_lease, are retried as NETWORK_OR_RESPONSE_ERROR.
        return back_off(AgentAuthorizationState::retrying, "NETWORK_OR_RESPONSE_ERROR", failures);
    }
}

AgentAuthorizationCoordinator::Step AgentAuthorizationCoordinator::back_off(
    AgentAuthorizationState state, const std::string& code, std::uint32_t& failures) {
    // The count stops at the largest uint32 instead of wrapping to zero. With an initial delay of
    // 1000 ms and a large maximum, the third failure in a row waits 4000 ms.
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    {
        std::lock_guard lock(mutex_);
        set_status(state, code, failures);
    }
    const std::int64_t delay =
        retry_delay_ms(failures, options_.initial_retry_delay_ms, options_.max_retry_delay_ms);
    return wait_unless_stopping(delay) ? Step::go_on : Step::stop;
}

bool AgentAuthorizationCoordinator::wait_unless_stopping(std::int64_t milliseconds) {
    // Returns true once the delay has passed and false as soon as stopping_ is set. The loop
    // rechecks the clock and stopping_ after each wait, so an early return from wait_until, such
    // as the notify in stop, is handled. A delay of zero or less gives a deadline of now, so the
    // call returns at once unless the coordinator is stopping.
    std::unique_lock lock(mutex_);
    const nanoseconds deadline = saturating_add(clock_->now(), saturating_ms(milliseconds));
    while (!stopping_) {
        if (clock_->now() >= deadline) return true;
        clock_->wait_until(lock, wake_, deadline);
    }
    return false;
}

void AgentAuthorizationCoordinator::clear_pairing_display() {
    // Every caller shown here holds mutex_. The pending handle and pairing code are wiped before
    // they are emptied, while the fingerprint and expiry are only reset.
    protocol::secure_wipe(pending_handle_);
    pending_handle_.clear();
    protocol::secure_wipe(pairing_code_);
    pairing_code_.clear();
    fingerprint_.clear();
    pairing_expires_at_ = 0;
}

void AgentAuthorizationCoordinator::drop_lease() {
    // Every caller shown here holds mutex_; a zero deadline and a zero trusted time mark the lease
    // as absent for lease_usable and authorize_control.
    host_lease_.reset();
    lease_deadline_ = nanoseconds::zero();
    trusted_server_time_ = 0;
    trusted_time_stamp_ = nanoseconds::zero();
}

void AgentAuthorizationCoordinator::set_status(AgentAuthorizationState state,
                                               std::string_view error_code,
                                               std::uint32_t failure_count) {
    status_.state = state;
    // Codes are normalised here, so callers may pass raw server codes.
    status_.error_code = stored_error_code(error_code);
    status_.failure_count = failure_count;
}

bool AgentAuthorizationCoordinator::lease_usable(nanoseconds now) const {
    // The caller holds mutex_; a lease counts only while its local deadline is non-zero and still
    // ahead of now.
    return host_lease_ && lease_deadline_ > nanoseconds::zero() && lease_deadline_ > now;
}

void AgentAuthorizationCoordinator::redisplay_pairing_code() {
    // The code, fingerprint and expiry are copied under the lock, and the display callback runs
    // without mutex_ held; the copied code is wiped afterwards.
    WipedText code;
    std::string fingerprint;
    std::int64_t expires_at = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || pairing_code_.empty()) return;
        code.text = pairing_code_;
        fingerprint = fingerprint_;
        expires_at = pairing_expires_at_;
    }
    try {
        pairing_display_(code.text, fingerprint, expires_at);
    } catch (...) {
        // Showing the code is a courtesy; pairing goes on without it.
    }
}

AgentAuthorizationStatus AgentAuthorizationCoordinator::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::optional<agent_authorization_ipc::HostAuthorization>
AgentAuthorizationCoordinator::current_host_lease(std::int64_t minimum_remaining_ms) const {
    if (minimum_remaining_ms < 0) {
        throw std::invalid_argument("Minimum HostLease lifetime cannot be negative.");
    }
    std::lock_guard lock(mutex_);
    const nanoseconds now = clock_->now();
    // Returns nullopt when there is no binding, no usable lease, or less than minimum_remaining_ms
    // left: with 30 s left and a minimum of 60000 ms the caller gets nothing.
    if (!binding_ || !lease_usable(now) ||
        lease_deadline_ - now < saturating_ms(minimum_remaining_ms)) {
        return std::nullopt;
    }
    const authorization::HostLease& lease = *host_lease_;
    // keep_lease already checked these ids when it stored the lease, so a mismatch here, or a
    // public-key hash that differs from the identity's, is raised as a logic error rather than
    // returned as no lease.
    const bool fits =
        lease.device_id == identity_->device_id() && lease.device_id == binding_->device_id &&
        lease.account_id == binding_->account_id && lease.binding_id == binding_->binding_id &&
        lease.device_pubkey_sha256 ==
            lease_protocol::device_public_key_sha256(identity_->public_key());
    if (!fits) {
        throw std::logic_error("Current HostLease no longer matches the Agent identity.");
    }
    return agent_authorization_ipc::HostAuthorization{lease, identity_->public_key()};
}

authorization::P256Signature AgentAuthorizationCoordinator::sign_host_proof(
    const authorization::HostProof& proof) const {
    std::lock_guard lock(mutex_);
    if (!lease_usable(clock_->now())) {
        throw std::logic_error("A valid HostLease is required to sign HostProof.");
    }
    const authorization::HostLease& lease = *host_lease_;
    // Only the host and host-cursor roles are signed, and the proof must name this device and the
    // current lease's binding, lease id and relay instance.
    const bool matches =
        (proof.role == "host" || proof.role == "host-cursor") &&
        proof.device_id == identity_->device_id() && proof.device_id == lease.device_id &&
        proof.binding_id == lease.binding_id && proof.host_lease_id == lease.lease_id &&
        proof.relay_instance_id == lease.relay_instance_id;
    if (!matches) {
        throw std::invalid_argument("HostProof does not match the current HostLease.");
    }
    return identity_->sign_digest(authorization::host_proof_digest(proof));
}

authorization::P256Signature AgentAuthorizationCoordinator::authorize_control(
    const lease_protocol::AgentChallengeRequest& request,
    const authorization::AgentChallenge& challenge) const {
    std::lock_guard lock(mutex_);
    const nanoseconds now = clock_->now();
    if (!lease_usable(now) || trusted_server_time_ < 1) {
        throw std::logic_error("A valid HostLease is required to authorize Control.");
    }
    // Trusted time is the server time from the last lease plus the whole seconds elapsed on the
    // coordinator's clock since then: server time 1000 and 2.7 s elapsed give 1002. A clock that
    // went backwards, or a sum that overflows, makes it refuse to authorize.
    const nanoseconds elapsed = now - trusted_time_stamp_;
    std::int64_t trusted_time = 0;
    if (elapsed < nanoseconds::zero() ||
        __builtin_add_overflow(trusted_server_time_,
                               std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(),
                               &trusted_time)) {
        throw std::logic_error("Agent trusted authorization clock is invalid.");
    }
    const authorization::ControlLease& control = request.control_lease;
    // The control lease is checked with the configured authorization keys and relay instance at
    // the trusted time, not at local wall time.
    authorization::verify_control_lease(control, options_.authorization_keys,
                                        options_.relay_instance_id,
                                        static_cast<std::uint64_t>(trusted_time));

    const authorization::HostLease& lease = *host_lease_;
    // The control lease must belong to the same account, device, binding and relay as the host
    // lease, and the relay must be the configured one.
    const bool belongs = control.account_id == lease.account_id &&
                         control.device_id == lease.device_id &&
                         control.binding_id == lease.binding_id &&
                         control.relay_instance_id == lease.relay_instance_id &&
                         control.relay_instance_id == options_.relay_instance_id;
    const bool fresh = request.agent_connection_generation != 0 &&
                       !all_zero(request.control_nonce) && !all_zero(request.challenge);
    // The challenge must repeat every identifier from the host lease, the control lease and the
    // request, and carry a non-zero agent nonce, before the identity signs its digest.
    const bool matches =
        challenge.device_id == identity_->device_id() && challenge.device_id == lease.device_id &&
        challenge.binding_id == lease.binding_id && challenge.host_lease_id == lease.lease_id &&
        challenge.relay_instance_id == lease.relay_instance_id &&
        challenge.control_lease_id == control.lease_id &&
        challenge.relay_connection_id == request.relay_connection_id &&
        challenge.agent_connection_generation == request.agent_connection_generation &&
        challenge.capability_mask == control.capability_mask &&
        challenge.control_nonce == request.control_nonce &&
        challenge.challenge == request.challenge && !all_zero(challenge.agent_nonce);
    if (!belongs || !fresh || !matches) {
        throw std::invalid_argument(
            "AgentChallenge does not match the verified ControlLease request.");
    }
    return identity_->sign_digest(authorization::agent_challenge_digest(challenge));
}

}  // namespace brenmarlow::agent_service
