#pragma once
// Number fields the user types into. Every file the program writes uses a
// point, so users type points: a point is the decimal separator in every
// locale, and a locale's own decimal comma is taken too. Neither is ever read
// as a group separator (the stock boxes read "25.5" as 255 under a German
// locale, and "25,5" so under English), and a decimal field shows the value
// it understood with a point. An integer field takes digits only.
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QLocale>
#include <QString>
#include <QValidator>

// Reads a typed decimal: an optional sign, digits, at most one decimal
// separator ('.' or the locale's own) and at most maxDecimals digits after
// it. Acceptable puts the number in *value; Intermediate is the start of
// one ("", "-", "."); anything else, a group separator included, is Invalid.
QValidator::State readTypedDecimal(const QString &text, const QLocale &locale, int maxDecimals,
                                   double *value);

// The text a number field shows: fixed decimals, a point, no groups.
QString decimalFieldText(double value, int decimals);

class DecimalSpinBox : public QDoubleSpinBox
{
    Q_OBJECT

public:
    explicit DecimalSpinBox(QWidget *parent = nullptr);

    QValidator::State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;
    double valueFromText(const QString &text) const override;
    QString textFromValue(double value) const override;
};

class IntegerSpinBox : public QSpinBox
{
    Q_OBJECT

public:
    explicit IntegerSpinBox(QWidget *parent = nullptr);

    QValidator::State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;
    int valueFromText(const QString &text) const override;
    QString textFromValue(int value) const override;
};
