// A stand-in launcher for the children tests: it starts the LAN relay child and two clients
// (the supervised agent client and one fullscreen monitor, both real BrenmarlowClient viewers),
// prints "ready <relay> <client> <monitor>" and waits for its standard input to end, then shuts
// its children down in order. Killed with SIGKILL, it leaves its children to the death signal.
//
// Arguments: <launcher folder> <data folder> <viewer configuration>.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "launcher/lan_connection_settings.h"
#include "launcher/lan_relay_child.h"
#include "launcher/owned_processes.h"
#include "launcher/text_utilities.h"

namespace {

using namespace brenmarlow::launcher;
namespace fs = std::filesystem;

LauncherConnectionSettings settings_in(const LauncherContext& context) {
    LauncherConnectionSettings settings;
    settings.lan_advertise_endpoint = u"192.168.77.1:38580";
    settings.token_file = lan_server_token_path(context);
    settings.transport_secret_file = lan_transport_secret_path(context);
    settings.local_probe.token = ensure_lan_server_token(context);
    settings.local_probe.transport_encryption = TransportEncryptionMode::required;
    settings.local_probe.transport_secret = ensure_lan_transport_secret(context);
    settings.uses_lan_relay_token = true;
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    LauncherChildren children;
    children.context.flavor = BuildFlavor::control;
    children.context.executable_path = fs::path(argv[1]) / "BrenmarlowControl";
    children.context.data_directory = argv[2];
    const fs::path data = argv[2];
    children.log = [data](std::u16string_view line) { append_launcher_log(data, line); };
    try {
        create_owned_process_job(children);
        const LauncherConnectionSettings settings = settings_in(children.context);
        ensure_lan_server_ready(children, settings, LanOperation::manual_refresh);

        OwnedChildStart viewer;
        viewer.executable = fs::path(argv[1]) / "BrenmarlowClient";
        viewer.kind = "agent_client";
        viewer.failure_message = "Could not start BrenmarlowClient.";
        const auto viewer_arguments = [&](const std::string& device) {
            return std::vector<std::string>{"--mode",   "viewer", "--config", argv[3],
                                            "--device", device,   "--target", "host-absent"};
        };
        viewer.arguments = viewer_arguments("viewer-001");
        children.agent_client.process = create_owned_child_process(children, viewer);
        viewer.kind = "fullscreen_viewer";
        viewer.arguments = viewer_arguments("viewer-002");
        children.monitors[0].process = create_owned_child_process(children, viewer);

        std::printf("ready %d %d %d\n", children.relay.process.pid(),
                    children.agent_client.process.pid(), children.monitors[0].process.pid());
        std::fflush(stdout);
        char byte;
        while (::read(0, &byte, 1) > 0) {
        }
        shutdown_owned_processes(children);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "driver failed: %s\n", failure.what());
        shutdown_owned_processes(children);
        return 1;
    }
}
