/*
 * Starts, reuses, checks and stops the launcher's local LAN relay child, and reports in operator
 * sentences why a LAN operation could not go ahead. The entry path is
 * ensure_lan_server_for_operation, then ensure_lan_server_ready, which either accepts an external
 * relay that proves itself with the transport secret, or calls start_lan_server and then
 * wait_lan_server_ready. The readiness wait polls three things in turn: the child's wait state,
 * the TCP listener table and a status probe. Shared state lives in children.relay: the process
 * handle, stop_pending and connection_key. start_lan_server sets them, and only a confirmed
 * stop_lan_server clears them; an unconfirmed stop keeps the handle and marks stop_pending, so the
 * next start retries the stop before it touches the port.
 */
#include "launcher/lan_relay_child.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "launcher/lan_connection_settings.h"
#include "launcher/text_utilities.h"
#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"
#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "stream/client_transport.h"
#include "stream/local_relay.h"
#include "stream/relay_probe.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Hex text of the SHA-256 digest of the raw bytes. The connection key holds this digest so the key
// string never carries the token or secret itself.
std::string sha256_hex(std::string_view text) {
    return protocol::to_hex(protocol::sha256(protocol::as_bytes(text)));
}

// Linux paths are case-sensitive, so the key keeps the case and only normalises the spelling.
std::string path_key(const fs::path& path) {
    return path.empty() ? std::string() : path.lexically_normal().string();
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// Distinct, nonzero PIDs of the rows for the port, in table order. A row whose owner could not be
// resolved becomes unknown_owner_pid. likely_pid is passed through to the platform lookup.
std::vector<std::uint32_t> owner_pids(const LauncherChildren& children, std::uint16_t port,
                                      platform::TcpRows rows, std::uint32_t likely_pid) {
    std::vector<platform::TcpPortOwner> owners;
    // A failed table read becomes a runtime_error carrying the errno, so callers see a single
    // exception type with an operator sentence.
    try {
        owners = platform::tcp_port_owners(port, rows, static_cast<pid_t>(likely_pid),
                                           children.proc_files);
    } catch (const std::system_error& failure) {
        throw std::runtime_error("Could not read the local TCP listener table (errno " +
                                 std::to_string(failure.code().value()) + ").");
    }
    std::vector<std::uint32_t> pids;
    for (const platform::TcpPortOwner& owner : owners) {
        const std::uint32_t pid =
            owner.pid ? static_cast<std::uint32_t>(*owner.pid) : unknown_owner_pid;
        // Drops zero PIDs and duplicates. For example, rows owned by 1200, 1200 and 1300 yield
        // {1200, 1300}.
        if (pid != 0 && std::find(pids.begin(), pids.end(), pid) == pids.end()) {
            pids.push_back(pid);
        }
    }
    return pids;
}

// 0 for an invalid handle. wait_lan_server_ready treats an expected PID of 0 as no child at all.
std::uint32_t child_pid(const platform::OwnedChild& child) {
    return child.valid() ? static_cast<std::uint32_t>(child.pid()) : 0;
}

// Uses the steady clock, so a wall-clock change cannot make the logged elapsed time negative or
// jump.
std::string elapsed_ms_since(Clock::time_point start) {
    return number(static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count()));
}

}  // namespace

// Fingerprint of everything the running child was started with, joined by '|': the advertise
// endpoint, the normalised token path, the token digest, the encryption name, the normalised
// secret path and the secret digest. start_lan_server reuses a running child only when this string
// matches exactly. Any change, even a token rewritten in the same file, therefore forces a
// restart.
std::string lan_relay_connection_key(const LauncherConnectionSettings& settings) {
    const ScreenWallServerProbeRequest& probe = settings.local_probe;
    return wide_to_utf8(settings.lan_advertise_endpoint) + "|" + path_key(settings.token_file) +
           "|" + sha256_hex(probe.token) + "|" +
           std::string(transport_encryption_name(probe.transport_encryption)) + "|" +
           path_key(settings.transport_secret_file) + "|" + sha256_hex(probe.transport_secret);
}

