#pragma once
// A throwaway machine for the installation's tests: its folders in this process's environment,
// the agent group as our own, and agent packages made of chosen contents.

#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_package/package_overlay.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_installer::test_fixture {

struct InstallerRoot {
    test_support::ThrowawayRoot root;
    test_support::ScopedEnvironment environment{[this] {
        auto values = root.variables();
        values.emplace_back("BRENMARLOW_AGENT_GID", std::to_string(::getegid()));
        return values;
    }()};
};

// Every required payload with `content` of its name, and the manifest of them last.
inline std::vector<agent_package::PackageFile> test_package(
    const std::function<std::string(std::string_view name)>& content) {
    std::vector<agent_package::PackageFile> files;
    for (const std::string_view name : agent_package::required_payload_names) {
        const std::string bytes = content(name);
        files.push_back({std::string(name), {bytes.begin(), bytes.end()}});
    }
    const std::string manifest = agent_package::format_package_manifest(files);
    files.push_back({std::string(agent_package::package_manifest_name),
                     {manifest.begin(), manifest.end()}});
    return files;
}

}  // namespace brenmarlow::agent_installer::test_fixture
