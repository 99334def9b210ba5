// The M23 file transfer against the emulator's file store and data buffer:
// the requests on the wire, chunking by the device's and the caller's
// limits, short answers, a buffer smaller than the data, empty files and
// commits, and failures that leave the stored file as it was.
#include "protocols/files/m23_comm.h"
#include "protocols/files/m26_comm.h"
#include "tests/protocols/files_link.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using files_test::FilesLink;
using files_test::pattern;

namespace {

// Hex text for n zero bytes, two characters per byte: zeros(18) is 36 characters. The expected
// requests are written as hex, so this pads fixed fields.
std::string zeros(int n) { return std::string(size_t(n) * 2, '0'); }

using Chunks = files_test::Pieces;

// Pieces the emulator logged for one command id. The cases read them as {offset, length} pairs, as
// in {100, 92}.
Chunks chunks(const FilesLink &link, unsigned id) { return files_test::pieces(link, id); }

// Writes the whole vector at arguments 0, 0 with time-out 1000, and returns M23_file_write's code
// unchanged. The default chunk limit of 65535 leaves only the device and its buffer to split the
// data.
int writeFile(const FilesLink &link, const char *name, const std::vector<unsigned char> &data,
              uint32_t maxChunk = 65535, uint32_t *out = nullptr)
{
    return M23_file_write(link.id, name, data.data(), uint32_t(data.size()), 0, 0, maxChunk, out, 1000, 1);
}

} // namespace

TEST(M23Transfer, FileOperationRequestsCarryNameAndArgumentsAsLaidOut)
{
    FilesLink link("m26", M26_test_probe, {});
    ASSERT_TRUE(link.ok);
    // Each expected request is 44 bytes: the operation word 3, a 21-byte name field zero-padded, 3
    // zero bytes, arg1 and arg2 little-endian (0x11223344 goes as 44332211), and 8 zero bytes. For
    // "abc" that is 4 + 3 + 18 + 3 + 4 + 4 + 8.
    struct Case {
        const char *name;
        uint32_t arg1, arg2;
        std::string request; // written by hand
    } cases[] = {
        {"abc", 0x11223344, 5,
         "03000000" "616263" + zeros(18) + "000000" "44332211" "05000000" + zeros(8)},
        // 25 characters: the first 21, no terminating zero.
        {"abcdefghijklmnopqrstuvwxy", 0, 0xffffffff,
         "03000000" "6162636465666768696a6b6c6d6e6f7071727374" "75" "000000" "00000000" "ffffffff" + zeros(8)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the mark so that received() below sees only this case's requests, not the
        // previous case's.
        link.setMark();
        unsigned char buf[16];
        // 99 is a sentinel. A failed open must still set the count to 0.
        uint32_t got = 99;
        // No such file: the open's status (2) comes back, nothing is read.
        EXPECT_EQ(M23_file_read(link.id, c.name, buf, sizeof buf, c.arg1, c.arg2, 65535, &got, 1000, 1), 2);
        EXPECT_EQ(got, 0u);
        // The emulator's log can lag behind the call's return, so wait for the request before
        // comparing it.
        ASSERT_TRUE(velox_test::waitFor([&] { return !link.received(8402).empty(); }));
        EXPECT_EQ(link.received(8402), std::vector<std::string>{c.request});
        EXPECT_TRUE(link.received(8404).empty());
    }
    // Buffer information: operation 1, no name, no arguments; and its words.
    link.setMark();
    // The emulator's buffer information gives 65536 as the size and 0x5eed as the second word.
    uint32_t size = 0, second = 0;
    EXPECT_EQ(M23_data_buff_info(link.id, &size, &second), 0);
    EXPECT_EQ(link.receivedAtLeast(8402, 1), std::vector<std::string>{"01000000" + zeros(40)});
    EXPECT_EQ(size, 65536u);
    EXPECT_EQ(second, 0x5eedu);
    // The word of each operation carries its time-out.
    EXPECT_EQ(link.emu->words(8402, link.mark), std::vector<unsigned>{250});
    // 7 is a sentinel. A missing name must return -1 and also zero the output.
    uint32_t info = 7;
    link.setMark();
    EXPECT_EQ(M23_file_info(link.id, "etc/params", &info, 0), 0);
    EXPECT_EQ(info, 192u);
    // Called only for its wait: the word of the request can be read once the request is logged.
    link.receivedAtLeast(8402, 1);
    EXPECT_EQ(link.emu->words(8402, link.mark), std::vector<unsigned>{5500});
    EXPECT_EQ(M23_file_info(link.id, "no/such", &info, 1), -1);
    EXPECT_EQ(info, 0u);
}

// One read case. The file holds stored bytes of pattern 3, and the read asks for len bytes under
// the caller's max_chunk. The case expects got bytes back and the listed 8404 requests.
struct ReadCase {
    const char *what;
    std::vector<std::string> args; // emulator options
    uint32_t stored;                // bytes written to the file first
    uint32_t len;                   // bytes asked
    uint32_t max_chunk;
    uint32_t got;
    Chunks requests;                // 8404 requests
};

// Lets gtest name a failing case by its text instead of dumping the struct's bytes.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.what; }

class M23Read : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(M23Read, ReadsWhatTheFileAndTheCallerAllowInChunks)
{
    const ReadCase &c = GetParam();
    FilesLink link("m26", M26_test_probe, c.args);
    ASSERT_TRUE(link.ok);
    const auto stored = pattern(c.stored, 3);
    ASSERT_EQ(writeFile(link, "tmp/file", stored), 0);
    link.setMark();
    // Sixteen guard bytes of 0xee sit past the caller's length. If the byte at len changes, the
    // read wrote beyond what it was allowed.
    std::vector<unsigned char> buf(c.len + 16, 0xee);
    // 12345 is a sentinel, so a read that never sets the count fails the check.
    uint32_t got = 12345;
    ASSERT_EQ(M23_file_read(link.id, "tmp/file", buf.data(), c.len, 0, 0, c.max_chunk, &got, 1000, 1), 0);
    EXPECT_EQ(got, c.got);
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + c.got, buf.begin()));
    EXPECT_EQ(buf[c.len], 0xee) << "written past the caller's length";
    ASSERT_TRUE(velox_test::waitFor([&] { return chunks(link, 8404).size() >= c.requests.size(); }));
    EXPECT_EQ(chunks(link, 8404), c.requests);
}

