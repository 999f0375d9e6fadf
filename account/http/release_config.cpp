/*
 * Builds the release configuration in three steps: compiled_release_config turns the compiled
 * values into a ReleaseConfig, apply_release_settings overlays the key=value lines of a settings
 * file, and validate_release_config checks the result before anything uses it. load_release_config
 * chains these after read_release_config_file has opened the file without following a link and
 * checked its type, owner and mode on the open descriptor. build_release_config picks the path
 * from the environment or the default. describe_release_config renders the values as one JSON line
 * and release_config_sha256 hashes exactly that text, so the two always agree.
 */
#include "account/http/release_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "account/http/http_transport.h"
#include "account/http/release_values/release_values.h"
#include "protocol/config_file.h"
#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"
#include "protocol/endpoint.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::account {
namespace {

// The probe is encrypted only to learn the ciphertext length; 32 bytes is far below what OAEP with
// SHA-256 accepts for a 3072-bit modulus (384 - 2*32 - 2 = 318 bytes), so a genuine RSA-3072 key
// never fails on size.
constexpr std::size_t rsa_probe_bytes = 32;
constexpr std::uint8_t rsa_probe_byte = 0x5A;

std::string file_error(std::string_view path, std::string_view sentence) {
    return "Release configuration file " + std::string(path) + ": " + std::string(sentence);
}

// Stored keys are base64url of the whole PEM text, so decoding yields the PEM bytes, which are
// copied into a string unchanged; decoding errors propagate to the caller.
std::string pem_from_stored(std::string_view stored) {
    const Bytes pem = protocol::decode_base64url(stored);
    return {pem.begin(), pem.end()};
}

}  // namespace

// Copies every compiled value without checking it, decoding the base64url keys on the way. The
// minimum protocol versions are not among the compiled values and are fixed at 1 for all three
// entries. Callers run validate_release_config afterwards, directly or through
// load_release_config.
ReleaseConfig compiled_release_config() {
    const CompiledReleaseValues& values = compiled_release_values();
    ReleaseConfig config;
    config.allow_loopback = values.allow_loopback;
    config.account_api_origin = values.account_api_origin;
    config.central_relay_endpoint = values.central_relay_endpoint;
    config.central_relay_instance_id = values.central_relay_instance_id;
    config.current_http_envelope_key = {std::string(values.current_http_envelope_key_id),
                                        pem_from_stored(values.current_http_envelope_key)};
    config.next_http_envelope_key = {std::string(values.next_http_envelope_key_id),
                                     pem_from_stored(values.next_http_envelope_key)};
    config.current_authorization_key = {
        std::string(values.current_authorization_key_id),
        protocol::decode_base64url(values.current_authorization_key)};
    config.next_authorization_key = {std::string(values.next_authorization_key_id),
                                     protocol::decode_base64url(values.next_authorization_key)};
    config.minimum_protocol_versions = {1, 1, 1};
    config.account_api_ca_file = values.account_api_ca_file;
    return config;
}

// RSA-OAEP ciphertext is always as long as the modulus, so encrypting a probe and comparing the
// length proves two things at once: the PEM parses as an RSA public key, and its size is 3072 bits
// (a 2048-bit key would give 256 bytes and be rejected). A PEM that does not parse makes the
// encrypt call throw, and that exception propagates.
void validate_http_envelope_key(const HttpEnvelopeKey& key, std::string_view name) {
    if (!is_valid_key_id(key.key_id) || key.public_key_pem.empty()) {
        throw std::invalid_argument(std::string(name) + " HTTP envelope key is incomplete.");
    }
    Bytes probe(rsa_probe_bytes, rsa_probe_byte);
    Bytes ciphertext;
    // The probe is wiped on both paths, before the rethrow and before the size check.
    try {
        ciphertext = rsa_oaep_sha256_encrypt(key.public_key_pem, probe);
    } catch (...) {
        wipe_buffer(probe);
        throw;
    }
    wipe_buffer(probe);
    if (ciphertext.size() != rsa3072_ciphertext_bytes) {
        throw std::invalid_argument(std::string(name) + " HTTP envelope key is not RSA-3072.");
    }
}

void validate_authorization_key(const AuthorizationKey& key, std::string_view name) {
    // 0x04 is the SEC1 prefix of an uncompressed point, so 65 bytes are the prefix plus two
    // 32-byte coordinates; only the length and the prefix are checked here.
    if (!is_valid_key_id(key.key_id) || key.public_key.size() != 65 || key.public_key[0] != 0x04) {
        throw std::invalid_argument(std::string(name) +
                                    " authorization key must be a 65-byte P-256 SEC1 point.");
    }
}

