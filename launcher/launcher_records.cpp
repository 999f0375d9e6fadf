/*
 * Defines the move constructor, copy and move assignment, and destructor of the two records that
 * carry secrets, using one macro applied to each. Each record derives from a plain Fields struct
 * that holds the data. The generated members copy or move that base and call wipe_secrets on
 * whichever side gives the secrets up. The copy constructor stays defaulted in the header.
 */
#include "launcher/launcher_records.h"

#include <utility>

#include "protocol/config_file.h"

namespace brenmarlow::launcher {

// The two records that carry secrets share one shape: member-wise copies and moves, and the
// secret texts overwritten before their memory goes.
#define BRENMARLOW_WIPING_SPECIAL_MEMBERS(Record, Fields)                                        \
    Record::Record(Record&& other) noexcept : Fields(std::move(other)) { other.wipe_secrets(); } \
    Record& Record::operator=(const Record& other) {                                             \
        if (this != &other) {                                                                    \
            wipe_secrets();                                                                      \
            Fields::operator=(other);                                                            \
        }                                                                                        \
        return *this;                                                                            \
    }                                                                                            \
    Record& Record::operator=(Record&& other) noexcept {                                         \
        if (this != &other) {                                                                    \
            wipe_secrets();                                                                      \
            Fields::operator=(std::move(other));                                                 \
            other.wipe_secrets();                                                                \
        }                                                                                        \
        return *this;                                                                            \
    }                                                                                            \
    Record::~Record() { wipe_secrets(); }

// Self-assignment is skipped because wiping this first would erase the very secrets about to be
// copied. After a move the source is wiped as well, since a moved-from string's contents are
// unspecified.
BRENMARLOW_WIPING_SPECIAL_MEMBERS(AgentPackageConnection, AgentPackageConnectionFields)
BRENMARLOW_WIPING_SPECIAL_MEMBERS(ScreenWallServerProbeRequest, ScreenWallServerProbeRequestFields)

#undef BRENMARLOW_WIPING_SPECIAL_MEMBERS

void AgentPackageConnection::wipe_secrets() noexcept {
    // Only the two secret texts are wiped; endpoint, flags and encryption mode stay as they are.
    protocol::wipe_text(server_token_text);
    protocol::wipe_text(transport_secret_text);
}

void ScreenWallServerProbeRequest::wipe_secrets() noexcept {
    protocol::wipe_text(token);
    protocol::wipe_text(transport_secret);
}

}  // namespace brenmarlow::launcher
