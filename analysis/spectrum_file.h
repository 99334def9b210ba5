#pragma once
// The spectrum text file (extension "spc"), one value per line:
//
//   live time, ms
//   clock time, ms
//   channel counts, channel 0 first
//   FWHM line: the FWHM at Cs-137 in percent, then " 0 3 0" (the energy
//              calibration the identification assumes: 0 keV offset,
//              3 keV per channel, no quadratic term)
//   latitude, degrees         (optional position block:
//   longitude, degrees         these four lines)
//   altitude, m
//   "<index> <text>"
//
// Every writer in the program builds its file with SpectrumFileWriter and
// every reader parses it with readSpectrumFile; the writers differ only in the
// integer types they pass and in the FWHM and position styles below. Lines
// end with LF; readers also take CR LF, blanks around values, an FWHM line
// without a line end, and files that stop early (missing values read as 0).
#include <QByteArray>
#include <QString>
#include <QVector>

#include <type_traits>

// How a writer formats the FWHM line.
struct SpcFwhmStyle
{
    bool scaleHundredths; // values of 100 or more are hundredths of a percent: divide by 100
    int decimals;         // fixed notation with this many decimals; -1: general form, 6 digits
    int fieldWidth;       // right-aligned in at least this many characters
    bool lineFeed;        // some writers end the file after " 0 3 0" without a line feed
};

// How a writer formats latitude and longitude of the position block; the
// altitude always takes 6 characters and 1 decimal.
struct SpcPositionStyle
{
    int latLonWidth;
    int latLonDecimals;
};

namespace spc {
// Export::saveSpect and the measurement log: "7.20 0 3 0".
constexpr SpcFwhmStyle kFwhmExport{true, 2, 0, true};
// Export::saveSpectrum: "7 0 3 0".
constexpr SpcFwhmStyle kFwhmExportWhole{true, 0, 0, true};
// Band identification: "6.9 0 3 0", unscaled, no line feed.
constexpr SpcFwhmStyle kFwhmIdentify{false, 1, 0, false};
// Assay worker: general form ("7.2 0 3 0"), unscaled.
constexpr SpcFwhmStyle kFwhmAssay{false, -1, 0, true};
// Stabilisation export: "7.20 0 3 0", unscaled, width 4, no line feed.
constexpr SpcFwhmStyle kFwhmStabilisation{false, 2, 4, false};

// Export::saveSpect with 16-bit counts: "55.75000000".
constexpr SpcPositionStyle kPositionExport16{9, 8};
// Export::saveSpect with 32-bit counts: "55.7500000000".
constexpr SpcPositionStyle kPositionExport32{0, 10};
// Assay worker: " 55.75000000".
constexpr SpcPositionStyle kPositionAssay{12, 8};
} // namespace spc

// The FWHM the scaling writers put into a file: values of 100 or more are
// hundredths of a percent and are divided by 100.
float spcScaledFwhm(float fwhm);

// Writes `bytes` to `path`, replacing the file only once they are all
// written. 0 on success, -1 when it cannot be written (an earlier file then
// stays as it was).
int writeWholeFile(const QString &path, const QByteArray &bytes);
// Writes `bytes` into a new file beside `path`, "<path>.part<tag>", for the
// caller to put in place: its name once it is whole, or empty when it
// cannot be written (nothing of it then stays).
QString writeWholePart(const QString &path, const QByteArray &bytes);
// Whether `name` is that of a file writeWholeFile writes beside its target
// before renaming it into place: "<target>.part<tag>". One left behind (a
// crash during the write) holds no data of the folder. *target gets the
// target's name.
bool isWholeFilePart(const QString &name, QString *target = nullptr);

class SpectrumFileWriter
{
public:
    // One line holding an integer (times, counts).
    template <typename T>
    void addInteger(T value)
    {
        static_assert(std::is_integral<T>::value, "integers only");
        using Wide = typename std::conditional<std::is_signed<T>::value, qlonglong, qulonglong>::type;
        m_text += QByteArray::number(Wide(value));
        m_text += '\n';
    }

    // `count` lines from `counts` (none when count < 1 or counts is null).
    template <typename T>
    void addCounts(const T *counts, int count)
    {
        for (int i = 0; counts && i < count; ++i)
            addInteger(counts[i]);
    }

    // `count` lines, each value rounded half away from zero and written as an
    // integer (clamped to the signed 32-bit range the readers take; not a
    // number gives 0), so large counts never turn into "1e+06".
    void addRoundedCounts(const double *counts, int count);

    void addFwhm(float fwhm, const SpcFwhmStyle &style);

    // Latitude, longitude, altitude and "<index> <text>".
    void addPosition(double latitude, double longitude, double altitude, int index,
                     const QString &text, const SpcPositionStyle &style);

    const QByteArray &bytes() const { return m_text; }

    // Writes the text to `path`, replacing the file only once the text is
    // whole. 0 on success, -1 when it cannot be written (an earlier file then
    // stays as it was).
    int save(const QString &path) const;

private:
    QByteArray m_text;
};

// Lines a file holds (bits of SpectrumFileContent::parts).
enum SpcPart : unsigned {
    SpcLiveTime = 0x01,
    SpcClockTime = 0x02,
    SpcFwhm = 0x04,
    SpcLatitude = 0x08,
    SpcLongitude = 0x10,
    SpcAltitude = 0x20,
    SpcIndex = 0x40,
};

struct SpectrumFileContent
{
    quint64 liveTime = 0;
    quint64 clockTime = 0;
    // Exactly the number of channels asked for; a missing line, or one that is
    // not a signed 32-bit integer, gives 0.
    QVector<int> counts;
    // Count lines before the first empty line or the end of the file (at most
    // the channels asked for).
    int countLines = 0;
    // First token of the FWHM line as written (no scaling); 0 when the line is
    // missing or empty.
    float fwhm = 0;
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    // First token of the last line, and what follows it.
    int index = 0;
    QString text;
    // SpcPart bits of the lines present (an empty line is present).
    unsigned parts = 0;

    bool has(SpcPart part) const { return (parts & part) != 0; }
};

// Files above this size are read only up to it; a spectrum file is far smaller.
constexpr qint64 kSpcMaxFileBytes = 4 * 1024 * 1024;

// Parses the text of a spectrum file with `channels` count lines.
SpectrumFileContent parseSpectrumText(const QByteArray &text, int channels);

// Reads and parses a spectrum file. 0 on success, -1 when the file cannot be
// opened (then `content` holds `channels` zero counts and no parts).
int readSpectrumFile(const QString &path, int channels, SpectrumFileContent *content);
