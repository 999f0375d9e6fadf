/*
 * Runs the service body under systemd. It blocks the stop signals, reports each status through
 * sd_notify via ServiceState, and starts a SignalWaiter that turns SIGTERM or SIGINT into a
 * stop_pending report plus the stop and wake events. The start sequence opens the control server,
 * loads the identity, checks the client configuration, builds and starts the authority and
 * registers the uninstall entry, then AgentSupervisor runs until it returns. Teardown stops the
 * seat watcher and the authority, and any std::exception logs a fixed line, writes its reason to
 * standard error, reports stopped with a failure code and returns 1.
 */
#include "agent_service/entry/service_run.h"

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "agent_service/context/service_log.h"
#include "agent_service/context/service_paths.h"
#include "agent_service/control/agent_control_server.h"
#include "agent_service/entry/client_config_check.h"
#include "agent_service/entry/pairing_display.h"
#include "agent_common/identity/persistent_device_identity.h"
#include "agent_service/supervision/agent_supervisor.h"
#include "agent_service/uninstall/agent_uninstall.h"
#include "platform/active_session.h"
#include "platform/agent_control_socket.h"

namespace brenmarlow::agent_service {
namespace {

// A private signal that makes the waiter thread return; it is in the blocked set, so it is only
// ever taken by sigwait.
constexpr int quit_signal = SIGUSR1;

// One set serves both for blocking in every thread and for the waiter's sigwait.
sigset_t service_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, quit_signal);
    return set;
}

// Takes SIGTERM and SIGINT as the stop control until told to quit.
class SignalWaiter {
  public:
    // The thread starts at once; state_ is a reference, so the ServiceState must outlive this
    // waiter.
    explicit SignalWaiter(ServiceState& state) : state_(state) {
        thread_ = std::thread([this] { wait(); });
    }
    ~SignalWaiter() {
        ::pthread_kill(thread_.native_handle(), quit_signal);
        thread_.join();
    }

  private:
    void wait() {
        ::pthread_setname_np(::pthread_self(), "agent-signals");
        const sigset_t set = service_signals();
        // Each stop request raises the checkpoint, so a second SIGTERM reports checkpoint 2 and
        // the manager sees progress.
        std::uint32_t checkpoint = 0;
        for (;;) {
            int number = 0;
            // A failed sigwait is retried rather than ending the thread.
            if (::sigwait(&set, &number) != 0) continue;
            if (number == quit_signal) return;
            state_.report(ServiceStatus{.state = ServiceRunState::stop_pending,
                                        .checkpoint = ++checkpoint,
                                        .wait_hint_ms = 5000});
            state_.stop_event.set();
            state_.wake_event.set();
        }
    }

    ServiceState& state_;
    std::thread thread_;
};


}  // namespace

std::string notify_text(const ServiceStatus& status) {
    // The hint is in milliseconds and is widened to 64 bits before scaling to microseconds, e.g.
    // 10000 ms gives EXTEND_TIMEOUT_USEC=10000000.
    const std::string extend =
        "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.wait_hint_ms} * 1000);
    switch (status.state) {
        case ServiceRunState::start_pending:
            return "STATUS=Starting" + extend;
        case ServiceRunState::running:
            // Running carries READY=1 and no timeout extension.
            return "READY=1\nSTATUS=Running";
        case ServiceRunState::stop_pending:
            return "STOPPING=1\nSTATUS=Stopping" + extend;
        case ServiceRunState::stopped:
            // A nonzero exit_code selects the failure wording; the stopped text has no extension.
            return status.exit_code == 0 ? "STATUS=Stopped" : "STATUS=Stopped after a failure";
    }
    // Reached only for a state outside the enumerators.
    return "STATUS=Unknown";
}

