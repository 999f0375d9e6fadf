/*
 * Decides each account-service operation against the SQLite state. handle() parses the opened
 * request's inner JSON, checks clock skew and replay, runs password hashing with the mutex
 * released, then runs the operation inside one transaction. Any thrown Refused or exception
 * becomes an Outcome. Impl keeps the database, clock, lease signer and options behind one mutex;
 * the password hasher and verifier are fixed at construction so they can run unlocked. Tokens,
 * pairing codes and pending handles are stored only as SHA-256 hex digests, while the caller
 * receives them in clear once.
 */
#include "local_account/account_rules.h"

#include <algorithm>
#include <array>

#include "account/http/envelope.h"
#include "protocol/authorization/lease_messages.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::local_account {
namespace {

namespace json = strict_json;

// Thrown inside an operation to answer with an error object.
struct Refused {
    Refusal refusal;
};

// Every refusal is an exception: it unwinds out of the operation, so nothing after it runs, and
// handle()'s transaction rolls back because commit() is never reached.
[[noreturn]] void refuse(int status, std::string code, std::string message) {
    throw Refused{{status, std::move(code), std::move(message)}};
}
[[noreturn]] void malformed(std::string message) {
    refuse(400, "INVALID_REQUEST", std::move(message));
}
[[noreturn]] void session_expired() {
    refuse(401, "SESSION_EXPIRED", "The session has expired; sign in again.");
}
[[noreturn]] void device_not_found() { refuse(404, "DEVICE_NOT_FOUND", "No such device."); }
[[noreturn]] void pairing_code_invalid() {
    refuse(404, "PAIRING_CODE_INVALID", "The pairing code is not valid.");
}
[[noreturn]] void pairing_code_expired() {
    refuse(410, "PAIRING_CODE_EXPIRED", "The pairing code has expired.");
}
[[noreturn]] void device_already_bound() {
    refuse(409, "DEVICE_ALREADY_BOUND", "The device id belongs to another device key.");
}
[[noreturn]] void invalid_credentials() {
    refuse(401, "INVALID_CREDENTIALS", "Wrong user name or password.");
}

// A missing member and a member of the wrong JSON type both give 400 INVALID_REQUEST naming the
// member; the returned reference points into the parsed request.
const std::string& text(const json::Members& m, std::string_view name) {
    const json::Value* value = json::find_member(m, name);
    if (value == nullptr || !value->is_string()) {
        malformed(std::string(name) + " must be a string.");
    }
    return value->as_string();
}

// Same rule as text(): a missing or non-integer member is refused with 400 naming it.
std::int64_t integer(const json::Members& m, std::string_view name) {
    const json::Value* value = json::find_member(m, name);
    if (value == nullptr || !value->is_integer()) {
        malformed(std::string(name) + " must be an integer.");
    }
    return value->as_integer();
}

// A string that is not a canonical UUIDv4 is refused as malformed, naming the member.
const std::string& uuid(const json::Members& m, std::string_view name) {
    const std::string& value = text(m, name);
    if (!json::is_canonical_uuid_v4(value)) {
        malformed(std::string(name) + " is not a canonical UUIDv4.");
    }
    return value;
}

// Any invalid_argument from decoding becomes a 400 naming the member. The copy fills out from the
// decoded bytes: 65 for a public key, 64 for a signature, 32 for a nonce, as the callers ask.
template <std::size_t Size>
std::array<std::uint8_t, Size> fixed_bytes(const json::Members& m, std::string_view name) {
    protocol::Bytes bytes;
    try {
        bytes = protocol::decode_base64url_fixed(text(m, name), Size);
    } catch (const std::invalid_argument&) {
        malformed(std::string(name) + " has an invalid length.");
    }
    std::array<std::uint8_t, Size> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// 1..128 bytes (strict JSON already made it UTF-8), no control characters.
const std::string& short_text(const json::Members& m, std::string_view name) {
    const std::string& value = text(m, name);
    // size() counts bytes, so 128 is a byte limit and 64 two-byte characters already reach it.
    // Bytes 0x00 to 0x1F and 0x7F are refused; bytes of multi-byte characters are all 0x80 or
    // higher and pass.
    if (value.empty() || value.size() > 128 || std::any_of(value.begin(), value.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) {
        malformed(std::string(name) + " is invalid.");
    }
    return value;
}

// The stored form of every token, code and handle is SHA-256 as hex. A lookup digests the
// presented value and compares it with the column, so the clear value is never written to the
// database.
std::string digest(std::string_view secret) {
    return protocol::to_hex(protocol::sha256(protocol::as_bytes(secret)));
}

// Two random_hex_nonce() values joined; the client gets the token once, and only digest() of it is
// stored.
std::string token() { return protocol::random_hex_nonce() + protocol::random_hex_nonce(); }

constexpr char pairing_code_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// XXXX-XXXX of the base32 alphabet: 40 random bits.
std::string pairing_code() {
    // Each of the 8 random bytes picks a letter by its value mod 32. 256 is a multiple of 32, so
    // each letter is equally likely, and 8 letters of 5 bits give the 40 bits. A dash goes before
    // the fifth letter, so letters ABCD and EFGH give ABCD-EFGH.
    protocol::Bytes random = protocol::random_bytes(8);
    std::string code;
    for (std::size_t i = 0; i < random.size(); ++i) {
        if (i == 4) code.push_back('-');
        code.push_back(pairing_code_alphabet[random[i] % 32]);
    }
    protocol::secure_wipe(random);
    return code;
}

// A short display form of the key: base64url of the first 10 bytes of its SHA-256.
std::string fingerprint_of(const authorization::P256PublicKey& key) {
    const protocol::Bytes digest_bytes = protocol::sha256(key);
    return protocol::encode_base64url(protocol::ByteView(digest_bytes).first(10));
}

// The console counts a password in UTF-16 units; strict JSON already made it valid UTF-8.
std::size_t utf16_units(std::string_view text) {
    // Worked example: "é" is bytes C3 A9, so only C3 counts and it is 1 unit. An emoji is F0 9F 98
    // 80: F0 counts once as a first byte and once more for being at least 0xF0, so it is 2 units.
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;  // each character's first byte
        if (byte >= 0xF0) ++units;           // beyond the BMP: a surrogate pair
    }
    return units;
}

void check_password(const std::string& password) {
    const std::size_t units = utf16_units(password);
    // Limits are in UTF-16 units, so 4 emoji count as 8 and pass, while 7 ASCII letters fail. The
    // refusal uses INVALID_PASSWORD, not INVALID_REQUEST.
    if (units < 8 || units > 128) {
        refuse(400, "INVALID_PASSWORD", "The password must have 8 to 128 characters.");
    }
}

void check_username(const json::Members& m) {
    const std::string& name = text(m, "username");
    // Unlike passwords, the name is measured in bytes: 1 to 32 of them. Any byte up to 0x20, space
    // included, or 0x7F refuses the name.
    if (name.empty() || name.size() > 32 || std::any_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
        })) {
        refuse(400, "INVALID_USERNAME", "The user name must have 1 to 32 characters, no blanks.");
    }
}