// Short answers: the emulator gives 100 of the 192 asked, so the next request asks from 100 for
// 192 - 100 = 92. Device limit: 80 is below the caller's 100, giving 80, 80, then 192 - 160 = 32.
// Test names come from each case's text.
INSTANTIATE_TEST_SUITE_P(
    Cases, M23Read,
    ::testing::Values(ReadCase{"EmptyFileSendsNoChunk", {}, 0, 100, 65535, 0, {}},
                      ReadCase{"LongerRoomReadsTheFile", {}, 192, 500, 65535, 192, {{0, 192}}},
                      ReadCase{"ShorterRoomReadsTheRoom", {}, 192, 50, 65535, 50, {{0, 50}}},
                      ReadCase{"ShortAnswersAskAgainFromTheNewOffset", {"--short-read", "100"}, 192, 192, 65535,
                               192, {{0, 192}, {100, 92}}},
                      ReadCase{"CallersLimitSizesEveryChunk", {}, 192, 192, 64, 192, {{0, 64}, {64, 64}, {128, 64}}},
                      ReadCase{"DevicesLimitSizesEveryChunk", {"--read-chunk", "80"}, 192, 192, 100, 192,
                               {{0, 80}, {80, 80}, {160, 32}}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(M23Write, ChunksCommitAndWhatTheBufferHolds)
{
    // Short accepts: the 250-byte chunk is taken only up to 100, so 150 goes again from 100, and
    // again only 100 of it is taken, leaving 50 from 200. Buffer size 1000: of 1500 bytes, one
    // full-buffer chunk is sent and 1000 committed.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        uint32_t len, max_chunk;
        Chunks requests;   // 8403 headers
        size_t committed;  // bytes the file holds afterwards
    } cases[] = {
        {"EmptyWriteStillCommits", {}, 0, 65535, {}, 0},
        {"CallersLimit", {}, 250, 100, {{0, 100}, {100, 100}, {200, 50}}, 250},
        {"DevicesLimit", {"--write-chunk", "120"}, 250, 65535, {{0, 120}, {120, 120}, {240, 10}}, 250},
        {"ShortAcceptsResendTheRest", {"--short-write", "100"}, 250, 65535, {{0, 250}, {100, 150}, {200, 50}}, 250},
        {"LargerThanTheBufferSendsTheBufferFull", {"--buffer-size", "1000"}, 1500, 65535, {{0, 1000}}, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FilesLink link("m26", M26_test_probe, c.args);
        ASSERT_TRUE(link.ok);
        const auto data = pattern(c.len, 9);
        uint32_t out = 77;
        // 77 is a sentinel. The output must become the committed length, 0 included.
        ASSERT_EQ(writeFile(link, "tmp/w", data, c.max_chunk, &out), 0);
        EXPECT_EQ(out, c.committed); // the emulator's commit hands back the bytes stored
        ASSERT_TRUE(velox_test::waitFor([&] { return link.lines("commit").size() == 1; }));
        EXPECT_EQ(link.lines("commit")[0], "commit tmp/w 0 0 len=" + std::to_string(c.committed));
        EXPECT_EQ(chunks(link, 8403), c.requests);
        // Operation 1 first, the commit (operation 4 with the name) last.
        const auto ops = link.receivedAtLeast(8402, 2);
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[0].substr(0, 8), "01000000");
        EXPECT_EQ(ops[1].substr(0, 14), "04000000" "746d70");
        // One byte more than was written, so the count shows what the file holds rather than
        // hitting the room's limit.
        std::vector<unsigned char> back(c.len + 1, 0);
        uint32_t got = 0;
        ASSERT_EQ(M23_file_read(link.id, "tmp/w", back.data(), uint32_t(back.size()), 0, 0, 65535, &got, 1000, 1), 0);
        ASSERT_EQ(got, c.committed);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + long(c.committed), back.begin()));
        EXPECT_TRUE(link.lines("interleave").empty());
    }
}

