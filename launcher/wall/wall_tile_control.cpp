/*
 * Carries remote-control requests, input events and Agent commands between the window thread and
 * the tile's connection thread through the session's mutex-guarded state. The window side
 * (request_remote_control, queue_input, take_agent_command) records what is wanted, updates the
 * view texts and wakes the tile thread. The tile thread drains that work with take_control_work
 * and begin_agent_command, sends it, and feeds the host's input_control and agent_control answers
 * back through set_control_state and set_command_state. Control state 3 is the granted state that
 * input and command sending both require, and a command asked for before a grant waits as
 * command_pending_ until one arrives. Each change of view state ends in notify_frame so the window
 * redraws.
 */
#include "launcher/wall/wall_tile_control.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "launcher/wall/relay_frame_reader.h"
#include "launcher/wall/wall_tile_connection.h"
#include "protocol/control.h"

namespace brenmarlow::launcher {

namespace {

using protocol::MessageType;

// Starts at 1 and only grows; relaxed ordering is enough because only the uniqueness of each
// fetched value matters, not its order against other memory.
std::atomic<std::uint64_t> control_request_counter{1};

constexpr std::u16string_view requesting_text = u"正在申请控制权 / Requesting remote control";
constexpr std::u16string_view send_failed_prefix =
    u"远程指令发送失败 / Could not send Agent command: ";

// Releases are the only events queue_input still accepts past the queue limit, up to
// wall_input_release_overflow more, when no queued move can be dropped to make room.
bool is_release(client::ViewerInputEventType type) {
    return type == client::ViewerInputEventType::button_up ||
           type == client::ViewerInputEventType::key_up;
}

}  // namespace

// Unique within the process across all tiles: the first call yields "screen-wall-1", the next
// "screen-wall-2".
std::string next_control_request_id() {
    return "screen-wall-" +
           std::to_string(control_request_counter.fetch_add(1, std::memory_order_relaxed));
}

// ---- session halves: control ----

bool ScreenWallSession::request_remote_control() {
    // Returns true only when control is already granted (state 3); otherwise it re-arms a request
    // for the tile thread and returns false while the request is under way.
    bool changed = false;
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        // A stopping session takes no new request and leaves the view unchanged.
        if (stopping_) {
            return false;
        }
        control_wanted_ = true;
        granted = view_.control_state == 3;
        if (!granted) {
            // Clearing the sent flag lets take_control_work emit a fresh request even when an
            // earlier one went out unanswered.
            control_request_due_ = true;
            control_request_sent_ = false;
            view_.control_state = 2;
            view_.control_text = std::u16string(requesting_text);
            changed = true;
        }
    }
    // Waking and redrawing happen after the lock is released, outside the mutex.
    if (changed) {
        wake_tile_thread();
        notify_frame();
    }
    return granted;
}

bool ScreenWallSession::queue_input(const client::ViewerInputEvent& event) {
    // The event is formatted before the lock is taken, keeping the window thread's critical
    // section short.
    QueuedWallInput input{event.type == client::ViewerInputEventType::move, is_release(event.type),
                          client::format_viewer_input_event(event)};
    std::lock_guard lock(mutex_);
    // Input is accepted only on a live connection with control granted; set_control_state empties
    // the queue whenever the state becomes anything other than 3.
    if (stopping_ || !view_.connected || view_.control_state != 3) {
        return false;
    }
    // Consecutive moves coalesce: a move behind a queued move replaces that entry's text, so only
    // the latest pointer position is sent and the queue does not grow.
    if (input.is_move && !input_queue_.empty() && input_queue_.back().is_move) {
        input_queue_.back().text = std::move(input.text);
        wake_tile_thread();
        return true;
    }
    // At the limit a new move is refused, and any other event evicts the oldest queued move. With
    // no move to evict, a release may still go in until the queue holds the limit plus
    // wall_input_release_overflow, and anything else is refused.
    if (input_queue_.size() >= wall_input_queue_limit) {
        if (input.is_move) {
            return false;
        }
        const auto oldest_move = std::find_if(input_queue_.begin(), input_queue_.end(),
                                              [](const QueuedWallInput& q) { return q.is_move; });
        if (oldest_move != input_queue_.end()) {
            input_queue_.erase(oldest_move);
        } else if (!input.is_release ||
                   input_queue_.size() >= wall_input_queue_limit + wall_input_release_overflow) {
            return false;
        }
    }
    input_queue_.push_back(std::move(input));
    wake_tile_thread();
    return true;
}

