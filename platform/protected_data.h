#pragma once
// Data sealed for one user (or for the machine) with AES-256-GCM under a 32-byte key file only
// its owner can read; the caller's entropy is the associated data, so a blob sealed for one
// purpose never opens for another. Guards against other users of the machine, not against root
// or the owner's own processes.
//
// Blob: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
//
// The key is made on the first seal: written to a private temporary file, synced, then linked in
// without replacing anything, so a racing creator never reads half a key and both end with the
// same one. A key that is a link, not owned by the expected user, readable or writable by group
// or others, or not 32 bytes is refused. Stateless; safe from any thread.

#include <sys/types.h>

#include <filesystem>

#include "platform/data_directories.h"
#include "protocol/crypto/crypto.h"

namespace brenmarlow::platform {

inline constexpr std::string_view protected_data_key_file_name = "protected-data.key";
inline constexpr std::size_t protected_data_key_bytes = 32;
inline constexpr std::uint8_t protected_data_version = 1;

struct ProtectedDataKey {
    std::filesystem::path key_file;
    uid_t owner = 0;  // the only uid the key file may belong to
    // A folder above the key that others must still enter (the machine data folder, which holds
    // the agent's programs): made 0755 when missing; only the folders below it are made 0700.
    // Empty: every missing folder is private.
    std::filesystem::path shared_parent = {};
};

// $XDG_CONFIG_HOME/Brenmarlow (an absolute one), else ~/.config/Brenmarlow, with the key of the
// effective user.
ProtectedDataKey user_protected_data_key(
    const EnvironmentLookup& environment = process_environment);
// The machine's key, root-owned: Keys/protected-data.key under the machine data folder.
ProtectedDataKey machine_protected_data_key(const std::filesystem::path& data_directory);
ProtectedDataKey machine_protected_data_key();

// std::runtime_error "Protected data could not be sealed." or "... opened." (any key, file or
// authentication failure; the text never says which, nor carries data).
protocol::Bytes seal_protected_data(const ProtectedDataKey& key, protocol::ByteView plaintext,
                                    protocol::ByteView entropy);
protocol::Bytes open_protected_data(const ProtectedDataKey& key, protocol::ByteView blob,
                                    protocol::ByteView entropy);

// The key itself (made when `create` and missing); std::runtime_error with the defect.
protocol::Bytes load_protected_data_key(const ProtectedDataKey& key, bool create);

}  // namespace brenmarlow::platform
