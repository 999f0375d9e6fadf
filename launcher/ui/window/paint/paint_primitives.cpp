/*
 * Turns the launcher's layout boxes, colours and texts into QPainter calls. A text takes one of
 * two paths: a one-line, unwrapped text in one of the five shared fonts is laid out once into a
 * QStaticText kept in LineCache, keyed by text, font slot, elision width and DPI, and later paints
 * only place it. Any other text is laid out on every call, either wrapped by draw_wrapped or drawn
 * as a single flattened line. measure_text_width reads the same cache, so measuring and then
 * drawing the same unelided text costs one layout. Fonts reach the cache only when they are the
 * very objects paint_fonts() returns.
 */
#include "launcher/ui/window/paint/paint_primitives.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QStaticText>
#include <QString>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>

namespace brenmarlow::launcher {
namespace {

QString to_qstring(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// The style hint lets Qt choose a sans-serif face when the named family is not installed.
QFont font_of(int point_size, QFont::Weight weight) {
    QFont font(QStringLiteral("Noto Sans CJK SC"), point_size, weight);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// Half-pixel inset so a 1-pixel pen covers exactly the box's outer pixels.
QRectF outline_rect(const LayoutRect& rect) {
    // A box at 0,0 of 10 x 10 gives the path 0.5 to 9.5, so the pen's half pixel on either side
    // covers pixels 0 to 9.
    return QRectF(rect.x + 0.5, rect.y + 0.5, rect.width - 1.0, rect.height - 1.0);
}

// Centre wins when both text_center and text_right are set. Vertical centring is dropped for
// wrapped text because draw_wrapped centres its block of lines itself. So text_center|text_vcenter
// gives AlignHCenter|AlignVCenter, while adding text_word_break gives AlignHCenter|AlignTop.
Qt::Alignment alignment_of(unsigned flags) {
    Qt::Alignment alignment = Qt::AlignLeft;
    if ((flags & text_center) != 0) {
        alignment = Qt::AlignHCenter;
    } else if ((flags & text_right) != 0) {
        alignment = Qt::AlignRight;
    }
    // A single line that is not centred vertically starts at the top, as a wrapped text does.
    alignment |= (flags & text_vcenter) != 0 && (flags & text_word_break) == 0 ? Qt::AlignVCenter
                                                                               : Qt::AlignTop;
    return alignment;
}

// Wrapped text: as many lines as fit, the last one cut with an ellipsis when text remains.
void draw_wrapped(QPainter& painter, const QString& text, const QRect& box, const QFont& font,
                  unsigned flags) {
    // Metrics are taken for the painter's device, so the line spacing matches the device's DPI.
    const QFontMetrics metrics(font, painter.device());
    QTextLayout layout(text, font, painter.device());
    QTextOption option(alignment_of(flags) & Qt::AlignHorizontal_Mask);
    // A word wider than the box is broken mid-word instead of overflowing the line.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    struct Line {
        qsizetype start;
        qsizetype length;
    };
    std::vector<Line> lines;
    const int line_height = metrics.lineSpacing();
    // Lines the box can hold, at least one. A box 40 high with 15-pixel spacing takes 2, and a box
    // 10 high still takes 1, which the caller's clip then cuts.
    const int max_lines = std::max(1, box.height() / std::max(1, line_height));
    bool truncated = false;
    // Each line gets its width before the next one is created. A line beyond max_lines only marks
    // the text as truncated, so the rest of the text is never laid out.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(box.width());
        if (static_cast<int>(lines.size()) == max_lines) {
            truncated = true;
            break;
        }
        lines.push_back({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    int y = box.top();
    // Centres the block of lines: 2 lines of 15 in a box 40 high start 5 pixels down. A block
    // taller than the box starts at the top.
    if ((flags & text_vcenter) != 0) {
        y += std::max(0, (box.height() - static_cast<int>(lines.size()) * line_height) / 2);
    }
    const Qt::Alignment horizontal = alignment_of(flags) & Qt::AlignHorizontal_Mask;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        QString piece = text.mid(lines[i].start, lines[i].length);
        // The last kept line of a truncated text is elided from its start to the end of the whole
        // text, so the ellipsis stands where the remaining words would go on.
        if (truncated && i + 1 == lines.size() && (flags & text_end_ellipsis) != 0) {
            piece = metrics.elidedText(text.mid(lines[i].start), Qt::ElideRight, box.width());
        }
        // The line separators put in by draw_text_in_rect stay in a line's text. Removing them
        // makes each piece draw as the single row it was laid out as.
        piece.remove(QChar::LineSeparator);
        // Each row gets its own rectangle, one line spacing high, at the running y, so the
        // horizontal alignment applies line by line.
        painter.drawText(QRect(box.left(), y, box.width(), line_height),
                         static_cast<int>(horizontal | Qt::AlignTop), piece);
        y += line_height;
    }
}

// One-line texts come back on every paint (tile titles and badges, labels), so their laid-out,
// elided form is kept and a repaint only places glyphs. Only the window's own fonts are cached,
// by their role; the cache is emptied when it grows past its bound and when the application
// ends, before the font engines it refers to go. GUI thread only.
class LineCache {
  public:
    // The lookup form borrows the text, so a cache hit builds no std::u16string. Key owns a copy
    // for storage.
    struct KeyView {
        std::u16string_view text;
        int font;
        int width;  // elision width; -1: not elided
        int dpi;
    };
    struct Key {
        std::u16string text;
        int font;
        int width;
        int dpi;
    };

    // Never destroyed: entries outliving the application would free font engines after it.
    static LineCache& instance() {
        static LineCache* const cache = new LineCache;
        return *cache;
    }

    // The text as drawn, elided to `key.width` when that is not -1.
    const QStaticText& line(const KeyView& key, const QFont& font, QPaintDevice* device) {
        // A hit returns the stored entry. The reference holds until the map is next emptied, so
        // callers use it at once.
        if (const auto found = entries_.find(key); found != entries_.end()) {
            return found->second;
        }
        // Past 2048 entries the whole map is dropped rather than single entries evicted.
        if (entries_.size() >= max_entries) {
            entries_.clear();  // texts with changing figures; the live ones return at once
        }
        // The quit hook is registered once per application. It resets the flag after clearing, so
        // an application made later registers the hook again.
        if (!clear_on_quit_) {
            qAddPostRoutine([] {
                instance().entries_.clear();
                instance().clear_on_quit_ = false;
            });
            clear_on_quit_ = true;
        }
        QString shown = to_qstring(key.text);
        if (key.width >= 0) {
            // Elision is done once, for the width in the key, so each differently elided form of a
            // text is a separate entry.
            shown = QFontMetrics(font, device).elidedText(shown, Qt::ElideRight, key.width);
        }
        QStaticText text(shown);
        text.setTextFormat(Qt::PlainText);
        // Prepared for an untransformed painter and this font, so a later drawStaticText only
        // places glyphs.
        text.prepare(QTransform(), font);
        // The key copies the borrowed text, since the caller's view need not outlive the call.
        return entries_.emplace(Key{std::u16string(key.text), key.font, key.width, key.dpi}, text)
            .first->second;
    }

  private:
    static constexpr std::size_t max_entries = 2048;
    struct Hash {
        using is_transparent = void;
        // Mixes the text's hash with the font slot, the width and the DPI in that order. Key and
        // KeyView hash alike, as heterogeneous lookup needs.
        std::size_t operator()(const KeyView& key) const {
            std::size_t hash = std::hash<std::u16string_view>{}(key.text);
            for (const int part : {key.font, key.width, key.dpi}) {
                hash = hash * 1000003u ^ static_cast<std::size_t>(part);
            }
            return hash;
        }
        std::size_t operator()(const Key& key) const {
            return (*this)(KeyView{key.text, key.font, key.width, key.dpi});
        }
    };
    struct Equal {
        using is_transparent = void;
        // Each side becomes a KeyView, so one comparison serves Key with Key, Key with KeyView and
        // view with view. A Key's view is a temporary kept alive by the const reference. The
        // integers are compared before the costlier text.
        static KeyView view(const Key& key) { return {key.text, key.font, key.width, key.dpi}; }
        static const KeyView& view(const KeyView& key) { return key; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            const KeyView& x = view(a);
            const KeyView& y = view(b);
            return x.font == y.font && x.width == y.width && x.dpi == y.dpi && x.text == y.text;
        }
    };
    std::unordered_map<Key, QStaticText, Hash, Equal> entries_;
    bool clear_on_quit_ = false;
};

// The cache's name for one of the window's fonts; -1 for any other font.
int font_slot(const QFont& font) {
    const PaintFonts& fonts = paint_fonts();
    // Addresses are compared, not font values: a copy of the body font gets -1 and takes the
    // uncached path. Slots 0 to 4 follow the order title, heading, body, small, icon.
    const QFont* const known[] = {&fonts.title, &fonts.heading, &fonts.body, &fonts.small,
                                  &fonts.icon};
    for (int i = 0; i < 5; ++i) {
        if (&font == known[i]) {
            return i;
        }
    }
    return -1;
}

bool is_one_line(std::u16string_view text) {
    // Any carriage return or line feed makes the text multi-line and keeps it out of the cache.
    return text.find_first_of(u"\r\n") == std::u16string_view::npos;
}

// A cached one-line text placed in `box` by the alignment flags; clipped only when it does not
// fit, as its elided width always does.
void draw_cached_line(QPainter& painter, const QStaticText& text, const QRect& box,
                      const QFont& font, RgbColor color, unsigned flags) {
    const QSizeF size = text.size();
    // The offsets are worked out in floating point: a 60-pixel text centred in a 100-pixel box
    // starts 20 in. A text wider than its box gets a negative offset and is clipped below.
    double x = box.x();
    if ((flags & text_center) != 0) {
        x += (box.width() - size.width()) / 2;
    } else if ((flags & text_right) != 0) {
        x += box.width() - size.width();
    }
    double y = box.y();
    if ((flags & text_vcenter) != 0) {
        y += (box.height() - size.height()) / 2;
    }
    const bool fits = size.width() <= box.width() && size.height() <= box.height();
    // Pen and font are put back by hand, so the full save and restore are paid only on the clipped
    // path.
    const QPen pen = painter.pen();
    const QFont previous = painter.font();
    if (!fits) {
        painter.save();
        painter.setClipRect(box, Qt::IntersectClip);
    }
    painter.setFont(font);
    painter.setPen(to_qcolor(color));
    painter.drawStaticText(QPointF(x, y), text);
    if (!fits) {
        painter.restore();
    }
    painter.setPen(pen);
    painter.setFont(previous);
}

}  // namespace

// Any role without its own case, body included, maps to the body font.
const QFont& PaintFonts::of(LauncherFontRole role) const {
    switch (role) {
        case LauncherFontRole::title:
            return title;
        case LauncherFontRole::heading:
            return heading;
        case LauncherFontRole::small:
            return small;
        case LauncherFontRole::icon:
            return icon;
        default:
            return body;
    }
}

const PaintFonts& paint_fonts() {
    // The arguments fill the aggregate by position, so their order must match PaintFonts' members.
    static const PaintFonts fonts{font_of(24, QFont::DemiBold), font_of(13, QFont::DemiBold),
                                  font_of(9, QFont::Normal), font_of(8, QFont::Normal),
                                  font_of(11, QFont::Normal)};
    return fonts;
}

QColor to_qcolor(RgbColor color) { return QColor(color.red, color.green, color.blue); }

QRect to_qrect(const LayoutRect& rect) { return QRect(rect.x, rect.y, rect.width, rect.height); }

// Edges 10, 20, 110, 70 give a box at 10,20 of 100 x 50.
LayoutRect edges_rect(std::int32_t left, std::int32_t top, std::int32_t right,
                      std::int32_t bottom) {
    return {left, top, right - left, bottom - top};
}

void draw_text_in_rect(QPainter& painter, std::u16string_view text, const LayoutRect& rect,
                       const QFont& font, RgbColor color, unsigned flags) {
    // An empty box or an empty text draws nothing and leaves the painter's state untouched.
    if (rect.empty() || text.empty()) {
        return;
    }
    const int slot = font_slot(font);
    if (slot >= 0 && (flags & text_word_break) == 0 && is_one_line(text)) {
        // Without the ellipsis flag the width is -1, so this entry is the same one
        // measure_text_width uses.
        const int width = (flags & text_end_ellipsis) != 0 ? rect.width : -1;
        const QStaticText& line = LineCache::instance().line(
            {text, slot, width, painter.device()->logicalDpiY()}, font, painter.device());
        draw_cached_line(painter, line, to_qrect(rect), font, color, flags);
        return;
    }
    // On the uncached path all state changes stay inside save and restore, with the drawing
    // clipped to the box.
    painter.save();
    painter.setFont(font);
    painter.setPen(to_qcolor(color));
    painter.setBackgroundMode(Qt::TransparentMode);
    painter.setClipRect(to_qrect(rect), Qt::IntersectClip);
    const QString value = to_qstring(text);
    if ((flags & text_word_break) != 0) {
        // Explicit line ends break the line, as they do for a wrapped text box.
        QString lines = value;
        lines.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator))
            .replace(QLatin1Char('\n'), QChar::LineSeparator);
        draw_wrapped(painter, lines, to_qrect(rect), font, flags);
    } else {
        QString line = value;
        // Line ends are flattened: "a\r\nb" becomes "a b".
        line.replace(QLatin1Char('\n'), QLatin1Char(' ')).remove(QLatin1Char('\r'));
        if ((flags & text_end_ellipsis) != 0) {
            line =
                QFontMetrics(font, painter.device()).elidedText(line, Qt::ElideRight, rect.width);
        }
        painter.drawText(to_qrect(rect), static_cast<int>(alignment_of(flags)), line);
    }
    painter.restore();
}

// The cached width is the laid-out width rounded up, so 57.2 gives 58. Texts outside the cache use
// QFontMetrics' integer advance.
std::int32_t measure_text_width(QPainter& painter, std::u16string_view text, const QFont& font) {
    const int slot = font_slot(font);
    if (slot >= 0 && is_one_line(text)) {
        const QStaticText& line = LineCache::instance().line(
            {text, slot, -1, painter.device()->logicalDpiY()}, font, painter.device());
        return static_cast<std::int32_t>(std::ceil(line.size().width()));
    }
    return QFontMetrics(font, painter.device()).horizontalAdvance(to_qstring(text));
}

void draw_rounded_box(QPainter& painter, const LayoutRect& rect, RgbColor fill, RgbColor border) {
    if (rect.empty()) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(to_qcolor(border), 1));
    painter.setBrush(to_qcolor(fill));
    // A radius of 4 on the half-pixel path keeps the border inside the box.
    painter.drawRoundedRect(outline_rect(rect), 4, 4);
    painter.restore();
}

void draw_pill(QPainter& painter, const LayoutRect& rect, RgbColor fill, RgbColor border) {
    if (rect.empty()) {
        return;
    }
    // Half the shorter side: a 60 x 19 badge gets a radius of 9.5, so its ends are semicircles.
    const double radius = std::min(rect.width, rect.height) / 2.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(to_qcolor(border), 1));
    painter.setBrush(to_qcolor(fill));
    painter.drawRoundedRect(outline_rect(rect), radius, radius);
    painter.restore();
}

void fill_layout_rect(QPainter& painter, const LayoutRect& rect, RgbColor color) {
    if (!rect.empty()) {
        painter.fillRect(to_qrect(rect), to_qcolor(color));
    }
}

void draw_card_accent_bar(QPainter& painter, const LayoutRect& card, RgbColor color) {
    fill_layout_rect(painter, {card.x + 18, card.y + 18, 4, 44}, color);
}

}  // namespace brenmarlow::launcher
