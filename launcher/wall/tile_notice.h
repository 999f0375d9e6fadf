#pragma once
// What a wall tile tells the window: its picture or its status changed. A notice names the tile's
// slot and its gate's token, which the window hands back to the gate once a paint has shown the
// change (see ScreenWallNotificationGate); the window never reads the tile from the notice.

#include <cstdint>

namespace brenmarlow::launcher {

enum class TileNoticeKind : std::uint8_t { frame, status };

struct TileNotice {
    TileNoticeKind kind = TileNoticeKind::frame;
    std::int32_t slot = -1;   // -1: every slot that has a gate of this kind
    std::uint64_t token = 0;  // 0 is never a gate's token: such a notice is ignored
    friend bool operator==(const TileNotice&, const TileNotice&) = default;
};

// Where tiles send their notices. Any thread; the notice is delivered later on the window's
// thread. False once the window is gone, so the tile's gate takes its token back.
class TileNoticeSink {
  public:
    virtual bool post_tile_notice(const TileNotice& notice) = 0;

  protected:
    ~TileNoticeSink() = default;
};

}  // namespace brenmarlow::launcher
