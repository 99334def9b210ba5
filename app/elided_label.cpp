#include "app/elided_label.h"

#include <QCursor>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QToolTip>

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent)
{
    setWordWrap(false);
}

void ElidedLabel::setMaximumLines(int lines)
{
    m_maximumLines = qMax(1, lines);
    updateGeometry();
    update();
}

void ElidedLabel::setText(const QString &text)
{
    const QString before = toolTip();
    QLabel::setText(text);
    setToolTip(text);
    // A tooltip open on this label shows what the label now says.
    if (QToolTip::isVisible() && QToolTip::text() == before && before != text)
        QToolTip::showText(QCursor::pos(), text, this);
}

QString ElidedLabel::shownText() const
{
    QStringList lines;
    const QString whole = text();
    const int width = contentsRect().width();
    if (whole.isEmpty() || width <= 0)
        return QString();
    QTextLayout layout(whole, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // The label's last line: the rest of the text, cut at its end.
        if (lines.size() + 1 == m_maximumLines) {
            lines << fontMetrics().elidedText(whole.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        lines << whole.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines.join('\n');
}

QSize ElidedLabel::sizeHint() const
{
    return minimumSizeHint();
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Room for the ellipsis alone: the layout decides the width.
    const QMargins margins = contentsMargins();
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("…")),
                 m_maximumLines * fontMetrics().lineSpacing() + margins.top() + margins.bottom() + 2 * margin());
}

void ElidedLabel::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event); // frame and style-sheet background
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(), shownText(),
                          foregroundRole());
}
