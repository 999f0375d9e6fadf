/*
 * Seals and opens data with AES-256-GCM under a 32-byte key kept in a file.
 * load_protected_data_key reads the key through read_key, which checks type, owner, mode and size
 * on the open descriptor, and when asked makes a missing key through create_key and reads it
 * again. Sealing puts a version byte and fresh nonce before the ciphertext and the tag after it;
 * opening splits a blob the same way and never makes a key.
 */
#include "platform/protected_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/secret_file.h"
#include "platform/unique_fd.h"

namespace brenmarlow::platform {

namespace fs = std::filesystem;
using protocol::Bytes;
using protocol::ByteView;

namespace {

constexpr std::size_t nonce_bytes = 12;
constexpr std::size_t tag_bytes = 16;

using protocol::WipedBytes;

[[noreturn]] void key_error(std::string_view what) {
    throw std::runtime_error("Protected data key " + std::string(what));
}

// Reads the key through an O_NOFOLLOW descriptor and checks what it is before trusting it.
// Returns an empty buffer when the file does not exist.
Bytes read_key(const ProtectedDataKey& key) {
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from hanging on a
    // FIFO before fstat refuses it.
    const UniqueFd fd(
        ::open(key.key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) {
            return {};
        }
        key_error(errno == ELOOP ? "is a link." : "cannot be opened.");
    }
    struct stat status {};
    // The checks use fstat on the descriptor already open, so they describe the very file then
    // read.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        key_error("is not a regular file.");
    }
    if (status.st_uid != key.owner) {
        key_error("belongs to another user.");
    }
    // 077 covers every group and other bit: 0600 and 0400 pass, 0640 fails.
    if ((status.st_mode & 077) != 0) {
        key_error("is open to other users.");
    }
    if (status.st_size != static_cast<off_t>(protected_data_key_bytes)) {
        key_error("has the wrong size.");
    }
    // One byte more than a key is read, so a file that grew after fstat shows: reading stops at
    // end of file or once all 33 bytes are in, and anything but exactly 32 is refused.
    WipedBytes buffer{Bytes(protected_data_key_bytes + 1)};
    std::size_t filled = 0;
    for (;;) {
        const ssize_t count =
            ::read(fd.get(), buffer.bytes.data() + filled, buffer.bytes.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            key_error("cannot be read.");
        }
        if (count == 0 || filled + static_cast<std::size_t>(count) == buffer.bytes.size()) {
            filled += static_cast<std::size_t>(count);
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    if (filled != protected_data_key_bytes) {
        key_error("has the wrong size.");
    }
    return Bytes(buffer.bytes.begin(), buffer.bytes.begin() + protected_data_key_bytes);
}

void create_key(const ProtectedDataKey& key) {
    if (!key.shared_parent.empty()) {
        // Not private: the session user's programs live below it.
        fs::create_directories(key.shared_parent);
    }
    create_private_directories(key.key_file.parent_path());
    WipedBytes fresh{protocol::random_bytes(protected_data_key_bytes)};
    // The random suffix keeps each creator's temporary file its own, and O_EXCL refuses one
    // already there.
    const fs::path temporary = key.key_file.string() + ".new-" + protocol::random_hex_nonce();
    {
        const UniqueFd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            key_error("cannot be created.");
        }
        std::size_t written = 0;
        bool ok = true;
        while (ok && written < fresh.bytes.size()) {
            const ssize_t count =
                ::write(fd.get(), fresh.bytes.data() + written, fresh.bytes.size() - written);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            // A write of zero bytes or an error other than EINTR ends the loop as a failure.
            ok = count > 0;
            written += ok ? static_cast<std::size_t>(count) : 0;
        }
        // Syncing before the link means the linked key already has its bytes on disk.
        if (!ok || ::fsync(fd.get()) != 0) {
            ::unlink(temporary.c_str());
            key_error("cannot be written.");
        }
    }
    // link() never replaces: a creator that lost the race keeps the winner's key.
    const bool linked = ::link(temporary.c_str(), key.key_file.c_str()) == 0;
    // errno is kept before unlink, which may change it. EEXIST means another creator linked first;
    // the caller then reads that key.
    const int link_error = errno;
    ::unlink(temporary.c_str());
    if (!linked && link_error != EEXIST) {
        key_error("cannot be created.");
    }
    const UniqueFd folder(
        ::open(key.key_file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) {
        ::fsync(folder.get());
    }
}

fs::path config_root(const EnvironmentLookup& environment) {
    // A relative XDG_CONFIG_HOME is ignored; an absolute one is normalised, so "/a/./b" becomes
    // "/a/b".
    if (const auto xdg = environment("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
        return fs::path(*xdg).lexically_normal();
    }
    return user_home_directory(environment) / ".config";
}

}  // namespace

ProtectedDataKey user_protected_data_key(const EnvironmentLookup& environment) {
    return {config_root(environment) / "Brenmarlow" / std::string(protected_data_key_file_name),
            ::geteuid()};
}

ProtectedDataKey machine_protected_data_key(const fs::path& data_directory) {
    return {data_directory / "Keys" / std::string(protected_data_key_file_name), 0,
            data_directory};
}

ProtectedDataKey machine_protected_data_key() {
    return machine_protected_data_key(machine_data_directory());
}

Bytes load_protected_data_key(const ProtectedDataKey& key, bool create) {
    Bytes bytes = read_key(key);
    // After create_key the key is read again with every check, whether this call or a racing one
    // linked it.
    if (bytes.empty() && create) {
        create_key(key);
        bytes = read_key(key);
    }
    if (bytes.empty()) {
        key_error("is missing.");
    }
    return bytes;
}

Bytes seal_protected_data(const ProtectedDataKey& key, ByteView plaintext, ByteView entropy) {
    try {
        const WipedBytes secret{load_protected_data_key(key, true)};
        const Bytes nonce = protocol::random_bytes(nonce_bytes);
        protocol::AesGcmCiphertext sealed =
            protocol::aes256_gcm_encrypt(secret.bytes, nonce, entropy, plaintext);
        Bytes blob;
        // GCM ciphertext is as long as the plaintext, so 5 bytes of plaintext seal to 1 + 12 + 5 +
        // 16 = 34 bytes.
        blob.reserve(1 + nonce_bytes + sealed.ciphertext.size() + tag_bytes);
        blob.push_back(protected_data_version);
        blob.insert(blob.end(), nonce.begin(), nonce.end());
        blob.insert(blob.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
        blob.insert(blob.end(), sealed.tag.begin(), sealed.tag.end());
        return blob;
    } catch (const std::exception&) {
        throw std::runtime_error("Protected data could not be sealed.");
    }
}

Bytes open_protected_data(const ProtectedDataKey& key, ByteView blob, ByteView entropy) {
    try {
        // The 29-byte minimum and the version are checked before the key is touched.
        if (blob.size() < 1 + nonce_bytes + tag_bytes || blob[0] != protected_data_version) {
            throw std::invalid_argument("blob");
        }
        // create is false: opening never makes a key, so a missing key fails.
        const WipedBytes secret{load_protected_data_key(key, false)};
        const ByteView nonce = blob.subspan(1, nonce_bytes);
        // For a 34-byte blob the nonce is bytes 1 to 12, the ciphertext the 5 bytes 13 to 17 and
        // the tag the last 16.
        const ByteView ciphertext =
            blob.subspan(1 + nonce_bytes, blob.size() - 1 - nonce_bytes - tag_bytes);
        const ByteView tag = blob.last(tag_bytes);
        return protocol::aes256_gcm_decrypt(secret.bytes, nonce, entropy, ciphertext, tag);
    } catch (const std::exception&) {
        throw std::runtime_error("Protected data could not be opened.");
    }
}

}  // namespace brenmarlow::platform
