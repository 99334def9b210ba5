// M26 without a device: its device files against a list written by hand,
// the spectrum sum, the energy calibration, file paths and status events.
#include "protocols/files/m26_comm.h"
#include "protocols/files/m26_protocol.h"
#include "protocols/files/m26_spectrum.h"
#include "tests/protocols/files_link.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Each row gives a function name, its device file (null for M26_read_spect, which has no file),
// whether it writes, its byte size and two further numbers. expectFiles compares the table
// M26_files against these rows.
TEST(M26Files, EveryFunctionReadsOrWritesItsFile)
{
    const files_test::FileRow golden[] = {
        {"M26_read_status", "run/status", false, 88, 200, 65535},
        {"M26_read_params", "etc/params", false, 192, 200, 65535},
        {"M26_write_params", "etc/params", true, 192, 200, 65535},
        {"M26_read_mca_params", "etc/mca_params", false, 18, 200, 65535},
        {"M26_write_mca_params", "etc/mca_params", true, 18, 200, 65535},
        {"M26_read_spect", nullptr, false, 0, 200, 65535},
        {"M26_set_stab", "run/stab", true, 4, 200, 65535},
        {"M26_get_stab", "run/stab", false, 4, 200, 65535},
        {"M26_stab_log_clear", "log/stab/clear", true, 4, 500, 65535},
        {"M26_stab_log_info", "log/stab/info", false, 16, 500, 65535},
        {"M26_stab_log_read", "log/stab/rec", false, 2136, 200, 65535},
    };
    files_test::expectFiles(M26_files, golden);
}

TEST(M26Spectrum, SumKeepsPileupAndTakesTheStabilisationKind)
{
    const QVector<int> counts{1, 2, 3};
    // A Case sums a Spectrum of kind mine with one of kind other, then gives the type and pileup
    // the sum must have.
    struct Case {
        const char *what;
        QString mine, other; // "" for a plain Spectrum as the other
        QString type;
        uint pileup;
    } cases[] = {
        {"StabilisationIntoSecond", "Second", "Stabilization", "Stabilization", 12},
        {"SecondIntoStabilisation", "Stabilization", "Second", "Stabilization", 12},
        {"SecondIntoSecond", "Second", "Second", "Second", 12},
        {"PlainSpectrumAddsNoPileup", "Second", "", "Second", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both operands share the counts {1, 2, 3} and the same leading numbers. Only the sixth
        // argument (1 against 2), the pileup (5 against 7) and the kind differ, so a pileup of 5 +
        // 7 = 12 shows the pileups were added, and {2, 4, 6} shows the counts were added element
        // by element.
        M26Spectrum sum(counts, 10, 20, 6, 1, 60.0f, 5, c.mine);
        // An empty other kind selects a plain Spectrum, which carries no pileup, so the sum keeps
        // the left side's 5.
        if (c.other.isEmpty()) {
            sum += Spectrum(counts, 10, 20, 6, 2, 60.0f);
        } else {
            sum += M26Spectrum(counts, 10, 20, 6, 2, 60.0f, 7, c.other);
        }
        // Stabilization wins whether it is on the left or on the right of +=, and two Second
        // spectra stay Second.
        EXPECT_EQ(sum.type(), c.type);
        EXPECT_EQ(sum.pileup(), c.pileup);
        // After adding two spectra built alike, liveTime still reads 20, not 40.
        EXPECT_EQ(sum.liveTime(), 20u);
        EXPECT_EQ(sum.data(), (QVector<int>{2, 4, 6}));
    }
    // The two properties follow Spectrum's.
    M26Spectrum s(counts, 1, 2, 3, 4, 5.0f, 6, "Second");
    const QMetaObject *mo = s.metaObject();
    // propertyCount minus propertyOffset counts only the properties M26Spectrum declares itself,
    // and there must be exactly two: pileup and type.
    EXPECT_EQ(mo->propertyCount() - mo->propertyOffset(), 2);
    EXPECT_EQ(s.property("pileup").toUInt(), 6u);
    EXPECT_EQ(s.property("type").toString(), QString("Second"));
}

TEST(M26Calibration, GainWithinFivePercentElseHighVoltage)
{
    // Each case gives the wanted and measured positions of two peaks, an exponent, the input
    // fields and the expected outputs. The ratio k is (want1 - want2) / (meas1 - meas2): for
    // example (610 - 100) / (600 - 100) = 1.02 and (650 - 100) / (600 - 100) = 1.10.
    struct Case {
        const char *what;
        float want1, want2, meas1, meas2, exponent;
        unsigned short hv_in;
        short offset_in, gain_in;
        bool ok;
        unsigned short hv;
        short offset, gain;
        int changed;
    } cases[] = {
        // g = 1, k = 1.02: the gain takes it; offset 0 + (100 - 100 * 1.02) * 64 = -128.
        {"GainWithin", 610, 100, 600, 100, 7, 1000, 0, 8192, true, 1000, -128, 8355, 0},
        // k = 1.10: gain back to 1.0, hv scaled by 1.10^(1/7) = 1.01371...
        {"HighVoltageBeyond", 650, 100, 600, 100, 7, 1000, 0, 8192, true, 1013, -640, 8192, 1},
        // Equal measured positions give no slope: nothing changes.
        {"EqualMeasurements", 650, 100, 300, 300, 7, 1000, 3, 8192, false, 1000, 3, 8192, 9},
        // Results that the 16-bit fields cannot hold are refused, not wrapped:
        // k = 1, offset 0 + (700 - 100) * 64 = 38400 > 32767.
        {"OffsetAboveField", 1200, 700, 600, 100, 7, 1000, 0, 8192, false, 1000, 0, 8192, 9},
        // k = 1, offset -32000 + (100 - 120) * 64 = -33280 < -32768.
        {"OffsetBelowField", 600, 100, 620, 120, 7, 1000, -32000, 8192, false, 1000, -32000, 8192, 9},
        // k = 1.1, exponent 1: hv 60000 * 1.1 = 66000 > 65535.
        {"HighVoltageAboveField", 650, 100, 600, 100, 1, 60000, 0, 8192, false, 60000, 0, 8192, 9},
    };
    M26Protocol p;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ushort hv = c.hv_in;
        short offset = c.offset_in, gain = c.gain_in;
        // changed starts at 9, and every refused case expects 9, so a refusal is shown to leave it
        // untouched. An accepted case sets it to 0 when the gain took k and to 1 when the high
        // voltage did.
        int changed = 9;
        EXPECT_EQ(p.energyCalib(c.want1, c.want2, c.meas1, c.meas2, c.exponent, hv, offset, gain, changed), c.ok);
        // In GainWithin, 8192 * 1.02 = 8355.84 must come out as 8355. In HighVoltageBeyond, 1000 *
        // 1.01371 = 1013.7 comes out as 1013, and the offset is (100 - 110) * 64 = -640.
        EXPECT_EQ(hv, c.hv);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(gain, c.gain);
        EXPECT_EQ(changed, c.changed);
    }
}

