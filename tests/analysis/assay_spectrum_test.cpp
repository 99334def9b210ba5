/*
 * Tests the AssaySpectrum value type with table-driven gtest cases: construction from a size or
 * from integer and double channel vectors, in-place addition, the 32-bit channel sum, clear, copy
 * and assignment, and the Qt property list. Two helpers build the fixtures. parallel makes a
 * spectrum whose double channels differ from its integer ones, so the cases can tell which vector
 * an operation touched. placeAt sets the position and index, which addition, clear and copy each
 * treat differently from the channel data. Every check goes through public getters, setters or
 * QObject properties.
 */
#include "analysis/assay_spectrum.h"

#include <QMetaProperty>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

AssaySpectrum parallel(const QVector<int> &counts)
{
    // The five trailing zeros leave the times, total count, sequence number and FWHM at zero. The
    // double vector is then replaced so each channel c reads c + 0.25: {1, 2} gives {1.25, 2.25}.
    // Sums of such values, like 1.25 + 2.25 = 3.5, are exact in binary floating point, so
    // EXPECT_EQ can compare them.
    AssaySpectrum s(counts, 0, 0, 0, 0, 0);
    QVector<double> d;
    for (int c : counts)
        d.append(c + 0.25);
    s.setDataD(d);
    return s;
}

// These four fields are the ones addition must leave as the left operand had them, and clear must
// zero except for the index.
void placeAt(AssaySpectrum &s, double lat, double lon, double alt, int index)
{
    s.setLat(lat);
    s.setLon(lon);
    s.setAlt(alt);
    s.setIndex(index);
}

} // namespace

TEST(AssaySpectrum, ConstructorsTable)
{
    // size is what size() and dataD().size() must report, and channels is what channels() reports.
    // The two differ only when the requested size does not fit in 32 signed bits.
    struct Row {
        const char *name;
        std::function<AssaySpectrum()> make;
        int size;
        int channels;
    };
    // In the "negative as 32 bits" row, 0xFFFFFFFE gives a size of 0 while channels() reads its
    // low 32 bits as a signed int, which is -2.
    const Row rows[] = {
        {"default", [] { return AssaySpectrum(); }, 1024, 1024},
        {"size 0", [] { return AssaySpectrum(0); }, 0, 0},
        {"size 512", [] { return AssaySpectrum(512); }, 512, 512},
        {"negative as 32 bits", [] { return AssaySpectrum(0xFFFFFFFEull); }, 0, -2},
        {"int vector", [] { return AssaySpectrum(QVector<int>{1, 2, 3}, 1, 2, 3, 4, 5); }, 3, 3},
        {"double vector", [] { return AssaySpectrum(QVector<double>{1.5}, 1, 2, 3, 4, 5); }, 1, 1},
    };
    // Every constructor must start with position zero, index 0 and type 0. SCOPED_TRACE tags any
    // failure with the row's name.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        AssaySpectrum s = row.make();
        EXPECT_EQ(s.size(), size_t(row.size));
        EXPECT_EQ(s.dataD().size(), row.size);
        EXPECT_EQ(s.channels(), row.channels);
        EXPECT_EQ(s.lat(), 0.0);
        EXPECT_EQ(s.lon(), 0.0);
        EXPECT_EQ(s.alt(), 0.0);
        EXPECT_EQ(s.index(), 0);
        EXPECT_EQ(s.type(), 0u);
    }
    // The getters show the order of the trailing arguments: live time, clock time, total count,
    // sequence number, FWHM. The sum is 1 + 2 + 3 = 6.
    AssaySpectrum fromInts(QVector<int>{1, 2, 3}, 10, 20, 30, 40, 7.2f);
    EXPECT_EQ(fromInts.liveTime(), 10u);
    EXPECT_EQ(fromInts.clockTime(), 20u);
    EXPECT_EQ(fromInts.totalCount(), 30u);
    EXPECT_EQ(fromInts.sequenceNumber(), 40u);
    EXPECT_EQ(fromInts.fwhmCs137(), 7.2f);
    EXPECT_EQ(fromInts.sum(), 6);
}

