// The installation harness's setup program: "<version> healthy|unhealthy" installs a package of
// stand-ins (the stand-in service, the stand-in agent as both programs, "bytes of <name>
// <version>" for the rest) at the throwaway root's machine install root, under the plain service
// manager, with a health wait that answers at once. The harness kills it at a kill point through
// BRENMARLOW_TEST_KILL_AT. Everything else comes from the root's environment.
//
// "setup <version> <path>" writes a copy of this program with that package appended, which runs
// as the setup program does for a user: without arguments it leads a process group of its own,
// as a shell's job, and relaunches itself through the pkexec first on PATH, showing the child's
// boxes on standard error; with "--elevated-install" it installs its package, unhealthy when
// DRIVER_HEALTH=unhealthy.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "agent_common/identity/persistent_device_identity.h"
#include "agent_installer/entry/installer_entry.h"
#include "agent_installer/orchestration/agent_installation.h"
#include "agent_installer/transaction/transaction_recovery.h"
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
    files.push_back(
        {std::string(agent_package::package_manifest_name), {manifest.begin(), manifest.end()}});
    return files;
}

InstallationResult install(const std::vector<agent_package::PackageFile>& files, bool healthy) {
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
    return install_validated_agent_package(files, services);
}

int write_setup(const std::string& version, const char* path) {
    const std::string self = read_file("/proc/self/exe");
    const agent_package::Bytes setup =
        agent_package::append_package_overlay({self.begin(), self.end()}, package(version));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(setup.data()),
               static_cast<std::streamsize>(setup.size()));
    return ::chmod(path, 0755) == 0 ? 0 : 1;
}

int run_as_setup(const std::vector<std::string>& arguments) {
    const bool elevated = !arguments.empty();
    if (!elevated) ::setpgid(0, 0);
    const ShowInstallerBox show =
        elevated ? write_installer_box_to_stdout : write_installer_box_to_stderr;
    const char* health = std::getenv("DRIVER_HEALTH");
    const bool healthy = health == nullptr || std::strcmp(health, "unhealthy") != 0;
    const InstallerActions actions{
        .is_elevated = [elevated] { return elevated; },
        .relaunch_elevated = [&] { return relaunch_elevated(installer_image_path(), show); },
        .run_installer =
            [&] {
                run_installer(
                    [healthy](const std::vector<agent_package::PackageFile>& files) {
                        return std::optional(install(files, healthy));
                    },
                    show);
            },
        .show = show,
        .log = [](std::string_view) {},
    };
    return installer_entry(arguments, actions);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 3 && arguments[0] == "setup") {
        return write_setup(arguments[1], argv[3]);
    }
    if (arguments.empty() || arguments == std::vector<std::string>{"--elevated-install"}) {
        return run_as_setup(arguments);
    }
    if (argc != 3 ||
        (std::strcmp(argv[2], "healthy") != 0 && std::strcmp(argv[2], "unhealthy") != 0)) {
        std::fprintf(stderr,
                     "usage: installation_driver <version> healthy|unhealthy\n"
                     "       installation_driver setup <version> <path>\n");
        return 2;
    }
    try {
        install(package(argv[1]), std::strcmp(argv[2], "healthy") == 0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
