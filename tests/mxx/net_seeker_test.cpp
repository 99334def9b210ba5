// The device-list client against a QTcpServer made in the test: the request,
// replies whole, split, short and oversized.
#include "mxx/mxx_net_seeker.h"

#include "tests/support/test_support.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <memory>

using velox_test::waitFor;

namespace {

// Two-byte big-endian length followed by the text. A given length replaces only the prefix, not
// the text, which lets tests send short or oversized replies; for example, "a|1" with length 40
// gives 0x00 0x28 followed by three text bytes.
QByteArray prefixed(const QByteArray &text, int length = -1)
{
    const int n = length < 0 ? text.size() : length;
    QByteArray out;
    out.append(char(n >> 8)).append(char(n & 0xFF));
    return out + text;
}

// Accepts one client, waits for its request, then writes the reply in the
// given pieces, letting the client read each before the next.
struct ListServer {
    QTcpServer server;
    std::unique_ptr<QTcpSocket> client;
    QByteArray request;
    // Listens on loopback on a port the system picks; the tests pass serverPort() to the seeker.
    ListServer() { EXPECT_TRUE(server.listen(QHostAddress::LocalHost)); }
    bool serve(const QList<QByteArray> &pieces, bool close_after = false)
    {
        if (!waitFor([&] { return server.hasPendingConnections(); }))
            return false;
        client.reset(server.nextPendingConnection());
        // Reads until at least 5 bytes have arrived, the size of the request the tests expect:
        // "list" plus a zero byte.
        if (!waitFor([&] {
                request += client->readAll();
                return request.size() >= 5;
            }))
            return false;
        for (const QByteArray &piece : pieces) {
            client->write(piece);
            client->flush();
            waitFor([&] { return client->bytesToWrite() == 0; });
            // The condition never holds, so this always waits the full 30 ms. That gives the
            // seeker time to read the current piece before the next one arrives, so split cases
            // really arrive split.
            waitFor([] { return false; }, std::chrono::milliseconds(30)); // lets the client read this piece
        }
        // Only the short-reply test closes, because there the client would otherwise keep waiting
        // for bytes that never come.
        if (close_after)
            client->disconnectFromHost();
        return true;
    }
};

// One reply, sent as the given pieces, and the device list the seeker should report for it.
struct Case {
    const char *what;
    QList<QByteArray> pieces;
    VirtualDeviceList expected;
};

} // namespace

TEST(MxxNetSeeker, ReadsOneLengthPrefixedListPerExchange)
{
    const QByteArray two = "unitA|10.0.0.1   unitB|10.0.0.2";
    // In the third case, " solo  k|1|x k|2 " must give "solo" with an empty address and "k" with
    // "2". Later, the prefix 3 covers only "x|1", so neither " y|2" nor the 70000 extra bytes may
    // reach the list.
    const Case cases[] = {
        {"whole", {prefixed(two)}, {{"unitA", "10.0.0.1"}, {"unitB", "10.0.0.2"}}},
        {"empty", {prefixed("")}, {}},
        {"key alone, third part, repeated key", {prefixed(" solo  k|1|x k|2 ")}, {{"solo", ""}, {"k", "2"}}},
        {"text ends at a zero byte", {prefixed(QByteArray("a|1\0b|2", 7))}, {{"a", "1"}}},
        {"split in the prefix and the text",
         {prefixed(two).left(1), prefixed(two).mid(1, 10), prefixed(two).mid(11)},
         {{"unitA", "10.0.0.1"}, {"unitB", "10.0.0.2"}}},
        {"more bytes than the prefix says", {prefixed("x|1 y|2", 3) + QByteArray(70000, 'z')}, {{"x", "1"}}},
    };
    // Each case gets a fresh server and seeker, so no socket or buffer state carries over between
    // cases.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ListServer server;
        MXXNetSeeker seeker("127.0.0.1", server.server.serverPort());
        QSignalSpy found(&seeker, &MXXNetSeeker::devicesFound);
        seeker.seekForDevices();
        ASSERT_TRUE(server.serve(c.pieces));
        ASSERT_TRUE(waitFor([&] { return found.count() == 1; }));
        EXPECT_EQ(server.request, QByteArray("list", 5));
        // The first signal argument is the host the seeker was built with.
        EXPECT_EQ(found.at(0).at(0).toString(), "127.0.0.1");
        EXPECT_EQ(found.at(0).at(1).value<VirtualDeviceList>(), c.expected);
        // The client drops the connection after the reply.
        EXPECT_TRUE(waitFor([&] { return server.client->state() == QAbstractSocket::UnconnectedState; }));
    }
}

TEST(MxxNetSeeker, ShortReplyGivesNothingAndANewSeekStartsOver)
{
    ListServer server;
    MXXNetSeeker seeker("127.0.0.1", server.server.serverPort());
    QSignalSpy found(&seeker, &MXXNetSeeker::devicesFound);
    seeker.seekForDevices();
    // The prefix claims 40 bytes but only 3 follow, and then the server closes.
    ASSERT_TRUE(server.serve({prefixed("a|1", 40)}, true));
    // The client notices the server closing, still waiting for 37 bytes.
    auto *socket = seeker.findChild<QTcpSocket *>();
    ASSERT_TRUE(waitFor([&] { return socket->error() == QAbstractSocket::RemoteHostClosedError; }));
    EXPECT_EQ(found.count(), 0);

    // A second exchange on the same seeker and server. Expecting exactly {"b","2"} shows that
    // nothing left over from the short reply is mixed into the new one.
    seeker.seekForDevices();
    ASSERT_TRUE(server.serve({prefixed("b|2")}));
    ASSERT_TRUE(waitFor([&] { return found.count() == 1; }));
    EXPECT_EQ(found.at(0).at(1).value<VirtualDeviceList>(), (VirtualDeviceList{{"b", "2"}}));
}

TEST(MxxNetSeeker, UnreachableServerEmitsNothing)
{
    // The listener is destroyed at the end of the block, so a connection to its port is expected
    // to be refused.
    quint16 port;
    {
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
        port = closed.serverPort();
    }
    MXXNetSeeker seeker("127.0.0.1", port);
    QSignalSpy found(&seeker, &MXXNetSeeker::devicesFound);
    // Stdout is captured to check the error line the seeker prints.
    // QAbstractSocket::ConnectionRefusedError has the value 0, which is why "error 0" is searched
    // for.
    testing::internal::CaptureStdout();
    seeker.seekForDevices();
    auto *socket = seeker.findChild<QTcpSocket *>();
    ASSERT_TRUE(waitFor([&] { return socket->error() == QAbstractSocket::ConnectionRefusedError; }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Net seeker error 0"), std::string::npos) << out; // connection refused
    EXPECT_EQ(found.count(), 0);
}
