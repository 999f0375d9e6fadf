#pragma once
// The release values compiled into a program, in their stored forms: plain texts, the envelope
// keys as base64url of their PEM texts and the authorization keys as base64url of their points.
// This library holds the shipped values; a build that compiles a release settings file in
// (cmake/release_settings.cmake) links a generated definition of the same function into its
// programs ahead of this library, so only one of the two is ever part of a program.

#include <string_view>

namespace brenmarlow::account {

struct CompiledReleaseValues {
    std::string_view account_api_origin;
    std::string_view central_relay_endpoint;
    std::string_view central_relay_instance_id;
    std::string_view current_http_envelope_key_id;
    std::string_view current_http_envelope_key;  // base64url of the PEM text
    std::string_view next_http_envelope_key_id;
    std::string_view next_http_envelope_key;
    std::string_view current_authorization_key_id;
    std::string_view current_authorization_key;  // base64url of the 65-byte point
    std::string_view next_authorization_key_id;
    std::string_view next_authorization_key;
    bool allow_loopback = false;
    std::string_view account_api_ca_file;  // absolute; empty: the system store
};

// The one definition a program links; nothing else may live in its file (see above).
const CompiledReleaseValues& compiled_release_values();

}  // namespace brenmarlow::account
