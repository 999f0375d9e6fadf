#pragma once
// The text of the std::runtime_error a call throws ("no error" when none): how the installer's
// tests compare its refusals.

#include <stdexcept>
#include <string>

#include "tests/support/test_support.h"

namespace brenmarlow::agent_installer::test_errors {

template <typename Call>
std::string error_of(Call call) {
    return test_support::error_of<std::runtime_error>(call);
}

}  // namespace brenmarlow::agent_installer::test_errors
