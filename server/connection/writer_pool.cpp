#include "server/connection/writer_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "protocol/wait_time.h"
#include "server/connection/background_thread.h"

namespace brenmarlow::server {
namespace {

constexpr int max_events_per_wait = 64;
// Writers one thread takes before the next thread is used.
constexpr std::size_t writers_before_spreading = 16;

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Milliseconds until `at`, rounded up so that a wait never ends before it; -1 for never.
int wait_ms_until(WriterClock::time_point at, WriterClock::time_point now) {
    if (at == WriterClock::time_point::max()) return -1;
    return protocol::wait_ms_until(at, now, 60000);
}

// The lane whose writers this thread is running for it, if any (see WriterPool::help).
thread_local const void* helped_lane = nullptr;

void erase_one(std::vector<PooledWriter*>& list, PooledWriter* writer) {
    auto at = std::find(list.begin(), list.end(), writer);
    if (at != list.end()) list.erase(at);
}

}  // namespace

std::size_t default_writer_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores / 2, 1, 4);
}

WriterPool::WriterPool(std::size_t threads) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
        lanes_.push_back(std::make_unique<Lane>());
    }
}

WriterPool::~WriterPool() {
    stop();
    for (auto& lane : lanes_) {
        if (lane->epoll_descriptor >= 0) ::close(lane->epoll_descriptor);
        if (lane->wake_descriptor >= 0) ::close(lane->wake_descriptor);
    }
}

void WriterPool::stop() {
    std::lock_guard start_lock(start_mutex_);
    for (auto& lane : lanes_) {
        {
            std::lock_guard lock(lane->mutex);
            lane->stopping = true;
        }
        if (lane->wake_descriptor >= 0) wake(*lane);
    }
    for (auto& lane : lanes_) {
        if (lane->thread.joinable()) lane->thread.join();
        std::unique_lock lock(lane->mutex);
        lane->run_ended.wait(lock, [&] { return lane->helpers == 0; });
        lane->stopping = false;
        lane->sleeping = false;
        lane->wake_sent = false;
    }
    started_ = false;
}

void WriterPool::start_locked() {
    for (auto& lane : lanes_) {
        if (lane->epoll_descriptor < 0) {
            lane->epoll_descriptor = ::epoll_create1(EPOLL_CLOEXEC);
            if (lane->epoll_descriptor < 0) throw_errno("epoll_create1");
        }
        if (lane->wake_descriptor < 0) {
            lane->wake_descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (lane->wake_descriptor < 0) throw_errno("eventfd");
            // Edge-triggered: every write to the counter wakes the thread once and the counter
            // is never read back, which spares a system call per wake-up.
            epoll_event event{};
            event.events = EPOLLIN | EPOLLET;
            event.data.u64 = 0;  // no writer has id 0
            if (::epoll_ctl(lane->epoll_descriptor, EPOLL_CTL_ADD, lane->wake_descriptor, &event) !=
                0) {
                ::close(lane->wake_descriptor);
                lane->wake_descriptor = -1;
                throw_errno("epoll_ctl");
            }
        }
    }
    for (auto& lane : lanes_) {
        if (!lane->thread.joinable()) {
            Lane* self = lane.get();
            lane->thread = std::thread([this, self] {
                set_current_thread_name("relay-video");
                self->running_thread.store(std::this_thread::get_id());
                loop(*self);
                self->running_thread.store(std::thread::id());
            });
        }
    }
    started_ = true;
}

void WriterPool::attach(PooledWriter& writer) {
    std::lock_guard start_lock(start_mutex_);
    if (!started_) start_locked();
    // Writers fill one thread up to a share before the next thread gets any: a frame for a
    // few viewers then wakes one thread, not all of them. Past that share, the thread holding
    // the fewest takes the writer. Counts rise only under start_mutex_, so a stale read costs
    // balance, never correctness.
    std::size_t chosen = lanes_.size();
    std::size_t least = 0;
    std::size_t fewest = static_cast<std::size_t>(-1);
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
        std::lock_guard lock(lanes_[i]->mutex);
        if (chosen == lanes_.size() && lanes_[i]->writers < writers_before_spreading) chosen = i;
        if (lanes_[i]->writers < fewest) {
            fewest = lanes_[i]->writers;
            least = i;
        }
    }
    if (chosen == lanes_.size()) chosen = least;
    Lane& lane = *lanes_[chosen];
    std::lock_guard lock(lane.mutex);
    writer.lane_ = chosen;
    writer.id_ = next_id_++;
    writer.scheduled_ = false;
    writer.running_ = false;
    writer.rerun_ = false;
    writer.watched_ = false;
    writer.wake_at_ = WriterClock::time_point::max();
    lane.by_id.emplace(writer.id_, &writer);
    ++lane.writers;
}

bool WriterPool::enqueue_locked(Lane& lane, PooledWriter& writer) {
    if (writer.id_ == 0 || writer.scheduled_) return false;
    if (writer.running_) {
        // The run may be on another thread than the lane's: queued now, the lane could take
        // it beside that run. finish_run queues it instead.
        writer.rerun_ = true;
        return false;
    }
    writer.scheduled_ = true;
    lane.ready.push_back(&writer);
    if (lane.sleeping && !lane.wake_sent) {
        lane.wake_sent = true;
        return true;
    }
    return false;
}

