/*
 * Each spectrum file is built through one SpectrumFileWriter and the writer's save result is
 * returned. The writer gets integers first, then the counts, then the FWHM line, and, for the
 * positioned overloads, a position block. The template save serves both 16-bit and 32-bit counts.
 * The positioned overloads differ only in the position style they pass. saveSpectrum keeps its own
 * order and uses the whole-log FWHM style.
 */
#include "analysis/export.h"

#include "analysis/spectrum_file.h"

namespace {

// Groups the position arguments so save can take them as one optional pointer; a null pointer
// writes no position block.
struct Position
{
    double lat, lon, alt;
    int index;
    // Holds references to the caller's text and style, so a Position must not outlive the call
    // that builds it.
    const QString &text;
    const SpcPositionStyle &style;
};

template <typename T>
int save(const QString &path, const T *counts, int count, qint64 liveTime, qint64 clockTime,
         float fwhm, const Position *position = nullptr)
{
    SpectrumFileWriter writer;
    writer.addInteger(liveTime);
    writer.addInteger(clockTime);
    writer.addCounts(counts, count);
    writer.addFwhm(fwhm, spc::kFwhmExport);
    if (position)
        writer.addPosition(position->lat, position->lon, position->alt, position->index,
                           position->text, position->style);
    return writer.save(path);
}

} // namespace

Export::Export(QObject *parent) : QObject(parent) {}

int Export::saveSpect(QString path, const ushort *counts, int count, qint64 liveTime,
                      qint64 clockTime, float fwhm)
{
    return save(path, counts, count, liveTime, clockTime, fwhm);
}

int Export::saveSpect(QString path, const uint *counts, int count, qint64 liveTime,
                      qint64 clockTime, float fwhm)
{
    return save(path, counts, count, liveTime, clockTime, fwhm);
}

int Export::saveSpect(QString path, const ushort *counts, int count, qint64 liveTime,
                      qint64 clockTime, float fwhm, double lat, double lon, double alt,
                      int index, QString text)
{
    const Position position{lat, lon, alt, index, text, spc::kPositionExport16};
    return save(path, counts, count, liveTime, clockTime, fwhm, &position);
}

int Export::saveSpect(QString path, const uint *counts, int count, qint64 liveTime,
                      qint64 clockTime, float fwhm, double lat, double lon, double alt,
                      int index, QString text)
{
    const Position position{lat, lon, alt, index, text, spc::kPositionExport32};
    return save(path, counts, count, liveTime, clockTime, fwhm, &position);
}

int Export::saveSpectrum(QString path, int a, int b, const uint *counts, int count, float fwhm)
{
    SpectrumFileWriter writer;
    // b is written before a, so the file holds the two integers in the reverse of their argument
    // order.
    writer.addInteger(b);
    writer.addInteger(a);
    writer.addCounts(counts, count);
    writer.addFwhm(fwhm, spc::kFwhmExportWhole);
    return writer.save(path);
}
