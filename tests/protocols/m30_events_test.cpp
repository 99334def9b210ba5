// M30's event decoders and its router: frames built by hand, what each
// decoder posts to the device object under its size policy, and the signal
// that M30Protocol emits for it.
#include "protocols/handheld/m30_protocol.h"
#include "tests/protocols/handheld_event_support.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace handheld_test;

namespace {

// The bytes of a posted record payload of one of M30's record types; empty
// for any other payload.
Bytes recordBytes(const QVariant &v)
{
    // Tries each M30 record type in turn. A QVariant holds a single type, so at most one take
    // copies anything: the sizeof(T) bytes of the shared record.
    Bytes out;
    auto take = [&](auto tag) {
        using T = decltype(tag);
        // The variant's user type is compared with the id of shared_ptr<T>. That id exists only
        // once an M30Protocol has been built.
        if (v.userType() == qMetaTypeId<std::shared_ptr<T>>()) {
            auto p = v.value<std::shared_ptr<T>>();
            const auto *b = reinterpret_cast<const unsigned char *>(p.get());
            out.assign(b, b + sizeof(T));
        }
    };
    take(M30_keyboard_data{});
    take(M30_total_data{});
    take(M30_pulse_data{});
    take(M30_status{});
    take(M30_progress_indication{});
    take(M30_assay_results{});
    take(M30_identify_results{});
    take(M30_message_event{});
    return out;
}

// A scalar event is posted as a QStringList of name and value, so joining with '=' gives, for
// example, gamma_20hz=3. Any other payload gives an empty string.
std::string scalarOf(const QVariant &v)
{
    if (v.userType() != QMetaType::QStringList)
        return "";
    return (v.toStringList().join("=")).toStdString();
}

// extra is added to size to choose the frame length. posted says whether a frame of that length
// must post a record.
struct RecordCase {
    const char *what;
    MXX_decoder decoder;
    unsigned id;
    size_t size;      // of the record, from the event table
    int extra;        // data bytes above (below) the record size
    bool posted;
};

} // namespace

// Records are the first bytes of a frame at least as long as the record; a
// shorter frame is not the event.
TEST(M30Events, RecordDecodersTakeTheirRecordFromFramesLongEnough)
{
    M30Protocol protocol; // registers the record types
    const RecordCase cases[] = {
        {"keyboard", detail::M30KeyboardEvent, 10003, 8, 0, true},
        {"keyboard, long", detail::M30KeyboardEvent, 10003, 8, 5, true},
        {"keyboard, short", detail::M30KeyboardEvent, 10003, 8, -1, false},
        {"totals", detail::M30TotalEvent, 10005, 50, 0, true},
        {"totals, long", detail::M30TotalEvent, 10005, 50, 12, true},
        {"totals, short (a smaller model's 42 bytes)", detail::M30TotalEvent, 10005, 50, -8, false},
        {"pulse data", detail::M30PulseDataEvent, 10006, 8220, 0, true},
        {"pulse data, short", detail::M30PulseDataEvent, 10006, 8220, -1, false},
        {"status", detail::M30StatusEvent, 10007, 372, 0, true},
        {"status, long", detail::M30StatusEvent, 10007, 372, 100, true},
        {"status, short", detail::M30StatusEvent, 10007, 372, -172, false},
        {"progress", detail::M30ProgressIndicationEvent, 10012, 20, 0, true},
        {"progress, empty frame", detail::M30ProgressIndicationEvent, 10012, 20, -20, false},
        {"assay results", detail::M30AssayResultsEvent, 10014, 676, 0, true},
        {"assay results, long", detail::M30AssayResultsEvent, 10014, 676, 12, true},
        {"assay results, short", detail::M30AssayResultsEvent, 10014, 676, -1, false},
        {"identification results", detail::M30IdentifyResultsEvent, 10009, 1383, 0, true},
        {"identification results, short", detail::M30IdentifyResultsEvent, 10009, 1383, -80, false},
        {"message", detail::M30MessageEvent, 10016, 259, 0, true},
        {"message, long", detail::M30MessageEvent, 10016, 259, 1, true},
        {"message, short", detail::M30MessageEvent, 10016, 259, -3, false},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Counting bytes make every offset differ, so the comparison below shows the record came
        // from the frame's first size bytes. For "keyboard, long", 13 bytes arrive and the first 8
        // are posted.
        const Bytes data = counting(size_t(int(c.size) + c.extra));
        Posted got = decode(c.decoder, c.id, data);
        if (!c.posted) {
            EXPECT_TRUE(got.types.empty());
            continue;
        }
        // Every posted record uses post type 12, the same number as M30Protocol's type().
        ASSERT_EQ(got.types, std::vector<int>{12});
        EXPECT_EQ(recordBytes(got.payloads[0]), Bytes(data.begin(), data.begin() + long(c.size)));
    }
}

