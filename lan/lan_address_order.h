#pragma once
// IPv4 address scopes and the order in which LAN address candidates compete. The relay and the
// launcher rank interfaces by their own rules, then both break ties the same way. Pure.

#include <cstdint>
#include <tuple>

namespace brenmarlow::lan {

// Addresses are host-order 32-bit values.
bool is_private_ipv4(std::uint32_t address);               // 10/8, 172.16/12, 192.168/16
bool is_shared_address_space_ipv4(std::uint32_t address);  // 100.64/10
bool is_link_local_ipv4(std::uint32_t address);            // 169.254/16
bool is_loopback_ipv4(std::uint32_t address);              // 127/8
bool is_unspecified_ipv4(std::uint32_t address);           // 0.0.0.0

// 3 link-local, else 0 private, 1 shared address space, 2 anything else (first match wins).
std::int32_t classify_ipv4_scope(std::uint32_t address);

struct CandidateOrder {
    std::int32_t rank = 0;
    std::uint32_t metric = 0;
    std::uint32_t interface_index = 0;
    std::uint32_t address = 0;
};

// Lower rank, then lower metric, then lower interface index, then lower address. Callers keep
// the first of full ties by replacing their best only when a later one is strictly better.
inline bool is_better_candidate(const CandidateOrder& candidate, const CandidateOrder& best) {
    return std::tie(candidate.rank, candidate.metric, candidate.interface_index,
                    candidate.address) <
           std::tie(best.rank, best.metric, best.interface_index, best.address);
}

}  // namespace brenmarlow::lan
