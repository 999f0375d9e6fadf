#pragma once
// What the entry shows before the launcher window exists: message boxes and the legacy-import
// question, in Qt when a display can be reached, else on standard error. Also the process's one
// QApplication, made on first need inside the platform::QtApplicationScope that main holds; the
// login window and the launcher window run on it. Main thread only.

#include <string_view>

#include "launcher/entry/launcher_entry.h"

class QApplication;

namespace brenmarlow::launcher {

// Null when no display can be reached (Qt would abort on one it cannot open) or no scope is open.
QApplication* launcher_application();

void show_entry_box(std::u16string_view caption, std::u16string_view text, EntryBoxIcon icon);
// Yes/No with No the default; without a display the answer is No.
bool ask_entry_question(std::u16string_view caption, std::u16string_view text);

}  // namespace brenmarlow::launcher
