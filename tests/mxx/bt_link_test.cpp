// The device object over the Bluetooth transport's own code: a TCP socket to
// the instrument emulator stands in for the RFCOMM socket, so the connect,
// the reader thread, identification, commands, the record stream, a
// disconnect and a lost link all run through the "BLTH" back-end. What is
// printed about the connection never shows its PIN.
#include "comm/bt_ms.h"
#include "comm/comm.h"
#include "mxx/m17_protocol.h"
#include "mxx/m40_protocol.h"
#include "mxx/mxx_device.h"
#include "protocols/mdd_comm.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/test_support.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Ignores the address and channel it is given and connects to the emulator's loopback port passed
// in user; returns -1 on failure, otherwise a non-blocking descriptor.
int connectToEmulator(const char *, int, void *user)
{
    const int port = *static_cast<int *>(user);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Standard output of this process, captured into a file while alive.
class StdoutCapture {
public:
    // Redirects descriptor 1 itself, so output printed by library code is captured too; the old
    // descriptor is kept for restoring.
    StdoutCapture() : path(std::string("/tmp/velox-bt-stdout-") + std::to_string(getpid()))
    {
        // Flushed first so earlier buffered output goes to the old target, not the file.
        std::fflush(stdout);
        saved = dup(1);
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(fd, 1);
        close(fd);
    }
    std::string text()
    {
        // Flushed so text still buffered in stdio is in the file before it is read.
        std::fflush(stdout);
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    ~StdoutCapture()
    {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        unlink(path.c_str());
    }

private:
    std::string path;
    int saved;
};

// The fourth field must show as **** in what is printed.
const char *const CONN = "BLTH/00:11:22:33:44:55/1/4831/5000/16769104/Velox unit";

TEST(BtLink, IdentifiesTheUnitStreamsRecordsAndSurvivesALostLink)
{
    // Emulator on a free TCP port, sending a record every 20 ms.
    velox_test::EmulatorProcess emu({"--tcp", "0", "--cadence-ms", "20"});
    ASSERT_TRUE(emu.ok());
    int port = emu.port();
    // Installed before comm_init and the connect, so the BLTH back-end's connect reaches the
    // emulator.
    bt_ms_set_socket_hook(connectToEmulator, &port);
    ASSERT_EQ(comm_init(), 0);
    // Capture starts before the device exists so its connect message is caught.
    StdoutCapture out;
    {
        MXXDevice device(MDD_probe, MDD_test_probe);
        QSignalSpy connected(&device, &MXXDevice::connected);
        QSignalSpy disconnected(&device, &MXXDevice::disconnected);
        ASSERT_TRUE(device.connect(QString::fromLatin1(CONN)));
        ASSERT_TRUE(velox_test::waitFor([&] { return connected.count() == 1; }));
        EXPECT_EQ(device.type(), 17);

        auto m17 = std::make_shared<M17Protocol>();
        auto m40 = std::make_shared<M40Protocol>();
        device.registerProtocol(m17);
        device.registerProtocol(m40);
        EXPECT_FALSE(m17->getSerial().isEmpty()); // a command and its reply
        int records = 0;
        QObject::connect(m40.get(), &M40Protocol::spectrumData, [&](std::shared_ptr<M40_spect16d>) { ++records; });
        ASSERT_TRUE(velox_test::waitFor([&] { return records >= 3; }));

        // Stopping the emulator closes the socket under the reader thread, which must show as
        // exactly one disconnect.
        emu.stop(); // the link is lost
        ASSERT_TRUE(velox_test::waitFor([&] { return disconnected.count() == 1; }));
    }
    // Read after the device is destroyed, so everything it printed is in the file.
    const std::string printed = out.text();
    EXPECT_NE(printed.find("connected BLTH/00:11:22:33:44:55/1/****/5000"), std::string::npos) << printed;
    // The fourth field must not appear anywhere in the output.
    EXPECT_EQ(printed.find("4831"), std::string::npos) << printed;
    comm_shut();
    // Unhooked so later tests use the real transport.
    bt_ms_set_socket_hook(nullptr, nullptr);
}

TEST(BtLink, DisconnectWhileRecordsStream)
{
    // A 5 ms cadence keeps records arriving while the disconnect is requested.
    velox_test::EmulatorProcess emu({"--tcp", "0", "--cadence-ms", "5"});
    ASSERT_TRUE(emu.ok());
    int port = emu.port();
    bt_ms_set_socket_hook(connectToEmulator, &port);
    ASSERT_EQ(comm_init(), 0);
    {
        MXXDevice device(MDD_probe, MDD_test_probe);
        QSignalSpy connected(&device, &MXXDevice::connected);
        QSignalSpy disconnected(&device, &MXXDevice::disconnected);
        ASSERT_TRUE(device.connect(QString::fromLatin1(CONN)));
        ASSERT_TRUE(velox_test::waitFor([&] { return connected.count() == 1; }));
        auto m40 = std::make_shared<M40Protocol>();
        device.registerProtocol(m40);
        int records = 0;
        QObject::connect(m40.get(), &M40Protocol::spectrumData, [&](std::shared_ptr<M40_spect16d>) { ++records; });
        ASSERT_TRUE(velox_test::waitFor([&] { return records >= 2; }));
        // A disconnect asked for by the client must also emit disconnected once and leave the
        // connection id at -1.
        device.disconnect();
        ASSERT_TRUE(velox_test::waitFor([&] { return disconnected.count() == 1; }));
        EXPECT_EQ(device.connId(), -1);
    }
    comm_shut();
    bt_ms_set_socket_hook(nullptr, nullptr);
}

} // namespace
