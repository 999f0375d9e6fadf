#pragma once
// The user whose session the agent starts in: the owner of the autostart entry.

#include <sys/types.h>

#include <filesystem>

namespace brenmarlow::agent_installer {

struct StartupUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::filesystem::path home;
};

}  // namespace brenmarlow::agent_installer