TEST(M26Protocol, FilePathOfTheLowestBitAndTheModelName)
{
    // The path follows the lowest set bit. 6 = 2 + 4 gives the path of 2, and 12 = 4 + 8 gives the
    // path of 4. 0 has no bit, and 16 is not one of the listed bits, so both give an empty path.
    const std::pair<int, const char *> cases[] = {
        {1, "run/spec/sec512"}, {2, "run/spec/sec1024"}, {4, "run/spec/stab512"}, {8, "run/status"},
        {6, "run/spec/sec1024"}, {12, "run/spec/stab512"}, {0, ""}, {16, ""},
    };
    for (const auto &[bits, path] : cases)
        EXPECT_EQ(M26Protocol::getFilePath(M26Protocol::DeviceFilePaths(bits)), QString(path)) << bits;
    EXPECT_EQ(M26Protocol::getModelName(3), QString("PV-66"));
    M26Protocol p;
    EXPECT_EQ(p.type(), 9);
}

TEST(M26Protocol, StatusEventPollsOnlyForItsWord)
{
    M26Protocol p;
    // qOverload<> picks the readStatus signal that takes no arguments, so polls counts its
    // emissions.
    QSignalSpy polls(&p, qOverload<>(&M26Protocol::readStatus));
    // Builds an M23_status_info event with word0 set to 1 and the given word4, wrapped in a
    // QVariant the way receiveData takes events.
    auto event = [](uint32_t word4) {
        M23_status_info st;
        st.word0 = 1;
        st.word4 = word4;
        return QVariant::fromValue(st);
    };
    QVariant other = QVariant::fromValue(QString("x"));
    // A QVariant holding any other type is not handled, and receiveData returns false.
    EXPECT_FALSE(p.receiveData(other));
    QVariant v88 = event(88), v5 = event(5), v0 = event(0);
    EXPECT_TRUE(p.receiveData(v88));
    EXPECT_TRUE(p.receiveData(v5));
    // Both status events are accepted, yet only one readStatus emission follows them.
    EXPECT_EQ(polls.count(), 1);
    // Unbound: the disconnect has nothing to end, and no poll starts.
    EXPECT_TRUE(p.receiveData(v0));
    EXPECT_EQ(polls.count(), 1);
    // No worker: an asked log read is refused.
    EXPECT_FALSE(p.stabLogRead(0, 0));
}
