/*
 * Runs sessions in a loop on the caller's thread. Each pass asks the provider for an endpoint,
 * runs the session there, and then does one of four things: returns, switches endpoints at once,
 * or spends one reconnect attempt through the callback; a failure takes the same paths. A
 * file-local ReconnectLoop keeps the attempt count and holds the options, the callback and the
 * runtime by reference, so it lives only inside one run_with_reconnect call. A stop request is
 * checked before each pass and after every session or failure, and it wins over any other outcome.
 */
#include "stream/reconnect_loop.h"

#include <exception>

#include "stream/client_timing.h"
#include "stream/relay_error_text.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {
namespace {

// Returned whenever the runtime's stop was requested, whatever the session or the exception said.
constexpr int stopped_exit_code = 0;

// Counts the attempts spent in one run_with_reconnect call. Its references point into that call's
// arguments.
class ReconnectLoop {
  public:
    ReconnectLoop(const ClientOptions& options, std::string_view role,
                  const ReconnectCallback& on_reconnect, ClientRuntime& runtime)
        : options_(options), role_(role), on_reconnect_(on_reconnect), runtime_(runtime) {}

    // True when another attempt follows; false when the attempts are used up (the exhausted
    // line is written when attempts were configured).
    bool next_attempt(const std::string& reason) {
        // With reconnect_attempts 3, calls one to three each grant an attempt and the fourth
        // returns false. With 0 or a negative value, the first call returns false and writes
        // nothing.
        if (attempt_ >= options_.reconnect_attempts) {
            if (options_.reconnect_attempts > 0) {
                runtime_.log.err("reconnect attempts exhausted after " +
                                 escape_control_characters(reason));
            }
            return false;
        }
        // The count rises before the callback, so the first retry is reported as attempt 1. If the
        // callback throws, the attempt stays spent.
        ++attempt_;
        on_reconnect_(attempt_, reason);
        return true;
    }

    // 0 becomes 1 once attempts were configured: running out of them is a failure.
    int exhausted_code(int code) const {
        // With attempts 2, code 0 becomes 1 and code 5 stays 5. With no attempts configured, a
        // session that asked to reconnect ends with exactly the code it reported.
        return code == 0 && options_.reconnect_attempts > 0 ? 1 : code;
    }

    std::string failure_reason(const std::exception& error) const {
        return std::string(role_) + " connect/register failed: " + error.what();
    }

    bool stopping() const { return runtime_.stop.stop_requested(); }

  private:
    const ClientOptions& options_;
    std::string_view role_;
    const ReconnectCallback& on_reconnect_;
    ClientRuntime& runtime_;
    std::int32_t attempt_ = 0;  // only grows: a long session does not reset it
};

}  // namespace

std::string reconnect_attempt_line(const ClientOptions& options, std::int32_t attempt,
                                   std::string_view reason) {
    // Attempt 2 of 5 with reason "eof" gives "reconnect attempt 2/5 in <d> ms after eof", where d
    // is reconnect_delay_ms for that attempt number.
    std::string line = "reconnect attempt " + std::to_string(attempt) + "/" +
                       std::to_string(options.reconnect_attempts) + " in " +
                       std::to_string(reconnect_delay_ms(options, attempt)) + " ms";
    // An empty reason drops the whole " after ..." part.
    if (!reason.empty()) {
        line += " after ";
        line += escape_control_characters(reason);
    }
    return line;
}

int run_with_reconnect(const ClientOptions& options, std::string_view role,
                       const EndpointProvider& provider, const SessionAttempt& session,
                       const ReconnectCallback& on_reconnect, ClientRuntime& runtime) {
    ReconnectLoop loop(options, role, on_reconnect, runtime);
    // Set only once a session has returned asking to reconnect. Until then, a TerminalClientError
    // ends the run instead of being retried.
    bool returned_once = false;
    for (;;) {
        if (loop.stopping()) {
            return stopped_exit_code;
        }
        std::string reason;
        int exit_code = 0;
        std::exception_ptr failure;  // rethrown when no attempt is left
        try {
            // The provider is asked again on every pass, so each attempt may get a different
            // endpoint.
            const protocol::Endpoint endpoint = provider();
            const ClientSessionResult result = session(endpoint);
            // A stop that arrived during the session outranks its result.
            if (loop.stopping()) {
                return stopped_exit_code;
            }
            if (!result.reconnect) {
                return result.exit_code;
            }
            returned_once = true;
            // This path skips next_attempt, so the switch costs no attempt and no callback delay.
            // returned_once is already set by this point.
            if (result.preferred_endpoint_switch == 1) {
                runtime.log.out("switching to preferred server endpoint without reconnect backoff");
                continue;
            }
            reason = result.reason;
            exit_code = result.exit_code;
        } catch (const TerminalClientError& error) {
            if (loop.stopping()) {
                return stopped_exit_code;
            }
            // After a first return, a terminal error is retried like any other failure and keeps
            // its own exit code for exhaustion. It is never stored in failure, so it is not
            // rethrown.
            if (!returned_once) {
                runtime.log.err(escape_control_characters(error.what()));
                return error.exit_code();
            }
            reason = loop.failure_reason(error);
            exit_code = error.exit_code();
        } catch (const std::exception& error) {
            if (loop.stopping()) {
                return stopped_exit_code;
            }
            // exit_code stays 0 here, so only the rethrow below reports this failure.
            reason = loop.failure_reason(error);
            failure = std::current_exception();
        }
        bool again = false;
        // A TerminalClientError from the callback ends the run with its code. Any other exception
        // from the callback leaves this function.
        try {
            again = loop.next_attempt(reason);
        } catch (const TerminalClientError& from_callback) {
            runtime.log.err(escape_control_characters(from_callback.what()));
            return from_callback.exit_code();
        }
        if (!again) {
            // When the attempts run out after a plain exception, that original exception
            // propagates instead of an exit code.
            if (failure) {
                std::rethrow_exception(failure);
            }
            return loop.exhausted_code(exit_code);
        }
    }
}

}  // namespace brenmarlow::client
