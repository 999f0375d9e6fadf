#pragma once
// The pairing code shown to the active session's user. The root service never draws: it starts
// its own program with --show-message as the session user on the session's display, detached,
// with the title and text on standard input.
//
// Threading: no state; the coordinator's threads call it (it is re-entrant).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/active_session.h"

namespace brenmarlow::agent_service {

inline constexpr char show_message_argument[] = "--show-message";
inline constexpr char pairing_title[] = "Brenmarlow设备配对 / Brenmarlow pairing";

// The message for a valid code and fingerprint; std::invalid_argument "Agent pairing display data
// is invalid." otherwise.
std::string pairing_message(std::string_view code, std::string_view fingerprint);

// Standard input of --show-message: the title, a line feed, the text.
std::string show_message_input(std::string_view title, std::string_view text);
// The title and text back from that input (the title's line; the rest).
std::pair<std::string, std::string> parse_show_message_input(std::string_view input);

// Starts `<executable> --show-message` as the session's user on its display, detached, and
// hands it the message. Throws std::system_error when it cannot be started.
void show_message_in_session(const std::filesystem::path& executable,
                             const platform::ActiveSession& session, std::string_view title,
                             std::string_view text);

// show_pairing_code: validates, then shows the code in the active session if there is one.
void show_pairing_code(std::string_view code, std::string_view fingerprint,
                       const std::filesystem::path& executable,
                       const std::function<std::optional<platform::ActiveSession>()>& session);

}  // namespace brenmarlow::agent_service
