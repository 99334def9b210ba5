/*
 * Exercises Spectrum, which holds a count vector and a parallel vector of doubles together with
 * timing and status fields, and the small GpsCoords value. The tests cover how constructors size
 * both vectors and set channels, the 32-bit views of wider fields, dead time, a cached 32-bit sum
 * that must follow every change, and += which resamples the other spectrum to this one's length
 * and adds times and totals. Clear, copying, the Qt property list and passing a shared pointer
 * through queued signals and QVariant follow. The helpers build spectra whose doubles mirror their
 * counts and give every field a distinct value, so copies and resets can be checked field by
 * field.
 */
#include "analysis/gps_coords.h"
#include "analysis/spectrum.h"

#include "tests/support/test_support.h"

#include <QMetaProperty>
#include <QVariant>
#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <limits>

namespace {

// The wrapping rows rely on these limits: kIntMax + 1 must come out as kIntMin.
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

QVector<double> toDoubles(const QVector<int> &v)
{
    QVector<double> out;
    for (int x : v)
        out.append(x);
    return out;
}

// n consecutive values from first: ramp(3) is 1, 2, 3 and ramp(4, 10) is 10 to 13.
QVector<int> ramp(int n, int first = 1)
{
    QVector<int> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = first + i;
    return v;
}

// A spectrum whose double values mirror its counts, as the decoders fill them.
Spectrum parallel(const QVector<int> &counts)
{
    // The int constructor leaves the doubles zero (see the fromInts checks), so they are set from
    // the counts here.
    Spectrum s(counts, 0, 0, 0, 0, 0);
    s.setDataD(toDoubles(counts));
    return s;
}

void fillAll(Spectrum &s)
{
    // Times above 32 bits show whether copies keep the high half; every other field gets its own
    // value, so a mixed-up field is caught.
    s.setLiveTime(0x100000002ull);
    s.setClockTime(0x300000004ull);
    s.setTotalCount(5);
    s.setSequenceNumber(6);
    s.setFwhmCs137(7.5f);
    s.setType(3);
    s.setAccTotalCnt(8);
    s.setDose(9.5f);
    s.setNeutronsTotal(10);
    s.setGeigerTotal(11);
    s.setDRSum(12.5f);
    s.setChannels(13);
    s.setCsCalibStatus(14);
    s.setCsCalibResult(15);
    s.setActSample(16);
    s.setTotalSample(17);
    s.setFinished(18);
}

// Compares every accessor, both vectors and the sum, so a copy that drops any field fails.
void expectSameValues(const Spectrum &a, const Spectrum &b)
{
    EXPECT_EQ(a.liveTime(), b.liveTime());
    EXPECT_EQ(a.clockTime(), b.clockTime());
    EXPECT_EQ(a.totalCount(), b.totalCount());
    EXPECT_EQ(a.sequenceNumber(), b.sequenceNumber());
    EXPECT_EQ(a.fwhmCs137(), b.fwhmCs137());
    EXPECT_EQ(a.type(), b.type());
    EXPECT_EQ(a.accTotalCnt(), b.accTotalCnt());
    EXPECT_EQ(a.dose(), b.dose());
    EXPECT_EQ(a.neutronsTotal(), b.neutronsTotal());
    EXPECT_EQ(a.geigerTotal(), b.geigerTotal());
    EXPECT_EQ(a.dr_summ(), b.dr_summ());
    EXPECT_EQ(a.channels(), b.channels());
    EXPECT_EQ(a.csCalibStatus(), b.csCalibStatus());
    EXPECT_EQ(a.csCalibResult(), b.csCalibResult());
    EXPECT_EQ(a.actSample(), b.actSample());
    EXPECT_EQ(a.totalSample(), b.totalSample());
    EXPECT_EQ(a.finished(), b.finished());
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(a.dataD(), b.dataD());
    EXPECT_EQ(a.sum(), b.sum());
}

} // namespace

