#pragma once
// The stream policy file of a viewer started with --stream-policy-file: another process (the
// launcher) writes one stream-control text into it, and the viewer forwards it to its host.
// Pure functions; safe from any thread.

#include <optional>
#include <string>

#include "stream/client_options.h"

namespace brenmarlow::client {

// The whole file with trailing CR, LF, tab and space removed; empty when it cannot be opened.
std::string read_stream_policy_file(const std::string& path);

// Nothing for an empty text; otherwise the stream-control payload naming this viewer's target
// and device, or std::invalid_argument with the reason.
std::optional<std::string> build_stream_policy_payload(const ClientOptions& options,
                                                       const std::string& text);

}  // namespace brenmarlow::client
