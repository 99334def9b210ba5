#pragma once
// A spectrum of the instrument M26: its pile-up count and its kind as text,
// "Second" for the one-second spectra, "Stabilization" for the
// stabilisation spectrum.

#include "analysis/spectrum.h"

#include <QString>

#include <cstdint>
#include <memory>

class M26Spectrum : public Spectrum
{
    Q_OBJECT
    Q_PROPERTY(uint pileup READ pileup WRITE setPileup)
    Q_PROPERTY(QString type READ type WRITE setType)

public:
    M26Spectrum(const QVector<int> &counts, uint live, uint clock, uint total, uint sequence, float fwhm,
                uint pileup, QString type);

    uint pileup() const { return m_pileup; }
    void setPileup(uint value) { m_pileup = value; }
    QString type() const { return m_type; }
    void setType(const QString &value) { m_type = value; }

    // A spectrum file as read (got bytes): the header's channel count, but no
    // more channels than the values that came; u16 values when the width
    // field is 2, else 4-byte values. Null when not even the header came.
    static std::shared_ptr<Spectrum> fromFile(const unsigned char *file, uint32_t got, bool stabilisation);

    // Adds as Spectrum does, then the other's pile-up count; a stabilisation
    // spectrum added to a one-second spectrum makes the sum a stabilisation
    // spectrum.
    Spectrum &operator+=(const Spectrum &other) override;

private:
    uint m_pileup = 0;
    QString m_type;
};