TEST(Spectrum, ConstructorsSizeTheVectorsAndSetChannels)
{
    struct Row {
        const char *name;
        std::function<Spectrum()> make;
        int size;
        int channels;
        int sum;
    };
    // The size constructor keeps 1024 channels and reads its size as 32 bits, so 0xFFFFFFFF gives
    // 0 and 0x100000003 gives 3; the vector constructors set channels to the vector length, and
    // the double one sums to 0 because its counts are zero.
    const Row rows[] = {
        {"size 1024", [] { return Spectrum(1024); }, 1024, 1024, 0},
        {"size 0 still 1024 channels", [] { return Spectrum(0); }, 0, 1024, 0},
        {"size negative as 32 bits", [] { return Spectrum(0xFFFFFFFFull); }, 0, 1024, 0},
        {"size taken as low 32 bits", [] { return Spectrum(0x100000003ull); }, 3, 1024, 0},
        {"int vector", [] { return Spectrum(QVector<int>{1, 2, 3}, 1, 2, 3, 4, 5); }, 3, 3, 6},
        {"empty int vector", [] { return Spectrum(QVector<int>(), 1, 2, 3, 4, 5); }, 0, 0, 0},
        {"double vector", [] { return Spectrum(QVector<double>{1.5, 2.5}, 1, 2, 3, 4, 5); }, 2, 2, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Spectrum s = row.make();
        EXPECT_EQ(s.size(), size_t(row.size));
        EXPECT_EQ(s.data().size(), row.size);
        EXPECT_EQ(s.dataD().size(), row.size);
        EXPECT_EQ(s.channels(), row.channels);
        EXPECT_EQ(s.sum(), row.sum);
        EXPECT_EQ(s.type(), 0u);
        EXPECT_EQ(s.actSample(), 0);
        EXPECT_EQ(s.totalSample(), 0);
        EXPECT_EQ(s.parent(), nullptr);
    }

    // After the counts come live time, clock time, total count, sequence number and FWHM; the live
    // time keeps all 64 bits.
    Spectrum fromInts(QVector<int>{7, 8}, 0x100000001ull, 20, 30, 40, 7.25f);
    EXPECT_EQ(fromInts.liveTime(), 0x100000001ull);
    EXPECT_EQ(fromInts.clockTime(), 20u);
    EXPECT_EQ(fromInts.totalCount(), 30u);
    EXPECT_EQ(fromInts.sequenceNumber(), 40u);
    EXPECT_EQ(fromInts.fwhmCs137(), 7.25f);
    EXPECT_EQ(fromInts.dataD(), (QVector<double>{0, 0}));
    Spectrum fromDoubles(QVector<double>{1.5, 2.5}, 1, 2, 3, 4, 5);
    EXPECT_EQ(fromDoubles.dataD(), (QVector<double>{1.5, 2.5}));
    EXPECT_EQ(fromDoubles.data(), (QVector<int>{0, 0}));
}

TEST(Spectrum, WideFieldsKeepLow32BitsInTheirAccessors)
{
    Spectrum s(0);
    s.setTotalCount(0xFFFFFFFFu);
    s.setSequenceNumber(0x80000000u);
    s.setAccTotalCnt(0xFFFFFFFFu);
    EXPECT_EQ(s.totalCount(), 0xFFFFFFFFu);
    EXPECT_EQ(s.sequenceNumber(), 0x80000000u);
    EXPECT_EQ(s.accTotalCnt(), 0xFFFFFFFFu);

    // Totals are summed in 64 bits; the 32-bit getter then shows the low half.
    Spectrum b(0);
    b.setTotalCount(2);
    // 0xFFFFFFFF + 2 = 0x100000001 in 64 bits, whose low half is 1.
    s += b;
    EXPECT_EQ(s.totalCount(), 1u);
}

TEST(Spectrum, DeadTimeTable)
{
    struct Row {
        quint64 live;
        quint64 clock;
        float expected;
    };
    // Dead time is (1 - live / clock) x 100, so 900 of 1000 gives 10. Zero clock with zero live
    // time gives 100, but a live time of 1 divides by FLT_EPSILON, a large negative value.
    const Row rows[] = {
        {900, 1000, 10.0f},
        {0, 0, 100.0f},
        {1000, 1000, 0.0f},
        {0, 1000, 100.0f},
        {1, 0, (1.0f - 1.0f / FLT_EPSILON) * 100.0f},
        // Only the low 32 bits count.
        {0x100000000ull + 900, 0x100000000ull + 1000, 10.0f},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.live << "/" << row.clock);
        Spectrum s(0);
        s.setLiveTime(row.live);
        s.setClockTime(row.clock);
        EXPECT_NEAR(s.deadTime(), row.expected, std::abs(row.expected) * 1e-5 + 1e-4);
        // The member must equal the free function on the 32-bit truncated times, and the dead_time
        // property.
        EXPECT_EQ(s.deadTime(), deadTime(uint(row.live), uint(row.clock)));
        EXPECT_EQ(s.property("dead_time").toFloat(), s.deadTime());
    }
}

