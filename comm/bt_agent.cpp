/*
 * Registers a temporary BlueZ pairing agent on a private system-bus connection and answers one
 * device's PIN request with a stored PIN. bt_agent_start opens the connection and registers an
 * object path whose handler is on_message. It then starts a pump thread that dispatches incoming
 * calls, and only after that asks the agent manager to register the agent and make it the default.
 * bt_agent_stop reverses this: unregister, stop and join the pump, close the connection, wipe the
 * PIN. The pump and on_message share the bt_agent record, which is freed only after the join.
 */
#include "comm/bt_agent.h"
#include "comm/log.h"

#include <dbus/dbus.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace {

const char *const LVL = "BT";
const char *const AGENT_IFACE = "org.bluez.Agent1";
const char *const MANAGER_IFACE = "org.bluez.AgentManager1";
const int CALL_TIMEOUT_MS = 5000; // bluetoothd answers at once; this only bounds a hung daemon
// Appended to each agent's object path so agents started one after another, or from several
// connecting threads at once, get distinct paths.
std::atomic<unsigned> next_agent{0};

// Calls one AgentManager1 method and blocks for the reply. The object path is always the first
// argument; the capability is appended only when given (RegisterAgent takes it, the other two
// calls do not). An error reply also comes back as null with err filled, so both cases are logged
// and give false.
bool call_manager(DBusConnection *conn, const char *method, const char *path, const char *capability)
{
    DBusMessage *msg = dbus_message_new_method_call("org.bluez", "/org/bluez", MANAGER_IFACE, method);
    if (!msg)
        return false;
    if (capability)
        dbus_message_append_args(msg, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_STRING, &capability,
                                 DBUS_TYPE_INVALID);
    else
        dbus_message_append_args(msg, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, msg, CALL_TIMEOUT_MS, &err);
    dbus_message_unref(msg);
    if (!reply) {
        log_write(LVL, "BT agent: %s failed: %s\n", method, err.message ? err.message : "no reply");
        dbus_error_free(&err);
        return false;
    }
    dbus_message_unref(reply);
    return true;
}

} // namespace

// Shared by the starting thread and the pump thread: the connection, the agent's object path, the
// device address in bdaddr_t order and the PIN, which snprintf cuts to 31 characters. stop is read
// by the pump on every turn.
struct bt_agent {
    DBusConnection *conn = nullptr;
    char path[64] = {};
    uint8_t address[6] = {};
    char pin[32] = {};
    std::atomic<bool> stop{false};
    std::thread pump;
};

// Only the last path component is compared, or the whole text when there is no slash. Bytes are
// printed from a[5] down to a[0] because bdaddr_t stores the least significant byte first: bytes
// 56 34 12 EF CD AB give dev_AB_CD_EF_12_34_56. Case is ignored, so lower-case hex in the path
// still matches.
bool bt_agent_path_matches(const char *path, const uint8_t a[6])
{
    if (!path)
        return false;
    const char *dev = strrchr(path, '/');
    dev = dev ? dev + 1 : path;
    char want[32];
    snprintf(want, sizeof want, "dev_%02X_%02X_%02X_%02X_%02X_%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    return strcasecmp(dev, want) == 0;
}

namespace {

// Every Agent1 method call gets a reply: an empty return for Release and Cancel, the PIN for
// RequestPinCode of the matching device, a Rejected error otherwise. Other messages are passed on
// as not handled.
DBusHandlerResult on_message(DBusConnection *conn, DBusMessage *msg, void *user)
{
    auto *agent = static_cast<bt_agent *>(user);
    if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL ||
        !dbus_message_has_interface(msg, AGENT_IFACE))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char *member = dbus_message_get_member(msg);
    DBusMessage *reply = nullptr;
    if (strcmp(member, "Release") == 0 || strcmp(member, "Cancel") == 0) {
        reply = dbus_message_new_method_return(msg);
    } else if (strcmp(member, "RequestPinCode") == 0) {
        const char *device = nullptr;
        // When the arguments cannot be read (no error object is passed, so no details), reply
        // stays null and the request is rejected below.
        if (dbus_message_get_args(msg, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID) &&
            bt_agent_path_matches(device, agent->address)) {
            const char *pin = agent->pin;
            reply = dbus_message_new_method_return(msg);
            if (reply)
                dbus_message_append_args(reply, DBUS_TYPE_STRING, &pin, DBUS_TYPE_INVALID);
            log_write(LVL, "BT agent: PIN given to the connecting device\n");
        }
    }
    // Anything else (another device, passkeys, confirmations, service
    // authorisation) is refused: this agent exists for one PIN request.
    if (!reply)
        reply = dbus_message_new_error(msg, "org.bluez.Error.Rejected", "Rejected");
    if (reply) {
        dbus_connection_send(conn, reply, nullptr);
        dbus_message_unref(reply);
    }
    return DBUS_HANDLER_RESULT_HANDLED;
}

} // namespace

// Every failure releases what was built so far: before the pump exists the private connection is
// closed and then unreferenced; after it exists the whole record goes through bt_agent_stop. A
// null pin becomes an empty PIN.
bt_agent *bt_agent_start(const uint8_t address[6], const char *pin)
{
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
    if (!conn) {
        log_write(LVL, "BT agent: no system bus: %s\n", err.message ? err.message : "");
        dbus_error_free(&err);
        return nullptr;
    }
    // Keeps libdbus from ending the process if the system bus drops this connection.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    auto *agent = new (std::nothrow) bt_agent;
    if (!agent) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        return nullptr;
    }
    agent->conn = conn;
    memcpy(agent->address, address, 6);
    snprintf(agent->pin, sizeof agent->pin, "%s", pin ? pin : "");
    snprintf(agent->path, sizeof agent->path, "/velox/agent%u", next_agent++);
    DBusObjectPathVTable vtable{};
    vtable.message_function = on_message;
    if (!dbus_connection_register_object_path(conn, agent->path, &vtable, agent)) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        delete agent;
        return nullptr;
    }
    // The pump answers requests while registration waits for its replies.
    agent->pump = std::thread([agent] {
        // Each turn blocks at most 50 ms, so a set stop flag ends the loop within about that time;
        // the loop also ends when the connection is lost.
        while (!agent->stop && dbus_connection_read_write_dispatch(agent->conn, 50)) {
        }
    });
    if (!call_manager(conn, "RegisterAgent", agent->path, "KeyboardOnly") ||
        !call_manager(conn, "RequestDefaultAgent", agent->path, nullptr)) {
        bt_agent_stop(agent);
        return nullptr;
    }
    return agent;
}

void bt_agent_stop(bt_agent *agent)
{
    if (!agent)
        return;
    // The reply is waited for and a failure only logged; the agent is torn down either way.
    call_manager(agent->conn, "UnregisterAgent", agent->path, nullptr);
    agent->stop = true;
    agent->pump.join();
    dbus_connection_close(agent->conn);
    dbus_connection_unref(agent->conn);
    memset(agent->pin, 0, sizeof agent->pin);
    delete agent;
}