void check_relay(const std::string& expected, const std::string& relay_instance_id) {
    // The format check runs first, so a malformed id is always INVALID_REQUEST. An empty expected
    // id then accepts any canonical UUIDv4; otherwise the id must match exactly.
    if (!json::is_canonical_uuid_v4(relay_instance_id)) {
        malformed("relay_instance_id is not a canonical UUIDv4.");
    }
    if (!expected.empty() && relay_instance_id != expected) {
        refuse(400, "RELAY_INSTANCE_UNKNOWN", "The relay is not this service's relay.");
    }
}

void require_device_signature(const authorization::P256PublicKey& key,
                              const protocol::Bytes& statement, const json::Members& m) {
    // The caller rebuilds the statement from the request's own fields, so a change to any signed
    // field makes verification fail with 403.
    const auto signature = fixed_bytes<64>(m, "device_signature");
    if (!authorization::verify_p256_signature(key, authorization::signing_input_digest(statement),
                                              signature)) {
        refuse(403, "DEVICE_SIGNATURE_INVALID", "The device signature does not verify.");
    }
}

// The signed-in account a request's access token names.
struct SessionRow {
    std::string account_id;
    std::string session_id;
    // Copied from accounts when the session was created; control leases carry it.
    std::int64_t generation = 0;
};

// Read by index in device_json: 0 slot_no through 5 paired_at, 6 public_key, 7 lease_expires_at.
constexpr std::string_view device_columns =
    "slot_no, binding_id, device_id, device_name, fingerprint, paired_at, public_key, "
    "lease_expires_at";

json::Value device_json(const SqlRow& row, std::int64_t now) {
    // A paired agent is online while its last host lease lasts. A seeded device has no agent
    // here to renew one; it stands for one that is always there.
    const bool seeded = std::holds_alternative<std::nullptr_t>(row[6]);
    // The lease end is exclusive: with lease_expires_at 1300, now 1299 reads online and now 1300
    // offline.
    const char* online = seeded || integer_of(row[7]) > now ? "online" : "offline";
    return json::Members{{"slot_no", integer_of(row[0])},  {"binding_id", text_of(row[1])},
                         {"device_id", text_of(row[2])},   {"device_name", text_of(row[3])},
                         {"fingerprint", text_of(row[4])}, {"online", online},
                         {"paired_at", integer_of(row[5])}};
}

}  // namespace

const std::vector<std::string_view>& account_service_paths() {
    // A fixed set of 15 paths, built once. AccountExchange answers 404 for other paths, and
    // operation() dispatches on the same strings.
    static const std::vector<std::string_view> paths{"/api/v1/auth/register",
                                                     "/api/v1/auth/login",
                                                     "/api/v1/auth/refresh",
                                                     "/api/v1/auth/session/check",
                                                     "/api/v1/auth/change-password",
                                                     "/api/v1/auth/logout",
                                                     "/api/v1/account/summary",
                                                     "/api/v1/devices/list",
                                                     "/api/v1/devices/pairing/inspect",
                                                     "/api/v1/devices/pairing/approve",
                                                     "/api/v1/devices/remove",
                                                     "/api/v1/devices/control-lease",
                                                     "/api/v1/devices/pairing/start",
                                                     "/api/v1/devices/pairing/status",
                                                     "/api/v1/devices/host-lease"};
    return paths;
}

std::string answer_json(std::string_view request_id, const Outcome& outcome) {
    // ok is true exactly when there is no refusal. The refusal becomes error {code, message};
    // otherwise outcome.data goes under data. request_id and server_time are echoed so the client
    // can match the answer to its request.
    json::Members answer{
        {"ok", !outcome.refusal}, {"request_id", request_id}, {"server_time", outcome.server_time}};
    if (outcome.refusal) {
        answer.emplace_back("error", json::Members{{"code", outcome.refusal->code},
                                                   {"message", outcome.refusal->message}});
    } else {
        answer.emplace_back("data", outcome.data);
    }
    return json::serialize(json::Value(std::move(answer)));
}

