#pragma once
// One QApplication for the whole test executable, on the offscreen platform unless the caller
// chose another (an X server under Xvfb, say); destroyed after the last test so nothing it loaded
// is reported as leaked. Register it with ::testing::AddGlobalTestEnvironment.

#include <gtest/gtest.h>

#include <QApplication>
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

}  // namespace brenmarlow::test_support
