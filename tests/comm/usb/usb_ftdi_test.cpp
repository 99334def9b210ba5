// The "USBF"/"USBS" transport against a D2XX layer in memory, and the real
// layer on a machine without converters.
#include "comm/usb_ftdi.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// detail_status is what the detail query returns for this entry, which lets one entry fail while
// the others succeed.
struct FakeConverter {
    std::string serial, description;
    FT_STATUS detail_status;
};

// Everything the fake layer knows and records.
struct FakeFt {
    // Returned by the create call after count has already been set, so a failed listing still
    // reports the number of converters.
    FT_STATUS list_status = FT_OK;
    std::vector<FakeConverter> converters;
    // Counts detail queries, so a test can check that listing stops at capacity.
    unsigned int detail_calls = 0;

    FT_STATUS open_status = FT_OK;
    // Separate statuses let a test fail exactly one configuration step.
    FT_STATUS purge_status = FT_OK, baud_status = FT_OK, chars_status = FT_OK, flow_status = FT_OK;
    // Records the order of opening and configuration calls, with the purge mask included, as in
    // "purge3".
    std::vector<std::string> calls;
    std::string opened;
    unsigned int baud = 0, flow = 0;
    // -1 means the characteristics call never happened.
    int word = -1, stop = -1, parity = -1;
    unsigned int write_timeout = 0;
    int closes = 0;

    // Guards queue, event_mask and event_fd, which the test thread and the waiting thread share.
    std::mutex lock;
    std::deque<unsigned char> queue;
    FT_STATUS status_status = FT_OK;
    unsigned int event_mask = 0;
    int event_fd = -1;
    std::vector<unsigned char> written;

    // 64 words, the 128-byte image the EEPROM tests use.
    std::array<unsigned short, 64> eeprom{};
    // Offset of the word whose read or write fails; -1 means none fails.
    int read_fail_at = -1, write_fail_at = -1;
    int erases = 0;
    int words_written = 0;

    // Appends the bytes. If the layer asked for RXCHAR notifications and gave a descriptor, it
    // writes an 8-byte value of one there to wake the waiter. Bytes fed before notification is set
    // up wake nothing.
    void feed(const std::vector<unsigned char> &bytes) {
        std::lock_guard<std::mutex> guard(lock);
        queue.insert(queue.end(), bytes.begin(), bytes.end());
        if ((event_mask & FT_EVENT_RXCHAR) && event_fd >= 0) {
            uint64_t one = 1;
            EXPECT_EQ(write(event_fd, &one, sizeof one), 8);
        }
    }
};

// Points at the running fixture's FakeFt only between SetUp and TearDown. The fake functions
// dereference it without a check.
FakeFt *ft;
int device_token;
// A non-null handle value; the fake functions ignore the handle they receive.
FT_HANDLE token() { return &device_token; }

