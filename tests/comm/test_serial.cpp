// Serial transport on a pseudo-terminal pair.
#include "comm/comm.h"
#include "comm/serial.h"
#include "comm_test_util.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

using comm_test::Recorder;
using velox_test::waitFor;

namespace {

// The slave's device path is what the comm side opens by name. The master plays the remote device.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    Pty()
    {
        char name[256] = {};
        EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
    }
    ~Pty()
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
    // Reads from the master what the comm side wrote to the terminal. It stops early on 10 s of
    // silence, an error or the end, as Server::receive does.
    std::string receive(size_t n)
    {
        std::string got;
        while (got.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                break;
            char buf[4096];
            ssize_t k = read(master, buf, sizeof buf);
            if (k <= 0)
                break;
            got.append(buf, static_cast<size_t>(k));
        }
        return got;
    }
};

class Serial : public comm_test::CommFixture {
protected:
    int open_pty(Pty &pty, Recorder *r, int wait_ms)
    {
        // The fields after the path are baud rate, byte size, stop bits, parity and flow control,
        // in the order LineSettingsReachTheTerminal varies them.
        std::string s = "USRT/(" + pty.path + ")/115200/8/1/0/0";
        int id = 0;
        EXPECT_EQ(comm_connect(&id, s.c_str(), Recorder::callback, 4096, wait_ms, r), 0);
        // Waiting for an end as well lets a failed open return at once; the caller then checks the
        // state.
        EXPECT_TRUE(waitFor([&] { return r->count(COMM_EVENT_OPENED) == 1 || r->ended(); }));
        // Our side now holds the terminal; the test keeps only the master.
        close(pty.slave);
        pty.slave = -1;
        return id;
    }
};