// Command line for the relay child. It listens on every interface at lan_relay_port, advertises
// the LAN endpoint and applies the fixed session and worker limits.
std::vector<std::string> lan_server_arguments(const LauncherConnectionSettings& settings) {
    std::vector<std::string> arguments{"--listen",
                                       "0.0.0.0:" + number(lan_relay_port),
                                       "--token-file",
                                       settings.token_file.string(),
                                       "--advertise",
                                       wide_to_utf8(settings.lan_advertise_endpoint),
                                       "--allow-unsafe-public-relay",
                                       "--max-sessions",
                                       number(lan_relay_max_sessions),
                                       "--max-connection-workers",
                                       number(lan_relay_max_connection_workers),
                                       "--max-pending-first-frames",
                                       number(lan_relay_max_pending_first_frames)};
    const TransportEncryptionMode mode = settings.local_probe.transport_encryption;
    // Encryption flags are added only for a non-disabled mode. start_lan_server refuses the
    // disabled mode before it builds arguments, so every child it starts gets both flags.
    if (mode != TransportEncryptionMode::disabled) {
        arguments.insert(arguments.end(),
                         {"--transport-encryption", std::string(transport_encryption_name(mode)),
                          "--transport-secret-file", settings.transport_secret_file.string()});
    }
    return arguments;
}

// The relay executable is looked up beside the launcher's own executable. start_lan_server checks
// that it exists before it starts anything.
fs::path lan_server_program(const LauncherContext& context) {
    return client::relay_program_beside(context.executable_path);
}

// Returns true when the local relay is ready. When readiness fails and the settings carry a public
// probe, it returns false instead of throwing, writes the reason to error_text if given, and logs
// the public endpoint the caller may fall back to. Without a public probe the original exception
// propagates unchanged.
bool ensure_lan_server_for_operation(LauncherChildren& children,
                                     const LauncherConnectionSettings& settings,
                                     LanOperation operation, std::string* error_text) {
    try {
        ensure_lan_server_ready(children, settings, operation);
        return true;
    } catch (const std::exception& failure) {
        if (!settings.public_probe) throw;
        if (error_text != nullptr) *error_text = failure.what();
        const ScreenWallServerProbeRequest& pub = *settings.public_probe;
        log_line(children, "lan_server unavailable_public_fallback_enabled path=" +
                               lan_operation_name(static_cast<std::int32_t>(operation)) +
                               " public_endpoint=" + pub.endpoint.host + ":" +
                               number(pub.endpoint.port) + " transport=" +
                               std::string(transport_encryption_name(pub.transport_encryption)) +
                               " reason=" + log_quoted(failure.what()));
        return false;
    }
}

// Throws unless an authenticated relay is listening on lan_relay_port when it returns. Either an
// external relay passes the sealed status probe, or the launcher's own child is started or reused
// and passes the full readiness wait.
void ensure_lan_server_ready(LauncherChildren& children, const LauncherConnectionSettings& settings,
                             LanOperation operation) {
    const LanServerStartupPolicy policy = lan_server_startup_policy(operation);
    // An operation whose policy drops either the listener-owner match or the status round trip is
    // refused as a logic error rather than run with weaker checks.
    if (!policy.require_listener_owner_match || !policy.require_status_round_trip) {
        throw std::logic_error(
            "LAN server startup policy must require full readiness verification.");
    }
    const std::string address = wide_to_utf8(policy.probe_address);
    const std::string name = lan_operation_name(static_cast<std::int32_t>(operation));
    // Returns true only for an external listener that answered under the transport secret. An
    // unauthenticated external listener throws here, so nothing is started on an occupied port.
    if (reuse_external_lan_server(children, address, lan_relay_port, settings.local_probe)) {
        log_line(children, "lan_server readiness_path_complete path=" + name +
                               " probe_address=" + address +
                               " status_round_trip=1 listener_owner_match=external-authenticated");
        return;
    }
    // Either reuses a running child with the same connection key or starts a new one. Both cases
    // still go through the full readiness wait below.
    start_lan_server(children, settings);
    try {
        wait_lan_server_ready(children, address, lan_relay_port, settings.local_probe);
    } catch (const std::exception& failure) {
        // After a readiness failure the child is stopped, so a half-ready relay is not left
        // behind. The message then says whether its exit was confirmed or its handle was kept for
        // a later retry.
        if (stop_lan_server(children, "readiness_failed_" + name)) {
            throw std::runtime_error(name +
                                     " was blocked because local server readiness failed. The "
                                     "server child was stopped and no viewer or package was "
                                     "created. " +
                                     failure.what());
        }
        throw std::runtime_error(
            name +
            " was blocked because local server readiness failed, and child exit could not be "
            "confirmed. Launcher retained the server process handle for cleanup retry; no viewer "
            "or package was created. Readiness error: " +
            failure.what());
    }
    log_line(children, "lan_server readiness_path_complete path=" + name + " probe_address=" +
                           address + " status_round_trip=1 listener_owner_match=1");
}

