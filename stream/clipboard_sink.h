#pragma once
// The local clipboard as host and viewer sessions see it; the session serialises calls under
// its clipboard mutex.

#include <optional>

#include "protocol/frame.h"

namespace brenmarlow::client {

class ClipboardSink {
  public:
    virtual ~ClipboardSink() = default;
    virtual void apply_remote(protocol::ByteView payload) = 0;
    // The local clipboard's payload when it changed since the last poll.
    virtual std::optional<protocol::Bytes> poll_local_change() = 0;
};

}  // namespace brenmarlow::client
