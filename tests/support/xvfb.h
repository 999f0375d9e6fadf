#pragma once
// A private Xvfb for one fixture, named by the display it reports (never a fixed number).

#include <string>

#include "tests/support/xvfb_display.h"

namespace brenmarlow::test_support {

class Xvfb : public XvfbDisplay {
  public:
    explicit Xvfb(const std::string& screen = "640x480x24") : XvfbDisplay(screen) {}

    const std::string& display() const { return name(); }
};

}  // namespace brenmarlow::test_support