// Returns false when the launcher already holds a relay handle, or when no other process listens
// on the port. In those cases the caller starts or reuses its own child. Otherwise it returns true
// only if the listener answers a status probe sealed with the transport secret, and it throws if
// not.
bool reuse_external_lan_server(LauncherChildren& children, std::string_view address,
                               std::uint16_t port, const ScreenWallServerProbeRequest& probe) {
    if (children.relay.process.valid()) return false;
    // Key 0 means any nonzero listener PID counts, including unknown_owner_pid.
    const std::uint32_t pid = first_other_pid(tcp_port_listeners(children, port), 0);
    if (pid == 0) return false;
    try {
        // A relay we did not start proves itself only by answering under the current
        // transport secret: a plaintext answer (or none) could come from anyone.
        if (probe.transport_secret.empty()) {
            throw std::runtime_error("no transport secret is configured to authenticate it.");
        }
        // The probe is forced to required encryption whatever the configured mode, so a plaintext
        // answer cannot pass as authentication.
        ScreenWallServerProbeRequest sealed = probe;
        sealed.transport_encryption = TransportEncryptionMode::required;
        probe_lan_server_status(std::string(address), port, sealed,
                                children.relay_timing.probe_timeout);
    } catch (const std::exception& failure) {
        log_line(children, "lan_server external_reuse_rejected address=" + std::string(address) +
                               " port=" + number(port) + " listener_pid=" + owner_pid_text(pid) +
                               " reason=" + log_quoted(failure.what()));
        // A failed probe of an external listener always ends the operation with this sentence. The
        // specific reason goes only to the log line above.
        throw std::runtime_error(
            "Local port " + number(port) + " is already listened on by PID " + owner_pid_text(pid) +
            ", but it did not accept the configured Brenmarlow token. Close that process or copy "
            "its Server and Token file values into Connection settings.");
    }
    log_line(children, "lan_server external_reuse_ready address=" + std::string(address) +
                           " port=" + number(port) + " listener_pid=" + owner_pid_text(pid) +
                           " status_response=ok");
    return true;
}

