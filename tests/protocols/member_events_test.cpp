// The members' event decoders and routers: frames built by hand reaching the
// signals of their class, the members' spectrum layouts through the classes,
// the emulator's events reaching every signal they should, and each class
// taking only its own records.
#include "protocols/handheld/m28_protocol.h"
#include "protocols/handheld/m30_protocol.h"
#include "protocols/handheld/m34_protocol.h"
#include "protocols/handheld/m36_protocol.h"
#include "protocols/handheld/m56_protocol.h"
#include "tests/protocols/handheld_event_support.h"
#include "tests/protocols/handheld_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace handheld_test;

namespace {

// Decodes a frame, checks the posting device type, and hands the payload to
// the protocol; the signals it emitted.
template <typename P>
std::vector<std::string> route(P &protocol, MXX_decoder decoder, unsigned id, const Bytes &data, AllSignals &emitted,
                               QVariant *payload = nullptr)
{
    // The decoder may post any number of payloads; route fails the case unless there is exactly
    // one.
    Posted got = decode(decoder, id, data);
    if (got.types.size() != 1) {
        ADD_FAILURE() << "posted " << got.types.size() << " payloads";
        return {};
    }
    // The device type posted with the payload must be the type of the class receiving it.
    EXPECT_EQ(got.types[0], protocol.type());
    EXPECT_TRUE(protocol.receiveData(got.payloads[0]));
    if (payload)
        *payload = got.payloads[0];
    // The signals emitted so far, as recorded by emitted.
    return emitted.fired();
}

// nullptr unless the signal fired exactly once.
std::shared_ptr<Spectrum> spectrumOf(AllSignals &emitted, const std::string &signal)
{
    if (emitted[signal].count() != 1)
        return nullptr;
    return emitted[signal][0][0].value<std::shared_ptr<Spectrum>>();
}

// M30's spectrum layout with n counts i * 10 + 1 (the members' float order
// filled in by the cases).
Payload memberSpectrum(unsigned kind, uint32_t n)
{
    // 126 header bytes followed by n u32 counts.
    Payload p(126 + 4 * size_t(n));
    // kind u16 at 0, count u32 at 2, 815 at 6 (read back as FWHM 8.15), sequence 33 at 8, clock
    // 5000 and live 4900 as u64 at 108 and 116, total 77 as u16 at 124.
    p.u16(0, kind).u32(2, n).u16(6, 815).u16(8, 33).u64(108, 5000).u64(116, 4900).u16(124, 77);
    // Count i is i * 10 + 1, so channel 1022 is 10221.
    for (uint32_t i = 0; i < n; ++i)
        p.u32(126 + 4 * i, i * 10 + 1);
    return p;
}

// receiveData of whichever member class o is.
bool receive(QObject *o, QVariant &v)
{
    // Tries each member class, with M30Protocol last; a QObject of any other class fails the test.
    if (auto *p = qobject_cast<M34Protocol *>(o))
        return p->receiveData(v);
    if (auto *p = qobject_cast<M28Protocol *>(o))
        return p->receiveData(v);
    if (auto *p = qobject_cast<M36Protocol *>(o))
        return p->receiveData(v);
    if (auto *p = qobject_cast<M56Protocol *>(o))
        return p->receiveData(v);
    if (auto *p = qobject_cast<M30Protocol *>(o))
        return p->receiveData(v);
    ADD_FAILURE() << "not a handheld class";
    return false;
}

// The raw record bytes as hex, or "" when the variant does not hold that record type.
template <typename T> std::string bytesOf(const QVariant &v)
{
    auto p = v.value<std::shared_ptr<T>>();
    return p ? velox_test::hexOf(p.get(), sizeof(T)) : "";
}

} // namespace

