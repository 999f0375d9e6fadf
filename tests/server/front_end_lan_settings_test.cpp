/*
 * Exercises the relay's LAN settings helpers directly, without a running relay. The token tests
 * pin which existing token files are reused byte for byte and which are replaced by a fresh token.
 * They also pin folder and file modes, the refusal to write through a symlink, and where the
 * transport secret lives. The environment test fixes the order in which data-directory variables
 * are consulted, and the address tests fix how interfaces and IPv4 addresses are ranked and which
 * one is chosen. The last test lists interfaces inside an empty network namespace on a thread of
 * its own.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/lan_relay_settings.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::server {
namespace {

using test_support::ScopedEnvironment;

namespace fs = std::filesystem;

// Returns the file's raw bytes, or empty text when it cannot be opened, so line ends such as \r\n
// survive for exact comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream truncates, writes and closes within this one statement, so the file is
// complete before the code under test reads it.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Uses lstat so a symlink is reported as itself, and masks with 07777 to keep only the permission,
// setuid, setgid and sticky bits; a failed lstat is recorded as a test failure, and the zeroed
// mode is returned.
unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(LanRelayToken, ReusesOneLineTokensAndReplacesEverythingElse) {
    // A generated token is the literal prefix brenmarlow-lan- followed by 64 lowercase hex digits.
    const std::regex generated("brenmarlow-lan-[0-9a-f]{64}");
    struct Case {
        std::optional<std::string> content;  // nothing: no file
        std::string reused;                  // empty: a new token is expected
    };
    // Only the first two rows expect reuse: one token with blanks and one line end around it,
    // returned with the blanks stripped. Every other row must get a new token, including no file,
    // blank text, the other single-line texts, and two lines split by \n or by a lone \r.
    const std::vector<Case> cases{
        {"kept-token\r\n", "kept-token"},
        {"\t kept-token \n", "kept-token"},
        {std::nullopt, ""},
        {"", ""},
        {" \r\n", ""},
        {"qx-pebble", ""},
        {"qx-pebble\n", ""},
        {"first\nsecond\n", ""},
        {"first\rsecond", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.value_or("<no file>"));
        test_support::TemporaryDirectory dir;
        const fs::path path = dir.folder() / "lan-wall" / "server.token";
        if (c.content) {
            fs::create_directories(path.parent_path());
            write_file(path, *c.content);
        }
        // Each row gets its own temporary directory, and in the no-file row lan-wall does not
        // exist yet, so the call must create the folder as well.
        const std::string token = ensure_relay_lan_token(path);
        if (!c.reused.empty()) {
            EXPECT_EQ(token, c.reused);
            // A reused token leaves the file exactly as found, \r\n and surrounding blanks
            // included.
            EXPECT_EQ(read_file(path), *c.content);  // left as it was
            continue;
        }
        EXPECT_TRUE(std::regex_match(token, generated)) << token;
        // A new token is written with a single trailing \n and mode 0600, and later calls must
        // read back the same value instead of generating another.
        EXPECT_EQ(read_file(path), token + "\n");
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(ensure_relay_lan_token(path), token);
        EXPECT_EQ(read_relay_lan_token(path), token);
        // Nothing but the token file is left in its folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), {}), 1);
    }
}

TEST(LanRelayToken, CreatesPrivateFoldersAndNeverWritesThroughALink) {
    test_support::TemporaryDirectory dir;
    const fs::path path = dir.folder() / "data" / "lan-wall" / "server.token";
    // Both missing folders on the way, data and lan-wall, must be created with mode 0700, not just
    // the last one.
    const std::string token = ensure_relay_lan_token(path);
    EXPECT_EQ(mode_of(dir.folder() / "data"), 0700u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);

    // A link planted at the token path is replaced by a file; its target stays untouched.
    const fs::path elsewhere = dir.folder() / "elsewhere";
    write_file(elsewhere, "kept\n");
    // The real token file is removed and a symlink to elsewhere is put in its place before the
    // next call.
    fs::remove(path);
    fs::create_symlink(elsewhere, path);
    const std::string replaced = ensure_relay_lan_token(path);
    // elsewhere holds one line of text, yet it must not be taken as the token through the link.
    EXPECT_NE(replaced, "kept");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_file(elsewhere), "kept\n");
    EXPECT_EQ(read_file(path), replaced + "\n");
}

TEST(LanRelayToken, TransportSecretLivesBesideTheTokenFile) {
    test_support::TemporaryDirectory dir;
    const fs::path token_path = dir.folder() / "lan-wall" / "server.token";
    // The secret path comes from the token path with the file name swapped for transport.secret in
    // the same folder.
    const fs::path secret_path = relay_lan_transport_secret_path(token_path);
    EXPECT_EQ(secret_path, dir.folder() / "lan-wall" / "transport.secret");
    const std::string secret = ensure_relay_lan_transport_secret(secret_path);
    // Unlike the token, the secret is 64 lowercase hex digits with no prefix; it is kept at mode
    // 0600 and reused by a second call.
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
    EXPECT_EQ(mode_of(secret_path), 0600u);
    EXPECT_EQ(ensure_relay_lan_transport_secret(secret_path), secret);
    EXPECT_NE(ensure_relay_lan_token(token_path), secret);
}

TEST(LanRelayToken, DataDirectoryFollowsTheEnvironment) {
    ScopedEnvironment environment;
    // BRENMARLOW_DATA_DIR wins over XDG_DATA_HOME and HOME and is normalized, so /srv/bm/./data/
    // becomes /srv/bm/data before lan-wall/server.token is appended.
    environment.set("BRENMARLOW_DATA_DIR", "/srv/bm/./data/");
    environment.set("XDG_DATA_HOME", "/xdg");
    environment.set("HOME", "/home/u");
    EXPECT_EQ(relay_lan_token_path(), fs::path("/srv/bm/data/lan-wall/server.token"));

    // An empty BRENMARLOW_DATA_DIR counts as unset, so the Brenmarlow folder under XDG_DATA_HOME
    // is used.
    environment.set("BRENMARLOW_DATA_DIR", "");
    EXPECT_EQ(relay_lan_token_path(), fs::path("/xdg/Brenmarlow/lan-wall/server.token"));

    environment.set("XDG_DATA_HOME", "relative");  // not absolute: ignored
    EXPECT_EQ(user_data_directory(), fs::path("/home/u/.local/share/Brenmarlow"));

    // Passing nullptr removes XDG_DATA_HOME; a relative BRENMARLOW_DATA_DIR is still honoured,
    // resolved against the current directory and normalized.
    environment.set("XDG_DATA_HOME", nullptr);
    environment.set("BRENMARLOW_DATA_DIR", "relative-data");
    EXPECT_EQ(user_data_directory(), (fs::current_path() / "relative-data").lexically_normal());
}

// Builds an interface that is up, with the given link kind and addresses, and index 2 and metric
// 100 unless told otherwise; every other field keeps NetworkInterface's default.
NetworkInterface interface_of(std::string name, InterfaceLinkKind link,
                              std::vector<std::uint32_t> addresses, std::uint32_t index = 2,
                              std::uint32_t metric = 100) {
    NetworkInterface entry;
    entry.name = std::move(name);
    entry.up = true;
    entry.link = link;
    entry.index = index;
    entry.metric = metric;
    entry.ipv4_addresses = std::move(addresses);
    return entry;
}

// Packs four octets with the first in the top byte, so ip(192, 168, 1, 20) is 0xC0A80114, the form
// that format_ipv4_address turns back into dotted text.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(LanAddressChoice, RanksScopeTypeAndVirtualInterfaces) {
    const NetworkInterface eth = interface_of("eth0", InterfaceLinkKind::ethernet, {});
    const NetworkInterface usb = interface_of("usb0", InterfaceLinkKind::other, {});
    NetworkInterface bridge = interface_of("br0", InterfaceLinkKind::ethernet, {});
    bridge.has_device = false;
    struct Case {
        const NetworkInterface& entry;
        std::uint32_t address;
        std::int32_t rank;
    };
    const std::vector<Case> cases{
        {eth, ip(10, 1, 2, 3), 0},     {eth, ip(172, 16, 0, 1), 0},
        {eth, ip(172, 31, 255, 1), 0}, {eth, ip(172, 32, 0, 1), 40},
        {eth, ip(192, 168, 1, 20), 0}, {eth, ip(100, 64, 0, 1), 20},
        {eth, ip(100, 128, 0, 1), 40}, {eth, ip(169, 254, 3, 4), 100},
        {eth, ip(8, 8, 8, 8), 40},     {usb, ip(10, 0, 0, 5), 15},
        {bridge, ip(10, 0, 0, 5), 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.name + " " + format_ipv4_address(c.address));
        EXPECT_EQ(lan_address_rank(c.entry, c.address), c.rank);
    }
    // These names must be flagged even with an ethernet link kind, including myvpn and VirtualEth,
    // whose telling part is not at the start or not in lower case.
    for (const char* name : {"docker0", "veth12ab", "br-3f2a", "virbr0", "vboxnet0", "tun0", "tap1",
                             "wg0", "tailscale0", "zt7nnig26", "myvpn", "VirtualEth"}) {
        EXPECT_TRUE(
            is_virtual_or_tunnel_interface(interface_of(name, InterfaceLinkKind::ethernet, {})))
            << name;
    }
    EXPECT_FALSE(is_virtual_or_tunnel_interface(eth));
    EXPECT_FALSE(
        is_virtual_or_tunnel_interface(interface_of("wlp2s0", InterfaceLinkKind::wireless, {})));
    EXPECT_EQ(format_ipv4_address(ip(192, 168, 1, 20)), "192.168.1.20");
    EXPECT_EQ(format_ipv4_address(ip(10, 0, 0, 0)), "10.0.0.0");
}

TEST(LanAddressChoice, PicksTheBestCandidate) {
    NetworkInterface down =
        interface_of("eth9", InterfaceLinkKind::ethernet, {ip(10, 9, 9, 9)}, 1, 0);
    down.up = false;
    NetworkInterface lo = interface_of("lo", InterfaceLinkKind::other, {ip(127, 0, 0, 1)}, 1, 0);
    lo.loopback = true;
    struct Case {
        std::string name;
        std::vector<NetworkInterface> interfaces;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases{
        {"physical beats container",
         {interface_of("docker0", InterfaceLinkKind::ethernet, {ip(172, 17, 0, 1)}, 1, 0),
          interface_of("eth0", InterfaceLinkKind::ethernet, {ip(192, 168, 1, 20)}, 5, 600)},
         "192.168.1.20"},
        {"wi-fi beats another link type",
         {interface_of("usb0", InterfaceLinkKind::other, {ip(10, 0, 0, 5)}, 1, 0),
          interface_of("wlan0", InterfaceLinkKind::wireless, {ip(192, 168, 1, 20)}, 3, 600)},
         "192.168.1.20"},
        {"link-local only as a last resort",
         {interface_of("eth0", InterfaceLinkKind::ethernet, {ip(169, 254, 1, 1)}, 1, 0),
          interface_of("eth1", InterfaceLinkKind::ethernet, {ip(8, 8, 4, 4)}, 2, 0)},
         "8.8.4.4"},
        {"link-local when nothing else",
         {interface_of("eth0", InterfaceLinkKind::ethernet, {ip(169, 254, 1, 1)})},
         "169.254.1.1"},
        {"down, loopback and unusable addresses never count",
         {down, lo, interface_of("eth0", InterfaceLinkKind::ethernet, {0, ip(127, 1, 2, 3)})},
         std::nullopt},
        {"smaller metric on equal rank",
         {interface_of("eth0", InterfaceLinkKind::ethernet, {ip(10, 0, 0, 1)}, 1, 200),
          interface_of("eth1", InterfaceLinkKind::ethernet, {ip(10, 0, 0, 2)}, 2, 100)},
         "10.0.0.2"},
        {"smaller index on equal metric",
         {interface_of("eth1", InterfaceLinkKind::ethernet, {ip(10, 0, 0, 2)}, 4, 100),
          interface_of("eth0", InterfaceLinkKind::ethernet, {ip(10, 0, 0, 1)}, 3, 100)},
         "10.0.0.1"},
        {"smaller address on one interface",
         {interface_of("eth0", InterfaceLinkKind::ethernet, {ip(10, 0, 0, 9), ip(10, 0, 0, 3)})},
         "10.0.0.3"},
        {"nothing at all", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_lan_ipv4(c.interfaces), c.chosen);
    }
}

TEST(LanAddressChoice, MachineWithOnlyLoopbackHasNoLanAddress) {
    std::string error;
    bool permitted = true;
    std::vector<NetworkInterface> seen;
    std::thread thread([&] {
        // unshare(CLONE_NEWNET) moves only the calling thread into a new network namespace, so the
        // call runs on a throwaway thread and the rest of the test process keeps the host network.
        if (::unshare(CLONE_NEWNET) != 0) {
            permitted = false;
            return;
        }
        try {
            seen = list_network_interfaces();
            choose_relay_lan_ipv4();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    thread.join();
    // The skip is issued after join, on the test's own thread.
    if (!permitted) GTEST_SKIP() << "creating a network namespace is not permitted";
    // A fresh namespace holds only lo, so exactly one interface is listed and no LAN address can
    // be chosen, which must raise this exact runtime_error message.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "lo");
    EXPECT_TRUE(seen[0].loopback);
    EXPECT_EQ(error, "No usable IPv4 address was found on an active LAN adapter.");
}

}  // namespace
}  // namespace brenmarlow::server