TEST(M30Events, OnTheFlyAssayResultsCarryTheirMarkOnTheWayOnly)
{
    M30Protocol protocol;
    // First u16 5: posted as 1005 by the on-the-fly decoder, as 5 by the
    // assay-results decoder.
    const Bytes data = Payload(676).u16(0, 5).u16(2, 0x0a0b).b;
    Posted onfly = decode(detail::M30OnAssayResultsEvent, 10017, data);
    ASSERT_EQ(onfly.payloads.size(), 1u);
    const Bytes posted = recordBytes(onfly.payloads[0]);
    ASSERT_EQ(posted.size(), 676u);
    // 1005 is 0x03ed, stored as ed then 03. Byte 2 is left as the frame had it.
    EXPECT_EQ(posted[0], 0xed); // 1005
    EXPECT_EQ(posted[1], 0x03);
    EXPECT_EQ(posted[2], 0x0b);
    // The same bytes through the plain assay-results decoder are posted unchanged.
    Posted plain = decode(detail::M30AssayResultsEvent, 10014, data);
    ASSERT_EQ(plain.payloads.size(), 1u);
    EXPECT_EQ(recordBytes(plain.payloads[0]), data);

    // On the GUI side each reaches its own signal with the device's 5.
    AllSignals emitted(&protocol);
    EXPECT_TRUE(protocol.receiveData(onfly.payloads[0]));
    EXPECT_TRUE(protocol.receiveData(plain.payloads[0]));
    EXPECT_EQ(emitted.fired(), (std::vector<std::string>{"assayResultsData", "onflyAssayResultsData"}));
    auto a = emitted["assayResultsData"][0][0].value<std::shared_ptr<M30_assay_results>>();
    auto o = emitted["onflyAssayResultsData"][0][0].value<std::shared_ptr<M30_assay_results>>();
    EXPECT_EQ(a->first.get(), 5);
    // The on-the-fly record was posted with 1005, yet its signal carries 5, so the router puts
    // back the device's own value before emitting.
    EXPECT_EQ(o->first.get(), 5);
    EXPECT_EQ(o->rest[0], 0x0b);
}

TEST(M30Events, ScalarDecodersPostTheirNameAndTheFirstWord)
{
    struct Case {
        const char *what;
        MXX_decoder decoder;
        unsigned id;
        Bytes data;
        std::string posted; // "" nothing
    } cases[] = {
        {"20 Hz total", detail::M30Gamma20HzEvent, 10004, {3, 0, 0, 0}, "gamma_20hz=3"},
        {"light sensor", detail::M30LightSensorEvent, 10010, {0x10, 0x27, 0, 0}, "light_sensor=10000"},
        {"alarms, longer frame", detail::M30AlarmEvent, 10011, {1, 1, 0, 0, 9, 9}, "alarms=257"},
        {"network manager", detail::M30ConnmanEvent, 10013, {0xff, 0xff, 0xff, 0xff}, "connman=4294967295"},
        {"Cs stabilisation", detail::M30CsStabResultsEvent, 10015, {2, 0, 0, 0}, "cs_stab_results=2"},
        {"Bluetooth manager", detail::M30BTManagerEvent, 10018, {0, 0, 0, 1}, "bt_manager=16777216"},
        {"three bytes hold no word", detail::M30AlarmEvent, 10011, {1, 2, 3}, ""},
        {"empty frame", detail::M30Gamma20HzEvent, 10004, {}, ""},
    };
    // Scalar decoders read a little-endian u32 from the first four bytes and ignore any later
    // ones. {0x10, 0x27} is 0x2710 = 10000, {0, 0, 0, 1} is 16777216, and an all-ones word is
    // written as the unsigned 4294967295.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Posted got = decode(c.decoder, c.id, c.data);
        // A frame of fewer than four bytes, such as {1, 2, 3} or an empty one, posts nothing.
        if (c.posted.empty()) {
            EXPECT_TRUE(got.types.empty());
            continue;
        }
        ASSERT_EQ(got.types, std::vector<int>{12});
        EXPECT_EQ(scalarOf(got.payloads[0]), c.posted);
    }
}

