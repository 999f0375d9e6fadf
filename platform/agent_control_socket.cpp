/*
 * Implements both ends of the agent control exchange over an AF_UNIX SOCK_SEQPACKET socket, plus
 * the codecs for its big-endian 8-byte request and 6-byte answer frames. The requester,
 * agent_control_exchange, connects, checks the server's SO_PEERCRED uid, sends one request and
 * waits for one answer, resetting the socket time-out before each step from a single overall
 * deadline. The listener owns a non-blocking listening socket, an eventfd for wake, and the
 * accepted connections still waiting for their request. Each serve round polls all of them,
 * answers held connections whose request arrived, accepts new callers under a per-uid and total
 * quota (answering at once when the request is already there), and closes held connections past
 * their deadline.
 */
#include "platform/agent_control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/data_directories.h"
#include "platform/process_stat.h"
#include "protocol/wait_time.h"

namespace brenmarlow::platform {
namespace {

// Leads every request; decode_agent_control_request rejects any frame whose first four bytes
// differ.
constexpr std::array<std::uint8_t, 4> request_magic = {'B', 'M', 'A', 'C'};
// Bounded, so that the held connections' requests are read between bursts of connects.
constexpr int accepts_per_round = 64;

// The generic category lets callers compare the code with std::errc values; `step` becomes the
// exception's message.
[[noreturn]] void fail(int code, const std::string& step) {
    throw std::system_error(code, std::generic_category(), step);
}

// Closes on every path out of a function.
class Descriptor {
  public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }
    int release() { return std::exchange(descriptor_, -1); }

  private:
    int descriptor_;
};

// sun_path needs room for a terminating NUL, which the zero-initialized address supplies, so the
// longest accepted path is one byte shorter than sun_path. An empty path is refused with the same
// ENAMETOOLONG.
sockaddr_un socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        fail(ENAMETOOLONG, "agent control socket path");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

void set_timeout(int descriptor, int option, std::chrono::milliseconds left) {
    // A zero timeval turns the socket time-out off and would block without limit, so an exhausted
    // budget is clamped to 1 ms instead.
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    timeval value{};
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    value.tv_sec = static_cast<time_t>(left.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((left.count() % 1000) * 1000);
    if (::setsockopt(descriptor, SOL_SOCKET, option, &value, sizeof value) != 0) {
        fail(errno, "agent control socket time-out");
    }
}

// A blocked call that ran out of its socket time-out reports ETIMEDOUT.
int timed_errno(int code) { return code == EAGAIN || code == EWOULDBLOCK ? ETIMEDOUT : code; }

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::milliseconds(
        protocol::wait_ms_until(deadline, std::chrono::steady_clock::now()));
}

// Nothing when getsockopt fails or fills fewer bytes than a ucred, so callers never read partly
// filled credentials.
std::optional<ucred> peer_credentials(int descriptor) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return std::nullopt;
    }
    return credentials;
}

}  // namespace

// An empty variable counts as unset; the fallback can throw std::runtime_error from
// machine_runtime_directory.
std::string agent_control_socket_path() {
    const char* value = std::getenv(agent_control_socket_variable);
    if (value != nullptr && *value != '\0') return value;
    return (machine_runtime_directory() / agent_control_socket_name).string();
}

// Bytes 0-3 magic, 4-5 version, 6-7 code, high byte first: code 128 ends in 0x00 0x80.
std::array<std::uint8_t, agent_control_request_bytes> encode_agent_control_request(
    std::uint16_t code) {
    return {request_magic[0],
            request_magic[1],
            request_magic[2],
            request_magic[3],
            static_cast<std::uint8_t>(agent_control_version >> 8),
            static_cast<std::uint8_t>(agent_control_version & 0xFF),
            static_cast<std::uint8_t>(code >> 8),
            static_cast<std::uint8_t>(code & 0xFF)};
}

std::optional<std::uint16_t> decode_agent_control_request(std::span<const std::uint8_t> bytes) {
    // Size and magic are checked first so indexing bytes 4 to 7 stays in range. Any code value
    // passes; the listener decides which it answers.
    if (bytes.size() != agent_control_request_bytes ||
        !std::equal(request_magic.begin(), request_magic.end(), bytes.begin())) {
        return std::nullopt;
    }
    const auto version = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    if (version != agent_control_version) return std::nullopt;
    return static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
}

