#pragma once
// The session file of the signed-in account: a short plaintext sealed as protected data for the
// current user (platform/protected_data.h) behind an 12-byte head: "BMDPAPI", version 1, the
// blob length as u32 little-endian. Written atomically (private temporary file, fsync, rename,
// fsync of the folder) as 0600; read without following links or blocking on special files.
// Stateless; concurrent writers of one path must be serialised by the caller.

#include <filesystem>
#include <string_view>

#include "platform/protected_data.h"
#include "protocol/crypto/crypto.h"

namespace brenmarlow::account {

inline constexpr std::string_view protected_session_file_name = "account-session-v1.dpapi";
// Entropy labels: constant across builds that share session files.
inline constexpr std::string_view protected_data_label = "Brenmarlow-DPAPI-v1:";
inline constexpr std::string_view account_session_purpose = "Brenmarlow-AccountSession-v1:";

inline constexpr std::size_t protected_plaintext_limit_bytes = 65536;
inline constexpr std::size_t protected_blob_limit_bytes = 262144;
inline constexpr std::size_t protected_session_plaintext_limit_bytes = 4096;

// SHA-256 of the label and the purpose (1..128 bytes, else "DPAPI purpose is invalid.").
protocol::Bytes protected_session_entropy(protocol::ByteView purpose);

void write_protected_session_file(
    const std::filesystem::path& path, protocol::ByteView plaintext, protocol::ByteView purpose,
    const platform::ProtectedDataKey& key = platform::user_protected_data_key());

protocol::Bytes read_protected_session_file(
    const std::filesystem::path& path, protocol::ByteView purpose,
    const platform::ProtectedDataKey& key = platform::user_protected_data_key());

}  // namespace brenmarlow::account