KeyLeaseSigner::KeyLeaseSigner(SigningKey key, std::int64_t control_lifetime_seconds,
                               std::int64_t host_lifetime_seconds)
    : key_(std::move(key)),
      control_lifetime_seconds_(control_lifetime_seconds),
      host_lifetime_seconds_(host_lifetime_seconds) {
    // Both lifetimes are checked once here, so stamp() can only issue leases whose lifetime lies
    // in 1..max_lease_lifetime_seconds.
    for (const std::int64_t lifetime : {control_lifetime_seconds_, host_lifetime_seconds_}) {
        if (lifetime < 1 || lifetime > max_lease_lifetime_seconds) {
            throw std::invalid_argument("Lease lifetime must be 1 to 900 seconds.");
        }
    }
}

void KeyLeaseSigner::stamp(authorization::ControlLease& lease, std::int64_t now) {
    // stamp() overwrites kid, the times and the minimum protocol, then signs the lease's signing
    // input last. Every field the caller set beforehand is therefore covered, and changing any
    // field after stamp() breaks the signature. With now 1000 and a 60-second lifetime, issued_at
    // is 1000 and expires_at 1060.
    lease.kid = key_.key_id;
    lease.issued_at = static_cast<std::uint64_t>(now);
    lease.expires_at = static_cast<std::uint64_t>(now + control_lifetime_seconds_);
    lease.min_control_protocol = 1;
    lease.min_agent_protocol = 1;
    lease.signature = key_.key.sign_digest_low_s(
        authorization::signing_input_digest(authorization::control_lease_signing_input(lease)));
}

void KeyLeaseSigner::stamp(authorization::HostLease& lease, std::int64_t now) {
    // Same steps as the control lease, using the host lifetime; a host lease sets only a minimum
    // agent protocol.
    lease.kid = key_.key_id;
    lease.issued_at = static_cast<std::uint64_t>(now);
    lease.expires_at = static_cast<std::uint64_t>(now + host_lifetime_seconds_);
    lease.min_agent_protocol = 1;
    lease.signature = key_.key.sign_digest_low_s(
        authorization::signing_input_digest(authorization::host_lease_signing_input(lease)));
}

// What a request's passwords gave outside the lock.
struct PasswordWork {
    std::string new_hash;       // register, change-password
    std::string account_id;     // login: the account the password matched
    std::string verified_hash;  // login: the stored hash it matched
};

// Releases a held lock for a scope; takes it again when the scope ends, also by an exception.
class Unlocked {
  public:
    // The lock must be held on entry. The destructor takes it again even while an exception
    // unwinds, so handle() always leaves still owning the mutex it took.
    explicit Unlocked(std::unique_lock<std::mutex>& lock) : lock_(lock) { lock_.unlock(); }
    ~Unlocked() { lock_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

  private:
    std::unique_lock<std::mutex>& lock_;
};

// All state behind AccountRules. The members below mutex are touched only by code holding it:
// handle(), seed_pairing() and the two setters.
struct AccountRules::Impl {
    // Set at construction, then only read: used with the mutex released.
    const std::function<std::string(std::string_view)> password_hasher;
    const std::function<bool(std::string_view, std::string_view)> password_verifier;
    // Checked for an unknown user name, so that a refusal costs the same either way.
    const std::string unknown_user_hash;

    std::mutex mutex;  // guards everything below
    AccountDatabase db;
    UnixClock clock;
    std::shared_ptr<LeaseSigner> signer;
    RulesOptions options;

    // unknown_user_hash is computed from password_hasher, which is declared and so initialised
    // before it. options is initialised last, after the hasher and verifier were moved out of o,
    // so options no longer holds either.
    Impl(AccountDatabase database, UnixClock c, std::shared_ptr<LeaseSigner> s, RulesOptions o)
        : password_hasher(
              o.password_hasher
                  ? std::move(o.password_hasher)
                  : [cost = o.password_cost](
                        std::string_view password) { return hash_password(password, cost); }),
          password_verifier(o.password_verifier ? std::move(o.password_verifier)
                                                : &verify_password),
          unknown_user_hash(password_hasher(protocol::random_hex_nonce())),
          db(std::move(database)),
          clock(std::move(c)),
          signer(std::move(s)),
          options(std::move(o)) {}

    // Hashes and verifies the request's passwords with the lock released. The request id is
    // remembered before, so a replay meanwhile is refused; the operation that follows checks
    // again what was read here.
    PasswordWork password_work(std::string_view path, const json::Members& m, std::int64_t now,
                               std::unique_lock<std::mutex>& lock) {
        PasswordWork work;
        // Register validates the user name and password before the costly hash, so a bad request
        // is refused without hashing.
        if (path == "/api/v1/auth/register") {
            check_username(m);
            check_password(text(m, "password"));
            Unlocked unlocked(lock);
            work.new_hash = password_hasher(text(m, "password"));
        } else if (path == "/api/v1/auth/change-password") {
            // The access token is checked before spending a hash, and operation() checks it again
            // inside the transaction, since the session may end while the lock is released.
            by_access_token(m, now);
            check_password(text(m, "new_password"));
            Unlocked unlocked(lock);
            work.new_hash = password_hasher(text(m, "new_password"));
        } else if (path == "/api/v1/auth/login") {
            const auto rows =
                db.query("SELECT account_id, password_hash FROM accounts WHERE username = ?",
                         {text(m, "username")});
            // An unknown name is verified against unknown_user_hash. Both cases run
            // password_verifier once and end in the same INVALID_CREDENTIALS.
            const std::string stored = rows.empty() ? unknown_user_hash : text_of(rows[0][1]);
            bool matched = false;
            {
                Unlocked unlocked(lock);
                matched = password_verifier(text(m, "password"), stored);
            }
            if (rows.empty() || !matched) {
                invalid_credentials();
            }
            // rows was read before unlocking, so operation() compares the stored hash again under
            // the transaction.
            work.account_id = text_of(rows[0][0]);
            work.verified_hash = stored;
        }
        // Other paths need no password work, and every field stays empty.
        return work;
    }

