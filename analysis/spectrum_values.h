#pragma once
// Channel counts, times, totals and counters shared by the instrument spectrum
// (Spectrum) and the assay spectrum (AssaySpectrum), with the arithmetic both
// use: the cached 32-bit sum, channel-wise addition and clearing.
#include <QVector>
#include <QtGlobal>

#include <cstddef>

class SpectrumValues
{
public:
    typedef QVector<int> DataType;
    typedef QVector<double> DataTypeD;

    uint sequenceNumber() const { return quint32(m_sequenceNumber); }
    void setSequenceNumber(uint value) { m_sequenceNumber = value; }
    uint totalCount() const { return quint32(m_totalCount); }
    void setTotalCount(uint value) { m_totalCount = value; }
    float fwhmCs137() const { return m_fwhmCs137; }
    void setFwhmCs137(float value) { m_fwhmCs137 = value; }
    uint type() const { return m_type; }
    void setType(uint value) { m_type = value; }
    uint accTotalCnt() const { return quint32(m_accTotalCnt); }
    void setAccTotalCnt(uint value) { m_accTotalCnt = value; }
    float dose() const { return m_dose; }
    void setDose(float value) { m_dose = value; }
    int neutronsTotal() const { return m_neutronsTotal; }
    void setNeutronsTotal(int value) { m_neutronsTotal = value; }
    int geigerTotal() const { return m_geigerTotal; }
    void setGeigerTotal(int value) { m_geigerTotal = value; }
    float dr_summ() const { return m_drSumm; }
    void setDRSum(float value) { m_drSumm = value; }
    int channels() const { return m_channels; }
    void setChannels(int value) { m_channels = value; }
    int csCalibStatus() const { return m_csCalibStatus; }
    void setCsCalibStatus(int value) { m_csCalibStatus = value; }
    int csCalibResult() const { return m_csCalibResult; }
    void setCsCalibResult(int value) { m_csCalibResult = value; }
    int actSample() const { return m_actSample; }
    void setActSample(int value) { m_actSample = value; }
    int totalSample() const { return m_totalSample; }
    void setTotalSample(int value) { m_totalSample = value; }
    int finished() const { return m_finished; }
    void setFinished(int value) { m_finished = value; }

    const DataType &data() const { return m_data; }
    void setData(const DataType &data);
    const DataTypeD &dataD() const { return m_dataD; }
    void setDataD(const DataTypeD &dataD);

    size_t size() const { return size_t(m_data.size()); }

    // Sum of data in 32-bit arithmetic with wrap-around, cached until the
    // counts change.
    int sum() const;

protected:
    // Sum cache value meaning "not computed".
    static constexpr int kSumNotComputed = 2147483647;

    SpectrumValues() = default;
    // Copies every value; the copy computes its sum afresh.
    SpectrumValues(const SpectrumValues &other);
    SpectrumValues &operator=(const SpectrumValues &other);
    ~SpectrumValues() = default;

    // Size constructors: `size` zeros in both vectors when positive as a signed
    // 32-bit count, else both empty; the sum cache holds 0.
    void initZeros(quint64 size);
    // Vector constructors: the given vector is shared, its twin gets as many
    // zeros, channels is its size, the sum is not computed yet.
    void initData(const DataType &data, quint64 liveTime, quint64 clockTime, uint totalCount,
                  uint sequenceNumber, float fwhmCs137);
    void initDataD(const DataTypeD &dataD, quint64 liveTime, quint64 clockTime, uint totalCount,
                   uint sequenceNumber, float fwhmCs137);

    // Adds the times and the total in 64 bits and marks the result as a sum
    // (sequence number all ones, sum not computed).
    void addTimesAndTotal(const SpectrumValues &other);
    // Adds other's channels into these. Equal lengths add channel by channel;
    // other lengths add nothing unless `rebin`, which samples other's channel
    // floor(i * lenB / lenA) for channel i. The double values are added only
    // where both vectors have the channel, so a dataD of another length than
    // data never leads outside either vector.
    void addChannels(const SpectrumValues &other, bool rebin);
    // Zeros the counts (keeping their lengths), times, totals and counters;
    // accTotalCnt, channels, actSample and totalSample keep their values.
    void clearValues();

    quint64 m_liveTime = 0;
    quint64 m_clockTime = 0;
    quint64 m_totalCount = 0;
    quint64 m_sequenceNumber = 0;
    float m_fwhmCs137 = 0;
    mutable int m_sum = 0;
    DataType m_data;
    DataTypeD m_dataD;
    quint32 m_type = 0;
    quint64 m_accTotalCnt = 0;
    int m_neutronsTotal = 0;
    int m_geigerTotal = 0;
    float m_dose = 0;
    float m_drSumm = 0;
    int m_channels = 0;
    int m_csCalibStatus = 0;
    int m_csCalibResult = 0;
    int m_actSample = 0;
    int m_totalSample = 0;
    int m_finished = 0;

private:
    void initHeader(int channels, quint64 liveTime, quint64 clockTime, uint totalCount,
                    uint sequenceNumber, float fwhmCs137);
};
