#pragma once
// A label whose text, when wider than the label, wraps at its spaces onto
// at most maximumLines() lines. A text that does not fit them shows the
// first of its brief forms that does, or else the last of them; whatever
// still does not fit is cut at its end with "…", so that its start stays
// readable. The whole text is its tooltip, which follows the text while it
// is shown. A long text never widens the layout it sits in, and the label
// keeps the height of all its lines, so that a text of another length never
// moves what is around it.
#include <QLabel>
#include <QStringList>

class ElidedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    // 1 by default.
    void setMaximumLines(int lines);
    int maximumLines() const { return m_maximumLines; }

    // The text as it fits the label's current width, its lines joined by
    // '\n'.
    QString shownText() const;
    // What is shown when the text does not fit, in order (none: the text,
    // cut).
    QStringList briefs() const { return m_briefs; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

public slots:
    // Sets the whole text and its tooltip (a tooltip shown meanwhile
    // shows the new text).
    void setText(const QString &text);
    // The same, with its brief forms.
    void setText(const QString &text, const QStringList &briefs);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // text's lines at this width, at most maximumLines(); *cut: some of it
    // did not fit.
    QStringList linesOf(const QString &text, int width, bool *cut) const;

    int m_maximumLines = 1;
    QStringList m_briefs;
};
