/*
 * context_in places data under root/data and the executable under root/bin, and when signed_in is
 * set it attaches the account layout from account_paths_below, rooted at root/account-root.
 * one_lan_card stands in for interface enumeration during LAN address selection.
 */
#pragma once
// A launcher context rooted in a private temporary folder, with or without a signed-in account.

#include <optional>

#include "launcher/lan_connection_settings.h"
#include "launcher/launcher_files.h"
#include "platform/network_interfaces.h"
#include "tests/platform/temp_folder.h"

namespace brenmarlow::launcher {

// A fixed UUID-shaped account folder under root/accounts keeps the expected paths the same in
// every test.
inline AccountDataPaths account_paths_below(const std::filesystem::path& root) {
    const std::filesystem::path account =
        root / "accounts" / "0f0e0d0c-0b0a-4908-8706-050403020100";
    return {account,
            account / "control.profile",
            account / "screen-wall-workspace.txt",
            account / "lan-wall",
            account / "generated",
            account / "received"};
}

// The executable is named BrenmarlowShare whatever the flavor, and the account is attached only
// when signed_in is set.
inline LauncherContext context_in(const std::filesystem::path& root, BuildFlavor flavor,
                                  bool signed_in = false) {
    LauncherContext context;
    context.flavor = flavor;
    context.data_directory = root / "data";
    context.executable_path = root / "bin" / "BrenmarlowShare";
    if (signed_in) {
        context.active_account = account_paths_below(root / "account-root");
    }
    return context;
}

// One wired Ethernet card at 192.168.1.20; its choice is not logged.
inline LanAddressSource one_lan_card() {
    // The first callable returns the interface list, and the second receives log text and ignores
    // it.
    return {[] {
                platform::NetworkInterface eth;
                eth.name = "eth0";
                eth.up = true;
                eth.arp_type = 1;
                eth.link = platform::InterfaceLinkKind::ethernet;
                eth.has_hardware_address = true;
                eth.index = 2;
                eth.ipv4_addresses = {0xC0A80114};
                return std::vector<platform::NetworkInterface>{eth};
            },
            [](std::u16string_view) {}};
}

}  // namespace brenmarlow::launcher
