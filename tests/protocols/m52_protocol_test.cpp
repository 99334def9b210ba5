// M52Protocol: M30's class on M52's set. What differs is tested here: the
// decoders' record sizes and device type, the payloads that only M52 takes,
// its methods against the emulator's M52 and its events reaching the signals.
#include "protocols/handheld/m30_protocol.h"
#include "protocols/handheld/m52_protocol.h"
#include "tests/protocols/handheld_event_support.h"
#include "tests/protocols/handheld_methods.h"
#include "tests/protocols/m52_golden.h"

#include <gtest/gtest.h>

using namespace handheld_test;
using velox_test::hexOf;

namespace {

using M52Link = HandheldLink<M52Protocol>;

// Returns the raw bytes of the record that v holds when its type is shared_ptr<T>, else an empty
// Bytes. A test can then read whichever record a decoder posted by trying each type in turn.
template <typename T> Bytes bytesIf(const QVariant &v)
{
    if (v.userType() != qMetaTypeId<std::shared_ptr<T>>())
        return {};
    auto p = v.value<std::shared_ptr<T>>();
    const auto *b = reinterpret_cast<const unsigned char *>(p.get());
    return Bytes(b, b + sizeof(T));
}

} // namespace

// Each decoder posts a record only when the payload is at least that record's size. Longer
// payloads are cut to it (700 sent, 688 taken); shorter ones post nothing, M30's 676- and
// 1383-byte records among them. Posted records carry type 23, M52's device type.
TEST(M52Events, RecordSizesOfM52)
{
    M52Protocol protocol;
    const struct Case {
        const char *what;
        MXX_decoder decoder;
        unsigned id;
        size_t sent;
        size_t taken; // 0: nothing posted
    } cases[] = {
        {"assay results of 688 bytes", detail::M52AssayResultsEvent, 10014, 688, 688},
        {"assay results, M30's 676 bytes", detail::M52AssayResultsEvent, 10014, 676, 0},
        {"assay results, long", detail::M52AssayResultsEvent, 10014, 700, 688},
        {"identification results of 1463 bytes", detail::M52IdentifyResultsEvent, 10009, 1463, 1463},
        {"identification results, M30's 1383 bytes", detail::M52IdentifyResultsEvent, 10009, 1383, 0},
        {"status", detail::M52StatusEvent, 10007, 372, 372},
        {"totals", detail::M52TotalEvent, 10005, 50, 50},
        {"totals, short", detail::M52TotalEvent, 10005, 42, 0},
        {"message", detail::M52MessageEvent, 10016, 259, 259},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data = Payload(c.sent, 0x21).u16(0, 7).b;
        Posted got = decode(c.decoder, c.id, data);
        if (c.taken == 0) {
            EXPECT_TRUE(got.types.empty());
            continue;
        }
        ASSERT_EQ(got.types, std::vector<int>{23});
        const QVariant &v = got.payloads[0];
        Bytes posted = bytesIf<M52_assay_results>(v);
        // Only the type the decoder really posted gives non-empty bytes, so posted ends as that
        // record, whatever it is.
        for (const Bytes &b : {bytesIf<M52_identify_results>(v), bytesIf<M52_status>(v), bytesIf<M52_total_data>(v),
                               bytesIf<M52_message_event>(v)})
            if (!b.empty())
                posted = b;
        EXPECT_EQ(posted, Bytes(data.begin(), data.begin() + long(c.taken)));
    }
}

TEST(M52Events, OnTheFlyResultsOf688BytesLoseTheirMark)
{
    M52Protocol protocol;
    // Routed to onflyAssayResultsData alone; a->first reads the 5 written at offset 0, and
    // rest[685] is checked against the 0x33 given to Payload.
    Posted got = decode(detail::M52OnAssayResultsEvent, 10017, Payload(688, 0x33).u16(0, 5).b);
    ASSERT_EQ(got.types, std::vector<int>{23});
    AllSignals emitted(&protocol);
    EXPECT_TRUE(protocol.receiveData(got.payloads[0]));
    ASSERT_EQ(emitted.fired(), std::vector<std::string>{"onflyAssayResultsData"});
    auto a = emitted["onflyAssayResultsData"][0][0].value<std::shared_ptr<M52_assay_results>>();
    EXPECT_EQ(a->first.get(), 5);
    EXPECT_EQ(a->rest[685], 0x33);
}

TEST(M52Events, SpectrumKeepsM30sFloatOrder)
{
    M52Protocol protocol;
    Payload p(126 + 8);
    // Offsets into the 134-byte payload: the 815 at 6 comes back as fwhmCs137 8.15, the float at
    // 14 as dr_summ, the float at 28 as dose, and the word 4 at 126 as the type.
    p.u16(0, 2).u32(2, 2).u16(6, 815).f32(14, 2.5f).f32(28, 0.75f).u32(126, 4).u32(130, 5);
    Posted got = decode(detail::M52SpectrumEvent, 10002, p.b);
    ASSERT_EQ(got.types, std::vector<int>{23});
    auto s = got.payloads[0].value<std::shared_ptr<Spectrum>>();
    ASSERT_TRUE(s);
    EXPECT_FLOAT_EQ(s->dose(), 0.75f);
    EXPECT_FLOAT_EQ(s->dr_summ(), 2.5f);
    EXPECT_FLOAT_EQ(s->fwhmCs137(), 8.15f);
    EXPECT_EQ(s->type(), 4u);
    AllSignals emitted(&protocol);
    EXPECT_TRUE(protocol.receiveData(got.payloads[0]));
    EXPECT_EQ(emitted.fired(), std::vector<std::string>{"csStabSpectrumData"});
}

