#pragma once
// Figures of the launcher window's painting, for measuring programs: paints and the time spent in
// them, the latency from a tile publishing a picture to the end of the paint that shows it, and
// how long the UI thread waited for events. The window pays for none of it unless a program hands
// an instance to the canvas (`LauncherCanvas::set_paint_stats`) and to the tiles
// (`LauncherWindow::publish_observer`).
//
// Threading: `frame_published` comes from the tiles' threads, the paint and dispatcher calls from
// the UI thread, `restart` and `figures` from any thread; one mutex guards the state.

#include <QMetaObject>
#include <QRegion>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "launcher/ui/launcher_window.h"
#include "launcher/wall/wall_tile_session.h"

class QAbstractEventDispatcher;

namespace brenmarlow::launcher {

// Steady-clock nanoseconds.
std::int64_t steady_now_ns();

class WallPaintStats final : public FramePublishObserver {
  public:
    using Clock = std::function<std::int64_t()>;  // nanoseconds, never going back

    struct Figures {
        std::int64_t elapsed_ns = 0;
        std::uint64_t paints = 0;
        std::int64_t paint_ns = 0;    // inside paint events
        std::int64_t waiting_ns = 0;  // the UI thread blocked waiting for events
        std::uint64_t frames_published = 0;
        // Published pictures replaced by a newer one of the same tile before any paint showed them.
        std::uint64_t frames_superseded = 0;
        std::vector<std::int64_t> publish_to_paint_ns;  // one per picture shown

        // Share of the elapsed time the UI thread spent outside waiting for events, 0..1.
        double busy_share() const;
    };

    explicit WallPaintStats(Clock now_ns = steady_now_ns);
    ~WallPaintStats();
    WallPaintStats(const WallPaintStats&) = delete;
    WallPaintStats& operator=(const WallPaintStats&) = delete;

    void frame_published(std::int32_t slot, std::uint64_t sequence) override;

    // Around one paint event: `paint_begun` returns the start to hand to `paint_ended`. A tile
    // counts as shown when its slot's rectangle meets the painted region; the picture shown is its
    // latest one published before the paint began (the painters read the views after that). A
    // picture published during the paint waits for the next one, which the tile's notification
    // brings.
    std::int64_t paint_begun();
    void paint_ended(std::int64_t begun_ns, const QRegion& painted,
                     const PerSlot<Slot>& slot_records);

    // The UI thread's event loop is about to wait, or has woken.
    void about_to_block();
    void awake();
    // Follows the UI thread's dispatcher until this instance goes: a wait begins with its
    // aboutToBlock and ends with its awake or with the first event the application delivers
    // afterwards (the glib dispatcher signals aboutToBlock as it enters each wait but no awake
    // when the wait ends). UI thread, with the application made.
    void watch(QAbstractEventDispatcher& dispatcher);

    // Forgets every figure and starts the elapsed time anew; pictures waiting for a paint keep
    // waiting, so their latency still counts from their publish.
    void restart();
    Figures figures() const;

  private:
    class WakeFilter;
    struct Pending {
        bool waiting = false;
        std::int64_t published_ns = 0;
        // A picture published before the paint in progress began, replaced during it.
        bool overlapped = false;
        std::int64_t overlapped_ns = 0;
    };

    Clock now_ns_;
    mutable std::mutex mutex_;
    std::int64_t started_ns_ = 0;
    bool painting_ = false;
    std::int64_t paint_begun_ns_ = 0;
    // Written by the UI thread only; atomic so that every event it delivers can skip the lock.
    std::atomic<bool> blocked_{false};
    std::int64_t blocked_since_ns_ = 0;
    Figures figures_;
    PerSlot<Pending> pending_{};
    QMetaObject::Connection block_connection_;
    QMetaObject::Connection awake_connection_;
    std::unique_ptr<WakeFilter> wake_filter_;
};

}  // namespace brenmarlow::launcher
