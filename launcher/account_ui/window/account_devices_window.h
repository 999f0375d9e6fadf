#pragma once
// The console's modal account and devices window. Needs a QApplication; runs on its thread.

class QApplication;
class QWidget;

namespace brenmarlow::account {

class AccountSession;

// Shows the window over `owner` (centred on it; on the application's work area when null) until
// it closes. 0: closed normally; 1: the user confirmed logout (the caller logs out); 2: the
// session ended while the window was open.
int show_account_management_window(QApplication& instance, QWidget* owner, AccountSession& session);

}  // namespace brenmarlow::account