FT_STATUS f_create(unsigned int *count) {
    *count = static_cast<unsigned int>(ft->converters.size());
    return ft->list_status;
}
FT_STATUS f_detail(unsigned int index, unsigned int *, unsigned int *, unsigned int *id, unsigned int *,
                   char *serial, char *description, FT_HANDLE *) {
    ft->detail_calls++;
    // at() throws for an index past the table. The id is the same for every entry, and the strings
    // are cut to the buffer sizes by snprintf.
    const FakeConverter &c = ft->converters.at(index);
    *id = 0x04036001;
    snprintf(serial, FT_SERIAL_SIZE, "%s", c.serial.c_str());
    snprintf(description, FT_DESCRIPTION_SIZE, "%s", c.description.c_str());
    return c.detail_status;
}
FT_STATUS f_open(const char *serial, unsigned int how, FT_HANDLE *h) {
    ft->calls.push_back("open");
    ft->opened = serial;
    // The test expects every open to pass 1 as the open mode. The handle is null when open_status
    // reports failure.
    EXPECT_EQ(how, 1u);
    *h = ft->open_status == FT_OK ? token() : nullptr;
    return ft->open_status;
}
FT_STATUS f_close(FT_HANDLE) {
    ft->closes++;
    return FT_OK;
}
FT_STATUS f_purge(FT_HANDLE, unsigned int mask) {
    ft->calls.push_back("purge" + std::to_string(mask));
    return ft->purge_status;
}
FT_STATUS f_baud(FT_HANDLE, unsigned int baud) {
    ft->calls.push_back("baud");
    ft->baud = baud;
    return ft->baud_status;
}
FT_STATUS f_chars(FT_HANDLE, unsigned char w, unsigned char s, unsigned char p) {
    ft->calls.push_back("chars");
    ft->word = w;
    ft->stop = s;
    ft->parity = p;
    return ft->chars_status;
}
FT_STATUS f_flow(FT_HANDLE, unsigned short flow, unsigned char, unsigned char) {
    ft->calls.push_back("flow");
    ft->flow = flow;
    return ft->flow_status;
}
// Only the write timeout is recorded; the read timeout is ignored.
FT_STATUS f_timeouts(FT_HANDLE, unsigned int, unsigned int w) {
    ft->write_timeout = w;
    return FT_OK;
}
FT_STATUS f_status(FT_HANDLE, unsigned int *rx, unsigned int *tx, unsigned int *ev) {
    std::lock_guard<std::mutex> guard(ft->lock);
    *rx = static_cast<unsigned int>(ft->queue.size());
    *tx = *ev = 0;
    return ft->status_status;
}
FT_STATUS f_read(FT_HANDLE, void *buffer, unsigned int count, unsigned int *got) {
    std::lock_guard<std::mutex> guard(ft->lock);
    // Never blocks: with 6 bytes queued and count 4, it hands out 4 and leaves 2; with an empty
    // queue it returns 0 bytes and FT_OK.
    unsigned int n = std::min<unsigned int>(count, static_cast<unsigned int>(ft->queue.size()));
    std::copy(ft->queue.begin(), ft->queue.begin() + n, static_cast<unsigned char *>(buffer));
    ft->queue.erase(ft->queue.begin(), ft->queue.begin() + n);
    *got = n;
    return FT_OK;
}
FT_STATUS f_write(FT_HANDLE, const void *data, unsigned int count, unsigned int *written) {
    const unsigned char *b = static_cast<const unsigned char *>(data);
    // Every byte is accepted. This runs without the lock, because writes come only from the test
    // thread.
    ft->written.insert(ft->written.end(), b, b + count);
    *written = count;
    return FT_OK;
}
FT_STATUS f_notify(FT_HANDLE, unsigned int mask, int fd) {
    std::lock_guard<std::mutex> guard(ft->lock);
    ft->event_mask = mask;
    ft->event_fd = fd;
    return FT_OK;
}
FT_STATUS f_read_ee(FT_HANDLE, unsigned int offset, unsigned short *word) {
    // The word at read_fail_at fails; at() throws for offsets past 63.
    if (static_cast<int>(offset) == ft->read_fail_at)
        return FT_EEPROM_READ_FAILED;
    *word = ft->eeprom.at(offset);
    return FT_OK;
}
FT_STATUS f_write_ee(FT_HANDLE, unsigned int offset, unsigned short word) {
    if (static_cast<int>(offset) == ft->write_fail_at)
        return FT_EEPROM_WRITE_FAILED;
    ft->eeprom.at(offset) = word;
    ft->words_written++;
    return FT_OK;
}
FT_STATUS f_erase(FT_HANDLE) {
    ft->erases++;
    // Fills every word with 0xFFFF, so a successful write must overwrite each one for the image to
    // match.
    ft->eeprom.fill(0xFFFF);
    return FT_EEPROM_ERASE_FAILED; // its status is not looked at
}

// Positional initialisation, so the order must match the member order of ftd2xx_api.
const ftd2xx_api fake_api = {f_create, f_detail,  f_open,   f_close,  f_purge,   f_baud,
                             f_chars,  f_flow,    f_timeouts, f_status, f_read, f_write,
                             f_notify, f_read_ee, f_write_ee, f_erase};

class Ftdi : public ::testing::Test {
protected:
    // Points ft at this fixture's fake before the table is installed, so no fake function runs
    // with a null ft.
    void SetUp() override {
        ft = &fake;
        usbftdi_set_api(&fake_api);
    }
    void TearDown() override {
        // The handle is freed while the fake table is still installed, and the table is removed
        // only after that.
        if (h)
            usbftdi_free(&h);
        usbftdi_set_api(nullptr);
        ft = nullptr;
    }
    // Leaving the line settings at zero makes connect issue only open and purge.
    void make(const char *serial, int baud = 0, int data = 0, int stop = 0, int parity = 0, int flow = 0) {
        ASSERT_EQ(usbftdi_init(&h), 0);
        ASSERT_EQ(usbftdi_set_params(h, 3, serial, baud, data, stop, parity, flow), 0);
    }
    void open() {
        make("FT12AB");
        ASSERT_EQ(usbftdi_connect(h), 0);
        // Asks for data readiness, so waits report COMM_WAIT_DATA once bytes are queued.
        usbftdi_waitset(h, COMM_WAIT_DATA);
    }
    // waitfor takes the handle's address and a count of 1; a timeout of 0 waits with no limit, as
    // the stop tests show.
    int wait(int timeout_ms) { return usbftdi_waitfor(&h, 1, timeout_ms); }
    int bits() { return usbftdi_waitget(h, 0xFF, nullptr); }

