/*
 * Holds the values a build is compiled with and hands them out through compiled_release_values as
 * one constant aggregate, which compiled_release_config copies into a ReleaseConfig. Keys are kept
 * as base64url text and are decoded only at that step. Nothing here is validated, so a wrong value
 * surfaces when validate_release_config runs.
 */
#include "account/http/release_values/release_values.h"

namespace brenmarlow::account {
namespace {

// The account service's host name is the deployment's own; the shipped build names a host
// that can never resolve, so an unconfigured build fails closed.
constexpr std::string_view compiled_account_api_origin = "https://account.brenmarlow.invalid";
// Written as host:port for protocol::parse_endpoint, which must yield a non-empty host and a
// non-zero port.
constexpr std::string_view compiled_central_relay_endpoint = "account.brenmarlow.invalid:38580";
// This must stay a canonical lowercase UUIDv4, or validation rejects the build.
constexpr std::string_view compiled_central_relay_instance_id =
    "ac435ac4-add1-49b1-85fe-e7e6baa53eb1";
// Each id must satisfy is_valid_key_id, and each current id must differ from the next id of the
// same kind.
constexpr std::string_view current_http_envelope_key_id = "glvebmxvea-bfgz-6907-90";
constexpr std::string_view next_http_envelope_key_id = "zknmpxtgjo-pcpx-8497-34";
constexpr std::string_view current_authorization_key_id = "brenmarlow-auth-2026-07";
constexpr std::string_view next_authorization_key_id = "brenmarlow-auth-2026-10";

// Base64url of the PEM texts and of the SEC1 points; their private halves are not kept anywhere.
constexpr std::string_view current_http_envelope_key_stored =
    "LS0tLS1CRUdJTiBQVUJMSUMgS0VZLS0tLS0KTUlJQm9qQU5CZ2txaGtpRzl3MEJBUUVGQUFPQ0FZ"
    "OEFNSUlCaWdLQ0FZRUF4L3FFS1k0OGI5cWY4VVNDMWhHNgpqRFdUaHpTWlIzVjZVNzJRNnVOWDFJ"
    "NVdLdVhtOU1aOUQ0NWx6d21TMUV1c2FpMTVxdTlpaUFTWDVobG05RFFMCkcweWVXKzFEQWJGYTBM"
    "QkNpMjl0eC9FTkVIbkZ0c3A3R3Z0U1RFTWJ1OGkwRktzbFNBaXJBU2xud0pZSnB3bHQKaGsvSXdo"
    "Y1Y0WTNURldteEp6N0dVUDEva1gxT3ZBWmcyR0wzTFU2djFCN0ZQckY2ektUbkpTRjVHUW5HeXdn"
    "SgpFK0Y2UkhHMWh4UGFwcWpHVnRTYmI2cllBVk83QXcydWhmTk51QkpwZnB2MEI3RDdOQ1NDNW9Z"
    "WXNERkFFcjJpClpTc21JTzhjS3MyUzRhMEFJYW5xVkhUMXNHY0d0bTd4SXVZcEpDcnFIMjJHZ2VG"
    "Rk1BYWtvbG1xTkFidlBXb3oKWnpoMkUzUnBVV09ON0ZCcFh4RHY0UDRLQTF2Z0ZKVGxPK0dDN3E5"
    "aHhaQUVIWDEwbFRLTkU2VGEwVldVaUhzLwpFMGxIRmJlazJQNmdMNyttU3VzVlBhZG0yL3gyYXpE"
    "M2NpRUJGTkJCblljUUh6SVp5V21wR2gvczZxOUtYZ3lsCk5UNWVDWEdVZnNvYUxSVmVmNGpNNytn"
    "MUo3eXZybFRMam9KUHhRd1RNUVd0QWdNQkFBRT0KLS0tLS1FTkQgUFVCTElDIEtFWS0tLS0tCg";
constexpr std::string_view next_http_envelope_key_stored =
    "LS0tLS1CRUdJTiBQVUJMSUMgS0VZLS0tLS0KTUlJQm9qQU5CZ2txaGtpRzl3MEJBUUVGQUFPQ0FZ"
    "OEFNSUlCaWdLQ0FZRUFzLzBOZ0VkR0FqN3pFaFg0czkwVAp1SlBtTVhzSWloK1JPVFhrRHlwb1Nu"
    "OXFJNVcvcDlwK3RXUnNncWs5ZzJNcE1STm9XRSsrY2V5dkxVK2xoQURKClBVUVpELzVSMmFTbVVu"
    "Y2FiWklRSG5JS243bHhuL2lNdk1RRm85NVU1aE5MZ0V4eTlOMCtNbytEc3VQV0s0WDgKanlHcS8w"
    "Y0xuVEVKR2RIUzNGb0E1cTVMTjJiZGt6dHczZjNHc0wyQy81UHRVV1BNSkNMczhCQ0JvcWhQcmp5"
    "awplaU5qcVo2NHhDemN3clFCVFQ5QW5sNUlXeTRIUGdTL2RLZXNxaTNLMmcrejc5eDBDT1hTM2Jl"
    "cHg4bmMyQ3hKCndKdGlCTWVqZjNMYWVEeU5WNUs3RXpKUnNPbmFZcG56QnlPY1VsZUVQOE9pR3Q4"
    "UGs3NzYxRmZTYVlzVXpGaFcKZHBhb1BrQmxHSVo3ZHJ0YXl6d0srLzZHM0owTCtNV1BjMTNORzY4"
    "TlFLUWhDT0MzQjRQTURWKzVpK000TVFrOAo5SjNka29Qc0h0VW9iaFJmbld5OVlmZ09PcUdWalR5"
    "S0owbW5ueTFGWnFHK052bDVnY044Qko0TWUxdlpqVDhYCjNNczNLeThoMzAvK3pqTG1LNURTdXFm"
    "MGR2cGVBVkVxL0d5VlZ5blFqTStWQWdNQkFBRT0KLS0tLS1FTkQgUFVCTElDIEtFWS0tLS0tCg";
constexpr std::string_view current_authorization_key_stored =
    "BPkWQM3Gs967Ux6MV4vT09rHe9UHERqTQvKXDidgsGFJJimXin0r8cVYij6eIg2WkxlS1xBKTGaB"
    "lMJQjxUE_Dg";
constexpr std::string_view next_authorization_key_stored =
    "BJrmuM3X_oKVS1DQudG2vVOjH7lKkLOVZKhA0IffKk9qt8Jk3h1V4_WGMRQUpp1-xeQdzRVyKUNj"
    "VSB0wiJFow8";

}  // namespace

// A function-local constexpr static is constant-initialised, so even code running during static
// initialisation of other files sees these values. The initialisers are positional, and many
// neighbours share the type string_view, so swapping two of them would compile and silently
// exchange their values. The order must therefore follow the member order of
// CompiledReleaseValues.
const CompiledReleaseValues& compiled_release_values() {
    static constexpr CompiledReleaseValues values{
        compiled_account_api_origin,
        compiled_central_relay_endpoint,
        compiled_central_relay_instance_id,
        current_http_envelope_key_id,
        current_http_envelope_key_stored,
        next_http_envelope_key_id,
        next_http_envelope_key_stored,
        current_authorization_key_id,
        current_authorization_key_stored,
        next_authorization_key_id,
        next_authorization_key_stored,
        false,
        {},
    };
    return values;
}

}  // namespace brenmarlow::account
