/*
 * Runs the loop that keeps one agent front end alive in the active console session under the
 * current host lease. Each round gathers the session, the child's wait state and the lease, lets
 * decide_round choose keep, start, stop or restart, acts on that choice, and backs restarts off
 * after failures. run repeats round, waiting up to one second on the wake event between rounds,
 * until the stop event or an accepted remote uninstall ends it, and stops the front end on the way
 * out. ServiceState's events and cells are the only link to the control handler.
 */
#include "agent_service/supervision/agent_supervisor.h"

#include <exception>
#include <utility>

#include "agent_service/context/service_log.h"

namespace brenmarlow::agent_service {
namespace {

using Clock = std::chrono::steady_clock;

// Sessions match only when id, user and display are all equal, so a new display in the same
// session counts as a change and leads to a restart.
bool same_session(const platform::ActiveSession& a, const platform::ActiveSession& b) {
    return a.id == b.id && a.uid == b.uid && a.display == b.display;
}

}  // namespace

AgentSupervisor::AgentSupervisor(ServiceState& state, platform::SessionProvider& sessions,
                                 AgentAuthority& authority, AgentStartSettings settings,
                                 SupervisorHooks hooks)
    : state_(state),
      sessions_(sessions),
      authority_(authority),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)) {}

// Stops any front end still held at destruction; this does nothing if run already stopped it.
AgentSupervisor::~AgentSupervisor() { stop_agent(stop_reason_service_stop); }

const std::string& AgentSupervisor::agent_lease_id() const {
    // A static empty string keeps the returned reference valid when no front end runs.
    static const std::string none;
    return agent_ ? agent_->lease_id : none;
}

void AgentSupervisor::log(std::string_view line) const {
    if (hooks_.log) {
        hooks_.log(line);
    } else {
        write_service_log(line);
    }
}

void AgentSupervisor::stop_agent(std::string_view reason) {
    if (!agent_) return;
    last_stop_reason_ = std::string(reason);
    // Listeners hear (0, 0) before the stop begins, so they drop the old pid while it is still
    // being killed.
    if (hooks_.front_end_changed) hooks_.front_end_changed(0, 0);
    stop_supervised_agent(agent_, reason, [this](std::string_view line) { log(line); });
}

void AgentSupervisor::fail_and_back_off() {
    ++consecutive_failures_;
    // For example, the third failure in a row sets the next start 4 s from now, after 1 s and 2 s
    // for the first two.
    next_start_at_ = hooks_.now() + restart_delay(consecutive_failures_);
}

void AgentSupervisor::start_check(const std::optional<platform::ActiveSession>& session) {
    if (!session || agent_) return;
    const auto now = hooks_.now();
    // The epoch value of next_start_at_ means no back-off; any other value holds starts back until
    // that time.
    if (next_start_at_ != Clock::time_point{} && next_start_at_ > now) return;
    try {
        agent_ = start_agent_in_session(*session, authority_, settings_,
                                        [this](std::string_view line) { log(line); });
        // started_at feeds the failure reset in round, where 60 s of running clears the failure
        // count.
        agent_->started_at = now;
        next_start_at_ = {};
        if (hooks_.front_end_changed) hooks_.front_end_changed(session->uid, agent_->process_id);
        last_start_error_.clear();
    } catch (const std::exception& failure) {
        // Every start failure, including a lease refusal, counts toward the back-off; the log
        // reports the delay just computed.
        fail_and_back_off();
        last_start_error_ = failure.what();
        log("agent_start_failed / 共享端启动失败 retry_ms=" +
            std::to_string(restart_delay(consecutive_failures_).count()) +
            " error=" + quoted_log_text(failure.what()));
    }
}

bool AgentSupervisor::remote_uninstall() {
    try {
        if (!hooks_.launch_uninstall_helper) throw std::runtime_error("No uninstall helper.");
        hooks_.launch_uninstall_helper();
        log("remote_uninstall_accepted / 已接受远程卸载请求");
        // STOP_PENDING with an 8 s hint is reported first. The helper then gets uninstall_grace (3
        // s, less if a stop is signalled) before the front end is stopped.
        state_.report(ServiceStatus{.state = ServiceRunState::stop_pending,
                                    .checkpoint = ++checkpoint_,
                                    .wait_hint_ms = 8000});
        state_.stop_event.wait_for(uninstall_grace);
        stop_agent(stop_reason_uninstall);
        return true;
    } catch (const std::exception& failure) {
        log("remote_uninstall_failed / 远程卸载启动失败 detail=" + quoted_log_text(failure.what()));
        // On failure the service reports RUNNING again, and the round goes on as usual.
        state_.report(ServiceStatus{.state = ServiceRunState::running,
                                    .controls_accepted = service_controls_running});
        return false;
    }
}