TEST(MemberEvents, M34SpectrumLayoutThroughTheClass)
{
    M34Protocol protocol;
    {
        SCOPED_TRACE("kind 4, 1024 counts: accumulated, last channel cleared");
        AllSignals emitted(&protocol);
        Payload p = memberSpectrum(4, 1024);
        // The M34 layout takes dose from offset 14 and the dose-rate sum from offset 28.
        p.f32(14, 1.5f).f32(28, 7.0f);
        EXPECT_EQ(route(protocol, detail::M34SpectrumEvent, 10002, p.b, emitted),
                  std::vector<std::string>{"accumulatedSpectrumData"});
        auto s = spectrumOf(emitted, "accumulatedSpectrumData");
        ASSERT_TRUE(s);
        // Kind 4 becomes the accumulated signal with type 2, and M34 clears channel 1023 while
        // channel 1022 keeps 10221.
        EXPECT_EQ(s->type(), 2u);
        ASSERT_EQ(s->data().size(), 1024);
        EXPECT_EQ(s->data()[1022], 10221);
        EXPECT_EQ(s->data()[1023], 0);
        EXPECT_FLOAT_EQ(s->dose(), 1.5f);
        EXPECT_FLOAT_EQ(s->dr_summ(), 7.0f);
        EXPECT_FLOAT_EQ(s->fwhmCs137(), 8.15f);
        EXPECT_EQ(s->sequenceNumber(), 33u);
        EXPECT_EQ(s->clockTime(), 5000u);
        EXPECT_EQ(s->liveTime(), 4900u);
        EXPECT_EQ(s->totalCount(), 77u);
    }
    {
        // Zero counts still make a spectrum: the plain signal with no data.
        SCOPED_TRACE("no counts");
        AllSignals emitted(&protocol);
        EXPECT_EQ(route(protocol, detail::M34SpectrumEvent, 10002, memberSpectrum(1, 0).b, emitted),
                  std::vector<std::string>{"spectrumData"});
        auto s = spectrumOf(emitted, "spectrumData");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->data().size(), 0);
    }
    {
        SCOPED_TRACE("an unknown kind: posted, taken, no signal");
        AllSignals emitted(&protocol);
        // route still expects receiveData to return true, yet no signal fires for kind 9.
        EXPECT_TRUE(route(protocol, detail::M34SpectrumEvent, 10002, memberSpectrum(9, 2).b, emitted).empty());
    }
}

TEST(MemberEvents, M36AndM56SpectraKeepTheirLastChannel)
{
    // Generic lambda, so that M36 and M56 share one check with their own decoders.
    auto check = [](auto &protocol, MXX_decoder decoder) {
        AllSignals emitted(&protocol);
        Payload p = memberSpectrum(2, 3);
        p.f32(14, 1.5f).f32(28, 2.5f);
        EXPECT_EQ(route(protocol, decoder, 10002, p.b, emitted), std::vector<std::string>{"csStabSpectrumData"});
        auto s = spectrumOf(emitted, "csStabSpectrumData");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->type(), 4u);
        // Kind 2 becomes the Cs-stabilisation signal with type 4, and all three counts are kept,
        // the last one included.
        EXPECT_EQ(s->data(), QVector<int>({1, 11, 21}));
        EXPECT_FLOAT_EQ(s->dose(), 1.5f);
        EXPECT_FLOAT_EQ(s->dr_summ(), 2.5f);
        // Data ending before the counts is no spectrum: nothing is posted.
        EXPECT_TRUE(decode(decoder, 10002, Bytes(125, 0)).types.empty());
    };
    M36Protocol m36;
    M56Protocol m56;
    check(m36, detail::M36SpectrumEvent);
    check(m56, detail::M56SpectrumEvent);
}