    FakeFt fake;
    void *h = nullptr;
};

// ---- listing ------------------------------------------------------------

using Strings = std::vector<std::string>;

Strings list_ftdi(int capacity, const char *desc, const char *serial, int *result, Strings *descriptions = nullptr) {
    // Room for 16 entries, so capacity must not exceed 16. count starts at -1, and a negative
    // count leaves the result empty.
    std::vector<char[COMM_CONN_STRING_SIZE]> out(16);
    std::vector<char[USBFTDI_DESCRIPTION_SIZE]> descs(16);
    int count = -1;
    *result = usbftdi_list_devices(descs.data(), out.data(), capacity, &count, desc, serial, 0x1781, 0x0C44);
    Strings s;
    for (int i = 0; i < count; i++) {
        s.push_back(out[static_cast<size_t>(i)]);
        if (descriptions)
            descriptions->push_back(descs[static_cast<size_t>(i)]);
    }
    return s;
}

TEST_F(Ftdi, ListSkipsFailedAndUndescribedEntriesAndUsesTheGivenIds) {
    // Entries with an empty description or failed details are skipped, and the ids in each string
    // come from the call's arguments.
    fake.converters = {{"FT12AB", "Velox RS-485", FT_OK},
                       {"FT99ZZ", "", FT_OK},                          // empty description: never listed
                       {"FT77CC", "Busy one", FT_DEVICE_NOT_OPENED},   // details failed
                       {"A7000", "Radio modem", FT_OK}};
    int result = -1;
    Strings descriptions;
    EXPECT_EQ(list_ftdi(16, nullptr, nullptr, &result, &descriptions),
              (Strings{"USBF/FT12AB/1781/0c44", "USBF/A7000/1781/0c44"}));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(descriptions, (Strings{"Velox RS-485", "Radio modem"}));
    // A description filter keeps only the entry whose description contains "Radio".
    EXPECT_EQ(list_ftdi(16, "Radio", nullptr, &result), (Strings{"USBF/A7000/1781/0c44"}));
    // FT12AB fits the pattern in its first five characters, with each ? standing for one
    // character; A7000 does not.
    EXPECT_EQ(list_ftdi(16, nullptr, "FT??A", &result), (Strings{"USBF/FT12AB/1781/0c44"}));
}

TEST_F(Ftdi, ListLooksOnlyAtTheFirstCapacityEntries) {
    fake.converters = {{"S1", "", FT_OK}, {"S2", "two", FT_OK}, {"S3", "three", FT_OK}};
    int result = -1;
    // Capacity limits the entries examined, not the entries returned: S1 and S2 are examined, S1
    // is skipped for its empty description, and S3 is never queried.
    EXPECT_EQ(list_ftdi(2, nullptr, nullptr, &result), (Strings{"USBF/S2/1781/0c44"}));
    EXPECT_EQ(fake.detail_calls, 2u);
    // A capacity of 0 returns nothing and still reports success.
    EXPECT_EQ(list_ftdi(0, nullptr, nullptr, &result), Strings{});
    EXPECT_EQ(result, 0);
}

TEST_F(Ftdi, ListFailureGivesMinusOneAndCountZero) {
    fake.converters = {{"S2", "two", FT_OK}};
    fake.list_status = FT_OTHER_ERROR;
    int result = 0;
    // The failed create status gives -1 and no entries, even though one converter is present.
    EXPECT_EQ(list_ftdi(16, nullptr, nullptr, &result), Strings{});
    EXPECT_EQ(result, -1);
}

// ---- opening and line settings ------------------------------------------

struct LineRow {
    // The first four fields are the connection-string settings; the rest are the values the
    // converter is expected to receive.
    int data, stop, parity, flow;
    int word, ft_stop, ft_parity;
    unsigned int ft_flow;
};