std::array<std::uint8_t, agent_control_answer_bytes> encode_agent_control_answer(
    AgentControlAnswer answer) {
    // Code 1 with result 1061 (0x425) encodes as 00 01 00 00 04 25.
    return {static_cast<std::uint8_t>(answer.code >> 8),
            static_cast<std::uint8_t>(answer.code & 0xFF),
            static_cast<std::uint8_t>(answer.result >> 24),
            static_cast<std::uint8_t>((answer.result >> 16) & 0xFF),
            static_cast<std::uint8_t>((answer.result >> 8) & 0xFF),
            static_cast<std::uint8_t>(answer.result & 0xFF)};
}

std::optional<AgentControlAnswer> decode_agent_control_answer(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != agent_control_answer_bytes) return std::nullopt;
    AgentControlAnswer answer;
    answer.code = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    // Each byte is widened to uint32 before shifting so the top byte never shifts into the sign
    // bit of an int.
    answer.result = (static_cast<std::uint32_t>(bytes[2]) << 24) |
                    (static_cast<std::uint32_t>(bytes[3]) << 16) |
                    (static_cast<std::uint32_t>(bytes[4]) << 8) | bytes[5];
    return answer;
}

std::uint32_t agent_control_exchange(const std::string& path, std::uint16_t code,
                                     uid_t required_server_uid, std::chrono::milliseconds timeout) {
    // One deadline for connect, send and receive together, so the whole exchange never exceeds
    // `timeout`.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const sockaddr_un address = socket_address(path);
    // Descriptor closes the socket when any later step throws.
    Descriptor socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) fail(errno, "agent control socket");
    // A Unix connect waits on a full backlog under the send time-out.
    set_timeout(socket.get(), SO_SNDTIMEO, left_until(deadline));
    int result = -1;
    do {
        result =
            ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    // A connect that ran out its send time-out on a full backlog reports EAGAIN, mapped here to
    // ETIMEDOUT.
    if (result != 0) fail(timed_errno(errno), "connect " + path);

    // The uid is checked before anything is sent, so a request never reaches a server owned by
    // another uid.
    const std::optional<ucred> server = peer_credentials(socket.get());
    // EPROTO when getsockopt succeeded with a short length and left errno at zero.
    if (!server) fail(errno != 0 ? errno : EPROTO, "agent control server credentials");
    if (server->uid != required_server_uid) fail(EPERM, "agent control server owner");

    const auto request = encode_agent_control_request(code);
    // The send gets only what the connect left of the budget.
    set_timeout(socket.get(), SO_SNDTIMEO, left_until(deadline));
    ssize_t sent = -1;
    do {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
        // process.
        sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // An agent that closed before reading refused to answer, as one that closes after.
    if (sent < 0 && errno == EPIPE) fail(ECONNRESET, "send agent control request");
    if (sent < 0) fail(timed_errno(errno), "send agent control request");

    // Larger than an answer; with MSG_TRUNC recv returns the datagram's full length, so an
    // oversized answer is caught below rather than silently cut.
    std::array<std::uint8_t, 64> buffer{};
    ssize_t received = -1;
    do {
        const auto left = left_until(deadline);
        // Each EINTR retry recomputes the remaining time and gives up once none is left.
        if (left.count() <= 0) fail(ETIMEDOUT, "receive agent control answer");
        set_timeout(socket.get(), SO_RCVTIMEO, left);
        received = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) fail(timed_errno(errno), "receive agent control answer");
    // A zero-length read is the agent closing the connection without answering.
    if (received == 0) fail(ECONNRESET, "receive agent control answer");
    if (static_cast<std::size_t>(received) > buffer.size()) {
        fail(EPROTO, "agent control answer");
    }
    const auto answer = decode_agent_control_answer(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(received)));
    // An answer echoing another code counts as malformed.
    if (!answer || answer->code != code) fail(EPROTO, "agent control answer");
    return answer->result;
}

