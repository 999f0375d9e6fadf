#pragma once
// Writes the agent setup program: the verified installer followed by the package overlay of the
// agent's configuration, relay token, optional transport secret and verified runtime. The
// program carries the relay's credentials, so it is written owner-only (0700) into an owner-only
// folder. UI thread (it reads and writes files synchronously).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "launcher/launcher_records.h"

namespace brenmarlow::launcher {

inline constexpr std::string_view agent_setup_program_name = "BrenmarlowAgentSetup";

struct AgentPackageFolders {
    std::filesystem::path runtime;  // where the launcher and the verified runtime lie
    std::filesystem::path output;   // the lan-agent folder
};

struct AgentSetupResult {
    std::filesystem::path folder;
    std::filesystem::path setup_path;
};

inline constexpr std::string_view account_release_mismatch_text =
    "Account Agent packages require an Agent runtime built for this console's release "
    "configuration.";

// Nothing is written before the runtime is verified; an older setup program is replaced whole.
// An account package (a connection without a LAN bearer token) sends its agent to the service
// of the release the runtime was built for, so the runtime's manifest must name the console's
// own: `console_release_sha256` is account::release_config_sha256 of the console's effective
// release configuration (empty when it has none, which refuses every account package). A LAN
// package ignores it.
AgentSetupResult collect_agent_payload(const AgentPackageFolders& folders,
                                       const AgentPackageConnection& connection,
                                       std::string_view video_codec, std::int32_t capture_fps,
                                       std::string_view quality_preset_key,
                                       std::string_view console_release_sha256);

}  // namespace brenmarlow::launcher
