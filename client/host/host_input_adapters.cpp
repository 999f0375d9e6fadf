/*
 * Puts the input dispatcher and the consent coordinator behind the session's RemoteInputSink and
 * InputConsentSink interfaces. DispatcherInputSink parses each event's text and maps it to desktop
 * coordinates using the capture bounds passed with the event. It then injects it under the viewer
 * identity; releases pass straight through. CoordinatorConsentSink links a ConsentPromptProcess to
 * an InputConsentCoordinator whose callbacks show prompts, report the answer and close a thread's
 * prompts; submit, cancel, stop and join go to the coordinator.
 */
#include "client/host/host_input_adapters.h"

#include <string>
#include <utility>

#include "client/input/injection/remote_input_dispatcher.h"
#include "input/viewer_input_event.h"

namespace brenmarlow::client {
namespace {

class DispatcherInputSink final : public RemoteInputSink {
  public:
    explicit DispatcherInputSink(std::unique_ptr<RemoteInputDispatcher> dispatcher)
        : dispatcher_(std::move(dispatcher)) {}

    InputInjectionResult inject(const std::string& viewer_identity, protocol::ByteView event,
                                const CaptureBounds& bounds) override {
        const auto parsed = parse_viewer_input_event(protocol::as_text(event));
        // Copies the capture rectangle into the input library's own bounds type so the event's
        // frame position can be turned into a desktop position.
        const InputCaptureBounds input_bounds{bounds.x, bounds.y, bounds.width, bounds.height};
        return dispatcher_->inject(viewer_identity,
                                   translate_input_to_desktop(parsed, input_bounds));
    }
    InputReleaseResult release_viewer(const std::string& viewer_identity) override {
        return dispatcher_->release_viewer(viewer_identity);
    }
    InputReleaseResult release_all() override { return dispatcher_->release_all(); }

  private:
    std::unique_ptr<RemoteInputDispatcher> dispatcher_;
};

// The prompt process is declared first: the coordinator's worker calls it until the coordinator
// is joined, so it must be destroyed last.
class CoordinatorConsentSink final : public InputConsentSink {
  public:
    // The coordinator's prompt and close callbacks reach prompts_ through this. The decision
    // lambda owns the caller's callback and reduces the coordinator's action to a bool, true only
    // for grant; prompts use the 30000 ms timeout constant.
    CoordinatorConsentSink(std::uint64_t session_generation, InputConsentDecision decision,
                           ConsentPromptProgram program)
        : prompts_(std::move(program), steady_clock_ns),
          coordinator_(
              session_generation, input_consent_prompt_timeout_ms,
              [this](const InputConsentRequest& request, std::int64_t deadline_ns) {
                  return prompts_.prompt(request, deadline_ns);
              },
              [decision = std::move(decision)](const InputConsentRequest& request,
                                               InputConsentAction action) {
                  decision(request, action == InputConsentAction::grant);
              },
              steady_clock_ns,
              [this](std::int64_t thread_id) { prompts_.close_thread_prompts(thread_id); }) {}

    bool submit(const InputConsentRequest& request) override {
        return coordinator_.submit(request);
    }
    void cancel(const std::string& viewer, const std::string& viewer_session_id) override {
        coordinator_.cancel(viewer, viewer_session_id);
    }
    void stop() override { coordinator_.stop(); }
    void join() override { coordinator_.join(); }

  private:
    ConsentPromptProcess prompts_;
    InputConsentCoordinator coordinator_;
};

}  // namespace

std::unique_ptr<RemoteInputSink> make_dispatcher_input_sink() {
    // RemoteInputDispatcher::start() supplies the real dispatcher; the overload below does the
    // wrapping, so tests can pass their own.
    return make_dispatcher_input_sink(RemoteInputDispatcher::start());
}

std::unique_ptr<RemoteInputSink> make_dispatcher_input_sink(
    std::unique_ptr<RemoteInputDispatcher> dispatcher) {
    return std::make_unique<DispatcherInputSink>(std::move(dispatcher));
}

std::unique_ptr<InputConsentSink> make_coordinator_consent_sink(std::uint64_t session_generation,
                                                                InputConsentDecision decision,
                                                                ConsentPromptProgram program) {
    return std::make_unique<CoordinatorConsentSink>(session_generation, std::move(decision),
                                                    std::move(program));
}

}  // namespace brenmarlow::client
