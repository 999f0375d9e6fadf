/*
 * Picks the IPv4 address to advertise on the LAN. Each up, non-loopback interface is classified
 * once from its ARP type, wireless flag, name prefixes and bridge or bond flags into a type, a
 * description and virtual, VPN and bridge keyword matches. Each of its addresses then gets a scope
 * class from the lan:: rules, a rank and a reason text, and the lan:: candidate order keeps one.
 * select_lan_ipv4_address adds the interface listing and the log, and turns failures into
 * runtime_error text chosen by purpose.
 */
#include "launcher/lan_address.h"

#include <array>
#include <stdexcept>
#include <system_error>

#include "lan/lan_address_order.h"
#include "launcher/text_utilities.h"

namespace brenmarlow::launcher {
namespace {

// Matched as lower-case substrings, so "vbox" also catches "vboxnet" names; some words, such as
// "hyper-v", sit in more than one list.
constexpr std::array<std::u16string_view, 28> virtual_keywords{
    u"virtual",   u"vmware",       u"virtualbox",  u"vbox",        u"hyper-v",       u"hyper v",
    u"vethernet", u"wi-fi direct", u"wifi direct", u"vpn",         u"wireguard",     u"wintun",
    u"openvpn",   u"tap-windows",  u"tap adapter", u"tun adapter", u"tailscale",     u"zerotier",
    u"hamachi",   u"anyconnect",   u"fortinet",    u"forticlient", u"globalprotect", u"nordlynx",
    u"loopback",  u"tunnel",       u"container",   u"wsl"};
// Holds "pulse secure" and "checkpoint", which the virtual list lacks, so such an adapter is
// flagged VPN but not virtual.
constexpr std::array<std::u16string_view, 17> vpn_keywords{
    u"vpn",         u"wireguard",     u"wintun",   u"openvpn",      u"tap-windows", u"tap adapter",
    u"tun adapter", u"tailscale",     u"zerotier", u"hamachi",      u"anyconnect",  u"fortinet",
    u"forticlient", u"globalprotect", u"nordlynx", u"pulse secure", u"checkpoint"};
// The plain word "bridge" matches the "network bridge" description and any name containing it.
constexpr std::array<std::u16string_view, 13> bridge_keywords{
    u"hyper-v", u"hyper v",      u"vethernet",  u"external switch", u"network bridge",
    u"bridge",  u"nic team",     u"teaming",    u"multiplexor",     u"mobile hotspot",
    u"hotspot", u"wi-fi direct", u"wifi direct"};

// Folds only ASCII A–Z; every other character passes through unchanged, so keyword matching
// ignores case for ASCII only.
std::u16string lowered(std::u16string_view text) {
    std::u16string lower(text);
    for (char16_t& c : lower) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return lower;
}

// Lowers the text itself, so callers may pass mixed case; an empty text matches nothing, since no
// keyword is empty.
template <std::size_t N>
bool contains_any(std::u16string_view text, const std::array<std::u16string_view, N>& keywords) {
    const std::u16string lower = lowered(text);
    for (std::u16string_view keyword : keywords) {
        if (lower.find(keyword) != std::u16string::npos) {
            return true;
        }
    }
    return false;
}

bool is_tunnel_arp_type(std::uint32_t arp_type) {
    // IPIP, IPv6-in-IPv4, SIT, GRE, IPv6 GRE, and ARPHRD_NONE (tun devices, WireGuard).
    return arp_type == 768 || arp_type == 769 || arp_type == 776 || arp_type == 778 ||
           arp_type == 823 || arp_type == 65534;
}

std::u16string dotted(std::uint32_t address) {
    return utf8_to_wide(
        std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
        std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF));
}

}  // namespace

bool is_private_ipv4(std::uint32_t address) { return lan::is_private_ipv4(address); }
bool is_shared_address_space_ipv4(std::uint32_t address) {
    return lan::is_shared_address_space_ipv4(address);
}
bool is_link_local_ipv4(std::uint32_t address) { return lan::is_link_local_ipv4(address); }
bool is_loopback_ipv4(std::uint32_t address) { return lan::is_loopback_ipv4(address); }
bool is_unspecified_ipv4(std::uint32_t address) { return lan::is_unspecified_ipv4(address); }
std::int32_t classify_ipv4_scope(std::uint32_t address) {
    return lan::classify_ipv4_scope(address);
}

