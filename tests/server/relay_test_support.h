#pragma once
// Helpers for relay tests: a log sink that other threads may write while the test reads, a
// relay running on its own thread on a loopback port, and condition polling.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "server/relay_server.h"
#include "tests/server/connection/polling.h"

namespace brenmarlow::server::testing {

// A stream buffer whose writes and reads are serialised, so a test can watch log lines that
// relay threads are still writing.
class SharedLogBuffer : public std::streambuf {
  public:
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool contains(const std::string& needle) const {
        return text().find(needle) != std::string::npos;
    }

  protected:
    int_type overflow(int_type ch) override {
        if (ch != traits_type::eof()) {
            std::lock_guard lock(mutex_);
            text_.push_back(static_cast<char>(ch));
        }
        return ch;
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        std::lock_guard lock(mutex_);
        text_.append(data, static_cast<std::size_t>(count));
        return count;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Options for a relay on an ephemeral loopback port without discovery.
inline ServerOptions loopback_relay_options() {
    ServerOptions options;
    options.listen = {"127.0.0.1", 0};
    options.discovery_enabled = false;
    return options;
}

// Turns leases on with an instance id and key set that pass option validation; for tests that
// set the sessions' lease fields themselves and never check a signature.
inline ServerOptions with_leases_required(ServerOptions options) {
    options.lease_required = true;
    options.relay_instance_id = "6f1c2d3e-4a5b-4c6d-8e7f-8091a2b3c4d5";
    options.authorization_keys.current.kid = "kid-current";
    options.authorization_keys.current.public_key[0] = 0x04;
    options.authorization_keys.next.kid = "kid-next";
    options.authorization_keys.next.public_key[0] = 0x04;
    return options;
}

// A steady clock that only moves when a test advances it; safe from any thread.
class ManualClock {
  public:
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(elapsed_ns_.load()));
    }
    void advance(std::chrono::nanoseconds by) { elapsed_ns_.fetch_add(by.count()); }
    RegistryClock as_registry_clock() {
        return [this] { return now(); };
    }

  private:
    // Starts well past zero so that "long ago" stays representable.
    std::atomic<std::int64_t> elapsed_ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

// A relay served by a thread of its own; stopped and joined on destruction.
class RunningRelay {
  public:
    explicit RunningRelay(ServerOptions options, RegistryClock registry_clock = {},
                          VideoFrameClock video_frame_clock = {})
        : out_stream_(&out_),
          err_stream_(&err_),
          relay_(std::make_unique<RelayServer>(std::move(options), out_stream_, err_stream_,
                                               std::move(registry_clock),
                                               std::move(video_frame_clock))) {
        thread_ = std::thread([this] {
            try {
                relay_->run();
            } catch (const std::exception& error) {
                std::lock_guard lock(error_mutex_);
                run_error_ = error.what();
            }
            finished_.store(true);
        });
        eventually([this] { return relay_->listening_port() != 0 || finished_.load(); });
        port_ = relay_->listening_port();
    }
    ~RunningRelay() { stop(); }

    std::uint16_t port() const { return port_; }
    RelayServer& relay() { return *relay_; }
    bool finished() const { return finished_.load(); }
    std::string run_error() {
        std::lock_guard lock(error_mutex_);
        return run_error_;
    }
    std::string log_text() {
        relay_->flush_log();
        return out_.text() + err_.text();
    }
    bool log_contains(const std::string& needle) {
        relay_->flush_log();
        return out_.contains(needle) || err_.contains(needle);
    }
    void stop() {
        if (thread_.joinable()) {
            relay_->stop();
            thread_.join();
        }
    }

  private:
    SharedLogBuffer out_;
    SharedLogBuffer err_;
    std::ostream out_stream_;
    std::ostream err_stream_;
    std::unique_ptr<RelayServer> relay_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::mutex error_mutex_;
    std::string run_error_;
    std::uint16_t port_ = 0;
};

}  // namespace brenmarlow::server::testing
