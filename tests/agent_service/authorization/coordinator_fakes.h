#pragma once
// Fakes for the authorization coordinator: a clock whose time moves only when the test says and
// which wakes the coordinator's waits when it does, and a device API whose answers the test
// scripts one call at a time (a call with no answer yet blocks until one comes or it is
// cancelled).
//
// Threading: both are called from the coordinator's worker and the test thread at once; each
// guards its state with its own mutex_. The clock takes its mutex inside the coordinator's (in
// wait_until) and never the other way round: advance() notifies sleepers after releasing it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "agent_service/authorization/coordinator_clock.h"
#include "agent_service/device_api/agent_device_api_client.h"

namespace brenmarlow::agent_service::testing {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class FakeCoordinatorClock final : public CoordinatorClock {
  public:
    // Starts well away from zero, as a machine's steady clock would.
    explicit FakeCoordinatorClock(nanoseconds start = 1000s) : now_(start) {}

    nanoseconds now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    nanoseconds deadline) override {
        Sleeper* self = nullptr;
        {
            std::lock_guard guard(mutex_);
            if (now_ >= deadline) return;
            sleepers_.push_back({lock.mutex(), &wake, deadline});
            self = &sleepers_.back();
            slept_.notify_all();
        }
        wake.wait(lock);
        std::lock_guard guard(mutex_);
        for (auto it = sleepers_.begin(); it != sleepers_.end(); ++it) {
            if (&*it == self) {
                sleepers_.erase(it);
                break;
            }
        }
    }

    void advance(nanoseconds step) {
        std::vector<Sleeper> woken;
        {
            std::lock_guard lock(mutex_);
            now_ += step;
            woken.assign(sleepers_.begin(), sleepers_.end());
        }
        for (const Sleeper& sleeper : woken) {
            std::lock_guard lock(*sleeper.mutex);
            sleeper.wake->notify_all();
        }
    }
    void advance_to(nanoseconds time) { advance(time - now()); }

    // Waits (up to 20 s of real time) until something sleeps until a deadline later than
    // `after`; returns that deadline.
    std::optional<nanoseconds> next_deadline(nanoseconds after) {
        std::unique_lock lock(mutex_);
        std::optional<nanoseconds> found;
        slept_.wait_for(lock, 20s, [&] {
            for (const Sleeper& sleeper : sleepers_) {
                if (sleeper.deadline > after) found = sleeper.deadline;
            }
            return found.has_value();
        });
        return found;
    }

  private:
    struct Sleeper {
        std::mutex* mutex;
        std::condition_variable* wake;
        nanoseconds deadline;
    };

    mutable std::mutex mutex_;
    std::condition_variable slept_;
    nanoseconds now_;
    std::list<Sleeper> sleepers_;
};

enum class ApiCall { start_pairing, pairing_status, host_lease };

class ScriptedDeviceApi final : public account::IAgentDeviceApi {
  public:
    struct Call {
        ApiCall kind;
        nanoseconds at;        // the fake clock's time when it was made
        std::string argument;  // device name, device id or binding id
    };

    explicit ScriptedDeviceApi(const CoordinatorClock& clock) : clock_(clock) {}

    void answer_start(std::function<account::PairingStartResult()> answer) {
        push(starts_, std::move(answer));
    }
    void answer_status(std::function<account::PairingStatusResult()> answer) {
        push(statuses_, std::move(answer));
    }
    void answer_lease(std::function<account::HostLeaseResult()> answer) {
        push(leases_, std::move(answer));
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The n-th call (from 0), once it has been made (up to 20 s of real time).
    std::optional<Call> call(std::size_t index) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 20s, [&] { return calls_.size() > index; })) {
            return std::nullopt;
        }
        return calls_[index];
    }

    account::PairingStartResult start_pairing(const identity::PersistentDeviceIdentity&,
                                              std::string device_name) override {
        return take(starts_, ApiCall::start_pairing, device_name)();
    }
    account::PairingStatusResult pairing_status(std::string device_id,
                                                std::string pending_handle) override {
        {
            std::lock_guard lock(mutex_);
            handles_.push_back(pending_handle);
        }
        return take(statuses_, ApiCall::pairing_status, device_id)();
    }
    account::HostLeaseResult host_lease(const identity::PersistentDeviceIdentity&,
                                        std::string binding_id) override {
        return take(leases_, ApiCall::host_lease, binding_id)();
    }
    void cancel() noexcept override {
        std::lock_guard lock(mutex_);
        if (waiting_) {
            cancelled_ = true;
            changed_.notify_all();
        }
    }

    std::vector<std::string> polled_handles() const {
        std::lock_guard lock(mutex_);
        return handles_;
    }

  private:
    template <typename Answer>
    void push(std::deque<Answer>& queue, Answer answer) {
        std::lock_guard lock(mutex_);
        queue.push_back(std::move(answer));
        changed_.notify_all();
    }

    template <typename Answer>
    Answer take(std::deque<Answer>& queue, ApiCall kind, const std::string& argument) {
        std::unique_lock lock(mutex_);
        calls_.push_back({kind, clock_.now(), argument});
        changed_.notify_all();
        ++waiting_;
        changed_.wait(lock, [&] { return !queue.empty() || cancelled_; });
        --waiting_;
        if (cancelled_) {
            cancelled_ = false;
            throw std::runtime_error("The call was cancelled.");
        }
        Answer answer = std::move(queue.front());
        queue.pop_front();
        return answer;
    }

    const CoordinatorClock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::vector<std::string> handles_;
    std::deque<std::function<account::PairingStartResult()>> starts_;
    std::deque<std::function<account::PairingStatusResult()>> statuses_;
    std::deque<std::function<account::HostLeaseResult()>> leases_;
    int waiting_ = 0;
    bool cancelled_ = false;
};

}  // namespace brenmarlow::agent_service::testing
