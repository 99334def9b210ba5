#include "analysis/spectrum_file.h"

#include "base/utf8_bom.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {
// writeWholeFile's part files: the target's name, this, and a random tag
// of at most 7 base-36 digits (a 32-bit number).
constexpr char kPartInfix[] = ".part";
constexpr int kPartTagBase = 36;
constexpr int kPartTagDigits = 7;
} // namespace

bool isWholeFilePart(const QString &name, QString *target)
{
    const int at = name.lastIndexOf(QLatin1String(kPartInfix));
    if (at <= 0)
        return false;
    const QStringRef tag = name.midRef(at + int(sizeof kPartInfix) - 1);
    if (tag.isEmpty() || tag.size() > kPartTagDigits)
        return false;
    for (QChar c : tag)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    if (target)
        *target = name.left(at);
    return true;
}

QString writeWholePart(const QString &path, const QByteArray &bytes)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        QFile part(path + kPartInfix + QString::number(QRandomGenerator::global()->generate(), kPartTagBase));
        if (!part.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            if (part.exists())
                continue; // a name another writer holds
            return QString();
        }
        const bool whole = part.write(bytes) == bytes.size();
        part.close();
        if (whole)
            return part.fileName();
        part.remove();
        return QString();
    }
    return QString();
}

int writeWholeFile(const QString &path, const QByteArray &bytes)
{
    // Written beside and renamed into place once whole: a full disk leaves
    // the earlier file (or none), never one cut short. Not synced to the disk
    // as QSaveFile would: a download writes three files per entry, and a sync
    // each made writing them ten times slower.
    const QString part = writeWholePart(path, bytes);
    if (part.isEmpty())
        return -1;
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) == 0)
        return 0;
    QFile::remove(part);
    return -1;
}

int SpectrumFileWriter::save(const QString &path) const
{
    return writeWholeFile(path, m_text);
}

