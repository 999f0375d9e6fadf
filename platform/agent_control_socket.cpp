#include "platform/agent_control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

constexpr std::array<std::uint8_t, 4> request_magic = {'B', 'M', 'A', 'C'};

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

  private:
    int descriptor_;
};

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
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    timeval value{};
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

std::string agent_control_socket_path() {
    const char* value = std::getenv(agent_control_socket_variable);
    if (value != nullptr && *value != '\0') return value;
    return (machine_runtime_directory() / agent_control_socket_name).string();
}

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
    answer.result = (static_cast<std::uint32_t>(bytes[2]) << 24) |
                    (static_cast<std::uint32_t>(bytes[3]) << 16) |
                    (static_cast<std::uint32_t>(bytes[4]) << 8) | bytes[5];
    return answer;
}

std::uint32_t agent_control_exchange(const std::string& path, std::uint16_t code,
                                     uid_t required_server_uid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const sockaddr_un address = socket_address(path);
    Descriptor socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) fail(errno, "agent control socket");
    // A Unix connect waits on a full backlog under the send time-out.
    set_timeout(socket.get(), SO_SNDTIMEO, left_until(deadline));
    int result = -1;
    do {
        result =
            ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) fail(timed_errno(errno), "connect " + path);

    const std::optional<ucred> server = peer_credentials(socket.get());
    if (!server) fail(errno != 0 ? errno : EPROTO, "agent control server credentials");
    if (server->uid != required_server_uid) fail(EPERM, "agent control server owner");

    const auto request = encode_agent_control_request(code);
    set_timeout(socket.get(), SO_SNDTIMEO, left_until(deadline));
    ssize_t sent = -1;
    do {
        sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // An agent that closed before reading refused to answer, as one that closes after.
    if (sent < 0 && errno == EPIPE) fail(ECONNRESET, "send agent control request");
    if (sent < 0) fail(timed_errno(errno), "send agent control request");

    std::array<std::uint8_t, 64> buffer{};
    ssize_t received = -1;
    do {
        const auto left = left_until(deadline);
        if (left.count() <= 0) fail(ETIMEDOUT, "receive agent control answer");
        set_timeout(socket.get(), SO_RCVTIMEO, left);
        received = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) fail(timed_errno(errno), "receive agent control answer");
    if (received == 0) fail(ECONNRESET, "receive agent control answer");
    if (static_cast<std::size_t>(received) > buffer.size()) {
        fail(EPROTO, "agent control answer");
    }
    const auto answer = decode_agent_control_answer(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(received)));
    if (!answer || answer->code != code) fail(EPROTO, "agent control answer");
    return answer->result;
}

bool is_allowed_agent_control_caller(AgentControlCaller caller, uid_t session_uid,
                                     pid_t front_end_pid,
                                     const std::function<pid_t(pid_t)>& parent_of) {
    if (caller.uid == 0) return true;
    if (caller.uid != session_uid || front_end_pid <= 1) return false;
    pid_t pid = caller.pid;
    for (int step = 0; step < 64 && pid > 1; ++step) {
        if (pid == front_end_pid) return true;
        pid = parent_of(pid);
    }
    return false;
}

pid_t parent_process_of(pid_t pid) {
    const auto stat = read_process_stat(pid);
    return stat && stat->parent > 0 ? stat->parent : 0;
}

AgentControlListener::AgentControlListener(std::string path, mode_t mode,
                                           std::optional<gid_t> group)
    : path_(std::move(path)) {
    const sockaddr_un address = socket_address(path_);
    descriptor_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (descriptor_ < 0) fail(errno, "agent control socket");
    struct stat existing {};
    if (::lstat(path_.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        ::unlink(path_.c_str());
    }
    if (::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (group && ::chown(path_.c_str(), static_cast<uid_t>(-1), *group) != 0) ||
        ::chmod(path_.c_str(), mode) != 0 || ::listen(descriptor_, 16) != 0) {
        const int code = errno;
        ::close(descriptor_);
        fail(code, "listen " + path_);
    }
}

AgentControlListener::~AgentControlListener() {
    // The socket file stays: it tells requesters the agent is installed but not running.
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool AgentControlListener::serve_one(const Handler& handler,
                                     const std::function<bool(AgentControlCaller)>& allowed,
                                     std::chrono::milliseconds wait) {
    pollfd ready{descriptor_, POLLIN, 0};
    const int count = ::poll(&ready, 1, static_cast<int>(wait.count()));
    if (count <= 0) return false;
    Descriptor connection(::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) return false;
    const std::optional<ucred> credentials = peer_credentials(connection.get());
    if (!credentials) return true;
    const AgentControlCaller caller{credentials->uid, credentials->pid};
    if (!allowed(caller)) return true;
    set_timeout(connection.get(), SO_RCVTIMEO, agent_control_exchange_timeout);
    std::array<std::uint8_t, 64> buffer{};
    const ssize_t received = ::recv(connection.get(), buffer.data(), buffer.size(), MSG_TRUNC);
    if (received <= 0 || static_cast<std::size_t>(received) > buffer.size()) return true;
    const auto code = decode_agent_control_request(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(received)));
    if (!code) return true;
    const std::optional<std::uint32_t> result =
        (*code == agent_control_status_code || *code == agent_control_authorization_code ||
         *code == agent_control_uninstall_code)
            ? handler(*code, caller)
            : agent_control_not_supported;
    if (!result) return true;
    const auto answer = encode_agent_control_answer({*code, *result});
    ::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    return true;
}

}  // namespace brenmarlow::platform
