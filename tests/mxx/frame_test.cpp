// Frame encoder and parser: golden bytes written by hand from the frame
// table, and a table of byte streams with the frames they must yield.
#include "mxx/mxx_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reads pairs of hex digits and skips spaces. A lone final digit is ignored because the loop needs
// two characters left.
Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The output is shrunk to the frame's length, or emptied when the build is refused, so a refusal
// never equals any golden bytes.
Bytes build(unsigned id, unsigned word, const Bytes &data, unsigned status = 0)
{
    Bytes out(MXX_MAX_FRAME);
    int n = MXX_frame_build(out.data(), int(out.size()), id, word, status, data.data(), int(data.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

struct Golden {
    const char *what;
    unsigned id, word;
    Bytes data;
    const char *bytes;
};

TEST(MxxFrameBuild, GoldenVectors)
{
    // From these bytes the layout is: "KVEL", then the id little-endian (8007 gives 47 1f), then a
    // length equal to data size plus one, then the word (100 gives 64 00), then a status byte.
    // Next comes a header check that is the XOR of those 11 bytes (0x4c in the first row), then
    // the data, then a data check that is the XOR of the data bytes (02^80^3f = bd).
    const Golden cases[] = {
        {"serial request to unit 1", 8007, 1, {}, "4b 56 45 4c 47 1f 01 00 01 00 00 4c 00"},
        {"serial request, time-out 100", 8007, 100, {}, "4b 56 45 4c 47 1f 01 00 64 00 00 29 00"},
        {"legacy probe 1109", 1109, 1000, {}, "4b 56 45 4c 55 04 01 00 e8 03 00 af 00"},
        {"legacy probe 1001", 1001, 1000, {}, "4b 56 45 4c e9 03 01 00 e8 03 00 14 00"},
        {"discovery request", 8601, 3000, {}, "4b 56 45 4c 99 21 01 00 b8 0b 00 1e 00"},
        {"reset log 2 with 1.0f", 8025, 1000, hex("02 00 00 00 00 00 80 3f"),
         "4b 56 45 4c 59 1f 09 00 e8 03 00 b0 02 00 00 00 00 00 80 3f bd"},
    };
    for (const Golden &c : cases)
        EXPECT_EQ(build(c.id, c.word, c.data), hex(c.bytes)) << c.what;
}

TEST(MxxFrameBuild, RefusesWhatAFrameCannotCarry)
{
    // One byte over MXX_MAX_REQUEST is refused. The largest request fills MXX_MAX_FRAME, its data
    // plus check giving the length 65535.
    Bytes big(MXX_MAX_REQUEST + 1, 0x55);
    Bytes out(MXX_MAX_FRAME + 16);
    EXPECT_EQ(MXX_frame_build(out.data(), int(out.size()), 1, 0, 0, big.data(), MXX_MAX_REQUEST + 1), -1);
    // The largest request still fits, with its length field 65535.
    int n = MXX_frame_build(out.data(), int(out.size()), 1, 0, 0, big.data(), MXX_MAX_REQUEST);
    ASSERT_EQ(n, MXX_MAX_FRAME);
    EXPECT_EQ(out[6], 0xff);
    EXPECT_EQ(out[7], 0xff);
    // Thirteen bytes cannot hold the 12-byte header, one data byte and the data check.
    EXPECT_EQ(MXX_frame_build(out.data(), 13, 1, 0, 0, big.data(), 1), -1) << "buffer too small";
    EXPECT_EQ(MXX_frame_build(out.data(), 64, 1, 0, 0, nullptr, 4), -1) << "data missing";
    EXPECT_EQ(MXX_frame_build(out.data(), 64, 1, 0, 0, big.data(), -1), -1);
}

// ---- parser ----

struct Seen {
    unsigned id, word, status;
    Bytes data;
    bool operator==(const Seen &o) const
    {
        return id == o.id && word == o.word && status == o.status && data == o.data;
    }
};

// GoogleTest uses this to print a Seen in failure messages.
void PrintTo(const Seen &s, std::ostream *os) { *os << "frame " << s.id << " (" << s.data.size() << " bytes)"; }

// Checks that the reported size is the header plus the length field. The data is copied out
// because parse passes the same frame object for every frame.
void collect(const MXX_frame *frame, int size, void *context)
{
    auto *seen = static_cast<std::vector<Seen> *>(context);
    const unsigned char *d = MXX_frame_data(frame);
    EXPECT_EQ(size, MXX_HEADER_SIZE + MXX_frame_length(frame));
    seen->push_back({MXX_frame_id(frame), MXX_frame_word(frame), MXX_frame_status(frame),
                     Bytes(d, d + MXX_frame_data_size(frame))});
}

// One parser state and one frame are kept across all chunks, so a frame split over chunks is put
// back together. An empty chunk is an event that brings no bytes.
std::vector<Seen> parse(const std::vector<Bytes> &chunks)
{
    MXX_parser parser{};
    auto frame = std::make_unique<MXX_frame>();
    std::vector<Seen> seen;
    for (const Bytes &c : chunks)
        MXX_parse(&parser, frame.get(), c.data(), int(c.size()), collect, &seen);
    return seen;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A header with a correct header check and the given length field.
Bytes header(unsigned id, unsigned length)
{
    // Word and status are zero, and the last byte is the XOR of the 11 bytes before it. No data or
    // data check follows.
    Bytes h = {'K', 'V', 'E', 'L', uint8_t(id), uint8_t(id >> 8), uint8_t(length), uint8_t(length >> 8), 0, 0, 0};
    unsigned char x = 0;
    for (unsigned char b : h)
        x ^= b;
    h.push_back(x);
    return h;
}

std::vector<Bytes> oneByteChunks(const Bytes &b)
{
    std::vector<Bytes> out;
    for (unsigned char c : b)
        out.push_back({c});
    return out;
}

TEST(MxxFrameParse, CaseTable)
{
    // Frame a has 8 data bytes and word 7; frame b has no data, word 3 and status 5.
    const Bytes a = build(9007, 7, hex("48 31 32 33 34 35 36 37"), 0);
    const Bytes b = build(12290, 3, {}, 5);
    const Seen sa{9007, 7, 0, hex("48 31 32 33 34 35 36 37")};
    const Seen sb{12290, 3, 5, {}};
    Bytes badHeader = a;
    // Byte 11 is the header check, so flipping one bit makes the header check fail.
    badHeader[11] ^= 0x01;
    Bytes badData = a;
    badData.back() ^= 0x01;
    // A length of 0 is below the 1 that even an empty frame carries, yet the table expects it
    // dispatched with no data as soon as the header is in.
    Bytes lenZero = header(9001, 0);
    // A length of 1 whose one byte is 0 matches the XOR of no data bytes, so it is a valid empty
    // frame; a byte of 1 fails the check.
    Bytes lenOneGood = cat({header(9002, 1), {0x00}});
    Bytes lenOneBad = cat({header(9002, 1), {0x01}});

    // A stray 'K' before a costs frame a itself. Lengths 65525 and 65535 are refused, and the
    // frame that follows is still found.
    struct Case {
        const char *what;
        std::vector<Bytes> chunks;
        std::vector<Seen> expected;
    } cases[] = {
        {"whole frame", {a}, {sa}},
        {"one byte per event", oneByteChunks(a), {sa}},
        {"split inside header and data", {Bytes(a.begin(), a.begin() + 5), Bytes(a.begin() + 5, a.begin() + 15),
                                          Bytes(a.begin() + 15, a.end())}, {sa}},
        {"two frames in one event, in order", {cat({a, b})}, {sa, sb}},
        {"junk before the sync word", {cat({hex("00 4b 56 ff 4b 56 45 00 13"), a})}, {sa}},
        {"KKVEL loses that frame", {cat({{'K'}, a, b})}, {sb}},
        {"bad header check dropped", {cat({badHeader, b})}, {sb}},
        {"bad data check dropped", {cat({badData, b})}, {sb}},
        {"length 65525 dropped, next frame found", {cat({header(9000, 65525), b})}, {sb}},
        {"length 65535 dropped", {cat({header(9000, 65535), a})}, {sa}},
        {"length 0 dispatched right after the header", {lenZero}, {{9001, 0, 0, {}}}},
        {"length 1 with check 0", {lenOneGood}, {{9002, 0, 0, {}}}},
        {"length 1 with check 1 dropped", {cat({lenOneBad, b})}, {sb}},
        {"pause mid-frame keeps the partial frame", {Bytes(a.begin(), a.begin() + 14), {}, Bytes(a.begin() + 14, a.end())},
         {sa}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.chunks), c.expected) << c.what;
}

TEST(MxxFrameParse, LargestFrameFitsTheReceiveFrame)
{
    // One byte short of MXX_FRAME_ROOM, so the length field, data plus check, equals
    // MXX_FRAME_ROOM.
    Bytes data(MXX_FRAME_ROOM - 1);
    // Multiplying by 7 and wrapping at 256 makes neighbouring bytes differ, so a shifted or
    // misplaced byte shows up.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    const Bytes f = build(9000, 0, data);
    auto seen = parse({f});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data, data);
}

TEST(MxxFrameParse, RecordViewNeedsTheWholeRecord)
{
    MXX_parser parser{};
    auto frame = std::make_unique<MXX_frame>();
    std::vector<Seen> seen;
    const Bytes f = build(9000, 0, Bytes(6, 0xaa));
    MXX_parse(&parser, frame.get(), f.data(), int(f.size()), collect, &seen);
    ASSERT_EQ(seen.size(), 1u);
    // The frame holds 6 data bytes, so a 6-byte record view is given and a 7-byte one is refused
    // with nullptr.
    EXPECT_NE(MXX_frame_record(frame.get(), 6), nullptr);
    EXPECT_EQ(MXX_frame_record(frame.get(), 7), nullptr) << "a short event frame gives no record";
}

} // namespace