namespace {

// Plain decimal digits of at most `maxDigits`: their value in *value.
bool plainDigits(const char *p, int n, int maxDigits, quint64 *value)
{
    if (n < 1 || n > maxDigits)
        return false;
    quint64 v = 0;
    for (int i = 0; i < n; ++i) {
        const unsigned d = unsigned(p[i]) - unsigned('0');
        if (d > 9)
            return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

// A line of the text, without its line end; points into the text.
struct LineView
{
    const char *data = nullptr;
    int size = 0;

    QByteArray bytes() const { return QByteArray(data, size); }
};

// Hands out the lines of a text one by one: LF or CR LF ends a line, the
// last line may lack its line end, and nothing past the text is ever read.
class LineCursor
{
public:
    LineCursor(const QByteArray &text, int start) : m_text(text), m_pos(start) {}

    bool next(LineView *line)
    {
        const int size = m_text.size();
        if (m_pos >= size)
            return false;
        const char *begin = m_text.constData() + m_pos;
        const char *lf = static_cast<const char *>(std::memchr(begin, '\n', size_t(size - m_pos)));
        int end = lf ? int(lf - m_text.constData()) : size;
        const int next = lf ? end + 1 : size;
        if (end > m_pos && m_text.at(end - 1) == '\r')
            --end;
        line->data = begin;
        line->size = end - m_pos;
        m_pos = next;
        return true;
    }

    // A line of 1 to 10 plain digits ended by LF whose value fits an int
    // (nearly every line of a spectrum file): its value, and the cursor
    // moves past it. Anything else leaves the cursor for next().
    bool plainInt(int *value)
    {
        const char *p = m_text.constData() + m_pos;
        const int room = std::min(m_text.size() - m_pos, 11);
        const char *lf = room > 0 ? static_cast<const char *>(std::memchr(p, '\n', size_t(room)))
                                  : nullptr;
        quint64 v = 0;
        if (!lf || !plainDigits(p, int(lf - p), 10, &v) ||
            v > quint64(std::numeric_limits<int>::max()))
            return false;
        *value = int(v);
        m_pos += int(lf - p) + 1;
        return true;
    }

private:
    const QByteArray &m_text;
    int m_pos;
};

// Blanks of the C locale, whatever locale the program runs in.
bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

LineView trimmed(LineView v)
{
    while (v.size > 0 && isBlank(v.data[0])) {
        ++v.data;
        --v.size;
    }
    while (v.size > 0 && isBlank(v.data[v.size - 1]))
        --v.size;
    return v;
}

// First blank-separated token of a line, and what follows it.
QByteArray firstToken(const QByteArray &line, QByteArray *rest = nullptr)
{
    const QByteArray trimmedLine = line.trimmed();
    int end = 0;
    while (end < trimmedLine.size() && !isBlank(trimmedLine.at(end)))
        ++end;
    if (rest)
        *rest = trimmedLine.mid(end).trimmed();
    return trimmedLine.left(end);
}

// The numbers of a line; a line that is not one gives 0. Plain digits are
// read directly (every line of a spectrum file is one), anything else the
// way QByteArray reads it.
quint64 toUnsigned(LineView line)
{
    const LineView t = trimmed(line);
    quint64 v = 0;
    if (plainDigits(t.data, t.size, 19, &v))
        return v;
    bool ok = false;
    v = t.bytes().toULongLong(&ok, 10);
    return ok ? v : 0;
}

int toInt(LineView line)
{
    const LineView t = trimmed(line);
    const bool sign = t.size > 0 && (t.data[0] == '-' || t.data[0] == '+');
    quint64 v = 0;
    if (plainDigits(t.data + sign, t.size - sign, 10, &v)) {
        const qint64 s = t.data[0] == '-' ? -qint64(v) : qint64(v);
        return s >= std::numeric_limits<int>::min() && s <= std::numeric_limits<int>::max() ? int(s) : 0;
    }
    bool ok = false;
    const int value = t.bytes().toInt(&ok, 10);
    return ok ? value : 0;
}

double toDouble(LineView line)
{
    bool ok = false;
    const double value = trimmed(line).bytes().toDouble(&ok);
    return ok ? value : 0.0;
}

} // namespace

SpectrumFileContent parseSpectrumText(const QByteArray &text, int channels)
{
    SpectrumFileContent content;
    channels = std::max(channels, 0);
    content.counts = QVector<int>(channels, 0);
    // A byte-order mark in front (a file saved as UTF-8 by a Windows editor)
    // would make the live time unreadable.
    LineCursor cursor(text, utf8BomSize(text.constData(), text.size()));
    LineView line;

    if (cursor.next(&line)) {
        content.parts |= SpcLiveTime;
        content.liveTime = toUnsigned(line);
    }
    if (cursor.next(&line)) {
        content.parts |= SpcClockTime;
        content.clockTime = toUnsigned(line);
    }
    bool countsRunning = true;
    int *counts = content.counts.data();
    for (int i = 0; i < channels; ++i) {
        if (cursor.plainInt(&counts[i])) {
            if (countsRunning)
                ++content.countLines;
            continue;
        }
        if (!cursor.next(&line))
            break;
        if (trimmed(line).size == 0)
            countsRunning = false;
        if (countsRunning)
            ++content.countLines;
        counts[i] = toInt(line);
    }
    if (cursor.next(&line)) {
        content.parts |= SpcFwhm;
        bool ok = false;
        const float fwhm = firstToken(line.bytes()).toFloat(&ok);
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
        const QByteArray token = firstToken(line.bytes(), &rest);
        content.index = toInt(LineView{token.constData(), token.size()});
        content.text = QString::fromUtf8(rest);
    }
    return content;
}

namespace {

// Reads up to `size` bytes of `fd` into `to`: what was read, or -1 on a
// failure before anything was read.
qint64 readUpTo(int fd, char *to, qint64 size)
{
    qint64 got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, to + got, size_t(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return got > 0 ? got : -1;
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

} // namespace

int readSpectrumFile(const QString &path, int channels, SpectrumFileContent *content)
{
    // Plain system calls into a buffer on the stack: a replay reads
    // thousands of these files of a few kilobytes, and a file object and a
    // heap buffer per file were much of its cost.
    int fd = -1;
    do
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    char first[16 * 1024];
    // Only a regular file is a spectrum: a folder does not read, and a named
    // pipe or a device could hold the reader forever.
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    const qint64 got = fd < 0 ? -1 : readUpTo(fd, first, qint64(sizeof first));
    if (got < 0) {
        if (fd >= 0)
            ::close(fd);
        *content = parseSpectrumText(QByteArray(), channels);
        return -1;
    }
    if (got < qint64(sizeof first)) {
        ::close(fd);
        *content = parseSpectrumText(QByteArray::fromRawData(first, int(got)), channels);
        return 0;
    }
    // Larger than any spectrum file: the rest, in steps up to the limit.
    QByteArray text(first, int(got));
    for (qint64 step = 64 * 1024; text.size() < kSpcMaxFileBytes; step *= 2) {
        const qint64 want = std::min<qint64>(step, kSpcMaxFileBytes - text.size());
        const int before = text.size();
        text.resize(before + int(want));
        const qint64 n = readUpTo(fd, text.data() + before, want);
        text.resize(before + int(std::max<qint64>(n, 0)));
        if (n < want)
            break;
    }
    ::close(fd);
    *content = parseSpectrumText(text, channels);
    return 0;
}
