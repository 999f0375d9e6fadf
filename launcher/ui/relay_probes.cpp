/*
 * Runs one background worker per probe that takes the newest submitted request, calls the probe
 * function outside the lock and stores the answer tagged with that request's generation. submit
 * bumps submitted_generation_ and wakes the worker, which claims a generation by copying it to
 * taken_generation_, so many submits during one probe cause just one more probe. After storing an
 * answer the worker calls the notifier unless a notification is pending, and take_result hands out
 * only an answer to the newest generation.
 */
#include "launcher/ui/relay_probes.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "launcher/lan_relay_child.h"

namespace brenmarlow::launcher {

ScreenWallServerProbe::ScreenWallServerProbe(ScreenWallProbeFunction probe_function)
    : probe_function_(std::move(probe_function)) {
    if (!probe_function_) {
        throw std::invalid_argument("Screen wall server probe function is required.");
    }
}

ScreenWallServerProbe::~ScreenWallServerProbe() { stop(); }

void ScreenWallServerProbe::reset_locked() {
    result_.reset();
    request_ = ScreenWallServerProbeRequest{};
    submitted_generation_ = 0;
    taken_generation_ = 0;
    notification_pending_ = false;
}

void ScreenWallServerProbe::start(std::function<bool()> notifier) {
    if (!notifier) {
        throw std::invalid_argument("Screen wall server probe notifier is required.");
    }
    // Any previous worker is joined first, so two workers never share the state.
    stop();
    {
        std::lock_guard lock(mutex_);
        notifier_ = std::move(notifier);
        reset_locked();
        running_ = true;
    }
    try {
        worker_ = std::thread([this] { run_worker(); });
    } catch (...) {
        std::lock_guard lock(mutex_);
        running_ = false;
        notifier_ = nullptr;
        throw;
    }
}

void ScreenWallServerProbe::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    // The join happens outside the lock because the worker must take mutex_ to see running_ false
    // and return.
    if (worker_.joinable()) {
        worker_.join();
    }
    std::lock_guard lock(mutex_);
    notifier_ = nullptr;
    reset_locked();
}

bool ScreenWallServerProbe::submit(ScreenWallServerProbeRequest request) {
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return false;
        }
        ++submitted_generation_;
        // 0 is the reset value of both counters, so a wrapped counter skips it. Otherwise the
        // worker would see taken equal to submitted and miss the request.
        if (submitted_generation_ == 0) {
            submitted_generation_ = 1;
        }
        request_ = std::move(request);
    }
    wake_.notify_one();
    return true;
}

std::optional<ScreenWallServerProbeResult> ScreenWallServerProbe::take_result() {
    std::lock_guard lock(mutex_);
    if (!notification_pending_) {
        return std::nullopt;
    }
    notification_pending_ = false;
    std::optional<ScreenWallServerProbeResult> taken;
    // An answer to an older generation, with a submit after it was stored, is dropped. The pending
    // flag still clears so the next answer notifies again.
    if (result_ && result_->generation == submitted_generation_) {
        taken = std::move(result_);
    }
    result_.reset();
    return taken;
}

bool ScreenWallServerProbe::busy() const {
    std::lock_guard lock(mutex_);
    return probing_ || (notification_pending_ && result_.has_value());
}

bool ScreenWallServerProbe::probing() const {
    std::lock_guard lock(mutex_);
    return probing_;
}

bool ScreenWallServerProbe::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void ScreenWallServerProbe::run_worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock,
                   [this] { return !running_ || taken_generation_ != submitted_generation_; });
        if (!running_) {
            return;
        }
        const std::uint64_t generation = submitted_generation_;
        taken_generation_ = generation;
        // The request is copied so submit can overwrite request_ while the probe runs.
        const ScreenWallServerProbeRequest request = request_;
        probing_ = true;
        lock.unlock();

        std::optional<protocol::ServerStatus> status;
        try {
            status = probe_function_(request);
        } catch (...) {
            status.reset();
        }

        lock.lock();
        probing_ = false;
        if (!running_) {
            return;
        }
        if (generation != submitted_generation_) {
            continue;  // a newer request came while probing: only its answer counts
        }
        result_ = ScreenWallServerProbeResult{generation, request.endpoint,
                                              request.transport_encryption, std::move(status)};
        if (notification_pending_) {
            continue;  // the message in flight fetches this newer result
        }
        notification_pending_ = true;
        const std::function<bool()> notifier = notifier_;
        lock.unlock();
        bool delivered = false;
        try {
            delivered = notifier && notifier();
        } catch (...) {
            delivered = false;
        }
        lock.lock();
        // A failed notification clears the pending flag only while the stored answer is still this
        // one, so the next answer tries to notify again.
        if (!delivered && result_ && result_->generation == generation) {
            notification_pending_ = false;
        }
    }
}

std::unique_ptr<ScreenWallServerProbe> make_screen_wall_server_probe() {
    return std::make_unique<ScreenWallServerProbe>(probe_screen_wall_server);
}

std::optional<protocol::ServerStatus> probe_screen_wall_server(
    const ScreenWallServerProbeRequest& request) {
    // With an empty token nothing is sent and the relay counts as not reached.
    if (request.token.empty()) {
        return std::nullopt;
    }
    // Any failure of the exchange becomes an empty answer, so the worker gets no exception from
    // this default function.
    try {
        return probe_lan_server_status(request.endpoint.host, request.endpoint.port, request,
                                       std::chrono::milliseconds(1000));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace brenmarlow::launcher