// The new write sends chunks of 256 and the second one fails. The call must return M23_E_TRANSFER,
// send no commit and leave the earlier 200 bytes intact.
TEST(M23Write, FailedChunkLeavesTheFileAsItWas)
{
    FilesLink link("m26", M26_test_probe, {"--write-chunk", "256", "--fail-write-chunk", "2"});
    ASSERT_TRUE(link.ok);
    const auto old = pattern(200, 1);
    ASSERT_EQ(writeFile(link, "tmp/f", old), 0);
    link.setMark();
    const auto fresh = pattern(1000, 2);
    EXPECT_EQ(writeFile(link, "tmp/f", fresh), M23_E_TRANSFER);
    ASSERT_TRUE(velox_test::waitFor([&] { return !link.lines("chunk 2 fails").empty(); }));
    // Two chunks sent, no commit.
    EXPECT_EQ(link.receivedAtLeast(8403, 2).size(), 2u);
    // The only operation after the mark is the buffer-information request; a commit would make
    // two.
    EXPECT_EQ(link.received(8402).size(), 1u);
    EXPECT_TRUE(link.lines("commit").empty());
    std::vector<unsigned char> back(1000, 0);
    uint32_t got = 0;
    ASSERT_EQ(M23_file_read(link.id, "tmp/f", back.data(), 1000, 0, 0, 65535, &got, 1000, 1), 0);
    ASSERT_EQ(got, 200u);
    EXPECT_TRUE(std::equal(old.begin(), old.end(), back.begin()));
}

// A refused or unanswered 8402 fails as M23_E_OPERATION, both for the read's open and for the
// write's buffer information. Failures on 8403 or 8404 give M23_E_TRANSFER. The count starts at 5
// and must end at 0 every time.
TEST(M23Transfer, RefusalsAndFailuresGiveTheirCodes)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool write;
        int result;
    } cases[] = {
        {"OpenRefused", {"--fault", "refuse:8402:1"}, false, M23_E_OPERATION},
        {"BufferInfoRefused", {"--fault", "refuse:8402:1"}, true, M23_E_OPERATION},
        {"OpenUnanswered", {"--fault", "silent:8402:0"}, false, M23_E_OPERATION},
        {"ReadChunkRefused", {"--fault", "refuse:8404:1"}, false, M23_E_TRANSFER},
        {"WriteChunkRefused", {"--fault", "refuse:8403:1"}, true, M23_E_TRANSFER},
        {"ReadChunkUnanswered", {"--fault", "silent:8404:0"}, false, M23_E_TRANSFER},
        {"ReadChunkDeliversNothing", {"--fail-read-chunk", "2", "--read-chunk", "64"}, false, M23_E_TRANSFER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FilesLink link("m26", M26_test_probe, c.args);
        ASSERT_TRUE(link.ok);
        std::vector<unsigned char> buf(192, 0);
        uint32_t n = 5;
        const int rc = c.write ? writeFile(link, "etc/params", buf, 65535, &n)
                               : M23_file_read(link.id, "etc/params", buf.data(), 192, 0, 0, 65535, &n, 300, 1);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(n, 0u);
    }
}

TEST(M23Transfer, WholeFileBackAndForthOverThePseudoTerminal)
{
    // Chunk limits of 30000 on both sides split 50000 bytes into two reads: {0, 30000}, then
    // {30000, 20000}.
    FilesLink link("m26", M26_test_probe, {"--write-chunk", "30000", "--read-chunk", "30000"}, false, true);
    ASSERT_TRUE(link.ok);
    const auto data = pattern(50000, 7);
    ASSERT_EQ(writeFile(link, "tmp/big", data), 0);
    std::vector<unsigned char> back(50000, 0);
    uint32_t got = 0;
    ASSERT_EQ(M23_file_read(link.id, "tmp/big", back.data(), 50000, 0, 0, 65535, &got, 2000, 1), 0);
    EXPECT_EQ(got, 50000u);
    EXPECT_EQ(back, data);
    // Called only to wait until both read requests are logged.
    link.receivedAtLeast(8404, 2);
    EXPECT_EQ(chunks(link, 8404), (Chunks{{0, 30000}, {30000, 20000}}));
}
