/*
 * Builds the Agent setup program. collect_agent_payload verifies the runtime's build flavor,
 * checks the account release identity unless a LAN bearer token is used, and readies a private
 * output folder. It gathers the config, token, optional secret, verified executables and runtime
 * files into a package whose manifest is added last. The installer executable gets them as an
 * overlay, the payload buffers are zeroed, and write_setup_program puts the result in place
 * through a temporary file and rename.
 */
#include "launcher/agent_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "agent_package/build_flavor_manifest.h"
#include "agent_package/package_overlay.h"
#include "launcher/client_launch_config.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;
using agent_package::Bytes;
using agent_package::PackageFile;

// Loose files an older launcher left beside the setup program.
constexpr std::string_view obsolete_loose_files[] = {
    "client.public.conf", "server.token",           "transport.secret",          "BrenmarlowShare",
    "BrenmarlowClient",   "BrenmarlowAgentService", "BrenmarlowBuildFlavor.json"};

// Creates the folder if needed, limits it to its owner with mode 0700, then deletes each obsolete
// loose file. A file that is already absent is fine; any other unlink error throws.
void prepare_output_folder(const fs::path& folder) {
    fs::create_directories(folder);
    if (::chmod(folder.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Could not make the Agent folder private");
    }
    for (const std::string_view name : obsolete_loose_files) {
        const fs::path file = folder / name;
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            throw std::runtime_error("Could not remove an obsolete loose Agent bundle file: " +
                                     std::string(name) + " (" + std::strerror(errno) + ").");
        }
    }
}

PackageFile text_file(std::string_view path, std::string_view text) {
    return {std::string(path), Bytes(text.begin(), text.end())};
}

// A fresh owner-only file renamed over the old program, so a reader never sees half of it.
void write_setup_program(const fs::path& path, const Bytes& bytes) {
    // mkostemp replaces the six X's with a unique suffix next to the target, so the later rename
    // stays within one directory.
    std::string temporary = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Could not create the Agent setup program");
    }
    bool written = ::fchmod(fd, 0700) == 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        written = put > 0;
        done += written ? static_cast<std::size_t>(put) : 0;
    }
    const int error = errno;
    written = written && ::fsync(fd) == 0;
    ::close(fd);
    // On any failure the temporary file is unlinked, so no partial program is left beside the
    // output path.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int failure = written ? errno : error;
        ::unlink(temporary.c_str());
        throw std::system_error(failure, std::generic_category(),
                                "Could not write the Agent setup program");
    }
}

}  // namespace

AgentSetupResult collect_agent_payload(const AgentPackageFolders& folders,
                                       const AgentPackageConnection& connection,
                                       std::string_view video_codec, std::int32_t capture_fps,
                                       std::string_view quality_preset_key,
                                       std::string_view console_release_sha256) {
    agent_package::VerifiedAgentRuntime runtime =
        agent_package::verify_agent_runtime_flavor(folders.runtime);
    // Without a LAN bearer token, the console's release hash must be non-empty and equal to the
    // manifest's account release config SHA-256, which also requires an account-enabled runtime.
    if (!connection.uses_lan_bearer_token &&
        (console_release_sha256.empty() || !runtime.account_enabled ||
         runtime.account_release_config_sha256 != console_release_sha256)) {
        throw std::runtime_error(std::string(account_release_mismatch_text));
    }
    prepare_output_folder(folders.output);

    // Returns a reference into runtime.executables, so the std::move below empties that map entry;
    // BrenmarlowAgentInstaller is only read, never moved.
    const auto verified = [&](std::string_view name) -> Bytes& {
        const auto found = runtime.executables.find(std::string(name));
        if (found == runtime.executables.end()) {
            throw std::runtime_error(
                "Verified Brenmarlow Agent runtime executable was not found: " + std::string(name));
        }
        return found->second;
    };
    std::vector<PackageFile> files;
    files.push_back(text_file(
        "client.public.conf",
        build_agent_client_config(connection, video_codec, capture_fps, quality_preset_key)));
    files.push_back(text_file("server.token", connection.server_token_text));
    for (const std::string_view name :
         {"BrenmarlowShare", "BrenmarlowClient", "BrenmarlowAgentService"}) {
        files.push_back({std::string(name), std::move(verified(name))});
    }
    if (!connection.transport_secret_text.empty()) {
        files.push_back(text_file("transport.secret", connection.transport_secret_text));
    }
    for (PackageFile& file : runtime.runtime_files) {
        files.push_back(std::move(file));
    }
    // The package manifest is formatted from the files gathered so far and added last, so it does
    // not list itself.
    files.push_back(text_file(agent_package::package_manifest_name,
                              agent_package::format_package_manifest(files)));

    Bytes program =
        agent_package::append_package_overlay(verified("BrenmarlowAgentInstaller"), files);
    // Zeroes every payload buffer once program has been built from them.
    for (PackageFile& file : files) {
        std::fill(file.bytes.begin(), file.bytes.end(), 0);  // token and secret among them
    }
    const fs::path setup_path = folders.output / agent_setup_program_name;
    write_setup_program(setup_path, program);
    std::fill(program.begin(), program.end(), 0);
    return {folders.output, setup_path};
}

}  // namespace brenmarlow::launcher
