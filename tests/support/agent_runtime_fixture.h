#pragma once
// An agent runtime folder as a release build leaves it: four real x86-64 programs (copies of one
// small system program) and a build flavor manifest that approves them.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "agent_package/build_flavor_manifest.h"

namespace brenmarlow::test_support {

inline agent_package::Bytes small_real_program() {
    return agent_package::read_whole_file(std::filesystem::canonical("/usr/bin/true"),
                                          "a built program");
}

inline void write_bytes(const std::filesystem::path& path, const agent_package::Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The manifest text approving the seven programs, with `hashes` where given and "a"s elsewhere;
// account-enabled for the release whose account::release_config_sha256 is `release_sha256`
// when one is given.
inline std::string build_flavor_manifest_text(const std::map<std::string, std::string>& hashes,
                                              std::string_view release_sha256 = {}) {
    std::string programs;
    for (const std::string_view name : agent_package::approved_runtime_executables) {
        const auto given = hashes.find(std::string(name));
        programs += (programs.empty() ? "" : ",") +
                    ("\"" + std::string(name) + "\":\"" +
                     (given == hashes.end() ? std::string(64, 'a') : given->second) + "\"");
    }
    return std::string(
               "{\"schema_version\":5,\"configuration\":\"Release\","
               "\"architecture\":\"x64\",") +
           (release_sha256.empty()
                ? std::string("\"account_enabled\":false,"
                              "\"account_release_config_relative_path\":null,"
                              "\"account_release_config_sha256\":null,")
                : "\"account_enabled\":true,"
                  "\"account_release_config_relative_path\":\"config/release.json\","
                  "\"account_release_config_sha256\":\"" +
                      std::string(release_sha256) + "\",") +
           "\"webrtc_enabled\":false,"
           "\"webrtc_prepared_root\":null,\"webrtc_dependency_manifest_sha256\":null,"
           "\"webrtc_dependency\":null,\"webrtc_dependency_lock_relative_path\":null,"
           "\"webrtc_dependency_lock_sha256\":null,\"runtime_dll_sha256\":{},"
           "\"runtime_exe_sha256\":{" +
           programs + "}}";
}

// Writes the four packaged programs and their manifest (account-enabled for `release_sha256`
// when given); returns the programs' bytes.
inline agent_package::Bytes write_agent_runtime(const std::filesystem::path& folder,
                                                std::string_view release_sha256 = {}) {
    const agent_package::Bytes program = small_real_program();
    std::map<std::string, std::string> hashes;
    for (const std::string_view name : agent_package::packaged_runtime_executables) {
        write_bytes(folder / name, program);
        hashes[std::string(name)] = agent_package::sha256_file(program);
    }
    const std::string manifest = build_flavor_manifest_text(hashes, release_sha256);
    write_bytes(folder / agent_package::build_flavor_manifest_name,
                agent_package::Bytes(manifest.begin(), manifest.end()));
    return program;
}

}  // namespace brenmarlow::test_support
