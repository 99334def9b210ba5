// Protocol classes of M15, M16, M18, M38, M58 and the text channel: what
// their decoders make of event frames (built here byte by byte), what
// receiveData emits, and the methods that do more than one call.
#include "comm/comm.h"
#include "mxx/mxx_device.h"
#include "protocols/mdd_comm.h"
#include "mxx/mxx_device_event.h"
#include "mxx/mxx_ident.h"
#include "protocols/meters/m15_protocol.h"
#include "protocols/meters/m16_comm.h"
#include "protocols/meters/m16_protocol.h"
#include "protocols/meters/m18_protocol.h"
#include "protocols/meters/m38_protocol.h"
#include "protocols/meters/m58_comm.h"
#include "protocols/meters/m58_protocol.h"
#include "protocols/meters/mch_protocol.h"
#include "tests/protocols/model_link.h"
#include "tests/support/device_event_catcher.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Stores the low 16 bits of v low byte first, so put16(b, 0, 0x1234) leaves 0x34, 0x12. The vector
// is indexed without a bounds check, so at + 1 must already lie inside b.
void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
// Stores v in four bytes, low byte first: 3000 (0x0bb8) becomes b8 0b 00 00.
void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

using Catcher = velox_test::DeviceEventCatcher;

// What a decoder posts for a frame of that id and data.
struct Posted {
    // Event types in the order the catcher recorded them. The tests index payloads with the same
    // position.
    std::vector<int> types;
    std::vector<QVariant> payloads;
};

// Runs one decoder against a fresh probe device, with the catcher installed as an event filter,
// and returns what the decoder posted. A frame that cannot be built is reported as a test failure,
// but the decoder still runs on the unbuilt frame.
Posted decode(MXX_decoder decoder, unsigned id, const Bytes &data)
{
    MXXDevice device(MDD_probe, MDD_test_probe);
    Catcher catcher;
    device.installEventFilter(&catcher);
    auto frame = std::make_unique<MXX_frame>();
    if (MXX_frame_build(frame->raw, int(sizeof frame->raw), id, 0, 0, data.data(), int(data.size())) <= 0)
        ADD_FAILURE() << "frame not built";
    // The decoder gets frame id 1, a null connection, the frame and the device. It posts its
    // results to the device instead of returning them.
    decoder(1, nullptr, frame.get(), &device);
    // Delivers the queued device events now, while the catcher is still installed. Without this
    // they would still be queued when the filter is removed, and the result would be empty.
    QCoreApplication::sendPostedEvents(&device, MXXDeviceEvent::Type);
    device.removeEventFilter(&catcher);
    return {catcher.types, catcher.payloads};
}

// Yields a null pointer when the variant holds anything but a Spectrum pointer, so the tests
// assert on it before using it.
std::shared_ptr<Spectrum> spectrumOf(const QVariant &v) { return v.value<std::shared_ptr<Spectrum>>(); }

} // namespace

