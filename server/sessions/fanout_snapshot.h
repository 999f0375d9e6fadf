#pragma once
// The fan-out of one host's video as it stood at one route generation: who watches, which
// codecs pass and the epoch. Built under the route locks when the generation it was built at
// is no longer the relay's, then only read: intake and senders check one generation instead of
// deriving the route again for every frame.
//
// Threading: a snapshot never changes once built; the host's DeviceRouteState keeps the
// current one under its fanout_mutex. Every change of what a snapshot records (publication,
// removal, registry tables, codec records and lists, the host's epoch) moves the generation
// while the changing thread still holds the lock that makes the change visible, so a reader
// that finds the generation unchanged may act as if it had checked the route itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/video_codec.h"

namespace brenmarlow::server {

struct ClientSession;

// The relay's own changes and the registry's, each counted on its own.
struct RouteGeneration {
    std::uint64_t relay = 0;
    std::uint64_t registry = 0;

    bool operator==(const RouteGeneration&) const = default;
};

// A session id that every queued frame of a host refers to instead of holding its own copy:
// queuing a frame for a viewer then costs a reference count, not an allocation. Immutable; a
// default one names the empty id.
class SharedSessionId {
  public:
    SharedSessionId() = default;
    // Implicit, so that a plain id can stand wherever a shared one is taken.
    SharedSessionId(std::string text)
        : text_(std::make_shared<const std::string>(std::move(text))) {}

    const std::string& str() const { return text_ ? *text_ : empty_id(); }
    operator const std::string&() const { return str(); }
    friend bool operator==(const SharedSessionId& shared, const std::string& text) {
        return shared.str() == text;
    }

  private:
    static const std::string& empty_id() {
        static const std::string empty;
        return empty;
    }
    std::shared_ptr<const std::string> text_;
};

struct FanoutSnapshot {
    RouteGeneration generation;
    // The host session it was built for; a replaced host never matches.
    const ClientSession* host = nullptr;
    // That host's session id, shared by the frames queued from this snapshot.
    SharedSessionId host_session_id;
    // The host is the published, registered host of its device.
    bool host_current = false;
    std::uint64_t video_epoch = 0;
    // The published viewers of the host that the registry still holds.
    std::vector<std::shared_ptr<ClientSession>> viewers;

    // Intake's codec rule: with nobody watching any codec the host can encode passes.
    bool nobody_watches = false;
    std::uint8_t host_codec_bits = 0;  // bit n: the host encodes codec n
    std::optional<protocol::VideoCodec> intake_selected;
    std::optional<protocol::VideoCodec> intake_transition;

    // The send boundary's codec rule. Off when a send must derive the route itself: leases
    // in force (they lapse with time) or a codec record that has gone stale (dropping it
    // restarts the epoch, which only the full check does).
    bool sends_checked = false;
    std::optional<protocol::VideoCodec> send_selected;
    std::optional<protocol::VideoCodec> send_transition;

    bool intake_accepts(protocol::VideoCodec codec) const {
        if (nobody_watches) return (host_codec_bits >> static_cast<unsigned>(codec)) & 1U;
        return (intake_selected && *intake_selected == codec) ||
               (intake_transition && *intake_transition == codec);
    }
    bool send_accepts(protocol::VideoCodec codec) const {
        return sends_checked && ((send_selected && *send_selected == codec) ||
                                 (send_transition && *send_transition == codec));
    }
};

using FanoutSnapshotPtr = std::shared_ptr<const FanoutSnapshot>;

}  // namespace brenmarlow::server
