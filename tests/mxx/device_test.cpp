// MXXDevice over TCP loopback: outcome signals (received queued, as the main
// window does), protocol registration and payload delivery on the GUI thread.
#include "comm/comm.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_device.h"
#include "protocols/mdd_comm.h"
#include "mxx/m41_protocol.h"
#include "mxx/mxx_device_event.h"
#include "mxx/mxx_wait.h"
#include "scripted_peer.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <memory>
#include <thread>

using namespace mxx_test;

// Payload travels inside a QVariant as a shared_ptr; the Q_DECLARE_METATYPE here and the
// qRegisterMetaType call in SetUp make that possible.
struct Payload {
    int value;
};
Q_DECLARE_METATYPE(std::shared_ptr<Payload>)

namespace {

// Hook for event 9000: it reads the first record byte and posts an MXXDeviceEvent to the object
// passed as user, so the protocol receives it from that object's event queue rather than from this
// call.
int decodePayload(int, MXX_connection *, const MXX_frame *frame, void *user)
{
    // A null record means the frame has fewer bytes than the one-byte record.
    const unsigned char *record = MXX_frame_record(frame, 1);
    if (!record)
        return 0; // a frame shorter than its record is dropped
    QVariant v = QVariant::fromValue(std::make_shared<Payload>(Payload{record[0]}));
    QCoreApplication::postEvent(static_cast<QObject *>(user), new MXXDeviceEvent(MXX_TYPE_M40, v));
    return 0;
}

// Test protocol for MXX_TYPE_M40: bind hooks decodePayload for event 9000, and receiveData accepts
// only Payload variants and records their values.
class TestProtocol : public Protocol
{
public:
    int type() const override { return MXX_TYPE_M40; }
    void bind(int handle, QThread *) override
    {
        // The base bind is given nullptr for the thread, whatever thread was passed in.
        Protocol::bind(handle, nullptr);
        MXX_hook_async_event(handle, 9000, decodePayload);
    }
    bool receiveData(QVariant &data) override
    {
        if (!data.canConvert<std::shared_ptr<Payload>>())
            return false;
        // Counts deliveries that are not on the application thread; every test expects 0.
        offGuiThread += QThread::currentThread() != qApp->thread();
        values.push_back(data.value<std::shared_ptr<Payload>>()->value);
        // With nestOnFirst set, the first delivery spins a nested event loop, so a second payload
        // could arrive before the first call returns; the order test checks it does not get ahead.
        if (nestOnFirst && values.size() == 1)
            QCoreApplication::processEvents(); // a slot running a nested loop
        return true;
    }
    std::vector<int> values;
    int offGuiThread = 0;
    bool nestOnFirst = false;
};

// Receives the device's signals queued on the GUI thread.
struct Relay {
    // Each signal is connected queued to a lambda on its own QObject, so the lambda runs on the
    // GUI thread. Renaming that object fires objectNameChanged, which the spy counts.
    explicit Relay(MXXDevice &d)
        : connected(&relay, &QObject::objectNameChanged), errors(&relay2, &QObject::objectNameChanged),
          disconnected(&relay3, &QObject::objectNameChanged)
    {
        QObject::connect(&d, &MXXDevice::connected, &relay, [this] { relay.setObjectName(next()); },
                         Qt::QueuedConnection);
        QObject::connect(&d, &MXXDevice::connectionError, &relay2, [this] { relay2.setObjectName(next()); },
                         Qt::QueuedConnection);
        QObject::connect(&d, &MXXDevice::disconnected, &relay3, [this] { relay3.setObjectName(next()); },
                         Qt::QueuedConnection);
    }
    // Each name is a new number, because objectNameChanged fires only when the name actually
    // changes.
    QString next() { return QString::number(++n); }
    QObject relay, relay2, relay3;
    int n = 0;
    // The spies are declared after the relay objects, so those objects already exist when the
    // spies are constructed.
    QSignalSpy connected, errors, disconnected;
};

Bytes serialH() { return Bytes{'H', '1', '2', '3', '4', '5', '6', '7'}; }

// Answers only the identification request 8007, with 9007 carrying serialH; every other request
// goes unanswered.
ScriptedPeer::Handler unitH()
{
    return [](ScriptedPeer &p, const Received &r) {
        if (r.id == 8007)
            p.send(frame(9007, 0, serialH()));
    };
}

class Device : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The comm layer must be initialised before any device connects.
        ASSERT_EQ(comm_init(), 0);
        qRegisterMetaType<std::shared_ptr<Payload>>("std::shared_ptr<Payload>");
    }
};

