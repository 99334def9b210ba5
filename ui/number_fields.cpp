#include "ui/number_fields.h"

#include <QLineEdit>
#include <QRegularExpression>

#include <cmath>

QValidator::State readTypedDecimal(const QString &text, const QLocale &locale, int maxDecimals,
                                   double *value)
{
    QString t = text;
    const QChar point = locale.decimalPoint();
    if (point != QLatin1Char('.'))
        t.replace(point, QLatin1Char('.'));
    static const QRegularExpression decimal(QStringLiteral("^[+-]?([0-9]*)(?:\\.([0-9]*))?$"));
    const QRegularExpressionMatch m = decimal.match(t);
    if (!m.hasMatch())
        return QValidator::Invalid;
    if (m.capturedLength(2) > maxDecimals || (maxDecimals <= 0 && t.contains(QLatin1Char('.'))))
        return QValidator::Invalid;
    if (m.capturedLength(1) == 0 && m.capturedLength(2) == 0)
        return QValidator::Intermediate;
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return QValidator::Invalid;
    *value = v;
    return QValidator::Acceptable;
}

QString decimalFieldText(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

DecimalSpinBox::DecimalSpinBox(QWidget *parent) : QDoubleSpinBox(parent)
{
    // The finished field shows the value it took, in its own form, whatever
    // was typed (the stock box leaves some typed forms standing).
    connect(this, &QAbstractSpinBox::editingFinished, this, [this] {
        if (!specialValueText().isEmpty() && value() == minimum())
            return;
        const QString shown = prefix() + textFromValue(value()) + suffix();
        if (lineEdit()->text() != shown)
            lineEdit()->setText(shown);
    });
}

QString DecimalSpinBox::numberPart(const QString &input) const
{
    QString t = input;
    if (!prefix().isEmpty() && t.startsWith(prefix()))
        t.remove(0, prefix().size());
    if (!suffix().isEmpty() && t.endsWith(suffix()))
        t.chop(suffix().size());
    return t.trimmed();
}

QValidator::State DecimalSpinBox::validate(QString &input, int &) const
{
    if (!specialValueText().isEmpty() && input == specialValueText())
        return QValidator::Acceptable;
    const QString t = numberPart(input);
    if ((t.startsWith(QLatin1Char('-')) && minimum() >= 0) ||
        (t.startsWith(QLatin1Char('+')) && maximum() < 0))
        return QValidator::Invalid;
    double v = 0;
    const QValidator::State state = readTypedDecimal(t, locale(), decimals(), &v);
    if (state != QValidator::Acceptable)
        return state;
    if (v >= minimum() && v <= maximum())
        return QValidator::Acceptable;
    // Beyond a limit that more digits cannot bring back inside.
    if ((v >= 0 && v > maximum()) || (v < 0 && v < minimum()))
        return QValidator::Invalid;
    return QValidator::Intermediate;
}

// The stock fixup drops group separators, which would turn a point typed
// under a comma locale into nothing.
void DecimalSpinBox::fixup(QString &input) const
{
    input = input.trimmed();
}

double DecimalSpinBox::valueFromText(const QString &text) const
{
    double v = value();
    if (readTypedDecimal(numberPart(text), locale(), decimals(), &v) != QValidator::Acceptable)
        return value();
    return v;
}

QString DecimalSpinBox::textFromValue(double value) const
{
    return decimalFieldText(value, decimals());
}
