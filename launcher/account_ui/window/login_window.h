#pragma once
// The console's modal login window. Needs a QApplication; runs on its thread.

#include "account/account_session.h"

namespace brenmarlow::account {

// True when the user ended signed in; false when the user left without signing in.
bool run_account_login_window(AccountSession& session);

}  // namespace brenmarlow::account
