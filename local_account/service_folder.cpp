/*
 * Creates or reloads the data folder's keys and ids, and writes the settings files built from
 * them. prepare_service_folder checks the folder and loads or makes the identity file. For each
 * envelope and authorization key it loads the stored PEM or makes and stores a new key, then
 * prepares the CA and the server certificate for the host. Ids stay tied to their keys because
 * service.conf and each key file are written only when absent. The returned ServiceFolder holds
 * the public halves and the envelope private keys. The two settings functions only format its
 * fields, and signing_key rereads the current authorization key from disk.
 */
#include "local_account/service_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <span>

#include "local_account/tls_certificates.h"
#include "platform/fd_io.h"
#include "platform/secret_file.h"
#include "protocol/config_file.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::local_account {
namespace {

constexpr std::string_view identity_file_name = "service.conf";
constexpr long day_seconds = 24 * 60 * 60;

// lstat does not follow links, so a symlink counts as existing even when its target is missing.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string read_file(const std::string& path, std::string_view noun) {
    std::string text = platform::read_secret_file(path, noun);
    // An empty result is refused, so a zero-length key, id or certificate file stops the start
    // instead of being parsed.
    if (text.empty()) {
        throw std::runtime_error("The " + std::string(noun) + " file " + path +
                                 " is empty or not a regular file.");
    }
    return text;
}

void write_secret(const std::string& path, std::string text, std::string_view noun) {
    // text is taken by value so this copy of the secret can be wiped once it is written.
    platform::replace_secret_file(path, text, noun);
    platform::wipe_secret(text);
}

// The PEM of a private key in the folder, made when missing.
PrivateKey private_key(const ServiceFolder& folder, std::string_view name, PrivateKey (*make)()) {
    // A missing file gets a new key, stored before it is returned. An existing file is only read
    // here, never replaced.
    const std::string path = folder.file(name);
    if (!exists(path)) {
        PrivateKey made = make();
        write_secret(path, private_key_pem(made.get()), name);
        return made;
    }
    std::string pem = read_file(path, name);
    PrivateKey key = read_private_key_pem(pem);
    platform::wipe_secret(pem);
    return key;
}

// RSA-3072, the size whose ciphertext open_service_request requires for encrypted_key.
PrivateKey make_envelope_key() { return make_rsa_key(3072); }

std::string random_key_id(std::string_view prefix) {
    // Six random bytes give twelve hex digits after the prefix, for example "local-auth-" followed
    // by twelve hex characters.
    return std::string(prefix) + protocol::to_hex(protocol::random_bytes(6));
}

