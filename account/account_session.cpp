/*
 * Implements AccountSession: the signed-in credentials held under mutex_, the refresh state saved
 * in the protected session file, and service calls wrapped so a fresh access token is attached.
 * restore_saved_session reads and parses the file and refreshes once with the stored token. It
 * checks the identity is unchanged, then adopt_credentials stores the result and rewrites the
 * file. Every authenticated call passes through ensure_access_token, which lets one thread refresh
 * while others wait on refreshed_, and uses sign_in_generation_ to drop a refresh that outlived
 * its session. Session errors from the service sign out and delete the file, and secrets are wiped
 * from temporaries on every path.
 */
#include "account/account_session.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "account/protected_session_file.h"

namespace brenmarlow::account {

namespace fs = std::filesystem;
namespace json = strict_json;

namespace {

constexpr json::ParseLimits protected_state_limits{4096, 3, 1024, 8, 16};
constexpr std::string_view protected_state_context = "protected account session";

// Owns text that holds a secret and wipes it when the scope ends, also when an exception unwinds
// through it.
struct WipedText {
    std::string text;
    ~WipedText() { protocol::secure_wipe(text); }
};
using protocol::WipedBytes;

[[noreturn]] void login_required() { throw std::runtime_error("Account login is required."); }

// Codes after which the current session cannot continue; handle_api_error signs out on any of
// them, and SESSION_EXPIRED is also the one code authenticated may retry.
bool is_session_error(std::string_view code) {
    return code == "SESSION_REPLACED" || code == "SESSION_EXPIRED" || code == "ACCOUNT_DISABLED" ||
           code == "AUTH_REPAIR_REQUIRED" || code == "CLIENT_UPGRADE_REQUIRED";
}

// Only the two tokens are wiped; callers reset the identity fields themselves.
void wipe_tokens(AccountCredentials& credentials) noexcept {
    protocol::secure_wipe(credentials.access_token);
    protocol::secure_wipe(credentials.refresh_token);
}

// Wipes the tokens of a record that is dropped on an error path.
struct WipedCredentials {
    AccountCredentials value;
    ~WipedCredentials() { wipe_tokens(value); }
};

}  // namespace

// Only identity and the refresh token are stored; the access token, its expiry and the limits are
// not, so a restore always needs a refresh.
std::string format_protected_session_state(const AccountCredentials& c) {
    json::Value state(json::Members{{"v", 1},
                                    {"account_id", c.account_id},
                                    {"username", c.username},
                                    {"session_id", c.session_id},
                                    {"session_generation", c.session_generation},
                                    {"refresh_expires_at", c.refresh_expires_at},
                                    {"refresh_token", c.refresh_token}});
    std::string text = json::serialize(state);
    // The refresh token is the last member, so back() is its copy inside the JSON tree; wiping it
    // leaves the returned text as the only holder.
    protocol::secure_wipe(state.as_object().back().second.as_string());
    return text;
}

AccountCredentials parse_protected_session_state(std::string_view text, std::int64_t now) {
    // A parse failure propagates from here directly; the catch below covers only a tree that was
    // built.
    json::Value root = json::parse(text, protected_state_limits);
    WipedCredentials state;
    try {
        if (!root.is_object()) {
            throw std::invalid_argument(std::string(protected_state_context) +
                                        " must be an object.");
        }
        const json::Members& members = root.as_object();
        // Exactly these seven members, none missing and none extra, so find_member in the lambda
        // below always finds the name.
        json::require_exact_members(members,
                                    {"v", "account_id", "username", "session_id",
                                     "session_generation", "refresh_expires_at", "refresh_token"},
                                    protected_state_context);
        auto member = [&](std::string_view name) -> const json::Value& {
            return *json::find_member(members, name);
        };
        const std::int64_t version = json_integer(member("v"), "v");
        state.value.account_id = json_string(member("account_id"), "account_id");
        state.value.username = json_string(member("username"), "username");
        state.value.session_id = json_string(member("session_id"), "session_id");
        state.value.session_generation =
            json_integer(member("session_generation"), "session_generation");
        state.value.refresh_expires_at =
            json_integer(member("refresh_expires_at"), "refresh_expires_at");
        state.value.refresh_token = json_string(member("refresh_token"), "refresh_token");
        if (version != 1) {
            throw std::invalid_argument("Protected account session version is unsupported.");
        }
        const AccountCredentials& s = state.value;
        // Bounds are inclusive as written: refresh_expires_at equal to now counts as expired, a
        // 31-byte token or a 33-character username is refused, 32 and 512 bytes pass.
        if (!json::is_canonical_uuid_v4(s.account_id) || s.username.empty() ||
            s.username.size() > 32 || !json::is_canonical_uuid_v4(s.session_id) ||
            s.session_generation < 1 || s.refresh_expires_at <= now ||
            s.refresh_token.size() < 32 || s.refresh_token.size() > 512) {
            throw std::invalid_argument("Protected account session is invalid or expired.");
        }
    } catch (...) {
        if (root.is_object()) {
            for (auto& member : root.as_object()) {
                if (member.second.is_string()) {
                    protocol::secure_wipe(member.second.as_string());
                }
            }
        }
        throw;
    }
    for (auto& member : root.as_object()) {
        if (member.second.is_string()) {
            protocol::secure_wipe(member.second.as_string());
        }
    }
    // std::exchange moves the record out and leaves state empty, so state's destructor wipes
    // nothing the caller now owns.
    return std::exchange(state.value, AccountCredentials{});
}

AccountSession::AccountSession(std::shared_ptr<IAccountApi> api, fs::path protected_session_path,
                               AccountSessionOptions options)
    : api_(std::move(api)), path_(std::move(protected_session_path)), options_(std::move(options)) {
    if (!api_) {
        throw std::invalid_argument("Account API client is required.");
    }
    if (path_.empty()) {
        throw std::invalid_argument("Protected account session path is required.");
    }
}

// Wipes the tokens but leaves the file, so the next start can restore the session.
AccountSession::~AccountSession() {
    std::lock_guard lock(mutex_);
    clear_locked();
}

void AccountSession::clear_locked() noexcept {
    // Bumping the generation on every clear makes any refresh started before it drop its result.
    ++sign_in_generation_;
    signed_in_ = false;
    wipe_tokens(credentials_);
    credentials_ = AccountCredentials{};
}

// Errors are ignored; a file that is already gone leaves the same outcome.
void AccountSession::delete_file() noexcept {
    std::error_code ignored;
    fs::remove(path_, ignored);
}

// Called with mutex_ held, so the write cannot interleave with another write or a delete done
// under the lock.
void AccountSession::persist_locked() {
    if (!signed_in_) {
        throw std::logic_error("Cannot persist an empty account session.");
    }
    WipedText text{format_protected_session_state(credentials_)};
    // The text is copied into self-wiping bytes and wiped right away instead of at scope end.
    const WipedBytes bytes{protocol::Bytes(text.text.begin(), text.text.end())};
    protocol::secure_wipe(text.text);
    write_protected_session_file(path_, bytes.bytes, protocol::as_bytes(account_session_purpose),
                                 options_.key);
}

// The old tokens are wiped before being replaced, and the new generation makes any in-flight
// refresh of the old session drop its result.
void AccountSession::adopt_credentials(AccountCredentials credentials) {
    std::unique_lock lock(mutex_);
    wipe_tokens(credentials_);
    credentials_ = std::move(credentials);
    signed_in_ = true;
    ++sign_in_generation_;
    try {
        persist_locked();
    } catch (...) {
        clear_locked();
        lock.unlock();
        delete_file();
        throw;
    }
}

void AccountSession::discard() {
    {
        std::lock_guard lock(mutex_);
        clear_locked();
    }
    delete_file();
}

AccountSessionSnapshot AccountSession::snapshot() const {
    std::lock_guard lock(mutex_);
    const AccountCredentials& c = credentials_;
    return {signed_in_,           c.account_id,           c.username,
            c.session_id,         c.session_generation,   c.access_expires_at,
            c.refresh_expires_at, c.must_change_password, c.base_device_limit,
            c.extra_device_limit, c.device_limit};
}

bool AccountSession::is_signed_in() const {
    std::lock_guard lock(mutex_);
    return signed_in_;
}

bool AccountSession::restore_saved_session() {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path_, error);
    // Absence is tested before the error, so a missing file returns false whatever error holds;
    // symlink_status inspects the path itself without following a link.
    if (status.type() == fs::file_type::not_found) {
        return false;
    }
    if (error) {
        throw fs::filesystem_error("exists", path_, error);
    }
    // Any failure, whether unreadable, expired, refused by the service or a mismatched identity,
    // discards the session and its file and returns false instead of throwing.
    try {
        WipedCredentials stored;
        {
            WipedBytes bytes{read_protected_session_file(
                path_, protocol::as_bytes(account_session_purpose), options_.key)};
            const WipedText text{std::string(bytes.bytes.begin(), bytes.bytes.end())};
            protocol::secure_wipe(bytes.bytes);
            stored.value = parse_protected_session_state(text.text, options_.clock());
        }
        WipedCredentials fresh{api_->refresh_session(stored.value.refresh_token)};
        // The refresh must return the same account, session and generation, or the result is not
        // adopted.
        if (fresh.value.account_id != stored.value.account_id ||
            fresh.value.session_id != stored.value.session_id ||
            fresh.value.session_generation != stored.value.session_generation) {
            throw std::runtime_error("Refreshed session identity does not match protected state.");
        }
        adopt_credentials(std::exchange(fresh.value, AccountCredentials{}));
        return true;
    } catch (...) {
        discard();
        return false;
    }
}

