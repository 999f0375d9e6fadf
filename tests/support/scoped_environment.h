#pragma once
// Process environment variables set or cleared for one test and put back as they were when it
// ends. Not thread-safe: change the environment before any thread of the test starts.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenmarlow::test_support {

class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values) set(name, value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // A null value clears the variable.
    void set(const std::string& name, const char* value) {
        if (value == nullptr) {
            unset(name);
        } else {
            set(name, std::string(value));
        }
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

  private:
    void remember(const std::string& name) {
        for (const auto& entry : saved_) {
            if (entry.first == name) return;
        }
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace brenmarlow::test_support