void WriterPool::wake(Lane& lane) {
    const std::uint64_t one = 1;
    // A full counter already wakes the thread; nothing else can fail here.
    [[maybe_unused]] ssize_t written = ::write(lane.wake_descriptor, &one, sizeof one);
}

void WriterPool::schedule(PooledWriter& writer) {
    Lane& lane = *lanes_[writer.lane_];
    bool must_wake = false;
    {
        std::lock_guard lock(lane.mutex);
        must_wake = enqueue_locked(lane, writer);
    }
    if (must_wake) wake(lane);
}

WriterPool::Batch::~Batch() {
    if (lanes_to_wake_.empty()) return;
    // Never from a pool thread or a helped run: helped_lane names one lane, and a pool
    // thread's own writers would wait while it helps another.
    const bool helping = help_ && !pool_.on_any_pool_thread();
    // The other lanes first, so that they work while this thread helps.
    for (std::size_t i = helping ? 1 : 0; i < lanes_to_wake_.size(); ++i) {
        wake(*pool_.lanes_[lanes_to_wake_[i]]);
    }
    if (helping) pool_.help(lanes_to_wake_.front());
}

void WriterPool::Batch::schedule(PooledWriter& writer) {
    Lane& lane = *pool_.lanes_[writer.lane_];
    bool must_wake = false;
    {
        std::lock_guard lock(lane.mutex);
        must_wake = enqueue_locked(lane, writer);
    }
    if (must_wake) lanes_to_wake_.push_back(writer.lane_);
}

void WriterPool::detach(PooledWriter& writer) {
    Lane& lane = *lanes_[writer.lane_];
    std::unique_lock lock(lane.mutex);
    if (writer.id_ == 0) return;
    lane.run_ended.wait(lock, [&] { return !writer.running_; });
    if (writer.scheduled_) erase_one(lane.ready, &writer);
    if (writer.wake_at_ != WriterClock::time_point::max()) erase_one(lane.timed, &writer);
    if (writer.watched_) {
        ::epoll_ctl(lane.epoll_descriptor, EPOLL_CTL_DEL, writer.watched_descriptor_, nullptr);
    }
    lane.by_id.erase(writer.id_);
    --lane.writers;
    writer.id_ = 0;
    writer.scheduled_ = false;
    writer.rerun_ = false;
    writer.watched_ = false;
    writer.wake_at_ = WriterClock::time_point::max();
}

bool WriterPool::on_own_thread(const PooledWriter& writer) const {
    const Lane& lane = *lanes_[writer.lane_];
    if (lane.running_thread.load() != std::this_thread::get_id() && helped_lane != &lane) {
        return false;
    }
    std::lock_guard lock(lane.mutex);
    return writer.id_ != 0;
}

bool WriterPool::on_any_pool_thread() const {
    if (helped_lane != nullptr) return true;
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(lanes_.begin(), lanes_.end(),
                       [&](const auto& lane) { return lane->running_thread.load() == self; });
}

WriterWait WriterPool::run_writer(PooledWriter& writer) {
    try {
        return writer.run();
    } catch (...) {
        // Runs are noexcept by contract; a writer that breaks it is not run again.
        return WriterWait::nothing();
    }
}

void WriterPool::take_ready_locked(Lane& lane, std::vector<PooledWriter*>& batch) {
    batch.swap(lane.ready);
    for (PooledWriter* writer : batch) {
        writer->scheduled_ = false;
        writer->running_ = true;
        // A run answers a pending clock wait too.
        if (writer->wake_at_ != WriterClock::time_point::max()) {
            writer->wake_at_ = WriterClock::time_point::max();
            erase_one(lane.timed, writer);
        }
    }
}

bool WriterPool::finish_run(Lane& lane, PooledWriter& writer, const WriterWait& wait) {
    std::lock_guard lock(lane.mutex);
    writer.running_ = false;
    lane.run_ended.notify_all();
    if (writer.id_ == 0) return false;
    if (writer.rerun_) {
        // Scheduled during the run: the run that asks for answers its wait as well.
        writer.rerun_ = false;
        return enqueue_locked(lane, writer);
    }
    if (wait.kind == WriterWait::Kind::nothing) return false;
    if (wait.kind == WriterWait::Kind::writable) {
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLONESHOT;
        event.data.u64 = writer.id_;
        // A descriptor already in the set is armed again; a new one (or a closed and reused
        // one) is added.
        int result = -1;
        if (writer.watched_ && writer.watched_descriptor_ == wait.descriptor) {
            result = ::epoll_ctl(lane.epoll_descriptor, EPOLL_CTL_MOD, wait.descriptor, &event);
        }
        if (result != 0) {
            if (writer.watched_) {
                ::epoll_ctl(lane.epoll_descriptor, EPOLL_CTL_DEL, writer.watched_descriptor_,
                            nullptr);
            }
            result = ::epoll_ctl(lane.epoll_descriptor, EPOLL_CTL_ADD, wait.descriptor, &event);
        }
        writer.watched_ = result == 0;
        writer.watched_descriptor_ = wait.descriptor;
        if (!writer.watched_) {
            // The socket cannot be watched (already closed): run again at once, so that the
            // writer meets the error itself.
            return enqueue_locked(lane, writer);
        }
    }
    if (writer.wake_at_ == WriterClock::time_point::max()) lane.timed.push_back(&writer);
    writer.wake_at_ = wait.until;
    // Only a run on a thread that helps can meet its lane asleep.
    return lane.sleeping && wait.until < lane.sleep_until;
}