TEST(AssaySpectrum, AdditionAddsChannelsOnlyForEqualLengths)
{
    // Each row gives the lengths of the left and right spectrum, and whether their channels are
    // expected to add. That happens only when the lengths are equal.
    struct Row {
        const char *name;
        int lenA;
        int lenB;
        bool channelsAdded;
    };
    const Row rows[] = {
        {"equal 1024", 1024, 1024, true},
        {"512 into 1024", 1024, 512, false},
        {"1024 into 512", 512, 1024, false},
        {"empty other", 4, 0, false},
        {"empty self", 0, 4, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // a holds ones (1.25 as doubles) and b holds twos (2.25). Equal lengths therefore give 3
        // and 3.5 in every channel.
        AssaySpectrum a = parallel(QVector<int>(row.lenA, 1));
        // 0xFFFFFFF0 plus b's 0x20 is 0x100000010, which passes 32 bits.
        a.setLiveTime(0xFFFFFFF0u);
        a.setClockTime(1000);
        a.setTotalCount(5);
        a.setFwhmCs137(7.2f);
        placeAt(a, 55.75, 37.6, 95.0, 17);
        // Kept so that, when the lengths differ, the channels can be compared with what a held
        // before the addition.
        const AssaySpectrum before(a);
        AssaySpectrum b = parallel(QVector<int>(row.lenB, 2));
        b.setLiveTime(0x20);
        b.setClockTime(2000);
        b.setTotalCount(6);
        b.setFwhmCs137(9.9f);
        placeAt(b, 1, 2, 3, 4);

        // Times and total counts add whatever the lengths, and the sequence number is expected to
        // become 4294967295 although both were zero. FWHM, position and index stay a's own.
        AssaySpectrum &result = (a += b);
        EXPECT_EQ(&result, &a);
        // 64-bit storage: the 32-bit getter shows the wrapped low half.
        EXPECT_EQ(a.liveTime(), 0x10u);
        EXPECT_EQ(a.clockTime(), 3000u);
        EXPECT_EQ(a.totalCount(), 11u);
        EXPECT_EQ(a.sequenceNumber(), 4294967295u);
        EXPECT_EQ(a.fwhmCs137(), 7.2f);
        EXPECT_EQ(a.lat(), 55.75);
        EXPECT_EQ(a.lon(), 37.6);
        EXPECT_EQ(a.alt(), 95.0);
        EXPECT_EQ(a.index(), 17);
        if (row.channelsAdded) {
            EXPECT_EQ(a.data(), QVector<int>(row.lenA, 3));
            EXPECT_EQ(a.dataD(), QVector<double>(row.lenA, 1.25 + 2.25));
        } else {
            EXPECT_EQ(a.data(), before.data());
            EXPECT_EQ(a.dataD(), before.dataD());
        }
        // Added rows give 3 per channel. The others keep a's ones and sum to lenA, which is 0 for
        // "empty self".
        EXPECT_EQ(a.sum(), row.channelsAdded ? 3 * row.lenA : row.lenA);
    }
}

TEST(AssaySpectrum, AdditionStaysInsideShortDoubleVectors)
{
    // The integer vectors have equal lengths but the double vectors do not. All three integer
    // channels add, while the doubles add only over a's single channel and b's second double is
    // ignored.
    AssaySpectrum a(QVector<int>{1, 1, 1}, 0, 0, 0, 0, 0);
    a.setDataD({1.0});
    AssaySpectrum b(QVector<int>{2, 2, 2}, 0, 0, 0, 0, 0);
    b.setDataD({2.0, 2.0});
    a += b;
    EXPECT_EQ(a.data(), (QVector<int>{3, 3, 3}));
    EXPECT_EQ(a.dataD(), (QVector<double>{3.0}));

    AssaySpectrum c(QVector<int>{1, 1}, 0, 0, 0, 0, 0);
    AssaySpectrum d(QVector<int>{2, 2}, 0, 0, 0, 0, 0);
    // With d's doubles emptied, c's doubles are expected to read {0, 0} after the addition.
    d.setDataD({});
    c += d;
    EXPECT_EQ(c.data(), (QVector<int>{3, 3}));
    EXPECT_EQ(c.dataD(), (QVector<double>{0, 0}));
}

TEST(AssaySpectrum, SumWrapsIn32Bits)
{
    const int max = std::numeric_limits<int>::max();
    // INT_MAX + 2 wraps to INT_MIN + 1, so the sum is held in a signed 32-bit int. setData
    // replaces the channels and the sum follows: 1 + 2 = 3.
    AssaySpectrum s(QVector<int>{max, 2}, 0, 0, 0, 0, 0);
    EXPECT_EQ(s.sum(), std::numeric_limits<int>::min() + 1);
    s.setData({1, 2});
    EXPECT_EQ(s.sum(), 3);
}

TEST(AssaySpectrum, ClearZerosPositionAndKeepsIndex)
{
    AssaySpectrum s = parallel(QVector<int>(1024, 7));
    placeAt(s, 55.75, 37.6, 95.0, 17);
    s.setLiveTime(1);
    s.setFwhmCs137(7.2f);
    s.setAccTotalCnt(9);
    s.setTotalSample(3);
    s.setDose(1.5f);
    // clear keeps the channel count at 1024 and zeroes channels, position, live time, FWHM and
    // dose. It sets type and sequence number to all ones and leaves the index, accTotalCnt and
    // totalSample as they were.
    s.clear();
    EXPECT_EQ(s.data(), QVector<int>(1024, 0));
    EXPECT_EQ(s.dataD(), QVector<double>(1024, 0.0));
    EXPECT_EQ(s.sum(), 0);
    EXPECT_EQ(s.lat(), 0.0);
    EXPECT_EQ(s.lon(), 0.0);
    EXPECT_EQ(s.alt(), 0.0);
    EXPECT_EQ(s.index(), 17);
    EXPECT_EQ(s.liveTime(), 0u);
    EXPECT_EQ(s.fwhmCs137(), 0.0f);
    EXPECT_EQ(s.dose(), 0.0f);
    EXPECT_EQ(s.type(), 0xFFFFFFFFu);
    EXPECT_EQ(s.sequenceNumber(), 0xFFFFFFFFu);
    EXPECT_EQ(s.accTotalCnt(), 9u);
    EXPECT_EQ(s.totalSample(), 3);
    EXPECT_EQ(s.channels(), 1024);
}

TEST(AssaySpectrum, CopyKeepsPositionAndIndex)
{
    AssaySpectrum original = parallel({1, 2, 3});
    placeAt(original, 55.75, -3.5, 95.0, 42);
    original.setLiveTime(100);
    original.setDRSum(2.5f);
    // The copy constructor and copy assignment are both checked. The loop runs the same
    // expectations over each result.
    AssaySpectrum copy(original);
    AssaySpectrum assigned;
    assigned = original;
    for (const AssaySpectrum *s : {&copy, &assigned}) {
        EXPECT_EQ(s->lat(), 55.75);
        EXPECT_EQ(s->lon(), -3.5);
        EXPECT_EQ(s->alt(), 95.0);
        EXPECT_EQ(s->index(), 42);
        EXPECT_EQ(s->liveTime(), 100u);
        EXPECT_EQ(s->dr_summ(), 2.5f);
        EXPECT_EQ(s->data(), original.data());
        EXPECT_EQ(s->dataD(), original.dataD());
        EXPECT_EQ(s->sum(), 6);
    }
}

TEST(AssaySpectrum, PropertiesInOrder)
{
    AssaySpectrum s(4);
    const QMetaObject *meta = s.metaObject();
    QStringList names;
    // Starting at propertyOffset skips the properties inherited from base classes, so only this
    // class's own come out, in meta-object order.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
        names << QString::fromLatin1(meta->property(i).name());
    EXPECT_EQ(names, (QStringList{"clock_time", "data", "dataD", "live_time", "sequence_num",
                                  "total_count", "fwhm_cs137", "sum", "size", "lat", "lon", "alt",
                                  "index"}));
    // setProperty returns true here because both properties are writable. size is read back
    // through QVariant as a size_t.
    EXPECT_TRUE(s.setProperty("index", 12));
    EXPECT_EQ(s.index(), 12);
    EXPECT_TRUE(s.setProperty("live_time", 77u));
    EXPECT_EQ(s.property("live_time").toUInt(), 77u);
    EXPECT_EQ(s.property("size").value<size_t>(), size_t(4));
}
