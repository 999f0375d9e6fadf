#include "server/core/relay_failures.h"

#include <cstdio>
#include <string>

#include "server/connection/relay_log.h"
#include "server/core/relay_lifecycle.h"

namespace brenmarlow::server {

void write_emergency_failure(const char* component, const char* text) noexcept {
    std::fprintf(stderr, "[BrenmarlowServer] emergency failure component=%s error=%s\n",
                 component != nullptr ? component : "unknown",
                 text != nullptr ? text : "unknown exception");
    std::fflush(stderr);
}

void RelayFailures::record_background_component(const char* component) noexcept {
    const char* expected = nullptr;
    failed_component_.compare_exchange_strong(expected,
                                              component != nullptr ? component : "unknown");
}

void RelayFailures::stop_after_background_failure(const char* component, const SessionPtr& session,
                                                  std::exception_ptr error) noexcept {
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
        text = "unknown exception";
        if (error) {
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

}  // namespace brenmarlow::server