std::size_t ScreenWallSession::queued_input_count() const {
    std::lock_guard lock(mutex_);
    return input_queue_.size();
}

// Runs on the tile thread each pass: hands out at most one control request (due and not yet sent)
// and at most wall_input_per_pass events, oldest first, leaving the rest for later passes.
TileControlWork ScreenWallSession::take_control_work() {
    TileControlWork work;
    std::lock_guard lock(mutex_);
    if (control_request_due_ && !control_request_sent_) {
        control_request_due_ = false;
        // The sent flag keeps the request from going out twice until a state change or a new
        // request re-arms it.
        control_request_sent_ = true;
        work.send_request = true;
    }
    const std::size_t count = std::min(input_queue_.size(), wall_input_per_pass);
    work.events.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        work.events.push_back(std::move(input_queue_.front().text));
        input_queue_.pop_front();
    }
    return work;
}

// Applies the host's answer, and any answer drops a request still due. State 4 (denied or revoked)
// stops wanting control, fails a command still waiting for authorization and drops queued input;
// state 3 moves a waiting command to sending, for begin_agent_command to send; every other state
// drops queued input too.
void ScreenWallSession::set_control_state(std::uint32_t state, std::u16string text) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        view_.control_state = state;
        view_.control_text = std::move(text);
        control_request_due_ = false;
        control_request_sent_ = false;
        if (state == 4) {
            control_wanted_ = false;
            if (view_.command_state == 1) {
                command_pending_ = false;
                command_action_.clear();
                command_request_id_.clear();
                view_.command_state = 4;
                view_.command_text =
                    u"未获得控制授权，未执行指令 / Control authorization was denied; the command "
                    u"was not started.";
            }
            input_queue_.clear();
        } else if (state == 3) {
            if (view_.command_state == 1) {
                view_.command_state = 2;
                view_.command_text =
                    u"已获得授权，正在下发指令 / Authorized; sending Agent command";
            }
        } else {
            input_queue_.clear();
        }
    }
    notify_frame();
}

// ---- session halves: commands ----

bool ScreenWallSession::take_agent_command(std::string action) {
    // The label is built before locking, so the lookup and widening stay outside the mutex.
    const std::u16string label = agent_command_label(action);
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !view_.connected) {
            return false;
        }
        // One command at a time: a command waiting for authorization (1) or being sent (2) makes a
        // new one refused.
        if (view_.command_state == 1 || view_.command_state == 2) {
            return false;
        }
        // This id is what running_command_action later matches against the host's answer.
        command_request_id_ = next_wall_request_id(action);
        command_action_ = std::move(action);
        command_pending_ = true;
        // With control already granted the command is marked sending and begin_agent_command picks
        // it up on the next tile pass; otherwise it first asks for control the way
        // request_remote_control does and waits in state 1.
        if (view_.control_state == 3) {
            view_.command_state = 2;
            view_.command_text = u"正在下发 / Sending: " + label;
        } else {
            control_wanted_ = true;
            control_request_due_ = true;
            control_request_sent_ = false;
            view_.control_state = 2;
            view_.control_text =
                u"正在申请执行指令所需的控制权 / Requesting control for Agent command";
            view_.command_state = 1;
            view_.command_text = u"等待远程控制授权 / Waiting for remote control authorization";
        }
    }
    wake_tile_thread();
    notify_frame();
    return true;
}

// Releases the pending command only while control is granted; clearing command_pending_ makes it
// go out once, while the id and action stay set until a result ends the command.
std::optional<TileCommandWork> ScreenWallSession::begin_agent_command() {
    TileCommandWork work;
    {
        std::lock_guard lock(mutex_);
        if (!command_pending_ || view_.control_state != 3) {
            return std::nullopt;
        }
        command_pending_ = false;
        work.action = command_action_;
        work.request_id = command_request_id_;
        view_.command_state = 2;
        view_.command_text = u"正在下发 / Sending: " + agent_command_label(work.action);
    }
    notify_frame();
    return work;
}

