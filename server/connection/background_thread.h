#pragma once
// Relay thread records that are released by join or, failing that, detach, and never
// destroyed while their thread may still run.

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>

namespace brenmarlow::server {

struct BackgroundThread {
    std::thread thread;
    BackgroundThread* next_abandoned = nullptr;
    // Outlives an abandoned thread (a video sender keeps its session here).
    std::shared_ptr<void> keep_alive;
};

enum class ReleaseResult : int {
    nothing = 0,
    joined = 1,
    detached = 2,
    detach_failed = 3,
    refused_self = 4,
};

// Pushes a record whose thread could be neither joined nor detached onto the process-wide
// stack of abandoned records, which is never popped.
void abandon_thread_record(std::unique_ptr<BackgroundThread> record) noexcept;

// Number of records abandoned so far in this process.
std::size_t abandoned_thread_count() noexcept;

// Names the calling thread for debuggers and `ps -L` (at most 15 characters are kept).
void set_current_thread_name(std::string_view name) noexcept;

}  // namespace brenmarlow::server