TEST(MemberEvents, M28SpectraOfItsOwnLayout)
{
    M28Protocol protocol;
    // M28's own layout: counts start at 228, here two of them, 5 and 7.
    Payload p(228 + 8);
    // Each field has a distinct value, so the checks below show which offset feeds which accessor:
    // dose 1.0 at 12, geiger total 3 at 18, dose-rate sum 9.5 at 26, calibration result 6 at 46,
    // clock 2000 at 110, live 1900 at 114, total 70000 at 164.
    p.u32(0, 2).u16(4, 815).u16(6, 12).u32(8, 123456).f32(12, 1.0f).u32(18, 3).u32(22, 4).f32(26, 9.5f);
    p.u32(42, 5).u32(46, 6).u32(110, 2000).u32(114, 1900).u32(164, 70000).u32(228, 5).u32(232, 7);
    const struct Case {
        const char *what;
        MXX_decoder decoder;
        unsigned id;
        const char *signal;
        unsigned type;
        unsigned accTotal;
    } cases[] = {
        {"10002: the spectrum", detail::M28SpectrumEvent, 10002, "spectrumData", 1, 0},
        {"10008: the accumulated spectrum with its total", detail::M28AccSpectrumEvent, 10008, "accSpectrumData", 2,
         123456},
    };
    // The same payload goes to both decoders: the decoder and id, not the u32 at offset 0, choose
    // the signal and the type, and only 10008 reads 123456 from offset 8 as its accumulated total.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AllSignals emitted(&protocol);
        EXPECT_EQ(route(protocol, c.decoder, c.id, p.b, emitted), std::vector<std::string>{c.signal});
        auto s = spectrumOf(emitted, c.signal);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->type(), c.type);
        EXPECT_EQ(s->data(), QVector<int>({5, 7}));
        EXPECT_FLOAT_EQ(s->dose(), 1.0f);
        EXPECT_FLOAT_EQ(s->dr_summ(), 9.5f);
        EXPECT_FLOAT_EQ(s->fwhmCs137(), 8.15f);
        EXPECT_EQ(s->geigerTotal(), 3);
        EXPECT_EQ(s->csCalibResult(), 6);
        EXPECT_EQ(s->clockTime(), 2000u);
        EXPECT_EQ(s->liveTime(), 1900u);
        EXPECT_EQ(s->totalCount(), 70000u);
        EXPECT_EQ(s->accTotalCnt(), c.accTotal);
    }
}

// Records reach their signal as the device sent them: the members' own
// records, and assay results above 1000 that carry no on-the-fly mark here.
TEST(MemberEvents, RecordsReachTheirSignals)
{
    M34Protocol m34;
    M28Protocol m28;
    M36Protocol m36;
    M56Protocol m56;
    // 676 bytes of 0x5a with 1005 in the first u16; the record must arrive with that value
    // unchanged.
    const Bytes assay = Payload(676, 0x5a).u16(0, 1005).b;
    const struct Case {
        const char *what;
        QObject *protocol;
        int type;
        MXX_decoder decoder;
        unsigned id;
        Bytes data;
        const char *signal;
        std::function<std::string(const QVariant &)> bytes;
    } cases[] = {
        {"M34 network manager, 638 bytes", &m34, 14,
         detail::M34ConnmanEvent, 10013, counting(638), "connmanData", bytesOf<M34_connman_data>},
        {"M34 totals, 42 bytes", &m34, 14, detail::M34TotalEvent,
         10005, counting(42), "totalData", bytesOf<M34_total_data>},
        {"M34 status, 364 bytes", &m34, 14, detail::M34StatusEvent,
         10007, counting(364), "statusData", bytesOf<M34_status>},
        {"M34 assay results at 1005: unchanged", &m34, 14,
         detail::M34AssayResultsEvent, 10014, assay, "assayResultsData", bytesOf<M34_assay_results>},
        {"M28 Cs calibration, 12 bytes", &m28, 11,
         detail::M28CsCalibEvent, 10015, counting(12), "csCalibData", bytesOf<M28_cs_calib_data>},
        {"M28 status, 356 bytes", &m28, 11, detail::M28StatusEvent,
         10007, counting(356), "statusData", bytesOf<M28_status>},
        {"M28 network manager", &m28, 11, detail::M28ConnmanEvent,
         10013, counting(638), "connmanData", bytesOf<M28_connman_data>},
        {"M36 totals, 62 bytes", &m36, 15, detail::M36TotalEvent,
         10005, counting(62), "totalData", bytesOf<M36_total_data>},
        {"M36 status, 200 bytes", &m36, 15,
         detail::M36StatusEvent, 10007, counting(200), "statusData", bytesOf<M36_status_data>},
        {"M36 assay results at 1005: unchanged", &m36, 15,
         detail::M36AssayResultsEvent, 10014, assay, "assayResultsData", bytesOf<M36_assay_results>},
        {"M56 network manager", &m56, 21,
         detail::M56ConnmanEvent, 10013, counting(638), "connmanData", bytesOf<M56_connman_data>},
        {"M56 identification results", &m56, 21,
         detail::M56IdentifyResultsEvent, 10009, counting(1383), "identifyResultsData",
         bytesOf<M56_identify_results>},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Posted got = decode(c.decoder, c.id, c.data);
        // Exactly one payload, posted with the class's device type.
        ASSERT_EQ(got.types, std::vector<int>{c.type});
        AllSignals emitted(c.protocol);
        EXPECT_TRUE(receive(c.protocol, got.payloads[0]));
        ASSERT_EQ(emitted.fired(), std::vector<std::string>{c.signal});
        // The record carried by the signal must be byte for byte the frame data.
        EXPECT_EQ(c.bytes(emitted[c.signal][0][0]), velox_test::hexOf(c.data.data(), c.data.size()));
        // A frame a byte short of the record is not the event.
        EXPECT_TRUE(decode(c.decoder, c.id, Bytes(c.data.begin(), c.data.end() - 1)).types.empty());
    }
}

