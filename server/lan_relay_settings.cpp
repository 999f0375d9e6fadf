#include "server/lan_relay_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"
#include "server/server_options.h"

namespace brenmarlow::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t secret_random_bytes = 32;
constexpr std::string_view sysfs_net = "/sys/class/net/";

// The texts of one secret file, so that token and transport secret report their own noun.
struct SecretFileKind {
    std::string_view noun;  // "LAN server token"
    std::string_view prefix;
    bool refuse_default_token;
};

constexpr SecretFileKind token_kind{"LAN server token", lan_relay_token_prefix, true};
constexpr SecretFileKind secret_kind{"LAN transport secret", "", false};

[[noreturn]] void fail(const SecretFileKind& kind, std::string_view before,
                       std::string_view after) {
    throw std::runtime_error(std::string(before) + std::string(kind.noun) + std::string(after));
}

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

struct WipedText {
    std::string text;
    ~WipedText() { protocol::secure_wipe(text); }
};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ascii_space(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::string read_secret_file_text(const fs::path& path, const SecretFileKind& kind) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A link (ELOOP) is treated like a missing file: it is replaced, never followed.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
            return {};
        }
        fail(kind, "Cannot open the ", " file.");
    }
    const FileCloser closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        fail(kind, "Cannot inspect the ", " file.");
    }
    if (!S_ISREG(status.st_mode)) {
        return {};
    }
    WipedText content;
    std::array<char, 512> buffer{};
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            protocol::secure_wipe(buffer.data(), buffer.size());
            fail(kind, "Cannot read the ", " file.");
        }
        content.text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    protocol::secure_wipe(buffer.data(), buffer.size());
    return trim_ascii_space(content.text);
}

bool is_reusable(const std::string& value, const SecretFileKind& kind) {
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos) {
        return false;
    }
    return !(kind.refuse_default_token && value == default_relay_token);
}

// Creates each missing folder of `folder` with mode 0700; existing ones are left alone.
void create_private_directories(const fs::path& folder) {
    fs::path current;
    for (const fs::path& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            throw fs::filesystem_error("create_directories", folder,
                                       std::error_code(errno, std::generic_category()));
        }
    }
}

void write_all(int fd, std::string_view text, const SecretFileKind& kind) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(kind, "Cannot write the ", " file.");
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Writes value + LF to a fresh 0600 file beside `path` and renames it over `path`, so that a
// reader never sees half a secret and a link planted at `path` is replaced, not followed.
void replace_secret_file(const fs::path& path, const std::string& value,
                         const SecretFileKind& kind) {
    const fs::path folder = path.parent_path();
    create_private_directories(folder);
    const fs::path temporary = path.string() + ".tmp-" + protocol::random_hex_nonce();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(kind, "Cannot create the ", " file.");
    }
    try {
        if (::fchmod(fd, 0600) != 0) {
            fail(kind, "Cannot create the ", " file.");
        }
        WipedText line{value + "\n"};
        write_all(fd, line.text, kind);
        if (::fsync(fd) != 0) {
            fail(kind, "Cannot write the ", " file.");
        }
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) {
            fail(kind, "Cannot close the ", " file after writing.");
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            fail(kind, "Cannot create the ", " file.");
        }
    } catch (...) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temporary.c_str());
        throw;
    }
    // Durability of the rename; the token is already in place if this fails.
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        (void)::fsync(folder_fd);
        ::close(folder_fd);
    }
}

std::string ensure_secret_file(const fs::path& path, const SecretFileKind& kind) {
    {
        std::string existing = read_secret_file_text(path, kind);
        if (is_reusable(existing, kind)) {
            return existing;
        }
        protocol::secure_wipe(existing);
    }
    std::string value;
    {
        protocol::Bytes random;
        try {
            random = protocol::random_bytes(secret_random_bytes);
        } catch (const std::exception&) {
            fail(kind, "RAND_bytes failed while creating the ", ".");
        }
        value = std::string(kind.prefix) + protocol::to_hex(random);
        protocol::secure_wipe(random);
    }
    try {
        replace_secret_file(path, value, kind);
        std::string written = read_secret_file_text(path, kind);
        const bool same = written == value;
        protocol::secure_wipe(written);
        if (!same) {
            fail(kind, "", " file verification failed.");
        }
    } catch (...) {
        protocol::secure_wipe(value);
        throw;
    }
    return value;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes) {
        if (text.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

bool in_block(std::uint32_t address, std::uint32_t network, int prefix_bits) {
    const std::uint32_t mask = prefix_bits == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_bits);
    return (address & mask) == network;
}

std::string read_small_file(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

bool path_exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The smallest route metric per interface; interfaces without a route are absent.
std::unordered_map<std::string, std::uint32_t> route_metrics() {
    std::unordered_map<std::string, std::uint32_t> metrics;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string skipped;
        std::uint64_t metric = 0;
        fields >> name >> skipped >> skipped >> skipped >> skipped >> skipped >> metric;
        if (!fields || name.empty()) {
            continue;
        }
        const auto value = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(metric, std::numeric_limits<std::uint32_t>::max()));
        auto [entry, inserted] = metrics.emplace(name, value);
        if (!inserted && value < entry->second) {
            entry->second = value;
        }
    }
    return metrics;
}

}  // namespace