namespace {

// A spectrum event laid out by hand: kind, channel count, FWHM in
// hundredths, sequence, the two floats, the counters, times, total, counts.
Payload spectrumEvent(unsigned kind, uint32_t channels, size_t counts_sent)
{
    // The head takes 126 bytes and each count after it a u32, so counts_sent sets the frame's
    // length.
    Payload p(126 + 4 * counts_sent);
    // An FWHM of 815 hundredths reads back as 8.15, and the sequence number as 77.
    p.u16(0, kind).u32(2, channels).u16(6, 815).u16(8, 77);
    p.f32(14, 2.5f);   // dose-rate sum
    p.u32(20, 11);     // Geiger total
    p.u32(24, 12);     // neutron total
    p.f32(28, 0.75f);  // dose
    // These words become csCalibStatus, csCalibResult, actSample, totalSample and finished. The
    // u32 written from -3 reads back as -3.
    p.u32(44, 1).u32(48, uint32_t(-3)).u32(52, 4).u32(56, 9).u32(104, 1);
    // The clock and live times are u64 values at 108 and 116. The u16 total sits at 124, just
    // before the counts.
    p.u64(108, 60000).u64(116, 59000).u16(124, 4321);
    for (size_t i = 0; i < counts_sent; ++i)
        p.u32(126 + 4 * i, uint32_t(i * 10 + 1));
    return p;
}

} // namespace

TEST(M30Events, SpectrumEventFieldsAndFloatOrder)
{
    M30Protocol protocol;
    // Kind 1 with three channels and three counts sent gives the data {1, 11, 21}.
    Posted got = decode(detail::M30SpectrumEvent, 10002, spectrumEvent(1, 3, 3).b);
    ASSERT_EQ(got.types, std::vector<int>{12});
    auto s = got.payloads[0].value<std::shared_ptr<Spectrum>>();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type(), 1u);
    EXPECT_EQ(s->data(), (QVector<int>{1, 11, 21}));
    EXPECT_FLOAT_EQ(s->fwhmCs137(), 8.15f);
    EXPECT_EQ(s->sequenceNumber(), 77u);
    EXPECT_FLOAT_EQ(s->dr_summ(), 2.5f);
    EXPECT_FLOAT_EQ(s->dose(), 0.75f);
    EXPECT_EQ(s->geigerTotal(), 11);
    EXPECT_EQ(s->neutronsTotal(), 12);
    EXPECT_EQ(s->csCalibStatus(), 1);
    EXPECT_EQ(s->csCalibResult(), -3);
    EXPECT_EQ(s->actSample(), 4);
    EXPECT_EQ(s->totalSample(), 9);
    EXPECT_EQ(s->finished(), 1);
    EXPECT_EQ(s->clockTime(), 60000u);
    EXPECT_EQ(s->liveTime(), 59000u);
    EXPECT_EQ(s->totalCount(), 4321u);
}

