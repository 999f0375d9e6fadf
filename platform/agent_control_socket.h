#pragma once
// The agent control socket: how a local program asks the agent service for its state or for
// the uninstall of the agent. Both ends are defined here.
//
// An AF_UNIX SOCK_SEQPACKET socket named agent-control.sock in the machine runtime folder
// (/run/brenmarlow, or <data>/run when $BRENMARLOW_PROGRAM_DATA relocates the machine folder);
// $BRENMARLOW_AGENT_CONTROL_SOCKET names another path, and the service passes the one it serves
// to its front end that way. One connection carries one request datagram and one answer
// datagram, big-endian:
//   request: "BMAC", version 1 (16 bits), code (16 bits)                 8 bytes
//   answer:  code (16 bits, the request's), result (32 bits)             6 bytes
// Code 1 (status) answers the agent's state with the service-manager numbers (1 stopped, 2 start
// pending, 3 stop pending, 4 running); code 2 answers the authorization coordinator's state, to
// root only; code 128 (uninstall) answers 0 (accepted) or 1061 (cannot accept now); every other
// code answers 120 (not supported).
// The socket file exists while the agent is installed; a refused connection means the agent is
// installed but not running. Each end checks the other: the requester demands a server owned
// by root, the agent answers only callers is_allowed_agent_control_caller admits.
//
// Threading: the functions keep no state and are safe from any thread. An AgentControlListener
// is served by one thread at a time (its owner joins that thread before destroying it); wake is
// safe from any thread. It holds no mutex: the held connections belong to the serving thread.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brenmarlow::platform {

inline constexpr char agent_control_socket_name[] = "agent-control.sock";
inline constexpr char agent_control_socket_variable[] = "BRENMARLOW_AGENT_CONTROL_SOCKET";

inline constexpr std::uint16_t agent_control_version = 1;
inline constexpr std::uint16_t agent_control_status_code = 1;
inline constexpr std::uint16_t agent_control_authorization_code = 2;
inline constexpr std::uint16_t agent_control_uninstall_code = 128;

inline constexpr std::uint32_t agent_state_stopped = 1;
inline constexpr std::uint32_t agent_state_start_pending = 2;
inline constexpr std::uint32_t agent_state_stop_pending = 3;
inline constexpr std::uint32_t agent_state_running = 4;
inline constexpr std::uint32_t agent_control_accepted = 0;
inline constexpr std::uint32_t agent_control_cannot_accept = 1061;
inline constexpr std::uint32_t agent_control_not_supported = 120;

inline constexpr std::size_t agent_control_request_bytes = 8;
inline constexpr std::size_t agent_control_answer_bytes = 6;
inline constexpr std::chrono::milliseconds agent_control_exchange_timeout{1000};

// $BRENMARLOW_AGENT_CONTROL_SOCKET when set and not empty, else agent-control.sock in the
// machine runtime folder (which throws std::runtime_error for an unusable
// $BRENMARLOW_PROGRAM_DATA, see data_directories.h).
std::string agent_control_socket_path();

std::array<std::uint8_t, agent_control_request_bytes> encode_agent_control_request(
    std::uint16_t code);
// The code of a well-formed version-1 request; nothing for anything else.
std::optional<std::uint16_t> decode_agent_control_request(std::span<const std::uint8_t> bytes);

struct AgentControlAnswer {
    std::uint16_t code = 0;
    std::uint32_t result = 0;
};
std::array<std::uint8_t, agent_control_answer_bytes> encode_agent_control_answer(
    AgentControlAnswer answer);
std::optional<AgentControlAnswer> decode_agent_control_answer(std::span<const std::uint8_t> bytes);

// The requesting end: one request and its answer within `timeout`. Returns the result; throws
// std::system_error with the errno of the failing step: the connect errors as they come
// (ENOENT no socket file, ECONNREFUSED agent not running, ...), EPERM when the server's
// SO_PEERCRED uid is not `required_server_uid`, ETIMEDOUT past the time-out, ECONNRESET when
// the agent closed without answering, EPROTO for a malformed answer or one for another code.
std::uint32_t agent_control_exchange(
    const std::string& path, std::uint16_t code, uid_t required_server_uid = 0,
    std::chrono::milliseconds timeout = agent_control_exchange_timeout);

struct AgentControlCaller {
    uid_t uid = 0;
    pid_t pid = 0;
};

// Which callers the agent answers: root; or the user of the session whose front end the agent
// runs (`front_end_pid`), when the caller is that front end or descends from it. `parent_of`
// gives a process's parent, 0 when unknown; the walk stops at pid 1 and after 64 steps.
bool is_allowed_agent_control_caller(AgentControlCaller caller, uid_t session_uid,
                                     pid_t front_end_pid,
                                     const std::function<pid_t(pid_t)>& parent_of);
// A process's parent from /proc/<pid>/stat; 0 when unknown.
pid_t parent_process_of(pid_t pid);

// How many connections the serving end holds while it waits for their requests. A caller that
// sends nothing keeps its place only until its deadline, and one uid holds at most
// `places_per_uid` places; the callers other than root together leave `places_per_uid` places
// free, so root always finds one.
struct AgentControlLimits {
    std::size_t places = 64;
    std::size_t places_per_uid = 16;
    std::chrono::milliseconds request_timeout = agent_control_exchange_timeout;
    // The clock of the deadlines; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The serving end: a listening socket at a path (a leftover socket file there is replaced), and
// the connections it holds until each sends its request or reaches its deadline.
class AgentControlListener {
  public:
    // Throws std::system_error naming the failing step; mode is the socket file's mode and
    // `group`, when given, its group (the caller check keeps strangers out in any case).
    explicit AgentControlListener(std::string path, mode_t mode = 0666,
                                  std::optional<gid_t> group = std::nullopt,
                                  AgentControlLimits limits = {});
    ~AgentControlListener();
    AgentControlListener(const AgentControlListener&) = delete;
    AgentControlListener& operator=(const AgentControlListener&) = delete;

    const std::string& path() const { return path_; }

    // The answer to a request; nothing closes the connection unanswered.
    using Handler =
        std::function<std::optional<std::uint32_t>(std::uint16_t code, AgentControlCaller caller)>;
    // One round: waits up to `wait` (less when a deadline comes first) until a connection or a
    // request arrives or wake is called, then accepts the waiting connections (a bounded number
    // a round), answers the requests that came and closes the connections past their deadline.
    // A caller `allowed` refuses, or one without a place, is closed without an answer, a
    // malformed request likewise. Codes other than status, authorization status and uninstall
    // are answered 120 without asking the handler.
    void serve(const Handler& handler, const std::function<bool(AgentControlCaller)>& allowed,
               std::chrono::milliseconds wait);
    // Ends the current or next serve's wait at once.
    void wake();

  private:
    struct Held {
        int descriptor;
        AgentControlCaller caller;
        std::chrono::steady_clock::time_point deadline;
    };
    std::chrono::steady_clock::time_point now() const;
    bool has_place(uid_t uid) const;
    void accept_waiting(const Handler& handler,
                        const std::function<bool(AgentControlCaller)>& allowed);
    // False while the connection's request is still to come.
    bool answer(const Held& held, const Handler& handler);

    std::string path_;
    AgentControlLimits limits_;
    int descriptor_ = -1;
    int wake_descriptor_ = -1;
    std::vector<Held> held_;
};

}  // namespace brenmarlow::platform
