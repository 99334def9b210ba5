// Host-side conversions and energy calibrations of the meters M15 and M16
// and the FPGA probe M38, against answers worked out by hand.
#include "protocols/meters/m15_comm.h"
#include "protocols/meters/m16_comm.h"
#include "protocols/meters/m38_comm.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Each case wraps its call in std::function, so one table can call different converters with their
// own raw arguments.
struct ConversionCase {
    const char *what;
    std::function<float()> convert;
    float expected;
};

} // namespace

TEST(MeterConversions, RawReadingsGiveTheirUnits)
{
    // Other worked values: the discriminator gives 1024 x 2430 / 4096 = 607.5 mV, the ADC input
    // gives 32768 x 2430 / 65536 = 1215 mV, and the high voltage at 0 is 12.6 + 0.5 = 13.1. For
    // the gain, (0 - 65536) / 131072 + 1 = 0.5.
    const ConversionCase cases[] = {
        {"M15 temperature 253 tenths", [] { return M15_temperature(253); }, 25.3f},
        {"M15 temperature of the largest reading", [] { return M15_temperature(65535); }, 6553.5f},
        {"M16 temperature 0", [] { return M16_temperature(0); }, 0.0f},
        {"M16 temperature 1000 tenths", [] { return M16_temperature(1000); }, 100.0f},
        // 1024 x 2430 / 1024 / 1.21
        {"M16 first supply", [] { return M16_supply_a(1024); }, 2008.26446f},
        // 1024 x 2430 / 1024 / 1000 x 2; 512: half of it
        {"M16 second supply", [] { return M16_supply_bc(1024); }, 4.86f},
        {"M16 third supply", [] { return M16_supply_bc(512); }, 2.43f},
        // 1000 x 0.9565 + 12.6 + 0.5, nothing truncated
        {"M16 high voltage", [] { return M16_hv_volts(1000); }, 969.6f},
        {"M16 high voltage at 0", [] { return M16_hv_volts(0); }, 13.1f},
        {"M16 discriminator", [] { return M16_lld_mv(1024); }, 607.5f},
        {"M16 discriminator full scale", [] { return M16_lld_mv(4096); }, 2430.0f},
        {"M16 ADC input", [] { return M16_adc0_mv(32768); }, 1215.0f},
        // (ref - raw) x 75.9375 / 8192: 1000 steps and -8192 steps
        {"M16 offset below the reference", [] { return M16_offset_mv(1000, 0); }, 9.26971435546875f},
        {"M16 offset above the reference", [] { return M16_offset_mv(0, 8192); }, -75.9375f},
        // (raw - ref) / 131072 + 1
        {"M16 gain at the reference", [] { return M16_gain_factor(77, 77); }, 1.0f},
        {"M16 gain doubled", [] { return M16_gain_factor(131072, 0); }, 2.0f},
        {"M16 gain halved", [] { return M16_gain_factor(0, 65536); }, 0.5f},
    };
    // EXPECT_FLOAT_EQ allows a difference of up to 4 ULPs, so results such as 2008.26446 need not
    // match to the last bit.
    for (const ConversionCase &c : cases)
        EXPECT_FLOAT_EQ(c.convert(), c.expected) << c.what;
}

namespace {

// p1 is the wanted peak position and q1 is where the peak was found. The high voltage is scaled by
// (p1 / q1)^0.1237 and rounded by adding 0.5 and truncating.
struct M15CalibCase {
    const char *what;
    float p1, q1;
    int hv;
    int result, hv_after, changed;
};

} // namespace

TEST(MeterCalibration, M15ScalesTheHighVoltage)
{
    const M15CalibCase cases[] = {
        // 1000 x 2^0.1237 = 1089.53, + 0.5 truncated
        {"peak found at half its place", 2.0f, 1.0f, 1000, 0, 1090, 1},
        // 800 x 0.5^0.1237 = 734.26, + 0.5 truncated
        {"peak found at twice its place", 1.0f, 2.0f, 800, 0, 734, 1},
        {"peak where it belongs", 100.0f, 100.0f, 1000, 0, 1000, 0},
        {"found position 0", 100.0f, 0.0f, 1000, M15_CALIB_NO_SOLUTION, 1000, 0},
        {"negative ratio", -100.0f, 50.0f, 1000, M15_CALIB_NO_SOLUTION, 1000, 0},
        {"wanted position 0", 0.0f, 50.0f, 1000, M15_CALIB_NO_SOLUTION, 1000, 0},
    };
    for (const M15CalibCase &c : cases) {
        SCOPED_TRACE(c.what);
        // changed starts at -1 so that a case shows whether it was written. Every row expects 0 or
        // 1, so it is written even when there is no solution.
        int hv = c.hv, changed = -1;
        // p2, q2 and n are not used: any values.
        EXPECT_EQ(M15_Energy_Calib(-1, c.p1, 9.0f, c.q1, 7.0f, 3, &hv, &changed), c.result);
        // On no solution the high voltage is left as it came in. If the ratio is 1, it is also
        // unchanged and changed is 0.
        EXPECT_EQ(hv, c.hv_after);
        EXPECT_EQ(changed, c.changed);
    }
}