// Lets gtest print a row readably when a parameterised case fails.
void PrintTo(const LineRow &r, std::ostream *os) {
    *os << "data " << r.data << " stop " << r.stop << " parity " << r.parity << " flow " << r.flow;
}

class FtdiLine : public Ftdi, public ::testing::WithParamInterface<LineRow> {};

TEST_P(FtdiLine, SerialStringSettingsMapToTheConverter) {
    const LineRow &r = GetParam();
    make("FT12AB", 38400, r.data, r.stop, r.parity, r.flow);
    ASSERT_EQ(usbftdi_connect(h), 0);
    // A nonzero baud rate brings the full configuration after open and purge, even for the row
    // whose line settings are all zero.
    EXPECT_EQ(fake.calls, (Strings{"open", "purge3", "baud", "chars", "flow"}));
    EXPECT_EQ(fake.baud, 38400u);
    EXPECT_EQ(fake.word, r.word);
    EXPECT_EQ(fake.stop, r.ft_stop);
    EXPECT_EQ(fake.parity, r.ft_parity);
    EXPECT_EQ(fake.flow, r.ft_flow);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FtdiLine,
    ::testing::Values(LineRow{8, 1, 0, 0, 8, 0, 0, 0}, LineRow{7, 2, 1, 1, 7, 1, 1, 0x100},
                      LineRow{6, 3, 2, 0, 6, 2, 2, 0}, LineRow{5, 0, 3, 2, 5, 0, 0, 0},
                      LineRow{9, 4, -1, -1, 8, 0, 0, 0}, LineRow{0, 0, 0, 0, 8, 0, 0, 0}));

TEST_F(Ftdi, PlainStringKeepsTheConvertersSettings) {
    make("FT12AB");
    ASSERT_EQ(usbftdi_connect(h), 0);
    // With baud and every line setting at zero, the converter keeps its own settings, and the
    // serial goes to open unchanged.
    EXPECT_EQ(fake.calls, (Strings{"open", "purge3"}));
    EXPECT_EQ(fake.opened, "FT12AB");
}

TEST_F(Ftdi, OpenFailureIsTracedWithTheSerial) {
    fake.open_status = FT_DEVICE_NOT_FOUND;
    LogCapture log;
    make("GONE42");
    EXPECT_EQ(usbftdi_connect(h), -1);
    EXPECT_TRUE(log.has("Could not open device 'GONE42'!"));
    // A failed open leaves no handle, so there is nothing to close.
    EXPECT_EQ(fake.closes, 0);
}

TEST_F(Ftdi, ConfigurationFailureClosesTheDevice) {
    fake.chars_status = FT_INVALID_PARAMETER;
    LogCapture log;
    make("FT12AB", 9600, 8, 1, 0, 0);
    EXPECT_EQ(usbftdi_connect(h), -1);
    EXPECT_TRUE(log.has("Could not set data characteristics 'FT12AB'!"));
    // A failure at one configuration step closes the device once and skips the steps after it.
    EXPECT_EQ(fake.closes, 1);
    EXPECT_EQ(fake.calls.back(), "chars"); // nothing after the failure
}

// ---- read, wait, stop ---------------------------------------------------

TEST_F(Ftdi, IdleThenDataThenPartialReads) {
    open();
    // A 20 ms wait that times out returns 0 with no bits set, and a read of an empty queue
    // succeeds with length 0.
    ASSERT_EQ(wait(20), 0);
    EXPECT_EQ(bits(), COMM_WAIT_NOTHING);
    unsigned char buf[4];
    int len = sizeof buf;
    ASSERT_EQ(usbftdi_read(h, buf, &len), 0);
    EXPECT_EQ(len, 0); // nothing queued

    // A wait without a limit is still blocked after 50 ms and wakes only when feed signals the
    // registered descriptor.
    auto waiter = std::async(std::launch::async, [&] { return wait(0); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    fake.feed({1, 2, 3, 4, 5, 6});
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(waiter.get(), 0);
    EXPECT_EQ(bits(), COMM_WAIT_DATA);
    len = sizeof buf;
    ASSERT_EQ(usbftdi_read(h, buf, &len), 0);
    // The 4-byte buffer takes 4 of the 6 bytes, and 2 stay queued.
    EXPECT_EQ(len, 4);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{1, 2, 3, 4}));
    // The rest is reported by the next wait.
    ASSERT_EQ(wait(20), 0);
    EXPECT_EQ(bits(), COMM_WAIT_DATA);
    len = sizeof buf;
    ASSERT_EQ(usbftdi_read(h, buf, &len), 0);
    EXPECT_EQ(len, 2);
}

