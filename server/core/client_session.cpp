/*
 * Small helpers for the relay's connection code: log names for roles and relayed message types, a
 * test that tells an ordinary disconnection from an error by matching the text of receive errors,
 * and list helpers for shared sessions.
 */
#include "server/core/client_session.h"

#include <algorithm>

#include "protocol/file_transfer.h"

namespace brenmarlow::server {

std::string_view connection_role_name(ConnectionRole role) {
    switch (role) {
        case ConnectionRole::host:
            return "host";
        case ConnectionRole::viewer:
            return "viewer";
        case ConnectionRole::host_cursor:
            return "host-cursor";
        case ConnectionRole::viewer_cursor:
            return "viewer-cursor";
        default:
            return "unknown";
    }
}

// Only types 3 and 4 are named here; any other type is named by file_transfer::file_message_name,
// or "unknown" when that gives nothing.
std::string_view relayed_message_kind(std::uint16_t type) {
    switch (type) {
        case 3:
            return "input";
        case 4:
            return "clipboard";
        default:
            return file_transfer::file_message_name(type).value_or("unknown");
    }
}

// Types 7, 8, 9 and 10 count, and nothing outside that inclusive range does.
bool is_file_transfer_message(std::uint16_t type) { return type >= 7 && type <= 10; }

std::string join_lines(std::string_view first, std::string_view second) {
    std::string joined;
    joined.reserve(first.size() + 1 + second.size());
    joined.append(first);
    joined.push_back('\n');
    joined.append(second);
    return joined;
}

// The test reads only the exception's message text. An exception whose text contains none of the
// markers below is treated as an error.
bool is_expected_disconnect(const std::exception& error) {
    std::string_view text = error.what();
    // ESHUTDOWN, EBADF and EINVAL are what a receive on a connection shut down or closed by
    // the relay itself reports.
    for (std::string_view marker :
         {"socket closed while receiving frame", "recv failed with errno 108",
          "recv failed with errno 9", "recv failed with errno 22"}) {
        std::size_t at = text.find(marker);
        // "errno 9" must not match "errno 90"..."errno 99".
        while (at != std::string_view::npos) {
            std::size_t end = at + marker.size();
            bool digit_follows = end < text.size() && text[end] >= '0' && text[end] <= '9';
            // A match counts when no digit follows it, or when the marker itself does not end in a
            // digit. For example, "recv failed with errno 9" inside "...errno 95" is followed by
            // '5', so the search moves on from at + 1. The marker "socket closed while receiving
            // frame" counts wherever it appears.
            if (!digit_follows || marker.back() < '0' || marker.back() > '9') {
                return true;
            }
            at = text.find(marker, at + 1);
        }
    }
    return false;
}

void unblock_session_relays(const std::vector<SessionPtr>& sessions) {
    for (const SessionPtr& session : sessions) {
        unblock_session_relays(*session);
    }
}

// Sessions are compared by pointer, so a session already in the list is not added twice. A null
// session is ignored. The check scans the whole list.
void append_unique_session(std::vector<SessionPtr>& sessions, const SessionPtr& session) {
    if (!session) {
        return;
    }
    bool present = std::any_of(sessions.begin(), sessions.end(),
                               [&](const SessionPtr& s) { return s.get() == session.get(); });
    if (!present) {
        sessions.push_back(session);
    }
}

}  // namespace brenmarlow::server
