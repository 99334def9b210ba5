/*
 * Builds an M26Spectrum from a spectrum file read off the device and keeps the M26 extras, the
 * pile-up count and the kind, on top of the base Spectrum sum.
 */
#include "protocols/files/m26_spectrum.h"

#include "protocols/files/m26_records.h"

#include <QVariant>

#include <algorithm>
#include <cstring>

M26Spectrum::M26Spectrum(const QVector<int> &counts, uint live, uint clock, uint total, uint sequence, float fwhm,
                         uint pileup, QString type)
    : Spectrum(counts, live, clock, total, sequence, fwhm), m_pileup(pileup), m_type(std::move(type))
{
}

Spectrum &M26Spectrum::operator+=(const Spectrum &other)
{
    Spectrum::operator+=(other);
    // Read through the Qt property, so any Spectrum can be added; one without a pileup property
    // adds no pile-up.
    const QVariant pileup = other.property("pileup");
    if (pileup.isValid())
        m_pileup += pileup.toUInt();
    const QVariant type = other.property("type");
    if (type.isValid() && type.toString() == QLatin1String("Stabilization") && m_type == QLatin1String("Second"))
        m_type = QStringLiteral("Stabilization");
    return *this;
}

std::shared_ptr<Spectrum> M26Spectrum::fromFile(const unsigned char *file, uint32_t got, bool stabilisation)
{
    M26_spectrum_header header;
    // Fewer bytes than the 32-byte header give null rather than a spectrum built from partial
    // fields.
    if (!file || got < sizeof header)
        return nullptr;
    std::memcpy(&header, file, sizeof header);
    const uint32_t width = header.width == 2 ? 2 : 4;
    // Example: got 1056 with width 2 delivers (1056 - 32) / 2 = 512 values, so a header claiming
    // 1024 channels still yields 512.
    const uint32_t delivered = (got - uint32_t(sizeof header)) / width;
    const int channels = int(std::min<uint32_t>(header.channels, delivered));
    QVector<int> counts(channels);
    const unsigned char *values = file + sizeof header;
    for (int i = 0; i < channels; ++i)
        counts[i] = width == 2 ? int(mxx_le::get_u16(values + i * 2)) : int(mxx_le::get_u32(values + i * 4));
    const QString type = stabilisation ? QStringLiteral("Stabilization") : QStringLiteral("Second");
    return std::make_shared<M26Spectrum>(counts, header.live_ms, header.clock_ms, header.total, header.sequence,
                                         float(header.fwhm.get()), header.pileup, type);
}
