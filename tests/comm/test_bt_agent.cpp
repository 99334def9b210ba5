// The pairing agent against a private message bus on which this test plays
// the Bluetooth daemon: the agent registers itself, answers the PIN request
// of its own device, refuses any other device and any other kind of request,
// and unregisters when it stops.
#include "comm/bt_agent.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A dbus-daemon on a socket in a temporary folder, with a policy that lets
// this test own "org.bluez".
class PrivateBus {
public:
    // Makes a private folder, writes a bus configuration into it, starts the daemon in a child
    // process and then polls for the socket file up to 1000 times, 10 ms apart (about ten
    // seconds). If mkdtemp fails, dir stays empty and pid stays -1, so ok() is false and the
    // destructor does nothing.
    PrivateBus()
    {
        char tmpl[] = "/tmp/velox-bus-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        const std::string config = dir + "/bus.conf";
        // The policy lets any user own any name and send to or receive from anyone, which is what
        // allows FakeDaemon to take "org.bluez" on this bus.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>custom</type><listen>unix:path="
                              << dir
                              << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        // In the child, execlp replaces the process with the daemon. --nofork keeps the daemon on
        // this pid, so the destructor's kill and waitpid reach it. If exec fails, _exit(127)
        // leaves the child without running the parent's exit handlers or test destructors.
        pid = fork();
        if (pid == 0) {
            execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", ("--config-file=" + config).c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        address = "unix:path=" + dir + "/bus";
        // The socket file exists only once the daemon listens, and connecting earlier would fail.
        // If the loop runs out, nothing is reported here; ok() then returns false and the fixture
        // skips.
        for (int i = 0; i < 1000 && access((dir + "/bus").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~PrivateBus()
    {
        // Reaping the child after SIGTERM leaves no zombie behind, and the daemon has stopped
        // before its folder is removed.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Both conditions must hold: a child was forked and its socket exists.
    bool ok() const { return pid > 0 && access((dir + "/bus").c_str(), F_OK) == 0; }
    std::string address;

private:
    std::string dir;
    pid_t pid = -1;
};

// Plays org.bluez's agent manager and can call the registered agent.
class FakeDaemon {
public:
    // Opens a private connection, registers it and asks for "org.bluez" without queueing. Any
    // failure returns early with ready still false and no pump thread. The object path is
    // registered before the pump starts, so no call can arrive before a handler exists.
    explicit FakeDaemon(const std::string &address)
    {
        DBusError err;
        dbus_error_init(&err);
        conn = dbus_connection_open_private(address.c_str(), &err);
        if (!conn || !dbus_bus_register(conn, &err) ||
            dbus_bus_request_name(conn, "org.bluez", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            dbus_error_free(&err);
            return;
        }
        DBusObjectPathVTable vt{};
        vt.message_function = onMessage;
        dbus_connection_register_object_path(conn, "/org/bluez", &vt, this);
        // The pump waits at most 20 ms per round, so it notices stop within about one round and
        // the destructor's join does not hang.
        pump = std::thread([this] {
            while (!stop && dbus_connection_read_write_dispatch(conn, 20)) {
            }
        });
        ready = true;
    }
    ~FakeDaemon()
    {
        // The pump is stopped and joined before the connection is closed, so the thread never uses
        // a closed connection.
        stop = true;
        if (pump.joinable())
            pump.join();
        if (conn) {
            dbus_connection_close(conn);
            dbus_connection_unref(conn);
        }
    }

    // Calls a method of the registered agent; the PIN, or "error:NAME".
    std::string callAgent(const char *member, const char *device)
    {
        // onMessage writes these fields on the pump thread, so they are copied under the same
        // mutex.
        std::string sender, path;
        {
            std::lock_guard<std::mutex> g(m);
            sender = agentSender;
            path = agentPath;
        }
        DBusMessage *msg =
            dbus_message_new_method_call(sender.c_str(), path.c_str(), "org.bluez.Agent1", member);
        dbus_message_append_args(msg, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID);
        DBusPendingCall *pending = nullptr;
        // The reply is read and dispatched by the pump thread while this thread blocks on the
        // pending call, with a 20000 ms time-out.
        dbus_connection_send_with_reply(conn, msg, &pending, 20000);
        dbus_message_unref(msg);
        dbus_pending_call_block(pending);
        DBusMessage *reply = dbus_pending_call_steal_reply(pending);
        dbus_pending_call_unref(pending);
        std::string out;
        // An error reply becomes "error:" plus its name, for example
        // "error:org.bluez.Error.Rejected". Any other reply gives its first string argument, or ""
        // when it has none.
        if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
            out = std::string("error:") + dbus_message_get_error_name(reply);
        } else {
            const char *pin = "";
            dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &pin, DBUS_TYPE_INVALID);
            out = pin;
        }
        dbus_message_unref(reply);
        return out;
    }

    // True only once the name is owned and the pump is running; each test asserts it before using
    // the daemon.
    bool ready = false;
    std::mutex m;
    std::string agentSender, agentPath, capability;
    // The pump thread increments these counters while the test thread reads them, hence atomic.
    std::atomic<int> registered{0}, defaults{0}, unregistered{0};

private:
    // Runs on the pump thread for calls to /org/bluez. It ignores other interfaces, records the
    // last RegisterAgent caller and counts the three manager methods. Every AgentManager1 call,
    // including an unknown member, gets an empty success reply.
    static DBusHandlerResult onMessage(DBusConnection *c, DBusMessage *msg, void *user)
    {
        auto *self = static_cast<FakeDaemon *>(user);
        if (!dbus_message_has_interface(msg, "org.bluez.AgentManager1"))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        const char *path = "";
        const char *cap = "";
        const std::string member = dbus_message_get_member(msg);
        if (member == "RegisterAgent") {
            dbus_message_get_args(msg, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_STRING, &cap,
                                  DBUS_TYPE_INVALID);
            std::lock_guard<std::mutex> g(self->m);
            // The sender is the agent's unique bus name, and callAgent addresses the agent by that
            // name and its path.
            self->agentSender = dbus_message_get_sender(msg);
            self->agentPath = path;
            self->capability = cap;
            ++self->registered;
        } else if (member == "RequestDefaultAgent") {
            ++self->defaults;
        } else if (member == "UnregisterAgent") {
            ++self->unregistered;
        }
        DBusMessage *reply = dbus_message_new_method_return(msg);
        dbus_connection_send(c, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    DBusConnection *conn = nullptr;
    std::atomic<bool> stop{false};
    std::thread pump;
};

class BtAgent : public ::testing::Test {
protected:
    // A fresh PrivateBus is built for each test. Setting DBUS_SYSTEM_BUS_ADDRESS makes a
    // system-bus connection made by the agent reach this private bus.
    void SetUp() override
    {
        if (!bus.ok())
            GTEST_SKIP() << "dbus-daemon could not be started";
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
    }
    // Clears the variable so a later test does not inherit the address of a bus that is already
    // gone.
    void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    PrivateBus bus;
};

// The bytes are stored last pair first; the hex case in DevicePathMatchesTheAddressInAnyCase shows
// the same order.
const uint8_t UNIT[6] = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00}; // 00:11:22:33:44:55

TEST_F(BtAgent, AnswersItsOwnDeviceOnlyAndUnregisters)
{
    FakeDaemon daemon(bus.address);
    ASSERT_TRUE(daemon.ready);
    // Registration happens inside bt_agent_start: once it returns, the daemon has already counted
    // one RegisterAgent and one RequestDefaultAgent.
    bt_agent *agent = bt_agent_start(UNIT, "9275");
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(daemon.registered, 1);
    EXPECT_EQ(daemon.defaults, 1);

    // The same PIN request for a device whose last pair is 56 is rejected, and so is a passkey
    // request for the agent's own device.
    EXPECT_EQ(daemon.callAgent("RequestPinCode", "/org/bluez/hci0/dev_00_11_22_33_44_55"), "9275");
    EXPECT_EQ(daemon.callAgent("RequestPinCode", "/org/bluez/hci0/dev_00_11_22_33_44_56"),
              "error:org.bluez.Error.Rejected");
    EXPECT_EQ(daemon.callAgent("RequestPasskey", "/org/bluez/hci0/dev_00_11_22_33_44_55"),
              "error:org.bluez.Error.Rejected");

    // bt_agent_stop sends UnregisterAgent and waits for it, so the counter can be checked at once.
    bt_agent_stop(agent);
    EXPECT_EQ(daemon.unregistered, 1);
}

// No FakeDaemon is created, so nobody owns "org.bluez" on the private bus.
TEST_F(BtAgent, NoDaemonMeansNoAgent)
{
    // A bus without the Bluetooth daemon: registration fails, nothing is left running.
    EXPECT_EQ(bt_agent_start(UNIT, "9275"), nullptr);
}

// Any adapter name is accepted, but the device part must be the whole last element with all six
// pairs. Hex digits match in lower case as well, and a null path is refused.
TEST(BtAgentPath, DevicePathMatchesTheAddressInAnyCase)
{
    EXPECT_TRUE(bt_agent_path_matches("/org/bluez/hci0/dev_00_11_22_33_44_55", UNIT));
    EXPECT_TRUE(bt_agent_path_matches("/org/bluez/hci1/dev_00_11_22_33_44_55", UNIT));
    EXPECT_FALSE(bt_agent_path_matches("/org/bluez/hci0/dev_00_11_22_33_44_55/service0001", UNIT));
    EXPECT_FALSE(bt_agent_path_matches("/org/bluez/hci0/dev_00_11_22_33_44", UNIT));
    EXPECT_FALSE(bt_agent_path_matches(nullptr, UNIT));
    const uint8_t hex[6] = {0xEF, 0xCD, 0xAB, 0x00, 0x00, 0x0A};
    EXPECT_TRUE(bt_agent_path_matches("/org/bluez/hci0/dev_0a_00_00_ab_cd_ef", hex));
}

TEST(BtAgentBus, NoSystemBusMeansNoAgent)
{
    // Points at a socket that does not exist; this test has no fixture, so no private bus is
    // started.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velox-bus", 1);
    EXPECT_EQ(bt_agent_start(UNIT, "9275"), nullptr);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
