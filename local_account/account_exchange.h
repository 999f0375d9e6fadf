#pragma once
// One HTTP request of the service, without the socket: the media type checked, the envelope
// opened, the rules asked, the answer sealed for the caller. A body that cannot be opened gets
// a plain-text 400 (nothing can be sealed for it). Each answer carries one log line that names
// the path, the status and the error code, never a token, password or key.
//
// Threading: answer() may be called from any thread (the rules serialise their state).

#include <string>
#include <string_view>
#include <vector>

#include "local_account/account_rules.h"
#include "local_account/service_envelope.h"

namespace brenmarlow::local_account {

struct HttpAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string log_line;
};

class AccountExchange {
  public:
    AccountExchange(std::vector<EnvelopePrivateKey> keys, AccountRules& rules, UnixClock clock);

    HttpAnswer answer(std::string_view method, std::string_view path, std::string_view content_type,
                      std::string_view body);

  private:
    std::vector<EnvelopePrivateKey> keys_;
    AccountRules& rules_;
    UnixClock clock_;
};

}  // namespace brenmarlow::local_account