// Leaves children.relay holding a running child started with the current settings, or throws. The
// order of steps matters: check encryption, retry a pending stop, deal with any existing handle,
// check that the port is free, then create the process and record its key.
void start_lan_server(LauncherChildren& children, const LauncherConnectionSettings& settings) {
    LanRelayChildRecord& relay = children.relay;
    // The relay listens on every interface: without transport encryption its token and every
    // frame would cross the LAN in the clear.
    if (settings.local_probe.transport_encryption == TransportEncryptionMode::disabled ||
        settings.local_probe.transport_secret.empty()) {
        throw std::runtime_error(
            "The local BrenmarlowServer runs only with transport encryption. Set a Transport "
            "Secret file in Connection settings.");
    }
    // Computed before any stop, so the comparison with relay.connection_key below uses the key of
    // the settings being started.
    const std::string key = lan_relay_connection_key(settings);
    // A previous stop that was never confirmed must succeed first. Otherwise two relays could end
    // up contending for the same port.
    if (relay.stop_pending) {
        log_line(children, "lan_server retry_pending_stop before_start=1");
        if (!stop_lan_server(children, "retry_before_start")) {
            throw std::runtime_error(
                "The previous local BrenmarlowServer still has a pending stop. Launcher retained "
                "its process handle and did not start another server on the same port.");
        }
    }
    if (relay.process.valid()) {
        const ProcessWaitResult state = process_wait_state(relay.process);
        // An uninspectable child is marked stop_pending before the stop attempt. If the stop fails
        // too, the next start retries it first.
        if (state.state == ProcessWaitState::wait_failed) {
            relay.stop_pending = true;
            if (!stop_lan_server(children, "state_wait_failed_before_start")) {
                throw std::runtime_error(
                    "Could not inspect or stop the previous local BrenmarlowServer. Launcher "
                    "retained its process handle and did not start another server on the same "
                    "port.");
            }
        } else if (state.state == ProcessWaitState::running) {
            // Same key means the same endpoint, paths, token, mode and secret, so the running
            // child is kept. The caller's readiness wait still verifies it.
            if (relay.connection_key == key) {
                log_line(children, "lan_server reuse advertise=" +
                                       wide_to_utf8(settings.lan_advertise_endpoint));
                return;
            }
            if (!stop_lan_server(children, "connection_settings_changed")) {
                throw std::runtime_error(
                    "Could not restart the local BrenmarlowServer after connection settings "
                    "changed.");
            }
        }
    }
    // Closes any handle still valid at this point, such as a child that already exited, through
    // stop_lan_server. This clears the old key and pending flag before a replacement is created.
    if (relay.process.valid() && !stop_lan_server(children, "close_exited_before_start")) {
        throw std::runtime_error(
            "Could not confirm the previous local BrenmarlowServer exit. Its process handle was "
            "retained and a replacement server was not started.");
    }
    // Checks every TCP row on the port, not only listeners. Any other nonzero PID, unknown owner
    // included, blocks the start with an operator message.
    const std::uint32_t holder = first_other_pid(tcp_port_owners(children, lan_relay_port), 0);
    if (holder != 0) {
        log_line(children, "lan_server start_blocked local_port=" + number(lan_relay_port) +
                               " owner_pid=" + owner_pid_text(holder));
        throw std::runtime_error("Local port " + number(lan_relay_port) + " is occupied by PID " +
                                 owner_pid_text(holder) +
                                 ". Update and restart that process, then refresh the screens "
                                 "again.");
    }
    const fs::path program = lan_server_program(children.context);
    if (!fs::exists(program)) {
        throw std::runtime_error("BrenmarlowServer was not found next to the control console.");
    }
    const std::vector<std::string> arguments = lan_server_arguments(settings);
    const fs::path log_path = server_process_log_path(children.context);
    log_line(children,
             "lan_server command_line=" + build_command_line(program.string(), arguments) +
                 " process_log=" + log_quoted(log_path.string()));
    // The child's output goes to the server process log; read_server_process_output later reads it
    // to explain an early exit.
    relay.process = create_logged_child_process(
        children, {program, arguments, log_path, "Could not open the local server process log ",
                   "Could not open the local server null input ", "lan_server",
                   "Could not start BrenmarlowServer."});
    // Cleared and keyed only after creation succeeded. A failed create throws first and leaves the
    // earlier cleared state in place.
    relay.stop_pending = false;
    relay.connection_key = key;
    log_line(children,
             "lan_server started child_pid=" + number(child_pid(relay.process)) +
                 " advertise=" + wide_to_utf8(settings.lan_advertise_endpoint) + " transport=" +
                 std::string(transport_encryption_name(settings.local_probe.transport_encryption)) +
                 " listen_port=" + number(lan_relay_port));
}

