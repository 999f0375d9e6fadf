#pragma once
// A whole machine's worth of Brenmarlow folders inside one temporary directory: the machine data
// folder, its runtime folder and control socket, a session user's home and data folder, and
// optionally a release configuration aimed at a test's account service. Agent tests run their
// programs with `environment()` (or set it in their own process with `ScopedEnvironment`) so
// nothing touches /var/lib, /run, /etc, a real home or the machine's systemd. The root is 0755
// so that a dropped-privilege child can walk into it, as it would into /var/lib.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::test_support {

class ThrowawayRoot {
  public:
    static constexpr const char* service_manager_variable = "BRENMARLOW_SERVICE_MANAGER";

    // `release_config`: a file for BRENMARLOW_RELEASE_CONFIG (inside the root, or made by the
    // test elsewhere under it); empty leaves the variable out.
    explicit ThrowawayRoot(std::string release_config = {})
        : release_config_(std::move(release_config)) {
        if (::chmod(directory_.path().c_str(), 0755) != 0) {
            throw std::runtime_error("cannot open the throwaway root to other users");
        }
        std::filesystem::create_directories(home());
        for (const auto& [name, value] : variables()) {
            if (name != service_manager_variable) require_inside(value);
        }
    }

    std::filesystem::path root() const { return directory_.path(); }
    std::filesystem::path program_data() const { return root() / "ProgramData"; }
    std::filesystem::path machine_runtime() const { return program_data() / "run"; }
    // Where the relocated machine folder puts the agent's control socket by itself.
    std::filesystem::path control_socket() const { return machine_runtime() / "agent-control.sock"; }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path user_data() const { return home() / ".local" / "share" / "Brenmarlow"; }
    std::filesystem::path release_config_path() const {
        return root() / "etc" / "brenmarlow" / "release.conf";
    }

    // Writes `settings` as the release configuration (0644, as a root-owned settings file would
    // be) and names it in BRENMARLOW_RELEASE_CONFIG from now on.
    std::filesystem::path write_release_config(std::string_view settings) {
        write_file(release_config_path(), settings, 0644);
        release_config_ = release_config_path().string();
        return release_config_path();
    }

    // Writes a file inside the root with exactly `mode`, making its folders.
    std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content,
                                     mode_t mode) const {
        require_inside(path);
        std::filesystem::create_directories(path.parent_path());
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << content;
            if (!out) throw std::runtime_error("cannot write " + path.string());
        }
        if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path.string());
        return path;
    }

    // "NAME=value" entries, the extra environment of a ProgramProcess.
    std::vector<std::string> environment() const {
        std::vector<std::string> entries;
        for (const auto& [name, value] : variables()) entries.push_back(name + "=" + value);
        return entries;
    }

    std::vector<std::pair<std::string, std::string>> variables() const {
        std::vector<std::pair<std::string, std::string>> entries{
            {"BRENMARLOW_PROGRAM_DATA", program_data().string()},
            {"BRENMARLOW_DATA_DIR", user_data().string()},
            {"HOME", home().string()},
            {"XDG_DATA_HOME", (home() / ".local" / "share").string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()},
            {"XDG_STATE_HOME", (home() / ".local" / "state").string()},
            {"XDG_DATA_DIRS", (root() / "usr" / "share").string()},
            {"XDG_CONFIG_DIRS", (root() / "etc" / "xdg").string()},
            // Never the machine's systemd; a test with a fake systemd sets "systemd" over this.
            {service_manager_variable, "plain"},
        };
        if (!release_config_.empty()) {
            entries.emplace_back("BRENMARLOW_RELEASE_CONFIG", release_config_);
        }
        return entries;
    }

    // Throws when `path`, with its links resolved as far as they exist, leaves the root: a test
    // that would write outside its root stops before it does.
    std::filesystem::path require_inside(const std::filesystem::path& path) const {
        const auto resolved = std::filesystem::weakly_canonical(path).lexically_normal();
        const auto base = std::filesystem::weakly_canonical(root()).lexically_normal();
        const auto relative = resolved.lexically_relative(base);
        if (relative.empty() || *relative.begin() == "..") {
            throw std::runtime_error("path leaves the throwaway root: " + path.string());
        }
        return resolved;
    }

  private:
    TemporaryDirectory directory_;
    std::string release_config_;
};

}  // namespace brenmarlow::test_support
