#pragma once
// The consent prompt program. Runs on the main thread of its own process.

#include <QString>
#include <memory>

class QMessageBox;

namespace brenmarlow::client {

// Exit codes of the prompt program: only Yes grants.
inline constexpr int input_consent_prompt_granted = 0;
inline constexpr int input_consent_prompt_denied = 1;

// The box with the question, not yet shown (tests look at it without running it).
std::unique_ptr<QMessageBox> make_input_consent_box(const QString& question);

// The whole program: question from standard input, box, exit code.
int run_input_consent_prompt(int argc, char** argv);

}  // namespace brenmarlow::client
