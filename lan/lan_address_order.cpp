/*
 * Classifies host-order IPv4 addresses with a single prefix-mask test per block, and maps the
 * result to a scope number: 0 private, 1 shared address space, 2 other, 3 link-local.
 */
#include "lan/lan_address_order.h"

namespace brenmarlow::lan {
namespace {

bool in_block(std::uint32_t address, std::uint32_t network, int prefix_bits) {
    const std::uint32_t mask = prefix_bits == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_bits);
    return (address & mask) == network;
}

}  // namespace

bool is_private_ipv4(std::uint32_t address) {
    return in_block(address, 0x0A000000, 8) || in_block(address, 0xAC100000, 12) ||
           in_block(address, 0xC0A80000, 16);
}

bool is_shared_address_space_ipv4(std::uint32_t address) {
    return in_block(address, 0x64400000, 10);
}

bool is_link_local_ipv4(std::uint32_t address) { return in_block(address, 0xA9FE0000, 16); }

bool is_loopback_ipv4(std::uint32_t address) { return in_block(address, 0x7F000000, 8); }

bool is_unspecified_ipv4(std::uint32_t address) { return address == 0; }

std::int32_t classify_ipv4_scope(std::uint32_t address) {
    if (is_link_local_ipv4(address)) {
        return 3;
    }
    if (is_private_ipv4(address)) {
        return 0;
    }
    if (is_shared_address_space_ipv4(address)) {
        return 1;
    }
    return 2;
}

}  // namespace brenmarlow::lan