AgentSupervisor::RoundOutcome AgentSupervisor::round() {
    if (state_.stop_event.is_set()) return RoundOutcome::stop;
    // exchange(false) consumes the request, so one request leads to one attempt even if that
    // attempt fails.
    if (state_.remote_uninstall_requested.exchange(false) && remote_uninstall())
        return RoundOutcome::uninstall;

    const auto session = sessions_.active_session();
    // Pending session events are consumed in a single exchange, so several changes between rounds
    // give one log line and one redisplay.
    if (const std::uint32_t event = state_.pending_session_event.exchange(0); event != 0) {
        log("session_change / 会话状态变化 event=" + std::to_string(event) +
            " active_session=" + (session ? (session->id.empty() ? "-" : session->id) : "none"));
        try {
            authority_.redisplay_pairing_code();
        } catch (const std::exception&) {
            // The code is shown again at the next change or pairing.
        }
    }

    RoundFacts facts;
    facts.session_present = session.has_value();
    platform::ChildWait wait;
    if (agent_) {
        wait = agent_->process.wait_state();
        // Any wait state other than running or exited maps to unknown, which decide_round keeps
        // rather than restarts.
        facts.state = wait.state == platform::ChildWaitState::running  ? AgentProcessState::running
                      : wait.state == platform::ChildWaitState::exited ? AgentProcessState::exited
                                                                       : AgentProcessState::unknown;
        facts.in_other_session = session && !same_session(agent_->session, *session);
    }
    std::optional<std::string> lease;
    try {
        // With a zero margin, any lease still alive counts here, unlike the 5 s margin required to
        // start.
        lease = authority_.current_lease_id(std::chrono::milliseconds(0));
    } catch (const std::exception&) {
        lease.reset();
    }
    facts.lease_present = lease.has_value();
    // A front end without a recorded lease id never counts as having the same lease, so it is
    // restarted.
    facts.same_lease = agent_ && lease && !agent_->lease_id.empty() && *lease == agent_->lease_id;
    const RoundDecision decision = decide_round(facts);

    const auto now = hooks_.now();
    // The reset is checked before acting, so a front end that ran at least 60 s and then exits is
    // started again after only 1 s.
    if (facts.state == AgentProcessState::running && agent_->started_at != Clock::time_point{} &&
        now - agent_->started_at >= failure_reset_after) {
        consecutive_failures_ = 0;
    }
    bool check_start = false;
    // An exited child is always reaped and counted as a failure. It is started again only when
    // decide_round asked for start or restart, and start_check then waits out the back-off just
    // set.
    if (facts.state == AgentProcessState::exited) {
        log("agent_exited / 共享端已退出 share_pid=" + std::to_string(agent_->process_id) +
            " exit_code=" + std::to_string(wait.exit_code));
        stop_agent(stop_reason_exited);
        fail_and_back_off();
        check_start = decision.decision == AgentDecision::start ||
                      decision.decision == AgentDecision::restart;
    } else {
        switch (decision.decision) {
            case AgentDecision::stop:
                // A stop while a lease is present can only mean there is no session. Deliberate
                // stops clear the back-off, so a later start is immediate.
                stop_agent(facts.lease_present ? stop_reason_no_session : stop_reason_no_lease);
                next_start_at_ = {};
                break;
            case AgentDecision::restart:
                stop_agent(decision.lease_changed ? stop_reason_lease_changed
                                                  : stop_reason_session_changed);
                next_start_at_ = {};
                check_start = true;
                break;
            case AgentDecision::start:
                check_start = true;
                break;
            case AgentDecision::keep:
                break;
        }
    }
    if (check_start) start_check(session);

    // RUNNING is reported once, after the first full round.
    if (!running_reported_) {
        state_.report(ServiceStatus{.state = ServiceRunState::running,
                                    .controls_accepted = service_controls_running});
        running_reported_ = true;
    }
    return RoundOutcome::go_on;
}

AgentSupervisor::RoundOutcome AgentSupervisor::run() {
    for (;;) {
        RoundOutcome outcome = round();
        if (outcome == RoundOutcome::go_on) {
            // A wake event ends the wait early for a quicker round. The stop event is checked
            // again afterwards, so a stop during the wait skips another round.
            state_.wake_event.wait_for(supervision_round_wait);
            if (state_.stop_event.is_set()) outcome = RoundOutcome::stop;
        }
        // Uninstall returns without reporting here, because remote_uninstall already reported
        // STOP_PENDING and stopped the front end.
        if (outcome == RoundOutcome::uninstall) return outcome;
        if (outcome == RoundOutcome::stop) {
            state_.report(ServiceStatus{.state = ServiceRunState::stop_pending,
                                        .checkpoint = ++checkpoint_,
                                        .wait_hint_ms = 5000});
            stop_agent(stop_reason_service_stop);
            return outcome;
        }
    }
}

}  // namespace brenmarlow::agent_service
