#include "platform/keep_awake.h"

#include <system_error>

#include "platform/logind.h"
#include "platform/screen_saver_xcb.h"

namespace brenmarlow::platform {
namespace {

class SystemKeepAwake final : public KeepAwake {
  public:
    explicit SystemKeepAwake(const KeepAwakeSettings& settings) : screen_saver_(settings.display) {
        // When both fail, the inhibitor's errno is the one told.
        try {
            LogindClient logind;
            inhibitor_ = logind.inhibit("sleep:idle", settings.who, settings.why, "block");
        } catch (const std::system_error& error) {
            first_error_ = error.code().value();
        }
        if (first_error_ == 0) {
            first_error_ = screen_saver_.error();
        }
    }

    bool holding() const override { return first_error_ == 0; }
    int first_error() const override { return first_error_; }

  private:
    ScreenSaverSuspension screen_saver_;
    UniqueFd inhibitor_;
    int first_error_ = 0;
};

}  // namespace

std::unique_ptr<KeepAwake> acquire_keep_awake(const KeepAwakeSettings& settings) {
    return std::make_unique<SystemKeepAwake>(settings);
}

}  // namespace brenmarlow::platform
