#pragma once
// One gamma spectrum as an instrument delivers it.
#include "analysis/spectrum_values.h"

#include <QMetaType>
#include <QObject>

#include <memory>

// Dead time in percent from live and clock time (ms): (1 - live / clock) * 100
// in single precision; a clock time of 0 is taken as the float epsilon.
float deadTime(uint liveTime, uint clockTime);

class Spectrum : public QObject, public SpectrumValues
{
    Q_OBJECT
    Q_PROPERTY(qulonglong clock_time READ clockTime WRITE setClockTime)
    Q_PROPERTY(DataType data READ data WRITE setData)
    Q_PROPERTY(DataTypeD dataD READ dataD WRITE setDataD)
    Q_PROPERTY(qulonglong live_time READ liveTime WRITE setLiveTime)
    Q_PROPERTY(uint sequence_num READ sequenceNumber WRITE setSequenceNumber)
    Q_PROPERTY(uint total_count READ totalCount WRITE setTotalCount)
    Q_PROPERTY(float fwhm_cs137 READ fwhmCs137 WRITE setFwhmCs137)
    Q_PROPERTY(float dead_time READ deadTime)
    Q_PROPERTY(int sum READ sum)
    Q_PROPERTY(size_t size READ size)
    Q_PROPERTY(int channels READ channels WRITE setChannels)

public:
    // `size` zeros in both vectors (none when not positive as a signed 32-bit
    // count); channels is 1024 whatever the size.
    explicit Spectrum(quint64 size);
    Spectrum(const QVector<int> &data, quint64 liveTime, quint64 clockTime, uint totalCount,
             uint sequenceNumber, float fwhmCs137);
    Spectrum(const QVector<double> &dataD, quint64 liveTime, quint64 clockTime, uint totalCount,
             uint sequenceNumber, float fwhmCs137);
    Spectrum(const Spectrum &other);
    Spectrum &operator=(const Spectrum &other);
    ~Spectrum() override;

    quint64 liveTime() const { return m_liveTime; }
    void setLiveTime(quint64 value) { m_liveTime = value; }
    quint64 clockTime() const { return m_clockTime; }
    void setClockTime(quint64 value) { m_clockTime = value; }

    // Dead time in percent from the low 32 bits of live and clock time.
    float deadTime() const;

    // Adds `other` into this spectrum: times and total are summed, the sequence
    // number becomes all ones. Channels of equal-length spectra add one to one;
    // another length is rebinned by sampling (a shorter spectrum is stretched,
    // a longer one thinned). FWHM, kind, counters and channels stay.
    virtual Spectrum &operator+=(const Spectrum &other);

    // Zeros counts, times, totals and counters; kind becomes 0xFFFFFFFF and the
    // sequence number all ones.
    void clear();

    // Registers std::shared_ptr<Spectrum>, the type the protocols' spectrum
    // signals carry, for queued connections and QVariant, and the type names
    // of the properties. Every constructor of Spectrum and AssaySpectrum calls
    // it, so a spectrum never travels unregistered.
    static void registerMetaTypes();
};

Q_DECLARE_METATYPE(std::shared_ptr<Spectrum>)
