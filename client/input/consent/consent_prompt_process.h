#pragma once
// The host session's prompt and close callbacks for the consent coordinator: each prompt is a
// child process (normally `BrenmarlowClient --input-consent-prompt`) that reads the question on
// its standard input and answers by its exit code: 0 grants; any other code, a signal or a failed
// start denies. A prompt still open at its deadline is closed (SIGTERM, SIGKILL after the grace)
// and its answer dropped.
//
// Threading: `prompt` runs on the coordinator's worker and blocks there; `close_thread_prompts`
// may run on any thread and reaches the child only through its pidfd. `mutex_` guards `open_`.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/input/consent/input_consent.h"
#include "platform/process_launcher.h"

namespace brenmarlow::client {

struct ConsentPromptProgram {
    std::string executable;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // the child's whole environment
};

// This program with "--input-consent-prompt", and of our environment only what a window on the
// session's display needs (DISPLAY, XAUTHORITY, HOME, XDG_RUNTIME_DIR, LANG).
ConsentPromptProgram default_consent_prompt_program();

// A prompt still open at its deadline: there is no answer.
class ConsentPromptExpired : public std::runtime_error {
  public:
    ConsentPromptExpired()
        : std::runtime_error("The input consent prompt was not answered in time.") {}
};

class ConsentPromptProcess {
  public:
    using Clock = InputConsentCoordinator::ClockCallback;

    ConsentPromptProcess(ConsentPromptProgram program, Clock clock,
                         std::chrono::milliseconds kill_grace = std::chrono::milliseconds(1000));
    ConsentPromptProcess(const ConsentPromptProcess&) = delete;
    ConsentPromptProcess& operator=(const ConsentPromptProcess&) = delete;

    // The prompt callback.
    InputConsentAction prompt(const InputConsentRequest& request, std::int64_t deadline_ns);
    // The close callback: SIGTERM to the prompt that thread has open.
    void close_thread_prompts(std::int64_t thread_id);

  private:
    const ConsentPromptProgram program_;
    const Clock clock_;
    const std::chrono::milliseconds kill_grace_;
    std::mutex mutex_;
    std::map<std::int64_t, const platform::ChildProcess*> open_;
};

}  // namespace brenmarlow::client