TEST_F(Serial, DataBothWaysThenTheOtherSideCloses)
{
    Pty pty;
    Recorder r;
    comm_test::Traces traces;
    int id = open_pty(pty, &r, 10000);
    ASSERT_EQ(comm_get_state(id), COMM_STATE_CONNECTED);
    // The log lists the current and the new settings, for both the line state and the time-outs.
    EXPECT_TRUE(traces.has("SERIAL|Comm port connected.\n"));
    for (const char *header : {"Current comm state:\n", "New comm state:\n", "Current comm timeouts:\n",
                               "New comm timeouts:\n"})
        EXPECT_TRUE(traces.has(std::string("SERIAL|") + header)) << header;

    // Bytes that a terminal would otherwise translate pass unchanged.
    std::string in = std::string("\r\n\x03\x11\x13\x7f", 6) + std::string(3000, 'i');
    ASSERT_EQ(write(pty.master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    // The size is awaited first and then compared exactly, so one extra or translated byte fails
    // the test.
    ASSERT_TRUE(waitFor([&] { return r.bytes().size() >= in.size(); }));
    EXPECT_EQ(r.bytes(), in);

    // Built with an explicit length, because the embedded "\x00" would end a plain literal early.
    std::string out = std::string("\n\r\x00\xff", 4) + std::string(1000, 'o');
    int written = 0;
    EXPECT_EQ(comm_write(id, out.data(), static_cast<int>(out.size()), &written, 2000), 0);
    EXPECT_EQ(written, static_cast<int>(out.size()));
    EXPECT_EQ(pty.receive(out.size()), out);

    // Closing the master ends the session from the other side. master is set to -1 so that the
    // destructor does not close it again.
    close(pty.master);
    pty.master = -1;
    ASSERT_TRUE(waitFor([&] { return r.ended(); }));
    comm_disconnect(id);
    EXPECT_EQ(r.snapshot().back(), COMM_EVENT_ENDED);
    // Exactly one OPENED is expected over the whole session.
    EXPECT_EQ(r.count(COMM_EVENT_OPENED), 1);
}

TEST_F(Serial, IdleAndDisconnectWhileBlocked)
{
    Pty pty;
    Recorder r;
    int id = open_pty(pty, &r, 20);
    EXPECT_TRUE(waitFor([&] { return r.count(COMM_EVENT_IDLE) >= 3; }));
    ASSERT_EQ(comm_disconnect(id), 0);
    EXPECT_EQ(r.snapshot().back(), COMM_EVENT_ENDED);

    Pty pty2;
    Recorder r2;
    int id2 = open_pty(pty2, &r2, 0); // 0: waits without limit
    ASSERT_EQ(comm_disconnect(id2), 0);
    // Even with no time limit, comm_disconnect returns, and no IDLE event appears between the two
    // events.
    EXPECT_EQ(r2.snapshot(), std::vector<int>({COMM_EVENT_OPENED, COMM_EVENT_ENDED}));
}

TEST_F(Serial, OpenFailures)
{
    struct Case {
        std::string text;
        const char *trace;
    };
    // A real terminal, so the last two cases get past opening and fail only when the settings are
    // applied.
    Pty pty;
    const Case cases[] = {
        {"USRT/(/dev/velox-no-such-port)/9600/8/1/0/0", "ERROR|Could not open device '/dev/velox-no-such-port'!\n"},
        {"USRT/(/dev/null)/9600/8/1/0/0", "ERROR|Could not open device '/dev/null'!\n"}, // not a terminal
        {"USRT/(" + pty.path + ")/12345/8/1/0/0", nullptr},                              // no such baud rate
        {"USRT/(" + pty.path + ")/9600/9/1/0/0", nullptr},                               // no such byte size
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        comm_test::Traces traces;
        Recorder r;
        int id = 0;
        // comm_connect returns 0 for every case; each failure shows only as OPEN_FAILED and a
        // trace.
        ASSERT_EQ(comm_connect(&id, c.text.c_str(), Recorder::callback, 64, 100, &r), 0);
        ASSERT_TRUE(waitFor([&] { return r.ended(); }));
        comm_disconnect(id);
        EXPECT_EQ(r.snapshot(), std::vector<int>({COMM_EVENT_OPEN_FAILED}));
        // A null trace selects the generic settings error for the pty's own path.
        std::string expected = c.trace ? c.trace : "ERROR|Error setting comm state for device '" + pty.path + "'!\n";
        EXPECT_TRUE(traces.has(expected));
    }
}

// A pseudo-terminal keeps stop bits, odd/even and flow control but always
// reports 8 data bits and no parity enable, so those two are read from the
// trace of the settings made.
TEST_F(Serial, LineSettingsReachTheTerminal)
{
    struct Case {
        // The numbers use the connection string's encoding. Bits in set must end up on in c_cflag,
        // and bits in clear must end up off.
        int parity, stop_bits, flow;
        tcflag_t set, clear;
        const char *trace;
    };
    const Case cases[] = {
        {1, 2, 1, PARODD | CSTOPB | CRTSCTS, 0, "SERIAL|odd parity,"},
        {2, 1, 0, 0, PARODD | CSTOPB | CRTSCTS, "SERIAL|even parity,"},
        {0, 0, 0, 0, PARODD | CSTOPB | CRTSCTS, "SERIAL|none parity,"},
    };
    for (const Case &c : cases) {
        Pty pty;
        Recorder r;
        comm_test::Traces traces;
        int id = 0;
        std::string s = "USRT/(" + pty.path + ")/9600/7/" + std::to_string(c.stop_bits) + "/" +
                        std::to_string(c.parity) + "/" + std::to_string(c.flow);
        SCOPED_TRACE(s);
        // A wait period of 0 keeps IDLE events out of the recording.
        ASSERT_EQ(comm_connect(&id, s.c_str(), Recorder::callback, 64, 0, &r), 0);
        ASSERT_TRUE(waitFor([&] { return r.count(COMM_EVENT_OPENED) == 1 || r.ended(); }));
        termios t{};
        // This test keeps the slave open, so it can read through its own descriptor the attributes
        // the comm side applied to the same terminal.
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        EXPECT_EQ(t.c_cflag & c.set, c.set);
        EXPECT_EQ(t.c_cflag & c.clear, 0u);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
        // Canonical line editing must be off, so that bytes pass through unbuffered.
        EXPECT_EQ(t.c_lflag & ICANON, 0u);
        EXPECT_TRUE(traces.has(c.trace));
        EXPECT_TRUE(traces.has("SERIAL|    ByteSize:7\n"));
        comm_disconnect(id);
    }
}

TEST_F(Serial, UnknownParityAndStopBitsKeepTheCurrentSetting)
{
    Pty pty;
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    // Odd parity and two stop bits are preset directly on the terminal, so the test can see
    // whether the connect changes them.
    t.c_cflag |= PARODD | CSTOPB;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
    Recorder r;
    comm_test::Traces traces;
    int id = 0;
    // 3 is outside the stop bit and parity values the table above uses, and it must leave both
    // preset bits as they were.
    std::string s = "USRT/(" + pty.path + ")/9600/8/3/3/0";
    ASSERT_EQ(comm_connect(&id, s.c_str(), Recorder::callback, 64, 0, &r), 0);
    ASSERT_TRUE(waitFor([&] { return r.count(COMM_EVENT_OPENED) == 1 || r.ended(); }));
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB), static_cast<tcflag_t>(PARODD | CSTOPB));
    for (const std::string &line : traces.all())
        EXPECT_EQ(line.find(" parity,"), std::string::npos) << line;
    comm_disconnect(id);
}

TEST(SerialPath, ComNamesMapToLinuxDevices)
{
    char buf[64];
    // COM number n maps to /dev/ttyS(n-1): 1 gives ttyS0 and 65535 gives ttyS65534, while 0 gives
    // an empty string.
    serial_port_path(buf, sizeof buf, 1);
    EXPECT_STREQ(buf, "/dev/ttyS0");
    serial_port_path(buf, sizeof buf, 65535);
    EXPECT_STREQ(buf, "/dev/ttyS65534");
    serial_port_path(buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "");
}

} // namespace