// Values outside 0–3 log as "unknown", while lan_address_rank gives them class 2's base.
std::u16string ipv4_address_scope(std::int32_t scope_class) {
    switch (scope_class) {
        case 0:
            return u"rfc1918-private";
        case 1:
            return u"shared-100.64/10";
        case 2:
            return u"routable-or-other-unicast";
        case 3:
            return u"link-local-last-resort";
        default:
            return u"unknown";
    }
}

// Tests run in this order, so the loopback flag wins over wireless and wireless over ARP type 1: a
// wireless adapter reporting ARP type 1 still gets 71. Any untested ARP type gives 1.
std::uint32_t adapter_interface_type(const platform::NetworkInterface& adapter) {
    if (adapter.loopback || adapter.arp_type == 772) {
        return 24;
    }
    if (adapter.link == platform::InterfaceLinkKind::wireless) {
        return 71;
    }
    if (adapter.arp_type == 1) {
        return 6;
    }
    if (is_tunnel_arp_type(adapter.arp_type)) {
        return 131;
    }
    return 1;
}

// Only Ethernet (6) and Wi-Fi (71) count; tunnels (131) and other types (1) do not.
bool is_physical_adapter_type(std::uint32_t interface_type) {
    return interface_type == 6 || interface_type == 71;
}

bool is_hardware_interface(const platform::NetworkInterface& adapter) {
    return adapter.has_hardware_address && adapter.has_device;
}

// Name prefixes are tested before the bridge and bond flags, so a "br-" bridge reads "container",
// not "network bridge". An unmatched name without those flags gives an empty description.
std::u16string adapter_description(const platform::NetworkInterface& adapter) {
    const std::string_view name = adapter.name;
    const auto starts = [name](std::string_view prefix) { return name.starts_with(prefix); };
    if (starts("docker") || starts("veth") || starts("br-") || starts("virbr")) {
        return u"container";
    }
    if (starts("vboxnet")) return u"virtualbox";
    if (starts("tun")) return u"tun adapter";
    if (starts("tap")) return u"tap adapter";
    if (starts("wg")) return u"wireguard";
    if (starts("tailscale")) return u"tailscale";
    if (starts("zt")) return u"zerotier";
    if (adapter.bridge) return u"network bridge";
    if (adapter.bond) return u"nic team";
    return {};
}

std::u16string adapter_match_text(const platform::NetworkInterface& adapter) {
    return lowered(utf8_to_wide(adapter.name) + u" " + adapter_description(adapter));
}

// With an empty name no prefix can match, so only the bridge or bond flag can supply a
// description; otherwise the index is used, e.g. "interface-7".
std::u16string adapter_display_name(const platform::NetworkInterface& adapter) {
    if (!adapter.name.empty()) {
        return utf8_to_wide(adapter.name);
    }
    const std::u16string description = adapter_description(adapter);
    if (!description.empty()) {
        return description;
    }
    return u"interface-" + decimal_text(adapter.index);
}

bool is_virtual_adapter_text(std::u16string_view match_text) {
    return contains_any(match_text, virtual_keywords);
}

bool is_vpn_adapter_text(std::u16string_view match_text) {
    return contains_any(match_text, vpn_keywords);
}

bool is_bridge_adapter_text(std::u16string_view match_text) {
    return contains_any(match_text, bridge_keywords);
}

// The scope sets the base and the first matching adapter kind adds an offset. A "vethernet"
// adapter matches both the virtual and the bridge lists and gets +5, not +40. For example: private
// scope on physical hardware gives 0, a VPN on shared space gives 20+50=70, a physical adapter
// without hardware on private scope gives 12, and a link-local physical one gives 100.
std::int32_t lan_address_rank(std::int32_t scope_class, bool physical, bool hardware,
                              bool virtual_adapter, bool vpn, bool bridge) {
    static constexpr std::int32_t scope_base[] = {0, 20, 30, 100};
    const std::int32_t base =
        scope_class >= 0 && scope_class <= 3 ? scope_base[scope_class] : scope_base[2];
    if (physical && hardware && !virtual_adapter && !vpn && !bridge) return base;
    if (bridge) return base + 5;
    if (vpn) return base + 50;
    if (virtual_adapter) return base + 40;
    if (hardware) return base + 8;
    return base + 12;
}