void AccountSession::ensure_access_token(bool force) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const std::int64_t now = options_.clock();
        if (!signed_in_) {
            login_required();
        }
        // With margin 60 and now 1000, a token expiring at 1061 is kept and one expiring at 1060
        // is refreshed; force skips this check.
        if (!force && now + access_token_refresh_margin_seconds < credentials_.access_expires_at) {
            return;
        }
        if (!refresh_in_flight_) {
            break;
        }
        // Another thread is refreshing: wait for it, then check again with force cleared, since a
        // refresh has just finished.
        refreshed_.wait(lock, [this] { return !refresh_in_flight_; });
        force = false;
    }

    // The flag, the generation and a copy of the refresh token are taken under the lock; the
    // network call runs unlocked.
    refresh_in_flight_ = true;
    const std::uint64_t generation = sign_in_generation_;
    std::string token = credentials_.refresh_token;
    const Identity identity{credentials_.account_id, credentials_.session_id,
                            credentials_.session_generation};
    lock.unlock();
    bool signed_out_meanwhile = false;
    try {
        WipedCredentials fresh{api_->refresh_session(std::move(token))};
        if (fresh.value.account_id != identity.account_id ||
            fresh.value.session_id != identity.session_id ||
            fresh.value.session_generation != identity.session_generation) {
            throw std::runtime_error("Rotated session identity does not match the active session.");
        }
        lock.lock();
        // The result is installed only if no sign-in or sign-out happened while the call ran.
        if (sign_in_generation_ == generation) {
            wipe_tokens(credentials_);
            credentials_ = std::exchange(fresh.value, AccountCredentials{});
            persist_locked();
        } else {
            // Discarded, or signed in anew, while the refresh ran: the rotated tokens of the old
            // session are dropped, neither revived nor put over the new session's.
            signed_out_meanwhile = !signed_in_;
        }
        refresh_in_flight_ = false;
        lock.unlock();
        // Waiters are woken after unlocking; each re-checks the expiry against the new token.
        refreshed_.notify_all();
    } catch (...) {
        // Wipes whatever remains in the local copy of the refresh token.
        protocol::secure_wipe(token);
        // The failure may come from the unlocked network call or from persist_locked under the
        // lock, so the lock is taken only if it is not already held.
        if (!lock.owns_lock()) {
            lock.lock();
        }
        // Only the session that failed to refresh is signed out; a later sign-in and its file
        // stay. The file goes under the lock, so a sign-in cannot save its file in between.
        if (sign_in_generation_ == generation) {
            clear_locked();
            delete_file();
        }
        refresh_in_flight_ = false;
        lock.unlock();
        refreshed_.notify_all();
        throw;
    }
    // Thrown only after the flag is cleared and waiters are woken; if a newer sign-in replaced the
    // session, the caller simply goes on with it.
    if (signed_out_meanwhile) {
        login_required();
    }
}