// The scalar names each class knows; every list is taken, known or not.
TEST(MemberEvents, ScalarsByName)
{
    M34Protocol m34;
    M28Protocol m28;
    M36Protocol m36;
    M56Protocol m56;
    const struct Case {
        QObject *protocol;
        const char *name;
        std::vector<std::string> fired;
    } cases[] = {
        {&m34, "ALARMS", {"alarmData"}},
        {&m34, "gamma_20hz", {"total20HzData"}},
        {&m34, "Light_Sensor", {"lightSensorMonoData"}},
        {&m34, "cs_stab_results", {"csStabResultsData"}},
        {&m34, "connman", {}},
        {&m34, "bt_manager", {}},
        {&m34, "message", {}},
        {&m28, "message", {"messageData"}},
        {&m28, "alarms", {"alarmData"}},
        {&m28, "gamma_20hz", {"total20HzData"}},
        {&m28, "light_sensor", {"lightSensorMonoData"}},
        {&m28, "cs_stab_results", {}},
        {&m28, "connman", {}},
        {&m36, "CS_STAB_RESULTS", {"csStabResultsData"}},
        {&m56, "cs_stab_results", {"csStabResultsData"}},
    };
    // M36 and M56 accept lists under these other names but emit no signal for them.
    for (const char *other : {"gamma_20hz", "light_sensor", "alarms", "connman", "bt_manager", "message"})
        for (QObject *o : {static_cast<QObject *>(&m36), static_cast<QObject *>(&m56)}) {
            SCOPED_TRACE(other);
            AllSignals emitted(o);
            QVariant v(QStringList{other, "7"});
            EXPECT_TRUE(receive(o, v));
            EXPECT_TRUE(emitted.fired().empty());
        }
    for (const Case &c : cases) {
        // The trace shows the class and the name; names in upper or mixed case fire as well in
        // these rows.
        SCOPED_TRACE(std::string(c.protocol->metaObject()->className()) + " " + c.name);
        AllSignals emitted(c.protocol);
        // The name and the value 4 arrive as a string list; a named signal carries 4 as an int.
        QVariant v(QStringList{c.name, "4"});
        EXPECT_TRUE(receive(c.protocol, v));
        EXPECT_EQ(emitted.fired(), c.fired);
        if (!c.fired.empty()) {
            EXPECT_EQ(emitted[c.fired[0]][0][0].toInt(), 4);
        }
    }
    // The scalar decoder of M28's message event.
    AllSignals emitted(&m28);
    // M28's message event also arrives as a frame: the decoder turns the 4-byte u32 of 10014 into
    // the messageData scalar.
    EXPECT_EQ(route(m28, detail::M28MessageEvent, 10014, Payload(4).u32(0, 4).b, emitted),
              std::vector<std::string>{"messageData"});
    EXPECT_EQ(emitted["messageData"][0][0].toInt(), 4);
}

