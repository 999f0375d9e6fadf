#include "launcher/ui/window/paint/paint_primitives.h"

#include <QFontMetrics>
#include <QPainter>
#include <QString>
#include <QTextLayout>
#include <algorithm>

namespace brenmarlow::launcher {
namespace {

QString to_qstring(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QFont font_of(int point_size, QFont::Weight weight) {
    QFont font(QStringLiteral("Noto Sans CJK SC"), point_size, weight);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// Half-pixel inset so a 1-pixel pen covers exactly the box's outer pixels.
QRectF outline_rect(const LayoutRect& rect) {
    return QRectF(rect.x + 0.5, rect.y + 0.5, rect.width - 1.0, rect.height - 1.0);
}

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
    const QFontMetrics metrics(font, painter.device());
    QTextLayout layout(text, font, painter.device());
    QTextOption option(alignment_of(flags) & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    struct Line {
        qsizetype start;
        qsizetype length;
    };
    std::vector<Line> lines;
    const int line_height = metrics.lineSpacing();
    const int max_lines = std::max(1, box.height() / std::max(1, line_height));
    bool truncated = false;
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
    if ((flags & text_vcenter) != 0) {
        y += std::max(0, (box.height() - static_cast<int>(lines.size()) * line_height) / 2);
    }
    const Qt::Alignment horizontal = alignment_of(flags) & Qt::AlignHorizontal_Mask;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        QString piece = text.mid(lines[i].start, lines[i].length);
        if (truncated && i + 1 == lines.size() && (flags & text_end_ellipsis) != 0) {
            piece = metrics.elidedText(text.mid(lines[i].start), Qt::ElideRight, box.width());
        }
        piece.remove(QChar::LineSeparator);
        painter.drawText(QRect(box.left(), y, box.width(), line_height),
                         static_cast<int>(horizontal | Qt::AlignTop), piece);
        y += line_height;
    }
}

}  // namespace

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
    static const PaintFonts fonts{font_of(24, QFont::DemiBold), font_of(13, QFont::DemiBold),
                                  font_of(9, QFont::Normal), font_of(8, QFont::Normal),
                                  font_of(11, QFont::Normal)};
    return fonts;
}

QColor to_qcolor(RgbColor color) { return QColor(color.red, color.green, color.blue); }

QRect to_qrect(const LayoutRect& rect) { return QRect(rect.x, rect.y, rect.width, rect.height); }

LayoutRect edges_rect(std::int32_t left, std::int32_t top, std::int32_t right,
                      std::int32_t bottom) {
    return {left, top, right - left, bottom - top};
}

void draw_text_in_rect(QPainter& painter, std::u16string_view text, const LayoutRect& rect,
                       const QFont& font, RgbColor color, unsigned flags) {
    if (rect.empty() || text.empty()) {
        return;
    }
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
        line.replace(QLatin1Char('\n'), QLatin1Char(' ')).remove(QLatin1Char('\r'));
        if ((flags & text_end_ellipsis) != 0) {
            line =
                QFontMetrics(font, painter.device()).elidedText(line, Qt::ElideRight, rect.width);
        }
        painter.drawText(to_qrect(rect), static_cast<int>(alignment_of(flags)), line);
    }
    painter.restore();
}

std::int32_t measure_text_width(QPainter& painter, std::u16string_view text, const QFont& font) {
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
    painter.drawRoundedRect(outline_rect(rect), 4, 4);
    painter.restore();
}

void draw_pill(QPainter& painter, const LayoutRect& rect, RgbColor fill, RgbColor border) {
    if (rect.empty()) {
        return;
    }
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
