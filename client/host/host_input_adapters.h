#pragma once
// The real remote input and consent prompt behind the host session's hooks. Kept apart from
// host_session.h on purpose: the injection backend's types must not meet the capture's in one
// translation unit.

#include <cstdint>
#include <memory>

#include "client/host/host_session_hooks.h"
#include "client/input/consent/consent_prompt_process.h"

namespace brenmarlow::client {

class RemoteInputDispatcher;

// The XTest dispatcher on $DISPLAY: each event text is parsed, its frame position turned into a
// desktop position and injected in arrival order.
std::unique_ptr<RemoteInputSink> make_dispatcher_input_sink();
// The same over a dispatcher of the caller's (a fake backend's, in tests).
std::unique_ptr<RemoteInputSink> make_dispatcher_input_sink(
    std::unique_ptr<RemoteInputDispatcher> dispatcher);

// The consent coordinator for one session: one prompt program at a time, answers after 30 s
// dropped, the decision handed to `decision`.
std::unique_ptr<InputConsentSink> make_coordinator_consent_sink(
    std::uint64_t session_generation, InputConsentDecision decision,
    ConsentPromptProgram program = default_consent_prompt_program());

inline constexpr std::int64_t input_consent_prompt_timeout_ms = 30000;

}  // namespace brenmarlow::client
