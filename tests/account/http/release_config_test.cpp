/*
 * Tests how the release configuration is checked, overlaid from a settings file, loaded from disk
 * and described. `compiled_release_config` supplies the built-in values. `apply_release_settings`
 * overlays a key=value text on them, and `validate_release_config` checks the result.
 * `load_release_config` adds file-system checks on who may have written the file. The description
 * and its SHA-256 identify a release, so the tests show which fields change it. A forked child
 * that drops privileges shows how the loader behaves for an operator outside the relay's group.
 */
#include "account/http/release_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "account/http/http_transport.h"
#include "protocol/crypto/encoding.h"
#include "tests/support/account_service_double.h"
#include "tests/support/test_support.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::account {
namespace {

using test_support::error_of;

// A private folder for settings files, removed with everything in it.
class TempFolder {
  public:
    // `mkdtemp` replaces the XXXXXX suffix in place and creates the folder readable only by its
    // owner, so the files written here start private.
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "release-config.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    // The folder and everything written into it are removed, including links and subfolders made
    // by the tests.
    ~TempFolder() { std::filesystem::remove_all(path_); }
    // Writes `text` and then sets `mode` explicitly, so the permission bits do not depend on the
    // process umask. The default is 0600, owner read and write only.
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
        const std::string file = (path_ / name).string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before `chmod` runs.
        std::ofstream(file) << text;
        ::chmod(file.c_str(), mode);
        return file;
    }
    std::string path(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Makes a fresh RSA-2048 public key as PEM; it is a valid key that still fails the RSA-3072
// requirement.
std::string rsa2048_pem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Each row gives the verdict without and with loopback allowed. A trailing slash and a non-default
// port are accepted. Upper case, an explicit default port, paths, credentials, queries, fragments
// and schemes other than HTTPS are refused. Plain HTTP passes only with loopback, and only on a
// loopback host.
TEST(AccountOrigin, OnlyCanonicalOriginsAreAllowedAndLoopbackOnlyWhenAsked) {
    struct Case {
        std::string origin;
        bool without_loopback;
        bool with_loopback;
    };
    const Case cases[] = {
        {"https://account.example.com", true, true},
        {"https://account.example.com/", true, true},
        {"https://account.example.com:8443", true, true},
        {"https://Account.example.com", false, false},
        {"HTTPS://account.example.com", false, false},
        {"https://account.example.com:443", false, false},
        {"https://account.example.com/api", false, false},
        {"https://account.example.com//", false, false},
        {"https://user@account.example.com", false, false},
        {"https://account.example.com?x=1", false, false},
        {"https://account.example.com#top", false, false},
        {"ftp://account.example.com", false, false},
        {"http://account.example.com", false, false},
        {"http://localhost:8080", false, true},
        {"http://localhost:80", false, false},
        {"http://localhost", false, true},
        {"https://127.0.0.1:9443", false, true},
        {"https://[::1]:9443", false, true},
        {"https://[::1]", false, true},
        {"", false, false},
        {"https://" + std::string(505, 'a'), false, false},
    };
    // Each origin is checked in both modes, so a case that differs only in loopback shows the flag
    // is the sole reason.
    for (const Case& c : cases) {
        EXPECT_EQ(is_allowed_origin(c.origin, false), c.without_loopback) << c.origin;
        EXPECT_EQ(is_allowed_origin(c.origin, true), c.with_loopback) << c.origin;
    }
}

// Parsing is more lenient than the allow-list: it lower-cases the host, takes the scheme's default
// port (443 or 80), strips IPv6 brackets and a trailing slash. Each kind of defect still gets its
// own message.
TEST(AccountOrigin, ParsesHostPortAndSchemeAndNamesEachDefect) {
    EXPECT_EQ(parse_account_api_origin("https://Account.Example.com"),
              (ParsedOrigin{"account.example.com", 443, true}));
    EXPECT_EQ(parse_account_api_origin("http://[::1]:8080/"), (ParsedOrigin{"::1", 8080, false}));
    EXPECT_EQ(parse_account_api_origin("http://localhost"), (ParsedOrigin{"localhost", 80, false}));

    const std::string unparsable = "Account API origin could not be parsed.";
    const std::string extra =
        "Account API origin must not contain credentials, path, query, or fragment.";
    struct Case {
        std::string origin;
        std::string error;
    };
    // A scheme with nothing after it counts as having extra parts rather than as unparsable, and
    // ports 0 and 99999 are both out of range. "caf" followed by a lone 0xC3 is a cut-off UTF-8
    // sequence.
    const Case cases[] = {
        {"", "Account API origin is invalid."},
        {"https://" + std::string(505, 'a'), "Account API origin is invalid."},
        {"https://caf\xC3", "HTTP text is not valid UTF-8."},
        {"account.example.com", unparsable},
        {"https://host:99999", unparsable},
        {"https://host:0", unparsable},
        {"https://host:", unparsable},
        {"https://host:8a", unparsable},
        {"https://ho st", unparsable},
        {"https://[::1", unparsable},
        {"https://u:p@host", extra},
        {"https://host/path", extra},
        {"https://host/?", extra},
        {"https://", extra},
        {"ftp://host", "Account API origin must use HTTP or HTTPS."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { parse_account_api_origin(c.origin); }),
                  c.error)
            << c.origin;
    }
}

// The built-in configuration must pass validation unchanged, with loopback off and both envelope
// keys usable for RSA-OAEP.
TEST(ReleaseConfigValidation, TheCompiledConfigurationValidates) {
    const ReleaseConfig config = validate_release_config(compiled_release_config());
    // The compiled origin sits under the reserved ".invalid" domain, so it never reaches a real
    // service without a settings file.
    EXPECT_TRUE(config.account_api_origin.ends_with(".invalid"));
    EXPECT_FALSE(config.allow_loopback);
    EXPECT_EQ(config.current_http_envelope_key.key_id, "glvebmxvea-bfgz-6907-90");
    EXPECT_EQ(config.next_http_envelope_key.key_id, "zknmpxtgjo-pcpx-8497-34");
    EXPECT_EQ(config.current_http_envelope_key.public_key_pem.size(), 625U);
    for (const HttpEnvelopeKey* key :
         {&config.current_http_envelope_key, &config.next_http_envelope_key}) {
        // 32 bytes wrapped with RSA-3072 give 3072 / 8 = 384 bytes, so both compiled envelope keys
        // must be 3072-bit.
        EXPECT_EQ(rsa_oaep_sha256_encrypt(key->public_key_pem, Bytes(32, 0x5A)).size(), 384U);
    }
    EXPECT_EQ(config.current_authorization_key.key_id, "brenmarlow-auth-2026-07");
    // 65 bytes is the size of an uncompressed P-256 point: one 0x04 byte and two 32-byte
    // coordinates.
    EXPECT_EQ(config.next_authorization_key.public_key.size(), 65U);
}

// The description is the release's identity in build flavor manifests: its text must not drift
// between builds, and no two releases that reach different services or trust different keys may
// share it.
TEST(ReleaseConfigDescription, IsStableAndChangesWithEveryFieldItCovers) {
    // A small hand-built configuration lets the exact description text be pinned. Byte keys appear
    // as unpadded base64url, so {0x04, 0xFF} gives "BP8" and {0x04} gives "BA".
    ReleaseConfig small;
    small.account_api_origin = "https://a.example";
    small.central_relay_endpoint = "a.example:38580";
    small.central_relay_instance_id = "ac435ac4-add1-49b1-85fe-e7e6baa53eb1";
    small.current_http_envelope_key = {"e1", "PEM\n"};
    small.next_http_envelope_key = {"e2", "PEM2\n"};
    small.current_authorization_key = {"a1", Bytes{0x04, 0xFF}};
    small.next_authorization_key = {"a2", Bytes{0x04}};
    small.minimum_protocol_versions = {1, 2, 3};
    small.account_api_ca_file = "/etc/ssl/private-ca.pem";
    EXPECT_EQ(describe_release_config(small),
              "{\"account_api_origin\":\"https://a.example\","
              "\"central_relay_endpoint\":\"a.example:38580\","
              "\"central_relay_instance_id\":\"ac435ac4-add1-49b1-85fe-e7e6baa53eb1\","
              "\"current_http_envelope_key\":{\"key_id\":\"e1\",\"public_key_pem\":\"PEM\\n\"},"
              "\"next_http_envelope_key\":{\"key_id\":\"e2\",\"public_key_pem\":\"PEM2\\n\"},"
              "\"current_authorization_key\":{\"key_id\":\"a1\",\"public_key\":\"BP8\"},"
              "\"next_authorization_key\":{\"key_id\":\"a2\",\"public_key\":\"BA\"},"
              "\"minimum_protocol_versions\":[1,2,3],\"allow_loopback\":false}\n");

    // Validating the compiled values twice must give the same 64-character lower-case hex digest,
    // so the identity does not drift between runs.
    const ReleaseConfig compiled = validate_release_config(compiled_release_config());
    const std::string identity = release_config_sha256(compiled);
    EXPECT_EQ(identity, release_config_sha256(validate_release_config(compiled_release_config())));
    EXPECT_EQ(identity.size(), 64U);
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Each change alters one covered field slightly, by one character, one bit or one number, and
    // must change the digest.
    const std::pair<const char*, std::function<void(ReleaseConfig&)>> changes[] = {
        {"origin", [](ReleaseConfig& c) { c.account_api_origin = "https://b.example"; }},
        {"relay endpoint", [](ReleaseConfig& c) { c.central_relay_endpoint = "b.example:38580"; }},
        {"relay instance", [](ReleaseConfig& c) { c.central_relay_instance_id.back() = '0'; }},
        {"current envelope id",
         [](ReleaseConfig& c) { c.current_http_envelope_key.key_id += "x"; }},
        {"current envelope key",
         [](ReleaseConfig& c) { c.current_http_envelope_key.public_key_pem += "\n"; }},
        {"next envelope id", [](ReleaseConfig& c) { c.next_http_envelope_key.key_id += "x"; }},
        {"next envelope key",
         [](ReleaseConfig& c) { c.next_http_envelope_key.public_key_pem += "\n"; }},
        {"current authorization id",
         [](ReleaseConfig& c) { c.current_authorization_key.key_id += "x"; }},
        {"current authorization key",
         [](ReleaseConfig& c) { c.current_authorization_key.public_key.back() ^= 1; }},
        {"next authorization id", [](ReleaseConfig& c) { c.next_authorization_key.key_id += "x"; }},
        {"next authorization key",
         [](ReleaseConfig& c) { c.next_authorization_key.public_key.back() ^= 1; }},
        {"first minimum version", [](ReleaseConfig& c) { c.minimum_protocol_versions[0] = 2; }},
        {"last minimum version", [](ReleaseConfig& c) { c.minimum_protocol_versions[2] = 2; }},
        {"loopback", [](ReleaseConfig& c) { c.allow_loopback = true; }},
        // Swapped keys trust the same set but seal with another one.
        {"envelope keys swapped",
         [](ReleaseConfig& c) {
             std::swap(c.current_http_envelope_key, c.next_http_envelope_key);
         }},
    };
    // Each change is applied to a fresh copy of the compiled configuration, so cases do not add
    // up.
    for (const auto& [name, change] : changes) {
        ReleaseConfig changed = compiled;
        change(changed);
        EXPECT_NE(release_config_sha256(changed), identity) << name;
    }
    // The CA file only decides how the service's TLS certificate is checked, and the description
    // leaves it out, so changing it keeps the same identity.
    ReleaseConfig other_trust = compiled;
    other_trust.account_api_ca_file = "/etc/brenmarlow/account-ca.pem";
    EXPECT_EQ(release_config_sha256(other_trust), identity);
}

// Each case edits one field of the compiled configuration and pins the message. The error field
// reads "no error" where the edit is allowed, such as a trailing slash or loopback with
// `allow_loopback` set.
TEST(ReleaseConfigValidation, RefusesEachDefectWithItsText) {
    using Edit = std::function<void(ReleaseConfig&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string error;  // "no error" when accepted
    };
    const std::string origin_refused = "Account API origin is not allowed for this build.";
    const std::string relay_refused = "Central relay endpoint is not allowed for this build.";
    const std::string instance_refused =
        "Central relay instance id must be a canonical lowercase UUIDv4.";
    const std::string weak_key = rsa2048_pem();
    // The loopback cases come in pairs that differ only in `allow_loopback`, showing that flag
    // alone decides. A next key with the same id as the current one is refused even though its key
    // differs.
    const Case cases[] = {
        {"origin with a trailing slash", [](auto& c) { c.account_api_origin += "/"; }, "no error"},
        {"origin with a path", [](auto& c) { c.account_api_origin += "/api"; }, origin_refused},
        {"origin with the default port", [](auto& c) { c.account_api_origin += ":443"; },
         origin_refused},
        {"origin with an upper-case host",
         [](auto& c) { c.account_api_origin = "https://Account.brenmarlow.invalid"; },
         origin_refused},
        {"loopback origin", [](auto& c) { c.account_api_origin = "https://127.0.0.1:9443"; },
         origin_refused},
        {"loopback origin allowed",
         [](auto& c) {
             c.account_api_origin = "https://127.0.0.1:9443";
             c.allow_loopback = true;
         },
         "no error"},
        {"relay on localhost", [](auto& c) { c.central_relay_endpoint = "localhost:38580"; },
         relay_refused},
        {"relay on localhost allowed",
         [](auto& c) {
             c.central_relay_endpoint = "localhost:38580";
             c.allow_loopback = true;
         },
         "no error"},
        {"relay port 0", [](auto& c) { c.central_relay_endpoint = "relay.example.com:0"; },
         "Invalid endpoint port. \"0\" is not a number from 1 to 65535."},
        {"instance id in upper case",
         [](auto& c) { c.central_relay_instance_id = "AC435AC4-ADD1-49B1-85FE-E7E6BAA53EB1"; },
         instance_refused},
        {"instance id of version 5",
         [](auto& c) { c.central_relay_instance_id = "ac435ac4-add1-59b1-85fe-e7e6baa53eb1"; },
         instance_refused},
        {"next envelope key without PEM",
         [](auto& c) { c.next_http_envelope_key.public_key_pem.clear(); },
         "Next HTTP envelope key is incomplete."},
        {"current envelope key id invalid",
         [](auto& c) { c.current_http_envelope_key.key_id = "bad id"; },
         "Current HTTP envelope key is incomplete."},
        {"next envelope key RSA-2048",
         [&](auto& c) { c.next_http_envelope_key.public_key_pem = weak_key; },
         "Brenmarlow HTTP envelope requires an RSA-3072 public key."},
        {"same envelope key ids, other keys",
         [](auto& c) { c.next_http_envelope_key.key_id = c.current_http_envelope_key.key_id; },
         "Current and next HTTP envelope key ids must differ."},
        {"current authorization key of 64 bytes",
         [](auto& c) { c.current_authorization_key.public_key.resize(64); },
         "Current authorization key must be a 65-byte P-256 SEC1 point."},
        {"next authorization key compressed",
         [](auto& c) { c.next_authorization_key.public_key[0] = 0x02; },
         "Next authorization key must be a 65-byte P-256 SEC1 point."},
        {"same authorization key ids",
         [](auto& c) { c.next_authorization_key.key_id = c.current_authorization_key.key_id; },
         "Current and next authorization key ids must differ."},
        {"minimum protocol 0", [](auto& c) { c.minimum_protocol_versions[2] = 0; },
         "Minimum protocol versions must be positive."},
        {"relative CA file", [](auto& c) { c.account_api_ca_file = "ca.pem"; },
         "Account API CA file must be an absolute path."},
    };
    // Starts from the raw compiled values rather than validated ones, so the only defect is the
    // one the case introduces.
    for (const Case& c : cases) {
        ReleaseConfig config = compiled_release_config();
        c.edit(config);
        EXPECT_EQ(error_of<std::invalid_argument>([&] { validate_release_config(config); }),
                  c.error)
            << c.name;
    }
}

// Settings text overrides only the keys it names. Comments, blank lines and white space around '='
// are ignored. A relative CA path is resolved against the settings file's folder.
TEST(ReleaseSettingsFile, OverlaysTheCompiledValuesLineByLine) {
    const ReleaseConfig compiled = compiled_release_config();
    const ReleaseConfig applied =
        apply_release_settings(compiled,
                               "# deployment settings\n\n"
                               "account_api_origin = https://accounts.example.com  # ours\n"
                               "account_api_ca_file=certs/ca.pem\n"
                               "allow_loopback=false\n",
                               "/etc/brenmarlow/release.conf");
    EXPECT_EQ(applied.account_api_origin, "https://accounts.example.com");
    EXPECT_EQ(applied.account_api_ca_file, "/etc/brenmarlow/certs/ca.pem");
    // Keys the settings text does not mention keep their compiled values.
    EXPECT_EQ(applied.current_http_envelope_key, compiled.current_http_envelope_key);
    EXPECT_EQ(applied.central_relay_instance_id, compiled.central_relay_instance_id);

    struct Case {
        std::string text;
        std::string error;
    };
    const std::string at = "Release configuration file /x/release.conf: line 2: ";
    // A misspelt key, a line without '=', a repeated key, a non-boolean flag and badly formed
    // base64url each get a distinct message. The first line of each case is valid or blank.
    const Case cases[] = {
        {"allow_loopback=true\naccount_api_orign=https://a.example.com\n",
         at + "unknown key account_api_orign."},
        {"\naccount_api_origin\n", at + "expected key=value."},
        {"allow_loopback=true\nallow_loopback=false\n", at + "duplicate key allow_loopback."},
        {"\nallow_loopback=yes\n", at + "allow_loopback must be true or false."},
        {"\ncurrent_authorization_key=AA=A\n", at + "base64url text is not canonical."},
        {"\nnext_http_envelope_key=*AAA\n", at + "base64url text contains an invalid character."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of<std::invalid_argument>(
                      [&] { apply_release_settings(compiled, c.text, "/x/release.conf"); }),
                  c.error)
            << c.text;
    }
}

// The test service double supplies its own CA, origin and keys as a settings file. Loading that
// file must switch every one of them, with loopback enabled, away from the compiled values.
TEST(ReleaseSettingsFile, ATrustedFileAimsTheProgramsAtAnotherService) {
    test_support::AccountServiceDouble service;
    const TempFolder folder;
    const std::string ca = folder.write("ca.pem", service.ca_pem());
    const std::string path = folder.write("release.conf", service.settings_text("ca.pem"));

    // `true` here requires the file to exist; the CA path in the file is relative and resolves
    // next to it.
    const ReleaseConfig config = load_release_config(path, true);
    EXPECT_EQ(config.account_api_origin, service.origin());
    EXPECT_EQ(config.account_api_ca_file, ca);
    EXPECT_TRUE(config.allow_loopback);
    EXPECT_EQ(config.current_http_envelope_key, service.keys().current_envelope);
    EXPECT_EQ(config.next_http_envelope_key, service.keys().next_envelope);
    EXPECT_EQ(config.current_authorization_key, service.keys().current_authorization);
    EXPECT_EQ(config.next_authorization_key, service.keys().next_authorization);

    ::setenv(std::string(release_config_path_variable).c_str(), path.c_str(), 1);
    // `build_release_config` finds the file through the environment variable, so pointing the
    // variable at the same file must give the same configuration.
    EXPECT_EQ(build_release_config(), config);
    ::setenv(std::string(release_config_path_variable).c_str(), folder.path("absent.conf").c_str(),
             1);
    // With `build_release_config` the file is required, so a path that does not exist throws a
    // `std::runtime_error` instead of falling back to the compiled values.
    EXPECT_EQ(error_of<std::runtime_error>([] { build_release_config(); }),
              "Release configuration file " + folder.path("absent.conf") + ": does not exist.");
    ::unsetenv(std::string(release_config_path_variable).c_str());
}

// A missing file is allowed only when not required. The loader refuses a symbolic link,
// group-writable modes, a directory and an oversized file. File-system defects throw
// `std::runtime_error`, while content defects throw `std::invalid_argument`. Both carry the file
// path.
TEST(ReleaseSettingsFile, RefusesFilesOthersCouldHaveWritten) {
    const TempFolder folder;
    const std::string good = folder.write("good.conf", "allow_loopback=false\n");
    // A missing file is accepted when not required, giving just the validated compiled values.
    EXPECT_EQ(load_release_config(folder.path("absent.conf"), false),
              validate_release_config(compiled_release_config()));
    // A file that only repeats the compiled value of `allow_loopback` leaves the configuration
    // equal to the compiled one.
    EXPECT_EQ(load_release_config(good, true), validate_release_config(compiled_release_config()));

    const std::string link = folder.path("link.conf");
    // The link points at the acceptable file, so the refusal comes from the link itself and not
    // from its target.
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    // Mode 0620 adds only group write, enough to be refused.
    const std::string writable = folder.write("writable.conf", "allow_loopback=false\n", 0620);
    const std::filesystem::path directory = folder.path("dir.conf");
    std::filesystem::create_directory(directory);
    const std::string bad_origin =
        folder.write("origin.conf", "account_api_origin=http://example.com\n");
    // 70000 comment characters are valid text, so the only defect is the size.
    const std::string large = folder.write("large.conf", std::string(70000, '#'));
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {folder.path("absent.conf"), "does not exist."},
        {link, "must not be a symbolic link."},
        {writable, "must not be writable by group or others."},
        {directory.string(), "must be a regular file."},
        {large, "is too large."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of<std::runtime_error>([&] { load_release_config(c.path, true); }),
                  "Release configuration file " + c.path + ": " + c.error)
            << c.path;
    }
    // Content errors keep their own message but gain the file path as a prefix.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { load_release_config(bad_origin, true); }),
              "Release configuration file " + bad_origin +
                  ": Account API origin is not allowed for this build.");
}

