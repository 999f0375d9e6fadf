#pragma once
// Records of the relay's routing tables: runtime input grants, file-transfer routes, the last
// video sequence seen per host device, and the control-lease handshakes waiting for an agent.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "protocol/authorization/lease_messages.h"
#include "protocol/file_transfer.h"

namespace brenmarlow::server {

struct ClientSession;

struct RuntimeInputGrant {
    std::string host_device_id;
    std::string host_session_id;
    std::string viewer_device_id;
    std::string viewer_session_id;
};

struct FileRoute {
    std::uint64_t route_token = 0;
    std::string host_session_id;
    std::string viewer_device_id;
    std::string viewer_session_id;
    std::uint32_t phase = 0;  // 0 open, 1 completing, 2 cancelling
    std::uint64_t pending_sends = 0;
    std::int64_t last_activity = 0;  // steady-clock nanoseconds
    bool closing = false;
};

struct FileRouteSnapshot {
    std::string key;
    std::uint64_t route_token = 0;
    std::string host_session_id;
    std::string viewer_session_id;
    std::uint32_t phase = 0;
};

// What the relay does with one file message of a viewer. When `forward` is false, an empty
// `reason` means that `reply` goes back to the viewer as a file_ack, a non-empty one that an
// error frame carries the reason.
struct FileRouteDecision {
    bool forward = true;
    std::optional<FileRouteSnapshot> route;       // the ticket of the forwarded frame
    std::optional<FileRouteSnapshot> created;     // this file_start created the route
    std::optional<FileRouteSnapshot> transition;  // this message moved the route's phase
    file_transfer::FileStatus reply;
    std::string reason;
    std::uint16_t message_type = 0;  // the frame's type, for the refusal's log line
};

struct FrameSequence {
    std::string host_session_id;
    std::uint64_t last_sequence = 0;
};

// Hash map from route key to route that iterates in insertion order. The index refers to the
// keys stored in the list nodes, which never move.
class FileRouteTable {
  public:
    using Entry = std::pair<const std::string, FileRoute>;
    using iterator = std::list<Entry>::iterator;

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    iterator find(std::string_view key) {
        auto at = index_.find(key);
        return at == index_.end() ? entries_.end() : at->second;
    }
    // Inserts when the key is new; returns the entry and whether it was inserted.
    std::pair<iterator, bool> emplace(const std::string& key, FileRoute route) {
        if (auto at = index_.find(key); at != index_.end()) {
            return {at->second, false};
        }
        entries_.emplace_back(key, std::move(route));
        auto inserted = std::prev(entries_.end());
        index_.emplace(std::string_view(inserted->first), inserted);
        return {inserted, true};
    }
    iterator erase(iterator at) {
        index_.erase(std::string_view(at->first));
        return entries_.erase(at);
    }

  private:
    std::list<Entry> entries_;
    std::unordered_map<std::string_view, iterator> index_;
};

}  // namespace brenmarlow::server