TEST_F(Device, ConnectRegisterDeliverDisconnect)
{
    ScriptedPeer peer(unitH());
    MXXDevice device(MDD_probe, MDD_test_probe);
    Relay spy(device);
    auto protocol = std::make_shared<TestProtocol>();
    // Registration is refused until a unit has been identified.
    EXPECT_FALSE(device.registerProtocol(protocol)) << "nothing identified yet";

    ASSERT_TRUE(device.connect(QString::fromStdString(peer.connString())));
    ASSERT_TRUE(velox_test::waitFor([&] { return spy.connected.count() == 1; }));
    EXPECT_EQ(device.type(), 17);
    EXPECT_GT(device.connId(), 0);
    EXPECT_FALSE(device.connect(QString::fromStdString(peer.connString()))) << "one connection at a time";

    ASSERT_TRUE(device.registerProtocol(protocol));
    EXPECT_FALSE(device.registerProtocol(protocol));
    EXPECT_TRUE(protocol->isBound());

    // Frames 1 to 5, with an empty 9000 frame after 3; the decoder drops the empty one, so exactly
    // 1..5 arrive, in order.
    for (int i = 1; i <= 5; ++i) {
        peer.send(frame(9000, 0, {uint8_t(i)}));
        if (i == 3)
            peer.send(frame(9000, 0, {})); // short: dropped by the decoder
    }
    ASSERT_TRUE(velox_test::waitFor([&] { return protocol->values.size() == 5; }));
    EXPECT_EQ(protocol->values, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(protocol->offGuiThread, 0);

    // disconnect() unbinds the protocol and clears the id, type and string before it returns; the
    // disconnected signal arrives later through the queued relay.
    device.disconnect();
    EXPECT_FALSE(protocol->isBound());
    EXPECT_EQ(device.connId(), -1);
    EXPECT_EQ(device.type(), 0);
    EXPECT_TRUE(device.connString().isEmpty());
    ASSERT_TRUE(velox_test::waitFor([&] { return spy.disconnected.count() == 1; }));
    EXPECT_EQ(spy.errors.count(), 0);
    EXPECT_FALSE(protocol->disconnectDevice()) << "unbound";
}

TEST_F(Device, RecordsSentBeforeTheProtocolIsRegisteredReachItFirst)
{
    // A unit that streams from the moment the link opens: a record before
    // its identification answer and one right after it, both before the
    // window registers the protocol.
    ScriptedPeer peer([](ScriptedPeer &p, const Received &r) {
        if (r.id == 8007) {
            p.send(frame(9000, 0, {1}));
            p.send(frame(9007, 0, serialH()));
            p.send(frame(9000, 0, {2}));
        }
    });
    MXXDevice device(MDD_probe, MDD_test_probe);
    Relay spy(device);
    auto protocol = std::make_shared<TestProtocol>();
    ASSERT_TRUE(device.connect(QString::fromStdString(peer.connString())));
    ASSERT_TRUE(velox_test::waitFor([&] { return spy.connected.count() == 1; }));
    ASSERT_TRUE(device.registerProtocol(protocol));
    peer.send(frame(9000, 0, {3}));
    // Records 1 and 2 came before registration and still reach the protocol, ahead of 3.
    ASSERT_TRUE(velox_test::waitFor([&] { return protocol->values.size() >= 3; }));
    EXPECT_EQ(protocol->values, (std::vector<int>{1, 2, 3}));
    device.disconnect();
}

TEST_F(Device, ConnectionErrorAndRefusedString)
{
    int port;
    {
        // The peer is destroyed at once, leaving a port nothing listens on, so the connection
        // attempt fails.
        ScriptedPeer gone(nullptr);
        port = gone.port();
    }
    char conn[COMM_CONN_STRING_SIZE] = {};
    comm_make_conn_string_net(conn, "127.0.0.1", static_cast<unsigned short>(port), 1000);
    MXXDevice device(MDD_probe, MDD_test_probe);
    Relay spy(device);
    // An empty connection string is refused at once; the refused port is accepted here and fails
    // later with connectionError.
    EXPECT_FALSE(device.connect(QString()));
    ASSERT_TRUE(device.connect(QString::fromLatin1(conn)));
    ASSERT_TRUE(velox_test::waitFor([&] { return spy.errors.count() == 1; }));
    EXPECT_EQ(device.connId(), -1);
    EXPECT_EQ(spy.connected.count() + spy.disconnected.count(), 0);
    // After the error a new connection may be made.
    ScriptedPeer peer(unitH());
    ASSERT_TRUE(device.connect(QString::fromStdString(peer.connString())));
    ASSERT_TRUE(velox_test::waitFor([&] { return spy.connected.count() == 1; }));
    // Ended here, so that no disconnected() from the link's thread meets the
    // relay while it is destroyed.
    device.disconnect();
    ASSERT_TRUE(velox_test::waitFor([&] { return spy.disconnected.count() == 1; }));
}

TEST_F(Device, PeerGoneAndIdentificationGivingUpReportDisconnected)
{
    MXXDevice device(MDD_probe, MDD_test_probe);
    Relay spy(device);
    {
        ScriptedPeer peer(unitH());
        ASSERT_TRUE(device.connect(QString::fromStdString(peer.connString())));
        ASSERT_TRUE(velox_test::waitFor([&] { return spy.connected.count() == 1; }));
        // Closing the client side makes the device report disconnected and drop its id.
        peer.closeClient();
        ASSERT_TRUE(velox_test::waitFor([&] { return spy.disconnected.count() == 1; }));
        EXPECT_EQ(device.connId(), -1);
    }
    // A peer that never answers 8007: identification gives up and reports disconnected, while
    // connected stays at 1.
    ScriptedPeer silent(nullptr);
    ASSERT_TRUE(device.connect(QString::fromStdString(silent.connString())));
    ASSERT_TRUE(velox_test::waitFor([&] { return spy.disconnected.count() == 2; }));
    EXPECT_EQ(spy.connected.count(), 1);
    EXPECT_EQ(device.connId(), -1);
}

TEST_F(Device, DisconnectAndDestroyWhileFramesStream)
{
    // The first pass disconnects and then destroys the device; the second only destroys it while
    // 7728-byte frames keep arriving.
    for (bool destroyOnly : {false, true}) {
        ScriptedPeer peer(unitH());
        auto device = std::make_unique<MXXDevice>(MDD_probe, MDD_test_probe);
        auto protocol = std::make_shared<TestProtocol>();
        ASSERT_TRUE(device->connect(QString::fromStdString(peer.connString())));
        // There is no relay here, so the identified type 17 is polled instead of waiting for a
        // signal.
        ASSERT_TRUE(velox_test::waitFor([&] { return device->type() == 17; }));
        ASSERT_TRUE(device->registerProtocol(protocol));
        std::atomic<bool> stop{false};
        std::thread streamer([&] {
            for (int i = 0; !stop; ++i)
                peer.send(frame(9000, 0, Bytes(7728, uint8_t(i))));
        });
        // Stopped on every way out of this scope, a failed ASSERT included.
        struct Join {
            // The guard's destructor stops and joins the streamer on every exit, including an
            // early return from a failed ASSERT. After the explicit join below the thread is not
            // joinable, so the guard does nothing more.
            std::atomic<bool> &stop;
            std::thread &thread;
            ~Join()
            {
                stop = true;
                if (thread.joinable())
                    thread.join();
            }
        } join{stop, streamer};
        ASSERT_TRUE(velox_test::waitFor([&] { return protocol->values.size() > 3; }));
        if (!destroyOnly) {
            device->disconnect();
            EXPECT_FALSE(protocol->isBound());
        }
        device.reset();
        stop = true;
        streamer.join();
        // Runs the events still posted before the protocol is checked again.
        QCoreApplication::processEvents();
        EXPECT_FALSE(protocol->isBound());
    }
}

TEST_F(Device, DeliveryOrderNestedLoopsAndIdleWait)
{
    MXXDevice device(MDD_probe, MDD_test_probe);
    // With no link at all, onConnected marks the device identified, so registration succeeds.
    device.onConnected(MXX_TYPE_M40); // as the frame layer does once identified
    auto protocol = std::make_shared<TestProtocol>();
    protocol->nestOnFirst = true;
    ASSERT_TRUE(device.registerProtocol(protocol));
    auto post = [&](int v) {
        QVariant payload = QVariant::fromValue(std::make_shared<Payload>(Payload{v}));
        QCoreApplication::postEvent(&device, new MXXDeviceEvent(MXX_TYPE_M40, payload));
    };
    post(1);
    post(2);
    QCoreApplication::processEvents();
    EXPECT_EQ(protocol->values, (std::vector<int>{1, 2})) << "nested loop keeps the order";

    // Held while an idle wait runs, delivered with the next event.
    MXXWait::m_nest_depth = 1;
    QVariant held = QVariant::fromValue(std::make_shared<Payload>(Payload{3}));
    MXXDeviceEvent e(17, held);
    // With the nest depth at 1 the event is delivered synchronously, but the payload is held
    // rather than given to the protocol.
    QCoreApplication::sendEvent(&device, &e);
    MXXWait::m_nest_depth = 0;
    EXPECT_EQ(protocol->values.size(), 2u);
    post(4);
    QCoreApplication::processEvents();
    EXPECT_EQ(protocol->values, (std::vector<int>{1, 2, 3, 4}));
    // After the loop, wait(0, 0, 0) returns 0 and no idle loop is active.
    EXPECT_EQ(MXXWait::wait(0, 0, 0), 0);
    EXPECT_FALSE(MXXWait::idleLoopActive());

    // Other payload types are left alone; other events still work.
    QVariant other = QVariant::fromValue(42);
    MXXDeviceEvent e2(17, other);
    QCoreApplication::sendEvent(&device, &e2);
    EXPECT_EQ(protocol->values.size(), 4u);
}


// Event records from frames of the wrong size, through the radio modem's
// protocol: a longer frame still carries its record at the start, a shorter
// one is dropped; each case is traced for its first frame only.
std::mutex g_warn_lock;
QStringList g_warnings;

// Keeps only warnings; the mutex guards the list against messages logged from another thread while
// the test reads it.
void keepWarnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtWarningMsg)
        return;
    std::lock_guard<std::mutex> lock(g_warn_lock);
    g_warnings << text;
}

