// The members' spectrum events decoded from data laid out by hand at the
// offsets the members' event layouts give.
#include "protocols/handheld/member_spectrum.h"
#include "protocols/handheld/member_spectrum_qt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Event data written field by field, little-endian.
struct Data {
    std::vector<unsigned char> b;
    explicit Data(size_t n) : b(n, 0) {}
    // Writes the low `bytes` bytes of v starting at `at`, least significant first, so put(2,
    // 0x1234, 2) sets b[2] = 0x34 and b[3] = 0x12. b.at throws std::out_of_range when a field runs
    // past the buffer, so a layout sized too small fails the test instead of writing outside it.
    Data &put(size_t at, uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            b.at(at + size_t(i)) = uint8_t(v >> (8 * i));
        return *this;
    }
    Data &u16(size_t at, uint16_t v) { return put(at, v, 2); }
    Data &u32(size_t at, uint32_t v) { return put(at, v, 4); }
    Data &u64(size_t at, uint64_t v) { return put(at, v, 8); }
    // The float's bit pattern is copied through memcpy and stored like any other 32-bit field, so
    // the decoder has to read those bytes back as a float, not as an integer.
    Data &f32(size_t at, float f)
    {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u32(at, u);
    }
};

// M30's layout as the members send it: kind, n counts of value 9 + i.
Data memberEvent(uint16_t kind, uint32_t n, size_t counts_sent)
{
    // 126 header bytes and then 4 bytes per count actually sent. counts_sent is kept separate from
    // n, the count the header claims, so that cases can send fewer counts than claimed or claim
    // more than 1024.
    Data d(126 + 4 * counts_sent);
    // Kind at 0 and the claimed count at 2. The 815 at 6 is expected back as fwhm 8.15, and the
    // sequence number is at 8.
    d.u16(0, kind).u32(2, n).u16(6, 815).u16(8, 77);
    d.f32(14, 1.5f).u32(20, 11).u32(24, 12).f32(28, 7.0f);
    // The calibration result is stored as the 32-bit two's complement of -14, so the expected -14
    // shows the field is read as signed. The samples are at 52 and 56 and the finished flag is at
    // 104.
    d.u32(44, 13).u32(48, uint32_t(-14)).u32(52, 15).u32(56, 16).u32(104, 1);
    // Both 64-bit times have a nonzero upper half, so reading only their low 32 bits would give 1
    // and 2 instead. The total of 60000 is too large for a signed 16-bit read.
    d.u64(108, 0x100000001ull).u64(116, 0x200000002ull).u16(124, 60000);
    // The counts run 9, 10, 11 and so on, so the last one sent is 9 + counts_sent - 1, for example
    // 1032 when 1024 are sent.
    for (size_t i = 0; i < counts_sent; ++i)
        d.u32(126 + 4 * i, uint32_t(9 + i));
    return d;
}

} // namespace

