#pragma once
// The dialog seam in Qt: message boxes, the open-file dialogs and the account window, all modal
// over the launcher window. UI thread.

#include <QPointer>
#include <QWidget>

#include "launcher/ui/window/launcher_seams.h"

namespace brenmarlow::launcher {

class QtLauncherDialogs final : public LauncherDialogs {
  public:
    QtLauncherDialogs(std::u16string caption_fallback) : caption_(std::move(caption_fallback)) {}
    void set_owner(QWidget* owner) { owner_ = owner; }

    void message_box(std::u16string_view caption, std::u16string_view text,
                     MessageIcon icon) override;
    bool ask_yes_no(std::u16string_view caption, std::u16string_view text) override;
    std::filesystem::path choose_file() override;
    std::vector<std::filesystem::path> choose_files() override;
    int account_window(account::AccountSession& session) override;

  private:
    QPointer<QWidget> owner_;
    std::u16string caption_;
};

}  // namespace brenmarlow::launcher
