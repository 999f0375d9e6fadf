/*
 * Keeps thread records that could be neither joined nor detached on a lock-free, process-wide
 * intrusive stack linked through next_abandoned, with a separate count of them.
 */
#include "server/connection/background_thread.h"

#include <pthread.h>

#include <string>

namespace brenmarlow::server {
namespace {

std::atomic<BackgroundThread*> abandoned_records{nullptr};
std::atomic<std::size_t> abandoned_records_count{0};

}  // namespace

void abandon_thread_record(std::unique_ptr<BackgroundThread> record) noexcept {
    if (!record) {
        return;
    }
    // From here on the stack is the record's only owner, and nothing pops it, so the record lives
    // until the process ends.
    BackgroundThread* node = record.release();
    BackgroundThread* head = abandoned_records.load(std::memory_order_acquire);
    // A failed compare_exchange_weak, whether spurious or lost to another pusher, reloads head;
    // the loop then relinks the node before it retries.
    do {
        node->next_abandoned = head;
    } while (!abandoned_records.compare_exchange_weak(head, node, std::memory_order_acq_rel,
                                                      std::memory_order_acquire));
    // Relaxed, so the count can briefly lag behind the stack.
    abandoned_records_count.fetch_add(1, std::memory_order_relaxed);
}

std::size_t abandoned_thread_count() noexcept {
    return abandoned_records_count.load(std::memory_order_relaxed);
}

void set_current_thread_name(std::string_view name) noexcept {
    // Linux thread names hold 15 bytes plus the terminator, and a longer name makes
    // pthread_setname_np fail; its result is ignored.
    std::string truncated(name.substr(0, 15));
    pthread_setname_np(pthread_self(), truncated.c_str());
}

}  // namespace brenmarlow::server
