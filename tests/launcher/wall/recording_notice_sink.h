#pragma once
// Stands in for the window as the tiles' notice sink: records every notice, and once closed
// refuses them as a window that is gone does. Any thread (one mutex).

#include <mutex>
#include <vector>

#include "launcher/wall/tile_notice.h"

namespace brenmarlow::launcher::testing {

class RecordingNoticeSink final : public TileNoticeSink {
  public:
    bool post_tile_notice(const TileNotice& notice) override {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        notices_.push_back(notice);
        return true;
    }
    std::vector<TileNotice> tile_notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<TileNotice> notices_;
    bool closed_ = false;
};

}  // namespace brenmarlow::launcher::testing
