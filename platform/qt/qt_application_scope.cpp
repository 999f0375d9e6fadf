/*
 * Open scopes form a stack through outer_: each constructor makes itself the open scope, and its
 * destructor, after destroying any QApplication it made, restores the outer one. application()
 * reuses a running QApplication or has the innermost scope make one.
 */
#include "platform/qt/qt_application_scope.h"

#include <QApplication>

#include "platform/x_display.h"

namespace brenmarlow::platform {
namespace {

// A plain pointer, so that nothing of it runs at exit.
QtApplicationScope* open_scope = nullptr;

}  // namespace

QtApplicationScope::QtApplicationScope(std::string program_name)
    : name_(std::move(program_name)), argv_{name_.data(), nullptr}, outer_(open_scope) {
    open_scope = this;
}

QtApplicationScope::~QtApplicationScope() {
    // The QApplication goes first, while name_, which argv_ points into, still lives.
    application_.reset();
    open_scope = outer_;
}

QApplication* QtApplicationScope::application() {
    if (auto* running = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return running;
    }
    if (open_scope == nullptr || !qt_display_reachable()) {
        return nullptr;
    }
    open_scope->application_ = std::make_unique<QApplication>(open_scope->argc_, open_scope->argv_);
    return open_scope->application_.get();
}

}  // namespace brenmarlow::platform
