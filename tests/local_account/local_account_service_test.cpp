/*
 * Tests the local account service end to end through the ServiceWorld fixture, which supplies
 * consoles, an agent with a device identity, a shared clock in now_, a transport log and the
 * database file. Each test drives consoles and the agent through registration, pairing, leases and
 * sessions, then checks the results or the code that error_code reports, where "none" means the
 * call succeeded. Several tests call restart() partway through to show that sessions, leases and
 * replay records live in the database. HeldPasswords swaps in its hasher and verifier through
 * options_ before a restart, so that tests can stall hashing and see which stored texts were
 * checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "account/http/api_response.h"
#include "local_account/password_hash.h"
#include "platform/persisted_p256_key.h"
#include "protocol/crypto/crypto.h"
#include "tests/local_account/service_world.h"

namespace brenmarlow::local_account::testing {
namespace {

using LocalAccountService = ServiceWorld;

// The same path is given to seal_account_request and to exchange_->answer, so each sealed body is
// posted to the path it was sealed for.
constexpr std::string_view login_path = "/api/v1/auth/login";

// Reads the whole file as raw bytes; if the file cannot be opened, both iterators are at end and
// the result is empty. The first test uses it to search the database file for secrets.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fixed key value: a leading 0x04, then each later byte equal to its index, so every call
// returns the same bytes.
authorization::P256PublicKey ephemeral_key() {
    authorization::P256PublicKey key{};
    key[0] = 0x04;
    for (std::size_t i = 1; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// An identity with a key of its own under `device_id`: another PC claiming that device's id.
identity::PersistentDeviceIdentity claiming(const std::filesystem::path& folder,
                                            const std::string& device_id) {
    // Options derived from `folder` keep these files apart from the fixture's own identity.
    const identity::DeviceIdentityOptions options = identity::agent_identity_options(folder);
    std::filesystem::create_directories(options.directory);
    // The new key and the id file are written before load_or_create, so the identity it returns
    // carries `device_id` with a key that is not the fixture device's.
    platform::PersistedP256Key::create(options.key_directory /
                                       identity::device_key_name(options, device_id));
    identity::write_device_id_file(options.directory / identity::device_id_file_name, device_id);
    return identity::PersistentDeviceIdentity::load_or_create(options);
}

// Cheap scrypt that waits while held, as a slow hash would, and keeps the stored texts that
// passwords were checked against.
class HeldPasswords {
  public:
    // Both lambdas capture the shared_ptr, so HeldPasswords lives as long as the options that hold
    // them. The service reads options_ when it starts, so tests call install and then restart().
    // The cost {10, 8, 1} keeps hashing quick and is the prefix the cost test expects.
    static void install(const std::shared_ptr<HeldPasswords>& held, RulesOptions& options) {
        options.password_hasher = [held](std::string_view password) {
            held->wait_while_held();
            return hash_password(password, {10, 8, 1});
        };
        // The stored text is recorded before the wait, so checked() already lists a check that is
        // still held.
        options.password_verifier = [held](std::string_view password, std::string_view stored) {
            held->note_checked(stored);
            held->wait_while_held();
            return verify_password(password, stored);
        };
    }

    // Holds every hash and check from its start to its end (or release()).
    class Hold {
      public:
        // From here until release or destruction, every hash and check blocks in wait_while_held.
        explicit Hold(HeldPasswords& held) : held_(held) {
            std::lock_guard lock(held_.mutex_);
            held_.holding_ = true;
        }
        // Releasing in the destructor unblocks any waiting calls even if the test leaves early on
        // a failed assertion.
        ~Hold() { held_.release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        HeldPasswords& held_;
    };

    // Wakes both the blocked hashes and any all_waiting call. Calling it again from ~Hold after an
    // explicit release changes nothing.
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // False if `count` calls are not all waiting within a minute: they are being serialised.
    bool all_waiting(int count) {
        // wait_while_held notifies on entry, so the predicate is checked again as each call
        // arrives. After a minute without reaching `count`, wait_for returns false.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return waiting_ == count; });
    }
    // Returns a copy taken under the lock, so callers can read it while other threads keep
    // appending.
    std::vector<std::string> checked() const {
        std::lock_guard lock(mutex_);
        return checked_;
    }

  private:
    // waiting_ counts only the calls blocked right now: it rises before the wait and falls after
    // it. all_waiting relies on this.
    void wait_while_held() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        --waiting_;
    }
    void note_checked(std::string_view stored) {
        std::lock_guard lock(mutex_);
        checked_.emplace_back(stored);
    }

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    bool holding_ = false;
    int waiting_ = 0;
    std::vector<std::string> checked_;
};

// Each secret must be absent from the raw database bytes and from every transport log line, both
// before and after the restart.
TEST_F(LocalAccountService, SessionsDevicesAndLeasesSurviveARestartAndNoSecretIsStoredOrLogged) {
    auto operator_console = console();
    const account::AccountCredentials credentials =
        operator_console->register_account("operator", std::string(password));
    const std::string binding = pair(*operator_console, credentials.access_token);
    const account::HostLeaseResult first = agent().host_lease(identity(), binding);

    // After the restart, 200 seconds pass. The lease runs for 300 seconds, so it is still live and
    // the device lists as online.
    restart();
    now_ += 200;

    // The signed-in console stays signed in; the same session refreshes and lists the device.
    const account::SessionCheckResult check =
        operator_console->check_session(credentials.access_token);
    EXPECT_EQ(check.session_id, credentials.session_id);
    const account::AccountDeviceList devices =
        operator_console->list_devices(credentials.access_token);
    ASSERT_EQ(devices.used, 1);
    EXPECT_EQ(devices.devices[0].binding_id, binding);
    EXPECT_EQ(devices.devices[0].online, "online");  // its lease still runs
    const account::AccountCredentials refreshed =
        operator_console->refresh_session(credentials.refresh_token);
    EXPECT_EQ(refreshed.session_id, credentials.session_id);
    EXPECT_EQ(refreshed.session_generation, credentials.session_generation);

    // The paired agent renews its lease under the same id, signed under the same key.
    const account::HostLeaseResult renewed = agent().host_lease(identity(), binding);
    EXPECT_EQ(renewed.lease.lease_id, first.lease.lease_id);
    // Renewed at start_time + 200, the lease ends 300 seconds later, at start_time + 500.
    EXPECT_EQ(renewed.lease.expires_at, static_cast<std::uint64_t>(start_time + 200 + 300));
    EXPECT_EQ(renewed.lease.kid, first.lease.kid);

    // The password still signs in, which ends the refreshed session.
    operator_console->login("operator", std::string(password));
    // A fresh login replaces the session, so the refreshed token now fails with SESSION_REPLACED
    // rather than an expiry.
    EXPECT_EQ(error_code([&] { operator_console->list_devices(refreshed.access_token); }),
              "SESSION_REPLACED");

    // Covers the original refresh token and the one issued by refresh_session, as well as the
    // password and access token.
    const std::string stored = file_bytes(database_path());
    for (const std::string& secret : {std::string(password), credentials.access_token,
                                      credentials.refresh_token, refreshed.refresh_token}) {
        EXPECT_EQ(stored.find(secret), std::string::npos);
        for (const std::string& line : transport_->log()) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

TEST_F(LocalAccountService, ABindingKeepsItsLeaseIdAcrossRenewalsAndANewBindingGetsItsOwn) {
    auto operator_console = console();
    const std::string token =
        operator_console->register_account("operator", std::string(password)).access_token;
    const std::string binding = pair(*operator_console, token);
    const account::HostLeaseResult first = agent().host_lease(identity(), binding);
    // Renewals at +150 and +300 both fall inside the previous 300-second lease, so each renews the
    // same lease.
    now_ += 150;
    const account::HostLeaseResult second = agent().host_lease(identity(), binding);
    now_ += 150;
    const account::HostLeaseResult third = agent().host_lease(identity(), binding);
    EXPECT_EQ(second.lease.lease_id, first.lease.lease_id);
    EXPECT_EQ(third.lease.lease_id, first.lease.lease_id);
    // issued_at and expires_at move forward with each renewal (+300 after two steps of 150) while
    // lease_id stays fixed.
    EXPECT_EQ(third.lease.issued_at, first.lease.issued_at + 300);
    EXPECT_EQ(third.lease.expires_at, first.lease.expires_at + 300);
    // Changed times give a new signature even though the lease id and key are the same.
    EXPECT_NE(third.lease.signature, second.lease.signature);

    // Paired again, the device has a new binding and its leases a new id.
    const std::string repaired = pair(*operator_console, token);
    ASSERT_NE(repaired, binding);
    const account::HostLeaseResult after_pairing = agent().host_lease(identity(), repaired);
    EXPECT_NE(after_pairing.lease.lease_id, first.lease.lease_id);

    // A database file written before lease ids were kept opens, and its binding gets an id that
    // it then keeps.
    exchange_.reset();
    rules_.reset();
    AccountDatabase::open_file(database_path()).run("ALTER TABLE devices DROP COLUMN lease_id");
    start();
    const account::HostLeaseResult migrated = agent().host_lease(identity(), repaired);
    // The id assigned on the first lease after migration is stored and reused on the next renewal.
    EXPECT_EQ(agent().host_lease(identity(), repaired).lease.lease_id, migrated.lease.lease_id);
}

TEST_F(LocalAccountService, EachBadRequestGetsItsErrorCode) {
    auto operator_console = console();
    const std::string token =
        operator_console->register_account("operator", std::string(password)).access_token;
    const std::string binding = pair(*operator_console, token);
    // A fresh random UUID, never paired, so every lookup by it misses.
    const std::string stranger = protocol::random_uuid_v4();
    const std::string relay = folder_->relay_instance_id;

    struct Case {
        const char* name;
        std::function<void()> call;
        const char* code;
    };
    // Each call must fail with exactly the listed code. Wrong password and unknown user share
    // INVALID_CREDENTIALS, so the reply does not reveal whether the name exists.
    const Case cases[] = {
        {"wrong password", [&] { operator_console->login("operator", "wrong horse battery"); },
         "INVALID_CREDENTIALS"},
        {"unknown user", [&] { operator_console->login("nobody", std::string(password)); },
         "INVALID_CREDENTIALS"},
        {"name taken", [&] { operator_console->register_account("operator", "another password"); },
         "USERNAME_EXISTS"},
        {"short password", [&] { operator_console->register_account("newcomer", "short"); },
         "INVALID_PASSWORD"},
        {"unknown token", [&] { operator_console->list_devices(std::string(64, 'a')); },
         "SESSION_EXPIRED"},
        {"lease for an unknown device",
         [&] { operator_console->control_lease(token, stranger, relay, ephemeral_key(), 31); },
         "DEVICE_NOT_FOUND"},
        {"host lease for an unknown binding", [&] { agent().host_lease(identity(), stranger); },
         "DEVICE_NOT_FOUND"},
        {"removing an unknown binding", [&] { operator_console->remove_device(token, stranger); },
         "DEVICE_NOT_FOUND"},
        {"unknown pairing code", [&] { operator_console->inspect_pairing(token, "ABCD-EFGH"); },
         "PAIRING_CODE_INVALID"},
        {"status of an unknown pairing",
         [&] {
             // A random 32-byte handle that was never issued.
             agent().pairing_status(identity().device_id(),
                                    protocol::encode_base64url(protocol::random_bytes(32)));
         },
         "PAIRING_CODE_INVALID"},
    };
    for (const Case& c : cases) {
        // The case name is streamed so that a failure shows which case broke.
        EXPECT_EQ(error_code(c.call), c.code) << c.name;
    }

    // A control lease for the paired device is signed for the request.
    const account::ControlLeaseResponse lease =
        operator_console->control_lease(token, identity().device_id(), relay, ephemeral_key(), 31);
    // The lease names the binding that pair() returned for this device.
    EXPECT_EQ(lease.lease.binding_id, binding);

    // A removed device's agent is told it was revoked.
    operator_console->remove_device(token, binding);
    // After removal the agent gets DEVICE_REVOKED rather than DEVICE_NOT_FOUND.
    EXPECT_EQ(error_code([&] { agent().host_lease(identity(), binding); }), "DEVICE_REVOKED");
}

// Length is counted in UTF-16 units, not bytes. For example, 128 e_acute is 256 bytes but 128
// units and is accepted, 4 e_acute is 8 bytes but 4 units and is refused, and 64 grinning faces
// make 128 units.
TEST_F(LocalAccountService, PasswordsHave8To128CharactersCountedAsTheConsoleCountsThem) {
    auto operator_console = console();
    const auto times = [](std::string_view text, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += text;
        return out;
    };
    const std::string e_acute = "\xC3\xA9";           // one UTF-16 unit, two bytes
    const std::string grinning = "\xF0\x9F\x98\x80";  // two UTF-16 units, four bytes
    struct Case {
        const char* name;
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        {"7 letters", times("a", 7), false},
        {"8 letters", times("a", 8), true},
        {"128 letters", times("a", 128), true},
        {"129 letters", times("a", 129), false},
        {"4 two-byte letters", times(e_acute, 4), false},
        {"128 two-byte letters", times(e_acute, 128), true},
        {"64 faces: 128 units", times(grinning, 64), true},
        {"64 faces and a letter: 129 units", times(grinning, 64) + "a", false},
    };
    // Each case registers a new name, so USERNAME_EXISTS never hides the password check.
    int user = 0;
    for (const Case& c : cases) {
        try {
            operator_console->register_account("user" + std::to_string(++user), c.password);
            EXPECT_TRUE(c.accepted) << c.name;
        } catch (const account::ApiException& refused) {
            EXPECT_FALSE(c.accepted) << c.name;
            EXPECT_EQ(refused.code(), "INVALID_PASSWORD") << c.name;
            EXPECT_EQ(refused.message(), "The password must have 8 to 128 characters.") << c.name;
        }
    }
    // A new password follows the same rule.
    const std::string token =
        operator_console->register_account("changer", std::string(password)).access_token;
    // change_password enforces the same length limit as registration.
    EXPECT_EQ(error_code([&] { operator_console->change_password(token, times("a", 129)); }),
              "INVALID_PASSWORD");
}

TEST_F(LocalAccountService, OtherRequestsGoOnWhilePasswordsAreHashed) {
    auto held = std::make_shared<HeldPasswords>();
    // Installed before restart() so that the running service uses the held hasher and verifier.
    // The two registrations below pass through them before any hold exists.
    HeldPasswords::install(held, options_);
    restart();
    auto operator_console = console();
    const std::string token =
        operator_console->register_account("operator", std::string(password)).access_token;
    const std::string other_token =
        console()->register_account("other", std::string(password)).access_token;

    // Each call reaches the hasher or the verifier and so blocks while the hold is on: two failed
    // logins, one registration and one password change.
    const std::function<void()> slow[] = {
        [&] { console()->login("operator", "wrong horse battery"); },
        [&] { console()->login("operator", "wrong horse battery"); },
        [&] { console()->register_account("newcomer", std::string(password)); },
        [&] { console()->change_password(other_token, "another good password"); },
    };
    std::vector<std::future<std::string>> answers;
    std::future<std::string> check;
    // Declared after the futures, so it is destroyed before them. A std::async future blocks in
    // its destructor, so releasing first keeps a failing test from hanging.
    const HeldPasswords::Hold hold(*held);  // ends first, so that the calls above can end
    for (const auto& call : slow) {
        answers.push_back(std::async(std::launch::async, [&call] { return error_code(call); }));
    }
    // All four blocked at once shows that password work runs in parallel rather than one call at a
    // time.
    EXPECT_TRUE(held->all_waiting(4));
    // A session check must finish while all four hashes are still held, so it does not queue
    // behind them.
    check = std::async(std::launch::async,
                       [&] { return operator_console->check_session(token).session_id; });
    EXPECT_EQ(check.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    held->release();

    // Results come in the order of `slow`: the two logins fail, and the registration and password
    // change succeed.
    const char* expected[] = {"INVALID_CREDENTIALS", "INVALID_CREDENTIALS", "none", "none"};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].get(), expected[i]) << i;
    }
    EXPECT_FALSE(check.get().empty());
    // The held change_password took effect once released.
    EXPECT_EQ(error_code([&] { console()->login("other", "another good password"); }), "none");
}

TEST_F(LocalAccountService, AnUnknownUserNameCostsTheSameHashAsAWrongPassword) {
    auto held = std::make_shared<HeldPasswords>();
    HeldPasswords::install(held, options_);
    // Only the hasher is reset to the service's own; the held verifier still records each stored
    // text it is given.
    options_.password_hasher = nullptr;  // the service's own scrypt at its cost
    restart();
    auto operator_console = console();
    operator_console->register_account("operator", std::string(password));
    // Both logins must go through the verifier: the known name against its stored hash, the
    // unknown name against some other stored text.
    for (const char* name : {"operator", "nobody"}) {
        EXPECT_EQ(error_code([&] { operator_console->login(name, "wrong horse battery"); }),
                  "INVALID_CREDENTIALS")
            << name;
    }
    const std::vector<std::string> checked = held->checked();
    ASSERT_EQ(checked.size(), 2U);
    // Scheme and cost come before the salt and the hash.
    const auto cost_of = [](const std::string& stored) {
        // Cuts at the second-to-last '$', dropping salt and hash. For example, "scrypt$10$8$1$S$H"
        // becomes "scrypt$10$8$1".
        return stored.substr(0, stored.rfind('$', stored.rfind('$') - 1));
    };
    EXPECT_EQ(cost_of(checked[0]), "scrypt$10$8$1");
    EXPECT_EQ(cost_of(checked[1]), cost_of(checked[0]));
    // Same cost, but a different text from the operator's stored hash.
    EXPECT_NE(checked[1], checked[0]);
}

TEST_F(LocalAccountService, AnotherKeyCannotTakeADeviceIdThatIsPendingOrPaired) {
    auto victim_console = console();
    const std::string victim =
        victim_console->register_account("victim", std::string(password)).access_token;
    auto attacker_console = console();
    const std::string attacker =
        attacker_console->register_account("attacker", std::string(password)).access_token;
    const std::string device_id = identity().device_id();
    // Same device id as the fixture identity, but a key of its own.
    const identity::PersistentDeviceIdentity impostor =
        claiming(files_.folder() / "impostor", device_id);
    // Starts a pairing with the impostor's key and has the second account inspect and approve it.
    const auto take_over = [&] {
        const account::PairingStartResult started = agent().start_pairing(impostor, "Front desk");
        const account::PairingPreview preview =
            attacker_console->inspect_pairing(attacker, started.pairing_code);
        attacker_console->approve_pairing(attacker, preview.pairing_id, started.pairing_code);
    };

    // While the device's own pairing waits, which stays, and once it is paired.
    const account::PairingStartResult pending = agent().start_pairing(identity(), "Front desk");
    // Refused while the real device's pairing is still pending, and that pairing still approves
    // afterwards.
    EXPECT_EQ(error_code(take_over), "DEVICE_ALREADY_BOUND");
    const account::PairingPreview preview =
        victim_console->inspect_pairing(victim, pending.pairing_code);
    victim_console->approve_pairing(victim, preview.pairing_id, pending.pairing_code);
    const std::string binding =
        agent().pairing_status(device_id, pending.pending_handle).approved.value().binding_id;
    EXPECT_EQ(error_code(take_over), "DEVICE_ALREADY_BOUND");
    // A pairing without a key under that id is not the device's either.
    const std::string seeded = rules_->seed_pairing("SEED-2345", device_id, "Front desk", "x");
    EXPECT_EQ(error_code([&] { attacker_console->approve_pairing(attacker, seeded, "SEED-2345"); }),
              "DEVICE_ALREADY_BOUND");

    // After the refused attempts, the device stays on the first account and its lease still
    // renews.
    EXPECT_EQ(victim_console->list_devices(victim).used, 1);
    EXPECT_EQ(attacker_console->list_devices(attacker).used, 0);
    EXPECT_EQ(error_code([&] { agent().host_lease(identity(), binding); }), "none");

    // The device itself, keeping its key, may move to another account; that ends the old binding.
    pair(*attacker_console, attacker);
    EXPECT_EQ(victim_console->list_devices(victim).used, 0);
    EXPECT_EQ(attacker_console->list_devices(attacker).used, 1);
    EXPECT_EQ(error_code([&] { agent().host_lease(identity(), binding); }), "DEVICE_REVOKED");
}

TEST_F(LocalAccountService, ExpiredPairingCodesAreRefusedToTheConsoleAndTheAgent) {
    auto operator_console = console();
    const std::string token =
        operator_console->register_account("operator", std::string(password)).access_token;
    const account::PairingStartResult started = agent().start_pairing(identity(), "Front desk");
    // A pairing code expires 300 seconds after it starts.
    EXPECT_EQ(started.expires_at, start_time + 300);
    // At 299 seconds the code still inspects; at exactly 300 it is expired, so expiry includes
    // expires_at.
    now_ += 299;
    EXPECT_EQ(operator_console->inspect_pairing(token, started.pairing_code).device_id,
              identity().device_id());
    now_ += 1;
    EXPECT_EQ(error_code([&] { operator_console->inspect_pairing(token, started.pairing_code); }),
              "PAIRING_CODE_EXPIRED");
    EXPECT_EQ(
        error_code([&] { agent().pairing_status(identity().device_id(), started.pending_handle); }),
        "PAIRING_CODE_EXPIRED");
    // The agent starts again and that code pairs.
    EXPECT_FALSE(pair(*operator_console, token).empty());
}

TEST_F(LocalAccountService, EnvelopesThatDoNotOpenAreRefusedAndReplaysAnsweredAsSuch) {
    console()->register_account("operator", std::string(password));
    const std::string media(account::envelope_media_type);
    const std::string inner =
        R"({"username":"operator","password":"correct horse battery","control_protocol":1,)"
        R"("control_build":"brenmarlow-control-phase1"})";
    // The timestamp comes from the shared clock, so the service sees it as current.
    auto seal = [&](const account::HttpEnvelopeKey& key) {
        account::EnvelopeRequestOptions options;
        options.timestamp = now_.load();
        return account::seal_account_request(key, "POST", login_path, inner, std::move(options));
    };
    auto post = [&](std::string_view body, std::string_view type = account::envelope_media_type) {
        return exchange_->answer("POST", login_path, type, body);
    };

    struct Case {
        const char* name;
        std::string body;
        std::string reason;
    };
    std::string tampered = seal(config_.current_http_envelope_key).body;
    // Flips the low bit of the first ciphertext character; 14 is the length of the
    // `"ciphertext":"` prefix.
    tampered[tampered.find("\"ciphertext\":\"") + 14] ^= 0x01;
    const Case refused[] = {
        {"not an envelope", "{}", "malformed envelope"},
        {"not JSON", "\x01\x02", "malformed envelope"},
        {"another key id",
         seal({"other-kid", config_.current_http_envelope_key.public_key_pem}).body,
         "unknown envelope key id"},
        {"altered ciphertext", tampered, "envelope does not open"},
    };
    // Each refusal is a plain-text 400, with the reason appearing only in the service's log line.
    for (const Case& c : refused) {
        const HttpAnswer answer = post(c.body);
        EXPECT_EQ(answer.status, 400) << c.name;
        EXPECT_EQ(answer.content_type, "text/plain") << c.name;
        EXPECT_NE(answer.log_line.find(c.reason), std::string::npos)
            << c.name << ": " << answer.log_line;
    }
    // A valid envelope sent as application/json is refused with 415 because of its media type.
    EXPECT_EQ(post(seal(config_.current_http_envelope_key).body, "application/json").status, 415);

    // The next key is accepted as well; the same request a second time is a replay, also after
    // a restart.
    const account::SealedAccountRequest sealed = seal(config_.next_http_envelope_key);
    // Sealed under the next key, the request is accepted. After a restart the same body gets 409,
    // so the replay record was kept in the database.
    EXPECT_EQ(post(sealed.body).status, 200);
    restart();
    const HttpAnswer replayed = post(sealed.body);
    ASSERT_EQ(replayed.status, 409);
    // The 409 body is still sealed to the request's context, and once opened it parses to
    // REQUEST_REPLAYED.
    const std::string opened =
        account::open_account_response(sealed.context, replayed.status, replayed.body);
    EXPECT_EQ(error_code([&] {
                  account::parse_account_api_response(replayed.status, sealed.context.request_id,
                                                      opened);
              }),
              "REQUEST_REPLAYED");
}

TEST_F(LocalAccountService, AConsoleWithAWrongClockLearnsTheServiceTimeAndSignsIn) {
    // The console's clock runs 1000 seconds behind. After one exchange it has learned an offset of
    // 1000.
    auto late_console = console(-1000);
    late_console->register_account("operator", std::string(password));
    EXPECT_EQ(late_console->clock_offset_seconds(), 1000);
    // A new console 301 seconds behind also signs in with no error.
    EXPECT_EQ(error_code([&] { console(-301)->login("operator", std::string(password)); }), "none");
}

}  // namespace
}  // namespace brenmarlow::local_account::testing