TEST(Spectrum, SumWrapsIn32BitsAndFollowsEveryChange)
{
    struct Row {
        const char *name;
        QVector<int> data;
        int sum;
    };
    // Sums wrap in 32 bits: kIntMax + 1 is kIntMin and kIntMax + kIntMax + 2 is 0; the last row's
    // sum is kIntMax, which the row name calls the not-computed value, and must still come back on
    // both calls.
    const Row rows[] = {
        {"empty", {}, 0},
        {"small", {1, 2, 3}, 6},
        {"negative", {-5, 3}, -2},
        {"past the largest int", {kIntMax, 1}, kIntMin},
        {"twice round", {kIntMax, kIntMax, 2}, 0},
        {"the not-computed value itself", {kIntMax}, kIntMax},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Spectrum s(row.data, 0, 0, 0, 0, 0);
        EXPECT_EQ(s.sum(), row.sum);
        EXPECT_EQ(s.sum(), row.sum); // from the cache
        EXPECT_EQ(s.property("sum").toInt(), row.sum);
    }

    Spectrum s(QVector<int>{1, 2}, 0, 0, 0, 0, 0);
    EXPECT_EQ(s.sum(), 3);
    // setData and += change the sum, setDataD does not; a copy keeps its own sum when the original
    // is cleared.
    s.setData({10, 20});
    EXPECT_EQ(s.sum(), 30);
    s.setDataD({1.0});
    EXPECT_EQ(s.sum(), 30);
    s += Spectrum(QVector<int>{1, 1}, 0, 0, 0, 0, 0);
    EXPECT_EQ(s.sum(), 32);
    Spectrum copy(s);
    EXPECT_EQ(copy.sum(), 32);
    s.clear();
    EXPECT_EQ(s.sum(), 0);
    EXPECT_EQ(copy.sum(), 32);
}

