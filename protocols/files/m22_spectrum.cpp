/*
 * Builds the M22 spectrum from plain counts plus three device values, and lets a sum take those
 * values from the spectrum added.
 */
#include "protocols/files/m22_spectrum.h"

#include <QVariant>

M22Spectrum::M22Spectrum(const QVector<int> &counts, unsigned int live, unsigned int clock, unsigned int total,
                         unsigned int sequence, unsigned int total1, unsigned int total2, unsigned int adcNum)
    : Spectrum(counts, live, clock, total, sequence, 0.0f), m_total1(total1), m_total2(total2), m_adc_num(adcNum)
{
}

Spectrum &M22Spectrum::operator+=(const Spectrum &other)
{
    Spectrum::operator+=(other);
    // The values are looked up as Qt properties by name, so any spectrum with the same property
    // names supplies them; a missing one gives an invalid QVariant and keeps the current value.
    const struct {
        const char *name;
        unsigned int *member;
    } fields[] = {{"total1", &m_total1}, {"total2", &m_total2}, {"adc_num", &m_adc_num}};
    for (const auto &f : fields) {
        const QVariant v = other.property(f.name);
        if (v.isValid())
            *f.member = v.toUInt();
    }
    return *this;
}
