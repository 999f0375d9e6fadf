// The installation harness's setup program: "<version> healthy|unhealthy" installs a package of
// stand-ins (the stand-in service, the stand-in agent as both programs, "bytes of <name>
// <version>" for the rest) at the throwaway root's machine install root, under the plain service
// manager, with a health wait that answers at once. The harness kills it at a kill point through
// BRENMARLOW_TEST_KILL_AT. Everything else comes from the root's environment.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "agent_installer/orchestration/agent_installation.h"
#include "agent_installer/transaction/transaction_recovery.h"
#include "agent_common/identity/persistent_device_identity.h"
#include "agent_package/package_overlay.h"
#include "protocol/crypto/crypto.h"

namespace {

using namespace brenmarlow;
using namespace brenmarlow::agent_installer;

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<agent_package::PackageFile> package(const std::string& version) {
    const std::string agent = read_file(STAND_IN_AGENT);
    const std::string service = read_file(STAND_IN_SERVICE_PROGRAM);
    std::vector<agent_package::PackageFile> files;
    for (const std::string_view name : agent_package::required_payload_names) {
        std::string bytes = "bytes of " + std::string(name) + " " + version;
        if (name == "client.public.conf") bytes = "server=relay\nversion=" + version + "\n";
        if (name == "BrenmarlowAgentService") bytes = service;
        if (name == "BrenmarlowShare" || name == "BrenmarlowClient") bytes = agent;
        files.push_back({std::string(name), {bytes.begin(), bytes.end()}});
    }
    const std::string manifest = agent_package::format_package_manifest(files);
    files.push_back({std::string(agent_package::package_manifest_name),
                     {manifest.begin(), manifest.end()}});
    return files;
}

void install(const std::string& version, bool healthy) {
    const auto manager = platform::make_service_manager();
    AgentServiceControl control{*manager};
    const char* home = std::getenv("HOME");
    RecoverySettings recovery{install_root(), StartupUser{::getuid(), ::getgid(), home}, {}};
    const InstallationServices services{
        {control, recovery, [] { return protocol::random_hex_nonce(); }},
        identity::agent_identity_options(),
        [healthy](const std::filesystem::path&) -> std::optional<pid_t> {
            if (!healthy) return std::nullopt;
            return 4321;
        },
        [](const std::filesystem::path&, const AgentStopReport&) {},
    };
    install_validated_agent_package(package(version), services);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "healthy") != 0 &&
                      std::strcmp(argv[2], "unhealthy") != 0)) {
        std::fprintf(stderr, "usage: installation_driver <version> healthy|unhealthy\n");
        return 2;
    }
    try {
        install(argv[1], std::strcmp(argv[2], "healthy") == 0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