TEST(MeterClasses, M15SpectrumEvent)
{
    // The layout is a sequence at 4, live time at 16, clock time at 20, total count at 24, and 256
    // two-byte channels from 40. 40 + 2 * 256 = 552 is exactly the frame size.
    Bytes data(552, 0);
    put32(data, 4, 77);          // sequence
    put32(data, 16, 0xfffffff6); // live time -10
    put32(data, 20, 3000);
    put32(data, 24, 123456);
    for (unsigned i = 0; i < 256; ++i)
        put16(data, 40 + 2 * i, i == 255 ? 65535 : i);
    Posted p = decode(detail::M15EventSpect, 2020, data);
    ASSERT_EQ(p.types, std::vector<int>{1});
    const auto s = spectrumOf(p.payloads[0]);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->channels(), 256);
    EXPECT_EQ(s->data()[5], 5);
    EXPECT_EQ(s->data()[255], 65535); // zero-extended
    // 0xfffffff6 is read as the signed -10 and then widened, so the expected value is 2^64 - 10.
    EXPECT_EQ(s->liveTime(), quint64(-10)); // widened with its sign
    EXPECT_EQ(s->clockTime(), 3000u);
    EXPECT_EQ(s->totalCount(), 123456u);
    EXPECT_EQ(s->sequenceNumber(), 77u);
    EXPECT_EQ(s->fwhmCs137(), 0.0f);
    // One byte short of the layout: nothing.
    data.pop_back();
    EXPECT_TRUE(decode(detail::M15EventSpect, 2020, data).types.empty());
    // The total-count decoder posts nothing for this eight-byte frame either.
    EXPECT_TRUE(decode(detail::M15EventTotal, 2030, Bytes(8, 1)).types.empty());

    // receiveData hands a Spectrum payload to spectrumData and returns true. Any other payload
    // returns false and emits nothing.
    M15Protocol m15;
    QVariant payload = QVariant::fromValue(s);
    std::shared_ptr<Spectrum> got;
    QObject::connect(&m15, &M15Protocol::spectrumData, [&](std::shared_ptr<Spectrum> x) { got = x; });
    EXPECT_TRUE(m15.receiveData(payload));
    EXPECT_EQ(got, s);
    QVariant other(42);
    EXPECT_FALSE(m15.receiveData(other));
    EXPECT_EQ(m15.type(), 1);
}

namespace {

struct M16SpectCase {
    const char *what;
    // Written as 16 bits, so a negative count reaches the frame as its two's complement.
    int count;      // the channel count field
    int present;    // channels in the frame
    bool posted;
    int channels;
};

} // namespace

// The decoder trusts the count field over the frame length. It posts only the first count
// channels, and it drops the whole event when the count asks for more channels than the frame
// holds.
TEST(MeterClasses, M16SpectrumEventTakesItsChannelCount)
{
    const M16SpectCase cases[] = {
        {"sixteen channels", 16, 16, true, 16},
        {"more data than channels", 4, 16, true, 4},
        {"no channels", 0, 0, true, 0},
        {"negative count", -3, 0, true, 0},
        {"count beyond the data", 16, 10, false, 0},
        {"count far beyond the data", 32767, 1, false, 0},
    };
    for (const M16SpectCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A 22-byte header comes first: live time at 0, clock time at 4, a word at 8, the count at
        // 12, the FWHM in hundredths at 14 and the sequence at 20. Channels start at 22.
        Bytes data(22 + 2 * size_t(c.present), 0);
        put32(data, 0, 5000);
        put32(data, 4, 6000);
        put32(data, 8, 99);
        // -3 goes in as 0xfffd. That case expects an event with no channels, so the field is not
        // read as 65533, which would exceed the data and post nothing.
        put16(data, 12, uint16_t(c.count));
        put16(data, 14, 250);    // FWHM 2.5
        // A 16-bit sequence of 0xffff is expected back as 0xffffffff, so it is widened with its
        // sign.
        put16(data, 20, 0xffff); // sequence -1
        for (int i = 0; i < c.present; ++i)
            put16(data, 22 + 2 * size_t(i), 1000 + unsigned(i));
        const Posted p = decode(detail::M16EventSpect, 2020, data);
        if (!c.posted) {
            EXPECT_TRUE(p.types.empty());
            continue;
        }
        ASSERT_EQ(p.types, std::vector<int>{2});
        const auto s = spectrumOf(p.payloads[0]);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->channels(), c.channels);
        if (c.channels > 0) {
            EXPECT_EQ(s->data()[0], 1000);
            EXPECT_EQ(s->data()[c.channels - 1], 1000 + c.channels - 1);
        }
        EXPECT_FLOAT_EQ(s->fwhmCs137(), 2.5f);
        EXPECT_EQ(s->sequenceNumber(), 0xffffffffu);
        EXPECT_EQ(s->liveTime(), 5000u);
        EXPECT_EQ(s->clockTime(), 6000u);
    }
    // 21 bytes is one short of the header, so nothing is posted.
    EXPECT_TRUE(decode(detail::M16EventSpect, 2020, Bytes(21, 0)).types.empty());
}

