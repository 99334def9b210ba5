// Decoders made from event rows of every kind and size policy: what each
// posts to the device object for frames of several sizes.
#include "mxx/mxx_event_gen.h"
#include "tests/support/device_event_catcher.h"
#include "protocols/mdd_comm.h"

#include <QCoreApplication>
#include <QStringList>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// An 8-byte record that the three record decoders post inside a shared_ptr, which is why that
// pointer type gets a metatype below and is unpacked through it at the payload check.
struct T_rec8 {
    unsigned char b[8];
};
// A 4-byte record that the value decoder posts by value, so the payload check reads it back as a
// plain T_val4.
struct T_val4 {
    unsigned char b[4];
};

// The sum of the data bytes, or nothing when the first byte is 0xff.
QVariant buildSum(const unsigned char *data, int size)
{
    // A 0xff first byte yields an invalid QVariant; an empty buffer yields the sum 0.
    if (size > 0 && data[0] == 0xff)
        return QVariant();
    // For the spectrum case the data bytes 1, 2, 3, 4, 5 sum to 15, the payload the table expects.
    int sum = 0;
    for (int i = 0; i < size; ++i)
        sum += data[i];
    return QVariant(sum);
}

} // namespace

// QVariant can hold and canConvert these two types only once they are declared as metatypes, and
// the payload check depends on that.
Q_DECLARE_METATYPE(std::shared_ptr<T_rec8>)
Q_DECLARE_METATYPE(T_val4)

namespace detail {
// The fourth argument is the event type the table expects to be posted: 77, 78, 79 or 80. Every
// frame is built with id 9100 and each decoder is called directly, so the frame id given here
// plays no part in which decoder runs.
MXX_EVENT_RECORD_DEFINE(T_exact, 9100, T_rec8, 77, MXX_EV_EXACT)
MXX_EVENT_RECORD_DEFINE(T_prefix, 9101, T_rec8, 77, MXX_EV_PREFIX)
MXX_EVENT_RECORD_DEFINE(T_fill, 9102, T_rec8, 77, MXX_EV_ZERO_FILL)
MXX_EVENT_VALUE_DEFINE(T_value, 9103, T_val4, 78, MXX_EV_PREFIX)
MXX_EVENT_SCALAR_DEFINE(T_scalar, 9104, "alarms", 79)
MXX_EVENT_SPECTRUM_DEFINE(T_spect, 9105, buildSum, 3, 80)
MXX_EVENT_NOOP_DEFINE(T_noop, 9106, 81)
} // namespace detail

namespace {

using Catcher = velox_test::DeviceEventCatcher;

// Two lowercase hex digits per byte, high nibble first; for example, bytes 0x01 and 0xab give
// "01ab".
std::string hexOfRecord(const unsigned char *b, int n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i)
        s += d[b[i] >> 4], s += d[b[i] & 15];
    return s;
}

struct KindCase {
    const char *what;
    MXX_decoder decoder;
    int data_size;       // data bytes 1, 2, 3 ...
    int type;            // 0: nothing posted
    std::string payload; // record bytes (hex), scalar "name=value", or the builder's int
};

} // namespace

TEST(EventKinds, EachKindAndPolicyPostsWhatItTakes)
{
    // The scalar payload 67305985 is 0x04030201, the first four data bytes 01 02 03 04 read
    // little-endian. Zero-fill pads a short frame to 8 bytes and cuts a longer one to 8.
    const KindCase cases[] = {
        {"exact record", detail::T_exact, 8, 77, "0102030405060708"},
        {"exact, one byte longer", detail::T_exact, 9, 0, ""},
        {"exact, one byte shorter", detail::T_exact, 7, 0, ""},
        {"prefix of a longer frame", detail::T_prefix, 12, 77, "0102030405060708"},
        {"prefix, frame too short", detail::T_prefix, 7, 0, ""},
        {"zero-fill of a short frame", detail::T_fill, 3, 77, "0102030000000000"},
        {"zero-fill of an empty frame", detail::T_fill, 0, 77, "0000000000000000"},
        {"zero-fill cuts a longer frame", detail::T_fill, 10, 77, "0102030405060708"},
        {"record by value", detail::T_value, 6, 78, "01020304"},
        {"scalar", detail::T_scalar, 4, 79, "alarms=67305985"},
        {"scalar with more data", detail::T_scalar, 6, 79, "alarms=67305985"},
        {"scalar without its value", detail::T_scalar, 3, 0, ""},
        {"spectrum builder", detail::T_spect, 5, 80, "15"},
        {"spectrum frame too short", detail::T_spect, 2, 0, ""},
        {"no-op", detail::T_noop, 8, 0, ""},
    };
    // One device serves all cases, and a fresh catcher is installed for each case and removed
    // afterwards, so no events carry over between cases.
    MXXDevice device(MDD_probe, MDD_test_probe);
    for (const KindCase &c : cases) {
        SCOPED_TRACE(c.what);
        Catcher catcher;
        device.installEventFilter(&catcher);
        std::vector<unsigned char> data(size_t(c.data_size));
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i + 1);
        auto frame = std::make_unique<MXX_frame>();
        ASSERT_GT(MXX_frame_build(frame->raw, int(sizeof frame->raw), 9100, 0, 0, data.data(), c.data_size), 0);
        EXPECT_EQ(c.decoder(1, nullptr, frame.get(), &device), 0);
        // The decoder only posts its event, and this call delivers it now, while the catcher is
        // still installed.
        QCoreApplication::sendPostedEvents(&device, MXXDeviceEvent::Type);
        device.removeEventFilter(&catcher);
        if (c.type == 0) {
            EXPECT_TRUE(catcher.types.empty());
            continue;
        }
        ASSERT_EQ(catcher.types, std::vector<int>{c.type});
        const QVariant &p = catcher.payloads[0];
        std::string got;
        // The payload's kind is found from what the QVariant holds: a shared record, a record by
        // value, a string list of name and value for a scalar, and otherwise the builder's int.
        if (p.canConvert<std::shared_ptr<T_rec8>>())
            got = hexOfRecord(p.value<std::shared_ptr<T_rec8>>()->b, 8);
        else if (p.canConvert<T_val4>())
            got = hexOfRecord(p.value<T_val4>().b, 4);
        else if (p.type() == QVariant::StringList)
            got = (p.toStringList().value(0) + "=" + p.toStringList().value(1)).toStdString();
        else
            got = std::to_string(p.toInt());
        EXPECT_EQ(got, c.payload);
    }
}
