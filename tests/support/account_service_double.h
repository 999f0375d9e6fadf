#pragma once
// An HTTPS account service for tests, on 127.0.0.1 with a port the system picks. At start it
// makes its own test CA and server certificate (SAN 127.0.0.1, ::1, localhost) and holds the
// private halves of two envelope keys and two relay authorization keys. It opens requests under
// either envelope key id and seals answers with the product's transcript, HKDF and AES-GCM code;
// it adds only RSA-OAEP decryption, routing, state and faults. Handlers plug in per path.
//
// Threading: one acceptor thread and one thread per connection (keep-alive), all joined by the
// destructor, which first wakes every wait and shuts every socket down. Every public method is
// safe from any thread; handlers run on connection threads.

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/http/envelope.h"
#include "account/http/release_config.h"

namespace brenmarlow::test_support {

// One request as it arrived, and what the double made of it.
struct ServiceRequest {
    std::string method;
    std::string path;
    std::string raw_headers;                     // request line and header lines, CRLF kept
    std::map<std::string, std::string> headers;  // names lower-cased; the last value of a name
    std::string outer_json;                      // the body as received
    std::string kid;
    std::string request_id;
    std::int64_t timestamp = 0;  // the envelope's
    bool opened = false;         // the envelope decrypted under one of the double's keys
    std::string inner_json;
};

struct HandlerResult {
    int status = 200;
    std::string inner_json;  // the answer object, sealed by the double
};
using ServiceHandler = std::function<HandlerResult(const ServiceRequest&)>;

// A fault for the next request to one path; each is used once, in the order added.
struct ServiceFault {
    enum class Kind {
        status,               // answer sealed for and sent with `status`
        sent_with_status,     // sealed for the handler's status, sent with `status`
        tampered_tag,         // one bit of the GCM tag flipped
        other_request_id,     // the answer names a fresh request id
        extra_member,         // the answer carries a "kid" member too
        missing_member,       // the answer lacks "tag"
        type_with_parameter,  // Content-Type with "; charset=utf-8"
        type_other_case,      // Content-Type in mixed case
        type_absent,          // no Content-Type header
        type_of_size,         // a Content-Type value of `size` bytes
        gzip,                 // Content-Encoding: gzip
        raw_body,             // status 200, `size` bytes of "x" as the body
        redirect,             // 302 with a Location
        delay,                // answer after `interval`
        trickle,              // the answer's bytes one at a time, `interval` apart
        close_mid_body,       // half of the body, then the connection closes
        close_unanswered,     // the request is read, then the connection closes
        hold,                 // no answer until release() or the double stops
    };
    Kind kind = Kind::status;
    int status = 0;
    std::size_t size = 0;
    std::chrono::milliseconds interval{0};
};

enum class CertificateFault { none, other_ca, other_name, expired };

// The double's private keys, made once per process (RSA-3072 generation is slow).
struct ServiceKeys {
    account::HttpEnvelopeKey current_envelope;
    account::HttpEnvelopeKey next_envelope;
    std::shared_ptr<EVP_PKEY> current_envelope_private;
    std::shared_ptr<EVP_PKEY> next_envelope_private;
    account::AuthorizationKey current_authorization;
    account::AuthorizationKey next_authorization;
    std::shared_ptr<EVP_PKEY> current_authorization_private;
    std::shared_ptr<EVP_PKEY> next_authorization_private;
};
const ServiceKeys& service_keys();

class AccountServiceDouble {
  public:
    // Time stamp of answers; the system clock unless given.
    using Clock = std::function<std::int64_t()>;

    explicit AccountServiceDouble(Clock clock = {});
    ~AccountServiceDouble();
    AccountServiceDouble(const AccountServiceDouble&) = delete;
    AccountServiceDouble& operator=(const AccountServiceDouble&) = delete;

    std::uint16_t port() const;
    std::string origin() const;  // "https://127.0.0.1:<port>"
    const std::string& ca_pem() const;
    const ServiceKeys& keys() const;

    // A settings file's text aimed at this double: its origin and CA file, its keys, loopback
    // allowed, a relay endpoint on loopback and a fixed relay instance id.
    std::string settings_text(std::string_view ca_file) const;

    void handle(std::string path, ServiceHandler handler);
    void add_fault(std::string path, ServiceFault fault);
    // Applies to connections accepted from now on.
    void set_certificate_fault(CertificateFault fault);
    // Ends a connection that waits this long for its next request the way HTTP servers end idle
    // ones: a TLS close_notify, then the end of the stream. Zero (the default): never.
    void set_idle_close(std::chrono::milliseconds after);
    // Waits until `count` connections have been ended for idling; false at the deadline.
    bool wait_for_idle_closes(std::size_t count, std::chrono::milliseconds deadline) const;
    // Lets every held answer go: every hold claimed by a request that reached its handler before
    // this call, whether or not its answer is already waiting.
    void release();
    // Called with every log line (raw headers, outer and inner JSON).
    void set_log(std::function<void(std::string_view)> log);

    std::vector<ServiceRequest> requests() const;
    std::size_t connection_count() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// {"ok":true,"request_id":...,"server_time":...,"data":<data>} and the error form.
std::string ok_answer(const ServiceRequest& request, std::int64_t server_time,
                      std::string_view data_json);
std::string error_answer(const ServiceRequest& request, std::int64_t server_time,
                         std::string_view code, std::string_view message);

}  // namespace brenmarlow::test_support
