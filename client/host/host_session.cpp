/*
 * Runs one host connection from relay registration to teardown and turns its end into a
 * ClientSessionResult. Registration, with an optional lease authorizer over the agent, happens
 * first, so its exceptions leave before any thread exists. The locals declared next are shared by
 * reference with every context, callback and thread; the threads start last and the encode loop
 * runs on the calling thread. When the loop returns, the session is taken down in a fixed order
 * and all threads are joined before the result or a terminal refusal is reported. SessionStopState
 * carries the first stop reason and the reconnect flag from whichever part ended the session.
 */
#include "client/host/host_session.h"

#include <stdexcept>
#include <thread>

#include "client/capabilities/codec_capabilities.h"
#include "client/host/host_receive_loop.h"
#include "client/host/host_video_pipeline.h"
#include "client/host/video_publisher.h"
#include "protocol/control.h"
#include "protocol/media.h"
#include "stream/client_timing.h"
#include "stream/client_transport.h"
#include "stream/stage_timing.h"

namespace brenmarlow::client {
namespace {

using protocol::MessageType;

// Process-wide counter; fetch_add returns the old value, so the first session gets 1 and each
// later one a distinct larger value.
std::atomic<std::uint64_t> next_session_generation{1};

// auto_select breaks out of the switch, so it and any value not listed are logged as "auto".
std::string_view stream_backend_name(StreamBackend backend) {
    switch (backend) {
        case StreamBackend::legacy_relay:
            return "legacy-relay";
        case StreamBackend::webrtc:
            return "webrtc";
        case StreamBackend::auto_select:
            break;
    }
    return "auto";
}

// Sends one heartbeat, then waits 50 slices of 100000 µs, about 5 s. Re-checking running between
// slices lets a stop end the wait within one slice. Any exception becomes a session stop instead
// of escaping the thread.
void run_host_heartbeat(SessionStopState& stop, StreamLog& log, HostConnection& connection,
                        const std::string& device_id) {
    try {
        while (stop.running.load()) {
            const auto text =
                protocol::encode_heartbeat(device_id, static_cast<std::uint64_t>(unix_time_ms()));
            connection.send_control(MessageType::heartbeat, protocol::as_bytes(text));
            for (int slice = 0; slice < 50 && stop.running.load(); ++slice) {
                interruptible_sleep_us(stop.running, 100000);
            }
        }
    } catch (const std::exception& error) {
        request_session_stop(stop, log, std::string("heartbeat failed: ") + error.what());
    }
}

// Logs only when release_all reports held input: an error line when some releases failed, an info
// line otherwise. With no sink or nothing held it says nothing.
void release_host_remote_input(RemoteInputSink* input, StreamLog& log, const std::string& reason) {
    if (input == nullptr) return;
    const auto result = input->release_all();
    if (result.held == 0) return;
    if (result.failed != 0) {
        log.error("remote input failsafe incomplete reason=" + reason + " released=" +
                  std::to_string(result.released) + " failed=" + std::to_string(result.failed));
    } else {
        log.info("released remote input state reason=" + reason +
                 " released=" + std::to_string(result.released));
    }
}

// The body is moved into the thread's lambda, and the thread is named before the body runs, so
// anything the body logs or reports already sees the name.
template <typename Body>
std::thread start_thread(const char* name, Body body) {
    return std::thread([name, body = std::move(body)]() mutable {
        name_current_thread(name);
        body();
    });
}

}  // namespace

// While attached, the stop is forwarded at once under the session's first-stop-wins rule. Before
// attach, only the first request is kept; later ones are dropped.
void HostSessionStopper::request(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (state_ != nullptr) {
        request_session_stop(*state_, *log_, reason);
    } else if (!pending_) {
        pending_ = reason;
    }
}

// A reason stored before attach is replayed here and then cleared. Attach and request share one
// mutex, so no request is lost in between.
void HostSessionStopper::attach(SessionStopState& state, StreamLog& log) {
    std::lock_guard lock(mutex_);
    state_ = &state;
    log_ = &log;
    if (pending_) request_session_stop(state, log, *pending_);
    pending_.reset();
}

// After detach, a request is stored again as pending and is replayed by the next attach.
void HostSessionStopper::detach() {
    std::lock_guard lock(mutex_);
    state_ = nullptr;
    log_ = nullptr;
}

std::uint64_t take_session_generation() { return next_session_generation.fetch_add(1); }

ClientSessionResult run_host_session(const ClientOptions& options, net::WinsockRuntime& runtime,
                                     const protocol::Endpoint& endpoint,
                                     agent_authorization_ipc::Client* agent,
                                     std::optional<protocol::Endpoint>* lan_switch_slot) {
    // Same session with default HostSessionServices: no factories, so every optional part is left
    // out.
    return run_host_session(options, runtime, endpoint, agent, lan_switch_slot,
                            HostSessionServices{});
}

ClientSessionResult run_host_session(const ClientOptions& options, net::WinsockRuntime& /*runtime*/,
                                     const protocol::Endpoint& endpoint,
                                     agent_authorization_ipc::Client* agent,
                                     std::optional<protocol::Endpoint>* lan_switch_slot,
                                     const HostSessionServices& services) {
    // default_log is used only when services gives no log; it lives for the whole call.
    StreamLog default_log;
    StreamLog& log = services.log != nullptr ? *services.log : default_log;

    // 1-3: authorization, transport security, registration.
    std::unique_ptr<HostLeaseAuthorizer> authorizer;
    // An agent without an authorizer factory is refused before any socket is opened.
    if (agent != nullptr) {
        if (!services.make_authorizer) {
            throw std::runtime_error(
                "Host lease authorization through the agent is not available.");
        }
        authorizer = services.make_authorizer(*agent, "host", options);
    }
    HostConnection connection;
    connection.security = make_client_transport_security(options);
    // Registration blocks here, and its failures propagate before any thread is started.
    connection.socket = std::make_shared<net::TcpSocket>(
        register_with_relay(options, host_codec_capabilities(), endpoint, connection.security,
                            nullptr, authorizer.get(), services.errors));

    // 4-8: the session's state.
    auto input = services.make_input ? services.make_input(options) : nullptr;
    auto clipboard = services.make_clipboard ? services.make_clipboard(options, log) : nullptr;
    std::mutex clipboard_mutex;
    SessionStopState stop;
    std::string terminal_refusal;
    LatestFrameSlot slot;
    // The latch is built over the frame slot, so a keyframe request can wake whatever waits on the
    // slot.
    H264KeyframeRequestLatch latch(wake_on_request(slot));
    SharedCaptureBounds capture_bounds;
    HostInputGrantTable grants;
    HostInputCounters counters;
    HostStreamState stream;
    // Option values are normalized once here; the threads then read the stream's atomics.
    stream.selected_codec = codec_from_option_text(options.video_codec);
    stream.capture_fps.store(normalize_capture_fps(options.capture_fps));
    stream.jpeg_quality.store(normalize_jpeg_quality(options.jpeg_quality));
    stream.bitrate_kbps.store(normalize_bitrate_kbps(options.video_bitrate_kbps));

    std::unique_ptr<FileReceiverSink> files;
    if (!options.receive_dir.empty()) {
        if (services.make_file_receiver)
            files = services.make_file_receiver(options, capture_bounds, log);
        log.info("host file receive directory=" + options.receive_dir);
    }
    // Remote input is reported disabled for non-host modes or when the option is off. Otherwise it
    // waits until the relay adds a grant.
    if (options.mode != ClientMode::host || !options.remote_input_enabled) {
        log.info("host remote input disabled");
    } else if (grants.empty()) {
        log.info("host remote input waiting for relay grant");
    }

    const CaptureBackend backend = parse_capture_backend(options.capture_backend);
    const CaptureMonitorSelection selection = parse_capture_monitor(options.capture_monitor);
    PixelBufferPool pixel_buffers;
    const std::uint64_t generation = take_session_generation();

    std::unique_ptr<InputConsentSink> consent;
    if (services.make_consent) {
        consent = services.make_consent(
            options, generation, [&](const InputConsentRequest& request, bool grant) {
                // running is checked again after the gate is taken, because the session may stop
                // while this call waits for the lock. A send failure stops the session with the
                // reason.
                if (!stop.running.load()) return;
                try {
                    auto guard = protocol::RelaySendGateGuard::lock(connection.gate);
                    if (!stop.running.load()) return;
                    send_input_control(*connection.socket, connection.security,
                                       grant ? "grant" : "deny", request.host, request.viewer,
                                       request.request_id, request.viewer_session_id);
                } catch (const std::exception& error) {
                    request_session_stop(
                        stop, log, std::string("input consent response failed: ") + error.what());
                }
            });
    }
    auto agent_runner = services.make_agent_runner ? services.make_agent_runner(options) : nullptr;

    RelayVideoPublisherCallbacks publisher_callbacks;
    publisher_callbacks.send = [&](const protocol::Bytes& payload, std::int64_t timeout_ms) {
        // try_lock does not wait: when another sender holds the gate, or the session is stopping,
        // the frame is reported unsent with false.
        auto guard = protocol::RelaySendGateGuard::try_lock(connection.gate);
        if (!guard.locked()) return false;
        if (!stop.running.load()) return false;
        net::send_secured_frame(*connection.socket, MessageType::video_frame, payload, timeout_ms,
                                connection.security.send);
        return true;
    };
    publisher_callbacks.failure = [&](const std::string& text) {
        request_session_stop(stop, log, "Relay video send failed: " + text);
    };
    publisher_callbacks.request_keyframe = [&] {
        // selected_codec is read under stream.mutex. Only encoder codecs arm the latch; other
        // codecs ignore keyframe requests.
        std::lock_guard lock(stream.mutex);
        if (is_encoder_codec(stream.selected_codec)) latch.request();
    };
    if (diagnostic_timing_enabled()) {
        // Only with diagnostic timing enabled is the offered-to-sent delay recorded; a line is
        // logged when the window returns one.
        publisher_callbacks.sent =
            [&log, window = StageTimingWindow("publish")](
                std::chrono::steady_clock::duration offered_to_sent) mutable {
                const auto now = std::chrono::steady_clock::now();
                const auto us =
                    std::chrono::duration_cast<std::chrono::microseconds>(offered_to_sent);
                if (auto line = window.record(us.count(), now)) log.error(*line);
            };
    }
    RelayVideoPublisher publisher(std::move(publisher_callbacks), RelayVideoPublisherLimits{});

    // Set by the LAN monitor when it switches; the result reports it as 1 in
    // preferred_endpoint_switch.
    std::atomic<bool> switched{false};
    HostReceiveContext receive_context{stop,
                                       log,
                                       connection,
                                       authorizer.get(),
                                       options,
                                       capture_bounds,
                                       grants,
                                       counters,
                                       input.get(),
                                       clipboard.get(),
                                       clipboard_mutex,
                                       consent.get(),
                                       generation,
                                       stream,
                                       latch,
                                       files.get(),
                                       agent_runner.get(),
                                       services.errors,
                                       terminal_refusal};
    LanMonitorContext lan_context{
        stop, log, options, endpoint, connection.security, lan_switch_slot, switched};
    // With no agent the function stays empty, so the cursor channel has no authorizer factory.
    std::function<std::unique_ptr<HostLeaseAuthorizer>()> make_cursor_authorizer;
    if (agent != nullptr) {
        make_cursor_authorizer = [&] {
            return services.make_authorizer(*agent, "host-cursor", options);
        };
    }
    CursorChannelContext cursor_context{stop,
                                        log,
                                        options,
                                        endpoint,
                                        connection.security,
                                        make_cursor_authorizer,
                                        connection,
                                        capture_bounds,
                                        services.capture.locate_cursor,
                                        services.errors};
    CaptureThreadContext capture_context{stop,          log,       stream,         slot,
                                         backend,       selection, capture_bounds, services.capture,
                                         &pixel_buffers};
    capture_context.diagnostic_timing = diagnostic_timing_enabled();

    // The pipeline sends stream_control messages through the connection; video goes through the
    // publisher.
    HostVideoPipeline pipeline(HostVideoPipelineContext{
        stop,
        log,
        stream,
        latch,
        slot,
        &publisher,
        options.device_id,
        services.capture.locate_cursor,
        [&](const std::string& payload) {
            connection.send_control(MessageType::stream_control, protocol::as_bytes(payload));
        },
        &pixel_buffers,
        options.video_keyframe_interval_ms,
        {},
        diagnostic_timing_enabled()});

    // 9-11: the threads, last so that they end before anything they use.
    SessionThreadGroup threads({[&] { stop.running.store(false); },
                                [&] {
                                    // SessionThreadGroup is given one stop action per part: clear
                                    // running, stop consent, a no-op, stop the publisher, close
                                    // the connection and stop the slot.
                                    if (consent) consent->stop();
                                },
                                [] {}, [&] { publisher.stop(); }, [&] { connection.close(); },
                                [&] { slot.stop(); }});
    threads.add_thread(start_thread(
        "host-heartbeat", [&] { run_host_heartbeat(stop, log, connection, options.device_id); }));
    // The LAN monitor thread starts only when the monitor, the predicate and its answer for this
    // options/endpoint pair are all present.
    if (services.monitor_lan_relay && services.should_monitor_lan_relay &&
        services.should_monitor_lan_relay(options, endpoint)) {
        log.info("public relay active; monitoring for an authenticated LAN relay");
        threads.add_thread(
            start_thread("host-lan-monitor", [&] { services.monitor_lan_relay(lan_context); }));
    }
    threads.add_thread(start_thread("host-receive", [&] { host_receive_loop(receive_context); }));
    // Without a clipboard sink, no clipboard thread is started.
    if (clipboard) {
        threads.add_thread(start_thread("host-clipboard", [&] {
            run_host_clipboard_loop(stop, log, clipboard_mutex, *clipboard, connection);
        }));
    }
    log.info("host streaming device=" + options.device_id + " server=" + endpoint.host + ":" +
             std::to_string(endpoint.port) +
             " capture_fps=" + std::to_string(stream.capture_fps.load()) +
             " jpeg_quality=" + std::to_string(stream.jpeg_quality.load()) +
             " stream_backend=" + std::string(stream_backend_name(options.stream_backend)) +
             " video_codec=" + options.video_codec +
             " video_bitrate_kbps=" + std::to_string(stream.bitrate_kbps.load()) +
             " capture_monitor=" + options.capture_monitor +
             " capture_backend=" + options.capture_backend);
    threads.add_thread(
        start_thread("host-cursor", [&] { run_host_cursor_channel(cursor_context); }));
    threads.add_thread(start_thread("host-capture", [&] { host_capture_loop(capture_context); }));

    // 12: the encode and send loop on this thread.
    if (services.stopper != nullptr) services.stopper->attach(stop, log);
    // Blocks until the session is stopped. The stopper is attached only around this call, so an
    // outside request made while the loop runs stops it.
    pipeline.run();
    if (services.stopper != nullptr) services.stopper->detach();

    // The end, in order.
    stop.running.store(false);
    // Teardown order: wake slot waiters, stop consent and the publisher, close the connection,
    // then join the publisher and the thread group, and only then the consent worker.
    slot.stop();
    if (consent) consent->stop();
    publisher.stop();
    connection.close();
    publisher.join();
    threads.stop_and_join();
    if (consent) consent->join();
    // Runs after every session thread has been joined, so any input still held is released last.
    release_host_remote_input(input.get(), log, "host-session-end");

    ClientSessionResult result;
    result.exit_code = 0;
    result.reconnect = stop.reconnect.load();
    result.reason = read_session_stop_reason(stop);
    result.preferred_endpoint_switch = switched.load() ? 1 : 0;
    std::string refusal;
    {
        // terminal_refusal is copied under stop.mutex, after all threads are joined.
        std::lock_guard lock(stop.mutex);
        refusal = terminal_refusal;
    }
    // A refusal outranks the result: it is thrown as TerminalClientError with exit code 1, and
    // result is discarded.
    if (!refusal.empty()) throw TerminalClientError(refusal, 1);
    return result;
}

}  // namespace brenmarlow::client
