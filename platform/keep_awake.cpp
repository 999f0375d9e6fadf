/*
 * Takes the logind sleep inhibitor and the screen-saver suspension together in one object's
 * constructor. For each hold that fails, it records the first errno and a readable sentence.
 * acquire_keep_awake only builds that object.
 */
#include "platform/keep_awake.h"

#include <string>
#include <system_error>

#include "platform/logind.h"
#include "platform/screen_saver_xcb.h"

namespace brenmarlow::platform {
namespace {

class SystemKeepAwake final : public KeepAwake {
  public:
    // The screen-saver member is built in the initializer list, before the inhibitor is requested.
    explicit SystemKeepAwake(const KeepAwakeSettings& settings) : screen_saver_(settings.display) {
        // When both fail, the inhibitor's errno is the one told.
        try {
            LogindClient logind;
            inhibitor_ = logind.inhibit("sleep:idle", settings.who, settings.why, "block");
        } catch (const std::system_error& error) {
            // A logind failure is caught rather than passed on, so the screen-saver hold still
            // counts.
            first_error_ = error.code().value();
            problem_ = "the machine may still go to sleep: no login manager (systemd-logind) on "
                       "the system bus took the request (" +
                       std::string(error.what()) + ")";
        }
        if (const int saver = screen_saver_.error(); saver != 0) {
            if (first_error_ == 0) first_error_ = saver;
            // When both holds fail, their sentences are joined with "; ".
            if (!problem_.empty()) problem_ += "; ";
            problem_ += "the screen saver may still start: the X display did not let it be "
                        "suspended (" +
                        std::generic_category().message(saver) + ")";
        }
    }

    bool holding() const override { return first_error_ == 0; }
    int first_error() const override { return first_error_; }
    std::string problem() const override { return problem_; }

  private:
    // Members are destroyed in reverse order, so the inhibitor is released before the screen-saver
    // suspension.
    ScreenSaverSuspension screen_saver_;
    UniqueFd inhibitor_;
    int first_error_ = 0;
    std::string problem_;
};

}  // namespace

std::unique_ptr<KeepAwake> acquire_keep_awake(const KeepAwakeSettings& settings) {
    return std::make_unique<SystemKeepAwake>(settings);
}

}  // namespace brenmarlow::platform
