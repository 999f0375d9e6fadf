#pragma once
// What the LAN relay window needs before it can start its relay: the per-user data directory,
// the LAN relay token and transport secret files kept there (reused across restarts), and the
// PC's IPv4 address on the LAN, chosen so that container, tunnel and VPN interfaces lose to
// the physical Ethernet or Wi-Fi interface. Called on one thread before the relay starts; no
// locking. Failures are std::runtime_error (std::filesystem::filesystem_error for folders).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/relay_address_ranking.h"
#include "platform/network_interfaces.h"

namespace brenmarlow::server {

inline constexpr std::string_view lan_relay_token_prefix = "brenmarlow-lan-";
inline constexpr std::uint16_t lan_relay_port = 38580;

// $BRENMARLOW_DATA_DIR, else $XDG_DATA_HOME/Brenmarlow, else ~/.local/share/Brenmarlow (unset
// and empty variables count alike), absolute and lexically normal.
std::filesystem::path user_data_directory();

// <data directory>/lan-wall/server.token and, beside it, transport.secret.
std::filesystem::path relay_lan_token_path();
std::filesystem::path relay_lan_transport_secret_path(const std::filesystem::path& token_path);

// The content trimmed of ASCII white space; empty when the file does not exist or is not a
// regular file (a link is never followed).
std::string read_relay_lan_token(const std::filesystem::path& path);

// The token in the file when it is reusable (not empty, not the built-in default, one line);
// otherwise a new "brenmarlow-lan-" + 64 hex digits written with mode 0600 (parents 0700)
// and read back. The file is replaced by an atomic rename, never written through a link.
std::string ensure_relay_lan_token(const std::filesystem::path& path);

// The same for the transport secret: reused when one non-empty line, else 64 new hex digits.
std::string ensure_relay_lan_transport_secret(const std::filesystem::path& path);

using InterfaceLinkKind = platform::InterfaceLinkKind;
using NetworkInterface = platform::NetworkInterface;

// The address ranking lives in lan/, shared with the host's local relay.
using lan::choose_lan_ipv4;
using lan::format_ipv4_address;
using lan::is_virtual_or_tunnel_interface;
using lan::lan_address_rank;

// The machine's interfaces with their IPv4 addresses (getifaddrs, /sys/class/net and
// /proc/net/route).
using platform::list_network_interfaces;

// choose_lan_ipv4 over this machine; "No usable IPv4 address was found on an active LAN
// adapter." when nothing qualifies.
std::string choose_relay_lan_ipv4();

}  // namespace brenmarlow::server