// Each class takes only its own records (the members' records of one size
// are types of their own); scalars and spectra are shared kinds every class
// takes; anything else none.
TEST(MemberEvents, EachClassTakesOnlyItsOwnRecords)
{
    M30Protocol m30;
    M34Protocol m34;
    M28Protocol m28;
    M36Protocol m36;
    M56Protocol m56;
    // Every payload below is offered to all five classes.
    QObject *const classes[] = {&m30, &m34, &m28, &m36, &m56};
    const struct Case {
        const char *what;
        QVariant payload;
        QObject *owner; // nullptr: every class takes it; &m30 + none: see below
        bool everyone;
    } cases[] = {
        {"M30 status", QVariant::fromValue(std::make_shared<M30_status>()), &m30, false},
        {"M34 status", QVariant::fromValue(std::make_shared<M34_status>()), &m34, false},
        {"M28 status", QVariant::fromValue(std::make_shared<M28_status>()), &m28, false},
        {"M36 status", QVariant::fromValue(std::make_shared<M36_status_data>()), &m36, false},
        {"M56 status", QVariant::fromValue(std::make_shared<M56_status_data>()), &m56, false},
        {"M34 totals", QVariant::fromValue(std::make_shared<M34_total_data>()), &m34, false},
        {"M28 totals (M34's size)", QVariant::fromValue(std::make_shared<M28_total_data>()), &m28, false},
        {"M56 totals", QVariant::fromValue(std::make_shared<M56_total_data>()), &m56, false},
        {"M34 network manager", QVariant::fromValue(std::make_shared<M34_connman_data>()), &m34, false},
        {"M36 network manager", QVariant::fromValue(std::make_shared<M36_connman_data>()), &m36, false},
        {"M28 identification lists", QVariant::fromValue(std::make_shared<QList<QStringList>>()), &m28, false},
        {"M34 assay results", QVariant::fromValue(std::make_shared<M34_assay_results>()), &m34, false},
        {"M56 assay results", QVariant::fromValue(std::make_shared<M56_assay_results>()), &m56, false},
        {"a spectrum", QVariant::fromValue(std::make_shared<Spectrum>(quint64(2))), nullptr, true},
        {"a scalar list", QVariant(QStringList{"nothing", "1"}), nullptr, true},
        {"an int", QVariant(5), nullptr, false},
    };
    // A class must take a payload only if it is that payload's owner or the payload is of a kind
    // every class takes; M28 totals, the same size as M34's, go to M28 only, and an int goes to
    // none.
    for (const Case &c : cases)
        for (QObject *o : classes) {
            SCOPED_TRACE(std::string(c.what) + " to " + o->metaObject()->className());
            QVariant v = c.payload;
            EXPECT_EQ(receive(o, v), c.everyone || o == c.owner);
        }
}

