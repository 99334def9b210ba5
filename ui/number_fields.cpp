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

namespace {

// The typed number without prefix, suffix and blanks around it.
QString withoutAffixes(const QString &input, const QString &prefix, const QString &suffix)
{
    QString t = input;
    if (!prefix.isEmpty() && t.startsWith(prefix))
        t.remove(0, prefix.size());
    if (!suffix.isEmpty() && t.endsWith(suffix))
        t.chop(suffix.size());
    return t.trimmed();
}

// A sign the range cannot hold.
bool signOutside(const QString &t, double minimum, double maximum)
{
    return (t.startsWith(QLatin1Char('-')) && minimum >= 0) ||
           (t.startsWith(QLatin1Char('+')) && maximum < 0);
}

// What a field makes of its text: the number read whole against the
// range; outside it on the side that more digits only take further away, it
// can never become a value. *value is set when the text is a number.
struct Field {
    const QAbstractSpinBox &box;
    QString prefix, suffix;
    double minimum, maximum;
    QLocale locale;
    int decimals;
};

QValidator::State readField(const Field &f, const QString &input, double *value)
{
    if (!f.box.specialValueText().isEmpty() && input == f.box.specialValueText()) {
        *value = f.minimum; // what the special text stands for
        return QValidator::Acceptable;
    }
    const QString t = withoutAffixes(input, f.prefix, f.suffix);
    if (signOutside(t, f.minimum, f.maximum))
        return QValidator::Invalid;
    const QValidator::State state = readTypedDecimal(t, f.locale, f.decimals, value);
    if (state != QValidator::Acceptable)
        return state;
    const double v = *value;
    if (v >= f.minimum && v <= f.maximum)
        return QValidator::Acceptable;
    if ((v >= 0 && v > f.maximum) || (v < 0 && v < f.minimum))
        return QValidator::Invalid;
    return QValidator::Intermediate;
}

Field field(const DecimalSpinBox &b)
{
    return {b, b.prefix(), b.suffix(), b.minimum(), b.maximum(), b.locale(), b.decimals()};
}

// Zero decimals: a separator of either kind is refused.
Field field(const IntegerSpinBox &b)
{
    return {b, b.prefix(), b.suffix(), double(b.minimum()), double(b.maximum()), QLocale::c(), 0};
}

} // namespace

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

QValidator::State DecimalSpinBox::validate(QString &input, int &) const
{
    double v = 0;
    return readField(field(*this), input, &v);
}

// The stock fixup drops group separators, which would turn a point typed
// under a comma locale into nothing.
void DecimalSpinBox::fixup(QString &input) const
{
    input = input.trimmed();
}

double DecimalSpinBox::valueFromText(const QString &text) const
{
    double v = 0;
    return readField(field(*this), text, &v) == QValidator::Acceptable ? v : value();
}

QString DecimalSpinBox::textFromValue(double value) const
{
    return decimalFieldText(value, decimals());
}

IntegerSpinBox::IntegerSpinBox(QWidget *parent) : QSpinBox(parent)
{
}

QValidator::State IntegerSpinBox::validate(QString &input, int &) const
{
    double v = 0;
    return readField(field(*this), input, &v);
}

void IntegerSpinBox::fixup(QString &input) const
{
    input = input.trimmed();
}

int IntegerSpinBox::valueFromText(const QString &text) const
{
    double v = 0;
    return readField(field(*this), text, &v) == QValidator::Acceptable ? int(v) : value();
}

QString IntegerSpinBox::textFromValue(int value) const
{
    return QString::number(value);
}