bool is_allowed_agent_control_caller(AgentControlCaller caller, uid_t session_uid,
                                     pid_t front_end_pid,
                                     const std::function<pid_t(pid_t)>& parent_of) {
    if (caller.uid == 0) return true;
    // A front_end_pid of 1 or less means no front end, so only root gets through.
    if (caller.uid != session_uid || front_end_pid <= 1) return false;
    pid_t pid = caller.pid;
    // Walks up at most 64 ancestors; parent_of returning 0 ends the walk through `pid > 1`. The
    // caller itself matches at step 0; caller 500 with parent 400 matches front end 400 at step 1.
    for (int step = 0; step < 64 && pid > 1; ++step) {
        if (pid == front_end_pid) return true;
        pid = parent_of(pid);
    }
    return false;
}

// Unreadable stat data (such as a process that has exited) yields 0, which ends the walk in
// is_allowed_agent_control_caller.
pid_t parent_process_of(pid_t pid) {
    const auto stat = read_process_stat(pid);
    return stat && stat->parent > 0 ? stat->parent : 0;
}

AgentControlListener::AgentControlListener(std::string path, mode_t mode,
                                           std::optional<gid_t> group, AgentControlLimits limits)
    : path_(std::move(path)), limits_(std::move(limits)) {
    const sockaddr_un address = socket_address(path_);
    // Non-blocking so draining it in serve never blocks when the counter is already zero.
    wake_descriptor_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_descriptor_ < 0) fail(errno, "agent control wake event");
    // Non-blocking so accept_waiting ends on EAGAIN when the queue is empty instead of stalling
    // the loop.
    descriptor_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor_ < 0) {
        // errno is saved before close can change it; the constructor closes by hand because a
        // throwing constructor never runs the destructor.
        const int code = errno;
        ::close(wake_descriptor_);
        fail(code, "agent control socket");
    }
    struct stat existing {};
    // lstat does not follow links, so only a leftover socket is unlinked; any other file stays and
    // makes bind fail.
    if (::lstat(path_.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        ::unlink(path_.c_str());
    }
    // A full backlog makes callers wait in connect; the kernel caps it at somaxconn.
    if (::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (group && ::chown(path_.c_str(), static_cast<uid_t>(-1), *group) != 0) ||
        ::chmod(path_.c_str(), mode) != 0 || ::listen(descriptor_, SOMAXCONN) != 0) {
        const int code = errno;
        ::close(descriptor_);
        ::close(wake_descriptor_);
        fail(code, "listen " + path_);
    }
}

// Every held connection is closed; requesters waiting on one see it close without an answer.
AgentControlListener::~AgentControlListener() {
    for (const Held& held : held_) ::close(held.descriptor);
    // The socket file stays: it tells requesters the agent is installed but not running.
    ::close(descriptor_);
    ::close(wake_descriptor_);
}

std::chrono::steady_clock::time_point AgentControlListener::now() const {
    // The clock can be injected through the limits so deadlines can be driven without real time.
    return limits_.now ? limits_.now() : std::chrono::steady_clock::now();
}

// With 64 places and 16 per uid, a non-root uid fits while the non-root total plus 16 stays below
// 64, so non-root callers hold at most 48 together and root keeps 16. The per-uid cap applies to
// root as well.
bool AgentControlListener::has_place(uid_t uid) const {
    std::size_t mine = 0;
    std::size_t not_root = 0;
    for (const Held& held : held_) {
        if (held.caller.uid == uid) ++mine;
        if (held.caller.uid != 0) ++not_root;
    }
    if (mine >= limits_.places_per_uid) return false;
    if (uid == 0) return held_.size() < limits_.places;
    return not_root + limits_.places_per_uid < limits_.places;
}

void AgentControlListener::accept_waiting(const Handler& handler,
                                          const std::function<bool(AgentControlCaller)>& allowed) {
    // At most accepts_per_round connections per call; EINTR and ECONNABORTED retry but still use a
    // round, and any other error, EAGAIN on an empty queue included, ends the call.
    for (int round = 0; round < accepts_per_round; ++round) {
        const int accepted = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Every `continue` below drops this guard and closes the connection unanswered; only
        // release hands it to held_.
        Descriptor connection(accepted);
        const std::optional<ucred> credentials = peer_credentials(accepted);
        if (!credentials || !has_place(credentials->uid)) continue;
        const AgentControlCaller caller{credentials->uid, credentials->pid};
        if (!allowed(caller)) continue;
        // The deadline starts at accept time, on the listener's clock.
        const Held held{accepted, caller, now() + limits_.request_timeout};
        // Most callers send their request right after connecting.
        if (answer(held, handler)) continue;
        // held_ now owns the descriptor, closed later by serve or the destructor.
        held_.push_back(held);
        connection.release();
    }
}

