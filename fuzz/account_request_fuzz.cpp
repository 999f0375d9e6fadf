// The local account service's request reader. The first byte picks a path; the second a mode:
// even, the rest of the input is the request body as it came off the wire; odd, it is the
// inner JSON, sealed for the service as a client would, so the rules read it. Either way the
// service answers and never throws; a body it cannot open gets a plain 400, everything it opens
// gets an answer the client's own code opens to a valid answer object for that request.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "account/http/api_response.h"
#include "account/http/envelope.h"
#include "local_account/account_exchange.h"
#include "local_account/tls_certificates.h"

namespace {

using namespace brenmarlow;

constexpr std::int64_t now = 1767225600;

struct World {
    account::HttpEnvelopeKey public_key;
    std::unique_ptr<local_account::AccountRules> rules;
    std::unique_ptr<local_account::AccountExchange> exchange;

    World() {
        local_account::PrivateKey key = local_account::make_rsa_key(3072);
        public_key = {"fuzz-envelope-1", local_account::public_key_pem(key.get())};
        std::vector<local_account::EnvelopePrivateKey> keys{
            {public_key.key_id,
             std::shared_ptr<EVP_PKEY>(key.release(), local_account::PrivateKeyFree())}};
        local_account::RulesOptions options;
        options.clock_window = 300;
        options.password_cost = {4, 8, 1};
        rules = std::make_unique<local_account::AccountRules>(
            local_account::AccountDatabase::in_memory(), [] { return now; },
            std::make_shared<local_account::KeyLeaseSigner>(
                local_account::SigningKey{"fuzz-auth-1", protocol::P256SigningKey::generate()}, 300,
                300),
            options);
        exchange = std::make_unique<local_account::AccountExchange>(std::move(keys), *rules,
                                                                    [] { return now; });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    static World world;
    const auto& paths = local_account::account_service_paths();
    const std::string path(paths[data[0] % paths.size()]);
    const std::string_view rest = fuzz::input_text(data + 2, size - 2);
    const std::string_view media = account::envelope_media_type;
    if (data[1] % 2 == 0) {
        const local_account::HttpAnswer answer = world.exchange->answer("POST", path, media, rest);
        fuzz::check(answer.status == 400 ? answer.content_type == "text/plain"
                                         : answer.content_type == media,
                    "a raw body is refused in plain text or answered sealed");
        return 0;
    }
    account::EnvelopeRequestOptions options;
    options.timestamp = now;
    account::SealedAccountRequest sealed;
    try {
        sealed =
            account::seal_account_request(world.public_key, "POST", path, rest, std::move(options));
    } catch (const std::invalid_argument&) {
        return 0;  // not inner JSON a client could send
    }
    const local_account::HttpAnswer answer =
        world.exchange->answer("POST", path, media, sealed.body);
    fuzz::check(answer.content_type == media, "an opened request is answered sealed");
    const std::string inner =
        account::open_account_response(sealed.context, answer.status, answer.body);
    try {
        account::parse_account_api_response(answer.status, sealed.context.request_id, inner);
        fuzz::check(answer.status == 200, "a success answer carries 200");
    } catch (const account::ApiException& refused) {
        fuzz::check(refused.http_status() >= 400, "a refusal carries an error status");
    }
    return 0;
}