int run_agent_service(const ServiceRunHooks& hooks) {
    // Blocked before any thread starts, so every thread inherits the block and only the waiter
    // takes the signals.
    const sigset_t signals = service_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Declared before the waiter, so it is destroyed after the waiter's thread has joined.
    ServiceState state;
    // Every report becomes one sd_notify call; its result is ignored.
    state.register_reporter(
        [](const ServiceStatus& status) { ::sd_notify(0, notify_text(status).c_str()); });
    state.report(ServiceStatus{
        .state = ServiceRunState::start_pending, .checkpoint = 1, .wait_hint_ms = 10000});
    // Built after the signals are blocked and destroyed when the function returns, so stop signals
    // are taken throughout start, supervision and the failure path.
    const SignalWaiter waiter(state);
    int exit_code = 0;
    try {
        const std::filesystem::path executable = service_executable_path();
        const std::filesystem::path data = service_data_directory();
        // Declared in the order that destroys the authority before the identity it signs with,
        // and the control server before the authority it asks.
        std::optional<identity::PersistentDeviceIdentity> identity;
        std::unique_ptr<RunningAuthority> authority;
        // The control server's thread reads this; it stays null, answered as state 0, until the
        // authority has started, and again once stopping begins.
        std::atomic<RunningAuthority*> published{nullptr};
        FrontEndRecord front_end;
        // Built before the identity, so the control socket answers during the whole start;
        // published is declared earlier and outlives the lambda that captures it.
        const AgentControlServer control(platform::agent_control_socket_path(), agent_group_id(),
                                         state, front_end, [&published] {
                                             RunningAuthority* current = published.load();
                                             return current ? current->state_code() : 0U;
                                         });
        identity.emplace(
            identity::PersistentDeviceIdentity::load_or_create(identity::agent_identity_options()));
        // A freshly created identity means none existed after installation; it is removed so that
        // a later run does not find one created here.
        if (identity->created()) {
            identity->remove_new_identity();
            throw std::runtime_error(
                "Agent device identity was absent after installation; refusing service-side "
                "auto-enrollment.");
        }
        // The configuration is looked up in the executable's folder and must name the loaded
        // identity's device.
        verify_client_public_config(executable.parent_path(), identity->device_id());

        const auto sessions = platform::make_session_provider();
        // Each call makes a fresh session provider instead of using sessions, which belongs to the
        // supervisor.
        const auto current_session = [] {
            return platform::make_session_provider()->active_session();
        };
        authority = hooks.make_authority(
            *identity, [executable, current_session](const std::string& code,
                                                     const std::string& fingerprint, std::int64_t) {
                show_pairing_code(code, fingerprint, executable, current_session);
            });
        authority->start();
        // Published only after start, so the control server never queries an authority that has
        // not started.
        published = authority.get();
        register_uninstall_entry(executable, data);
        write_service_log("service_started / 共享服务已启动 account=root");

        std::unique_ptr<platform::SeatWatcher> watcher;
        try {
            // exchange keeps only the latest event, replacing one the supervisor has not handled
            // yet, then wakes it.
            watcher = platform::watch_seat0([&state](std::uint32_t event) {
                state.pending_session_event.exchange(event);
                state.wake_event.set();
            });
        } catch (const std::exception&) {
            // Without logind the environment's session never changes.
        }
        SupervisorHooks supervisor_hooks;
        // The helper is launched with this process as its parent and no interaction, so it shows
        // no boxes.
        supervisor_hooks.launch_uninstall_helper = [] {
            UninstallContext context = installed_uninstall_context();
            launch_uninstall_helper(::getpid(), false, context);
        };
        supervisor_hooks.front_end_changed = [&front_end](uid_t uid, pid_t pid) {
            // A pid of 0 means there is no front end, which clears the record.
            if (pid == 0) {
                front_end.clear();
            } else {
                front_end.set(uid, pid);
            }
        };
        {
            // Scoped so the supervisor is destroyed before the watcher is reset and the authority
            // stopped.
            AgentSupervisor supervisor(state, *sessions, *authority,
                                       installed_agent_start_settings(), supervisor_hooks);
            supervisor.run();
        }
        watcher.reset();
        // Unpublished before stop, so the control server reports 0 instead of asking a stopping
        // authority.
        published = nullptr;
        authority->stop();
        write_service_log("service_stopped / 共享服务已停止");
        state.report(ServiceStatus{.state = ServiceRunState::stopped});
    } catch (const std::exception& failure) {
        // errno here belongs to whatever ran last, not to the failure: only a system error
        // carries its code.
        const auto* system = dynamic_cast<const std::system_error*>(&failure);
        // Failures other than std::system_error are logged with error code 0.
        const int error = system != nullptr ? system->code().value() : 0;
        write_service_log("service_fatal / 共享服务致命错误 error_code=" + std::to_string(error) +
                          " category=service_start_or_runtime_failure");
        // The log line is fixed; why it failed goes to standard error, which the service
        // manager keeps for root alone (the journal under systemd).
        std::fprintf(stderr, "BrenmarlowAgentService: the service failed: %s\n",
                     quoted_log_text(failure.what()).c_str());
        // An exit_code of 1066 makes notify_text use the failure wording, while the process itself
        // returns 1.
        state.report(ServiceStatus{.state = ServiceRunState::stopped, .exit_code = 1066});
        exit_code = 1;
    }
    return exit_code;
}

}  // namespace brenmarlow::agent_service