// Ids made once: the relay instance and the four key ids.
std::map<std::string, std::string> identity(const ServiceFolder& folder) {
    const std::string path = folder.file(identity_file_name);
    std::map<std::string, std::string> values;
    // On first start all five ids are made together. std::map writes them sorted by name.
    if (!exists(path)) {
        values = {{"relay_instance_id", protocol::random_uuid_v4()},
                  {"current_envelope_key_id", random_key_id("local-envelope-")},
                  {"next_envelope_key_id", random_key_id("local-envelope-")},
                  {"current_authorization_key_id", random_key_id("local-auth-")},
                  {"next_authorization_key_id", random_key_id("local-auth-")}};
        std::string text =
            "# Made at first start; the keys beside this file belong to these ids.\n";
        for (const auto& [name, value] : values) {
            text += name + "=" + value + "\n";
        }
        write_public_file(path, text);
        return values;
    }
    protocol::for_each_setting_line(
        read_file(path, identity_file_name), [&](std::size_t, std::string_view line) {
            // Splits at the first '=', so a value may itself contain '='. Lines without '=' are
            // skipped, and a repeated name keeps its last value.
            const std::size_t equals = line.find('=');
            if (equals != std::string_view::npos) {
                values[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
            }
        });
    for (const char* name : {"relay_instance_id", "current_envelope_key_id", "next_envelope_key_id",
                             "current_authorization_key_id", "next_authorization_key_id"}) {
        // operator[] inserts an empty value for a missing name, so a missing id and an empty id
        // both stop the start.
        if (values[name].empty()) {
            throw std::runtime_error(path + " lacks " + name + ".");
        }
    }
    return values;
}

// The CA, made once; the server certificate for `host`, made again when the host changed.
void prepare_certificates(ServiceFolder& folder, const std::string& host) {
    const std::string ca_path = folder.file(ca_file_name);
    // Checked before ca.key is touched. An existing ca.key without the CA certificate is reused to
    // sign a new CA certificate.
    const bool fresh_ca = !exists(ca_path);
    PrivateKey ca_key = private_key(folder, "ca.key", &make_p256_key);
    Certificate ca;
    if (fresh_ca) {
        // Self-signed: ca_key is both the subject key and the signer, and there is no issuer
        // certificate.
        ca = make_certificate({"Brenmarlow local account service CA", ca_key.get(), nullptr,
                               ca_key.get(), true, "", -day_seconds, 3650 * day_seconds, 1});
        write_public_file(ca_path, certificate_pem(ca.get()));
    } else {
        ca = read_certificate_pem(read_file(ca_path, ca_file_name));
    }
    folder.certificate_file = folder.file("server.pem");
    folder.certificate_key_file = folder.file("server.key");
    const std::string host_path = folder.file("server.host");
    // A new CA always forces a new server certificate, since the old one was signed by another CA.
    if (!fresh_ca && exists(folder.certificate_file) && exists(host_path) &&
        read_file(host_path, "server.host") == host) {
        return;
    }
    PrivateKey server_key = make_p256_key();
    const Certificate server = make_certificate(
        {host, server_key.get(), ca.get(), ca_key.get(), false, alt_names_for(host), -day_seconds,
         825 * day_seconds, static_cast<long>(protocol::random_bytes(1)[0]) + 2});
    write_secret(folder.certificate_key_file, private_key_pem(server_key.get()), "server.key");
    write_public_file(folder.certificate_file, certificate_pem(server.get()));
    // server.host is written last. A start interrupted before this point finds no host file and
    // makes the certificate again.
    write_public_file(host_path, host + "\n");
}

// Whether `path` is already our own 0644 regular file holding exactly `text`.
bool holds(const std::string& path, std::string_view text) {
    // Non-blocking, so that a FIFO in its place cannot hold the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // An unreadable or missing file reads as different, so the caller rewrites it.
    if (fd < 0) return false;
    struct stat status {};
    bool same = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                (status.st_mode & 07777) == 0644 && status.st_uid == ::geteuid() &&
                static_cast<std::size_t>(status.st_size) == text.size();
    // One byte more than expected shows a file that grew since fstat.
    std::string stored(same ? text.size() + 1 : 0, '\0');
    // When the metadata already differs, the buffer is empty and nothing is read.
    const std::size_t done = platform::read_fully(fd, std::as_writable_bytes(std::span(stored)));
    ::close(fd);
    return same && std::string_view(stored.data(), done) == text;
}

}  // namespace

void write_public_file(const std::string& path, std::string_view text) {
    // An unchanged file keeps its time stamp: builds that compile it in stay up to date.
    if (holds(path, text)) return;
    // The temporary file sits beside the target so that the rename stays within one filesystem.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("Cannot create " + temporary + ": " + std::strerror(errno));
    }
    // fchmod sets 0644 exactly, regardless of what the umask removed at creation.
    bool written = ::fchmod(fd, 0644) == 0;
    // EINTR retries; a zero or negative count ends the loop and fails the write.
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        written = count > 0;
        done += written ? static_cast<std::size_t>(count) : 0;
    }
    // fsync before rename, so the name never points at a file whose data is not yet on disk.
    written = written && ::fsync(fd) == 0;
    // close may overwrite errno, so the write or fsync error is kept first.
    const int saved = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // A write failure reports the saved errno; otherwise the rename's errno is reported.
        const int error = written ? errno : saved;
        ::unlink(temporary.c_str());
        throw std::runtime_error("Cannot write " + path + ": " + std::strerror(error));
    }
}

// Reads the key file again on each call, exports it as PKCS#8 DER for P256SigningKey, and clears
// every intermediate copy. The key id comes from current_authorization, so this needs a folder
// filled by prepare_service_folder.
SigningKey ServiceFolder::signing_key() const {
    std::string pem = read_file(file("authorization-current.key"), "authorization-current.key");
    const PrivateKey key = read_private_key_pem(pem);
    platform::wipe_secret(pem);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        EVP_PKEY2PKCS8(key.get()), &PKCS8_PRIV_KEY_INFO_free);
    unsigned char* der = nullptr;
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
    if (length <= 0) {
        throw std::runtime_error("The authorization key cannot be exported.");
    }
    protocol::Bytes bytes(der, der + length);
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    SigningKey signing{current_authorization.key_id, protocol::P256SigningKey::from_pkcs8(bytes)};
    protocol::secure_wipe(bytes);
    return signing;
}