// Type codes, class names, the signals in their order and the record names
// the signals and payloads carry.
TEST(MemberEvents, ClassesAndTheirSignals)
{
    M34Protocol m34;
    M28Protocol m28;
    M36Protocol m36;
    M56Protocol m56;
    // M36 and M56 declare the same signals in the same order.
    const std::vector<std::string> m3656 = {
        "spectrumData", "assaySpectrumData", "identSpectrumData", "csStabSpectrumData", "accumulatedSpectrumData",
        "bgCalibSpectrumData", "totalData", "pulseData", "statusData", "connmanData", "progressData",
        "assayResultsData", "identifyResultsData", "csStabResultsData"};
    const struct Case {
        Protocol *protocol;
        int type;
        const char *name;
        std::vector<std::string> signalNames;
    } cases[] = {
        {&m34, 14, "M34Protocol",
         {"spectrumData", "assaySpectrumData", "identSpectrumData", "csStabSpectrumData", "accumulatedSpectrumData",
          "bgCalibSpectrumData", "keyboardData", "totalData", "total20HzData", "pulseData", "statusData",
          "connmanData", "lightSensorMonoData", "alarmData", "progressData", "assayResultsData",
          "identifyResultsData", "csStabResultsData", "messageData"}},
        {&m28, 11, "M28Protocol",
         {"spectrumData", "accSpectrumData", "keyboardData", "totalData", "total20HzData", "pulseData", "statusData",
          "identResultsData", "connmanData", "lightSensorMonoData", "alarmData", "progressData", "messageData",
          "csCalibData"}},
        {&m36, 15, "M36Protocol", m3656},
        {&m56, 21, "M56Protocol", m3656},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.protocol->type(), c.type);
        // The class must cast to its own name and to Protocol, but not to M30Protocol.
        EXPECT_NE(c.protocol->qt_metacast(c.name), nullptr);
        EXPECT_NE(c.protocol->qt_metacast("Protocol"), nullptr);
        EXPECT_EQ(c.protocol->qt_metacast("M30Protocol"), nullptr);
        const QMetaObject *mo = c.protocol->metaObject();
        std::vector<std::string> own;
        // Collects only the signals the class declares itself, starting at methodOffset, in
        // declaration order.
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i)
            if (mo->method(i).methodType() == QMetaMethod::Signal)
                own.push_back(mo->method(i).name().toStdString());
        EXPECT_EQ(own, c.signalNames);
    }
    // The signature written with std::shared_ptr must resolve to connmanData.
    EXPECT_EQ(m34.metaObject()->method(m34.metaObject()->indexOfSignal(
                                           "connmanData(std::shared_ptr<M34_connman_data>)")).name(),
              QByteArray("connmanData"));
    for (const char *name : {"std::tr1::shared_ptr<M34_connman_data>", "std::tr1::shared_ptr<M34_spectrum_data>",
                             "std::tr1::shared_ptr<M28_cs_calib_data>", "std::tr1::shared_ptr<QList<QStringList> >",
                             "std::tr1::shared_ptr<M36_status_data>", "std::tr1::shared_ptr<M56_identify_results>",
                             "std::tr1::shared_ptr<M56_spectrum_data>"}) {
        SCOPED_TRACE(name);
        // Every std::tr1 spelling must be a registered type.
        EXPECT_NE(QMetaType::type(name), int(QMetaType::UnknownType));
    }
    // M56 and M36 spectrum records must have distinct type ids, or one class could take the
    // other's spectra.
    EXPECT_NE(qMetaTypeId<std::shared_ptr<M56_spectrum_data>>(), qMetaTypeId<std::shared_ptr<M36_spectrum_data>>());
}

namespace {

// Waits until every signal of `expected` fired; then no other did.
template <typename P> bool expectEmulatorSignals(HandheldLink<P> &link, AllSignals &emitted,
                                                 const std::set<std::string> &expected)
{
    // Waits until each expected signal has fired at least once.
    const bool all = velox_test::waitFor([&] {
        for (const std::string &s : expected)
            if (emitted[s].count() == 0)
                return false;
        return true;
    });
    // Disconnecting stops the events before the emitted signals are listed.
    link.device->disconnect();
    EXPECT_TRUE(all);
    const std::vector<std::string> fired = emitted.fired();
    std::set<std::string> events(fired.begin(), fired.end());
    // Any signal left besides the expected ones fails the equality check.
    events.erase("bindStateChanged"); // the disconnect's, not an event's
    EXPECT_EQ(events, expected);
    return all;
}

// The emulator's members send spectra of 1024 channels with channel i at
// i + t in tick t (sequence t), dose 1.5 and dose-rate sum 7.0.
void expectEmulatorSpectrum(const std::shared_ptr<Spectrum> &s, unsigned type, bool lastCleared)
{
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type(), type);
    ASSERT_EQ(s->data().size(), 1024);
    // The tick t is taken from the sequence number: channel 10 must hold 10 + t, and clock time
    // must be 1000 * t.
    const int t = int(s->sequenceNumber());
    EXPECT_EQ(s->data()[10], 10 + t);
    // M34 clears the last channel; the other members keep 1023 + t.
    EXPECT_EQ(s->data()[1023], lastCleared ? 0 : 1023 + t);
    EXPECT_FLOAT_EQ(s->dose(), 1.5f);
    EXPECT_FLOAT_EQ(s->dr_summ(), 7.0f);
    EXPECT_FLOAT_EQ(s->fwhmCs137(), 8.15f);
    EXPECT_EQ(s->clockTime(), 1000u * unsigned(t));
}

} // namespace

