// The Bluetooth layer without a radio: the address text, the inquiry's
// result table and its connection strings (through the operation table with
// recorded answers), a failing or cancelled inquiry, the RFCOMM back-end
// over a stand-in socket, and the PIN kept out of every trace.
#include "comm/bt.h"
#include "comm/bt_ms.h"
#include "comm_test_util.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using comm_test::Recorder;
using comm_test::Traces;

// One parse case: the input text, the expected return code, and the six bytes expected when that
// code is 0.
struct AddressCase {
    const char *text;
    int rc;
    uint8_t bytes[6];
};

TEST(BtAddress, HexDigitsInOrderWhateverTheSeparators)
{
    // Bytes come out in the reverse order of the text, so "00:11:22:33:44:55" puts 0x55 first.
    // Separators and parentheses are skipped. "12:34" fills only the two lowest bytes and zeroes
    // the rest. Empty text, non-hex text or more than six bytes return -1.
    const AddressCase cases[] = {
        {"00:11:22:33:44:55", 0, {0x55, 0x44, 0x33, 0x22, 0x11, 0x00}},
        {"001122334455", 0, {0x55, 0x44, 0x33, 0x22, 0x11, 0x00}},
        {"(00-11-22-33-44-5F)", 0, {0x5F, 0x44, 0x33, 0x22, 0x11, 0x00}},
        {"a0:b1:c2:d3:e4:f5", 0, {0xF5, 0xE4, 0xD3, 0xC2, 0xB1, 0xA0}},
        {"12:34", 0, {0x34, 0x12, 0, 0, 0, 0}},
        {"", -1, {}},
        {"zz:zz", -1, {}},
        {"00:11:22:33:44:55:66", -1, {}}, // more than six bytes
    };
    for (const AddressCase &c : cases) {
        // Prefilled with 0xEE so that any byte the parser leaves unwritten fails the comparison.
        // The "12:34" case needs the four upper bytes to become 0.
        uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(bt_ms_parse_address(c.text, out), c.rc) << c.text;
        // The output is checked only on success; this test expects nothing of it after a refusal.
        if (c.rc == 0) {
            EXPECT_EQ(std::memcmp(out, c.bytes, 6), 0) << c.text;
        }
    }
    // Formatting reverses the order again: a[5] (0x0A) is printed first, as upper-case hex with
    // colons. That is 17 characters plus the terminator, which is why text has 18 bytes.
    const uint8_t a[6] = {0x55, 0x44, 0x33, 0x22, 0x11, 0x0A};
    char text[18];
    bt_ms_format_address(a, text);
    EXPECT_STREQ(text, "0A:11:22:33:44:55");
}