TEST(MeterClasses, M16CountersAndWhatReceiveDataEmits)
{
    // The counter frame posts one type-2 event. Only its first four bytes are checked below.
    const Posted p = decode(detail::M16EventGmNeut, 2031, Bytes{1, 2, 3, 4, 5});
    ASSERT_EQ(p.types, std::vector<int>{2});
    QVariant counters = p.payloads[0];
    M16Protocol m16;
    std::shared_ptr<M16_gm_neut_total> gm;
    int spectra = 0;
    // One M16Protocol routes by payload type: counters go to gmNeutData, spectra go to
    // spectrumData, and anything else returns false.
    QObject::connect(&m16, &M16Protocol::gmNeutData, [&](std::shared_ptr<M16_gm_neut_total> x) { gm = x; });
    QObject::connect(&m16, &M16Protocol::spectrumData, [&](std::shared_ptr<Spectrum>) { ++spectra; });
    EXPECT_TRUE(m16.receiveData(counters));
    ASSERT_TRUE(gm);
    EXPECT_EQ(velox_test::hexOf(gm->bytes, 4), "01020304");
    QVariant spectrum = QVariant::fromValue(std::make_shared<Spectrum>(QVector<int>(4), 0, 0, 0, 0, 0.0f));
    EXPECT_TRUE(m16.receiveData(spectrum));
    EXPECT_EQ(spectra, 1);
    QVariant other(QString("x"));
    EXPECT_FALSE(m16.receiveData(other));
}

TEST(ProbeClasses, M38EventGivesTwoSpectraWithTheirLastChannelCleared)
{
    // The layout is a sequence at 0, FWHM as a float at 4, clock time at 8, live time at 12, total
    // count at 28, 1024 channels from 36 and 256 channels from 3036.
    Bytes data(M38_EVENT_SIZE, 0);
    put32(data, 0, 9);
    put32(data, 4, 0x40f00000); // 7.5
    put32(data, 8, 3000);
    put32(data, 12, 2900);
    put32(data, 28, 4242);
    for (unsigned i = 0; i < 1024; ++i)
        put16(data, 36 + 2 * i, i + 1);
    for (unsigned i = 0; i < 256; ++i)
        put16(data, 3036 + 2 * i, 2 * i + 1);
    const Posted p = decode(detail::M38_event_spect, 9000, data);
    // One frame posts two type-16 events, the 1024-channel spectrum first.
    ASSERT_EQ(p.types, (std::vector<int>{16, 16}));
    const auto big = spectrumOf(p.payloads[0]), small = spectrumOf(p.payloads[1]);
    ASSERT_TRUE(big && small);
    EXPECT_EQ(big->channels(), 1024);
    EXPECT_EQ(small->channels(), 256);
    EXPECT_EQ(big->data()[1022], 1023);
    EXPECT_EQ(big->data()[1023], 0);
    EXPECT_EQ(small->data()[254], 509);
    EXPECT_EQ(small->data()[255], 0);
    for (const auto &s : {big, small}) {
        EXPECT_EQ(s->type(), 1u);
        EXPECT_EQ(s->liveTime(), 2900u);
        EXPECT_EQ(s->clockTime(), 3000u);
        EXPECT_EQ(s->totalCount(), 4242u);
        EXPECT_EQ(s->sequenceNumber(), 9u);
        EXPECT_EQ(s->fwhmCs137(), 7.5f);
    }
    data.pop_back();
    EXPECT_TRUE(decode(detail::M38_event_spect, 9000, data).types.empty());

    // receiveData sends type-1 spectra of 1024 channels to spectrumData and those of 256 channels
    // to spectrumData256.
    M38Protocol m38;
    std::vector<int> emitted; // channel counts: + for spectrumData, - for spectrumData256
    QObject::connect(&m38, &M38Protocol::spectrumData, [&](std::shared_ptr<Spectrum> s) { emitted.push_back(s->channels()); });
    QObject::connect(&m38, &M38Protocol::spectrumData256,
                     [&](std::shared_ptr<Spectrum> s) { emitted.push_back(-s->channels()); });
    for (QVariant v : p.payloads)
        EXPECT_TRUE(m38.receiveData(v));
    EXPECT_EQ(emitted, (std::vector<int>{1024, -256}));
    // A spectrum whose type was never set, and a type-1 spectrum of 512 channels, are both
    // accepted but reach neither signal. The count therefore stays at the two recorded above.
    auto kind0 = std::make_shared<Spectrum>(QVector<int>(1024), 0, 0, 0, 0, 0.0f);
    auto odd = std::make_shared<Spectrum>(QVector<int>(512), 0, 0, 0, 0, 0.0f);
    odd->setType(1);
    for (QVariant v : {QVariant::fromValue(kind0), QVariant::fromValue(odd)})
        EXPECT_TRUE(m38.receiveData(v));
    EXPECT_EQ(emitted.size(), 2u);
}