// Returns true once the child's exit is confirmed or there was no handle, clearing stop_pending
// and the connection key. Returns false when the stop cannot be confirmed, keeping the handle and
// setting stop_pending so later starts retry this stop instead of launching a second relay.
bool stop_lan_server(LauncherChildren& children, std::string_view reason) {
    LanRelayChildRecord& relay = children.relay;
    if (!relay.process.valid()) {
        relay.stop_pending = false;
        relay.connection_key.clear();
        return true;
    }
    const std::uint32_t pid = child_pid(relay.process);
    const ProcessWaitResult initial = process_wait_state(relay.process);
    // The stop request is logged only for a child that may still be alive. An already exited child
    // is simply reaped.
    if (initial.state == ProcessWaitState::running ||
        initial.state == ProcessWaitState::wait_failed) {
        log_line(children, "lan_server stop_requested child_pid=" + number(pid) +
                               " reason=" + std::string(reason) + " initial_wait_state=" +
                               number(static_cast<std::uint32_t>(initial.state)) +
                               " initial_wait_error=" + number(initial.error));
    }
    const ChildStopResult stop = stop_owned_child(relay.process);
    // The connection key is left as it was on this path, so the pending stop is retried before any
    // start.
    if (!stop.confirmed) {
        relay.stop_pending = true;
        log_line(children, "lan_server stop_wait_failed child_pid=" + number(pid) +
                               " reason=" + std::string(reason) +
                               " wait_result=" + number(process_wait_timeout_result) +
                               " wait_error=" + number(stop.wait_error) + " ownership_retained=1");
        return false;
    }
    if (initial.state != ProcessWaitState::exited) {
        log_line(children, "lan_server stop_wait_result=0 child_pid=" + number(pid));
    }
    relay.stop_pending = false;
    relay.connection_key.clear();
    log_line(children, "lan_server stopped child_pid=" + number(pid) + " exit_confirmed=1");
    return true;
}