    void remember_request(std::string_view request_id, std::int64_t timestamp, std::int64_t now) {
        // This runs before the transaction opens, so the request id stays recorded even when the
        // operation later refuses or rolls back, and a retry must use a new id. An entry lives
        // until max(now, timestamp) + replay_window: now 1000, timestamp 1030 and window 300 give
        // 1330.
        db.run("DELETE FROM seen_requests WHERE expires_at <= ?", {now});
        if (!db.query("SELECT 1 FROM seen_requests WHERE request_id = ?", {std::string(request_id)})
                 .empty()) {
            refuse(409, "REQUEST_REPLAYED", "This request was already received.");
        }
        db.run("INSERT INTO seen_requests (request_id, expires_at) VALUES (?, ?)",
               {std::string(request_id), std::max(now, timestamp) + options.replay_window});
    }

    // New tokens for the account's active session; `session_id` empty: a new session that
    // replaces the active one.
    json::Value issue_session(const std::string& account_id, std::int64_t now, bool new_session) {
        // Only digests of both tokens are stored; the clear tokens exist only in the returned
        // JSON.
        const std::string access = token();
        const std::string refresh = token();
        const std::int64_t access_expires = now + options.access_lifetime;
        const std::int64_t refresh_expires = now + options.refresh_lifetime;
        // For a new session, the old access digest moves into replaced_tokens until its own
        // expiry, so by_access_token answers SESSION_REPLACED for it. The generation is then
        // bumped, and the new row copies it from accounts: generation 3 before sign-in gives a
        // session with generation 4.
        if (new_session) {
            db.run("DELETE FROM replaced_tokens WHERE expires_at <= ?", {now});
            db.run(
                "INSERT OR REPLACE INTO replaced_tokens (digest, expires_at) "
                "SELECT access_digest, access_expires_at FROM sessions WHERE account_id = ?",
                {account_id});
            db.run("DELETE FROM sessions WHERE account_id = ?", {account_id});
            db.run("UPDATE accounts SET generation = generation + 1 WHERE account_id = ?",
                   {account_id});
            db.run(
                "INSERT INTO sessions (account_id, session_id, generation, access_digest, "
                "refresh_digest, access_expires_at, refresh_expires_at) SELECT account_id, ?, "
                "generation, ?, ?, ?, ? FROM accounts WHERE account_id = ?",
                {protocol::random_uuid_v4(), digest(access), digest(refresh), access_expires,
                 refresh_expires, account_id});
        } else {
            // Refresh keeps session_id and generation and rotates only the tokens, so the previous
            // refresh token stops matching after one use.
            db.run(
                "UPDATE sessions SET access_digest = ?, refresh_digest = ?, "
                "access_expires_at = ?, refresh_expires_at = ? WHERE account_id = ?",
                {digest(access), digest(refresh), access_expires, refresh_expires, account_id});
        }
        // Read back after the write, so the reply carries the stored session_id and generation.
        const SqlRow row =
            db.query(
                  "SELECT a.username, s.session_id, s.generation FROM accounts a JOIN "
                  "sessions s ON s.account_id = a.account_id WHERE a.account_id = ?",
                  {account_id})
                .at(0);
        return json::Members{{"account_id", account_id},
                             {"username", text_of(row[0])},
                             {"status", "active"},
                             {"must_change_password", false},
                             {"base_device_limit", options.device_limit},
                             {"extra_device_limit", 0},
                             {"device_limit", options.device_limit},
                             {"session_id", text_of(row[1])},
                             {"session_generation", integer_of(row[2])},
                             {"access_expires_at", access_expires},
                             {"refresh_expires_at", refresh_expires},
                             {"access_token", access},
                             {"refresh_token", refresh}};
    }

    SessionRow by_access_token(const json::Members& m, std::int64_t now) {
        // The token is matched by digest. A missing row means SESSION_REPLACED when a newer
        // sign-in moved the digest aside, and SESSION_EXPIRED otherwise. Logout and password
        // changes delete sessions without that record, so their tokens answer SESSION_EXPIRED. An
        // access token is valid while now is below access_expires_at.
        const std::string token_digest = digest(text(m, "access_token"));
        const auto rows = db.query(
            "SELECT account_id, session_id, generation, access_expires_at FROM sessions "
            "WHERE access_digest = ?",
            {token_digest});
        if (rows.empty()) {
            if (!db.query("SELECT 1 FROM replaced_tokens WHERE digest = ?", {token_digest})
                     .empty()) {
                refuse(401, "SESSION_REPLACED", "The account signed in elsewhere.");
            }
            session_expired();
        }
        if (now >= integer_of(rows[0][3])) {
            session_expired();
        }
        return {text_of(rows[0][0]), text_of(rows[0][1]), integer_of(rows[0][2])};
    }

    std::int64_t devices_used(const std::string& account_id) {
        // Counts every device row of the account, those from seeded pairings included.
        return integer_of(
            db.query("SELECT COUNT(*) FROM devices WHERE account_id = ?", {account_id}).at(0)[0]);
    }

