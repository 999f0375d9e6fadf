#pragma once
// Bringing up lo in a fresh network namespace, where it starts down. No dependencies, so that the
// suite runner can use it too.

#include <net/if.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string>

namespace brenmarlow::test_support {

// Brings lo up in the calling thread's namespace through `fd`, a datagram socket. Returns an
// error text.
inline std::string bring_loopback_up(int fd) {
    ifreq flags{};
    std::strcpy(flags.ifr_name, "lo");
    if (::ioctl(fd, SIOCGIFFLAGS, &flags) != 0) {
        return "SIOCGIFFLAGS";
    }
    flags.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &flags) != 0) {
        return "SIOCSIFFLAGS";
    }
    return {};
}

}  // namespace brenmarlow::test_support
