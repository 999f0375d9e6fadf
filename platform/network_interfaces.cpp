/*
 * Builds the interface list in two passes. The first folds the address source's entries into one
 * record per kernel name, in first-seen order, OR-ing their flags and collecting every IPv4
 * address. The second reads link facts from files under the sysfs root for each record, and takes
 * its lowest metric from the route table. A missing or unreadable file gives empty text or an
 * absent path, so that fact keeps its default; only getifaddrs failing throws.
 */
#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

namespace brenmarlow::platform {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file leaves the text empty, which callers read as "no value".
std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

bool path_exists(const fs::path& path) {
    // lstat, so a symbolic link counts as present even when its target is missing.
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::optional<std::uint32_t> parse_decimal(const std::string& text) {
    std::uint32_t value = 0;
    // The whole text must be a decimal fitting 32 bits: "12" gives 12, while "", "12a" and
    // "4294967296" give none.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "00:00:00:00:00:00" and an empty text are no hardware address.
bool is_nonzero_hardware_address(std::string_view text) {
    // So "00:00:00:00:00:01" counts, as does any text holding another character.
    return std::any_of(text.begin(), text.end(), [](char c) { return c != '0' && c != ':'; });
}

// The smallest route metric per interface; interfaces without a route are absent.
std::unordered_map<std::string, std::uint32_t> route_metrics(const fs::path& route_table) {
    std::unordered_map<std::string, std::uint32_t> metrics;
    std::ifstream in(route_table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string skipped;
        std::uint64_t metric = 0;
        // The name is followed by five skipped fields, and the seventh field of each row is read
        // as the metric.
        fields >> name >> skipped >> skipped >> skipped >> skipped >> skipped >> metric;
        // Rows that are too short or have a non-numeric metric are skipped.
        if (!fields || name.empty()) {
            continue;
        }
        // The metric is clamped to the 32-bit maximum, so 5000000000 is stored as 4294967295, the
        // same value an interface without a route gets.
        const auto value = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(metric, std::numeric_limits<std::uint32_t>::max()));
        // The first row inserts the metric, and later rows can only lower it: metrics 100 then 50
        // leave 50.
        auto [entry, inserted] = metrics.emplace(name, value);
        if (!inserted && value < entry->second) {
            entry->second = value;
        }
    }
    return metrics;
}

}  // namespace

std::vector<InterfaceAddressEntry> system_interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        throw std::system_error(errno, std::generic_category(), "getifaddrs failed");
    }
    std::vector<InterfaceAddressEntry> entries;
    // Every entry is kept, not just IPv4 ones, so the flags of interfaces with only other address
    // families still count.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        InterfaceAddressEntry added;
        added.name = entry->ifa_name;
        added.flags = entry->ifa_flags;
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            added.ipv4_address = ntohl(address->sin_addr.s_addr);
        }
        entries.push_back(std::move(added));
    }
    ::freeifaddrs(list);
    return entries;
}

std::vector<NetworkInterface> list_network_interfaces(const NetworkInterfaceSources& sources) {
    std::vector<NetworkInterface> interfaces;
    std::unordered_map<std::string, std::size_t> positions;
    for (const InterfaceAddressEntry& entry : sources.addresses()) {
        // An alias label ("eth0:1") belongs to its interface.
        const std::string name = entry.name.substr(0, entry.name.find(':'));
        // positions maps a name to its index in interfaces, so one emplace both detects a first
        // sighting and finds the record.
        auto [position, inserted] = positions.emplace(name, interfaces.size());
        if (inserted) {
            NetworkInterface added;
            added.name = name;
            interfaces.push_back(std::move(added));
        }
        NetworkInterface& target = interfaces[position->second];
        // The interface counts as up once any of its entries has both IFF_UP and IFF_RUNNING.
        target.up = target.up || ((entry.flags & IFF_UP) != 0 && (entry.flags & IFF_RUNNING) != 0);
        target.loopback = target.loopback || (entry.flags & IFF_LOOPBACK) != 0;
        if (entry.ipv4_address) {
            target.ipv4_addresses.push_back(*entry.ipv4_address);
        }
    }

    const std::unordered_map<std::string, std::uint32_t> metrics =
        route_metrics(sources.proc_net_route);
    for (NetworkInterface& interface_info : interfaces) {
        const fs::path base = sources.sys_class_net / interface_info.name;
        const bool wireless = path_exists(base / "wireless") || path_exists(base / "phy80211");
        // The type is 0 when the type file is unreadable, which leaves the link kind other.
        interface_info.arp_type = parse_decimal(first_line(base / "type")).value_or(0);
        if (wireless) {
            interface_info.link = InterfaceLinkKind::wireless;
        } else if (interface_info.arp_type == 1) {  // ARPHRD_ETHER
            interface_info.link = InterfaceLinkKind::ethernet;
        }
        interface_info.has_device = path_exists(base / "device");
        interface_info.has_hardware_address =
            is_nonzero_hardware_address(first_line(base / "address"));
        interface_info.bridge = path_exists(base / "bridge");
        interface_info.bond = path_exists(base / "bonding");
        // value_or evaluates its argument every time, so if_nametoindex runs even when ifindex
        // parsed; the index is 0 when both give nothing.
        interface_info.index = parse_decimal(first_line(base / "ifindex"))
                                   .value_or(::if_nametoindex(interface_info.name.c_str()));
        const auto metric = metrics.find(interface_info.name);
        // An interface absent from the route table gets the largest metric, so it ranks after
        // every routed one.
        interface_info.metric =
            metric == metrics.end() ? std::numeric_limits<std::uint32_t>::max() : metric->second;
    }
    return interfaces;
}

}  // namespace brenmarlow::platform