    json::Value operation(std::string_view path, const json::Members& m, const ServiceCall& call,
                          std::int64_t now, const PasswordWork& work) {
        // Dispatches on the path. The first six branches need no access token: register, login,
        // refresh, and the agent's pairing start, pairing status and host lease. Every later
        // branch first passes by_access_token.
        if (path == "/api/v1/auth/register") {
            const std::string& name = text(m, "username");
            // The name is checked here, under the lock and the transaction, so a register of the
            // same name that finished while this one hashed is caught.
            if (!db.query("SELECT 1 FROM accounts WHERE username = ?", {name}).empty()) {
                refuse(409, "USERNAME_EXISTS", "The user name is already registered.");
            }
            const std::string account_id = protocol::random_uuid_v4();
            db.run(
                "INSERT INTO accounts (account_id, username, password_hash, generation, "
                "created_at) VALUES (?, ?, ?, 0, ?)",
                {account_id, name, work.new_hash, now});
            // A new account starts at generation 0, and issue_session bumps it, so its first
            // session has generation 1.
            return issue_session(account_id, now, true);
        }
        if (path == "/api/v1/auth/login") {
            // A password changed while this one was verified: the match proves nothing now.
            const auto rows = db.query("SELECT password_hash FROM accounts WHERE account_id = ?",
                                       {work.account_id});
            if (rows.empty() || text_of(rows[0][0]) != work.verified_hash) {
                invalid_credentials();
            }
            return issue_session(work.account_id, now, true);
        }
        if (path == "/api/v1/auth/refresh") {
            // Only a live refresh token matches: refresh_expires_at must lie after now.
            const auto rows = db.query(
                "SELECT account_id FROM sessions WHERE refresh_digest = ? AND "
                "refresh_expires_at > ?",
                {digest(text(m, "refresh_token")), now});
            if (rows.empty()) {
                session_expired();
            }
            return issue_session(text_of(rows[0][0]), now, false);
        }
        if (path == "/api/v1/devices/pairing/start") {
            return start_pairing(m, call, now);
        }
        if (path == "/api/v1/devices/pairing/status") {
            return pairing_status(m, now);
        }
        if (path == "/api/v1/devices/host-lease") {
            return host_lease(m, call, now);
        }
        const SessionRow session = by_access_token(m, now);
        const std::string& account_id = session.account_id;
        if (path == "/api/v1/auth/session/check") {
            return json::Members{{"account_id", account_id},
                                 {"session_id", session.session_id},
                                 {"session_generation", session.generation},
                                 {"must_change_password", false}};
        }
        if (path == "/api/v1/account/summary") {
            const SqlRow row =
                db.query("SELECT username FROM accounts WHERE account_id = ?", {account_id}).at(0);
            return json::Members{{"account_id", account_id},
                                 {"username", text_of(row[0])},
                                 {"status", "active"},
                                 {"used", devices_used(account_id)},
                                 {"base_device_limit", options.device_limit},
                                 {"extra_device_limit", 0},
                                 {"device_limit", options.device_limit}};
        }
        if (path == "/api/v1/auth/change-password") {
            // Every session of the account is deleted, including the calling one, so the client
            // must sign in again.
            db.run("UPDATE accounts SET password_hash = ? WHERE account_id = ?",
                   {work.new_hash, account_id});
            db.run("DELETE FROM sessions WHERE account_id = ?", {account_id});
            return json::Members{{"changed", true}, {"relogin_required", true}};
        }
        if (path == "/api/v1/auth/logout") {
            // Deletes every session of the account, not just the calling one.
            db.run("DELETE FROM sessions WHERE account_id = ?", {account_id});
            return json::Members{{"logged_out", true}};
        }
        if (path == "/api/v1/devices/list") {
            json::Array devices;
            for (const SqlRow& row :
                 db.query("SELECT " + std::string(device_columns) +
                              " FROM devices WHERE account_id = ? ORDER BY slot_no",
                          {account_id})) {
                devices.push_back(device_json(row, now));
            }
            // used is the number of rows listed, which devices_used would also give.
            return json::Members{{"used", static_cast<std::int64_t>(devices.size())},
                                 {"limit", options.device_limit},
                                 {"devices", std::move(devices)}};
        }
        if (path == "/api/v1/devices/pairing/inspect" ||
            path == "/api/v1/devices/pairing/approve") {
            return pairing_decision(path, m, account_id, now);
        }
        if (path == "/api/v1/devices/remove") {
            // The delete also filters by the session's account, so another account's binding id
            // reads as DEVICE_NOT_FOUND. The revocation row makes later host-lease requests for
            // this binding answer DEVICE_REVOKED.
            const std::string& binding = text(m, "binding_id");
            db.run("DELETE FROM devices WHERE binding_id = ? AND account_id = ?",
                   {binding, account_id});
            if (db.changes() == 0) {
                device_not_found();
            }
            db.run("INSERT OR REPLACE INTO revocations (binding_id, revoked_at) VALUES (?, ?)",
                   {binding, now});
            return json::Members{{"removed", true}};
        }
        if (path == "/api/v1/devices/control-lease") {
            return control_lease(m, session, now);
        }
        refuse(404, "NOT_FOUND", "No such operation.");
    }

