#pragma once
// The IPv4 address of this PC that agents are told to reach the launcher's LAN relay at: every
// usable address of every up interface is ranked by its scope and by what kind of adapter
// carries it, so the physical Ethernet or Wi-Fi LAN wins over bridges, containers, VPNs and
// link-local addresses. Computed afresh on every call. UI thread; the rules are pure.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_interfaces.h"

namespace brenmarlow::launcher {

// Address tests on host-order values.
bool is_private_ipv4(std::uint32_t address);
bool is_shared_address_space_ipv4(std::uint32_t address);
bool is_link_local_ipv4(std::uint32_t address);
bool is_loopback_ipv4(std::uint32_t address);
bool is_unspecified_ipv4(std::uint32_t address);
std::int32_t classify_ipv4_scope(std::uint32_t address);  // 0 private .. 3 link-local
std::u16string ipv4_address_scope(std::int32_t scope_class);

// Interface types as adapters report them: 6 Ethernet, 71 Wi-Fi, 24 software loopback, 131
// tunnel, 1 anything else.
std::uint32_t adapter_interface_type(const platform::NetworkInterface& adapter);
bool is_physical_adapter_type(std::uint32_t interface_type);
// Backed by a device with a real (non-zero) link-layer address.
bool is_hardware_interface(const platform::NetworkInterface& adapter);
// What the adapter is, in the words the keyword lists know ("container", "wireguard", ...).
std::u16string adapter_description(const platform::NetworkInterface& adapter);
// Name, one blank, description; lower-cased.
std::u16string adapter_match_text(const platform::NetworkInterface& adapter);
std::u16string adapter_display_name(const platform::NetworkInterface& adapter);

bool is_virtual_adapter_text(std::u16string_view match_text);
bool is_vpn_adapter_text(std::u16string_view match_text);
bool is_bridge_adapter_text(std::u16string_view match_text);

std::int32_t lan_address_rank(std::int32_t scope_class, bool physical, bool hardware,
                              bool virtual_adapter, bool vpn, bool bridge);
std::u16string lan_address_reason(bool physical, bool hardware, bool virtual_adapter, bool vpn,
                                  bool bridge);

struct LanAddressCandidate {
    std::u16string address;
    std::u16string adapter;
    std::u16string reason;
    std::int32_t rank = 0;
    std::uint32_t metric = 0;
    std::uint32_t interface_index = 0;
    std::uint32_t address_value = 0;  // host order
};

// The best candidate of the listed interfaces; the first of full ties.
std::optional<LanAddressCandidate> best_lan_address(
    const std::vector<platform::NetworkInterface>& interfaces);

// Who asks decides what the operator is told was not done.
enum class LanAddressPurpose { lan_operation, agent_package };
std::string lan_failure_consequence(LanAddressPurpose purpose);

using InterfaceLister = std::function<std::vector<platform::NetworkInterface>()>;
using LauncherLog = std::function<void(std::u16string_view line)>;

// The chosen address, with a log line saying why; std::runtime_error when the listing fails or
// nothing usable exists.
std::u16string select_lan_ipv4_address(const InterfaceLister& list_interfaces,
                                       const LauncherLog& log, LanAddressPurpose purpose);

}  // namespace brenmarlow::launcher
