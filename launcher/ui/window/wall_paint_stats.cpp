/*
 * Collects painting figures under one mutex. `frame_published` marks a slot's picture as waiting.
 * `paint_begun` and `paint_ended` bracket each paint and turn waiting pictures whose tile meets
 * the painted region into publish-to-paint latencies. `about_to_block` and `awake` sum the UI
 * thread's waits. They are driven by the dispatcher signals and by the application-wide event
 * filter that `watch` installs. `figures` copies the totals, adding the elapsed time and any wait
 * still open.
 */
#include "launcher/ui/window/wall_paint_stats.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>
#include <chrono>

namespace brenmarlow::launcher {

// Sees every event the application delivers on the UI thread; the first after a wait ends it.
class WallPaintStats::WakeFilter final : public QObject {
  public:
    explicit WakeFilter(WallPaintStats& stats) : stats_(stats) {}

  protected:
    bool eventFilter(QObject*, QEvent*) override {
        stats_.awake();
        // Returning false lets every event still reach its receiver; the filter only measures.
        return false;
    }

  private:
    WallPaintStats& stats_;
};

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double WallPaintStats::Figures::busy_share() const {
    // For example, 10 s elapsed with 7 s waiting gives 0.3. Waiting longer than elapsed is clamped
    // to 0, and no elapsed time gives 0.
    if (elapsed_ns <= 0) {
        return 0.0;
    }
    const double busy =
        static_cast<double>(elapsed_ns - waiting_ns) / static_cast<double>(elapsed_ns);
    return busy < 0.0 ? 0.0 : busy;
}

WallPaintStats::WallPaintStats(Clock now_ns) : now_ns_(std::move(now_ns)) {
    started_ns_ = now_ns_();
}

// Disconnecting stops the dispatcher from calling into this object after it is destroyed.
WallPaintStats::~WallPaintStats() {
    QObject::disconnect(block_connection_);
    QObject::disconnect(awake_connection_);
}

void WallPaintStats::frame_published(std::int32_t slot, std::uint64_t) {
    // Slots outside the wall's range are ignored and are not counted as published.
    if (slot < 0 || slot >= screen_wall_slot_count) {
        return;
    }
    const std::int64_t now = now_ns_();
    std::lock_guard lock(mutex_);
    Pending& pending = pending_[static_cast<std::size_t>(slot)];
    // If a picture is already waiting and predates the running paint's start, that paint may still
    // show it, so it is kept as overlapped. An earlier overlapped one is then superseded. Any
    // other older picture is superseded at once.
    if (pending.waiting) {
        if (painting_ && pending.published_ns <= paint_begun_ns_) {
            // The paint in progress may show it.
            if (pending.overlapped) {
                ++figures_.frames_superseded;
            }
            pending.overlapped = true;
            pending.overlapped_ns = pending.published_ns;
        } else {
            ++figures_.frames_superseded;
        }
    }
    // The new picture always becomes the slot's waiting one.
    pending.waiting = true;
    pending.published_ns = now;
    ++figures_.frames_published;
}

std::int64_t WallPaintStats::paint_begun() {
    const std::int64_t now = now_ns_();
    std::lock_guard lock(mutex_);
    painting_ = true;
    paint_begun_ns_ = now;
    return now;
}

void WallPaintStats::paint_ended(std::int64_t begun_ns, const QRegion& painted,
                                 const PerSlot<Slot>& slot_records) {
    const std::int64_t now = now_ns_();
    std::lock_guard lock(mutex_);
    painting_ = false;
    ++figures_.paints;
    figures_.paint_ns += now - begun_ns;
    for (std::size_t slot = 0; slot < pending_.size(); ++slot) {
        Pending& pending = pending_[slot];
        const LayoutRect& tile = slot_records[slot].rect;
        const bool covered =
            !tile.empty() && painted.intersects(QRect(tile.x, tile.y, tile.width, tile.height));
        // An overlapped picture is settled first. If the painted region covered its tile, its
        // latency runs from its own publish; if not, it counts as superseded. The newer picture
        // stays waiting.
        if (pending.overlapped) {
            pending.overlapped = false;
            if (covered) {
                figures_.publish_to_paint_ns.push_back(now - pending.overlapped_ns);
            } else {
                ++figures_.frames_superseded;  // the newer one is shown next
            }
        } else if (covered && pending.waiting && pending.published_ns <= begun_ns) {
            figures_.publish_to_paint_ns.push_back(now - pending.published_ns);
            pending.waiting = false;
        }
    }
}

void WallPaintStats::about_to_block() {
    const std::int64_t now = now_ns_();
    std::lock_guard lock(mutex_);
    // Only the first aboutToBlock of a wait records its start; repeated signals do not move it.
    if (!blocked_.load(std::memory_order_relaxed)) {
        blocked_.store(true, std::memory_order_relaxed);
        blocked_since_ns_ = now;
    }
}

void WallPaintStats::awake() {
    // This unlocked check lets every filtered event return cheaply while the thread is not
    // waiting.
    if (!blocked_.load(std::memory_order_relaxed)) {
        return;
    }
    const std::int64_t now = now_ns_();
    std::lock_guard lock(mutex_);
    blocked_.store(false, std::memory_order_relaxed);
    figures_.waiting_ns += now - blocked_since_ns_;
}

void WallPaintStats::watch(QAbstractEventDispatcher& dispatcher) {
    // Each call drops the old connections before making new ones. The event filter is installed
    // only once.
    QObject::disconnect(block_connection_);
    QObject::disconnect(awake_connection_);
    block_connection_ = QObject::connect(
        &dispatcher, &QAbstractEventDispatcher::aboutToBlock, &dispatcher,
        [this] { about_to_block(); }, Qt::DirectConnection);
    awake_connection_ = QObject::connect(
        &dispatcher, &QAbstractEventDispatcher::awake, &dispatcher, [this] { awake(); },
        Qt::DirectConnection);
    if (!wake_filter_ && QCoreApplication::instance() != nullptr) {
        wake_filter_ = std::make_unique<WakeFilter>(*this);
        QCoreApplication::instance()->installEventFilter(wake_filter_.get());
    }
}

void WallPaintStats::restart() {
    const std::int64_t now = now_ns_();
    std::lock_guard lock(mutex_);
    figures_ = {};
    started_ns_ = now;
    // A wait still open is restarted from now, so waiting done before the restart is not counted.
    if (blocked_.load(std::memory_order_relaxed)) {
        blocked_since_ns_ = now;
    }
}

WallPaintStats::Figures WallPaintStats::figures() const {
    const std::int64_t now = now_ns_();
    std::lock_guard lock(mutex_);
    Figures figures = figures_;
    figures.elapsed_ns = now - started_ns_;
    // An open wait is added to the copy only, and stays open in the stored state.
    if (blocked_.load(std::memory_order_relaxed)) {
        figures.waiting_ns += now - blocked_since_ns_;
    }
    return figures;
}

}  // namespace brenmarlow::launcher