TEST_F(Device, EventRecordsFromLongerFramesAreTakenShorterDropped)
{
    ScriptedPeer peer([](ScriptedPeer &p, const Received &r) {
        if (r.id == 8007)
            p.send(frame(9007, 0, {'I', '0', '0', '0', '0', '0', '0', '1'}));
    });
    MXXDevice device(MDD_probe, MDD_test_probe);
    ASSERT_TRUE(device.connect(QString::fromStdString(peer.connString())));
    // This serial identifies the unit as type 18, so the modem protocol can be registered.
    ASSERT_TRUE(velox_test::waitFor([&] { return device.type() == 18; }));
    auto modem = std::make_shared<M41Protocol>();
    ASSERT_TRUE(device.registerProtocol(modem));
    std::vector<std::vector<int>> statuses;
    std::vector<int> frames; // first byte of each
    // Each status is stored as its six fields so the whole sequence can be compared at once.
    QObject::connect(modem.get(), &M41Protocol::statusData, [&](std::shared_ptr<M41_status> st) {
        statuses.push_back({st->online, st->rssi, st->lqi, st->main_channel, st->backup_channel, st->last_channel});
    });
    QObject::connect(modem.get(), &M41Protocol::frameData,
                     [&](std::shared_ptr<M41_frame> f) { frames.push_back(reinterpret_cast<uint8_t *>(f.get())[0]); });
    // The previous handler is kept so it can be restored once the frames have been handled.
    QtMessageHandler previous = qInstallMessageHandler(keepWarnings);

    peer.send(frame(9001, 0, {1, 0xc4, 30, 5, 6, 7, 0xee, 0xee}));  // longer: taken
    peer.send(frame(9001, 0, {1, 0xc5, 31, 5, 6, 7, 0xee}));        // longer again
    peer.send(frame(9001, 0, {1, 0xc6, 32, 5}));                    // shorter: dropped
    peer.send(frame(9001, 0, {1}));                                 // shorter again
    // This buffer is 2227 bytes, three more than the modem's 2224-byte frame record, according to
    // the warning checked below.
    Bytes air(sizeof(M41_frame) + 3, 0);
    air[0] = 42;
    peer.send(frame(9002, 0, air));                                 // longer air frame
    air.resize(sizeof(M41_frame) - 1);
    peer.send(frame(9002, 0, air));                                 // shorter air frame
    peer.send(frame(9001, 0, {0, 0xc7, 33, 5, 6, 7}));              // exact: the last one
    // Three statuses are expected: the two longer frames and the exact one; the two shorter frames
    // are dropped.
    ASSERT_TRUE(velox_test::waitFor([&] { return statuses.size() == 3; }));
    qInstallMessageHandler(previous);
    // The second status byte is read as a signed value: 0xc4 gives -60, 0xc5 gives -59, 0xc7 gives
    // -57.
    EXPECT_EQ(statuses, (std::vector<std::vector<int>>{{1, -60, 30, 5, 6, 7}, {1, -59, 31, 5, 6, 7},
                                                         {0, -57, 33, 5, 6, 7}}));
    EXPECT_EQ(frames, std::vector<int>{42});
    std::lock_guard<std::mutex> lock(g_warn_lock);
    auto count = [](const char *part) {
        return std::count_if(g_warnings.begin(), g_warnings.end(), [&](const QString &w) { return w.contains(part); });
    };
    // Only the first frame of each case is logged, so the 7-byte 9001 frame adds no warning of its
    // own.
    EXPECT_EQ(count("Event frame 9001 has 8 data bytes, more than its 6-byte record"), 1) << g_warnings.join("\n").toStdString();
    EXPECT_EQ(count("Event frame 9001 has 4 data bytes, fewer than its 6-byte record"), 1);
    EXPECT_EQ(count("Event frame 9002 has 2227 data bytes, more than its 2224-byte record"), 1);
    EXPECT_EQ(count("Event frame 9002 has 2223 data bytes, fewer than its 2224-byte record"), 1);
    // Four cases give four warnings: longer and shorter, for each of the two event ids.
    EXPECT_EQ(g_warnings.size(), 4);
}

} // namespace
