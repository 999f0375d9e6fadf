/*
 * Loads the agent's device identity, or makes one on first use, from an identity folder and a key
 * folder. load_or_create prepares and protects the identity folder, then chooses its path by
 * whether the device-id file exists. A fresh identity gets a new UUID and key first, then
 * publishes the id file with write_device_id_file, while NewIdentityGuard removes both if a later
 * step throws. An existing identity is read with read_device_id_file and its key opened. Both
 * paths end in the same privacy check of the key file before the public point is taken.
 * key_store_step turns key-store failures into runtime_errors, and remove_new_identity undoes a
 * fresh creation later on.
 */
#include "agent_common/identity/persistent_device_identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/data_directories.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"
#include "protocol/crypto/crypto.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::identity {

namespace fs = std::filesystem;
using platform::PersistedP256Key;
using platform::UniqueFd;

namespace {

// The explicit length 10 keeps the trailing NUL in the set. Built from the bare literal, the view
// would stop before it.
constexpr std::string_view unsafe_name_characters("\\/:*?\"<>|\0", 10);

std::string errno_text(int code) { return "errno " + std::to_string(code) + "."; }

[[noreturn]] void fail_errno(const std::string& what, int code) {
    throw std::runtime_error(what + "; " + errno_text(code));
}

// Shared by the folder check in key_store_step and the final key check in load_or_create.
constexpr const char* exportable_text = "Agent private key is exportable; refusing to continue.";

// A key-store step that failed on the file system carries its errno; a key OpenSSL could not
// take (a corrupt file) carries OpenSSL's oldest queued error, 0 when it queued none. Other
// failures already name their step.
template <typename Step>
auto key_store_step(std::string_view operation, Step step) {
    // Clears earlier OpenSSL errors, so a code read in the handler below belongs to this step.
    ERR_clear_error();
    try {
        return step();
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string(operation) + " failed with " +
                                 errno_text(e.code().value()));
    } catch (const platform::UnsafeKeyFolder&) {
        // A folder others can enter exposes the key: refused before a key is written there.
        throw std::runtime_error(exportable_text);
    } catch (const std::invalid_argument&) {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        throw std::runtime_error(std::string(operation) + " failed with OpenSSL error " +
                                 std::to_string(code) + ".");
    }
}

void require_absolute(const fs::path& path) {
    if (path.empty() || !path.is_absolute()) {
        throw std::invalid_argument("Agent identity root must be absolute.");
    }
}

// Undoes what a failed load made, in reverse order; the first error is the one reported.
struct NewIdentityGuard {
    // Set once a key has been created; when empty, the destructor removes no key.
    fs::path key_path;
    // Set only after the id file has been published, so the destructor never unlinks a file this
    // load did not write.
    fs::path published_file;
    // Cleared at the end of a successful load so that nothing is undone.
    bool armed = true;
    // Removes the id file before the key, each only when recorded. Errors are ignored, because
    // this runs during unwinding.
    ~NewIdentityGuard() {
        if (!armed) {
            return;
        }
        if (!published_file.empty()) {
            ::unlink(published_file.c_str());
        }
        if (!key_path.empty()) {
            std::error_code ignored;
            fs::remove(key_path, ignored);
        }
    }
};

}  // namespace

DeviceIdentityOptions agent_identity_options(const fs::path& data_directory) {
    return {data_directory / "Identity", data_directory / "Keys",
            std::string(agent_key_name_prefix)};
}

DeviceIdentityOptions agent_identity_options() {
    return agent_identity_options(platform::machine_data_directory());
}

// Example: "device-id.new.1234" passes, while "a/b" or an empty name throws.
void require_safe_windows_name(std::string_view name, std::string_view label) {
    if (name.empty() || name.size() > 240 || name == "." || name == ".." ||
        name.find_first_of(unsafe_name_characters) != std::string_view::npos) {
        throw std::invalid_argument(std::string(label) + " is not a safe Windows name.");
    }
}