    json::Value pairing_decision(std::string_view path, const json::Members& m,
                                 const std::string& account_id, std::int64_t now) {
        // The code is matched by digest, the same way start_pairing and seed_pairing stored it.
        const std::string code_digest = digest(text(m, "pairing_code"));
        const auto rows = db.query(
            "SELECT pairing_id, device_id, device_name, fingerprint, public_key, handle_digest, "
            "expires_at FROM pairings WHERE code_digest = ?",
            {code_digest});
        if (rows.empty()) {
            pairing_code_invalid();
        }
        const SqlRow& p = rows[0];
        if (now >= integer_of(p[6])) {
            pairing_code_expired();
        }
        // IS NOT treats NULL as a value. A keyless pairing therefore differs from a keyed device,
        // and refuses, while it matches a keyless device.
        const std::string& device_id = text_of(p[1]);
        // Approving would end the bindings of this device id: only its own key may do that (a
        // pairing without a key, or one older than that rule, might not be the bound device's).
        if (!db.query("SELECT 1 FROM devices WHERE device_id = ? AND public_key IS NOT ?",
                      {device_id, p[4]})
                 .empty()) {
            device_already_bound();
        }
        // Inspect changes nothing; it shows what approve would bind.
        if (path == "/api/v1/devices/pairing/inspect") {
            return json::Members{{"pairing_id", text_of(p[0])},
                                 {"device_id", text_of(p[1])},
                                 {"device_name", text_of(p[2])},
                                 {"fingerprint", text_of(p[3])},
                                 {"expires_at", integer_of(p[6])}};
        }
        // Approve must also name the pairing_id that belongs to this code; a mismatch is refused
        // as an invalid code.
        if (text(m, "pairing_id") != text_of(p[0])) {
            pairing_code_invalid();
        }
        // A device pairs with one account at a time: a new approval ends its older bindings.
        db.run(
            "INSERT OR REPLACE INTO revocations (binding_id, revoked_at) "
            "SELECT binding_id, ? FROM devices WHERE device_id = ?",
            {now, device_id});
        db.run("DELETE FROM devices WHERE device_id = ?", {device_id});
        // The limit is checked after the device's old bindings are deleted, so re-pairing a device
        // already on this account frees its own slot first. When the limit refuses, the rollback
        // restores those rows and drops the revocations.
        if (devices_used(account_id) >= options.device_limit) {
            refuse(403, "DEVICE_LIMIT_REACHED", "The account's device limit is reached.");
        }
        // Takes the lowest free slot: with slots 1, 2 and 4 the loop passes 1 and 2, stops at 4,
        // and gives slot 3.
        std::int64_t slot = 1;
        for (const SqlRow& row :
             db.query("SELECT slot_no FROM devices WHERE account_id = ? ORDER BY slot_no",
                      {account_id})) {
            if (integer_of(row[0]) != slot) break;
            ++slot;
        }
        // Each approval is a new binding row, so host_lease gives it a new lease id.
        const std::string binding_id = protocol::random_uuid_v4();
        db.run(
            "INSERT INTO devices (binding_id, account_id, slot_no, device_id, device_name, "
            "fingerprint, public_key, paired_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {binding_id, account_id, slot, device_id, text_of(p[2]), text_of(p[3]), p[4], now});
        // Only pairings an agent started carry a handle digest; seeded ones have NULL and get no
        // approval row.
        if (std::holds_alternative<std::string>(p[5])) {
            // The agent's status poll reads the approval for as long as its refresh token would
            // have lived; it normally reads it within seconds.
            db.run(
                "INSERT OR REPLACE INTO approvals (handle_digest, device_id, binding_id, "
                "expires_at) VALUES (?, ?, ?, ?)",
                {p[5], device_id, binding_id, now + 86400});
        }
        // The pairing is consumed here, so a code approves once.
        db.run("DELETE FROM pairings WHERE code_digest = ?", {code_digest});
        return device_json(
            db.query("SELECT " + std::string(device_columns) + " FROM devices WHERE binding_id = ?",
                     {binding_id})
                .at(0),
            now);
    }

    json::Value start_pairing(const json::Members& m, const ServiceCall& call, std::int64_t now) {
        authorization::PairingStartStatement statement;
        // The statement takes the envelope's request id and timestamp, so a signature belongs to
        // one request id, which remember_request has already recorded.
        statement.request_id = std::string(call.request_id);
        statement.timestamp = call.timestamp;
        statement.device_id = uuid(m, "device_id");
        statement.device_public_key = fixed_bytes<65>(m, "device_public_key");
        statement.device_name = short_text(m, "device_name");
        statement.agent_build = short_text(m, "agent_build");
        statement.client_nonce = fixed_bytes<32>(m, "client_nonce");
        // 0x04 is the SEC1 prefix of an uncompressed point; any other first byte is refused before
        // the signature check.
        if (statement.device_public_key[0] != 0x04) {
            malformed("device_public_key is not an uncompressed P-256 point.");
        }
        require_device_signature(statement.device_public_key,
                                 authorization::encode_pairing_start_statement(statement), m);
        const protocol::Bytes key(statement.device_public_key.begin(),
                                  statement.device_public_key.end());
        // Expired pairings are purged first, so they neither count as conflicts nor block a code
        // below.
        db.run("DELETE FROM pairings WHERE expires_at <= ?", {now});
        // A device id bound or waiting under another key is another PC's: anyone can sign with
        // a key of their own, and approving would take that PC's binding or cancel its pairing.
        // (A keyless pairing waiting is a seeded one; it cannot be approved over a key.)
        if (!db.query("SELECT 1 FROM devices WHERE device_id = ? AND public_key IS NOT ? "
                      "UNION ALL SELECT 1 FROM pairings WHERE device_id = ? AND public_key <> ?",
                      {statement.device_id, key, statement.device_id, key})
                 .empty()) {
            device_already_bound();
        }
        // A device has one pending pairing: the newest.
        db.run("DELETE FROM pairings WHERE device_id = ? AND public_key IS NOT NULL",
               {statement.device_id});
        const std::string pairing_id = protocol::random_uuid_v4();
        const std::string fingerprint = fingerprint_of(statement.device_public_key);
        // 32 random bytes, returned once in clear to the agent and stored only as a digest;
        // pairing_status needs it together with the device id.
        std::string handle = protocol::encode_base64url(protocol::random_bytes(32));
        const std::int64_t expires_at = now + options.pairing_lifetime;
        std::string code;
        // Draws again while a stored pairing has the same code digest, so each code names one
        // pairing.
        do {
            code = pairing_code();
        } while (!db.query("SELECT 1 FROM pairings WHERE code_digest = ?", {digest(code)}).empty());
        db.run(
            "INSERT INTO pairings (code_digest, pairing_id, device_id, device_name, "
            "fingerprint, public_key, handle_digest, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {digest(code), pairing_id, statement.device_id, statement.device_name, fingerprint, key,
             digest(handle), expires_at});
        return json::Members{
            {"pairing_id", pairing_id},        {"device_id", statement.device_id},
            {"pairing_code", std::move(code)}, {"pending_handle", std::move(handle)},
            {"fingerprint", fingerprint},      {"expires_at", expires_at}};
    }

