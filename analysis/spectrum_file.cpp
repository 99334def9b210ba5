#include "analysis/spectrum_file.h"

#include <QFile>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

float spcScaledFwhm(float fwhm)
{
    return fwhm >= 100.0f ? fwhm / 100.0f : fwhm;
}

void SpectrumFileWriter::addRoundedCounts(const double *counts, int count)
{
    for (int i = 0; counts && i < count; ++i) {
        const double rounded = std::round(counts[i]);
        int value = 0;
        if (rounded >= double(std::numeric_limits<int>::max()))
            value = std::numeric_limits<int>::max();
        else if (rounded <= double(std::numeric_limits<int>::min()))
            value = std::numeric_limits<int>::min();
        else if (!std::isnan(rounded))
            value = int(rounded);
        addInteger(value);
    }
}

void SpectrumFileWriter::addFwhm(float fwhm, const SpcFwhmStyle &style)
{
    const double value = style.scaleHundredths ? spcScaledFwhm(fwhm) : fwhm;
    const QString number = style.decimals < 0
                               ? QString::number(value, 'g', 6)
                               : QString::number(value, 'f', style.decimals);
    m_text += number.rightJustified(style.fieldWidth, QLatin1Char(' ')).toUtf8();
    m_text += " 0 3 0";
    if (style.lineFeed)
        m_text += '\n';
}

void SpectrumFileWriter::addPosition(double latitude, double longitude, double altitude, int index,
                                     const QString &text, const SpcPositionStyle &style)
{
    const int width = style.latLonWidth;
    const int decimals = style.latLonDecimals;
    m_text += QString::number(latitude, 'f', decimals).rightJustified(width, QLatin1Char(' ')).toUtf8();
    m_text += '\n';
    m_text += QString::number(longitude, 'f', decimals).rightJustified(width, QLatin1Char(' ')).toUtf8();
    m_text += '\n';
    m_text += QString::number(altitude, 'f', 1).rightJustified(6, QLatin1Char(' ')).toUtf8();
    m_text += '\n';
    m_text += QByteArray::number(index) + ' ' + text.toUtf8();
    m_text += '\n';
}

int SpectrumFileWriter::save(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    if (file.write(m_text) != m_text.size())
        return -1;
    return file.flush() ? 0 : -1;
}

namespace {

// Hands out the lines of a text one by one: LF or CR LF ends a line, the
// last line may lack its line end, and nothing past the text is ever read.
class LineCursor
{
public:
    explicit LineCursor(const QByteArray &text) : m_text(text) {}

    bool next(QByteArray *line)
    {
        if (m_pos >= m_text.size())
            return false;
        int end = m_text.indexOf('\n', m_pos);
        const int next = end < 0 ? m_text.size() : end + 1;
        if (end < 0)
            end = m_text.size();
        if (end > m_pos && m_text.at(end - 1) == '\r')
            --end;
        *line = m_text.mid(m_pos, end - m_pos);
        m_pos = next;
        return true;
    }

private:
    const QByteArray &m_text;
    int m_pos = 0;
};

// First blank-separated token of a line, and what follows it.
QByteArray firstToken(const QByteArray &line, QByteArray *rest = nullptr)
{
    const QByteArray trimmed = line.trimmed();
    int end = 0;
    while (end < trimmed.size() && !std::isspace(static_cast<unsigned char>(trimmed.at(end))))
        ++end;
    if (rest)
        *rest = trimmed.mid(end).trimmed();
    return trimmed.left(end);
}

quint64 toUnsigned(const QByteArray &line)
{
    bool ok = false;
    const quint64 value = line.trimmed().toULongLong(&ok, 10);
    return ok ? value : 0;
}

int toInt(const QByteArray &line)
{
    bool ok = false;
    const int value = line.trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

double toDouble(const QByteArray &line)
{
    bool ok = false;
    const double value = line.trimmed().toDouble(&ok);
    return ok ? value : 0.0;
}

} // namespace

SpectrumFileContent parseSpectrumText(const QByteArray &text, int channels)
{
    SpectrumFileContent content;
    channels = std::max(channels, 0);
    content.counts = QVector<int>(channels, 0);
    LineCursor cursor(text);
    QByteArray line;

    if (cursor.next(&line)) {
        content.parts |= SpcLiveTime;
        content.liveTime = toUnsigned(line);
    }
    if (cursor.next(&line)) {
        content.parts |= SpcClockTime;
        content.clockTime = toUnsigned(line);
    }
    bool countsRunning = true;
    for (int i = 0; i < channels && cursor.next(&line); ++i) {
        if (line.trimmed().isEmpty())
            countsRunning = false;
        if (countsRunning)
            ++content.countLines;
        content.counts[i] = toInt(line);
    }
    if (cursor.next(&line)) {
        content.parts |= SpcFwhm;
        bool ok = false;
        const float fwhm = firstToken(line).toFloat(&ok);
        content.fwhm = ok ? fwhm : 0.0f;
    }
    if (cursor.next(&line)) {
        content.parts |= SpcLatitude;
        content.latitude = toDouble(line);
    }
    if (cursor.next(&line)) {
        content.parts |= SpcLongitude;
        content.longitude = toDouble(line);
    }
    if (cursor.next(&line)) {
        content.parts |= SpcAltitude;
        content.altitude = toDouble(line);
    }
    if (cursor.next(&line)) {
        content.parts |= SpcIndex;
        QByteArray rest;
        content.index = toInt(firstToken(line, &rest));
        content.text = QString::fromUtf8(rest);
    }
    return content;
}

int readSpectrumFile(const QString &path, int channels, SpectrumFileContent *content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *content = parseSpectrumText(QByteArray(), channels);
        return -1;
    }
    *content = parseSpectrumText(file.read(kSpcMaxFileBytes), channels);
    return 0;
}