// Each of the four decoders posts one type-20 event for a frame of its exact size, and none for a
// frame one byte shorter. receiveData emits the matching signal yet returns false.
TEST(M58Classes, EventsBecomeTheirSignals)
{
    M58Protocol m58;
    std::vector<std::string> emitted;
    QObject::connect(&m58, &M58Protocol::statusData, [&](std::shared_ptr<M58_status> s) {
        emitted.push_back("status " + velox_test::hexOf(s->bytes, 2) + " " + std::to_string(sizeof *s));
    });
    QObject::connect(&m58, &M58Protocol::spectraData, [&](std::shared_ptr<M58_spectra>) { emitted.push_back("spectra"); });
    QObject::connect(&m58, &M58Protocol::spectrumData, [&](std::shared_ptr<M58_spectrum>) { emitted.push_back("spectrum"); });
    QObject::connect(&m58, &M58Protocol::identifyResultsData,
                     [&](std::shared_ptr<M58_identify_results>) { emitted.push_back("identify"); });
    const struct {
        MXX_decoder decoder;
        unsigned id;
        size_t size;
    } events[] = {
        {detail::M58StatusEvent, 10001, 1132},
        {detail::M58SpectraEvent, 10005, 18960},
        {detail::M58SpectrumEvent, 10002, 3792},
        {detail::M58IdentifyResultsEvent, 10009, 1383},
    };
    for (const auto &e : events) {
        Bytes data(e.size, 0);
        data[0] = 0xab;
        // The second byte is the low byte of the id: 10001 is 0x2711, so the status event checks
        // "ab11".
        data[1] = uint8_t(e.id);
        Posted p = decode(e.decoder, e.id, data);
        ASSERT_EQ(p.types, std::vector<int>{20}) << e.id;
        EXPECT_FALSE(m58.receiveData(p.payloads[0]));
        data.pop_back();
        EXPECT_TRUE(decode(e.decoder, e.id, data).types.empty()) << e.id; // too short
    }
    // The status struct is checked to be as large as its 1132-byte frame.
    EXPECT_EQ(emitted, (std::vector<std::string>{"status ab11 1132", "spectra", "spectrum", "identify"}));
}

namespace {

struct MessageCase {
    const char *what;
    int32_t length;
    // Written to the frame just after the four-byte signed length.
    std::string text; // bytes after the length field
    std::string message;
};

} // namespace

