/*
 * Turns one HTTP request into an HttpAnswer through checks in a fixed order. The path must be in
 * account_service_paths() or the answer is 404, the method must be POST or it is 405, and the
 * content type must be the envelope media type or it is 415. The body must then open with one of
 * keys_ or it is 400. Only after all four does AccountRules::handle run, and its Outcome is
 * serialised, sealed back through the opened request and logged as one line.
 */
#include "local_account/account_exchange.h"

#include <algorithm>

namespace brenmarlow::local_account {
namespace {

// Only a path the service knows is written to the log as it came.
std::string_view logged_path(std::string_view path) {
    // A path outside the fixed list becomes "(other)", so text the caller chose never reaches a
    // log line.
    const auto& known = account_service_paths();
    return std::find(known.begin(), known.end(), path) != known.end() ? path : "(other)";
}

HttpAnswer plain(int status, std::string text, std::string log_line) {
    return {status, "text/plain", std::move(text), std::move(log_line)};
}

const char* reason_name(EnvelopeRefused::Reason reason) {
    switch (reason) {
        case EnvelopeRefused::Reason::malformed:
            return "malformed envelope";
        case EnvelopeRefused::Reason::unknown_key:
            return "unknown envelope key id";
        case EnvelopeRefused::Reason::undecryptable:
            return "envelope does not open";
    }
    // Reached only for a value outside the three enumerators.
    return "envelope refused";
}

}  // namespace

AccountExchange::AccountExchange(std::vector<EnvelopePrivateKey> keys, AccountRules& rules,
                                 UnixClock clock)
    : keys_(std::move(keys)), rules_(rules), clock_(std::move(clock)) {}

HttpAnswer AccountExchange::answer(std::string_view method, std::string_view path,
                                   std::string_view content_type, std::string_view body) {
    // Built once from logged_path, so every refusal and answer below logs the filtered path.
    const std::string where = "path=" + std::string(logged_path(path));
    const auto& known = account_service_paths();
    if (std::find(known.begin(), known.end(), path) == known.end()) {
        return plain(404, "No such operation.\n", "refused " + where + " status=404");
    }
    if (method != "POST") {
        return plain(405, "POST only.\n", "refused " + where + " status=405");
    }
    if (content_type != account::envelope_media_type) {
        return plain(415, "The body must be an encrypted account envelope.\n",
                     "refused " + where + " status=415");
    }
    // Declared before the try and assigned inside it, so the opened request stays in scope after
    // the catch.
    OpenedRequest opened;
    try {
        opened = open_service_request(keys_, method, path, body);
    } catch (const EnvelopeRefused& refused) {
        return plain(
            400, std::string("Envelope refused: ") + reason_name(refused.reason()) + ".\n",
            "refused " + where + " status=400 reason=\"" + reason_name(refused.reason()) + "\"");
    }
    const Outcome outcome =
        rules_.handle({opened.path, opened.request_id, opened.timestamp, opened.inner_json});
    // The serialised answer can hold fresh access and refresh tokens in clear, which is why it is
    // wiped right after sealing.
    std::string inner = answer_json(opened.request_id, outcome);
    HttpAnswer answer;
    answer.status = outcome.status();
    answer.content_type = std::string(account::envelope_media_type);
    answer.body = seal_service_answer(opened, answer.status, inner, clock_());
    protocol::secure_wipe(inner);
    answer.log_line = "answered " + where + " status=" + std::to_string(answer.status);
    // The log line takes the refusal code and the internal failure text, never the answer body.
    if (outcome.refusal) {
        answer.log_line += " code=" + outcome.refusal->code;
    }
    if (!outcome.failure.empty()) {
        answer.log_line += " failure=\"" + outcome.failure + "\"";
    }
    return answer;
}

}  // namespace brenmarlow::local_account