TEST(M30Events, SpectrumCountsAreReadAsFarAsTheyCame)
{
    const struct Case {
        const char *what;
        uint32_t channels;
        size_t sent;
        int posted_counts; // -1: nothing posted
    } cases[] = {
        {"a full spectrum", 1024, 1024, 1024},
        {"fewer channels than the image holds", 3, 3, 3},
        {"more bytes than the count", 2, 10, 2},
        {"a count above 1024 with a full image", 5000, 1024, 1024},
        {"a count above 1024 and extra bytes", 5000, 1100, 1024},
        {"a count past the frame's end", 50, 7, 7},
        {"no counts", 0, 0, 0},
        {"head without counts", 10, 0, 0},
    };
    // The counts posted are the smallest of three numbers: the channel count, 1024 and the counts
    // present in the frame. 5000 channels with 1100 sent gives 1024, 50 channels with 7 sent gives
    // 7, and 2 channels with 10 sent gives 2.
    M30Protocol protocol;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Posted got = decode(detail::M30SpectrumEvent, 10002, spectrumEvent(1, c.channels, c.sent).b);
        ASSERT_EQ(got.payloads.size(), 1u);
        auto s = got.payloads[0].value<std::shared_ptr<Spectrum>>();
        ASSERT_TRUE(s);
        ASSERT_EQ(s->data().size(), c.posted_counts);
        if (c.posted_counts > 0) {
            EXPECT_EQ(s->data().last(), (c.posted_counts - 1) * 10 + 1);
        }
    }
    // Shorter than the head: not a spectrum event.
    Payload head = spectrumEvent(1, 0, 0);
    // 125 bytes is one short of the head, and nothing is posted.
    head.b.resize(125);
    EXPECT_TRUE(decode(detail::M30SpectrumEvent, 10002, head.b).types.empty());
}

TEST(M30Events, SpectrumKindsChooseTypeAndSignal)
{
    const struct Case {
        unsigned kind;
        unsigned type;
        const char *signal; // "" none
    } cases[] = {
        {1, 1, "spectrumData"},          {2, 4, "csStabSpectrumData"}, {3, 3, "assaySpectrumData"},
        {4, 2, "accumulatedSpectrumData"}, {5, 5, "bgCalibSpectrumData"}, {6, 6, "identSpectrumData"},
        {9, 0, ""},                      {0, 0, ""},
    };
    // Kinds 2 and 4 become types 4 and 2, while kinds 1, 3, 5 and 6 keep their numbers. Any other
    // kind gives type 0 and no signal, yet receiveData still returns true.
    M30Protocol protocol;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        Posted got = decode(detail::M30SpectrumEvent, 10002, spectrumEvent(c.kind, 2, 2).b);
        ASSERT_EQ(got.payloads.size(), 1u);
        auto s = got.payloads[0].value<std::shared_ptr<Spectrum>>();
        EXPECT_EQ(s->type(), c.type);
        AllSignals emitted(&protocol);
        EXPECT_TRUE(protocol.receiveData(got.payloads[0]));
        if (*c.signal == 0) {
            EXPECT_TRUE(emitted.fired().empty());
            continue;
        }
        ASSERT_EQ(emitted.fired(), std::vector<std::string>{c.signal});
        // The signal carries the very shared_ptr that was posted.
        EXPECT_EQ(emitted[c.signal][0][0].value<std::shared_ptr<Spectrum>>(), s); // the same spectrum
    }
}

// Every decoder's payload raises exactly its own signal, carrying the record
// the decoder made.
TEST(M30Events, EachEventReachesItsSignal)
{
    M30Protocol protocol;
    const struct Case {
        MXX_decoder decoder;
        unsigned id;
        size_t size;
        const char *signal;
    } cases[] = {
        {detail::M30KeyboardEvent, 10003, 8, "keyboardData"},
        {detail::M30TotalEvent, 10005, 50, "totalData"},
        {detail::M30Gamma20HzEvent, 10004, 4, "total20HzData"},
        {detail::M30PulseDataEvent, 10006, 8220, "pulseData"},
        {detail::M30StatusEvent, 10007, 372, "statusData"},
        {detail::M30LightSensorEvent, 10010, 4, "lightSensorMonoData"},
        {detail::M30AlarmEvent, 10011, 4, "alarmData"},
        {detail::M30ProgressIndicationEvent, 10012, 20, "progressData"},
        {detail::M30ConnmanEvent, 10013, 4, "connmanData"},
        {detail::M30AssayResultsEvent, 10014, 676, "assayResultsData"},
        {detail::M30OnAssayResultsEvent, 10017, 676, "onflyAssayResultsData"},
        {detail::M30IdentifyResultsEvent, 10009, 1383, "identifyResultsData"},
        {detail::M30CsStabResultsEvent, 10015, 4, "csStabResultsData"},
        {detail::M30MessageEvent, 10016, 259, "messageData"},
        {detail::M30BTManagerEvent, 10018, 4, "btManagerData"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.signal);
        Bytes data = counting(c.size);
        // Four-byte scalar frames carry the word 7, so their signal's int argument can be checked.
        // Record signals are instead compared by bytes with what the decoder posted.
        if (c.size == 4)
            data = {7, 0, 0, 0};
        Posted got = decode(c.decoder, c.id, data);
        ASSERT_EQ(got.payloads.size(), 1u);
        AllSignals emitted(&protocol);
        EXPECT_TRUE(protocol.receiveData(got.payloads[0]));
        ASSERT_EQ(emitted.fired(), std::vector<std::string>{c.signal});
        const QVariant arg = emitted[c.signal][0][0];
        if (c.size == 4) {
            EXPECT_EQ(arg.toInt(), 7);
        } else {
            EXPECT_EQ(recordBytes(arg), recordBytes(got.payloads[0]));
            
        }
    }
}