namespace {

// Peaks wanted at 100 and 600 of 1215 channels (2 mV per channel); offset at
// its reference 500, high voltage 1000, exponent 0.1276.
struct M16CalibCase {
    // p1 and p2 are the wanted peak positions and q1 and q2 are the found ones. n is the channel
    // count. The gain starts equal to gain_ref in every case, and the last five fields are the
    // expected outputs.
    const char *what;
    float p1, p2, q1, q2;
    int n, gain_ref, gain;
    int result, hv, off, gain_after, hv_changed;
};

} // namespace

// A new gain within 0 to 8191 is taken, with the high voltage left alone and changed set to 0.
// Outside that range, the gain is left and the high voltage is recomputed with changed set to 1.
// For example, 4000 - 1297 = 2703 is taken, while 9497 - 1297 = 8200 goes to the high voltage.
TEST(MeterCalibration, M16CorrectsGainAndOffsetOrTheHighVoltage)
{
    // With the found peaks 1 % high (101, 606) R = 200 / 202 = 0.990099 and
    // the gain moves by trunc((R - 1) x 131071) = -1297 from its reference.
    const M16CalibCase cases[] = {
        {"peaks where they belong", 100, 600, 100, 600, 1215, 4000, 4000, 0, 1000, 500, 4000, 0},
        {"peaks 1 % high: gain lowered", 100, 600, 101, 606, 1215, 4000, 4000, 0, 1000, 500, 2703, 0},
        // X = 2 (110 x 600 - 610 x 100) / (100 - 600) = -20 mV; -20 / 0.0092697 = -2157.56;
        // + 0.5 truncated: -2157, so the offset goes to 500 + 2157.
        {"peaks 10 channels high: offset moved", 100, 600, 110, 610, 1215, 4000, 4000, 0, 1000, 2657, 4000, 0},
        {"new gain 8191 taken", 100, 600, 101, 606, 1215, 9488, 9488, 0, 1000, 500, 8191, 0},
        {"new gain 0 taken", 100, 600, 101, 606, 1215, 1297, 1297, 0, 1000, 500, 0, 0},
        // g 8200: R + 0.02 = 1.010099; 969.1 x 1.010099^0.1276 = 970.343;
        // (970.343 - 12.6) / 0.9565 = 1001.3
        {"new gain 8200: R raised", 100, 600, 101, 606, 1215, 9497, 9497, 0, 1001, 500, 9497, 1},
        // g 10000: R stays 0.990099; 969.1 x R^0.1276 = 967.870 -> 998.7
        {"new gain 10000: R kept", 100, 600, 101, 606, 1215, 11297, 11297, 0, 998, 500, 11297, 1},
        // g -5: R - 0.02 = 0.970099; 969.1 x R^0.1276 = 965.353 -> 996.1
        {"new gain -5: R lowered", 100, 600, 101, 606, 1215, 1292, 1292, 0, 996, 500, 1292, 1},
        // Both peaks found at one place: Y = 0.
        {"corrected position 0", 100, 600, 300, 300, 1215, 4000, 4000, M16_CALIB_NO_SOLUTION, 1000, 500, 4000, -1},
        {"no channels", 100, 600, 101, 606, 0, 4000, 4000, M16_CALIB_NO_SOLUTION, 1000, 500, 4000, -1},
        {"negative channel count", 100, 600, 101, 606, -5, 4000, 4000, M16_CALIB_NO_SOLUTION, 1000, 500, 4000, -1},
        {"equal wanted positions", 300, 300, 101, 606, 1215, 4000, 4000, M16_CALIB_NO_SOLUTION, 1000, 500, 4000, -1},
        // gain - reference = -131072: gain factor 0
        {"zero gain factor", 100, 600, 101, 606, 1215, 131072, 0, M16_CALIB_NO_SOLUTION, 1000, 500, 0, -1},
    };
    for (const M16CalibCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The offset starts at 500, the same value as the reference passed in the call. Every
        // refused case expects changed to still be -1, so on failure it is left unwritten.
        int hv = 1000, off = 500, gain = c.gain, changed = -1;
        // The second 500 is the offset reference and 0.1276 is the high-voltage exponent used in
        // the worked values.
        EXPECT_EQ(M16_energy_calib(-1, c.p1, c.p2, c.q1, c.q2, c.n, 500, c.gain_ref, 0.1276f, &hv, &off, &gain,
                                   &changed),
                  c.result);
        EXPECT_EQ(hv, c.hv);
        EXPECT_EQ(off, c.off);
        EXPECT_EQ(gain, c.gain_after);
        EXPECT_EQ(changed, c.hv_changed);
    }
    // These inputs succeed in the "peaks 1 % high" row, but with a null changed pointer the call
    // is refused.
    int hv = 1000, off = 500, gain = 4000;
    EXPECT_EQ(M16_energy_calib(-1, 100, 600, 101, 606, 1215, 500, 4000, 0.1276f, &hv, &off, &gain, nullptr),
              M16_CALIB_NO_SOLUTION);
}