TEST(MemberEvents, EmulatorEventsReachTheirSignals)
{
    {
        SCOPED_TRACE("M34");
        HandheldLink<M34Protocol> link("m34", 14, {"--cadence-ms", "20"}, true);
        ASSERT_TRUE(link.ok);
        AllSignals emitted(link.protocol.get());
        ASSERT_TRUE(expectEmulatorSignals(
            link, emitted,
            {"spectrumData", "keyboardData", "totalData", "total20HzData", "pulseData", "statusData", "connmanData",
             "lightSensorMonoData", "alarmData", "progressData", "assayResultsData", "identifyResultsData",
             "csStabResultsData", "messageData"}));
        // M34's first spectrum must be of type 1 with its last channel cleared.
        expectEmulatorSpectrum(emitted["spectrumData"][0][0].value<std::shared_ptr<Spectrum>>(), 1, true);
        // Scalars and records of one tick carry the tick.
        auto c = emitted["connmanData"][0][0].value<std::shared_ptr<M34_connman_data>>();
        // Byte 1 of the network-manager record is 13 plus the tick that the first alarm scalar
        // carries.
        EXPECT_EQ(c->bytes[1], uint8_t(13 + emitted["alarmData"][0][0].toInt()));
    }
    {
        SCOPED_TRACE("M28");
        HandheldLink<M28Protocol> link("m28", 11, {"--cadence-ms", "20"}, true);
        ASSERT_TRUE(link.ok);
        AllSignals emitted(link.protocol.get());
        ASSERT_TRUE(expectEmulatorSignals(link, emitted,
                                          {"spectrumData", "accSpectrumData", "keyboardData", "totalData",
                                           "total20HzData", "pulseData", "statusData", "connmanData",
                                           "lightSensorMonoData", "alarmData", "progressData", "messageData",
                                           "csCalibData"}));
        expectEmulatorSpectrum(emitted["spectrumData"][0][0].value<std::shared_ptr<Spectrum>>(), 1, false);
        auto acc = emitted["accSpectrumData"][0][0].value<std::shared_ptr<Spectrum>>();
        expectEmulatorSpectrum(acc, 2, false);
        // M28's accumulated spectrum must carry 5000 plus its sequence number as its total.
        EXPECT_EQ(acc->accTotalCnt(), 5000u + acc->sequenceNumber());
    }
    // The type of the tag argument picks the protocol class; inside this generic lambda, value
    // needs the template keyword.
    auto pair = [](auto tag, const char *model, int type) {
        using P = decltype(tag);
        SCOPED_TRACE(model);
        HandheldLink<P> link(model, type, {"--cadence-ms", "20"}, true);
        ASSERT_TRUE(link.ok);
        AllSignals emitted(link.protocol.get());
        ASSERT_TRUE(expectEmulatorSignals(link, emitted,
                                          {"spectrumData", "totalData", "pulseData", "statusData", "connmanData",
                                           "progressData", "assayResultsData", "identifyResultsData",
                                           "csStabResultsData"}));
        expectEmulatorSpectrum(emitted["spectrumData"][0][0].template value<std::shared_ptr<Spectrum>>(), 1, false);
    };
    // The default-built protocol objects only carry their type; the link builds its own protocol.
    pair(M36Protocol{}, "m36", 15);
    pair(M56Protocol{}, "m56", 21);
}