TEST(M30Events, RouterTakesScalarListsByNameAndRefusesStrangers)
{
    M30Protocol protocol;
    const struct Case {
        QStringList list;
        const char *signal; // "" none
        int value;
    } cases[] = {
        {{"ALARMS", "3"}, "alarmData", 3},
        {{"Gamma_20Hz", "12"}, "total20HzData", 12},
        {{"connman", "x"}, "connmanData", 0},
        {{"bt_manager", "4294967295"}, "btManagerData", -1},
        {{"light_sensor"}, "lightSensorMonoData", 0},
        {{"message", "1"}, "", 0},
        {{}, "", 0},
    };
    // Names match whatever their case, for example ALARMS and Gamma_20Hz. A value that is not a
    // number gives 0, a missing value gives 0, and 4294967295 arrives as the int -1. A list naming
    // message, or an empty list, is accepted but emits nothing.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list.join(",").toStdString());
        AllSignals emitted(&protocol);
        QVariant v(c.list);
        EXPECT_TRUE(protocol.receiveData(v));
        if (*c.signal == 0) {
            EXPECT_TRUE(emitted.fired().empty());
            continue;
        }
        ASSERT_EQ(emitted.fired(), std::vector<std::string>{c.signal});
        EXPECT_EQ(emitted[c.signal][0][0].toInt(), c.value);
    }
    AllSignals emitted(&protocol);
    QVariant number(5);
    // A bare number, a bare string and a shared M30_spectrum_data are not routed. receiveData
    // returns false and no signal fires.
    EXPECT_FALSE(protocol.receiveData(number));
    QVariant text(QString("alarms"));
    EXPECT_FALSE(protocol.receiveData(text));
    QVariant spectrumData = QVariant::fromValue(std::make_shared<M30_spectrum_data>());
    EXPECT_FALSE(protocol.receiveData(spectrumData));
    EXPECT_TRUE(emitted.fired().empty());
    EXPECT_EQ(emitted.count(), 22u); // 21 and bindStateChanged
}

TEST(M30Events, RecordTypesTravelUnderTheirFamilyNames)
{
    M30Protocol protocol;
    // Each record type is also known under the std::tr1::shared_ptr spelling, and that name must
    // give the same id as std::shared_ptr.
    EXPECT_EQ(QMetaType::type("std::tr1::shared_ptr<M30_total_data>"), qMetaTypeId<std::shared_ptr<M30_total_data>>());
    EXPECT_EQ(QMetaType::type("std::tr1::shared_ptr<M30_spectrum_data>"),
              qMetaTypeId<std::shared_ptr<M30_spectrum_data>>());
    EXPECT_EQ(QMetaType::type("std::tr1::shared_ptr<M30_message_event>"),
              qMetaTypeId<std::shared_ptr<M30_message_event>>());
    EXPECT_NE(QMetaType::type("std::tr1::shared_ptr<Spectrum>"), int(QMetaType::UnknownType));
    EXPECT_EQ(protocol.type(), 12);
    EXPECT_TRUE(protocol.inherits("Protocol"));
    // qt_metacast by class name must be non-null, so the meta-object system knows the class as
    // M30Protocol.
    EXPECT_NE(protocol.qt_metacast("M30Protocol"), nullptr);
}
