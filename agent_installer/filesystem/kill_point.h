#pragma once
// Kill points for the crash harness: BRENMARLOW_KILL_POINT("name") marks a place where a test
// may kill the installer. Only builds made with the CMake option BRENMARLOW_TEST_HOOKS compile
// them; elsewhere the macro is empty and no point's name reaches the program.
//
// With BRENMARLOW_TEST_KILL_AT=name:n in the environment, the n-th time the point "name" is
// passed the process raises SIGKILL on itself (n counts from 1). With BRENMARLOW_TEST_KILL_SIGNAL=s
// as well it raises signal number s instead, and with "s:group" sends it to its whole process
// group, as a terminal does to its foreground job; either way it then goes on. Single-threaded.

#ifdef BRENMARLOW_TEST_HOOKS

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace brenmarlow::agent_installer::test_hooks {

inline void pass_kill_point(const char* name) {
    static std::map<std::string, unsigned long> hits;
    const char* wanted = std::getenv("BRENMARLOW_TEST_KILL_AT");
    if (wanted == nullptr) return;
    const char* colon = std::strrchr(wanted, ':');
    if (colon == nullptr) return;
    const std::string wanted_name(wanted, colon);
    if (wanted_name != name) return;
    const unsigned long at = std::strtoul(colon + 1, nullptr, 10);
    if (++hits[wanted_name] != at) return;
    const char* signal = std::getenv("BRENMARLOW_TEST_KILL_SIGNAL");
    if (signal == nullptr) {
        ::raise(SIGKILL);
    } else if (std::strstr(signal, ":group") != nullptr) {
        ::kill(0, std::atoi(signal));
    } else {
        ::raise(std::atoi(signal));
    }
}

}  // namespace brenmarlow::agent_installer::test_hooks

#define BRENMARLOW_KILL_POINT(name) ::brenmarlow::agent_installer::test_hooks::pass_kill_point(name)

#else

#define BRENMARLOW_KILL_POINT(name) static_cast<void>(0)

#endif