// Two handheld classes on one device object each take only their own records;
// scalars and spectra are shared kinds that both take.
TEST(M52Events, EachClassTakesOnlyItsOwnRecords)
{
    M30Protocol m30;
    M52Protocol m52;
    QVariant m30Status = QVariant::fromValue(std::make_shared<M30_status>());
    QVariant m52Status = QVariant::fromValue(std::make_shared<M52_status>());
    QVariant m52Assay = QVariant::fromValue(std::make_shared<M52_assay_results>());
    EXPECT_FALSE(m52.receiveData(m30Status));
    EXPECT_FALSE(m30.receiveData(m52Status));
    EXPECT_FALSE(m30.receiveData(m52Assay));
    EXPECT_TRUE(m52.receiveData(m52Status));
    EXPECT_TRUE(m52.receiveData(m52Assay));
    // The shared_ptr payload types are also registered under their std::tr1 names, and those names
    // look up to the same metatype ids.
    EXPECT_EQ(QMetaType::type("std::tr1::shared_ptr<M52_assay_results>"),
              qMetaTypeId<std::shared_ptr<M52_assay_results>>());
    EXPECT_EQ(QMetaType::type("std::tr1::shared_ptr<M52_spectrum_data>"),
              qMetaTypeId<std::shared_ptr<M52_spectrum_data>>());
    EXPECT_EQ(m52.type(), 23);
    EXPECT_NE(m52.qt_metacast("M52Protocol"), nullptr);
    // M52Protocol does not cast to M30Protocol through Qt's meta-object, so Qt does not see it as
    // M30's subclass.
    EXPECT_EQ(m52.qt_metacast("M30Protocol"), nullptr);
}

TEST(M52Protocol, EveryMethodSendsItsCommand)
{
    M52Link link("m52", 23, {});
    ASSERT_TRUE(link.ok);
    using P = M52Protocol;
    // The methods common to the handheld family plus setScreenshot, 92 in all, each checked
    // against its kM52 row under the M52_ prefix.
    auto methods = commonMethods<P>();
    methods.push_back(HH_METHOD(setScreenshot, "set_screenshot"));
    EXPECT_EQ(methods.size(), 92u);
    expectEveryMethodSendsItsCommand(link, methods, m52_test::kM52, "M52_");
}

TEST(M52Protocol, RequestsOfItsOwnAndTheFamilysRecords)
{
    M52Link link("m52", 23, {});
    ASSERT_TRUE(link.ok);
    const M52Protocol &p = *link.protocol;
    int status = -7;
    const std::string z(40, 'z');
    // Expected requests as little-endian hex. setScreenshot(7) is 07000000. setIpv4 sends 120 zero
    // bytes for the four empty strings, then the fifth string cut to its first 20 of 40
    // characters. setNameServers starts with the second argument's 7 bytes, followed by 45 zero
    // bytes. updateCloudAssayId(4, 5, 6) sends 4, 6, 5, the last two swapped, then 252 zero bytes,
    // 264 in all as in kChanged.
    const struct Case {
        const char *what;
        unsigned id;
        std::function<bool()> call;
        std::string data;
    } cases[] = {
        {"setScreenshot(7)", 8545, [&] { return p.setScreenshot(7); }, "07000000"},
        {"setIpv4 with a 40-character fifth string", 8435,
         [&] { return p.setIpv4("", "", "", "", QString::fromStdString(z)); },
         std::string(240, '0') + hexOf(z.data(), 20)},
        {"setNameServers with an empty first string", 8437, [&] { return p.setNameServers("", "1.1.1.1"); },
         hexOf("1.1.1.1", 7) + std::string(26 + 64, '0')},
        {"updateCloudAssayId(4, 5, 6)", 8565, [&] { return p.updateCloudAssayId(4, 5, 6, &status); },
         "040000000600000005000000" + std::string(504, '0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        link.setMark();
        EXPECT_TRUE(c.call());
        EXPECT_EQ(link.received(c.id), std::vector<std::string>{c.data});
    }
    // The parameter block travels whole, 2146 bytes, and reads back.
    auto params = std::make_unique<M52_params>();
    // Each byte is i*3 cut to 8 bits, so a shifted or truncated block shows in the hex; 2146 is
    // the size kChanged gives set_params.
    for (size_t i = 0; i < sizeof params->bytes; ++i)
        params->bytes[i] = uint8_t(i * 3);
    link.setMark();
    EXPECT_TRUE(p.setParams(*params));
    const auto rx = link.received(8202);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0], hexOf(params->bytes, 2146));
    auto back = std::make_unique<M52_params>();
    EXPECT_TRUE(p.getParams(*back));
    // The emulator keeps what setParams sent, and getParams returns it unchanged.
    EXPECT_EQ(hexOf(back->bytes, 2146), rx[0]);
}

TEST(M52Protocol, EmulatorEventsReachEverySignal)
{
    // The emulator sends events every 20 ms.
    M52Link link("m52", 23, {"--cadence-ms", "20"}, true);
    ASSERT_TRUE(link.ok);
    expectEmulatorEventsReachEverySignal<M52Protocol, M52_assay_results, M52_status>(link);
}
