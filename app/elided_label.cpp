/*
 * Draws the label's text itself rather than through QLabel. shownText() lays the text out at the
 * content width through linesOf(), falls back through the brief forms while the result is still
 * cut, and paintEvent() draws that string after the frame. The size hints ask only for the
 * ellipsis width and the height of maximumLines() lines.
 */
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
    // A count below one is raised to one, for example 0 becomes 1; the height hint changes with
    // it, so the layout is told.
    m_maximumLines = qMax(1, lines);
    updateGeometry();
    update();
}

void ElidedLabel::setText(const QString &text)
{
    setText(text, QStringList());
}

void ElidedLabel::setText(const QString &text, const QStringList &briefs)
{
    // The old tooltip, to tell whether an open tooltip still shows this label's previous text.
    const QString before = toolTip();
    m_briefs = briefs;
    QLabel::setText(text);
    setToolTip(text);
    update(); // the briefs alone may have changed
    // A tooltip open on this label shows what the label now says.
    if (QToolTip::isVisible() && QToolTip::text() == before && before != text)
        QToolTip::showText(QCursor::pos(), text, this);
}

QStringList ElidedLabel::linesOf(const QString &text, int width, bool *cut) const
{
    QStringList lines;
    *cut = false;
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // The label's last line: the rest of the text, cut at its end.
        if (lines.size() + 1 == m_maximumLines) {
            const QString rest = text.mid(line.textStart());
            lines << fontMetrics().elidedText(rest, Qt::ElideRight, width);
            *cut = lines.last() != rest;
            break;
        }
        // trimmed drops the space the line broke at.
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

QString ElidedLabel::shownText() const
{
    const int width = contentsRect().width();
    if (text().isEmpty() || width <= 0)
        return QString();
    bool cut = false;
    QStringList lines = linesOf(text(), width, &cut);
    // Each brief is tried only while the previous try was cut; if every brief is cut, the last
    // one's lines are shown.
    for (int i = 0; cut && i < m_briefs.size(); ++i)
        lines = linesOf(m_briefs[i], width, &cut);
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
