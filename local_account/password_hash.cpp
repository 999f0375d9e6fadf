/*
 * Turns passwords into self-describing scrypt strings and checks a password against such a string.
 * hash_password draws a fresh 16-byte salt, runs derive at the given cost and joins the cost, salt
 * and 32-byte result into one dollar-separated line. verify_password splits that line, bounds
 * every cost field before running the same derive, and compares in constant time. Derived bytes
 * are wiped on both paths.
 */
#include "local_account/password_hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>
#include <vector>

#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::local_account {
namespace {

constexpr std::size_t salt_bytes = 16;
constexpr std::size_t hash_bytes = 32;
// Far above any cost this service writes: a damaged row must not make a login take forever.
constexpr std::uint32_t largest_log2_n = 20;

protocol::Bytes derive(std::string_view password, protocol::ByteView salt, const ScryptCost& cost) {
    protocol::Bytes out(hash_bytes);
    const std::uint64_t n = std::uint64_t{1} << cost.log2_n;
    // EVP_PBE_scrypt refuses work above this ceiling, so it is sized to the cost plus 1 MiB of
    // slack; with log2_n 15, r 8 and p 1 that is 128*8*(32768+3) = 33,557,504 bytes plus
    // 1,048,576.
    const std::uint64_t memory = 128ULL * cost.r * (n + cost.p + 2) + (1U << 20);
    if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, cost.r,
                       cost.p, memory, out.data(), out.size()) != 1) {
        // Empties OpenSSL's error queue so this failure does not show up in a later, unrelated
        // error check on this thread.
        ERR_clear_error();
        throw std::runtime_error("scrypt failed.");
    }
    return out;
}

bool read_number(std::string_view text, std::uint32_t& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Refuses trailing characters such as "15x" and values beyond 32 bits.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::string hash_password(std::string_view password, const ScryptCost& cost) {
    const protocol::Bytes salt = protocol::random_bytes(salt_bytes);
    protocol::Bytes hash = derive(password, salt, cost);
    std::string stored = "scrypt$" + std::to_string(cost.log2_n) + "$" + std::to_string(cost.r) +
                         "$" + std::to_string(cost.p) + "$" + protocol::encode_base64url(salt) +
                         "$" + protocol::encode_base64url(hash);
    protocol::secure_wipe(hash);
    return stored;
}

bool verify_password(std::string_view password, std::string_view stored) {
    std::vector<std::string_view> fields;
    // Every '$' opens a new field, so empty fields and a trailing '$' each count:
    // "scrypt$15$8$1$s$h$" gives seven fields and is refused.
    for (std::size_t start = 0;;) {
        const std::size_t end = stored.find('$', start);
        fields.push_back(stored.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    ScryptCost cost;
    // Every cost field is bounded here, before derive runs: log2_n 1 to 20, r 1 to 32, p 1 to 16.
    if (fields.size() != 6 || fields[0] != "scrypt" || !read_number(fields[1], cost.log2_n) ||
        !read_number(fields[2], cost.r) || !read_number(fields[3], cost.p) || cost.log2_n == 0 ||
        cost.log2_n > largest_log2_n || cost.r == 0 || cost.r > 32 || cost.p == 0 || cost.p > 16) {
        return false;
    }
    // A bad base64url field or a failing derive turns into false, so callers never see an
    // exception from a damaged row.
    try {
        const protocol::Bytes salt = protocol::decode_base64url(fields[4]);
        const protocol::Bytes expected = protocol::decode_base64url(fields[5]);
        protocol::Bytes actual = derive(password, salt, cost);
        // CRYPTO_memcmp needs equal lengths; a stored hash of another length is a mismatch.
        const bool same = expected.size() == actual.size() &&
                          CRYPTO_memcmp(expected.data(), actual.data(), actual.size()) == 0;
        protocol::secure_wipe(actual);
        return same;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace brenmarlow::local_account
