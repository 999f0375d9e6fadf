#pragma once
// The host session's edges to the parts that plug into it: remote input with its consent
// prompt, the clipboard (stream/clipboard_sink.h), received files, Agent quick actions and the LAN
// relay monitor. Each is a narrow interface; a session without one answers the relay as described
// per member, so no frame is ever silently swallowed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/capture/capture_types.h"
#include "client/input/consent/input_consent.h"
#include "client/input/injection/input_injection_result.h"
#include "protocol/control.h"
#include "protocol/crypto/crypto.h"
#include "protocol/file_transfer.h"
#include "protocol/frame.h"
#include "stream/clipboard_sink.h"

namespace brenmarlow::client {

// Parses and injects viewers' input events on its own worker, in queue order.
class RemoteInputSink {
  public:
    virtual ~RemoteInputSink() = default;
    // event is one event text of at most 2048 bytes. Pointer positions are frame coordinates,
    // turned into desktop ones with bounds; malformed input or a position outside the bounds
    // throws std::invalid_argument.
    virtual InputInjectionResult inject(const std::string& viewer_identity,
                                        protocol::ByteView event, const CaptureBounds& bounds) = 0;
    virtual InputReleaseResult release_viewer(const std::string& viewer_identity) = 0;
    virtual InputReleaseResult release_all() = 0;
};

// Asks the host's user; the decision comes back through the callback the factory was given.
class InputConsentSink {
  public:
    virtual ~InputConsentSink() = default;
    virtual bool submit(const InputConsentRequest& request) = 0;  // false: discarded
    virtual void cancel(const std::string& viewer, const std::string& viewer_session_id) = 0;
    virtual void stop() = 0;
    virtual void join() = 0;
};
using InputConsentDecision = std::function<void(const InputConsentRequest& request, bool grant)>;

struct FileReceiveOutcome {
    file_transfer::FileStatus status;
    std::optional<std::string> completed_path;  // set when the frame completed a file
    bool placed_at_drop_point = false;
};

struct FileRevealOutcome {
    bool launched = false;
    bool as_interactive_user = false;
    std::uint32_t error = 0;     // why it was not launched
    bool failed_before = false;  // the previous reveal failed too: already told
};

class FileReceiverSink {
  public:
    virtual ~FileReceiverSink() = default;
    // Never throws for transfer failures: they are answers.
    virtual FileReceiveOutcome handle_message(const protocol::Frame& frame) = 0;
    // Shows a file that went to the receive folder in the desktop user's file manager; never
    // throws.
    virtual FileRevealOutcome reveal_received_file(const std::string& path) = 0;
};

// Runs one well-formed, granted Agent action on the receive thread; throws with a one-line
// reason on failure.
class AgentActionRunner {
  public:
    virtual ~AgentActionRunner() = default;
    virtual void run(const protocol::AgentControl& request) = 0;
};

}  // namespace brenmarlow::client
