#pragma once
// The relay as one object. A front end constructs it from options, calls run() on a thread of
// its own, calls stop() from any other thread, and then destroys it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>

#include "server/server_options.h"

namespace brenmarlow::server {

// The time registrations age by; an empty one reads the steady clock. Tests pass a clock
// they move by hand instead of sleeping past a heartbeat TTL.
using RegistryClock = std::function<std::chrono::steady_clock::time_point()>;
// The time H.264 and HEVC frames age by against the relay's budget for a late frame; an empty
// one reads the steady clock. Tests pass a clock they move by hand, so that a starved machine
// cannot make a frame late.
using VideoFrameClock = std::function<std::chrono::steady_clock::time_point()>;

class RelayServer {
  public:
    // Log lines go to standard output (information) and standard error (errors).
    explicit RelayServer(ServerOptions options);
    // Log lines go to the given streams, which must outlive the relay.
    RelayServer(ServerOptions options, std::ostream& log_out, std::ostream& log_err,
                RegistryClock registry_clock = {}, VideoFrameClock video_frame_clock = {});
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Serves until stopped. Throws when the listening socket cannot be set up and
    // "Relay server background failure component=<component>" after a background failure.
    void run();
    // Safe from any thread, any number of times, before, during or after run().
    void stop();
    // The bound listening port while run() serves, else 0.
    std::uint16_t listening_port() const;
    // Returns once every line logged so far has reached the log's streams and file; lines are
    // written by a thread of the log's own.
    void flush_log();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace brenmarlow::server
