/*
 * Paints what lies over the viewer picture: the statistics card when a frame is drawn, the stats
 * report frames and layout_stats_card finds room, else a status text box. A collapsed card is one
 * title line; an expanded one has a title, four tiles (FPS, latency, bitrate, resolution) placed
 * in the columns and rows the layout gives, and a footer of drop and frame counts. Every text line
 * is elided to its rectangle, so values never spill past their cell.
 */
#include "client/viewer/window/viewer_overlay.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QRegion>
#include <algorithm>
#include <cstdio>

#include "client/viewer/viewer_frame_telemetry.h"

namespace brenmarlow::client {

namespace {

// The weight is cast straight to QFont::Weight, so callers pass Qt's 100 to 900 scale, such as 400
// for normal and 600 for semibold.
QFont overlay_font(int points, int weight) {
    QFont font("Noto Sans CJK SC");
    font.setPointSize(points);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

QString text_of(const std::string& text) {
    // The length comes from the string's size rather than a terminating NUL.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QRect to_qrect(const ViewerRect& rect) {
    return QRect(rect.left, rect.top, rect.width(), rect.height());
}

// One digit after the point, e.g. 59.94 becomes "59.9"; snprintf truncates rather than overflowing
// the 64-byte buffer.
std::string one_decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// Text is vertically centred in rect and cut with an ellipsis on the right when it is wider than
// rect.
void draw_line(QPainter& painter, const QRect& rect, const QFont& font, const QColor& colour,
               const std::string& text) {
    painter.setFont(font);
    painter.setPen(colour);
    const QFontMetrics metrics(font);
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     metrics.elidedText(text_of(text), Qt::ElideRight, rect.width()));
}

void draw_stats_card(QPainter& painter, const StatsCardLayout& layout,
                     const ViewerStatsSnapshot& stats) {
    // The accent switches from cyan to red while paused and colours the left stripe, the title and
    // the FPS tile's separators are not affected.
    const QColor accent = stats.paused ? QColor(240, 100, 100) : QColor(48, 193, 219);
    const QRect card = to_qrect(layout.card);
    painter.fillRect(card, QColor(12, 17, 23));
    painter.setPen(QColor(55, 67, 79));
    painter.drawRect(card.adjusted(0, 0, -1, -1));
    painter.fillRect(QRect(card.left(), card.top(), 4, card.height()), accent);
    const QFont title = overlay_font(10, 600);
    // A collapsed card is only its header line, starting 18 px in, past the 4 px stripe, and
    // ending 10 px before the card's right edge.
    if (!layout.expanded) {
        draw_line(painter, QRect(card.left() + 18, card.top(), card.width() - 28, card.height()),
                  title, accent,
                  stats.paused ? "▸  画面已暂停 / Video paused" : "▸  画面统计 / Video stats");
        return;
    }
    const int left = card.left() + 18;
    // QRect::right() is the last pixel column, so adding 1 gives the exclusive edge before
    // subtracting the 18 px margin.
    const int right = card.right() + 1 - 18;
    draw_line(painter, QRect(left, card.top() + 12, right - left, 20), title, accent,
              stats.paused ? "▾  画面已暂停 / VIDEO PAUSED" : "▾  实时画面统计 / LIVE VIDEO STATS");
    const int y0 = card.top() + 38;
    // Latency up to 80 ms is green, up to 180 ms amber, and red above that.
    const QColor latency_colour = stats.latency_ms <= 80    ? QColor(83, 207, 137)
                                  : stats.latency_ms <= 180 ? QColor(244, 177, 75)
                                                            : QColor(240, 100, 100);
    const struct {
        const char* label;
        std::string value;
        QColor colour;
    } tiles[] = {
        {"帧率 / FPS", one_decimal(stats.fps) + " FPS", QColor(48, 193, 219)},
        {"延迟 / Latency", std::to_string(stats.latency_ms) + " ms", latency_colour},
        {"码率 / Bitrate", format_bitrate_text(stats.kbps), QColor(245, 248, 251)},
        {"分辨率 / Resolution",
         stats.width != 0 && stats.height != 0
             ? std::to_string(stats.width) + " × " + std::to_string(stats.height)
             : std::string("--"),
         QColor(245, 248, 251)},
    };
    // Columns get equal integer shares and the last one runs to right, taking the remainder: with
    // 403 px and 2 columns, cells are 201 px and the second tile spans 202.
    const int cell = (right - left) / layout.columns;
    // Tiles fill row by row in 48 px rows; every column after the first gets a vertical divider
    // and every row after the first a horizontal one inset by 8 px.
    for (int i = 0; i < 4; ++i) {
        const int row = i / layout.columns;
        const int column = i % layout.columns;
        const int x = left + column * cell;
        const int tile_right = column == layout.columns - 1 ? right : x + cell;
        const int y = y0 + row * 48;
        if (column > 0) painter.fillRect(QRect(x, y + 5, 1, 38), QColor(43, 53, 63));
        if (row > 0) painter.fillRect(QRect(x + 8, y, tile_right - x - 16, 1), QColor(43, 53, 63));
        const int text_left = column > 0 ? x + 14 : x;
        draw_line(painter, QRect(text_left, y, tile_right - 10 - text_left, 17),
                  overlay_font(9, 400), QColor(148, 160, 173), tiles[i].label);
        draw_line(painter, QRect(text_left, y + 16, tile_right - 10 - text_left, 32),
                  overlay_font(15, 600), tiles[i].colour, tiles[i].value);
    }
    // The footer rule sits 8 px under the last tile row and its text starts 9 px below the tiles.
    const int separator = y0 + layout.rows * 48 + 8;
    painter.fillRect(QRect(left, separator, right - left, 1), QColor(43, 53, 63));
    const int t = y0 + layout.rows * 48 + 17;
    const bool any_drops = stats.dropped != 0 || stats.local_dropped != 0;
    const std::string drops = "丢帧 / Dropped  " + std::to_string(stats.dropped) +
                              "    本地 / Local  " + std::to_string(stats.local_dropped);
    const std::string frames = "帧数 / Frames  " + std::to_string(stats.frames) +
                               "    帧龄 / Age  " + std::to_string(stats.age_ms) + " ms" +
                               "    最新帧 / Latest  " + one_decimal(stats.latest_kb) + " KB";
    const QColor drops_colour = any_drops ? QColor(244, 177, 75) : QColor(83, 207, 137);
    // With one tile row the drop counts take at most two fifths of the width, capped at 320 px,
    // and the frame counts follow 16 px later on the same line; with more rows the two lines stack
    // 20 px apart.
    if (layout.rows == 1) {
        const int drops_right = left + std::min((right - left) * 2 / 5, 320);
        draw_line(painter, QRect(left, t, drops_right - left, 20), title, drops_colour, drops);
        draw_line(painter, QRect(drops_right + 16, t, right - drops_right - 16, 20),
                  overlay_font(9, 400), QColor(148, 160, 173), frames);
    } else {
        draw_line(painter, QRect(left, t, right - left, 20), title, drops_colour, drops);
        draw_line(painter, QRect(left, t + 20, right - left, 20), overlay_font(9, 400),
                  QColor(148, 160, 173), frames);
    }
}

}  // namespace

void draw_status_overlay(QPainter& painter, const QRegion& dirty, const ViewerRect& target,
                         const std::string& status,
                         const std::optional<ViewerStatsSnapshot>& stats, bool frame_drawn,
                         bool expanded) {
    // An empty status or a target without area draws nothing at all, not even a card.
    if (status.empty() || target.width() <= 0 || target.height() <= 0) {
        return;
    }
    // save and restore on both paths leave the caller's font and pen as they were.
    painter.save();
    if (frame_drawn && stats && stats->has_frames) {
        if (const auto layout = layout_stats_card(target, expanded)) {
            // When a layout exists the card is the only overlay: it is painted only where the
            // dirty region meets it, yet the function returns either way, so no text box replaces
            // a card that was skipped.
            if (dirty.intersects(to_qrect(layout->card))) draw_stats_card(painter, *layout, *stats);
            painter.restore();
            return;
        }
    }
    const QFont font = overlay_font(9, 400);
    painter.setFont(font);
    // The box keeps 12 px from each side of the target; over a picture the text wraps at no more
    // than 760 px and the box sits in the top-left corner, otherwise it is centred.
    const int available = std::max(target.width() - 24, 1);
    const QFontMetrics metrics(font);
    const QRect measured =
        metrics.boundingRect(QRect(0, 0, frame_drawn ? std::min(available, 760) : available, 10000),
                             Qt::TextWordWrap, text_of(status));
    // The box adds 10 px of padding on each side and 6 px above and below the measured text, then
    // is clamped to the available width and the target height.
    const int box_width = std::min(std::max(measured.width(), 1) + 20, available);
    const int box_height = std::min(std::max(measured.height(), 1) + 12, target.height());
    const int x = frame_drawn ? target.left + 12 : target.left + (target.width() - box_width) / 2;
    const int y = frame_drawn ? target.top + 12 : target.top + (target.height() - box_height) / 2;
    const QRect box(x, y, box_width, box_height);
    painter.fillRect(box, QColor(24, 24, 24));
    painter.setPen(QColor(240, 240, 240));
    painter.drawText(box.adjusted(10, 6, -10, -6), Qt::TextWordWrap, text_of(status));
    painter.restore();
}

}  // namespace brenmarlow::client
