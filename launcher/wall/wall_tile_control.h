#pragma once
// Remote control and Agent commands of one screen-wall tile. The window asks (request, queue an
// input event, queue a command); the tile's connection thread sends what was asked on its relay
// connection and applies the host's answers, all through the session's locked halves.
//
// Threading: request_remote_control, queue_wall_input and send_agent_command run on the window
// thread; the rest runs on the tile's connection thread, which alone sends on the connection.

#include <cstdint>
#include <string>
#include <string_view>

#include "input/viewer_input_event.h"
#include "launcher/wall/wall_tile_decode.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

bool request_remote_control(ScreenWallSession& session);
// The caller has mapped pointer coordinates into the tile's picture.
bool queue_wall_input(ScreenWallSession& session, const client::ViewerInputEvent& event);

// A control request when one is due, then up to 64 queued events as input frames.
void send_control_request_and_input(ScreenWallSession& session,
                                    const ScreenWallViewerConfig& config, const TileSend& send);
void handle_input_control(const ScreenWallViewerConfig& config, ScreenWallSession& session,
                          protocol::ByteView payload);

std::u16string agent_command_label(std::string_view action);
std::u16string agent_command_error_text(std::string_view code);

bool send_agent_command(ScreenWallSession& session, std::string_view action);
// Sends the pending command once control is granted; a failed send fails the command and
// rethrows, which ends the connection.
void start_agent_command(ScreenWallSession& session, const ScreenWallViewerConfig& config,
                         const TileSend& send);
void handle_agent_control_result(ScreenWallSession& session, const ScreenWallViewerConfig& config,
                                 protocol::ByteView payload);

// "screen-wall-" and a process-wide counter of control requests (never shared with commands).
std::string next_control_request_id();

}  // namespace brenmarlow::launcher
