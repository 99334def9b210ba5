#pragma once
// The spectrum file writers shared by the measurement download, the download
// of the unit's whole log and the assay. Each creates or truncates the file
// and returns 0, or -1 when the file cannot be opened or written whole.
#include <QObject>
#include <QString>

class Export : public QObject
{
    Q_OBJECT

public:
    explicit Export(QObject *parent = nullptr);

    // Live time, clock time, `count` counts, "<fwhm> 0 3 0" with 2 decimals
    // (FWHM of 100 or more divided by 100).
    static int saveSpect(QString path, const ushort *counts, int count, qint64 liveTime,
                         qint64 clockTime, float fwhm);
    static int saveSpect(QString path, const uint *counts, int count, qint64 liveTime,
                         qint64 clockTime, float fwhm);

    // As above, then the position block: latitude and longitude (16-bit counts:
    // width 9 and 8 decimals; 32-bit counts: 10 decimals), altitude (width 6,
    // 1 decimal) and "<index> <text>".
    static int saveSpect(QString path, const ushort *counts, int count, qint64 liveTime,
                         qint64 clockTime, float fwhm, double lat, double lon, double alt,
                         int index, QString text);
    static int saveSpect(QString path, const uint *counts, int count, qint64 liveTime,
                         qint64 clockTime, float fwhm, double lat, double lon, double alt,
                         int index, QString text);

    // `b` first, then `a` (callers pass the clock time as a and the live time
    // as b), `count` counts, "<fwhm> 0 3 0" with no decimals.
    static int saveSpectrum(QString path, int a, int b, const uint *counts, int count,
                            float fwhm);
};