// The batch that helps took the lane's wake-up duty: it set wake_sent, so nobody else writes
// the lane's eventfd until wake_sent is cleared, and writers scheduled on the lane meanwhile
// wait in `ready` for the helper's last look. The lane thread may still wake meanwhile for a
// socket or a clock: it then runs what is in `ready`, which never holds a writer the helper
// runs (enqueue_locked marks a running writer for a rerun instead), and finds the helper's
// writers neither in `ready` nor in `timed`. At the end, under the lane mutex, a lane that is
// awake will look at `ready` before it sleeps again, so the duty is dropped; a sleeping lane
// with writers in `ready` (queued meanwhile, or reruns from finish_run) is woken.
void WriterPool::help(std::size_t lane_index) {
    Lane& lane = *lanes_[lane_index];
    thread_local std::vector<PooledWriter*> batch;
    bool must_wake = false;
    try {
        {
            std::lock_guard lock(lane.mutex);
            if (lane.stopping) return;  // stop() wakes the lane and resets its flags
            if (!lane.sleeping) {
                // Woken meanwhile (or stopped): the lane looks at `ready` before it sleeps.
                lane.wake_sent = false;
                return;
            }
            take_ready_locked(lane, batch);
            ++lane.helpers;
        }
        helped_lane = &lane;
        bool sooner_clock = false;
        for (PooledWriter* writer : batch) {
            // wake_sent is set, so this is true only for a clock the lane would miss.
            if (finish_run(lane, *writer, run_writer(*writer))) sooner_clock = true;
        }
        helped_lane = nullptr;
        batch.clear();
        std::unique_lock lock(lane.mutex);
        if (lane.sleeping && (!lane.ready.empty() || sooner_clock)) {
            // wake_sent stays set until the lane reads the wake-up. Written before the help
            // ends: stop() may close the eventfd once no helper is left.
            lock.unlock();
            wake(lane);
            lock.lock();
        } else {
            lane.wake_sent = false;
        }
        --lane.helpers;
        lane.run_ended.notify_all();
    } catch (...) {
        // Only a lock that fails lands here (never for a valid mutex): the lane takes over.
        helped_lane = nullptr;
        must_wake = true;
    }
    if (must_wake) wake(lane);
}

void WriterPool::loop(Lane& lane) {
    std::vector<PooledWriter*> batch;
    epoll_event events[max_events_per_wait];
    for (;;) {
        {
            std::unique_lock lock(lane.mutex);
            for (;;) {
                if (lane.stopping) return;
                const WriterClock::time_point now = WriterClock::now();
                WriterClock::time_point next = WriterClock::time_point::max();
                for (std::size_t i = 0; i < lane.timed.size();) {
                    PooledWriter* writer = lane.timed[i];
                    if (writer->wake_at_ <= now) {
                        writer->wake_at_ = WriterClock::time_point::max();
                        lane.timed[i] = lane.timed.back();
                        lane.timed.pop_back();
                        enqueue_locked(lane, *writer);
                    } else {
                        next = std::min(next, writer->wake_at_);
                        ++i;
                    }
                }
                if (!lane.ready.empty()) break;
                lane.sleeping = true;
                lane.sleep_until = next;
                lock.unlock();
                int count = ::epoll_wait(lane.epoll_descriptor, events, max_events_per_wait,
                                         wait_ms_until(next, now));
                lock.lock();
                lane.sleeping = false;
                for (int i = 0; i < count; ++i) {
                    // epoll_event is packed: the id is copied out, never bound by reference.
                    const std::uint64_t id = events[i].data.u64;
                    if (id == 0) {
                        lane.wake_sent = false;
                        continue;
                    }
                    // A writer detached since the wait returned is no longer in the table.
                    auto at = lane.by_id.find(id);
                    if (at == lane.by_id.end()) continue;
                    PooledWriter& writer = *at->second;
                    if (writer.wake_at_ != WriterClock::time_point::max()) {
                        writer.wake_at_ = WriterClock::time_point::max();
                        erase_one(lane.timed, &writer);
                    }
                    enqueue_locked(lane, writer);
                }
            }
            take_ready_locked(lane, batch);
        }
        for (PooledWriter* writer : batch) {
            // A writer scheduled during its run is queued for this thread, which is awake.
            if (finish_run(lane, *writer, run_writer(*writer))) wake(lane);
        }
        batch.clear();
    }
}

}  // namespace brenmarlow::server
