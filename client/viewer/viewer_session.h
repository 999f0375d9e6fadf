#pragma once
// One viewer connection of BrenmarlowClient, from the relay registration to the orderly end of
// every worker, for the reconnect loop of the viewer mode.
//
// Threading: run_viewer_session runs on the window's thread (it runs the window's loop there).
// Its threads: "viewer-cursor", "viewer-heartbeat" and "viewer-status" (group A),
// "viewer-keyframe", "viewer-decode", "viewer-receive", "viewer-clipboard", "viewer-files" and
// "viewer-policy" (group B), and the input sender's "viewer-input". Shutdown joins the input
// sender, then group B, then group A, and waits at most 3500 ms for the callback gate.

#include <cstdint>
#include <functional>
#include <memory>

#include "file_transfer/file_transfer_send_queue.h"
#include "client/viewer/viewer_window_interface.h"
#include "protocol/endpoint.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "stream/client_options.h"
#include "stream/client_runtime.h"
#include "stream/client_session_result.h"
#include "stream/clipboard_sink.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {

// The window as the session drives it: the worker-facing interface plus its message loop.
// The loop members run on the window's thread only.
class ViewerSessionWindow : public ViewerWindowInterface {
  public:
    // False once the window is gone (closed by the user or never made).
    virtual bool is_open() const = 0;
    // True when every press that reached the host has had its release delivered.
    virtual bool input_released() const = 0;
    virtual void begin_message_loop() = 0;
    // The quit code, or -1 when the loop failed.
    virtual int run_message_loop() = 0;
    virtual void end_message_loop() = 0;
    virtual void close() = 0;
};

struct ViewerSessionResources {
    std::shared_ptr<ViewerSessionWindow> window;  // may be null: the loop result is then -1
    std::shared_ptr<FileTransferSendQueue> files;
    // Made once per session; may give null when no clipboard can be reached.
    std::function<std::shared_ptr<ClipboardSink>(const ClientOptions&)> make_clipboard;
    std::shared_ptr<StreamLog> log;
    ClientStop* client_stop = nullptr;  // a signal's stop ends the session without reconnect
};

ClientSessionResult run_viewer_session(const ClientOptions& options,
                                       const protocol::Endpoint& endpoint,
                                       const ViewerSessionResources& resources);

struct ViewerSessionShared;
// The objects one connection shares with its workers, in their order of creation, around a
// registered socket; no thread is started.
std::shared_ptr<ViewerSessionShared> make_viewer_session_shared(
    const ClientOptions& options, const protocol::Endpoint& endpoint,
    net::TransportSecurityContext security, net::TcpSocket socket,
    const ViewerSessionResources& resources);

// The device id, "-", and the Unix time in milliseconds.
std::string make_input_request_id(const ClientOptions& options);

}  // namespace brenmarlow::client