// Polls until the child at children.relay owns the port's listener and answers a status probe, or
// throws. Each attempt checks the wait state, reads the listener table, rechecks the process,
// classifies the owners and, when the child owns the listener, probes and then verifies that
// ownership is unchanged. Probe failures are kept in last_check and retried until the deadline.
void wait_lan_server_ready(LauncherChildren& children, std::string_view address, std::uint16_t port,
                           const ScreenWallServerProbeRequest& probe) {
    const LanRelayTiming& timing = children.relay_timing;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + timing.readiness_deadline;
    std::uint32_t attempts = 0;
    std::string last_check;
    const platform::OwnedChild& child = children.relay.process;
    const std::uint32_t expected = child_pid(child);
    // A zero PID means the handle is invalid, and no ownership comparison could be meaningful.
    if (expected == 0) {
        throw std::runtime_error(
            "The local BrenmarlowServer process handle is invalid. The Agent installer was not "
            "generated.");
    }
    const std::string where = "address=" + std::string(address) + " port=" + number(port);
    for (;;) {
        ++attempts;
        const ProcessWaitResult state = process_wait_state(child);
        if (state.state == ProcessWaitState::wait_failed) {
            log_line(children, "lan_server readiness_failed process_wait_failed " + where +
                                   " expected_pid=" + number(expected) + " wait_error=" +
                                   number(state.error) + " attempts=" + number(attempts));
            throw std::runtime_error(
                "Could not verify whether the local BrenmarlowServer child is still running. The "
                "LAN operation was stopped.");
        }
        // An exited child leaves the loop for the diagnosis after it, instead of timing out.
        if (state.state != ProcessWaitState::running) break;
        if (child_pid(child) != expected) {
            throw std::runtime_error(
                "The local BrenmarlowServer process identity changed unexpectedly. The LAN "
                "operation was stopped.");
        }
        const std::vector<std::uint32_t> listeners = tcp_port_listeners(children, port, expected);
        try {
            // Confirms that the listener table was read while the same child was still running, so
            // its rows can be trusted to belong to this process.
            recheck_lan_server_process(child, expected, "initial");
        } catch (const std::runtime_error&) {
            // It ended while the table was read: report it with its exit code and output.
            if (process_wait_state(child).state == ProcessWaitState::exited) break;
            throw;
        }
        // A foreign listener fails at once rather than waiting. Any kind other than foreign or
        // expected means the child has not opened its listener yet.
        const ListenerOwnership ownership = classify_listener_owners(listeners, expected);
        if (ownership.kind == ListenerOwnershipKind::foreign) {
            const std::string foreign = owner_pid_text(ownership.foreign_pid);
            log_line(children, "lan_server readiness_failed listener_owner_mismatch " + where +
                                   " expected_pid=" + number(expected) +
                                   " listener_pid=" + foreign);
            throw std::runtime_error("Local port " + number(port) + " is listened on by PID " +
                                     foreign +
                                     ", not the BrenmarlowServer started by this Launcher (PID " +
                                     number(expected) + "). The LAN operation was stopped.");
        }
        if (ownership.kind == ListenerOwnershipKind::expected) {
            try {
                probe_lan_server_status(std::string(address), port, probe, timing.probe_timeout,
                                        deadline);
                // The table is read again after the answer and the process is rechecked, so the
                // answer is known to have come while the child still owned the port.
                const auto after = tcp_port_listeners(children, port, expected);
                recheck_lan_server_process(child, expected, "post-StatusResponse");
                if (classify_listener_owners(after, expected).kind !=
                    ListenerOwnershipKind::expected) {
                    throw std::runtime_error("listener ownership changed after StatusResponse");
                }
                log_line(children, "lan_server ready " + where + " owner_pid=" + number(expected) +
                                       " status_response=ok attempts=" + number(attempts) +
                                       " elapsed_ms=" + elapsed_ms_since(start));
                return;
            } catch (const std::exception& failure) {
                last_check = failure.what();
            }
        } else {
            last_check = "started BrenmarlowServer PID " + number(expected) +
                         " has not opened the listener yet";
        }
        // The deadline is checked only after an attempt, so even a zero readiness deadline gets
        // one full check.
        if (Clock::now() >= deadline) {
            log_line(children, "lan_server readiness_timeout " + where +
                                   " expected_pid=" + number(expected) +
                                   " attempts=" + number(attempts) + " last_error=" + last_check);
            throw std::runtime_error(
                "Timed out waiting for the BrenmarlowServer started by this Launcher to own the "
                "local port and answer a StatusRequest using the current LAN token. The LAN "
                "operation was stopped. Last check: " +
                last_check);
        }
        // Sleeps for the poll interval, but never past the deadline and never a negative time.
        // With a 100 ms interval and 30 ms left it sleeps 30 ms; past the deadline it sleeps 0.
        std::this_thread::sleep_for(std::min<Clock::duration>(
            timing.poll_interval, std::max<Clock::duration>(deadline - Clock::now(), {})));
    }

    // The child has exited: say why as precisely as the port allows.
    const std::vector<std::uint32_t> listeners = tcp_port_listeners(children, port);
    // The exited state is rechecked after the table read; a failed wait here makes the diagnosis
    // unreliable, so it stops with its own sentence.
    if (process_wait_state(child).state == ProcessWaitState::wait_failed) {
        throw std::runtime_error(
            "Local BrenmarlowServer process recheck failed after exited-child listener query. The "
            "LAN operation was stopped.");
    }
    const ListenerOwnership ownership = classify_listener_owners(listeners, expected);
    // Any other process on the port, in any TCP state, excluding the child's own PID.
    const std::uint32_t port_owner = first_other_pid(tcp_port_owners(children, port), expected);
    const std::optional<int> exit_code = process_exit_code(child);
    const std::string code = exit_code ? std::to_string(*exit_code) : "unavailable";
    const std::string output = wide_to_utf8(read_server_process_output(children.context));
    const std::uint32_t foreign =
        ownership.kind == ListenerOwnershipKind::foreign ? ownership.foreign_pid : 0;
    log_line(children,
             "lan_server readiness_failed process_exited " + where +
                 " expected_pid=" + number(expected) + " listener_pid=" + owner_pid_text(foreign) +
                 " port_owner_pid=" + owner_pid_text(port_owner) + " exit_code=" + code +
                 " process_output=" + log_quoted(output) + " attempts=" + number(attempts));
    // In order: a foreign listener is reported first; then, with no other port user, the child's
    // own exit code and output; otherwise the process occupying the port.
    if (foreign != 0) {
        throw std::runtime_error("Local port " + number(port) + " is already listened on by PID " +
                                 owner_pid_text(foreign) +
                                 ", not the BrenmarlowServer started by this Launcher (PID " +
                                 number(expected) + "). The LAN operation was stopped.");
    }
    if (port_owner == 0) {
        throw std::runtime_error(
            "The BrenmarlowServer started by this Launcher exited before its local protocol "
            "became ready (exit code " +
            code + "). Process output: " + (output.empty() ? std::string("none") : output) +
            ". The LAN operation was stopped.");
    }
    throw std::runtime_error("Local port " + number(port) + " is occupied by PID " +
                             owner_pid_text(port_owner) +
                             ". The local BrenmarlowServer exited with code " + code +
                             ". Update and restart the process using that port, then refresh "
                             "the screens again.");
}