// The first failing check throws, so a configuration with several defects reports only the
// earliest one, in this order: origin, relay endpoint, instance id, envelope keys, authorization
// keys, protocol versions, CA file.
ReleaseConfig validate_release_config(ReleaseConfig config) {
    if (!is_allowed_origin(config.account_api_origin, config.allow_loopback)) {
        throw std::invalid_argument("Account API origin is not allowed for this build.");
    }
    const protocol::Endpoint relay = protocol::parse_endpoint(config.central_relay_endpoint);
    // The relay needs a host and a non-zero port. Without allow_loopback, the three literal
    // loopback names are refused: "localhost:38580" fails in a release build and passes when
    // allow_loopback is true.
    if (relay.host.empty() || relay.port == 0 ||
        (!config.allow_loopback &&
         (relay.host == "127.0.0.1" || relay.host == "localhost" || relay.host == "::1"))) {
        throw std::invalid_argument("Central relay endpoint is not allowed for this build.");
    }
    if (!strict_json::is_canonical_uuid_v4(config.central_relay_instance_id)) {
        throw std::invalid_argument(
            "Central relay instance id must be a canonical lowercase UUIDv4.");
    }
    validate_http_envelope_key(config.current_http_envelope_key, "Current");
    validate_http_envelope_key(config.next_http_envelope_key, "Next");
    // Each key is validated on its own before the ids are compared, so an incomplete key is
    // reported first.
    if (config.current_http_envelope_key.key_id == config.next_http_envelope_key.key_id) {
        throw std::invalid_argument("Current and next HTTP envelope key ids must differ.");
    }
    validate_authorization_key(config.current_authorization_key, "Current");
    validate_authorization_key(config.next_authorization_key, "Next");
    if (config.current_authorization_key.key_id == config.next_authorization_key.key_id) {
        throw std::invalid_argument("Current and next authorization key ids must differ.");
    }
    for (std::uint32_t version : config.minimum_protocol_versions) {
        if (version == 0) {
            throw std::invalid_argument("Minimum protocol versions must be positive.");
        }
    }
    // An empty path keeps the system store. Any other value must start with '/'.
    if (!config.account_api_ca_file.empty() && config.account_api_ca_file.front() != '/') {
        throw std::invalid_argument("Account API CA file must be an absolute path.");
    }
    return config;
}

ReleaseConfig apply_release_settings(ReleaseConfig base, std::string_view text,
                                     std::string_view path) {
    // operator[] inserts false for a key not seen before, so the lookup together with the
    // assignment below rejects the second occurrence of any key.
    std::map<std::string, bool> seen;
    protocol::for_each_setting_line(text, [&](std::size_t line_number, std::string_view line) {
        const std::string where = "line " + std::to_string(line_number) + ": ";
        // The line is split at its first '=' and both sides are trimmed, so " a = b=c " gives key
        // "a" and value "b=c".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            throw std::invalid_argument(file_error(path, where + "expected key=value."));
        }
        const std::string key(protocol::trim_white_space(line.substr(0, equals)));
        const std::string_view value = protocol::trim_white_space(line.substr(equals + 1));
        if (seen[key]) {
            throw std::invalid_argument(file_error(path, where + "duplicate key " + key + "."));
        }
        seen[key] = true;
        try {
            if (key == "account_api_origin") {
                base.account_api_origin = value;
            } else if (key == "account_api_ca_file") {
                // An empty value resets the CA file to the system store; any other value is
                // resolved against the settings file's path.
                base.account_api_ca_file =
                    value.empty() ? std::string()
                                  : protocol::resolve_config_relative_path(path, value);
            } else if (key == "central_relay_endpoint") {
                base.central_relay_endpoint = value;
            } else if (key == "central_relay_instance_id") {
                base.central_relay_instance_id = value;
            } else if (key == "current_http_envelope_key_id") {
                base.current_http_envelope_key.key_id = value;
            } else if (key == "current_http_envelope_key") {
                base.current_http_envelope_key.public_key_pem = pem_from_stored(value);
            } else if (key == "next_http_envelope_key_id") {
                base.next_http_envelope_key.key_id = value;
            } else if (key == "next_http_envelope_key") {
                base.next_http_envelope_key.public_key_pem = pem_from_stored(value);
            } else if (key == "current_authorization_key_id") {
                base.current_authorization_key.key_id = value;
            } else if (key == "current_authorization_key") {
                base.current_authorization_key.public_key = protocol::decode_base64url(value);
            } else if (key == "next_authorization_key_id") {
                base.next_authorization_key.key_id = value;
            } else if (key == "next_authorization_key") {
                base.next_authorization_key.public_key = protocol::decode_base64url(value);
            } else if (key == "allow_loopback") {
                // Only the exact lower-case words are accepted, so "True" or "1" throws.
                if (value != "true" && value != "false") {
                    throw std::invalid_argument("allow_loopback must be true or false.");
                }
                base.allow_loopback = value == "true";
            } else {
                throw std::invalid_argument("unknown key " + key + ".");
            }
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument(file_error(path, where + error.what()));
        } catch (const std::length_error& error) {
            throw std::invalid_argument(file_error(path, where + error.what()));
        }
    });
    // Keys absent from the file keep base's values; minimum_protocol_versions has no key and
    // cannot be changed here.
    return base;
}