// With the agent prefix of 24 bytes and a 36-byte UUID the name is 60 bytes, well inside 240.
std::string device_key_name(const DeviceIdentityOptions& options, std::string_view device_id) {
    require_safe_windows_name(options.key_name_prefix, "Agent key prefix");
    require_safe_windows_name(device_id, "Agent device id");
    return options.key_name_prefix + std::string(device_id);
}

void protect_identity_path(const fs::path& directory) {
    // O_NOFOLLOW refuses a link at the folder itself. fchown and fchmod then act on the opened
    // folder.
    const UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!folder || ::fstat(folder.get(), &status) != 0) {
        fail_errno("Could not protect Agent identity path", errno);
    }
    // A folder someone else owns could be emptied or refilled by them: take it over.
    if (status.st_uid != ::geteuid() && ::fchown(folder.get(), ::geteuid(), -1) != 0) {
        fail_errno("Could not protect Agent identity path", errno);
    }
    // The mask includes setuid, setgid and sticky bits, so 02700 is also reset to 0700.
    if ((status.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) {
        fail_errno("Could not protect Agent identity path", errno);
    }
}

std::string read_device_id_file(const fs::path& path) {
    // O_NONBLOCK keeps a FIFO at the path from stalling the open.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw std::runtime_error("Agent device identity file is not a regular file.");
    }
    if (status.st_size != static_cast<off_t>(device_id_file_bytes)) {
        throw std::runtime_error("Agent device identity file has invalid length.");
    }
    std::string text(device_id_file_bytes, '\0');
    const std::size_t filled =
        platform::read_fully(file.get(), std::as_writable_bytes(std::span(text)));
    // The 37th byte must be LF. It is dropped before the 36 characters are checked as a UUID.
    if (filled != text.size() || text.back() != '\n') {
        throw std::runtime_error("Could not read canonical Agent device identity.");
    }
    text.pop_back();
    if (!strict_json::is_canonical_uuid_v4(text)) {
        throw std::runtime_error("Agent device identity is not canonical UUIDv4.");
    }
    return text;
}

void write_device_id_file(const fs::path& path, std::string_view device_id) {
    const std::string name = path.filename().string();
    // The temporary is created next to the target through the folder descriptor, so both names
    // resolve in the same opened folder.
    const std::string temporary = name + ".new." + std::to_string(::getpid());
    require_safe_windows_name(temporary, "identity temporary file");
    const UniqueFd folder(
        ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        fail_errno("Could not create Agent identity file", errno);
    }
    // Tracks whether the temporary name still exists. After the rename it names nothing, so the
    // handler below unlinks only before publishing.
    bool published = false;
    try {
        {
            const UniqueFd file(::openat(folder.get(), temporary.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0600));
            if (!file) {
                fail_errno("Could not create Agent identity file", errno);
            }
            const std::string line = std::string(device_id) + "\n";
            if (!platform::write_fully(file.get(), std::as_bytes(std::span(line))) ||
                ::fsync(file.get()) != 0) {
                throw std::runtime_error("Could not persist Agent identity file.");
            }
        }
        // RENAME_NOREPLACE: an identity file that appeared meanwhile is never overwritten.
        if (::syscall(SYS_renameat2, folder.get(), temporary.c_str(), folder.get(), name.c_str(),
                      RENAME_NOREPLACE) != 0) {
            fail_errno("Could not publish Agent identity file", errno);
        }
        published = true;
        // The file is already visible by now; a failed flush throws without removing it.
        if (::fsync(folder.get()) != 0) {
            throw std::runtime_error("Could not persist Agent identity file.");
        }
    } catch (...) {
        if (!published) {
            ::unlinkat(folder.get(), temporary.c_str(), 0);
        }
        throw;
    }
}

