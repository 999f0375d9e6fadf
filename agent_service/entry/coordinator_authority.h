#pragma once
// The service's authority: the authorization coordinator built from the release configuration
// (account service, relay instance, authorization keys), this machine's name and the binding
// folder, with one channel server per front end.
//
// Threading: made, started and stopped on the service thread; the coordinator's worker and each
// channel's server thread are its own (see agent_service/authorization/).

#include <memory>
#include <string>

#include "agent_service/entry/service_run.h"

namespace brenmarlow::agent_service {

// This machine's name for the account service: 1 to 128 bytes of UTF-8; std::runtime_error
// "Could not read the Agent computer name." or "Agent computer name is not valid UTF-8."
std::string agent_device_name();

// Throws std::invalid_argument "Agent authorization verification keys are incomplete." unless
// both release keys are 65 bytes; the configuration's and the coordinator's errors pass on.
std::unique_ptr<RunningAuthority> make_coordinator_authority(
    identity::PersistentDeviceIdentity& identity, PairingDisplay display);

}  // namespace brenmarlow::agent_service