// The checks run in order and the first failure wins, so a directory owned by another user reports
// only "must be a regular file.". A file owned by root with mode 0644 passes; mode 0664 fails the
// group-write check.
std::string release_config_file_defect(const struct stat& status, uid_t running_uid) {
    if (!S_ISREG(status.st_mode)) {
        return "must be a regular file.";
    }
    if (status.st_uid != 0 && status.st_uid != running_uid) {
        return "must be owned by root or the running user.";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "must not be writable by group or others.";
    }
    return {};
}

// O_NONBLOCK keeps the open from waiting when the path names a FIFO, which the regular-file check
// then rejects. O_CLOEXEC keeps the descriptor out of child processes.
std::optional<std::string> read_release_config_file(const std::string& path, bool must_exist) {
    // O_NOFOLLOW: a link could send a root-run service to a file another user controls.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // ENOENT is tolerated only when the file is optional. ELOOP is what O_NOFOLLOW yields when the
    // last path component is a link.
    if (descriptor < 0) {
        const int error = errno;
        if (error == ENOENT && !must_exist) {
            return std::nullopt;
        }
        if (error == ENOENT) {
            throw std::runtime_error(file_error(path, "does not exist."));
        }
        if (error == ELOOP) {
            throw std::runtime_error(file_error(path, "must not be a symbolic link."));
        }
        throw std::runtime_error(
            file_error(path, "could not be opened (errno " + std::to_string(error) + ")."));
    }
    // Closes the descriptor on every exit, including each throw below.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    struct stat status {};
    // fstat inspects the file that is already open, so the metadata checked belongs to the very
    // file that is then read, whatever the path names later.
    if (::fstat(descriptor, &status) != 0) {
        throw std::runtime_error(file_error(path, "could not be inspected."));
    }
    const std::string defect = release_config_file_defect(status, ::geteuid());
    if (!defect.empty()) {
        throw std::runtime_error(file_error(path, defect));
    }
    std::string text;
    char buffer[4096];
    while (true) {
        // Reads until end of file, retrying any read that a signal interrupts.
        const ssize_t count = ::read(descriptor, buffer, sizeof(buffer));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(file_error(path, "could not be read."));
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
        // The limit is checked after each chunk, so at most the limit plus one 4096-byte chunk is
        // ever held. A file of exactly 65536 bytes passes.
        if (text.size() > release_config_file_limit_bytes) {
            throw std::runtime_error(file_error(path, "is too large."));
        }
    }
    return text;
}

// With no file, the compiled values are validated alone and their errors carry no path. With a
// file, apply_release_settings already names the path in its errors, and validation errors are
// wrapped here. A runtime_error from reading passes through unchanged.
ReleaseConfig load_release_config(const std::string& path, bool must_exist) {
    const std::optional<std::string> text = read_release_config_file(path, must_exist);
    if (!text) {
        return validate_release_config(compiled_release_config());
    }
    ReleaseConfig config = apply_release_settings(compiled_release_config(), *text, path);
    try {
        return validate_release_config(std::move(config));
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(file_error(path, error.what()));
    }
}

// The member order below is the text that release_config_sha256 hashes, so reordering, renaming or
// adding a member changes every release's digest. The versions enter the JSON as 64-bit integers.
std::string describe_release_config(const ReleaseConfig& config) {
    using strict_json::Members;
    using strict_json::Value;
    const auto envelope_key = [](const HttpEnvelopeKey& key) {
        return Value(Members{{"key_id", key.key_id}, {"public_key_pem", key.public_key_pem}});
    };
    const auto authorization_key = [](const AuthorizationKey& key) {
        return Value(Members{{"key_id", key.key_id},
                             {"public_key", protocol::encode_base64url(key.public_key)}});
    };
    strict_json::Array versions;
    for (const std::uint32_t version : config.minimum_protocol_versions) {
        versions.emplace_back(static_cast<std::int64_t>(version));
    }
    const Value description(
        Members{{"account_api_origin", config.account_api_origin},
                {"central_relay_endpoint", config.central_relay_endpoint},
                {"central_relay_instance_id", config.central_relay_instance_id},
                {"current_http_envelope_key", envelope_key(config.current_http_envelope_key)},
                {"next_http_envelope_key", envelope_key(config.next_http_envelope_key)},
                {"current_authorization_key", authorization_key(config.current_authorization_key)},
                {"next_authorization_key", authorization_key(config.next_authorization_key)},
                {"minimum_protocol_versions", std::move(versions)},
                {"allow_loopback", config.allow_loopback}});
    return strict_json::serialize(description) + "\n";
}

// The hash covers the trailing LF too; it is the SHA-256 of exactly what describe_release_config
// returns, written as lowercase hex.
std::string release_config_sha256(const ReleaseConfig& config) {
    const std::string description = describe_release_config(config);
    return protocol::to_hex(protocol::sha256(protocol::as_bytes(description)));
}

ReleaseConfig build_release_config() {
    // The name is copied into a std::string because a string_view does not guarantee the
    // terminating NUL that getenv needs.
    const char* named = std::getenv(std::string(release_config_path_variable).c_str());
    if (named != nullptr && *named != '\0') {
        return load_release_config(named, true);
    }
    return load_release_config(std::string(default_release_config_path), false);
}

}  // namespace brenmarlow::account
