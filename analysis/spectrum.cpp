/*
 * Spectrum pairs SpectrumValues with a QObject so that its values are exposed as properties. Each
 * constructor registers the meta types first and then fills values through the SpectrumValues init
 * functions. Copying and assignment transfer only the SpectrumValues part.
 */
#include "analysis/spectrum.h"

#include <algorithm>
#include <cfloat>

float deadTime(uint liveTime, uint clockTime)
{
    const float live = float(liveTime);
    // Example: live 900 and clock 1000 give (1 - 0.9) * 100 = 10 percent.
    const float clock = std::max(FLT_EPSILON, float(clockTime));
    return (1.0f - live / clock) * 100.0f;
}

void Spectrum::registerMetaTypes()
{
    // A function-local static is initialised once, even under concurrent first calls, so repeated
    // construction does not repeat the registration.
    static const bool registered = [] {
        qRegisterMetaType<std::shared_ptr<Spectrum>>("std::shared_ptr<Spectrum>");
        // The older spelling of the same pointer type.
        qRegisterMetaType<std::shared_ptr<Spectrum>>("std::tr1::shared_ptr<Spectrum>");
        // Names the spectrum properties are declared with.
        qRegisterMetaType<SpectrumValues::DataType>("DataType");
        qRegisterMetaType<SpectrumValues::DataTypeD>("DataTypeD");
        qRegisterMetaType<size_t>("size_t");
        return true;
    }();
    Q_UNUSED(registered);
}

Spectrum::Spectrum(quint64 size)
{
    registerMetaTypes();
    initZeros(size);
    // Set after initZeros, which is why channels is 1024 whatever the size.
    m_channels = 1024;
}

Spectrum::Spectrum(const QVector<int> &data, quint64 liveTime, quint64 clockTime, uint totalCount,
                   uint sequenceNumber, float fwhmCs137)
{
    registerMetaTypes();
    initData(data, liveTime, clockTime, totalCount, sequenceNumber, fwhmCs137);
}

Spectrum::Spectrum(const QVector<double> &dataD, quint64 liveTime, quint64 clockTime,
                   uint totalCount, uint sequenceNumber, float fwhmCs137)
{
    registerMetaTypes();
    initDataD(dataD, liveTime, clockTime, totalCount, sequenceNumber, fwhmCs137);
}

// QObject cannot be copied, so the copy gets a fresh QObject without the other's parent or object
// name.
Spectrum::Spectrum(const Spectrum &other) : QObject(), SpectrumValues(other)
{
    registerMetaTypes();
}

Spectrum &Spectrum::operator=(const Spectrum &other)
{
    SpectrumValues::operator=(other);
    return *this;
}

Spectrum::~Spectrum() = default;

float Spectrum::deadTime() const
{
    // The casts keep only the low 32 bits of each time.
    return ::deadTime(quint32(m_liveTime), quint32(m_clockTime));
}

Spectrum &Spectrum::operator+=(const Spectrum &other)
{
    addTimesAndTotal(other);
    addChannels(other, true);
    return *this;
}

void Spectrum::clear()
{
    clearValues();
}
