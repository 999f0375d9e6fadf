/*
 * Bounded FIFO of writer tasks under one mutex and one condition variable. push may wait until a
 * deadline for room, and the single writer pops one task at a time. The popped task's bytes stay
 * counted in bytes_ until finished(), so the byte bound also covers the task that is running.
 * close returns every queued task and makes pop return nullopt from then on.
 */
#include "server/connection/outbound_queue.h"

#include <algorithm>
#include <utility>

namespace brenmarlow::server {

OutboundQueue::Push OutboundQueue::push(Task task, std::uint64_t bytes,
                                        std::optional<Clock::time_point> room_deadline) {
    std::unique_lock lock(mutex_);
    // A closed queue counts as room, so a waiting push wakes and answers closed. An empty queue
    // takes any task, even one larger than max_bytes_. bytes_ can then exceed max_bytes_, which is
    // why that is tested before the subtraction. With max 100, bytes_ 60 and bytes 50, the check
    // 50 <= 40 fails.
    auto has_room = [&] {
        return closed_ || entries_.empty() ||
               (entries_.size() < max_tasks_ && bytes_ <= max_bytes_ &&
                bytes <= max_bytes_ - bytes_);
    };
    if (!has_room()) {
        // Without a deadline, a full queue answers at once; wait_until with the predicate gives
        // false only when time ran out without room.
        if (!room_deadline || !changed_.wait_until(lock, *room_deadline, has_room)) {
            return Push::full;
        }
    }
    // Checked after any wait, because close may have woken it.
    if (closed_) {
        return Push::closed;
    }
    entries_.push_back({std::move(task), bytes});
    bytes_ += bytes;
    // Unlocked first, so woken threads do not block on the mutex straight away.
    lock.unlock();
    changed_.notify_all();
    return Push::queued;
}

std::optional<OutboundQueue::Task> OutboundQueue::pop() {
    std::unique_lock lock(mutex_);
    // A close wins over queued entries, which close has already handed back.
    changed_.wait(lock, [&] { return closed_ || !entries_.empty(); });
    if (closed_) {
        return std::nullopt;
    }
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    // One popped task at a time: a second pop before finished() would overwrite this.
    popped_bytes_ = entry.bytes;
    return std::move(entry.task);
}

void OutboundQueue::finished() {
    {
        std::lock_guard lock(mutex_);
        // The min keeps bytes_ from wrapping below zero.
        bytes_ -= std::min(bytes_, popped_bytes_);
        popped_bytes_ = 0;
    }
    changed_.notify_all();
}

std::vector<OutboundQueue::Task> OutboundQueue::close() {
    std::vector<Task> cancelled;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (Entry& entry : entries_) {
            cancelled.push_back(std::move(entry.task));
        }
        entries_.clear();
        // Only the running task's bytes remain, for its finished() to subtract.
        bytes_ = popped_bytes_;
    }
    changed_.notify_all();
    return cancelled;
}

bool OutboundQueue::claim_writer_start() {
    std::lock_guard lock(mutex_);
    // A closed queue never gets a writer, and at most one claim succeeds.
    if (closed_ || writer_started_) {
        return false;
    }
    writer_started_ = true;
    return true;
}

bool OutboundQueue::writer_started() const {
    std::lock_guard lock(mutex_);
    return writer_started_;
}

std::size_t OutboundQueue::queued_tasks() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace brenmarlow::server
