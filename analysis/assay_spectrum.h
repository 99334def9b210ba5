#pragma once
// The spectrum of the batch assay: a spectrum read from a measurement folder
// with the position and running index of its measurement. Not a Spectrum:
// it adds only spectra of equal length and never rebins.
#include "analysis/spectrum_values.h"

#include <QObject>

class AssaySpectrum : public QObject, public SpectrumValues
{
    Q_OBJECT
    Q_PROPERTY(uint clock_time READ clockTime WRITE setClockTime)
    Q_PROPERTY(DataType data READ data WRITE setData)
    Q_PROPERTY(DataTypeD dataD READ dataD WRITE setDataD)
    Q_PROPERTY(uint live_time READ liveTime WRITE setLiveTime)
    Q_PROPERTY(uint sequence_num READ sequenceNumber WRITE setSequenceNumber)
    Q_PROPERTY(uint total_count READ totalCount WRITE setTotalCount)
    Q_PROPERTY(float fwhm_cs137 READ fwhmCs137 WRITE setFwhmCs137)
    Q_PROPERTY(int sum READ sum)
    Q_PROPERTY(size_t size READ size)
    Q_PROPERTY(double lat READ lat WRITE setLat)
    Q_PROPERTY(double lon READ lon WRITE setLon)
    Q_PROPERTY(double alt READ alt WRITE setAlt)
    Q_PROPERTY(int index READ index WRITE setIndex)

public:
    // `size` zeros in both vectors (none when not positive as a signed 32-bit
    // count); channels is the size.
    explicit AssaySpectrum(quint64 size = 1024);
    AssaySpectrum(const QVector<int> &data, uint liveTime, uint clockTime, uint totalCount,
                  uint sequenceNumber, float fwhmCs137);
    AssaySpectrum(const QVector<double> &dataD, uint liveTime, uint clockTime, uint totalCount,
                  uint sequenceNumber, float fwhmCs137);
    AssaySpectrum(const AssaySpectrum &other);
    AssaySpectrum &operator=(const AssaySpectrum &other);

    uint liveTime() const { return quint32(m_liveTime); }
    void setLiveTime(uint value) { m_liveTime = value; }
    uint clockTime() const { return quint32(m_clockTime); }
    void setClockTime(uint value) { m_clockTime = value; }

    double lat() const { return m_lat; }
    void setLat(double value) { m_lat = value; }
    double lon() const { return m_lon; }
    void setLon(double value) { m_lon = value; }
    double alt() const { return m_alt; }
    void setAlt(double value) { m_alt = value; }
    int index() const { return m_index; }
    void setIndex(int value) { m_index = value; }

    // Adds the times and the total (the sequence number becomes all ones) and,
    // only when both spectra have the same non-zero length, the channels.
    // Position, index, FWHM and counters stay.
    virtual AssaySpectrum &operator+=(const AssaySpectrum &other);

    // As Spectrum::clear, and the position becomes 0; the index stays.
    void clear();

private:
    double m_lat = 0;
    double m_lon = 0;
    double m_alt = 0;
    int m_index = 0;
};
