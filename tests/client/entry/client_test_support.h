/*
 * Helpers for the client tests. parse feeds a word list to parse_client_options as an argv.
 * refusal turns that parser's std::invalid_argument into text that a test can compare.
 * RecordingLog keeps everything a ClientLog writes to its out and err streams.
 */
#pragma once
// Argument vectors for the option parser and a log that keeps its lines.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/entry/client_option_parser.h"
#include "stream/client_runtime.h"

namespace brenmarlow::client::testing {

inline ClientOptions parse(const std::vector<std::string>& words,
                           std::vector<std::string>* warnings = nullptr) {
    // Slot zero holds the program name, so the parser sees the words from index one. The pointers
    // borrow from words, which outlives the call.
    std::vector<const char*> argv{"BrenmarlowClient"};
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    // Takes the warnings when the caller passes none, because the parser takes its warning list by
    // reference.
    std::vector<std::string> ignored;
    return parse_client_options(static_cast<int>(argv.size()), argv.data(),
                                warnings != nullptr ? *warnings : ignored);
}

// The refusal parse gives, or "accepted".
inline std::string refusal(const std::vector<std::string>& words) {
    try {
        parse(words);
    } catch (const std::invalid_argument& error) {
        // Only std::invalid_argument is caught here; any other exception passes out of refusal.
        return error.what();
    }
    return "accepted";
}

class RecordingLog final : public ClientLog {
  public:
    void write_out(std::string_view text) override {
        // Writers and readers all lock the same mutex, so an append from one thread never overlaps
        // a read from another.
        std::lock_guard lock(mutex_);
        out_ += text;
    }
    void write_err(std::string_view text) override {
        std::lock_guard lock(mutex_);
        err_ += text;
    }
    std::string out_text() const {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err_text() const {
        std::lock_guard lock(mutex_);
        return err_;
    }

  private:
    // mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
};

}  // namespace brenmarlow::client::testing