namespace {

// a and b are the two peaks and e is the exponent. gain goes in as the current gain. The other
// fields are the expected result, high voltage, gain and changed flag.
struct M38CalibCase {
    const char *what;
    float a, b, e, gain;
    int result;
    float hv_after, gain_after;
    int changed;
};

} // namespace

TEST(ProbeCalibration, M38MovesTheGainOrTheHighVoltage)
{
    // A ratio from 0.5 to 2 inclusive becomes the new gain, leaving the high voltage. Outside that
    // range the gain is reset to 1 and the high voltage is scaled by a root with exponent 1/e.
    // Refused cases leave both values and set changed to 0.
    const M38CalibCase cases[] = {
        // 1.5 x 1.2
        {"gain within range", 3.0f, 2.0f, 2.0f, 1.2f, 0, 1000.0f, 1.8f, 0},
        {"ratio exactly 0.5", 1.0f, 2.0f, 2.0f, 1.0f, 0, 1000.0f, 0.5f, 0},
        {"ratio exactly 2", 2.0f, 1.0f, 2.0f, 1.0f, 0, 1000.0f, 2.0f, 0},
        // r = 1.5 x 1.5 = 2.25; base 2.25 x 1.5 = 3.375; 1000 x 3.375^(1/2) = 1837.117
        {"gain above range: high voltage scaled", 3.0f, 2.0f, 2.0f, 1.5f, 0, 1837.117307f, 1.0f, 1},
        // 1000 x 3.375^(1/0.5) = 11390.625
        {"exponent 0.5", 3.0f, 2.0f, 0.5f, 1.5f, 0, 11390.625f, 1.0f, 1},
        // r = 0.25 x 1 below range: 1000 x 0.25^(1/2) = 500
        {"gain below range", 1.0f, 4.0f, 2.0f, 1.0f, 0, 500.0f, 1.0f, 1},
        {"first peak 0", 0.0f, 2.0f, 2.0f, 1.0f, M38_CALIB_NO_SOLUTION, 1000.0f, 1.0f, 0},
        {"second peak 0", 2.0f, 0.0f, 2.0f, 1.0f, M38_CALIB_NO_SOLUTION, 1000.0f, 1.0f, 0},
        {"exponent 0", 3.0f, 2.0f, 0.0f, 1.5f, M38_CALIB_NO_SOLUTION, 1000.0f, 1.5f, 0},
        // r = -1: a negative base has no real root
        {"negative ratio", -1.0f, 1.0f, 2.0f, 1.0f, M38_CALIB_NO_SOLUTION, 1000.0f, 1.0f, 0},
    };
    for (const M38CalibCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The high voltage starts at 1000 in every case, so the expected values are 1000 times the
        // root worked in each row.
        float hv = 1000.0f, gain = c.gain;
        int changed = -1;
        EXPECT_EQ(M38_energy_calib(c.a, c.b, c.e, &hv, &gain, &changed), c.result);
        EXPECT_FLOAT_EQ(hv, c.hv_after);
        EXPECT_FLOAT_EQ(gain, c.gain_after);
        EXPECT_EQ(changed, c.changed);
    }
}
