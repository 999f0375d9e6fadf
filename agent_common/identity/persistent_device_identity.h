#pragma once
// The agent PC's identity: a device id kept in <Identity>/device-id (37 bytes: the canonical
// lower-case UUIDv4 and one LF) and a persisted P-256 key named by a prefix and that id. Loaded
// at every service start; made once by the installer. A failed load leaves no new key and no new
// device-id file behind, and never changes an existing identity (beyond re-protecting its
// folder).
//
// Threading: load and rollback run on one thread before any signer exists; afterwards
// sign_digest may run on several threads at once (the key only reads).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/persisted_p256_key.h"
#include "protocol/authorization/statements.h"

namespace brenmarlow::identity {

struct DeviceIdentityOptions {
    std::filesystem::path directory;      // the Identity folder, absolute
    std::filesystem::path key_directory;  // where persisted keys live, absolute
    std::string key_name_prefix;          // put in front of the device id to name the key
    // Runs after a new key is made and before its device-id file is published; tests plant a
    // rival file here.
    std::function<void()> before_publish = {};
};

inline constexpr std::string_view agent_key_name_prefix = "Brenmarlow.Agent.Device.";
inline constexpr std::string_view device_id_file_name = "device-id";
inline constexpr std::size_t device_id_file_bytes = 37;

// <data>/Identity and <data>/Keys with the agent's key prefix; the second form uses the machine
// data folder.
DeviceIdentityOptions agent_identity_options(const std::filesystem::path& data_directory);
DeviceIdentityOptions agent_identity_options();

// 1 to 240 bytes, none of \ / : * ? " < > | or NUL, not "." or "..": else std::invalid_argument
// with the label followed by " is not a safe Windows name.".
void require_safe_windows_name(std::string_view name, std::string_view label);
std::string device_key_name(const DeviceIdentityOptions& options, std::string_view device_id);

// The folder made ours and 0700 (without following a link); std::runtime_error "Could not protect
// Agent identity path; errno n." when that fails.
void protect_identity_path(const std::filesystem::path& directory);
std::string read_device_id_file(const std::filesystem::path& path);
// Publishes a new file (0600) through a temporary one; never replaces an existing file.
void write_device_id_file(const std::filesystem::path& path, std::string_view device_id);

class PersistentDeviceIdentity {
  public:
    static PersistentDeviceIdentity load_or_create(DeviceIdentityOptions options);

    PersistentDeviceIdentity(PersistentDeviceIdentity&&) noexcept = default;
    PersistentDeviceIdentity& operator=(PersistentDeviceIdentity&&) noexcept = default;
    PersistentDeviceIdentity(const PersistentDeviceIdentity&) = delete;
    PersistentDeviceIdentity& operator=(const PersistentDeviceIdentity&) = delete;

    // r||s over a SHA-256 digest, always low-S. std::logic_error "Agent identity key is empty."
    // after a rollback.
    authorization::P256Signature sign_digest(const authorization::Bytes32& digest) const;
    // Deletes the key and the device-id file this load made; nothing when it made none.
    void remove_new_identity();

    const std::string& device_id() const noexcept { return device_id_; }
    const authorization::P256PublicKey& public_key() const noexcept { return public_key_; }
    const std::string& key_name() const noexcept { return key_name_; }
    const std::filesystem::path& key_path() const noexcept { return key_path_; }
    const std::filesystem::path& device_id_path() const noexcept { return device_id_path_; }
    bool created() const noexcept { return created_; }

  private:
    PersistentDeviceIdentity() = default;

    std::optional<platform::PersistedP256Key> key_;
    std::string device_id_;
    std::string key_name_;
    std::filesystem::path key_path_;
    authorization::P256PublicKey public_key_{};
    std::filesystem::path device_id_path_;
    bool created_ = false;
};

}  // namespace brenmarlow::identity
