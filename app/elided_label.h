#pragma once
// A one-line label whose text, when wider than the label, is cut at its end
// with "…" so that its start stays readable; the whole text is its tooltip.
// A long text never widens the layout it sits in.
#include <QLabel>

class ElidedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    // The text as it fits the label's current width.
    QString shownText() const;
    QSize minimumSizeHint() const override;

public slots:
    // Sets the whole text and its tooltip.
    void setText(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
};
