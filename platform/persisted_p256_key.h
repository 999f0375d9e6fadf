#pragma once
// A P-256 signing key kept in one owner-only file (PKCS#8 DER, 0600, in a 0700 folder) for an
// identity that must outlive the process: created once without ever replacing an existing key,
// opened only when the file is regular, ours and private in a folder that is ours and private
// (anyone who can enter the folder or read the file could copy the key), and never exported
// again. Signing is
// safe from any thread; create, open and remove are for one owner at a time.

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "protocol/crypto/p256_key.h"

namespace brenmarlow::platform {

// "The key folder is not a private folder of this user.": a link, another owner, or
// group/other bits.
class UnsafeKeyFolder : public std::runtime_error {
  public:
    UnsafeKeyFolder() : std::runtime_error("The key folder is not a private folder of this user.") {}
};

class PersistedP256Key {
  public:
    // A fresh key written to `path`, its missing folders made 0700; std::system_error EEXIST
    // when a key is already there. UnsafeKeyFolder, before anything is written, when the folder
    // fails the checks of open().
    static PersistedP256Key create(const std::filesystem::path& path);
    // The key at `path`, or none when no file is there. std::runtime_error "The key file is not
    // a private regular file of this user." for a link, a folder, another owner or group/other
    // bits, UnsafeKeyFolder for the same defects of its folder; std::invalid_argument when the
    // content is not a P-256 key.
    static std::optional<PersistedP256Key> open(const std::filesystem::path& path);
    // True when the file and its folder pass the checks of open(): no one but us can read the
    // key. False for a missing file. Never throws.
    static bool is_private(const std::filesystem::path& path) noexcept;
    // Deletes the file; true when there was one.
    static bool remove(const std::filesystem::path& path);

    protocol::P256Point public_point() const { return key_.public_point(); }
    protocol::P256Signature sign_digest_low_s(protocol::ByteView digest) const {
        return key_.sign_digest_low_s(digest);
    }

  private:
    explicit PersistedP256Key(protocol::P256SigningKey key) : key_(std::move(key)) {}
    protocol::P256SigningKey key_;
};

}  // namespace brenmarlow::platform