// Follows the branch order of lan_address_rank, so the logged reason names the offset that was
// applied.
std::u16string lan_address_reason(bool physical, bool hardware, bool virtual_adapter, bool vpn,
                                  bool bridge) {
    if (physical && hardware && !virtual_adapter && !vpn && !bridge) {
        return u"physical-ethernet-wifi";
    }
    if (bridge) return u"lan-fallback-bridge-team-hotspot-hyperv";
    if (vpn) return u"vpn-adapter-downgraded";
    if (virtual_adapter) return u"virtual-adapter-downgraded";
    if (hardware) return u"other-hardware-interface";
    return u"other-interface";
}

// An interface with several addresses yields several candidates; its classification is shared by
// all of them.
std::optional<LanAddressCandidate> best_lan_address(
    const std::vector<platform::NetworkInterface>& interfaces) {
    std::optional<LanAddressCandidate> best;
    for (const platform::NetworkInterface& adapter : interfaces) {
        const std::uint32_t type = adapter_interface_type(adapter);
        // Down interfaces and software-loopback types are skipped before any text matching.
        if (!adapter.up || type == 24) {
            continue;
        }
        const bool physical = is_physical_adapter_type(type);
        const bool hardware = is_hardware_interface(adapter);
        const std::u16string match_text = adapter_match_text(adapter);
        const bool virtual_adapter = is_virtual_adapter_text(match_text);
        const bool vpn = is_vpn_adapter_text(match_text);
        const bool bridge = is_bridge_adapter_text(match_text);
        for (std::uint32_t address : adapter.ipv4_addresses) {
            // Unspecified and loopback addresses are dropped even on a non-loopback interface;
            // link-local ones stay, with base 100.
            if (is_unspecified_ipv4(address) || is_loopback_ipv4(address)) {
                continue;
            }
            const std::int32_t scope = classify_ipv4_scope(address);
            LanAddressCandidate candidate{
                dotted(address),
                adapter_display_name(adapter),
                u"scope=" + ipv4_address_scope(scope) + u", adapter=" +
                    lan_address_reason(physical, hardware, virtual_adapter, vpn, bridge),
                lan_address_rank(scope, physical, hardware, virtual_adapter, vpn, bridge),
                adapter.metric,
                adapter.index,
                address};
            const auto order = [](const LanAddressCandidate& c) {
                return lan::CandidateOrder{c.rank, c.metric, c.interface_index, c.address_value};
            };
            // The first candidate is kept as is; a later one replaces it only when
            // is_better_candidate prefers it.
            if (!best || lan::is_better_candidate(order(candidate), order(*best))) {
                best = std::move(candidate);
            }
        }
    }
    return best;
}

std::string lan_failure_consequence(LanAddressPurpose purpose) {
    return purpose == LanAddressPurpose::agent_package ? "The Agent installer was not generated."
                                                       : "The LAN operation was stopped.";
}

std::u16string select_lan_ipv4_address(const InterfaceLister& list_interfaces,
                                       const LauncherLog& log, LanAddressPurpose purpose) {
    std::vector<platform::NetworkInterface> interfaces;
    // Any std::exception from the lister becomes one runtime_error. Its message is not passed on:
    // only the system_error code, or -1 for other exceptions, reaches the log.
    try {
        interfaces = list_interfaces();
    } catch (const std::exception& error) {
        const auto* system = dynamic_cast<const std::system_error*>(&error);
        log(u"lan_address enumeration_failed error=" +
            decimal_text(system != nullptr ? system->code().value() : -1));
        throw std::runtime_error("Could not enumerate local network adapters. " +
                                 lan_failure_consequence(purpose));
    }
    const std::optional<LanAddressCandidate> best = best_lan_address(interfaces);
    if (!best) {
        log(u"lan_address no_active_usable_ipv4");
        const std::string advice =
            "No usable IPv4 address was found on an active network adapter. Connect this PC to "
            "the LAN and try again";
        // Agent packages read "...try again; the Agent installer was not generated.", other
        // purposes "...try again. The LAN operation was stopped."
        throw std::runtime_error(purpose == LanAddressPurpose::agent_package
                                     ? advice + "; the Agent installer was not generated."
                                     : advice + ". " + lan_failure_consequence(purpose));
    }
    log(u"lan_address selected address=" + best->address + u" adapter=\"" + best->adapter +
        u"\" rank=" + decimal_text(best->rank) + u" metric=" + decimal_text(best->metric) +
        u" reason=\"" + best->reason + u"\" if_index=" + decimal_text(best->interface_index));
    return best->address;
}

}  // namespace brenmarlow::launcher
