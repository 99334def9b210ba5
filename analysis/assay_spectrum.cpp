/*
 * Builds, copies and sums AssaySpectrum on top of SpectrumValues. Each value constructor registers
 * the spectrum metatypes and fills the values through the base's init helpers. Copies carry the
 * position and index alongside the base values, and += hands times and channels to the base's
 * adders.
 */
#include "analysis/assay_spectrum.h"

#include "analysis/spectrum.h"

AssaySpectrum::AssaySpectrum(quint64 size)
{
    Spectrum::registerMetaTypes();
    initZeros(size);
    // Channels come from the low 32 bits of size read as signed: 1024 gives 1024, while 2^32 gives
    // 0.
    m_channels = qint32(quint32(size));
}

AssaySpectrum::AssaySpectrum(const QVector<int> &data, uint liveTime, uint clockTime,
                             uint totalCount, uint sequenceNumber, float fwhmCs137)
{
    Spectrum::registerMetaTypes();
    initData(data, liveTime, clockTime, totalCount, sequenceNumber, fwhmCs137);
}

AssaySpectrum::AssaySpectrum(const QVector<double> &dataD, uint liveTime, uint clockTime,
                             uint totalCount, uint sequenceNumber, float fwhmCs137)
{
    Spectrum::registerMetaTypes();
    initDataD(dataD, liveTime, clockTime, totalCount, sequenceNumber, fwhmCs137);
}

AssaySpectrum::AssaySpectrum(const AssaySpectrum &other)
    : QObject(), SpectrumValues(other), m_lat(other.m_lat), m_lon(other.m_lon),
      m_alt(other.m_alt), m_index(other.m_index)
{
}

AssaySpectrum &AssaySpectrum::operator=(const AssaySpectrum &other)
{
    if (this == &other)
        return *this;
    SpectrumValues::operator=(other);
    m_lat = other.m_lat;
    m_lon = other.m_lon;
    m_alt = other.m_alt;
    m_index = other.m_index;
    return *this;
}

AssaySpectrum &AssaySpectrum::operator+=(const AssaySpectrum &other)
{
    addTimesAndTotal(other);
    addChannels(other, false);
    return *this;
}

void AssaySpectrum::clear()
{
    clearValues();
    m_lat = 0;
    m_lon = 0;
    m_alt = 0;
}
