/*
 * Chooses a service backend, waits on a service's state by polling, and converts between argv
 * words and systemd's ExecStart= quoting. The environment override is consulted before
 * sd_booted(). A word quoted by systemd_quote_word splits back to the same word through
 * systemd_split_words.
 */
#include "platform/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/data_directories.h"

namespace brenmarlow::platform {

std::filesystem::path plain_service_directory() { return machine_data_directory() / "services"; }

// An unset or empty variable falls through to detection. Any value other than the two names throws
// EINVAL.
std::unique_ptr<ServiceManager> make_service_manager() {
    const char* forced = std::getenv("BRENMARLOW_SERVICE_MANAGER");
    const std::string_view choice = forced != nullptr ? forced : "";
    if (choice == "plain") return make_plain_service_manager(plain_service_directory());
    if (choice == "systemd") return make_systemd_service_manager();
    if (!choice.empty()) {
        throw ServiceManagerError(
            "BRENMARLOW_SERVICE_MANAGER must be systemd or plain: " + std::string(choice), EINVAL);
    }
    // Only a positive sd_booted() result picks systemd; zero or a negative error picks plain.
    if (sd_booted() > 0) return make_systemd_service_manager();
    return make_plain_service_manager(plain_service_directory());
}

ServiceWaitResult wait_for_service_activity(ServiceManager& manager, const std::string& name,
                                            ServiceActivity wanted, std::chrono::milliseconds limit,
                                            std::chrono::milliseconds interval,
                                            const ServiceWaitClock& clock) {
    // Taken before the first query, so `limit` also covers the time the queries themselves take.
    const auto started = clock.now();
    for (;;) {
        // Each round builds a fresh result, so `last` always holds the newest status.
        ServiceWaitResult result{ServiceWaitOutcome::reached, manager.query_status(name)};
        if (result.last.activity == wanted) return result;
        // Only a wait for running treats stopped as final; other wanted states keep polling until
        // the limit.
        if (wanted == ServiceActivity::running &&
            result.last.activity == ServiceActivity::stopped) {
            result.outcome = ServiceWaitOutcome::stopped_while_starting;
            return result;
        }
        // This runs after the query and before the sleep, so at least one query happens even with
        // a zero limit. With limit 1000 ms and interval 200 ms, the sixth query, near 1000 ms,
        // ends in timed_out.
        if (clock.now() - started >= limit) {
            result.outcome = ServiceWaitOutcome::timed_out;
            return result;
        }
        // An empty sleep function means the thread really sleeps; tests pass one that advances
        // their clock.
        if (clock.sleep) {
            clock.sleep(interval);
        } else {
            std::this_thread::sleep_for(interval);
        }
    }
}

std::string systemd_quote_word(const std::string& word) {
    // The double quotes around every word let blanks and single quotes pass unescaped: a%b "c"
    // becomes "a%%b \"c\"".
    std::string quoted = "\"";
    for (const char c : word) {
        switch (c) {
            case '\n':
            case '\r':
            case '\0':
                // These characters are refused, not escaped.
                throw std::invalid_argument("A service command line cannot hold a line break.");
            case '\\':
            case '"':
                quoted += '\\';
                quoted += c;
                break;
            // Specifiers and variables would be expanded by systemd.
            case '%':
                quoted += "%%";
                break;
            case '$':
                quoted += "$$";
                break;
            default:
                quoted += c;
        }
    }
    return quoted + "\"";
}

std::vector<std::string> systemd_split_words(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    // Only space and tab separate words.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < line.size()) {
        if (blank(line[i])) {
            ++i;
            continue;
        }
        std::string word;
        char quote = 0;
        // Blanks do not end a word while a quote is open, so "a b" stays one word.
        for (; i < line.size() && (quote != 0 || !blank(line[i])); ++i) {
            const char c = line[i];
            if (c == '\n' || c == '\0') {
                throw std::invalid_argument("A service command line cannot hold a line break.");
            }
            // A quote opens only outside quotes; inside double quotes a single quote is ordinary,
            // and the other way round.
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
                word += c;
                ++i;
            } else {
                word += c;
            }
        }
        // "abc with no closing quote throws here.
        if (quote != 0) throw std::invalid_argument("A service command line has an open quote.");
        // A bare "" still adds an empty word.
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace brenmarlow::platform