PersistentDeviceIdentity PersistentDeviceIdentity::load_or_create(DeviceIdentityOptions options) {
    require_absolute(options.directory);
    require_absolute(options.key_directory);
    // The parent folder gets default rights. The identity folder itself is made with mkdir 0700,
    // where EEXIST is accepted.
    fs::create_directories(options.directory.parent_path());
    if (::mkdir(options.directory.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("create_directories", options.directory,
                                   std::error_code(errno, std::generic_category()));
    }
    struct stat folder {};
    // lstat refuses a link at the identity folder before it is protected.
    if (::lstat(options.directory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        throw std::runtime_error("Agent identity directory is missing or uses a reparse point.");
    }
    protect_identity_path(options.directory);

    PersistentDeviceIdentity identity;
    identity.device_id_path_ = options.directory / std::string(device_id_file_name);
    struct stat existing {};
    // The identity is fresh only when lstat reports ENOENT. Any other failure goes to
    // read_device_id_file, which then throws.
    const bool fresh =
        ::lstat(identity.device_id_path_.c_str(), &existing) != 0 && errno == ENOENT;
    identity.device_id_ =
        fresh ? protocol::random_uuid_v4() : read_device_id_file(identity.device_id_path_);
    // Validates the prefix and id as names before either is used in a key path.
    identity.key_name_ = device_key_name(options, identity.device_id_);
    identity.key_path_ = options.key_directory / identity.key_name_;

    NewIdentityGuard guard;
    if (fresh) {
        fs::create_directories(options.key_directory.parent_path());
        // The operation text becomes the start of the error message when this step fails.
        identity.key_ = key_store_step("NCryptCreatePersistedKey ECDSA P-256", [&] {
            return PersistedP256Key::create(identity.key_path_);
        });
        // Recorded straight after creation, so a throw from the hook or from publishing removes
        // the key.
        guard.key_path = identity.key_path_;
        identity.created_ = true;
        if (options.before_publish) {
            options.before_publish();
        }
        write_device_id_file(identity.device_id_path_, identity.device_id_);
        guard.published_file = identity.device_id_path_;
    } else {
        struct stat key_status {};
        // A missing key for an existing id file is reported with the errno from lstat.
        if (::lstat(identity.key_path_.c_str(), &key_status) != 0) {
            throw std::runtime_error("NCryptOpenKey Agent identity failed with " +
                                     errno_text(errno));
        }
        // A key file that is not private is never opened. key_ stays empty, and the check below
        // throws exportable_text.
        if (PersistedP256Key::is_private(identity.key_path_)) {
            identity.key_ = key_store_step("NCryptOpenKey Agent identity", [&] {
                return PersistedP256Key::open(identity.key_path_);
            });
            // An open that returned no key is reported as ENOENT.
            if (!identity.key_) {
                throw std::runtime_error("NCryptOpenKey Agent identity failed with " +
                                         errno_text(ENOENT));
            }
        }
    }
    // Anyone who can read the key file, or enter its folder, or swap it through a link, holds the
    // private key: this is the exportability test.
    if (!identity.key_ || !PersistedP256Key::is_private(identity.key_path_)) {
        throw std::runtime_error(exportable_text);
    }
    identity.public_key_ = identity.key_->public_point();
    // From here on nothing is undone: the identity belongs to the caller.
    guard.armed = false;
    return identity;
}

authorization::P256Signature PersistentDeviceIdentity::sign_digest(
    const authorization::Bytes32& digest) const {
    // key_ is empty after remove_new_identity.
    if (!key_) {
        throw std::logic_error("Agent identity key is empty.");
    }
    const authorization::P256Signature signature = key_->sign_digest_low_s(digest);
    // The low-S result is still checked, so a malformed signature is never returned.
    if (!authorization::is_canonical_signature(signature)) {
        throw std::runtime_error("Agent identity produced an invalid ECDSA signature.");
    }
    return signature;
}

// Undoes only an identity this load created. The key is released before its file is removed, the
// id file may already be gone (ENOENT), and created_ is cleared so a second call does nothing.
void PersistentDeviceIdentity::remove_new_identity() {
    if (!created_) {
        return;
    }
    if (!key_ || device_id_path_.empty()) {
        throw std::logic_error("New Agent identity cannot be rolled back from an empty state.");
    }
    key_.reset();
    key_store_step("NCryptDeleteKey new Agent identity rollback",
                   [&] { return PersistedP256Key::remove(key_path_); });
    if (::unlink(device_id_path_.c_str()) != 0 && errno != ENOENT) {
        fail_errno("Could not remove new Agent identity file during rollback", errno);
    }
    created_ = false;
}

}  // namespace brenmarlow::identity
