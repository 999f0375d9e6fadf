#pragma once
// The process's QApplication, made on first need inside a scope that a program's main holds and
// destroyed when that scope ends: a QApplication left to static destruction is torn down from an
// exit handler, after Qt's own globals, and crashes. Main thread only.

#include <memory>
#include <string>

class QApplication;

namespace brenmarlow::platform {

class QtApplicationScope {
  public:
    explicit QtApplicationScope(std::string program_name);
    ~QtApplicationScope();
    QtApplicationScope(const QtApplicationScope&) = delete;
    QtApplicationScope& operator=(const QtApplicationScope&) = delete;

    // The running QApplication, made now by the open scope when none runs. Null when none runs
    // and either no scope is open or no display can be opened (Qt would abort on it).
    static QApplication* application();

  private:
    std::string name_;  // QApplication keeps argv for its whole life
    int argc_ = 1;
    char* argv_[2];
    std::unique_ptr<QApplication> application_;
    QtApplicationScope* outer_;
};

}  // namespace brenmarlow::platform