TEST(BtConnString, PinIsMaskedForPrintingAndLeftOutForStoring)
{
    // Each case gives an input, its printable form with the PIN shown as "****", and its storable
    // form with the PIN field emptied. An empty PIN field ("1//5000") is still printed as "****".
    // Strings without a PIN field, other prefixes and the empty string pass through unchanged.
    struct {
        const char *in, *masked, *stored;
    } cases[] = {
        {"BLTH/00:11:22:33:44:55/1/9275/60000/16769104/Unit", "BLTH/00:11:22:33:44:55/1/****/60000/16769104/Unit",
         "BLTH/00:11:22:33:44:55/1//60000/16769104/Unit"},
        {"BLTH/00:11:22:33:44:55/1/9275", "BLTH/00:11:22:33:44:55/1/****", "BLTH/00:11:22:33:44:55/1/"},
        {"BLTH/00:11:22:33:44:55/1//5000", "BLTH/00:11:22:33:44:55/1/****/5000", "BLTH/00:11:22:33:44:55/1//5000"},
        {"BLTH/00:11:22:33:44:55", "BLTH/00:11:22:33:44:55", "BLTH/00:11:22:33:44:55"},
        {"NETW/127.0.0.1/4001/1000", "NETW/127.0.0.1/4001/1000", "NETW/127.0.0.1/4001/1000"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        // One buffer serves both calls; each call overwrites it completely.
        char out[COMM_CONN_STRING_SIZE];
        comm_mask_conn_string(c.in, out);
        EXPECT_STREQ(out, c.masked) << c.in;
        comm_conn_string_without_pin(c.in, out);
        EXPECT_STREQ(out, c.stored) << c.in;
    }
}

TEST(BtConnString, UnknownDeviceTraceDoesNotShowThePin)
{
    Traces traces;
    // Turns on COMM traces so that the refusal reaches the Traces collector.
    log_addlevel("COMM", 0, 1, 0, 0, nullptr);
    comm_conn_params p;
    // Channel is not a number: refused, and the refusal is traced.
    EXPECT_EQ(comm_parse_conn_string("BLTH/00:11:22:33:44:55/x/4711/5000", &p), -1);
    // The refusal must appear with the PIN masked, and no line may contain the raw "4711".
    bool traced = false;
    for (const std::string &t : traces.all()) {
        EXPECT_EQ(t.find("4711"), std::string::npos) << t;
        traced = traced || t.find("BLTH/00:11:22:33:44:55/x/****") != std::string::npos;
    }
    EXPECT_TRUE(traced);
    log_reset();
}

// ---- inquiry through the operation table, with recorded answers ----------

bt_ms_inquiry_answer answer(uint8_t last, uint32_t device_class, const char *name)
{
    // Address bytes are stored lowest first, so last becomes the final pair of
    // "00:11:22:33:44:xx". The class is split low byte first: 0xFFE050 becomes 0x50, 0xE0, 0xFF.
    // snprintf cuts the name to the field.
    bt_ms_inquiry_answer a{};
    const uint8_t addr[6] = {last, 0x44, 0x33, 0x22, 0x11, 0x00};
    std::memcpy(a.address, addr, 6);
    a.device_class[0] = uint8_t(device_class);
    a.device_class[1] = uint8_t(device_class >> 8);
    a.device_class[2] = uint8_t(device_class >> 16);
    std::snprintf(a.name, sizeof a.name, "%s", name);
    return a;
}

// Shared by the fake operations through the global radio pointer. start_fails makes fake_start
// return -1. block_until_cancel holds fake_loop until fake_cancel sets cancelled under m.
struct FakeRadio {
    std::vector<bt_ms_inquiry_answer> answers;
    bool start_fails = false;
    bool block_until_cancel = false;
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false;
};
// Set in BtInquiry::SetUp and cleared in TearDown; the fake operations dereference it without a
// check.
FakeRadio *radio;

int fake_adapter() { return 1; }
int fake_init(inquiry_rec *rec)
{
    // A handle of -1 marks no running inquiry. fake_start sets it to 1, and fake_shut resets it.
    rec->handle = -1;
    return 0;
}
int fake_start(inquiry_rec *rec)
{
    if (radio->start_fails)
        return -1;
    rec->handle = 1;
    return 0;
}
int fake_loop(inquiry_rec *rec)
{
    // Every recorded answer is handed over in one call before the optional block, so a cancelled
    // inquiry still has them.
    bt_ms_add_answers(rec, radio->answers.data(), int(radio->answers.size()));
    if (radio->block_until_cancel) {
        std::unique_lock<std::mutex> g(radio->m);
        // The predicate guards against spurious wakeups. Only fake_cancel sets cancelled, so
        // without a cancel the loop stays here.
        radio->cv.wait(g, [] { return radio->cancelled; });
    }
    // Final report: the collected count with done 1.
    if (rec->callback)
        rec->callback(rec->results, rec->count, 1, rec->user);
    return 0;
}
int fake_shut(inquiry_rec *rec)
{
    rec->handle = -1;
    return 0;
}
int fake_cancel(inquiry_rec *)
{
    // Setting cancelled under m before notifying means the waiter sees it even if it starts
    // waiting afterwards.
    std::lock_guard<std::mutex> g(radio->m);
    radio->cancelled = true;
    radio->cv.notify_all();
    return 0;
}

// Declared ahead because BtInquiry::SetUp installs it before StandIn is defined. stand_in stays
// null in that fixture, so any connection attempt there gets -1.
int stand_in_socket(const char *, int, void *user);

// A started Bluetooth stack whose radio is the FakeRadio above.
class BtInquiry : public ::testing::Test {
protected:
    void SetUp() override
    {
        radio = &fake;
        bt_ms_set_socket_hook(stand_in_socket, nullptr); // lets the stack start here
        ASSERT_EQ(comm_init(), 0);
        ASSERT_TRUE(bt_is_started());
        // The operation table is overwritten after comm_init has succeeded, so later discover
        // calls use these fakes.
        bt_adapter_available = fake_adapter;
        bt_inquiry_init = fake_init;
        bt_inquiry_start = fake_start;
        bt_inquiry_loop = fake_loop;
        bt_inquiry_shut = fake_shut;
        bt_inquiry_cancel = fake_cancel;
    }
    void TearDown() override
    {
        // Cancelling first releases a fake_loop blocked by block_until_cancel before shutdown.
        // Restoring the hook and the default PIN keeps one test's settings out of the next.
        comm_bt_discover_cancel();
        comm_shut();
        bt_ms_set_socket_hook(nullptr, nullptr);
        comm_bt_set_default_pin(COMM_BT_DEFAULT_PIN);
        radio = nullptr;
    }

    // Each inquiry callback is stored as a (count, done) pair. It is guarded by its own mutex
    // because the tests read it while an inquiry may still call back.
    struct Calls {
        std::mutex m;
        std::vector<std::pair<int, int>> calls; // count, done
    } calls;
    static int callback(const comm_bt_inquiry_result_t *, int count, int done, void *user)
    {
        auto *c = static_cast<Calls *>(user);
        std::lock_guard<std::mutex> g(c->m);
        c->calls.emplace_back(count, done);
        return 0;
    }

    std::vector<std::string> waitStrings(int expect_rc = 0)
    {
        // Static to keep this BT_MAX_RESULTS by COMM_CONN_STRING_SIZE area off the stack. count
        // starts at -1, so a wait that never sets it yields an empty vector.
        static char list[BT_MAX_RESULTS][COMM_CONN_STRING_SIZE];
        int count = -1;
        EXPECT_EQ(comm_bt_discover_wait(list, &count), expect_rc);
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.emplace_back(list[i]);
        return out;
    }

    FakeRadio fake;
};

TEST_F(BtInquiry, AnswersBecomeConnectionStringsOncePerDevice)
{
    // 0xFFE050 is 16769104 in decimal, the class field in the expected strings.
    const int unit = 0xFFE050;
    // The expected list shows the following. Address 01 keeps its first class, takes the later
    // name and its first position. An empty name becomes "Unknown". Class 0 is never listed, and
    // 0x5A020C fails the unit filter.
    fake.answers = {
        answer(0x01, unit, "Velox unit"),
        answer(0x02, unit, ""),        // no name: "Unknown"
        answer(0x01, 0, "Renamed"),    // same device, class 0: class kept, name updated
        answer(0x03, 0, "No class"),   // class 0: never listed
        answer(0x04, 0x5A020C, "Phone"), // another class: filtered out
    };
    ASSERT_EQ(comm_bt_discover(callback, unit, &calls), 0);
    const std::vector<std::string> got = waitStrings();
    const std::vector<std::string> want = {
        "BLTH/00:11:22:33:44:01/1/9275/60000/16769104/Renamed",
        "BLTH/00:11:22:33:44:02/1/9275/60000/16769104/Unknown",
    };
    EXPECT_EQ(got, want);
    // One call per answer and one at the end, all with done 1.
    ASSERT_EQ(calls.calls.size(), fake.answers.size() + 1);
    EXPECT_EQ(calls.calls.back(), std::make_pair(2, 1));

    comm_bt_inquiry_result_t records[BT_MAX_RESULTS];
    int count = 0;
    // The older form returns the same devices in the same order as records with a text address, a
    // name and a numeric class.
    ASSERT_EQ(comm_bt_discover_wait_deprecated(records, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(records[0].address, "00:11:22:33:44:01");
    EXPECT_STREQ(records[0].name, "Renamed");
    EXPECT_EQ(records[0].device_class, unit);
    EXPECT_STREQ(records[1].name, "Unknown");
}

TEST_F(BtInquiry, AnyClassWithoutFilterAndTheDefaultPinIsASetting)
{
    fake.answers = {answer(0x01, 0x5A020C, "Phone")};
    // This replaces 9275 in the fourth field of every string; TearDown restores
    // COMM_BT_DEFAULT_PIN.
    comm_bt_set_default_pin("1234");
    // A class argument of 0 applies no filter, so the phone (0x5A020C = 5898764) is listed.
    ASSERT_EQ(comm_bt_discover(callback, 0, &calls), 0);
    EXPECT_EQ(waitStrings(), std::vector<std::string>{"BLTH/00:11:22:33:44:01/1/1234/60000/5898764/Phone"});
}

TEST_F(BtInquiry, MoreThan255DevicesKeepTheFirst255)
{
    // Byte 0 takes i and byte 1 takes i >> 8, making 300 distinct addresses. i = 254 prints as
    // "...:00:FE", and i = 256 as "...:01:00".
    for (int i = 0; i < 300; ++i) {
        bt_ms_inquiry_answer a = answer(uint8_t(i), 0xFFE050, "Unit");
        a.address[1] = uint8_t(i >> 8);
        fake.answers.push_back(a);
    }
    ASSERT_EQ(comm_bt_discover(callback, 0, &calls), 0);
    const std::vector<std::string> got = waitStrings();
    ASSERT_EQ(got.size(), 255u);
    // 23 characters cover "BLTH/", the 17-character address and the next "/". Keeping i = 0 to 254
    // makes the last entry 00:FE.
    EXPECT_EQ(got.front().substr(0, 23), "BLTH/00:11:22:33:00:00/");
    EXPECT_EQ(got.back().substr(0, 23), "BLTH/00:11:22:33:00:FE/");
}

TEST_F(BtInquiry, LongNamesAreCutInsideTheRecord)
{
    // answer already cuts the 200 characters to its name field. The record must hold
    // COMM_BT_NAME_SIZE - 1 of them plus the terminator.
    fake.answers = {answer(0x01, 0xFFE050, std::string(200, 'n').c_str())};
    ASSERT_EQ(comm_bt_discover(callback, 0, &calls), 0);
    comm_bt_inquiry_result_t records[1];
    int count = 0;
    ASSERT_EQ(comm_bt_discover_wait_deprecated(records, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::strlen(records[0].name), size_t(COMM_BT_NAME_SIZE - 1));
}

TEST_F(BtInquiry, AFailedInquiryIsReportedNotAnEmptyList)
{
    // The start failure does not reach comm_bt_discover, which still returns 0. It shows up as -1
    // from the wait and as one callback with (0, -1).
    fake.start_fails = true;
    ASSERT_EQ(comm_bt_discover(callback, 0, &calls), 0);
    EXPECT_TRUE(waitStrings(-1).empty());
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_EQ(calls.calls[0], std::make_pair(0, -1));
}

TEST_F(BtInquiry, CancelEndsTheLookupAndReportsWhatWasFound)
{
    fake.answers = {answer(0x01, 0xFFE050, "Unit")};
    // fake_loop hands over the answer and then waits. A second discover is refused while this one
    // runs, and the cancel releases the loop to report (1, 1).
    fake.block_until_cancel = true;
    ASSERT_EQ(comm_bt_discover(callback, 0, &calls), 0);
    EXPECT_EQ(comm_bt_discover(callback, 0, &calls), -1); // one at a time
    EXPECT_EQ(comm_bt_discover_cancel(), 0);
    // The lock is taken without waiting because the final callback must already be recorded when
    // comm_bt_discover_cancel returns.
    std::lock_guard<std::mutex> g(calls.m);
    ASSERT_FALSE(calls.calls.empty());
    EXPECT_EQ(calls.calls.back(), std::make_pair(1, 1));
}

TEST_F(BtInquiry, NoAdapterRefusesDiscovery)
{
    // A lambda with no captures converts to the plain function pointer the table holds.
    bt_adapter_available = [] { return 0; };
    EXPECT_EQ(comm_bt_is_available(), 0);
    EXPECT_EQ(comm_bt_discover(callback, 0, &calls), -1);
    EXPECT_TRUE(calls.calls.empty());
}

// A refused discovery (the adapter went away) leaves an empty result; the
// previous inquiry's devices are not reported again.
TEST_F(BtInquiry, ARefusedDiscoveryLeavesAnEmptyResult)
{
    fake.answers = {answer(0x01, 0xFFE050, "Unit"), answer(0x02, 0xFFE050, "Unit")};
    ASSERT_EQ(comm_bt_discover(callback, 0, &calls), 0);
    ASSERT_EQ(waitStrings().size(), 2u);

    // After a successful inquiry of two devices, losing the adapter makes the next discover fail.
    // Both wait forms must then report nothing rather than the earlier two.
    bt_adapter_available = [] { return 0; };
    EXPECT_EQ(comm_bt_discover(callback, 0, &calls), -1);
    EXPECT_TRUE(waitStrings().empty());
    comm_bt_inquiry_result_t records[BT_MAX_RESULTS];
    int count = -1;
    EXPECT_EQ(comm_bt_discover_wait_deprecated(records, &count), 0);
    EXPECT_EQ(count, 0);
    // The first record's address must come back empty.
    EXPECT_EQ(records[0].address[0], 0);
}

// ---- the back-end over a stand-in socket ------------------------------------

struct StandIn {
    // peer is the test's end of the socket pair, and address and channel are what the back-end
    // passed. refuse makes the hook return -1.
    int peer = -1;
    std::string address;
    int channel = 0;
    bool refuse = false;
};
// Set only by BtBackend; while it is null, stand_in_socket refuses every connection.
StandIn *stand_in;

int stand_in_socket(const char *address, int channel, void *)
{
    if (!stand_in || stand_in->refuse)
        return -1;
    int sv[2];
    // sv[0] goes to the back-end as its connection, and sv[1] stays with the test as the remote
    // side. SOCK_CLOEXEC keeps both ends out of any exec'd child.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    stand_in->peer = sv[1];
    stand_in->address = address;
    stand_in->channel = channel;
    return sv[0];
}

class BtBackend : public ::testing::Test {
protected:
    void SetUp() override
    {
        stand_in = &socket;
        bt_ms_set_socket_hook(stand_in_socket, nullptr);
        ASSERT_EQ(comm_init(), 0);
    }
    void TearDown() override
    {
        comm_shut();
        bt_ms_set_socket_hook(nullptr, nullptr);
        // Closes the peer if the test did not already; tests that close it set peer to -1.
        if (socket.peer >= 0)
            close(socket.peer);
        stand_in = nullptr;
        log_reset();
    }
    StandIn socket;
};

TEST_F(BtBackend, BytesBothWaysThenThePeerHangsUp)
{
    Recorder r;
    int id = 0;
    ASSERT_EQ(comm_connect(&id, "BLTH/00:11:22:33:44:55/3/9275/5000/16769104/Unit", Recorder::callback, 64, 100, &r),
              0);
    // The channel field "3" and the address text are checked below as they reached
    // stand_in_socket.
    ASSERT_TRUE(velox_test::waitFor([&] { return r.count(COMM_EVENT_OPENED) == 1; }));
    EXPECT_EQ(socket.address, "00:11:22:33:44:55");
    EXPECT_EQ(socket.channel, 3);

    const unsigned char out[] = {1, 2, 3, 4};
    int written = 0;
    EXPECT_EQ(comm_write(id, out, sizeof out, &written, 1000), 0);
    EXPECT_EQ(written, int(sizeof out));
    unsigned char got[4] = {};
    // Reading from the peer proves that the bytes crossed the pair rather than only being counted.
    ASSERT_EQ(read(socket.peer, got, sizeof got), ssize_t(sizeof got));
    EXPECT_EQ(std::memcmp(got, out, 4), 0);

    ASSERT_EQ(write(socket.peer, "hello", 5), 5);
    ASSERT_TRUE(velox_test::waitFor([&] { return r.bytes() == "hello"; }));

    // Closing the peer gives the back-end end-of-file, which must end the connection with ENDED.
    // peer is set to -1 so TearDown does not close it twice.
    close(socket.peer);
    socket.peer = -1;
    ASSERT_TRUE(velox_test::waitFor([&] { return r.ended(); }));
    EXPECT_EQ(r.last, COMM_EVENT_ENDED);
}

TEST_F(BtBackend, ARefusedConnectionFailsAndTracesNoPin)
{
    Traces traces;
    // With BT traces on, the refused open must leave no line containing the PIN 8642.
    log_addlevel("BT", 0, 1, 0, 0, nullptr);
    socket.refuse = true;
    Recorder r;
    int id = 0;
    ASSERT_EQ(comm_connect(&id, "BLTH/00:11:22:33:44:55/1/8642/500/16769104/Unit", Recorder::callback, 64, 100, &r), 0);
    ASSERT_TRUE(velox_test::waitFor([&] { return r.ended(); }));
    EXPECT_EQ(r.last, COMM_EVENT_OPEN_FAILED);
    for (const std::string &t : traces.all())
        EXPECT_EQ(t.find("8642"), std::string::npos) << t;
}

TEST(BtStack, WithoutBluetoothSocketsTheEntryPointsSayNoAdapter)
{
    ASSERT_EQ(comm_init(), 0);
    // bt_adapter_available is a function pointer, so it is checked for null before the call.
    if (bt_is_started() && bt_adapter_available && bt_adapter_available()) {
        comm_shut();
        GTEST_SKIP() << "this machine has a Bluetooth adapter";
    }
    EXPECT_EQ(comm_bt_is_available(), 0);
    EXPECT_EQ(comm_bt_discover(nullptr, 0, nullptr), -1);
    static char list[BT_MAX_RESULTS][COMM_CONN_STRING_SIZE]; // the room the API asks for
    // Writing "x" first shows that the wait really writes an empty first entry.
    std::strcpy(list[0], "x");
    int count = -1;
    EXPECT_EQ(comm_bt_discover_wait(list, &count), 0); // nothing ran: an empty list
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list[0][0], 0);
    Recorder r;
    int id = 0;
    // comm_connect may refuse at once; if it accepts, the open must then fail with OPEN_FAILED.
    if (comm_connect(&id, "BLTH/00:11:22:33:44:55/1/9275/300/16769104/Unit", Recorder::callback, 64, 100, &r) == 0) {
        ASSERT_TRUE(velox_test::waitFor([&] { return r.ended(); }));
        EXPECT_EQ(r.last, COMM_EVENT_OPEN_FAILED);
    }
    comm_shut();
}

} // namespace
