/*
 * These tests run the consent prompt as a real child process. The question is written to the
 * child's standard input, the child's exit code becomes grant or deny, and the child gets only the
 * session's display and language variables. Most tests swap in /bin/sh scripts that leave marks in
 * files of a temporary folder, and the test polls for those files. RealPrompts wires
 * ConsentPromptProcess into an InputConsentCoordinator with a close callback, so that a deadline,
 * a stop or a viewer cancel ends the child. When a child ignores SIGTERM, it is killed after the
 * grace period.
 */
#include "client/input/consent/consent_prompt_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/input/consent/input_consent.h"

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;

// Deadlines are in this clock's nanoseconds: adding 10'000'000'000 gives 10 s.
constexpr auto steady_ns = steady_clock_ns;

// Leaves the third member of ConsentPromptProgram default-constructed.
ConsentPromptProgram program(std::string executable, std::vector<std::string> arguments = {}) {
    return {std::move(executable), std::move(arguments), {}};
}

// Its session id 3 matches the one RealPrompts gives its coordinator.
const InputConsentRequest asked{"host-1", "viewer-1", "req-1", "vs-1", 3};

class TempFolder {
  public:
    // mkdtemp replaces the XXXXXX in the buffer in place, which is why the pattern is a writable
    // string, and it returns the created directory's path.
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "consent-prompt-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    std::filesystem::path file(const char* name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Returns what has been written so far, empty if nothing was read, so the polling loops below
// simply retry until the text matches.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Exit 0 grants. A non-zero exit, a death by SIGTERM and a program that cannot be started all
// deny. A program that closes its input and exits 0 still grants, so failing to deliver the
// question does not turn the answer into a deny.
TEST(ConsentPromptProcess, TheExitCodeIsTheAnswer) {
    struct Case {
        ConsentPromptProgram program;
        InputConsentAction action;
    };
    const Case cases[] = {
        {program("/usr/bin/true"), InputConsentAction::grant},
        {program("/usr/bin/false"), InputConsentAction::deny},
        {program("/bin/sh", {"-c", "kill -TERM $$"}), InputConsentAction::deny},
        {program("/usr/bin/no-such-prompt"), InputConsentAction::deny},
        // Leaves without reading its question.
        {program("/bin/sh", {"-c", "exec 0<&-; exit 0"}), InputConsentAction::grant},
    };
    for (const auto& c : cases) {
        ConsentPromptProcess prompts(c.program, steady_ns);
        EXPECT_EQ(prompts.prompt(asked, steady_ns() + 10'000'000'000), c.action)
            << c.program.executable;
    }
}

// The default program is this test binary itself with the prompt flag. It is replaced by a shell
// that saves its input and its environment. DISPLAY and LANG must reach the child, and the device
// token must not; only the token is unset afterwards.
TEST(ConsentPromptProcess, TheQuestionArrivesOnStandardInputWithOnlyTheSessionVariables) {
    TempFolder folder;
    const auto question = folder.file("question");
    const auto environment = folder.file("environment");
    ::setenv("DISPLAY", ":42", 1);
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    ::setenv("BRENMARLOW_DEVICE_TOKEN", "must-not-leak", 1);
    auto prompt_program = default_consent_prompt_program();
    EXPECT_EQ(prompt_program.arguments, std::vector<std::string>{"--input-consent-prompt"});
    EXPECT_EQ(prompt_program.executable, std::filesystem::canonical("/proc/self/exe").string());
    prompt_program.executable = "/bin/sh";
    prompt_program.arguments = {"-c",
                                "cat > " + question.string() + "; env > " + environment.string()};
    ConsentPromptProcess prompts(prompt_program, steady_ns);
    EXPECT_EQ(prompts.prompt(asked, steady_ns() + 10'000'000'000), InputConsentAction::grant);
    EXPECT_EQ(read_file(question),
              format_input_consent_prompt("host-1", "viewer-1", "req-1", "vs-1"));
    const auto variables = read_file(environment);
    EXPECT_NE(variables.find("DISPLAY=:42\n"), std::string::npos);
    EXPECT_NE(variables.find("LANG=zh_CN.UTF-8\n"), std::string::npos);
    EXPECT_EQ(variables.find("BRENMARLOW_DEVICE_TOKEN"), std::string::npos);
    ::unsetenv("BRENMARLOW_DEVICE_TOKEN");
}

// The host's coordinator with real prompt processes and the steady clock.
struct RealPrompts {
    // The coordinator's callbacks use prompts, mutex and changed. Since those members are declared
    // first, they are built before the coordinator and destroyed after it. The close callback ends
    // the prompt child that belongs to the given thread id.
    explicit RealPrompts(ConsentPromptProgram program, std::int64_t timeout_ms,
                         std::chrono::milliseconds grace = 1000ms)
        : prompts(std::move(program), steady_ns, grace),
          coordinator(
              3, timeout_ms,
              [this](const InputConsentRequest& r, std::int64_t d) { return prompts.prompt(r, d); },
              [this](const InputConsentRequest& r, InputConsentAction a) {
                  std::lock_guard lock(mutex);
                  decisions.push_back(r.request_id +
                                      (a == InputConsentAction::grant ? "=grant" : "=deny"));
                  changed.notify_all();
              },
              steady_ns, [this](std::int64_t id) { prompts.close_thread_prompts(id); }) {}

    // Waits at most the given time for count decisions, then returns a copy whatever the count.
    std::vector<std::string> decisions_after(std::chrono::milliseconds wait, std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, wait, [&] { return decisions.size() >= count; });
        return decisions;
    }

    ConsentPromptProcess prompts;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> decisions;
    InputConsentCoordinator coordinator;
};

// On its first run the script traps SIGTERM, kills its background sleep, touches the marker and
// exits 0. Any later run sees the marker and exits 0 at once. With a 300 ms timeout the marker
// must appear no sooner than 300 ms after submission. The only decision expected is for the next
// request, which shows that the late exit 0 granted nothing.
TEST(ConsentPromptProcess, ASilentPromptClosesAtItsDeadlineAndTheNextRequestGetsItsOwn) {
    TempFolder folder;
    const auto closed = folder.file("closed");
    // The first prompt never answers and notes its closing; the next one grants at once.
    const auto script = "if [ -e " + closed.string() +
                        " ]; then exit 0; fi; trap 'kill $!; touch " + closed.string() +
                        "; exit 0' TERM; sleep 30 & wait";
    RealPrompts real(program("/bin/sh", {"-c", script}), 300);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(real.coordinator.submit({"h", "v", "silent", "s1", 3}));
    while (!std::filesystem::exists(closed)) std::this_thread::sleep_for(5ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    // Its exit code 0 came after the deadline: no grant goes out for it.
    ASSERT_TRUE(real.coordinator.submit({"h", "w", "next", "s1", 3}));
    EXPECT_EQ(real.decisions_after(10s, 1), std::vector<std::string>{"next=grant"});
}

// The shell ignores SIGTERM before exec, and the sleep keeps that disposition, so the close cannot
// end it. With a 100 ms grace, stop and join still finish within 5 s, so the child must have been
// killed. It produces no decision.
TEST(ConsentPromptProcess, APromptThatIgnoresTheCloseIsKilledAfterTheGrace) {
    TempFolder folder;
    const auto ready = folder.file("ready");
    RealPrompts real(
        program("/bin/sh", {"-c", "trap '' TERM; touch " + ready.string() + "; exec sleep 30"}),
        200, 100ms);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(real.coordinator.submit({"h", "v", "stubborn", "s1", 3}));
    while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(5ms);
    real.coordinator.stop();
    real.coordinator.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(real.decisions.empty());
}

// The 30 s timeout keeps the deadline out of play, so only the cancel can close this prompt.
// Seeing the exact question text in the file shows that the prompt child is running before the
// cancel. The next session's prompt overwrites the same file.
TEST(ConsentPromptProcess, RevokingTheViewerSessionClosesItsOpenPrompt) {
    TempFolder folder;
    const auto question = folder.file("question");
    RealPrompts real(program("/bin/sh", {"-c", "cat > " + question.string() + "; exec sleep 30"}),
                     30000);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(real.coordinator.submit({"h", "v", "revoked", "s1", 3}));
    const auto expected = format_input_consent_prompt("h", "v", "revoked", "s1");
    while (read_file(question) != expected) std::this_thread::sleep_for(5ms);
    real.coordinator.cancel("v", "s1");
    ASSERT_TRUE(real.coordinator.submit({"h", "v", "after", "s2", 3}));
    // The revoked prompt's SIGTERM is a deny, which must not be sent; the next prompt opens.
    while (read_file(question) != format_input_consent_prompt("h", "v", "after", "s2")) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    real.coordinator.stop();
    real.coordinator.join();
    EXPECT_TRUE(real.decisions.empty());
}

}  // namespace
}  // namespace brenmarlow::client