std::optional<std::string> ScreenWallSession::running_command_action(
    std::string_view request_id) const {
    std::lock_guard lock(mutex_);
    // An empty id never matches, so an answer arriving after the command was ended is ignored.
    if (command_request_id_.empty() || command_request_id_ != request_id) {
        return std::nullopt;
    }
    return command_action_;
}

void ScreenWallSession::set_command_state(std::uint32_t state, std::u16string text) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        view_.command_state = state;
        view_.command_text = std::move(text);
        // An accepted uninstall also gives up control: queued input is dropped and the control
        // state goes to 0 with the uninstalling text.
        if (state == 3 && command_action_ == "uninstall") {
            control_wanted_ = false;
            control_request_due_ = false;
            control_request_sent_ = false;
            input_queue_.clear();
            view_.control_state = 0;
            view_.control_text = u"被控端正在卸载 / Agent is uninstalling";
        }
        // States 3 and 4 end the command and clear its id, so later answers for it are dropped.
        if (state == 3 || state == 4) {
            command_pending_ = false;
            command_action_.clear();
            command_request_id_.clear();
        }
    }
    notify_frame();
}

void ScreenWallSession::fail_unanswered_command() {
    bool sent = false;
    {
        std::lock_guard lock(mutex_);
        // Still pending means not yet sent: it goes out after the next grant instead.
        sent = !stopping_ && view_.command_state == 2 && !command_pending_ &&
               !command_request_id_.empty();
    }
    // set_command_state is called only after the lock above is released, because it takes the same
    // mutex itself.
    if (sent) {
        set_command_state(
            4, std::u16string(send_failed_prefix) + u"connection lost before the result arrived.");
    }
}

// ---- window thread ----

bool request_remote_control(ScreenWallSession& session) { return session.request_remote_control(); }

bool queue_wall_input(ScreenWallSession& session, const client::ViewerInputEvent& event) {
    return session.queue_input(event);
}

// Known actions get a bilingual label; any other action string is shown as itself, widened.
std::u16string agent_command_label(std::string_view action) {
    static constexpr std::pair<std::string_view, std::u16string_view> labels[] = {
        {"uninstall", u"卸载被控端 / Uninstall Agent"},
        {"show-desktop", u"显示桌面 / Show desktop"},
        {"task-view", u"任务视图 / Task view"},
        {"task-manager", u"任务管理器 / Task Manager"},
        {"open-settings", u"打开设置 / Open Settings"},
        {"lock", u"锁定 / Lock"},
        {"logoff", u"注销 / Sign out"},
        {"restart", u"重启 / Restart"},
        {"shutdown", u"关机 / Shut down"},
    };
    for (const auto& [id, label] : labels) {
        if (id == action) {
            return std::u16string(label);
        }
    }
    return widen_ascii_lossy(action);
}

// Maps the relay's agent-control error codes to operator text; an unknown code is shown verbatim
// after a generic rejection prefix.
std::u16string agent_command_error_text(std::string_view code) {
    static constexpr std::u16string_view replaced =
        u"控制会话已变更，请重新选择设备后再试 / The control session changed; select the device "
        u"and try again.";
    if (code == "agent_control_not_authorized") {
        return u"当前会话未获得远程控制授权，未执行指令 / Remote control is not authorized; the "
               u"command was not started.";
    }
    // Both codes mean the control session this viewer holds is no longer current, so they share
    // one message.
    if (code == "agent_control_session_replaced" ||
        code == "agent_control_viewer_session_not_current") {
        return std::u16string(replaced);
    }
    if (code == "agent_control_host_upgrade_required") {
        return u"当前被控端版本过旧，未执行指令；请用新版控制端重新生成安装包并覆盖安装后再试 / "
               u"The "
               u"Agent is too old for this command. Reinstall it with a package generated by the "
               u"new Control app, then try again.";
    }
    return u"远程指令被服务器拒绝 / Agent command rejected: " + widen_ascii_lossy(code);
}

bool send_agent_command(ScreenWallSession& session, std::string_view action) {
    // Only actions protocol::is_agent_control_action accepts are queued; anything else is refused
    // before the session is touched.
    if (!protocol::is_agent_control_action(action)) {
        return false;
    }
    return session.take_agent_command(std::string(action));
}

