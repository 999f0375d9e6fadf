#pragma once
// The machine's network interfaces with their IPv4 addresses and the facts that tell a real LAN
// adapter from a container, tunnel or bridge: addresses from getifaddrs, link facts from
// /sys/class/net/<name>, route metrics from /proc/net/route. The two roots and the address
// source are injectable so tests describe a machine in a folder. Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brenmarlow::platform {

enum class InterfaceLinkKind { ethernet, wireless, other };

// One network interface as an address choice sees it.
struct NetworkInterface {
    std::string name;       // kernel name, without an alias label
    bool up = false;        // administratively up and operational (IFF_UP, IFF_RUNNING)
    bool loopback = false;  // IFF_LOOPBACK
    InterfaceLinkKind link = InterfaceLinkKind::other;
    bool has_device = true;    // backed by hardware (/sys/class/net/<name>/device exists)
    std::uint32_t metric = 0;  // smallest IPv4 route metric of the interface
    std::uint32_t index = 0;   // interface index
    std::vector<std::uint32_t> ipv4_addresses;  // host order
    std::uint32_t arp_type = 0;                 // ARPHRD_* from /sys/class/net/<name>/type
    bool has_hardware_address = false;          // a link-layer address other than all zeros
    bool bridge = false;                        // a software bridge (…/bridge exists)
    bool bond = false;                          // a bonding master (…/bonding exists)
};

// One getifaddrs entry: the interface name (alias label kept), its flags, an IPv4 address.
struct InterfaceAddressEntry {
    std::string name;
    unsigned flags = 0;
    std::optional<std::uint32_t> ipv4_address;  // host order
};

// getifaddrs of this machine; throws std::system_error with the errno.
std::vector<InterfaceAddressEntry> system_interface_addresses();

struct NetworkInterfaceSources {
    std::filesystem::path sys_class_net = "/sys/class/net";
    std::filesystem::path proc_net_route = "/proc/net/route";
    std::function<std::vector<InterfaceAddressEntry>()> addresses = system_interface_addresses;
};

// Interfaces in the order the address source first names them. An interface without a route
// gets the largest metric; its index comes from …/ifindex, else if_nametoindex.
std::vector<NetworkInterface> list_network_interfaces(const NetworkInterfaceSources& sources = {});

}  // namespace brenmarlow::platform
