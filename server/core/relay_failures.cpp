/*
 * Handles failures of the relay's background threads. Each failure is logged to the relay log, or
 * straight to stderr when that fails, and the relay is stopped. Thread records are released by
 * joining or detaching, and a thread that tries to release itself aborts the process. Only the
 * first failing component is remembered. stop_relay clears the running flag, interrupts accept and
 * wakes waiters on workers_changed, while release_thread reports the outcome and
 * act_on_release_result applies its consequence.
 */
#include "server/core/relay_failures.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "server/connection/relay_log.h"
#include "server/core/relay_lifecycle.h"

namespace brenmarlow::server {
namespace {

// Known join components get a specific text for the emergency line, and any other component gets
// the generic one.
const char* self_release_text(std::string_view component) {
    if (component == "client_worker_join")
        return "reaper attempted to release its own worker thread";
    if (component == "client_reaper_join") return "client reaper attempted to release itself";
    if (component == "client_worker_fallback_join") {
        return "server attempted to release its current client worker";
    }
    if (component == "discovery_thread_join") return "discovery thread attempted to release itself";
    return "background thread attempted to release itself";
}

}  // namespace

// Writes with fprintf and no allocation, then flushes stderr so the line is out before a following
// abort.
void write_emergency_failure(const char* component, const char* text) noexcept {
    std::fprintf(stderr, "[BrenmarlowServer] emergency failure component=%s error=%s\n",
                 component != nullptr ? component : "unknown",
                 text != nullptr ? text : "unknown exception");
    std::fflush(stderr);
}

void RelayFailures::record_background_component(const char* component) noexcept {
    // The swap succeeds only while no component is stored yet, so the first failing component
    // stays recorded and later ones are ignored.
    const char* expected = nullptr;
    failed_component_.compare_exchange_strong(expected,
                                              component != nullptr ? component : "unknown");
}

void RelayFailures::stop_after_background_failure(const char* component, const SessionPtr& session,
                                                  std::exception_ptr error) noexcept {
    // The relay is stopped before the failure is formatted and logged.
    stop_relay(component);
    log_background_failure(component, session, error);
}

void RelayFailures::stop_relay(const char* component) noexcept {
    record_background_component(component);
    running_.store(false);
    lifecycle_.interrupt_accept();
    lifecycle_.workers_changed.notify_all();
}

void RelayFailures::log_background_failure(const char* component, const SessionPtr& session,
                                           std::exception_ptr error) noexcept {
    std::string text;
    std::string device;
    try {
        // When formatting the text or device itself throws, a fixed emergency line is written
        // instead and nothing reaches the log.
        text = "unknown exception";
        if (error) {
            // A non-standard exception keeps the text "unknown exception".
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
            }
        }
        if (session && !session->device_id.empty()) {
            device = " device=" + escape_log_text(session->device_id);
        }
    } catch (...) {
        write_emergency_failure(component, "failure could not be formatted");
        return;
    }
    try {
        log_.log_error("background thread failure component=" +
                       std::string(component != nullptr ? component : "unknown") + device +
                       " error=" + escape_log_text(text));
    } catch (...) {
        write_emergency_failure(component, text.c_str());
    }
}

ReleaseResult RelayFailures::release_thread(std::unique_ptr<BackgroundThread>& record,
                                            const char* component, const SessionPtr& session) {
    if (!record) {
        return ReleaseResult::nothing;
    }
    if (!record->thread.joinable()) {
        record.reset();
        return ReleaseResult::nothing;
    }
    // A thread cannot join itself, so the record is left untouched and refused_self is reported.
    if (record->thread.get_id() == std::this_thread::get_id()) {
        try {
            throw std::logic_error("Background thread cannot release itself.");
        } catch (...) {
            log_background_failure(component, session, std::current_exception());
        }
        return ReleaseResult::refused_self;
    }
    try {
        record->thread.join();
        record.reset();
        return ReleaseResult::joined;
    } catch (...) {
        log_background_failure(component, session, std::current_exception());
    }
    // When join threw but the thread is no longer joinable, the release counts as joined.
    // Otherwise the thread is detached instead.
    if (!record->thread.joinable()) {
        record.reset();
        return ReleaseResult::joined;
    }
    try {
        record->thread.detach();
        record.reset();
        return ReleaseResult::detached;
    } catch (...) {
        log_background_failure("background_thread_detach", session, std::current_exception());
    }
    // On this path the record still holds the thread.
    return ReleaseResult::detach_failed;
}

void RelayFailures::act_on_release_result(ReleaseResult result, const char* component,
                                          std::unique_ptr<BackgroundThread>& record) {
    switch (result) {
        case ReleaseResult::nothing:
        case ReleaseResult::joined:
            return;
        // A detached thread or a failed detach stops the relay. A record whose detach failed is
        // handed to abandon_thread_record.
        case ReleaseResult::detached:
        case ReleaseResult::detach_failed:
            stop_relay(component);
            if (result == ReleaseResult::detach_failed) {
                abandon_thread_record(std::move(record));
            }
            return;
        // A self-release is treated as fatal: the emergency text is written and the process
        // aborts.
        case ReleaseResult::refused_self:
            write_emergency_failure(component, self_release_text(component));
            std::abort();
    }
}

}  // namespace brenmarlow::server