ServiceFolder prepare_service_folder(const std::string& path, const std::string& host) {
    if (path.empty()) {
        throw std::runtime_error("The data folder must not be empty.");
    }
    // A new folder is made 0700; an existing one is accepted with its current mode.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("Cannot create the data folder " + path + ": " +
                                 std::strerror(errno));
    }
    struct stat status {};
    // stat follows symlinks, so a link to a folder is accepted.
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw std::runtime_error("The data folder " + path + " is not a folder.");
    }
    if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
        throw std::runtime_error("Cannot use the data folder " + path + ": " +
                                 std::strerror(errno));
    }
    ServiceFolder folder;
    folder.path = path;
    try {
        std::map<std::string, std::string> ids = identity(folder);
        folder.relay_instance_id = ids["relay_instance_id"];
        // Pairs each envelope key file with its id name and its ServiceFolder member, so one loop
        // fills both keys.
        const struct {
            const char* file;
            const char* id;
            account::HttpEnvelopeKey ServiceFolder::*key;
        } envelopes[] = {
            {"envelope-current.key", "current_envelope_key_id", &ServiceFolder::current_envelope},
            {"envelope-next.key", "next_envelope_key_id", &ServiceFolder::next_envelope}};
        for (const auto& envelope : envelopes) {
            PrivateKey key = private_key(folder, envelope.file, &make_envelope_key);
            // The public PEM goes into the published key. The private key moves into a shared_ptr
            // with the matching free function, for use when opening requests.
            folder.*(envelope.key) = {ids[envelope.id], public_key_pem(key.get())};
            folder.envelope_keys.push_back(
                {ids[envelope.id], std::shared_ptr<EVP_PKEY>(key.release(), PrivateKeyFree())});
        }
        PrivateKey current = private_key(folder, "authorization-current.key", &make_p256_key);
        PrivateKey next = private_key(folder, "authorization-next.key", &make_p256_key);
        folder.current_authorization = {ids["current_authorization_key_id"],
                                        p256_public_point(current.get())};
        folder.next_authorization = {ids["next_authorization_key_id"],
                                     p256_public_point(next.get())};
        // Runs last, after every key has been loaded or made.
        prepare_certificates(folder, host);
    } catch (const std::filesystem::filesystem_error& error) {
        throw std::runtime_error("Cannot use the data folder " + path + ": " +
                                 error.code().message());
    }
    return folder;
}

std::string release_settings_text(const ServiceFolder& folder, std::string_view origin,
                                  std::string_view relay_endpoint, bool allow_loopback) {
    // Envelope keys are published as base64url of their PEM text, so each multi-line PEM fits on
    // one setting line.
    auto pem = [](const account::HttpEnvelopeKey& key) {
        return protocol::encode_base64url(protocol::as_bytes(key.public_key_pem));
    };
    return "# Release settings of the local account service in " + folder.path +
           ".\n# Consoles and agent PCs that use this service read this file.\n"
           "account_api_origin=" +
           std::string(origin) + "\n" + "account_api_ca_file=" + std::string(ca_file_name) + "\n" +
           "central_relay_endpoint=" + std::string(relay_endpoint) + "\n" +
           "central_relay_instance_id=" + folder.relay_instance_id + "\n" +
           "current_http_envelope_key_id=" + folder.current_envelope.key_id + "\n" +
           "current_http_envelope_key=" + pem(folder.current_envelope) + "\n" +
           "next_http_envelope_key_id=" + folder.next_envelope.key_id + "\n" +
           "next_http_envelope_key=" + pem(folder.next_envelope) + "\n" +
           "current_authorization_key_id=" + folder.current_authorization.key_id + "\n" +
           "current_authorization_key=" +
           protocol::encode_base64url(folder.current_authorization.public_key) + "\n" +
           "next_authorization_key_id=" + folder.next_authorization.key_id + "\n" +
           "next_authorization_key=" +
           protocol::encode_base64url(folder.next_authorization.public_key) + "\n" +
           "allow_loopback=" + (allow_loopback ? "true" : "false") + "\n";
}

// Publishes only the relay instance id and the authorization public points; the envelope keys
// appear only in the release settings.
std::string relay_settings_text(const ServiceFolder& folder) {
    return "# BrenmarlowServer --config options: require leases of the local account service in " +
           folder.path +
           ".\n"
           "lease_required=true\n"
           "relay_instance_id=" +
           folder.relay_instance_id + "\n" +
           "authorization_current_kid=" + folder.current_authorization.key_id + "\n" +
           "authorization_current_public_key=" +
           protocol::encode_base64url(folder.current_authorization.public_key) + "\n" +
           "authorization_next_kid=" + folder.next_authorization.key_id + "\n" +
           "authorization_next_public_key=" +
           protocol::encode_base64url(folder.next_authorization.public_key) + "\n";
}

}  // namespace brenmarlow::local_account
