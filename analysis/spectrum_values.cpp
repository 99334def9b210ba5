/*
 * Implements the value holder shared by the spectrum classes: copying, sized and vector
 * initialisation, setters, the cached count sum, accumulation and clearing. The cache m_sum is the
 * shared state; it holds kSumNotComputed until sum() fills it from m_data, and every step that
 * replaces or adds counts resets it. The protected init methods serve as constructor bodies, and
 * addTimesAndTotal with addChannels accumulate one spectrum into another.
 */
#include "analysis/spectrum_values.h"

#include <algorithm>

namespace {

// Signed 32-bit addition with wrap-around, without the undefined behaviour of
// signed overflow.
inline int addWrapped(int a, int b)
{
    // Unsigned addition wraps modulo 2^32 by definition; the conversion back gives the
    // two's-complement result, so 2147483647 + 1 yields -2147483648.
    return int(quint32(a) + quint32(b));
}

} // namespace

// Delegates to operator=, so members start from their defaults and the copy rules live in one
// place.
SpectrumValues::SpectrumValues(const SpectrumValues &other)
{
    *this = other;
}

SpectrumValues &SpectrumValues::operator=(const SpectrumValues &other)
{
    // Self-assignment returns at once and so keeps the cached sum.
    if (this == &other)
        return *this;
    m_liveTime = other.m_liveTime;
    m_clockTime = other.m_clockTime;
    m_totalCount = other.m_totalCount;
    m_sequenceNumber = other.m_sequenceNumber;
    m_fwhmCs137 = other.m_fwhmCs137;
    m_sum = kSumNotComputed;
    m_data = other.m_data;
    m_dataD = other.m_dataD;
    m_type = other.m_type;
    m_accTotalCnt = other.m_accTotalCnt;
    m_neutronsTotal = other.m_neutronsTotal;
    m_geigerTotal = other.m_geigerTotal;
    m_dose = other.m_dose;
    m_drSumm = other.m_drSumm;
    m_channels = other.m_channels;
    m_csCalibStatus = other.m_csCalibStatus;
    m_csCalibResult = other.m_csCalibResult;
    m_actSample = other.m_actSample;
    m_totalSample = other.m_totalSample;
    m_finished = other.m_finished;
    return *this;
}

void SpectrumValues::initZeros(quint64 size)
{
    // Only the low 32 bits of size count, read as signed: 5 and 0x100000005 both give 5 channels,
    // while 0x80000000 is negative and leaves both vectors as they were.
    const qint32 n = qint32(quint32(size));
    if (n > 0) {
        m_data = DataType(n, 0);
        m_dataD = DataTypeD(n, 0.0);
    }
    // The cache is set to 0 whether or not the vectors were resized.
    m_sum = 0;
}

void SpectrumValues::initHeader(int channels, quint64 liveTime, quint64 clockTime,
                                uint totalCount, uint sequenceNumber, float fwhmCs137)
{
    m_channels = channels;
    m_liveTime = liveTime;
    m_clockTime = clockTime;
    m_totalCount = totalCount;
    m_sequenceNumber = sequenceNumber;
    m_fwhmCs137 = fwhmCs137;
    m_sum = kSumNotComputed;
}

void SpectrumValues::initData(const DataType &data, quint64 liveTime, quint64 clockTime,
                              uint totalCount, uint sequenceNumber, float fwhmCs137)
{
    m_data = data;
    // The double twin gets one zero per integer channel so both vectors have equal length.
    m_dataD = DataTypeD(data.size(), 0.0);
    initHeader(data.size(), liveTime, clockTime, totalCount, sequenceNumber, fwhmCs137);
}

void SpectrumValues::initDataD(const DataTypeD &dataD, quint64 liveTime, quint64 clockTime,
                               uint totalCount, uint sequenceNumber, float fwhmCs137)
{
    m_dataD = dataD;
    m_data = DataType(dataD.size(), 0);
    initHeader(dataD.size(), liveTime, clockTime, totalCount, sequenceNumber, fwhmCs137);
}

void SpectrumValues::setData(const DataType &data)
{
    m_data = data;
    m_sum = kSumNotComputed;
}

void SpectrumValues::setDataD(const DataTypeD &dataD)
{
    m_dataD = dataD;
    // Resets the cache too, although sum() reads only m_data.
    m_sum = kSumNotComputed;
}

int SpectrumValues::sum() const
{
    // A true total of 2147483647 cannot be told from "not computed", so such a sum is recomputed
    // on every call.
    if (m_sum != kSumNotComputed)
        return m_sum;
    int total = 0;
    for (int value : m_data)
        total = addWrapped(total, value);
    m_sum = total;
    return total;
}

void SpectrumValues::addTimesAndTotal(const SpectrumValues &other)
{
    m_liveTime += other.m_liveTime;
    m_clockTime += other.m_clockTime;
    // The 64-bit field can pass 2^32 here, while totalCount() returns only its low 32 bits.
    m_totalCount += other.m_totalCount;
    m_sequenceNumber = 0xFFFFFFFFu;
    m_sum = kSumNotComputed;
}

void SpectrumValues::addChannels(const SpectrumValues &other, bool rebin)
{
    // Shallow copies keep other's values intact while ours detach (a += a).
    const DataType b = other.m_data;
    const DataTypeD bD = other.m_dataD;
    const int lenA = m_data.size();
    const int lenB = b.size();
    // An empty vector on either side leaves the counts unchanged.
    if (lenA == 0 || lenB == 0)
        return;
    if (lenA != lenB && !rebin)
        return;

    // Example: lenA 1024, lenB 2048 gives ratio 2, so channel i takes b[2i]; lenA 2048, lenB 1024
    // gives 0.5, so channel 5 takes b[2].
    const float ratio = float(lenB) / float(lenA);
    int *a = m_data.data();
    const int lenAD = m_dataD.size();
    // A null pointer when dataD is empty; the i < lenAD test below keeps it from being read.
    double *aD = lenAD > 0 ? m_dataD.data() : nullptr;
    const int lenBD = bD.size();
    for (int i = 0; i < lenA; ++i) {
        int j = i;
        if (lenA != lenB)
            j = std::min(int(float(i) * ratio), lenB - 1);
        a[i] = addWrapped(a[i], b[j]);
        if (i < lenAD && j < lenBD)
            aD[i] += bD[j];
    }
}

void SpectrumValues::clearValues()
{
    m_liveTime = 0;
    m_clockTime = 0;
    m_totalCount = 0;
    m_fwhmCs137 = 0;
    m_sequenceNumber = 0xFFFFFFFFu;
    m_sum = 0;
    // fill keeps each vector's length, so channels and size() stay valid.
    m_data.fill(0);
    m_dataD.fill(0.0);
    m_type = 0xFFFFFFFFu;
    m_neutronsTotal = 0;
    m_geigerTotal = 0;
    m_dose = 0;
    m_drSumm = 0;
    m_csCalibStatus = 0;
    m_csCalibResult = 0;
    m_finished = 0;
}
