// The account client's answer readers: the decrypted answer object under a few HTTP statuses,
// then every record reader on its data. A reader refuses with its documented exceptions or
// returns a record that keeps the rules it promises.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "account/account_api_records.h"
#include "account/http/api_response.h"

namespace {

using namespace brenmarlow;
using namespace brenmarlow::account;

// Keep in step with make_corpus.py.
constexpr std::string_view request_id = "3f2b6c1e-8d4a-4f7b-9c2e-5a1d0e6f7b8c";
// 299 probes the top edge of the success range, which the checks below treat as 200 to 299.
constexpr std::int32_t statuses[] = {200, 201, 299, 400, 401, 409, 429, 503};

// True when base and extra are non-negative and add up to total. The middle test rules out
// overflow before the addition: base INT64_MAX with extra 1 fails it, while 3 and 2 with total 5
// pass.
bool limits_hold(std::int64_t base, std::int64_t extra, std::int64_t total) {
    return base >= 0 && extra >= 0 && extra <= INT64_MAX - base && base + extra == total;
}

// Runs one reader and checks what it returns. A refusal by invalid_argument is allowed and
// ignored; any other exception or a failed check ends the run.
template <typename Read, typename Check>
void read_record(const strict_json::Value& data, Read read, Check check) {
    try {
        check(read(data));
    } catch (const std::invalid_argument&) {
    }
}

// Every reader gets the same data, so each must either refuse it or produce a record that keeps
// its own rules.
void read_records(const strict_json::Value& data) {
    read_record(data, read_account_credentials, [](const AccountCredentials& c) {
        fuzz::check(limits_hold(c.base_device_limit, c.extra_device_limit, c.device_limit) &&
                        c.session_generation > 0 && c.access_token.size() >= 32 &&
                        c.refresh_token.size() >= 32 && c.status == "active",
                    "credentials break their rules");
    });
    read_record(data, read_session_check, [](const SessionCheckResult& s) {
        fuzz::check(s.session_generation > 0 && s.account_id.size() == 36,
                    "session check breaks its rules");
    });
    read_record(data, read_account_summary, [](const AccountSummary& s) {
        fuzz::check(limits_hold(s.base_device_limit, s.extra_device_limit, s.device_limit) &&
                        s.used >= 0 && s.used <= s.device_limit,
                    "account summary breaks its rules");
    });
    // Shared by the single-device reader and by each entry of a device list.
    const auto check_device = [](const AccountDevice& d) {
        fuzz::check(d.slot_no > 0 && d.paired_at > 0 && !d.device_name.empty() &&
                        (d.online == "online" || d.online == "offline" || d.online == "unknown"),
                    "device breaks its rules");
    };
    read_record(data, read_account_device, check_device);
    read_record(data, read_account_device_list, [&](const AccountDeviceList& list) {
        // The list's length must equal `used`, and `used` must stay within `limit`.
        fuzz::check(list.used >= 0 && list.used <= list.limit &&
                        list.devices.size() == static_cast<std::uint64_t>(list.used),
                    "device list breaks its rules");
        for (const AccountDevice& device : list.devices) check_device(device);
    });
    read_record(data, read_pairing_preview, [](const PairingPreview& p) {
        fuzz::check(!p.pairing_id.empty() && !p.device_id.empty(), "pairing preview lacks ids");
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks one of the eight listed statuses; the rest of the input is the
    // decrypted answer text.
    const std::int32_t status = statuses[data[0] % std::size(statuses)];
    const std::string_view inner = fuzz::input_text(data + 1, size - 1);
    AccountApiResponse response;
    try {
        response = parse_account_api_response(status, request_id, inner);
    } catch (const ApiException& error) {
        // A failure answer must keep the status it was read under and must only appear outside 200
        // to 299.
        fuzz::check(error.http_status() == status && (status < 200 || status > 299),
                    "a failure answer under a success status");
        fuzz::check(!error.code().empty() && error.what()[0] != '\0', "failure without code");
        return 0;
    } catch (const std::invalid_argument&) {
        return 0;
    }
    // A success needs a 2xx status, the same request id that was passed in and a positive server
    // time.
    fuzz::check(response.http_status == status && status >= 200 && status <= 299 &&
                    response.request_id == request_id && response.server_time > 0,
                "answer breaks its rules");
    read_records(response.data);
    return 0;
}
