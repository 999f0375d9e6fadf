#pragma once
// Keeps the machine and its display awake while the host shares its screen: a logind
// "sleep:idle" inhibitor (block mode), and the X screen saver (with DPMS) suspended on an X
// connection of our own. Both end with their descriptor or connection, so a killed client
// leaves nothing behind; nothing changes the user's saver or DPMS settings.
//
// Threading: a KeepAwake belongs to one thread; create and destroy it there.

#include <memory>
#include <string>

namespace brenmarlow::platform {

class KeepAwake {
  public:
    virtual ~KeepAwake() = default;
    // True when every hold was taken.
    virtual bool holding() const = 0;
    // The errno of the first hold that failed; 0 when holding.
    virtual int first_error() const = 0;
    // In words, what is missing for each hold that failed ("" when holding): a user reads this
    // where a bare errno would only look like a fault of the program.
    virtual std::string problem() const { return {}; }
};

struct KeepAwakeSettings {
    std::string who = "BrenmarlowClient";
    std::string why = "Sharing this screen with a remote viewer";
    // The X display; empty: $DISPLAY.
    std::string display;
};

// Takes both holds (the system bus from $DBUS_SYSTEM_BUS_ADDRESS or the standard one); a
// failing hold does not prevent the other. Never throws for a missing bus or display.
std::unique_ptr<KeepAwake> acquire_keep_awake(const KeepAwakeSettings& settings = {});

}  // namespace brenmarlow::platform