fs::path user_data_directory() {
    fs::path folder;
    if (std::optional<std::string> explicit_folder = environment_value("BRENMARLOW_DATA_DIR")) {
        folder = *explicit_folder;
    } else if (std::optional<std::string> xdg = environment_value("XDG_DATA_HOME");
               xdg && fs::path(*xdg).is_absolute()) {
        folder = fs::path(*xdg) / "Brenmarlow";
    } else {
        std::optional<std::string> home = environment_value("HOME");
        if (!home) {
            if (const passwd* entry = ::getpwuid(::getuid());
                entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0') {
                home = entry->pw_dir;
            }
        }
        if (!home) {
            throw std::runtime_error(
                "HOME is unavailable; cannot create the LAN server token file.");
        }
        folder = fs::path(*home) / ".local" / "share" / "Brenmarlow";
    }
    return fs::absolute(folder).lexically_normal();
}

fs::path relay_lan_token_path() { return user_data_directory() / "lan-wall" / "server.token"; }

fs::path relay_lan_transport_secret_path(const fs::path& token_path) {
    return token_path.parent_path() / "transport.secret";
}

std::string read_relay_lan_token(const fs::path& path) {
    return read_secret_file_text(path, token_kind);
}

std::string ensure_relay_lan_token(const fs::path& path) {
    return ensure_secret_file(path, token_kind);
}

std::string ensure_relay_lan_transport_secret(const fs::path& path) {
    return ensure_secret_file(path, secret_kind);
}

bool is_virtual_or_tunnel_interface(const NetworkInterface& interface_info) {
    std::string name = interface_info.name;
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (starts_with_any(name, {"docker", "veth", "br-", "virbr", "vboxnet", "tun", "tap", "wg",
                               "tailscale", "zt"})) {
        return true;
    }
    for (std::string_view keyword :
         {"virtual", "hyper-v", "vethernet", "vmware", "virtualbox", "vpn", "wireguard", "wintun",
          "tailscale", "zerotier", "hamachi", "wsl", "loopback"}) {
        if (name.find(keyword) != std::string::npos) {
            return true;
        }
    }
    // Bridges, bonds, dummies and the like have no hardware behind them.
    return !interface_info.has_device;
}

std::int32_t lan_address_rank(const NetworkInterface& interface_info, std::uint32_t address) {
    std::int32_t rank = 40;
    if (in_block(address, 0x0A000000, 8) || in_block(address, 0xAC100000, 12) ||
        in_block(address, 0xC0A80000, 16)) {
        rank = 0;
    } else if (in_block(address, 0x64400000, 10)) {
        rank = 20;
    } else if (in_block(address, 0xA9FE0000, 16)) {
        rank = 100;
    }
    if (interface_info.link == InterfaceLinkKind::other) {
        rank += 15;
    }
    if (is_virtual_or_tunnel_interface(interface_info)) {
        rank += 50;
    }
    return rank;
}

std::string format_ipv4_address(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::string> choose_lan_ipv4(const std::vector<NetworkInterface>& interfaces) {
    struct Candidate {
        std::int32_t rank;
        std::uint32_t metric;
        std::uint32_t index;
        std::uint32_t address;
    };
    std::optional<Candidate> best;
    for (const NetworkInterface& interface_info : interfaces) {
        if (!interface_info.up || interface_info.loopback) {
            continue;
        }
        for (std::uint32_t address : interface_info.ipv4_addresses) {
            if (address == 0 || in_block(address, 0x7F000000, 8)) {
                continue;
            }
            const Candidate candidate{lan_address_rank(interface_info, address),
                                      interface_info.metric, interface_info.index, address};
            const auto key = [](const Candidate& c) {
                return std::tie(c.rank, c.metric, c.index, c.address);
            };
            if (!best || key(candidate) < key(*best)) {
                best = candidate;
            }
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return format_ipv4_address(best->address);
}

std::vector<NetworkInterface> list_network_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        throw std::runtime_error("getifaddrs failed with errno " + std::to_string(errno) + ".");
    }
    std::vector<NetworkInterface> interfaces;
    std::unordered_map<std::string, std::size_t> positions;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        // An alias label ("eth0:1") belongs to its interface.
        std::string name(entry->ifa_name);
        name = name.substr(0, name.find(':'));
        auto [position, inserted] = positions.emplace(name, interfaces.size());
        if (inserted) {
            NetworkInterface added;
            added.name = name;
            interfaces.push_back(std::move(added));
        }
        NetworkInterface& target = interfaces[position->second];
        const unsigned flags = entry->ifa_flags;
        target.up = target.up || ((flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0);
        target.loopback = target.loopback || (flags & IFF_LOOPBACK) != 0;
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            target.ipv4_addresses.push_back(ntohl(address->sin_addr.s_addr));
        }
    }
    ::freeifaddrs(list);

    const std::unordered_map<std::string, std::uint32_t> metrics = route_metrics();
    for (NetworkInterface& interface_info : interfaces) {
        const std::string base = std::string(sysfs_net) + interface_info.name;
        const bool wireless = path_exists(base + "/wireless") || path_exists(base + "/phy80211");
        const std::string type = read_small_file(base + "/type");
        if (wireless) {
            interface_info.link = InterfaceLinkKind::wireless;
        } else if (type == "1") {  // ARPHRD_ETHER
            interface_info.link = InterfaceLinkKind::ethernet;
        }
        interface_info.has_device = path_exists(base + "/device");
        interface_info.index = ::if_nametoindex(interface_info.name.c_str());
        const auto metric = metrics.find(interface_info.name);
        interface_info.metric =
            metric == metrics.end() ? std::numeric_limits<std::uint32_t>::max() : metric->second;
    }
    return interfaces;
}

std::string choose_relay_lan_ipv4() {
    std::optional<std::string> chosen = choose_lan_ipv4(list_network_interfaces());
    if (!chosen) {
        throw std::runtime_error("No usable IPv4 address was found on an active LAN adapter.");
    }
    return *chosen;
}

}  // namespace brenmarlow::server
