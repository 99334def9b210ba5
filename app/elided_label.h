#pragma once
// A label whose text, when wider than the label, wraps at its spaces onto
// at most maximumLines() lines, the last cut at its end with "…", so that
// its start stays readable; the whole text is its tooltip, which follows
// the text while it is shown. A long text never widens the layout it sits
// in, and the label keeps the height of all its lines, so that a text of
// another length never moves what is around it.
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
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

public slots:
    // Sets the whole text and its tooltip (a tooltip shown meanwhile
    // shows the new text).
    void setText(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_maximumLines = 1;
};