TEST_F(Ftdi, StopWakesAWaitWithoutLimitAndStays) {
    open();
    auto waiter = std::async(std::launch::async, [&] { return wait(0); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // disconnect wakes the unlimited wait, and the END bit stays set even after more data arrives.
    EXPECT_EQ(usbftdi_disconnect(h), 0);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_EQ(bits(), COMM_WAIT_END);
    fake.feed({1});
    ASSERT_EQ(wait(0), 0);
    EXPECT_EQ(bits(), COMM_WAIT_END);
}

TEST_F(Ftdi, StopBeforeOpenIsSeenByTheFirstWait) {
    make("FT12AB");
    // A stop issued before connect is remembered, so the first wait after connecting reports END
    // at once.
    EXPECT_EQ(usbftdi_disconnect(h), 0);
    ASSERT_EQ(usbftdi_connect(h), 0);
    ASSERT_EQ(wait(0), 0);
    EXPECT_EQ(bits(), COMM_WAIT_END);
}

TEST_F(Ftdi, StatusFailureEndsWaitAndRead) {
    open();
    // Once the status query fails, both wait and read return -1.
    fake.status_status = FT_IO_ERROR;
    EXPECT_EQ(wait(10), -1);
    unsigned char buf[4];
    int len = sizeof buf;
    EXPECT_EQ(usbftdi_read(h, buf, &len), -1);
}

TEST_F(Ftdi, WriteSetsTheTimeoutAndReportsTheCount) {
    open();
    const unsigned char data[3] = {9, 8, 7};
    int written = 0;
    ASSERT_EQ(usbftdi_write(h, data, 3, &written, 0), 0);
    EXPECT_EQ(written, 3);
    // A timeout of 0 is passed on as 0xFFFFFFFF. A zero-length write is refused without reaching
    // the converter, so only the two 3-byte writes are recorded.
    EXPECT_EQ(fake.write_timeout, 0xFFFFFFFFu);
    ASSERT_EQ(usbftdi_write(h, data, 3, &written, 250), 0);
    EXPECT_EQ(fake.write_timeout, 250u);
    EXPECT_EQ(usbftdi_write(h, data, 0, &written, 250), -1);
    EXPECT_EQ(fake.written.size(), 6u);
}

// Before connect, read, write and wait all fail, and waitfor also refuses handle counts of 0 and
// 256.
TEST_F(Ftdi, UnopenedStateRefusesEverything) {
    make("FT12AB");
    unsigned char buf[4];
    int len = 4;
    EXPECT_EQ(usbftdi_read(h, buf, &len), -1);
    EXPECT_EQ(usbftdi_write(h, buf, 4, &len, 10), -1);
    EXPECT_EQ(wait(10), -1);
    EXPECT_EQ(usbftdi_waitfor(&h, 0, 10), -1);
    EXPECT_EQ(usbftdi_waitfor(&h, 256, 10), -1);
}

// ---- EEPROM -------------------------------------------------------------

// An image whose word 63 holds the checksum of words 0 to 62.
std::array<unsigned short, 64> valid_image() {
    // Word 0 is 0x1781 and each later word adds 0x0101. The sum starts at 0xAAAA and takes one XOR
    // and one one-place left rotation per word for words 0 to 62.
    std::array<unsigned short, 64> words{};
    uint16_t sum = 0xAAAA;
    for (int i = 0; i < 63; i++) {
        words[static_cast<size_t>(i)] = static_cast<unsigned short>(i * 0x0101 + 0x1781);
        sum = static_cast<uint16_t>(sum ^ words[static_cast<size_t>(i)]);
        sum = static_cast<uint16_t>((sum << 1) | (sum >> 15));
    }
    words[63] = sum;
    return words;
}

TEST(FtdiChecksum, KnownImages) {
    // Worked by hand: 63 rounds of rotate-left-by-one turn a value by 63 mod
    // 16 = 15 places left, i.e. one place right.
    unsigned char image[128] = {0};
    EXPECT_EQ(ftdi_eeprom_checksum(image), 0x5555); // 0xAAAA one place right
    image[0] = 0x01;                                // 0xAAAB one place right
    EXPECT_EQ(ftdi_eeprom_checksum(image), 0xD555);
    image[0] = 0x00;
    image[126] = 0x12; // word 63 is the checksum itself: not summed
    image[127] = 0x34;
    EXPECT_EQ(ftdi_eeprom_checksum(image), 0x5555);
}

TEST_F(Ftdi, EepromWithMatchingChecksumReadsBack) {
    open();
    fake.eeprom = valid_image();
    unsigned char buf[128];
    LogCapture log;
    ASSERT_EQ(ftdi_read_eeprom(reinterpret_cast<usbftdi_state *>(h), buf, sizeof buf), 0);
    // Word 0 is 0x1781, so its low byte 0x81 comes first.
    EXPECT_EQ(buf[0], 0x81); // little-endian words
    EXPECT_EQ(buf[1], 0x17);
    EXPECT_TRUE(log.has("Calc chsum = 0x"));
    // Flipping one bit of word 10 breaks the checksum, so the read returns -1 and logs the error.
    fake.eeprom[10] ^= 1;
    EXPECT_EQ(ftdi_read_eeprom(reinterpret_cast<usbftdi_state *>(h), buf, sizeof buf), -1);
    EXPECT_TRUE(log.has("FTDI EEPROM checksum error!"));
}

TEST_F(Ftdi, EepromShortReadStaysInsideTheBuffer) {
    open();
    fake.eeprom = valid_image();
    std::vector<unsigned char> buf(64 + 8, 0xEE);
    // 64 bytes: 32 words read, no checksum word to compare with.
    EXPECT_EQ(ftdi_read_eeprom(reinterpret_cast<usbftdi_state *>(h), buf.data(), 64), 0);
    for (size_t i = 64; i < buf.size(); i++)
        EXPECT_EQ(buf[i], 0xEE);
    // A failing word read returns the converter's own status value rather than -1.
    fake.read_fail_at = 5;
    EXPECT_EQ(ftdi_read_eeprom(reinterpret_cast<usbftdi_state *>(h), buf.data(), 64),
              static_cast<int>(FT_EEPROM_READ_FAILED));
}

TEST_F(Ftdi, EepromWriteErasesThenWritesTheFullImage) {
    open();
    std::array<unsigned short, 64> image = valid_image();
    unsigned char bytes[128];
    // Packs the image into little-endian bytes, the same layout the read test expects back.
    for (int i = 0; i < 64; i++) {
        bytes[2 * i] = static_cast<unsigned char>(image[static_cast<size_t>(i)] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(image[static_cast<size_t>(i)] >> 8);
    }
    ASSERT_EQ(ftdi_write_eeprom(reinterpret_cast<usbftdi_state *>(h), bytes, 128), 0);
    // One erase followed by all 64 words written reproduces the image exactly.
    EXPECT_EQ(fake.erases, 1);
    EXPECT_EQ(fake.eeprom, image);

    // A short image is refused before anything is erased.
    EXPECT_EQ(ftdi_write_eeprom(reinterpret_cast<usbftdi_state *>(h), bytes, 100), -1);
    EXPECT_EQ(fake.erases, 1);

    // A failing word write returns the converter's status value rather than -1.
    fake.write_fail_at = 3;
    EXPECT_EQ(ftdi_write_eeprom(reinterpret_cast<usbftdi_state *>(h), bytes, 128),
              static_cast<int>(FT_EEPROM_WRITE_FAILED));
}

// ---- the layer on libftdi1, no converter attached -----------------------

TEST(FtdiRealLayer, NoConverterMeansAnEmptyListAndAFailedOpen) {
    // A null table selects the real layer. With no converter attached, listing may return 0 or -1
    // but the count is 0, connect fails, and free clears the handle.
    usbftdi_set_api(nullptr);
    char list[4][COMM_CONN_STRING_SIZE];
    int count = -1;
    int r = usbftdi_list_devices(nullptr, list, 4, &count, nullptr, nullptr, 0x1781, 0x0C44);
    EXPECT_TRUE(r == 0 || r == -1);
    EXPECT_EQ(count, 0);
    void *h = nullptr;
    ASSERT_EQ(usbftdi_init(&h), 0);
    usbftdi_set_params(h, 1, "NOSUCH01", 0, 0, 0, 0, 0);
    EXPECT_EQ(usbftdi_connect(h), -1);
    EXPECT_EQ(usbftdi_free(&h), 0);
    EXPECT_EQ(h, nullptr);
}

} // namespace
