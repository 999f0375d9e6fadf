/*
 * Checks the LAN secret file rules and the address ordering helpers. It covers which stored tokens
 * and transport secrets may be reused, and how ensure_secret_file replaces an unusable file and
 * then reuses what it wrote. It also covers how IPv4 addresses map to scope numbers and how
 * is_better_candidate orders candidates.
 */
#include <gtest/gtest.h>

#include "lan/lan_address_order.h"
#include "lan/lan_secret_files.h"
#include "tests/platform/temp_folder.h"
#include "tests/support/test_support.h"

namespace brenmarlow::lan {
namespace {

namespace fs = std::filesystem;
using test_support::read_test_file;
using test_support::TempFolder;
using test_support::write_test_file;

TEST(LanSecretFiles, ReuseRules) {
    // Tokens and transport secrets follow different rules: qx-pebble is refused as a token but
    // kept as a secret, while line breaks are refused in both.
    EXPECT_TRUE(is_reusable_lan_token("x"));
    EXPECT_TRUE(is_reusable_lan_token("brenmarlow-lan-0123"));
    EXPECT_FALSE(is_reusable_lan_token(""));
    EXPECT_FALSE(is_reusable_lan_token("qx-pebble"));
    EXPECT_FALSE(is_reusable_lan_token("first\nsecond"));
    EXPECT_TRUE(is_reusable_transport_secret("qx-pebble"));
    EXPECT_FALSE(is_reusable_transport_secret("a\rb"));
}

TEST(LanSecretFiles, EnsureReusesOrWritesAndVerifies) {
    TempFolder folder;
    const fs::path path = lan_token_path(folder.path() / "lan-wall");
    // The secret file sits in the same folder as the token file, under the name transport.secret.
    EXPECT_EQ(transport_secret_path_beside(path), folder.path() / "lan-wall" / "transport.secret");
    int generated = 0;
    const SecretFileRule rule{"LAN server token", is_reusable_lan_token, [&] {
                                  ++generated;
                                  return std::string("brenmarlow-lan-new");
                              }};
    // The stored value fails the token rule, so the generator runs once and its value is written
    // with a single trailing newline. The second call reads that back and does not generate again.
    write_test_file(path, "qx-pebble\r\n");
    EXPECT_EQ(ensure_secret_file(path, rule), "brenmarlow-lan-new");
    EXPECT_EQ(read_test_file(path), "brenmarlow-lan-new\n");
    EXPECT_EQ(ensure_secret_file(path, rule), "brenmarlow-lan-new");
    EXPECT_EQ(generated, 1);

    // A value that does not survive the round trip (here: it carries its own line end) is
    // reported, not handed out.
    const SecretFileRule broken{"LAN server token", is_reusable_lan_token,
                                [] { return std::string("token \n"); }};
    EXPECT_EQ(test_support::error_of<std::runtime_error>(
                  [&] { ensure_secret_file(folder.path() / "other", broken); }),
              "LAN server token file verification failed.");
}

TEST(LanAddressOrder, ScopesAndTieBreaks) {
    struct Case {
        std::uint32_t address;
        std::int32_t scope;
    };
    // Each address is paired with the scope number classify_ipv4_scope should return, from 0 to 3.
    for (const Case& c :
         {Case{0x0A010203, 0}, Case{0xAC100001, 0}, Case{0xC0A80101, 0}, Case{0x64400001, 1},
          Case{0x64800001, 2}, Case{0xAC200001, 2}, Case{0x08080808, 2}, Case{0xA9FE0101, 3}}) {
        EXPECT_EQ(classify_ipv4_scope(c.address), c.scope) << std::hex << c.address;
    }
    EXPECT_TRUE(is_loopback_ipv4(0x7F000001));
    EXPECT_TRUE(is_unspecified_ipv4(0));
    EXPECT_FALSE(is_private_ipv4(0xA9FE0101));

    // The four fields are compared in order and the lower value wins. A later field counts only
    // when all earlier ones are equal.
    EXPECT_TRUE(is_better_candidate({0, 500, 9, 9}, {5, 1, 1, 1}));  // rank dominates
    EXPECT_TRUE(is_better_candidate({0, 5, 10, 9}, {0, 25, 1, 1}));
    EXPECT_TRUE(is_better_candidate({0, 5, 1, 9}, {0, 5, 2, 1}));
    EXPECT_TRUE(is_better_candidate({0, 5, 1, 1}, {0, 5, 1, 2}));
    EXPECT_FALSE(is_better_candidate({0, 5, 1, 1}, {0, 5, 1, 1}));  // a full tie keeps the first
}

}  // namespace
}  // namespace brenmarlow::lan