TEST(Spectrum, AdditionTable)
{
    struct Row {
        const char *name;
        QVector<int> a;
        QVector<int> b;
        QVector<int> expected;
    };
    // Adding 512 channels into 1024, channel i takes the other's channel i / 2, whose ramp value
    // is i / 2 + 1.
    QVector<int> stretched(1024);
    for (int i = 0; i < 1024; ++i)
        stretched[i] = i / 2 + 1;
    // Adding 1024 into 512 takes the other's channel 2i, value 2i + 1.
    QVector<int> thinned(512);
    for (int i = 0; i < 512; ++i)
        thinned[i] = 2 * i + 1;
    // The other spectrum is sampled at floor(i x its length / own length): 2 into 3 reads channels
    // 0, 0, 1, giving 1, 1, 2. An empty self stays empty, an empty other adds nothing, and
    // channels wrap in 32 bits.
    const Row rows[] = {
        {"equal lengths", {1, 2, 3, 4}, {10, 20, 30, 40}, {11, 22, 33, 44}},
        {"512 into 1024 stretches", QVector<int>(1024, 0), ramp(512), stretched},
        {"1024 into 512 takes even channels", QVector<int>(512, 0), ramp(1024), thinned},
        {"2 into 3 samples floor(i*2/3)", {0, 0, 0}, {1, 2}, {1, 1, 2}},
        {"empty other", {1, 2}, {}, {1, 2}},
        {"empty self", {}, {1, 2}, {}},
        {"channel wraps in 32 bits", {kIntMax, 0}, {1, -1}, {kIntMin, -1}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Spectrum a = parallel(row.a);
        fillAll(a);
        const Spectrum before(a);
        Spectrum b = parallel(row.b);
        b.setLiveTime(100);
        b.setClockTime(200);
        b.setTotalCount(300);
        b.setFwhmCs137(1.0f);
        b.setType(9);

        Spectrum &result = (a += b);
        EXPECT_EQ(&result, &a);
        EXPECT_EQ(a.data(), row.expected);
        // Skipped for empty rows and the wrapping row, since the doubles do not wrap like the
        // ints.
        if (row.expected.size() > 0 && row.expected[0] != kIntMin) {
            EXPECT_EQ(a.dataD(), toDoubles(row.expected));
        }
        // Times and total count are summed, the sequence number becomes 0xFFFFFFFF, and FWHM,
        // type, dose, channels and samples keep this spectrum's values.
        EXPECT_EQ(a.liveTime(), before.liveTime() + 100);
        EXPECT_EQ(a.clockTime(), before.clockTime() + 200);
        EXPECT_EQ(a.totalCount(), before.totalCount() + 300);
        EXPECT_EQ(a.sequenceNumber(), 4294967295u);
        EXPECT_EQ(a.fwhmCs137(), before.fwhmCs137());
        EXPECT_EQ(a.type(), before.type());
        EXPECT_EQ(a.dose(), before.dose());
        EXPECT_EQ(a.channels(), before.channels());
        EXPECT_EQ(a.actSample(), before.actSample());
        int expectedSum = 0;
        // The expected sum wraps the same way, through unsigned 32-bit addition.
        for (int v : row.expected)
            expectedSum = int(quint32(expectedSum) + quint32(v));
        EXPECT_EQ(a.sum(), expectedSum);
    }
}

TEST(Spectrum, AdditionStaysInsideDoubleVectorsOfOtherLengths)
{
    // dataD can only differ in length from data after setData/setDataD; the
    // counts are still added, the doubles only where both vectors have them.
    struct Row {
        const char *name;
        int lenA, lenAD, lenB, lenBD;
        QVector<double> expectedD;
    };
    // Doubles are added only where both vectors have them: stretching 4 into 8, channel i reads
    // the other's i / 2, so 0 to 3 gain 10, 10, 11, 11 while 4 to 7 map past its two doubles and
    // stay 1. A short own vector caps the result length.
    const Row rows[] = {
        {"equal, own doubles short", 4, 2, 4, 4, {11, 12}},
        {"equal, other's doubles short", 4, 4, 4, 1, {11, 1, 1, 1}},
        {"equal, own doubles long", 2, 4, 2, 2, {11, 12, 1, 1}},
        {"stretch, other's doubles short", 8, 8, 4, 2, {11, 11, 12, 12, 1, 1, 1, 1}},
        {"thin, own doubles empty", 2, 0, 4, 4, {}},
        {"thin, other's doubles empty", 2, 2, 4, 0, {1, 1}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Spectrum a(QVector<int>(row.lenA, 1), 0, 0, 0, 0, 0);
        a.setDataD(QVector<double>(row.lenAD, 1.0));
        Spectrum b(ramp(row.lenB, 10), 0, 0, 0, 0, 0);
        QVector<double> bD;
        for (int i = 0; i < row.lenBD; ++i)
            bD.append(10 + i);
        b.setDataD(bD);
        a += b;
        EXPECT_EQ(a.dataD(), row.expectedD);
        EXPECT_EQ(a.data().size(), row.lenA);
        EXPECT_EQ(a.data()[0], 11);
    }
}

TEST(Spectrum, AddingItselfDoublesIt)
{
    Spectrum s = parallel({1, 2, 3});
    s.setLiveTime(10);
    // Adding a spectrum to itself must read each value before changing it, so counts, doubles and
    // live time all double.
    s += s;
    EXPECT_EQ(s.data(), (QVector<int>{2, 4, 6}));
    EXPECT_EQ(s.dataD(), (QVector<double>{2, 4, 6}));
    EXPECT_EQ(s.liveTime(), 20u);
}

TEST(Spectrum, AdditionLeavesTheOtherAndSharedCopiesAlone)
{
    Spectrum a = parallel({1, 2});
    const Spectrum shared(a); // shares the vectors implicitly
    const Spectrum b = parallel({5, 5});
    // a shares its vectors with shared; adding must detach them, so the copy and b keep their
    // values.
    a += b;
    EXPECT_EQ(a.data(), (QVector<int>{6, 7}));
    EXPECT_EQ(shared.data(), (QVector<int>{1, 2}));
    EXPECT_EQ(shared.dataD(), (QVector<double>{1, 2}));
    EXPECT_EQ(b.data(), (QVector<int>{5, 5}));
}

TEST(Spectrum, ClearResetsValuesAndKeepsLengths)
{
    Spectrum s = parallel(ramp(1024));
    fillAll(s);
    // clear zeroes counts and doubles in place and resets most fields; sequence number and type
    // become 0xFFFFFFFF.
    s.clear();
    EXPECT_EQ(s.data(), QVector<int>(1024, 0));
    EXPECT_EQ(s.dataD(), QVector<double>(1024, 0.0));
    EXPECT_EQ(s.sum(), 0);
    EXPECT_EQ(s.liveTime(), 0u);
    EXPECT_EQ(s.clockTime(), 0u);
    EXPECT_EQ(s.totalCount(), 0u);
    EXPECT_EQ(s.fwhmCs137(), 0.0f);
    EXPECT_EQ(s.sequenceNumber(), 0xFFFFFFFFu);
    EXPECT_EQ(s.type(), 0xFFFFFFFFu);
    EXPECT_EQ(s.neutronsTotal(), 0);
    EXPECT_EQ(s.geigerTotal(), 0);
    EXPECT_EQ(s.dose(), 0.0f);
    EXPECT_EQ(s.dr_summ(), 0.0f);
    EXPECT_EQ(s.csCalibStatus(), 0);
    EXPECT_EQ(s.csCalibResult(), 0);
    EXPECT_EQ(s.finished(), 0);
    // Kept:
    EXPECT_EQ(s.accTotalCnt(), 8u);
    EXPECT_EQ(s.channels(), 13);
    EXPECT_EQ(s.actSample(), 16);
    EXPECT_EQ(s.totalSample(), 17);
}

TEST(Spectrum, CopyAndAssignmentCopyEveryValue)
{
    Spectrum original = parallel({4, 5, 6});
    fillAll(original);
    Spectrum copy(original);
    expectSameValues(copy, original);
    EXPECT_EQ(copy.parent(), nullptr);

    Spectrum assigned(0);
    assigned = original;
    expectSameValues(assigned, original);

    Spectrum &self = assigned;
    // Self-assignment must leave every value as it was.
    assigned = self;
    expectSameValues(assigned, original);
}

TEST(Spectrum, PropertiesInOrderReadAndWrite)
{
    Spectrum s = parallel({1, 2, 3, 4});
    const QMetaObject *meta = s.metaObject();
    // Only the properties Spectrum declares itself, from propertyOffset on, in declaration order.
    QStringList names;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
        names << QString::fromLatin1(meta->property(i).name());
    EXPECT_EQ(names, (QStringList{"clock_time", "data", "dataD", "live_time", "sequence_num",
                                  "total_count", "fwhm_cs137", "dead_time", "sum", "size",
                                  "channels"}));

    // clock_time carries all 64 bits through the property.
    EXPECT_TRUE(s.setProperty("clock_time", QVariant::fromValue<qulonglong>(0x100000000ull)));
    EXPECT_EQ(s.clockTime(), 0x100000000ull);
    EXPECT_TRUE(s.setProperty("live_time", QVariant::fromValue<qulonglong>(5)));
    EXPECT_EQ(s.liveTime(), 5u);
    EXPECT_TRUE(s.setProperty("fwhm_cs137", 7.5f));
    EXPECT_EQ(s.fwhmCs137(), 7.5f);
    EXPECT_TRUE(s.setProperty("channels", 512));
    EXPECT_EQ(s.channels(), 512);
    // Writing data replaces the counts (sum 9 + 9 = 18, size 2) and leaves dataD at 1, 2, 3, 4.
    EXPECT_TRUE(s.setProperty("data", QVariant::fromValue(QVector<int>{9, 9})));
    EXPECT_EQ(s.data(), (QVector<int>{9, 9}));
    EXPECT_EQ(s.property("data").value<QVector<int>>(), (QVector<int>{9, 9}));
    EXPECT_EQ(s.property("dataD").value<QVector<double>>(), (QVector<double>{1, 2, 3, 4}));
    EXPECT_EQ(s.property("sum").toInt(), 18);
    EXPECT_EQ(s.property("size").value<size_t>(), size_t(2));
    // sum cannot be written through the property system, so the call fails.
    EXPECT_FALSE(s.setProperty("sum", 1));
}

namespace {
class SpectrumEmitter : public QObject
{
    Q_OBJECT
signals:
    void spectrumData(std::shared_ptr<Spectrum> spectrum);
};
} // namespace

TEST(Spectrum, SharedPointerTravelsInQueuedSignalsAndVariants)
{
    // Registers the shared-pointer type for queued signals and QVariant; both spellings must give
    // the same type id.
    Spectrum::registerMetaTypes();
    const int id = QMetaType::type("std::shared_ptr<Spectrum>");
    EXPECT_NE(id, QMetaType::UnknownType);
    EXPECT_EQ(QMetaType::type("std::tr1::shared_ptr<Spectrum>"), id);
    EXPECT_EQ(qMetaTypeId<std::shared_ptr<Spectrum>>(), id);

    auto sent = std::make_shared<Spectrum>(QVector<int>{1, 2, 3}, 1, 2, 3, 4, 5.0f);
    const QVariant variant = QVariant::fromValue(sent);
    EXPECT_EQ(variant.value<std::shared_ptr<Spectrum>>(), sent);

    SpectrumEmitter emitter;
    std::shared_ptr<Spectrum> received;
    QObject receiver;
    // A queued connection delivers through the event loop, so the test waits until the lambda has
    // run.
    QObject::connect(&emitter, &SpectrumEmitter::spectrumData, &receiver,
                     [&](std::shared_ptr<Spectrum> s) { received = s; }, Qt::QueuedConnection);
    emit emitter.spectrumData(sent);
    EXPECT_TRUE(velox_test::waitFor([&] { return received != nullptr; }));
    // The receiver gets the very pointer that was sent.
    EXPECT_EQ(received, sent);
}

TEST(GpsCoords, ConstructCopyClearAndProperties)
{
    // A default GpsCoords is 0, 0, 0.
    GpsCoords zero;
    EXPECT_EQ(zero.lat(), 0.0);
    EXPECT_EQ(zero.lon(), 0.0);
    EXPECT_EQ(zero.alt(), 0.0);

    GpsCoords point(55.75, 37.6, 95.0);
    GpsCoords copy(point);
    EXPECT_EQ(copy.lat(), 55.75);
    EXPECT_EQ(copy.lon(), 37.6);
    EXPECT_EQ(copy.alt(), 95.0);
    zero = point;
    EXPECT_EQ(zero.lon(), 37.6);

    EXPECT_TRUE(copy.setProperty("lat", -1.5));
    EXPECT_EQ(copy.lat(), -1.5);
    EXPECT_EQ(copy.property("alt").toDouble(), 95.0);
    // clear resets only the copy; the original point keeps its latitude.
    copy.clear();
    EXPECT_EQ(copy.lat(), 0.0);
    EXPECT_EQ(copy.lon(), 0.0);
    EXPECT_EQ(copy.alt(), 0.0);
    EXPECT_EQ(point.lat(), 55.75);
}

#include "spectrum_test.moc"