std::string AccountSession::copy_access_token() {
    std::lock_guard lock(mutex_);
    if (!signed_in_) {
        login_required();
    }
    // A copy is returned so the token can be used outside the lock.
    return credentials_.access_token;
}

void AccountSession::handle_api_error(const ApiException& error) {
    // Any other error code leaves the session signed in.
    if (is_session_error(error.code())) {
        discard();
    }
}

template <typename Call>
auto AccountSession::authenticated(Call call, bool retry_expired) {
    // At most two passes: the first uses the current token, a second forces a refresh. Only
    // SESSION_EXPIRED on the first pass with retry_expired repeats; account_summary and control
    // leases get that retry, the other calls do not.
    for (bool first = true;; first = false) {
        ensure_access_token(!first);
        try {
            return call(copy_access_token());
        } catch (const ApiException& error) {
            if (retry_expired && first && error.code() == "SESSION_EXPIRED") {
                continue;
            }
            handle_api_error(error);
            throw;
        }
    }
}

AccountSummary AccountSession::account_summary() {
    return authenticated(
        [this](std::string token) { return api_->account_summary(std::move(token)); }, true);
}

SessionCheckResult AccountSession::check_session() {
    SessionCheckResult result = authenticated(
        [this](std::string token) { return api_->check_session(std::move(token)); }, false);
    // Only must_change_password is taken from the result; a sign-out or changed identity meanwhile
    // clears the in-memory session and throws.
    std::lock_guard lock(mutex_);
    if (signed_in_ && result.account_id == credentials_.account_id &&
        result.session_id == credentials_.session_id &&
        result.session_generation == credentials_.session_generation) {
        credentials_.must_change_password = result.must_change_password;
        return result;
    }
    clear_locked();
    throw std::runtime_error("Session check identity does not match the active session.");
}