    json::Value pairing_status(const json::Members& m, std::int64_t now) {
        const std::string handle_digest = digest(text(m, "pending_handle"));
        const std::string& device_id = uuid(m, "device_id");
        // Only approvals are purged here. An expired pending pairing keeps answering
        // PAIRING_CODE_EXPIRED until a later start_pairing purges it.
        db.run("DELETE FROM approvals WHERE expires_at <= ?", {now});
        // The join also needs the device row. Once the device is removed, its approval no longer
        // reads as approved, and the pairing consumed at approval then gives PAIRING_CODE_INVALID.
        const auto approved = db.query(
            "SELECT d.slot_no, d.binding_id, d.account_id, d.device_name, d.fingerprint, "
            "d.paired_at FROM approvals a JOIN devices d ON d.binding_id = a.binding_id WHERE "
            "a.handle_digest = ? AND a.device_id = ?",
            {handle_digest, device_id});
        if (!approved.empty()) {
            const SqlRow& d = approved[0];
            return json::Members{{"state", "approved"},          {"slot_no", integer_of(d[0])},
                                 {"binding_id", text_of(d[1])},  {"account_id", text_of(d[2])},
                                 {"device_id", device_id},       {"device_name", text_of(d[3])},
                                 {"fingerprint", text_of(d[4])}, {"paired_at", integer_of(d[5])}};
        }
        const auto pending =
            db.query("SELECT expires_at FROM pairings WHERE handle_digest = ? AND device_id = ?",
                     {handle_digest, device_id});
        if (pending.empty()) {
            pairing_code_invalid();
        }
        const std::int64_t expires_at = integer_of(pending[0][0]);
        if (now >= expires_at) {
            pairing_code_expired();
        }
        return json::Members{{"state", "pending"}, {"expires_at", expires_at}};
    }

    json::Value host_lease(const json::Members& m, const ServiceCall& call, std::int64_t now) {
        authorization::HostLeaseRequestStatement statement;
        statement.request_id = std::string(call.request_id);
        statement.timestamp = call.timestamp;
        statement.device_id = uuid(m, "device_id");
        statement.binding_id = uuid(m, "binding_id");
        statement.relay_instance_id = text(m, "relay_instance_id");
        statement.agent_build = short_text(m, "agent_build");
        statement.client_nonce = fixed_bytes<32>(m, "client_nonce");
        // The relay is checked before any database lookup.
        check_relay(options.relay_instance_id, statement.relay_instance_id);
        // Revocation is checked before the device lookup, so a removed or re-paired binding
        // answers DEVICE_REVOKED rather than DEVICE_NOT_FOUND.
        if (!db.query("SELECT 1 FROM revocations WHERE binding_id = ?", {statement.binding_id})
                 .empty()) {
            refuse(403, "DEVICE_REVOKED", "The device was removed from its account.");
        }
        // Only keyed rows match, and the device id must belong to the binding; a device from a
        // seeded pairing never gets a host lease.
        const auto rows = db.query(
            "SELECT account_id, public_key, lease_id FROM devices WHERE binding_id = ? AND "
            "device_id = ? AND public_key IS NOT NULL",
            {statement.binding_id, statement.device_id});
        if (rows.empty()) {
            device_not_found();
        }
        const auto& stored = std::get<protocol::Bytes>(rows[0][1]);
        authorization::P256PublicKey key{};
        // A stored key of any other length reads as no device, so the copy below stays within key.
        if (stored.size() != key.size()) {
            device_not_found();
        }
        std::copy(stored.begin(), stored.end(), key.begin());
        // The signature is checked against the key stored at pairing, not against anything the
        // request carries.
        require_device_signature(key, authorization::encode_host_lease_request_statement(statement),
                                 m);
        // A binding keeps its lease id from one renewal to the next: the agent runs on under a
        // renewed lease and starts anew only when the id changes. A new binding (a re-paired
        // device, a new key) is a new row and gets a new id.
        authorization::HostLease lease;
        lease.lease_id = std::holds_alternative<std::string>(rows[0][2])
                             ? text_of(rows[0][2])
                             : protocol::random_uuid_v4();
        lease.account_id = text_of(rows[0][0]);
        lease.device_id = statement.device_id;
        lease.binding_id = statement.binding_id;
        const protocol::Bytes key_digest = protocol::sha256(key);
        std::copy(key_digest.begin(), key_digest.end(), lease.device_pubkey_sha256.begin());
        lease.relay_instance_id = statement.relay_instance_id;
        signer->stamp(lease, now);
        // lease_expires_at drives the online state in device_json, and lease_id is kept for the
        // next renewal.
        db.run("UPDATE devices SET lease_expires_at = ?, lease_id = ? WHERE binding_id = ?",
               {static_cast<std::int64_t>(lease.expires_at), lease.lease_id, lease.binding_id});
        return json::Members{{"lease", lease_protocol::host_lease_members(lease)}};
    }

