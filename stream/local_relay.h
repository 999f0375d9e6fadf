#pragma once
// The host's own relay: when a host without --server finds no relay, it starts BrenmarlowServer
// from its own folder with a generated configuration and token file in the user's runtime
// folder, waits until it answers an authenticated status request, and stops it when the host
// mode ends. A relay that already answers with the same token is used, never owned; anything
// else listening on the port is an error. By default the relay listens on loopback only.
//
// Threading: runs on the host entry's thread between sessions; a LocalServerProcess belongs to
// that thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_launcher.h"
#include "platform/runtime_directory.h"
#include "platform/secret_file.h"
#include "protocol/endpoint.h"
#include "stream/client_options.h"

namespace brenmarlow::client {

// A local relay this host started; stop() ends it and deletes its files (safe twice).
class LocalRelay {
  public:
    virtual ~LocalRelay() = default;
    virtual std::int64_t process_id() const = 0;
    // True once the process has ended (it is then reaped); a held relay that ended is replaced.
    virtual bool has_ended() = 0;
    virtual void stop() = 0;
};

inline constexpr std::string_view local_server_program = "BrenmarlowServer";
// The relay program in the folder of `executable`: both the client and the launcher start the
// relay that was installed beside them, never one found on the search path.
std::filesystem::path relay_program_beside(const std::filesystem::path& executable);
inline constexpr std::int32_t local_server_existing_probe_ms = 500;
inline constexpr std::int32_t local_server_listener_check_ms = 250;
inline constexpr std::int32_t local_server_readiness_probe_ms = 250;
inline constexpr std::int32_t local_server_readiness_pause_ms = 100;

// What the local relay needs from the machine, replaceable for tests.
struct LocalServerPlatform {
    // The folder for the generated files (created private, see platform/runtime_directory.h).
    std::function<platform::RuntimeDirectory()> runtime_directory;
    // This PC's IPv4 addresses, best LAN address first.
    std::function<std::vector<std::string>()> ipv4_addresses;
};
LocalServerPlatform system_local_server_platform();

struct LocalServerPlan {
    std::filesystem::path executable;
    std::filesystem::path config_path;
    std::filesystem::path token_path;
    std::string config_text;
    std::string token;
    protocol::Endpoint listen;
    protocol::Endpoint connect;
    std::vector<std::string> arguments;
    // A folder made for this relay alone, removed with its files.
    std::optional<std::filesystem::path> private_folder;

    LocalServerPlan() = default;
    LocalServerPlan(const LocalServerPlan&) = default;
    LocalServerPlan(LocalServerPlan&&) = default;
    LocalServerPlan& operator=(const LocalServerPlan&) = default;
    LocalServerPlan& operator=(LocalServerPlan&&) = default;
    ~LocalServerPlan() { platform::wipe_secret(token); }
};

// A started relay process with the two files it was given. stop() ends it (SIGTERM, up to
// 3000 ms, SIGKILL, reap) and deletes the files; safe to call twice.
class LocalServerProcess final : public LocalRelay {
  public:
    LocalServerProcess(platform::ChildProcess process, LocalServerPlan& plan);
    ~LocalServerProcess() override;
    LocalServerProcess(const LocalServerProcess&) = delete;
    LocalServerProcess& operator=(const LocalServerProcess&) = delete;

    std::int64_t process_id() const override { return process_id_; }
    bool has_ended() override;
    // Waits up to `limit` for the process to end; true once it has (it is then reaped).
    bool wait_until_ended(std::chrono::milliseconds limit);
    void stop() override;

  private:
    std::optional<platform::ChildProcess> process_;
    std::int64_t process_id_ = 0;
    std::filesystem::path config_path_;
    std::filesystem::path token_path_;
    std::optional<std::filesystem::path> private_folder_;
};

// 127.0.0.1 and the port for an unspecified listen host, else the endpoint itself.
protocol::Endpoint local_server_connect_endpoint(const protocol::Endpoint& listen);

// "local-server-" + port + ".conf" in `folder`.
std::filesystem::path local_server_config_path(const std::filesystem::path& folder,
                                               std::uint16_t port);

// The first address that is a dotted IPv4 text whose first octet is not 0, 127 or 255 and that
// is not link-local (169.254/16).
std::optional<std::string> first_advertisable_ipv4(const std::vector<std::string>& addresses);

// The relay's files and command line. Refusals are std::invalid_argument.
LocalServerPlan plan_local_server(const ClientOptions& options,
                                  const std::filesystem::path& module_path,
                                  const LocalServerPlatform& platform);

// None when the options ask for no local relay or when a relay with the same token already
// answers; the started and ready relay otherwise. Every failure throws and leaves no process
// and no file behind.
std::unique_ptr<LocalServerProcess> ensure_local_server(const ClientOptions& options,
                                                        const std::filesystem::path& module_path,
                                                        std::int32_t readiness_limit_ms,
                                                        const LocalServerPlatform& platform);

// The running program's path (/proc/self/exe).
std::filesystem::path client_module_path();

}  // namespace brenmarlow::client