// True means the connection is finished and the caller closes it: answered, malformed, closed by
// the peer or refused by the handler. False only while no datagram has arrived.
bool AgentControlListener::answer(const Held& held, const Handler& handler) {
    std::array<std::uint8_t, 64> buffer{};
    ssize_t received = -1;
    do {
        received = ::recv(held.descriptor, buffer.data(), buffer.size(), MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // Zero is the peer closing; with MSG_TRUNC a length above the buffer marks an oversized
    // datagram, answered with nothing.
    if (received <= 0 || static_cast<std::size_t>(received) > buffer.size()) return true;
    const auto code = decode_agent_control_request(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(received)));
    if (!code) return true;
    // The handler is consulted only for the three known codes; any other well-formed code gets 120
    // directly.
    const std::optional<std::uint32_t> result =
        (*code == agent_control_status_code || *code == agent_control_authorization_code ||
         *code == agent_control_uninstall_code)
            ? handler(*code, held.caller)
            : agent_control_not_supported;
    // A handler returning nothing closes the connection unanswered.
    if (!result) return true;
    // The first datagram on a fresh connection: the send buffer has room, nothing blocks.
    const auto answer = encode_agent_control_answer({*code, *result});
    ::send(held.descriptor, answer.data(), answer.size(), MSG_NOSIGNAL);
    return true;
}

void AgentControlListener::serve(const Handler& handler,
                                 const std::function<bool(AgentControlCaller)>& allowed,
                                 std::chrono::milliseconds wait) {
    // The wait shrinks to the nearest held deadline so an expired connection is closed on time.
    int timeout_ms = protocol::wait_ms_for(wait);
    const auto started = now();
    for (const Held& held : held_) {
        timeout_ms = std::min(timeout_ms, protocol::wait_ms_until(held.deadline, started));
    }
    // Index 0 is the wake event, 1 the listener, and from 2 the held connections in held_ order.
    std::vector<pollfd> watched;
    watched.reserve(held_.size() + 2);
    watched.push_back({wake_descriptor_, POLLIN, 0});
    watched.push_back({descriptor_, POLLIN, 0});
    for (const Held& held : held_) watched.push_back({held.descriptor, POLLIN, 0});
    // On time-out or a poll error nothing is handled, but the expiry pass below still runs.
    if (::poll(watched.data(), watched.size(), timeout_ms) > 0) {
        if (watched[0].revents != 0) {
            std::uint64_t count = 0;
            // Reading resets the eventfd counter so the next poll does not wake at once again.
            [[maybe_unused]] const ssize_t drained = ::read(wake_descriptor_, &count, sizeof count);
        }
        // The held connections first: `watched` has no entry for those accepted below.
        std::size_t kept = 0;
        // Compacts held_ in place, keeping order and dropping the connections answer finished.
        for (std::size_t index = 0; index < held_.size(); ++index) {
            if (watched[index + 2].revents != 0 && answer(held_[index], handler)) {
                ::close(held_[index].descriptor);
            } else {
                held_[kept++] = held_[index];
            }
        }
        held_.resize(kept);
        // Accepting after the compaction keeps the indexes in `watched` aligned with held_.
        if (watched[1].revents != 0) accept_waiting(handler, allowed);
    }
    // A fresh time, so connections accepted this round are not expired unless request_timeout is
    // zero or less.
    const auto ended = now();
    std::erase_if(held_, [&](const Held& held) {
        if (ended < held.deadline) return false;
        ::close(held.descriptor);
        return true;
    });
}

// Adding to the eventfd counter makes poll report POLLIN on index 0.
void AgentControlListener::wake() {
    const std::uint64_t one = 1;
    // A write fails only on a counter too full to add to, which wakes the loop as well.
    [[maybe_unused]] const ssize_t written = ::write(wake_descriptor_, &one, sizeof one);
}

}  // namespace brenmarlow::platform