    json::Value control_lease(const json::Members& m, const SessionRow& session, std::int64_t now) {
        const std::string& device_id = text(m, "device_id");
        const std::string& relay_instance_id = text(m, "relay_instance_id");
        const auto key = fixed_bytes<65>(m, "control_ephemeral_public_key");
        const std::int64_t mask = integer(m, "capability_mask");
        // mask < 0 is refused before the cast, which would otherwise turn -1 into a large unsigned
        // mask.
        if (key[0] != 0x04 || mask < 0 ||
            !authorization::is_valid_capability_mask(static_cast<std::uint64_t>(mask))) {
            malformed("control_ephemeral_public_key or capability_mask is invalid.");
        }
        check_relay(options.relay_instance_id, relay_instance_id);
        // The device must be bound to the signed-in account, and its binding id goes into the
        // lease.
        const auto rows =
            db.query("SELECT binding_id FROM devices WHERE account_id = ? AND device_id = ?",
                     {session.account_id, device_id});
        if (rows.empty()) {
            device_not_found();
        }
        authorization::ControlLease lease;
        // Each control lease gets a fresh id, and the session id and generation tie it to the
        // access token's session.
        lease.lease_id = protocol::random_uuid_v4();
        lease.account_id = session.account_id;
        lease.device_id = device_id;
        lease.binding_id = text_of(rows[0][0]);
        lease.active_session_id = session.session_id;
        lease.session_generation = static_cast<std::uint64_t>(session.generation);
        lease.control_ephemeral_public_key = key;
        lease.capability_mask = static_cast<std::uint64_t>(mask);
        lease.relay_instance_id = relay_instance_id;
        signer->stamp(lease, now);
        return json::Members{{"control_lease", lease_protocol::control_lease_members(lease)}};
    }
};

AccountRules::AccountRules(AccountDatabase database, UnixClock clock,
                           std::shared_ptr<LeaseSigner> signer, RulesOptions options)
    : impl_(std::make_unique<Impl>(std::move(database), std::move(clock), std::move(signer),
                                   std::move(options))) {}

AccountRules::~AccountRules() = default;

Outcome AccountRules::handle(const ServiceCall& call) {
    // The mutex is held for the whole request, except while password_work hashes or verifies.
    std::unique_lock lock(impl_->mutex);
    Outcome outcome;
    // now is read once, so every expiry check in the request uses the same time.
    const std::int64_t now = impl_->clock();
    outcome.server_time = now;
    try {
        json::Value inner;
        try {
            // A parse failure, including one caused by the inner JSON limits, becomes a 400.
            inner = json::parse(call.inner_json, account::envelope_inner_json_limits);
        } catch (const std::invalid_argument&) {
            malformed("The request is not valid JSON.");
        }
        if (!inner.is_object()) {
            malformed("The request must be an object.");
        }
        // With no clock_window, any timestamp passes. With a window of 300 and now 1000,
        // timestamps 700 to 1300 inclusive pass.
        const std::optional<std::int64_t> window = impl_->options.clock_window;
        if (window && (call.timestamp > now + *window || call.timestamp < now - *window)) {
            refuse(401, "CLOCK_SKEW", "The request's time differs from the service clock.");
        }
        // Replay is checked before password work, so a replayed request never costs a hash.
        impl_->remember_request(call.request_id, call.timestamp, now);
        const PasswordWork work = impl_->password_work(call.path, inner.as_object(), now, lock);
        // The transaction opens only after password_work, so it is never held across unlocked
        // hashing. An exception before commit() leaves through its destructor and rolls back.
        AccountDatabase::Transaction transaction(impl_->db);
        outcome.data = impl_->operation(call.path, inner.as_object(), call, now, work);
        transaction.commit();
    } catch (const Refused& refused) {
        outcome.refusal = refused.refusal;
    } catch (const DatabaseError& error) {
        // The database's own text goes only into failure, for the log line; the client sees a
        // generic message.
        outcome.refusal = Refusal{500, "INTERNAL_ERROR", "The account service failed."};
        outcome.failure = error.what();
    } catch (const std::invalid_argument&) {
        // An invalid_argument thrown from deeper in an operation becomes a generic 400.
        outcome.refusal = Refusal{400, "INVALID_REQUEST", "The request is malformed."};
    } catch (const std::exception& error) {
        outcome.refusal = Refusal{500, "INTERNAL_ERROR", "The account service failed."};
        outcome.failure = error.what();
    }
    return outcome;
}

std::string AccountRules::seed_pairing(const std::string& code, const std::string& device_id,
                                       const std::string& device_name,
                                       const std::string& fingerprint) {
    std::lock_guard lock(impl_->mutex);
    // Stores a pairing with no key and no handle under the code's digest. The device it approves
    // has a NULL key, so device_json shows it online and host_lease never finds it; no approval
    // row is written for it.
    const std::string pairing_id = protocol::random_uuid_v4();
    impl_->db.run(
        "INSERT OR REPLACE INTO pairings (code_digest, pairing_id, device_id, device_name, "
        "fingerprint, public_key, handle_digest, expires_at) VALUES (?, ?, ?, ?, ?, NULL, NULL, ?)",
        {digest(code), pairing_id, device_id, device_name, fingerprint,
         impl_->clock() + impl_->options.pairing_lifetime});
    return pairing_id;
}

void AccountRules::set_pairing_lifetime(std::int64_t seconds) {
    std::lock_guard lock(impl_->mutex);
    // Applies to pairings created after the call; stored expires_at values keep their time.
    impl_->options.pairing_lifetime = seconds;
}

void AccountRules::set_token_lifetimes(std::int64_t access_seconds, std::int64_t refresh_seconds) {
    std::lock_guard lock(impl_->mutex);
    // Applies to sessions issued or refreshed after the call; stored expiry times keep their
    // values.
    impl_->options.access_lifetime = access_seconds;
    impl_->options.refresh_lifetime = refresh_seconds;
}

}  // namespace brenmarlow::local_account