void AccountSession::change_password(std::string new_password) {
    // Whatever the call leaves of the new password is wiped on failure; success always ends in
    // discard().
    try {
        authenticated(
            [&](std::string token) {
                api_->change_password(std::move(token), std::move(new_password));
            },
            false);
    } catch (...) {
        protocol::secure_wipe(new_password);
        throw;
    }
    discard();
}

void AccountSession::logout() {
    if (is_signed_in()) {
        try {
            authenticated([this](std::string token) { api_->logout(std::move(token)); }, false);
        } catch (...) {
            // Signing out locally must not depend on the service being reachable.
        }
    }
    discard();
}

AccountDeviceList AccountSession::list_devices() {
    return authenticated([this](std::string token) { return api_->list_devices(std::move(token)); },
                         false);
}

PairingPreview AccountSession::inspect_pairing(std::string pairing_code) {
    // Arguments are captured by reference and moved into the API call; with retry_expired false
    // there is only one pass, so each is moved only once.
    return authenticated(
        [&](std::string token) {
            return api_->inspect_pairing(std::move(token), std::move(pairing_code));
        },
        false);
}

AccountDevice AccountSession::approve_pairing(std::string pairing_id, std::string pairing_code) {
    return authenticated(
        [&](std::string token) {
            return api_->approve_pairing(std::move(token), std::move(pairing_id),
                                         std::move(pairing_code));
        },
        false);
}

void AccountSession::remove_device(std::string binding_id) {
    authenticated(
        [&](std::string token) { api_->remove_device(std::move(token), std::move(binding_id)); },
        false);
}

ControlLeaseResponse AccountSession::request_control_lease(const std::string& device_id,
                                                           const std::string& relay_instance_id,
                                                           const authorization::P256PublicKey& key,
                                                           std::uint64_t capability_mask) {
    // 0x04 is the SEC1 prefix of an uncompressed point; a bad request is refused before any
    // network call.
    if (!json::is_canonical_uuid_v4(device_id) || !json::is_canonical_uuid_v4(relay_instance_id) ||
        key[0] != 0x04 || !is_control_capability_mask(capability_mask)) {
        throw std::invalid_argument("Control lease request is invalid.");
    }
    return authenticated(
        [&](std::string token) {
            // The identity is read on each pass, after any refresh, so the comparison below uses
            // the session the request was sent under.
            Identity identity;
            {
                std::lock_guard lock(mutex_);
                if (!signed_in_) {
                    login_required();
                }
                identity = {credentials_.account_id, credentials_.session_id,
                            credentials_.session_generation};
            }
            ControlLeaseResponse response = api_->control_lease(
                std::move(token), device_id, relay_instance_id, key, capability_mask);
            std::lock_guard lock(mutex_);
            if (!signed_in_) {
                login_required();
            }
            const authorization::ControlLease& lease = response.lease;
            // The lease must repeat every request field and the session it was issued for, and the
            // session must be unchanged since the call; a sign-in on another thread during the
            // call fails here.
            const bool matches = credentials_.account_id == identity.account_id &&
                                 credentials_.session_id == identity.session_id &&
                                 credentials_.session_generation == identity.session_generation &&
                                 lease.account_id == identity.account_id &&
                                 lease.active_session_id == identity.session_id &&
                                 lease.session_generation ==
                                     static_cast<std::uint64_t>(identity.session_generation) &&
                                 lease.device_id == device_id &&
                                 lease.relay_instance_id == relay_instance_id &&
                                 lease.control_ephemeral_public_key == key &&
                                 lease.capability_mask == capability_mask;
            if (!matches) {
                throw std::runtime_error(
                    "Control lease does not match the current account session or request.");
            }
            return response;
        },
        true);
}

}  // namespace brenmarlow::account