// Kinds map to types as the cases give them: 1 to 1, 2 to 4, 4 to 2 and 6 to 6, while kind 9
// leaves type_set false. The number of counts kept is the smallest of the claimed count, the
// counts present and 1024. For example, a claim of 5000 with 1100 sent keeps 1024. Only M34 zeroes
// the last count it keeps.
TEST(MemberSpectrum, M34AndM36ReadM30sLayoutWithTheFloatsSwapped)
{
    using Decode = int (*)(const unsigned char *, int, handheld_spectrum *);
    struct Case {
        const char *what;
        Decode decode;
        Data data;
        bool type_set;
        unsigned type;
        size_t counts;
        int last;          // the last count taken
    } cases[] = {
        {"M34 kind 4, 1024 channels: the last one cleared", M34_spectrum_decode, memberEvent(4, 1024, 1024), true,
         2, 1024, 0},
        {"M36 kind 4: the last channel kept", M36_spectrum_decode, memberEvent(4, 1024, 1024), true, 2, 1024,
         9 + 1023},
        {"M56 as M36", M56_spectrum_decode, memberEvent(1, 3, 3), true, 1, 3, 11},
        {"M34 kind 2 is type 4", M34_spectrum_decode, memberEvent(2, 2, 2), true, 4, 2, 0},
        {"M36 kind 9 leaves the type unset", M36_spectrum_decode, memberEvent(9, 2, 2), false, 0, 2, 10},
        {"M34 no channels", M34_spectrum_decode, memberEvent(1, 0, 0), true, 1, 0, -1},
        {"a count above 1024 is cut there", M36_spectrum_decode, memberEvent(1, 5000, 1100), true, 1, 1024,
         9 + 1023},
        {"counts past the data are not read", M34_spectrum_decode, memberEvent(6, 1024, 10), true, 6, 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        handheld_spectrum s;
        // Decoders return 0 on success. ASSERT ends this case before s is read if decoding failed.
        ASSERT_EQ(c.decode(c.data.b.data(), int(c.data.b.size()), &s), 0);
        EXPECT_EQ(s.type_set, c.type_set);
        EXPECT_EQ(s.type, c.type);
        // Asserted before front() and back() are called, which would be undefined on an empty
        // vector. The "no channels" case relies on skipping them, and its last value of -1 is
        // never compared.
        ASSERT_EQ(s.counts.size(), c.counts);
        if (c.counts > 0) {
            EXPECT_EQ(s.counts.back(), c.last);
            EXPECT_EQ(s.counts.front(), c.counts == 1 ? c.last : 9);
        }
        // memberEvent writes the same header fields for every case, so these expectations do not
        // vary from row to row.
        EXPECT_FLOAT_EQ(s.dose, 1.5f);
        EXPECT_FLOAT_EQ(s.dr_sum, 7.0f);
        EXPECT_FLOAT_EQ(s.fwhm, 8.15f);
        EXPECT_EQ(s.sequence, 77u);
        EXPECT_EQ(s.geiger_total, 11);
        EXPECT_EQ(s.neutrons_total, 12);
        EXPECT_EQ(s.cs_calib_status, 13);
        EXPECT_EQ(s.cs_calib_result, -14);
        EXPECT_TRUE(s.has_samples);
        EXPECT_EQ(s.act_sample, 15);
        EXPECT_EQ(s.total_samples, 16);
        EXPECT_EQ(s.finished, 1);
        EXPECT_EQ(s.clock_time_ms, 0x100000001ull);
        EXPECT_EQ(s.live_time_ms, 0x200000002ull);
        EXPECT_EQ(s.total, 60000u);
        // This layout carries no accumulated total. Only M28's event 10008 sets has_acc_total.
        EXPECT_FALSE(s.has_acc_total);
    }
}

TEST(MemberSpectrum, M28HasItsOwnLayout)
{
    // M28's header is 228 bytes, and here two counts follow it. The count at offset 0 is a u32
    // with no kind field in front of it, and the other fields sit at offsets unlike M30's.
    Data d(228 + 8);
    d.u32(0, 2).u16(4, 815).u16(6, 3).u32(8, 123456).f32(12, 1.0f);
    d.u32(18, 21).u32(22, 22).f32(26, 4.25f).u32(42, 23).u32(46, 24);
    d.u32(110, 5000).u32(114, 4900).u32(164, 70000);
    d.u32(228, 5).u32(232, 7);
    // The event id chooses the type: 10002 gives 1 and 10008 gives 2. Only 10008 reports the
    // accumulated total from offset 8, and 10002 leaves it at 0.
    for (unsigned id : {10002u, 10008u}) {
        SCOPED_TRACE(id);
        handheld_spectrum s;
        ASSERT_EQ(M28_spectrum_decode(d.b.data(), int(d.b.size()), id, &s), 0);
        EXPECT_EQ(s.counts, (std::vector<int>{5, 7}));
        EXPECT_TRUE(s.type_set);
        EXPECT_EQ(s.type, id == 10002 ? 1u : 2u);
        EXPECT_EQ(s.has_acc_total, id == 10008);
        EXPECT_EQ(s.acc_total, id == 10008 ? 123456u : 0u);
        EXPECT_FLOAT_EQ(s.dose, 1.0f);
        EXPECT_FLOAT_EQ(s.dr_sum, 4.25f);
        EXPECT_FLOAT_EQ(s.fwhm, 8.15f);
        EXPECT_EQ(s.sequence, 3u);
        EXPECT_EQ(s.geiger_total, 21);
        EXPECT_EQ(s.neutrons_total, 22);
        EXPECT_EQ(s.cs_calib_status, 23);
        EXPECT_EQ(s.cs_calib_result, 24);
        EXPECT_EQ(s.clock_time_ms, 5000u);
        EXPECT_EQ(s.live_time_ms, 4900u);
        EXPECT_EQ(s.total, 70000u);
        EXPECT_FALSE(s.has_samples);
        // -1 marks that the event had no kind field to decode.
        EXPECT_EQ(s.kind, -1);
    }
    // The last channel stays: only M34 clears it.
    handheld_spectrum s;
    // The header now claims 3 counts while only 2 follow. channels_sent keeps the claimed 3,
    // counts holds the 2 present, and neither one is zeroed.
    d.u32(0, 3); // one count more than arrived
    ASSERT_EQ(M28_spectrum_decode(d.b.data(), int(d.b.size()), 10002, &s), 0);
    EXPECT_EQ(s.channels_sent, 3u);
    EXPECT_EQ(s.counts, (std::vector<int>{5, 7}));
}

TEST(MemberSpectrum, DataEndingBeforeTheCountsIsRefused)
{
    // 227 is one byte short of M28's 228-byte header. 125 is one short of the 126 bytes M34 needs.
    const std::vector<unsigned char> header(227, 0);
    handheld_spectrum s;
    EXPECT_EQ(M28_spectrum_decode(header.data(), 227, 10002, &s), HANDHELD_SPECTRUM_SHORT);
    EXPECT_EQ(M34_spectrum_decode(header.data(), 125, &s), HANDHELD_SPECTRUM_SHORT);
    // A null pointer is refused as short even though the length it is given is large.
    EXPECT_EQ(M36_spectrum_decode(nullptr, 4000, &s), HANDHELD_SPECTRUM_SHORT);
    // s has had no successful decode, so each refusal above has left counts empty.
    EXPECT_TRUE(s.counts.empty());
    // The zeroed header claims 0 counts, so exactly 126 bytes decode with no channels.
    EXPECT_EQ(M34_spectrum_decode(header.data(), 126, &s), 0); // the header alone: no counts
    EXPECT_TRUE(s.counts.empty());
}

TEST(MemberSpectrum, BecomesTheSpectrumTheClassesPost)
{
    handheld_spectrum s;
    const Data m34 = memberEvent(4, 3, 3);
    ASSERT_EQ(M34_spectrum_decode(m34.b.data(), int(m34.b.size()), &s), 0);
    // handheld_make_spectrum builds the Spectrum object that the classes post, from the decoded
    // fields.
    auto spectrum = handheld_make_spectrum(s);
    // M34 zeroed the third count, which was 11, and the Spectrum keeps that zero.
    EXPECT_EQ(spectrum->data(), (QVector<int>{9, 10, 0}));
    // Kind 4 decodes to type 2.
    EXPECT_EQ(spectrum->type(), 2u);
    EXPECT_FLOAT_EQ(spectrum->dose(), 1.5f);
    EXPECT_FLOAT_EQ(spectrum->dr_summ(), 7.0f);
    EXPECT_FLOAT_EQ(spectrum->fwhmCs137(), 8.15f);
    EXPECT_EQ(spectrum->liveTime(), 0x200000002ull);
    EXPECT_EQ(spectrum->clockTime(), 0x100000001ull);
    EXPECT_EQ(spectrum->totalCount(), 60000u);
    EXPECT_EQ(spectrum->sequenceNumber(), 77u);
    EXPECT_EQ(spectrum->geigerTotal(), 11);
    EXPECT_EQ(spectrum->neutronsTotal(), 12);
    EXPECT_EQ(spectrum->csCalibResult(), -14);
    EXPECT_EQ(spectrum->totalSample(), 16);
    EXPECT_EQ(spectrum->finished(), 1);

    // An unknown kind leaves the constructor's type.
    const Data unknown = memberEvent(9, 1, 1);
    ASSERT_EQ(M36_spectrum_decode(unknown.b.data(), int(unknown.b.size()), &s), 0);
    // Kind 9 leaves type_set false, so the type is whatever Spectrum's constructor sets. The
    // constructor call here gives that default to compare against.
    EXPECT_EQ(handheld_make_spectrum(s)->type(),
              Spectrum(QVector<int>{1}, 0, 0, 0, 0, 0.0f).type());

    Data m28(228 + 4);
    // One count of 5 and an accumulated total of 99 at offset 8. Under event id 10008 these give
    // type 2 and accTotalCnt 99.
    m28.u32(0, 1).u32(8, 99).u32(228, 5);
    ASSERT_EQ(M28_spectrum_decode(m28.b.data(), int(m28.b.size()), 10008, &s), 0);
    spectrum = handheld_make_spectrum(s);
    EXPECT_EQ(spectrum->type(), 2u);
    EXPECT_EQ(spectrum->accTotalCnt(), 99u);
    EXPECT_EQ(spectrum->data(), QVector<int>{5});
}