// Every case posts one type-254 event and is accepted by receiveData. The cases differ only in how
// the length field cuts the text.
TEST(TextChannelClass, EventsBecomeMessages)
{
    const std::string big(5000, 'x');
    const MessageCase cases[] = {
        {"five letters", 5, "hello", "hello"},
        {"text ends at its zero", -1, std::string("hi\0there", 8), "hi"},
        {"empty", 0, "", ""},
        {"length beyond the text field", 10000, big, std::string(4092, 'x')},
        {"length beyond the frame", 50, "short", std::string("short") + std::string(45, '\0')},
        {"other negative length", -7, "abc", ""},
        {"UTF-8", 6, "\xc3\xa4\xc3\xb6\xc3\xbc", "\xc3\xa4\xc3\xb6\xc3\xbc"},
    };
    MCHProtocol mch;
    for (const MessageCase &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data(4 + c.text.size(), 0);
        put32(data, 0, uint32_t(c.length));
        std::memcpy(data.data() + 4, c.text.data(), c.text.size());
        Posted p = decode(detail::MCHEventMessage, MCH_FRAME_ID, data);
        ASSERT_EQ(p.types, std::vector<int>{254});
        // The preset text shows whether the signal fired at all. This matters for the case that
        // expects an empty message.
        QString got = "unset";
        auto link = QObject::connect(&mch, &MCHProtocol::message, [&](const QString &m) { got = m; });
        EXPECT_TRUE(mch.receiveData(p.payloads[0]));
        // Each case disconnects its handler, so a later case cannot write into this case's got.
        QObject::disconnect(link);
        EXPECT_EQ(got.toUtf8().toStdString(), c.message);
    }
    // Two bytes cannot hold the four-byte length, so nothing is posted.
    EXPECT_TRUE(decode(detail::MCHEventMessage, MCH_FRAME_ID, Bytes{1, 0}).types.empty());
    QVariant other(1);
    EXPECT_FALSE(mch.receiveData(other));
}

TEST(LogInstrumentClass, StaticTablesAndGuards)
{
    EXPECT_EQ(M18Protocol::getModelName(16), "PV-53");
    EXPECT_EQ(M18Protocol::getModelName(5), "");
    // Model 3 has both features and model 4 lacks at least one of the three. An empty mask is
    // true, as shown for model 8.
    EXPECT_TRUE(M18Protocol::modelHasFeature(3, M18Protocol::Feat01 | M18Protocol::Feat20));
    EXPECT_FALSE(M18Protocol::modelHasFeature(4, M18Protocol::Feat01 | M18Protocol::Feat02 | M18Protocol::Feat08));
    EXPECT_TRUE(M18Protocol::modelHasFeature(8, {}));
    M18Protocol m18; // unbound: no connection, nothing sent
    int used = 0;
    unsigned char map[4];
    // A null map and a capacity of 2045 are both refused. The emulator test shows 2044 is
    // accepted.
    EXPECT_FALSE(m18.memoryUsage(used, nullptr, 4));
    EXPECT_FALSE(m18.memoryUsage(used, map, 2045));
    unsigned char lib[65] = {};
    // 65 bytes is one more than the 64 the library write accepts.
    EXPECT_FALSE(m18.writeNucLib(0, 65, lib));
    EXPECT_EQ(m18.type(), 4);
}

namespace {

// Identifies the peer with MXX_test_letter, using type 254 and the letter 'H'.
int anyLetter(int id, const MXX_frame *frame, int *type, int) { return MXX_test_letter(id, frame, type, 254, 'H', 0); }
// Probes by sending command 8007 with no payload.
int serialProbe(int id, int) { return MXX_send_cmd(id, 8007, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 100, 0); }
int m16Probe(int id, int) { return M16_probe(id); }

// A bound protocol on a connection to the emulator playing a model.
template <typename P> struct Bound : velox_test::ModelLink {
    // The base link is built first, so id is ready in the body. The protocol is bound only when
    // the link came up, and each test asserts ok before using it.
    Bound(const char *model, MXX_probe_fn probe, MXX_test_fn test, int device_type, std::vector<std::string> args)
        : ModelLink(model, probe, test, device_type, std::move(args))
    {
        if (ok)
            protocol.bind(id, nullptr);
    }
    P protocol;
};

} // namespace

