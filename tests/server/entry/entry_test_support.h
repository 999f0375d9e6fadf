#pragma once
// A private temporary directory for one test, and the message of an exception.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "tests/support/temporary_directory.h"

namespace brenmarlow::server::testing {

// Files it writes are owner-only (0600), as the relay requires of secret files.
using test_support::TemporaryDirectory;

// The message of the exception `action` throws, which must be of type E.
template <typename E>
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("unexpected exception type: ") + error.what();
    }
    return "no exception";
}

}  // namespace brenmarlow::server::testing
