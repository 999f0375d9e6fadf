#pragma once
// One QApplication for the whole test executable, on the offscreen platform unless the caller
// chose another (an X server under Xvfb, say); destroyed after the last test so nothing it loaded
// is reported as leaked. Register it with ::testing::AddGlobalTestEnvironment.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QWidget>
#include <cstdlib>
#include <memory>

namespace brenmarlow::test_support {

class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        application_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { application_.reset(); }

  private:
    int argc_ = 1;
    char name_[16] = "brenmarlow_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
};

// Saves a grab of `widget` as <name>.png in $BRENMARLOW_SCREENSHOT_DIR when that is set, so a
// run can keep pictures of the windows it drove.
inline void save_screenshot_if_asked(QWidget& widget, const char* name) {
    const char* folder = std::getenv("BRENMARLOW_SCREENSHOT_DIR");
    if (folder == nullptr || *folder == 0) return;
    QDir().mkpath(QString::fromLocal8Bit(folder));
    widget.grab().save(QDir(QString::fromLocal8Bit(folder)).filePath(QString(name) + ".png"));
}

}  // namespace brenmarlow::test_support