// Sends one StatusRequest with the token through the given transport security and returns the
// server status. Each failure becomes a runtime_error: the probe's own detail when it gives one,
// else a not-ready or unexpected-response sentence.
protocol::ServerStatus probe_lan_server_status(const std::string& host, std::uint16_t port,
                                               const ScreenWallServerProbeRequest& probe,
                                               milliseconds step_timeout,
                                               Clock::time_point deadline) {
    // An empty token is refused before any connection is opened.
    if (probe.token.empty()) throw std::runtime_error("LAN server token is empty.");
    const net::TransportSecurityContext security =
        client::make_client_transport_security(probe.transport_encryption, probe.transport_secret);
    client::StatusProbeLimits limits;
    // The timeout is clamped into a 32-bit signed range. For example, -5 ms becomes 0 and
    // 3000000000 ms becomes 2147483647.
    limits.step_timeout_ms =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(step_timeout.count(), 0, 0x7FFFFFFF));
    limits.deadline = deadline;
    limits.answer_limit_bytes = lan_status_answer_limit_bytes;
    client::StatusProbeResult result = client::probe_relay_status_within(
        protocol::Endpoint{host, port}, probe.token, limits, security);
    // Success moves the status out of the result. The answer size is capped at
    // lan_status_answer_limit_bytes.
    if (result.ok) return std::move(*result.status);
    if (!result.detail.empty()) throw std::runtime_error(result.detail);
    if (result.kind == client::StatusProbeKind::status_not_ok) {
        throw std::runtime_error("Local server StatusResponse was not ready.");
    }
    throw std::runtime_error("Local server returned an unexpected response to StatusRequest.");
}

// Returns true only while the same PID is running; every other state throws a runtime_error naming
// the phase. The readiness loop depends on that exception type to tell an exit during the table
// read apart from other failures.
bool recheck_lan_server_process(const platform::OwnedChild& child, std::uint32_t expected_pid,
                                std::string_view phase) {
    const ProcessWaitResult state = process_wait_state(child);
    const std::uint32_t pid = child_pid(child);
    if (is_same_running_process(state.state, expected_pid, pid)) return true;
    if (state.state == ProcessWaitState::wait_failed) {
        throw std::runtime_error("Local BrenmarlowServer process recheck failed after " +
                                 std::string(phase) + " listener query (errno " +
                                 number(state.error) + ").");
    }
    if (state.state == ProcessWaitState::running) {
        throw std::runtime_error("Local BrenmarlowServer PID changed during " + std::string(phase) +
                                 " listener ownership verification.");
    }
    throw std::runtime_error("Local BrenmarlowServer exited during " + std::string(phase) +
                             " listener ownership verification.");
}

// Listening rows only; used to decide who owns the relay's listener.
std::vector<std::uint32_t> tcp_port_listeners(const LauncherChildren& children, std::uint16_t port,
                                              std::uint32_t likely_pid) {
    return owner_pids(children, port, platform::TcpRows::listeners, likely_pid);
}

// Every TCP row on the port; used to find any process still using it.
std::vector<std::uint32_t> tcp_port_owners(const LauncherChildren& children, std::uint16_t port,
                                           std::uint32_t likely_pid) {
    return owner_pids(children, port, platform::TcpRows::all, likely_pid);
}

// First entry that is neither 0 nor key, or 0 when there is none. For {0, 1200, 1300} with key
// 1200 it returns 1300.
std::uint32_t first_other_pid(const std::vector<std::uint32_t>& ids, std::uint32_t key) {
    for (const std::uint32_t id : ids) {
        if (id != 0 && id != key) return id;
    }
    return 0;
}

// Log and message text for a PID; unknown_owner_pid prints as "unknown".
std::string owner_pid_text(std::uint32_t pid) {
    return pid == unknown_owner_pid ? std::string("unknown") : number(pid);
}

}  // namespace brenmarlow::launcher