TEST(MeterClasses, M16StartStopsFirstAndGivesUpWhenTheStopFails)
{
    // The emulator refuses the first 1026 once.
    Bound<M16Protocol> m16("m16", m16Probe, M16_test_probe, 2, {"--fault", "refuse:1026:1"});
    ASSERT_TRUE(m16.ok);
    // The refused stop makes the first start fail without sending 1019. The second start sends the
    // stop again and then one start.
    EXPECT_FALSE(m16.protocol.startMeas(7));
    EXPECT_TRUE(m16.protocol.startMeas(7));
    // The refused stop, then the stop and the start: one start only.
    velox_test::waitFor([&] { return m16.emu->received(1026).size() >= 2 && !m16.emu->received(1019).empty(); });
    EXPECT_EQ(m16.emu->received(1026).size(), 2u);
    // A start with 7 goes out as 16 bits, low byte first.
    EXPECT_EQ(m16.emu->received(1019), std::vector<std::string>{"0700"});
    EXPECT_EQ(m16.protocol.getFWVersion(), "M16V1.07");
    EXPECT_TRUE(m16.protocol.setGainADC0(0x12345));
    velox_test::waitFor([&] { return !m16.emu->received(1006).empty(); });
    // Only the low 16 bits of 0x12345 are sent, low byte first: 0x2345 becomes "4523".
    EXPECT_EQ(m16.emu->received(1006), std::vector<std::string>{"4523"});
    int hv = 1000, off = 500, gain = 4000, changed = -1;
    // Equal peak channels (300, 300) make the calibration fail, and changed keeps its -1.
    EXPECT_FALSE(m16.protocol.energyCalib(100, 600, 300, 300, 1215, 500, 4000, hv, off, gain, changed));
    EXPECT_EQ(changed, -1);
    EXPECT_TRUE(m16.protocol.energyCalib(100, 600, 101, 606, 1215, 500, 4000, hv, off, gain, changed));
    EXPECT_EQ(gain, 2703);
}

TEST(M58Classes, DeleteRecordAndDownloadThroughTheClass)
{
    Bound<M58Protocol> m58("m58", serialProbe, M58_test_probe, 20, {"--tx-bytes", "100"});
    ASSERT_TRUE(m58.ok);
    // The third number, 70000, is cut to 16 bits: 70000 - 65536 = 4464 = 0x1170, sent as "7011".
    EXPECT_TRUE(m58.protocol.deleteRecord(1, 2, 70000, 3));
    velox_test::waitFor([&] { return !m58.emu->received(8220).empty(); });
    EXPECT_EQ(m58.emu->received(8220), std::vector<std::string>{"010000000200000070110300"});
    std::vector<char> buffer(200, 0);
    int out1 = 0, out2 = 0, out3 = 0, total = -1;
    // The emulator holds 100 bytes, so the total and out3 both report 100.
    EXPECT_TRUE(m58.protocol.txBuffDownload(1, 2, 3, 4, 5, 6, &out1, &out2, &out3, buffer.data(), 200, &total));
    EXPECT_EQ(total, 100);
    EXPECT_EQ(out3, 100);
    // A capacity of 99 cannot take the 100 bytes, so the download fails.
    EXPECT_FALSE(m58.protocol.txBuffDownload(1, 2, 3, 4, 5, 6, &out1, &out2, &out3, buffer.data(), 99, &total));
}

TEST(TextChannelClass, SendMessage)
{
    Bound<MCHProtocol> mch("mch", serialProbe, anyLetter, 254, {});
    ASSERT_TRUE(mch.ok);
    // An empty text returns false and sends no frame.
    EXPECT_FALSE(mch.protocol.sendMessage(""));
    EXPECT_TRUE(mch.protocol.sendMessage("abc"));
    EXPECT_TRUE(mch.protocol.sendMessage(QString(5000, QChar('y'))));
    velox_test::waitFor([&] { return mch.emu->received(MCH_FRAME_ID).size() >= 2; });
    const auto rx = mch.emu->received(MCH_FRAME_ID);
    ASSERT_EQ(rx.size(), 2u); // the empty text sent nothing
    EXPECT_EQ(rx[0], "03000000616263");
    EXPECT_EQ(rx[1].size(), size_t(2 * 4096));
    // 5000 characters are cut to 4092, so the frame is 4 + 4092 = 4096 bytes. 4092 is 0x0ffc, sent
    // as "fc0f0000".
    EXPECT_EQ(rx[1].substr(0, 8), "fc0f0000"); // 4092
    MCHProtocol unbound;
    // A protocol that was never bound fails instead of sending.
    EXPECT_FALSE(unbound.sendMessage("abc"));
}