// ---- tile thread ----

void send_control_request_and_input(ScreenWallSession& session,
                                    const ScreenWallViewerConfig& config, const TileSend& send) {
    // Work is taken under the session lock in one step, then sent outside it, so a slow send never
    // holds the mutex the window thread needs.
    const TileControlWork work = session.take_control_work();
    if (work.send_request) {
        const std::string payload = protocol::encode_input_control(
            "request", config.target_id, config.viewer_id, next_control_request_id(), "");
        send(MessageType::input_control, protocol::as_bytes(payload));
    }
    // Events go out in queue order, each as its own input frame.
    for (const std::string& text : work.events) {
        send(MessageType::input, protocol::as_bytes(text));
    }
}

void handle_input_control(const ScreenWallViewerConfig& config, ScreenWallSession& session,
                          protocol::ByteView payload) {
    try {
        const protocol::InputControl control = protocol::decode_input_control(payload);
        // Answers meant for another host or viewer are ignored.
        if (control.host != config.target_id || control.viewer != config.viewer_id) {
            return;
        }
        // A grant counts only with a non-empty viewer session id; an empty one, like any unknown
        // action, changes nothing.
        if (control.action == "grant" && !control.viewer_session_id.empty()) {
            session.set_control_state(3, u"已获得远程控制权 / Remote control granted");
        } else if (control.action == "deny") {
            session.set_control_state(4, u"远程控制申请被拒绝 / Remote control denied");
        } else if (control.action == "revoke") {
            session.set_control_state(4, u"远程控制权已撤销 / Remote control revoked");
        }
    } catch (const std::exception& error) {
        // An answer that fails to decode is treated as state 4, which also drops queued input and
        // fails a command waiting for authorization.
        session.set_control_state(
            4, u"控制授权响应无效 / Invalid control response: " + widen_ascii_lossy(error.what()));
    }
}

void start_agent_command(ScreenWallSession& session, const ScreenWallViewerConfig& config,
                         const TileSend& send) {
    const std::optional<TileCommandWork> work = session.begin_agent_command();
    // Nothing is sent until a command is pending and control is granted.
    if (!work) {
        return;
    }
    try {
        const std::string payload = protocol::encode_agent_control(
            work->action, config.target_id, config.viewer_id, work->request_id, "", "");
        send(MessageType::agent_control, protocol::as_bytes(payload));
    } catch (const std::exception& error) {
        // set_command_state(4) clears the command before the exception goes on, so it is not sent
        // again after a reconnect.
        session.set_command_state(
            4, std::u16string(send_failed_prefix) + widen_ascii_lossy(error.what()));
        throw;
    }
}

void handle_agent_control_result(ScreenWallSession& session, const ScreenWallViewerConfig& config,
                                 protocol::ByteView payload) {
    try {
        const protocol::AgentControl result = protocol::decode_agent_control(payload);
        if (result.host != config.target_id || result.viewer != config.viewer_id) {
            return;
        }
        // Only an answer whose request id matches the running command counts; stale or unknown ids
        // are dropped.
        const std::optional<std::string> action = session.running_command_action(result.request_id);
        if (!action) {
            return;
        }
        const std::u16string label = agent_command_label(*action);
        // "accepted" ends the command as state 3 (an uninstall also gives up control in
        // set_command_state), "failed" ends it as state 4 with the host's detail, and other
        // actions leave it running.
        if (result.action == "accepted") {
            session.set_command_state(
                3, *action == "uninstall"
                       ? u"被控端已开始卸载，设备将离线 / Agent uninstall started; the device will "
                         u"go offline."
                       : label + u"：指令已接受 / Command accepted");
        } else if (result.action == "failed") {
            session.set_command_state(
                4, label + u"：执行失败 / Command failed: " + widen_ascii_lossy(result.detail));
        }
    } catch (const std::exception& error) {
        // An undecodable answer fails whatever command is current, since its request id cannot be
        // checked.
        session.set_command_state(4, u"远程指令回执无效 / Invalid Agent command response: " +
                                         widen_ascii_lossy(error.what()));
    }
}

}  // namespace brenmarlow::launcher
