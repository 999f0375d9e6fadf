#pragma once
// A supervisor's surroundings for tests: a session the test sets, an authority whose lease the
// test sets, a clock the test moves, a throwaway service folder whose BrenmarlowShare is a
// stand-in script, and a data folder under a throwaway root.
//
// The stand-in front end writes what it got (uid, real, effective, saved and file system group,
// supplementary groups, descriptors, folder, environment) to
// report.<pid> in its data folder and starts a grandchild in a process group of its own
// (pid in grandchild.<pid>); then, by the word in `behaviour`, it stays or exits at once.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent_service/context/service_state.h"
#include "agent_service/supervision/agent_supervisor.h"
#include "platform/active_session.h"
#include "platform/process_session.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_service::testing {

using namespace std::chrono_literals;

inline constexpr uid_t nobody = 65534;
inline constexpr gid_t agent_group = 4242;

class SetSession final : public platform::SessionProvider {
  public:
    std::optional<platform::ActiveSession> session;
    std::optional<platform::ActiveSession> active_session() override { return session; }
};

inline platform::ActiveSession nobody_session(std::string id = "c1") {
    return platform::ActiveSession{
        std::move(id),     nobody, nobody, "nobody", "/nonexistent", ":42", "/run/x/auth",
        "/run/user/65534", 0};
}

class SocketChannel final : public AgentChannel {
  public:
    SocketChannel() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair");
        ours_ = ends[0];
        child_ = ends[1];
    }
    ~SocketChannel() override {
        release_child_end();
        ::close(ours_);
    }
    int child_end() const override { return child_; }
    void release_child_end() override {
        if (child_ >= 0) ::close(child_);
        child_ = -1;
    }

  private:
    int ours_ = -1;
    int child_ = -1;
};

class SetAuthority final : public AgentAuthority {
  public:
    std::optional<std::string> lease_id = "lease-1";
    std::chrono::milliseconds remaining{60000};
    // Called on each lease read with a margin (the start's reads); may change the lease.
    std::function<void()> on_start_read;
    int redisplays = 0;
    int channels = 0;

    std::optional<std::string> current_lease_id(std::chrono::milliseconds min_remaining) override {
        if (min_remaining.count() > 0 && on_start_read) on_start_read();
        if (!lease_id || remaining < min_remaining) return std::nullopt;
        return lease_id;
    }
    void redisplay_pairing_code() override { ++redisplays; }
    std::unique_ptr<AgentChannel> open_agent_channel() override {
        ++channels;
        return std::make_unique<SocketChannel>();
    }
};

class SupervisionFixture {
  public:
    SupervisionFixture() {
        std::filesystem::create_directories(service_folder());
        std::filesystem::create_directories(root.program_data());
        ::chmod(root.program_data().c_str(), 0755);
        set_behaviour("stay");
        const std::string behaviour = (service_folder() / "behaviour").string();
        // -p: the shell keeps the group it was started with, as the front end does; being
        // started with it also keeps other processes out of its /proc entries.
        root.write_file(front_end(), R"sh(#!/bin/bash -p
out="$BRENMARLOW_DATA_DIR"
exec 3>&1 4>&2
outputs=$(readlink /proc/self/fd/3 /proc/self/fd/4)
exec 3>&- 4>&-
{ id -u; sed -n 's/^\(Gid\|Groups\):[[:space:]]*//p' /proc/$$/status | tr -s '\t ' '  '
  pwd -P; stat -L -c %F /proc/self/fd/0; echo "$outputs"
  ls /proc/self/fd | tr '\n' ' '; echo; env | sort; } > "$out/.report.$$"
mv "$out/.report.$$" "$out/report.$$"
set -m
sleep 300 &
echo $! > "$out/.grandchild.$$"
mv "$out/.grandchild.$$" "$out/grandchild.$$"
[ "$(cat )sh" + behaviour + R"sh()" = exit ] && exit 3
wait
)sh",
                        0755);
        settings.front_end = front_end();
        settings.data_directory = root.program_data();
        settings.agent_group = agent_group;
        settings.passed_environment = {"BRENMARLOW_AGENT_CONTROL_SOCKET=/run/test.sock"};
        hooks.now = [this] { return now; };
        hooks.log = [this](std::string_view line) { log.emplace_back(line); };
        hooks.launch_uninstall_helper = [this] {
            if (!uninstall_helper_starts) throw std::runtime_error("helper refused");
            ++helpers_started;
        };
        sessions.session = nobody_session();
    }

    std::filesystem::path service_folder() const { return root.root() / "Agent"; }
    std::filesystem::path front_end() const { return service_folder() / "BrenmarlowShare"; }
    std::filesystem::path user_data() const {
        return root.program_data() / "Sessions" / std::to_string(nobody);
    }
    void set_behaviour(const std::string& word) const {
        root.write_file(service_folder() / "behaviour", word, 0644);
    }

    AgentSupervisor& supervisor() {
        if (!supervisor_)
            supervisor_ =
                std::make_unique<AgentSupervisor>(state, sessions, authority, settings, hooks);
        return *supervisor_;
    }

    // The stand-in's report once it is written, else nothing within the limit.
    std::optional<std::string> report_of(pid_t pid, std::chrono::milliseconds limit = 10s) const {
        return file_when_written(user_data() / ("report." + std::to_string(pid)), limit);
    }
    pid_t grandchild_of(pid_t pid) const {
        const auto text =
            file_when_written(user_data() / ("grandchild." + std::to_string(pid)), 10s);
        return text ? static_cast<pid_t>(std::stol(*text)) : 0;
    }
    // Waits until `pid` no longer runs (gone or a zombie).
    static bool ended(pid_t pid, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (platform::process_session_of(pid)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    test_support::ThrowawayRoot root;
    ServiceState state;
    SetSession sessions;
    SetAuthority authority;
    AgentStartSettings settings;
    SupervisorHooks hooks;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
    std::vector<std::string> log;
    bool uninstall_helper_starts = true;
    int helpers_started = 0;

  private:
    static std::optional<std::string> file_when_written(const std::filesystem::path& path,
                                                        std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            // The stand-in renames its files into place whole.
            if (in) return text.str();
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
    }

    std::unique_ptr<AgentSupervisor> supervisor_;
};

}  // namespace brenmarlow::agent_service::testing