// Feeds hand-made `stat` records to the owner and mode check with 1000 as the running uid. An
// empty result means the file is acceptable.
TEST(ReleaseSettingsFile, OnlyRootOrTheRunningUserMayOwnIt) {
    struct Case {
        uid_t owner;
        mode_t mode;
        std::string defect;
    };
    // Root or uid 1000 may own the file. Group write (0664) or other write (0646) is refused, and
    // so is a FIFO, even with safe permission bits.
    const Case cases[] = {
        {0, S_IFREG | 0644, ""},
        {1000, S_IFREG | 0600, ""},
        {1001, S_IFREG | 0644, "must be owned by root or the running user."},
        {0, S_IFREG | 0664, "must not be writable by group or others."},
        {0, S_IFREG | 0646, "must not be writable by group or others."},
        {0, S_IFIFO | 0600, "must be a regular file."},
    };
    for (const Case& c : cases) {
        struct stat status {};
        status.st_uid = c.owner;
        status.st_mode = c.mode;
        EXPECT_EQ(release_config_file_defect(status, 1000), c.defect) << c.owner << " " << c.mode;
    }
}

// What `call` returns (or the error it throws) when run by uid and gid 65534 with no
// supplementary group, in a child process: an operator who is not in the relay's group.
std::string as_unprivileged_user(const std::function<std::string()>& call) {
    // The child's answer comes back through a pipe because the child cannot report through the
    // parent's test framework.
    int pipe_ends[2];
    // `O_CLOEXEC` keeps both ends from leaking into any program the child might start.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Privileges are dropped in a forked child so the test process keeps its own uid and gid.
    const pid_t child = ::fork();
    if (child == 0) {
        std::string answer;
        // Supplementary groups and the gid must be changed before the uid, since after `setuid`
        // the process may no longer change them. Any failure turns into an answer string rather
        // than running `call` with privileges.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            answer = "cannot drop privileges";
        } else {
            try {
                answer = call();
            } catch (const std::exception& error) {
                answer = error.what();
            }
        }
        // `_exit` skips the parent's inherited atexit handlers and test framework teardown, and
        // the exit code records whether the full answer was written.
        const auto written = ::write(pipe_ends[1], answer.data(), answer.size());
        ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::string answer;
    char buffer[512];
    // The parent closed its write end above, so `read` returns 0 once the child exits and the loop
    // ends.
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    // Waiting reaps the child so it does not linger; its exit status is not checked.
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

// Needs root to chown files and to become uid 65534. It rebuilds the relay's folder layout in a
// throwaway root and shows that an outsider can load the world-readable settings but not the
// group-only secret. Closing the folder to the group then makes loading fail.
TEST(ReleaseSettingsFile, AnOperatorOutsideTheRelayGroupReadsTheSharedSettingsFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the folder and to become another user";
    // The relay's set-up: the folder open to all, only its secret files closed to the group.
    const test_support::ThrowawayRoot root;
    const std::filesystem::path etc = root.root() / "etc" / "brenmarlow";
    std::filesystem::create_directories(etc);
    // An arbitrary gid that the unprivileged user is not a member of.
    constexpr gid_t relay_group = 4242;
    ASSERT_EQ(::chmod(etc.c_str(), 0755), 0);
    const std::filesystem::path secret = etc / "relay.token";
    std::ofstream(secret) << "relay-secret\n";
    // The secret belongs to root and the relay group with mode 0640, so uid 65534 is neither owner
    // nor group member and cannot read it.
    ASSERT_EQ(::chown(secret.c_str(), 0, relay_group), 0);
    ASSERT_EQ(::chmod(secret.c_str(), 0640), 0);
    const std::filesystem::path settings = etc / "release.conf";
    std::ofstream(settings) << "allow_loopback=false\n";
    // The settings file is root-owned and world-readable without group or other write, which
    // passes the owner and mode checks.
    ASSERT_EQ(::chmod(settings.c_str(), 0644), 0);

    // Builds a callable for `as_unprivileged_user` that reports "loaded" on success; any thrown
    // message becomes the answer instead.
    const auto load = [&](const std::filesystem::path& path, bool must_exist) {
        return [path, must_exist] {
            load_release_config(path.string(), must_exist);
            return std::string("loaded");
        };
    };
    // A missing optional file in a readable folder also loads, falling back to the compiled
    // values.
    EXPECT_EQ(as_unprivileged_user(load(settings, true)), "loaded");
    EXPECT_EQ(as_unprivileged_user(load(etc / "absent.conf", false)), "loaded");
    // Confirms the outsider cannot read the secret, so the "loaded" results above were reached
    // without group rights.
    EXPECT_EQ(as_unprivileged_user([&] {
                  return std::string(std::ifstream(secret) ? "read" : "refused");
              }),
              "refused");

    // A folder closed to the group keeps every other operator's console from starting.
    ASSERT_EQ(::chown(etc.c_str(), 0, relay_group), 0);
    // With the folder at 0750 and owned by the relay group, the outsider cannot look inside it. So
    // even an optional, absent file fails with an open error rather than falling back to the
    // compiled values.
    ASSERT_EQ(::chmod(etc.c_str(), 0750), 0);
    EXPECT_EQ(as_unprivileged_user(load(etc / "absent.conf", false)),
              "Release configuration file " + (etc / "absent.conf").string() +
                  ": could not be opened (errno 13).");
}

}  // namespace
}  // namespace brenmarlow::account
