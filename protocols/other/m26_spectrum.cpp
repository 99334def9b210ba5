/*
 * Adds a pileup count and a type name to the base spectrum. Summing first adds the base data. It
 * then adds the other spectrum's pileup property when that property is set. It also turns a
 * "Second" spectrum into "Stabilization" when the other spectrum is one.
 */
#include "protocols/other/m26_spectrum.h"

#include <QVariant>

M26Spectrum::M26Spectrum(const QVector<int> &counts, uint live, uint clock, uint total, uint sequence, float fwhm,
                         uint pileup, QString type)
    : Spectrum(counts, live, clock, total, sequence, fwhm), m_pileup(pileup), m_type(std::move(type))
{
}

Spectrum &M26Spectrum::operator+=(const Spectrum &other)
{
    Spectrum::operator+=(other);
    const QVariant pileup = other.property("pileup");
    if (pileup.isValid())
        m_pileup += pileup.toUInt();
    const QVariant type = other.property("type");
    if (type.isValid() && type.toString() == QLatin1String("Stabilization") && m_type == QLatin1String("Second"))
        m_type = QStringLiteral("Stabilization");
    return *this;
}
