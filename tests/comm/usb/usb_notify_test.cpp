// USB change notification thread and the listing filter.
#include "comm/usb_utils.h"

#include "fake_usb_sys.h"
#include "log_capture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// The counter is atomic because the callback runs on the notification thread while the test thread
// polls it through waitFor.
std::atomic<int> calls{0};
// Bumps both the shared counter and the int behind the user pointer, so a test can check that the
// pointer given to usb_register reaches the callback unchanged.
int count_call(void *user) {
    calls++;
    *static_cast<int *>(user) += 1;
    return 0;
}

// Only the arrival and removal codes reach the callback; the injected 0 between them must not, so
// the count goes 1, then 2. Deregistering closes the monitor exactly once and stops any later
// injection from calling back.
TEST(UsbNotify, CallbackFiresOnArrivalAndRemovalOnly) {
    FakeUsb usb;
    usb_event_reg_rec rec;
    int user = 0;
    calls = 0;
    ASSERT_EQ(usb_register(&rec, count_call, &user), 0);
    usb.inject(USB_SYS_ARRIVAL);
    // The callback runs asynchronously, so the count is polled rather than read at once.
    ASSERT_TRUE(velox_test::waitFor([] { return calls.load() == 1; }));
    usb.inject(0); // a change that is neither (e.g. "bind")
    usb.inject(USB_SYS_REMOVAL);
    ASSERT_TRUE(velox_test::waitFor([] { return calls.load() == 2; }));
    EXPECT_EQ(usb_deregister(&rec), 0);
    // Two calls through the user pointer, matching the shared counter.
    EXPECT_EQ(user, 2);
    EXPECT_EQ(usb.monitor_closes, 1);
    // Nothing runs after deregistering.
    usb.inject(USB_SYS_ARRIVAL);
    EXPECT_EQ(calls.load(), 2);
}

// Deregistering before the thread has seen any event must still stop it. Each of the 20 rounds
// opens and closes the monitor once and leaves no joinable thread in the record.
TEST(UsbNotify, DeregisterRightAfterRegisterStopsTheThread) {
    FakeUsb usb;
    for (int i = 0; i < 20; i++) {
        usb_event_reg_rec rec;
        int user = 0;
        ASSERT_EQ(usb_register(&rec, count_call, &user), 0);
        EXPECT_EQ(usb_deregister(&rec), 0);
        EXPECT_FALSE(rec.thread.joinable());
    }
    EXPECT_EQ(usb.monitor_opens, 20);
    EXPECT_EQ(usb.monitor_closes, 20);
}

// A second usb_register on a record that is still running returns -1, and a second deregister
// returns 0.
TEST(UsbNotify, SecondRegisterOnARunningRecordIsRefused) {
    FakeUsb usb;
    usb_event_reg_rec rec;
    int user = 0;
    ASSERT_EQ(usb_register(&rec, count_call, &user), 0);
    EXPECT_EQ(usb_register(&rec, count_call, &user), -1);
    EXPECT_EQ(usb_deregister(&rec), 0);
    EXPECT_EQ(usb_deregister(&rec), 0); // twice is harmless
}

// Without a monitor, registration still returns 0; the missing notifications are only logged.
TEST(UsbNotify, NoMonitorStillRegisters) {
    FakeUsb usb;
    usb.monitor_available = false;
    LogCapture log;
    usb_event_reg_rec rec;
    int user = 0;
    EXPECT_EQ(usb_register(&rec, count_call, &user), 0);
    EXPECT_TRUE(log.has("USB change notification unavailable"));
    EXPECT_EQ(usb_deregister(&rec), 0);
}

// Runs against the real system with no fake installed: registering and deregistering succeed
// whether or not any USB hardware is present.
TEST(UsbNotify, RealSystemRegistersAndStopsEvenWithoutUsb) {
    usb_event_reg_rec rec;
    int user = 0;
    EXPECT_EQ(usb_register(&rec, count_call, &user), 0);
    EXPECT_EQ(usb_deregister(&rec), 0);
}

// One filter case: the field text, the filter (null for none) and whether usb_text_filter_match
// should accept it.
struct FilterRow {
    const char *field;
    const char *filter;
    bool match;
};

// Lets gtest print a readable parameter when a row fails, with a null filter shown as "no filter".
void PrintTo(const FilterRow &r, std::ostream *os) {
    *os << "'" << r.field << "' with " << (r.filter ? r.filter : "no filter");
}

class UsbFilter : public ::testing::TestWithParam<FilterRow> {};

TEST_P(UsbFilter, Matches) {
    const FilterRow &r = GetParam();
    EXPECT_EQ(usb_text_filter_match(r.field, r.filter), r.match) << r.field << " / " << (r.filter ? r.filter : "(none)");
}

// A null or empty filter matches, and '?' matches any one character. Comparison stops at the
// shorter text, so "ABC" matches "ABCDEF" and an empty field matches any filter. "?b" fails on
// "ABC123" because 'b' differs from 'B', so letters are compared by case.
INSTANTIATE_TEST_SUITE_P(Rows, UsbFilter,
                         ::testing::Values(FilterRow{"ABC123", nullptr, true}, FilterRow{"ABC123", "", true},
                                           FilterRow{"ABC123", "ABC123", true}, FilterRow{"ABC123", "A?C", true},
                                           FilterRow{"ABC123", "??????", true}, FilterRow{"ABC", "ABCDEF", true},
                                           FilterRow{"", "XYZ", true}, FilterRow{"ABC123", "ABD", false},
                                           FilterRow{"ABC123", "?b", false}));

} // namespace
