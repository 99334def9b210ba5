#pragma once
// A spectrum of the MCA instrument M22 with its two totals and the number of
// the ADC that measured it.

#include "analysis/spectrum.h"

class M22Spectrum : public Spectrum
{
    Q_OBJECT
    Q_PROPERTY(unsigned int total1 READ total1 WRITE setTotal1)
    Q_PROPERTY(unsigned int total2 READ total2 WRITE setTotal2)
    Q_PROPERTY(unsigned int adc_num READ adcNum WRITE setAdcNum)

public:
    M22Spectrum(const QVector<int> &counts, unsigned int live, unsigned int clock, unsigned int total,
                unsigned int sequence, unsigned int total1, unsigned int total2, unsigned int adcNum);

    unsigned int total1() const { return m_total1; }
    void setTotal1(unsigned int value) { m_total1 = value; }
    unsigned int total2() const { return m_total2; }
    void setTotal2(unsigned int value) { m_total2 = value; }
    unsigned int adcNum() const { return m_adc_num; }
    void setAdcNum(unsigned int value) { m_adc_num = value; }

    // Adds as Spectrum does; the totals and the ADC number of another M22
    // spectrum replace this one's (a plain spectrum leaves them).
    Spectrum &operator+=(const Spectrum &other) override;

private:
    unsigned int m_total1 = 0;
    unsigned int m_total2 = 0;
    unsigned int m_adc_num = 0;
};
