/*
 * Implements the BlueZ back-end behind the Bluetooth operation table: connection state built on
 * fd_link, an RFCOMM connect with a time-out, and the HCI inquiry run by the inquiry thread.
 * Connecting parses the address text into bdaddr_t order, starts a pairing agent for the device,
 * opens a non-blocking RFCOMM socket (or takes one from the test hook) and waits for writability
 * before reading SO_ERROR; the agent is stopped on every outcome. Reads, writes and waits go
 * straight to fd_link. The inquiry functions share the HCI descriptor in rec->handle; start, shut
 * and cancel touch it under handle_lock.
 */
#include "comm/bt_ms.h"
#include "comm/bt_agent.h"
#include "comm/fd_link.h"
#include "comm/log.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/rfcomm.h>

#include <atomic>
#include <mutex>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const LVL = "BT";

// The fd_link base holds the socket and the wait flags; the text fields are cut to BT_TEXT_MAX
// characters by bt_ms_set_params. state() turns the opaque handle into fd_link first and then down
// to bt_state, the type fd_link_init is asked to create.
struct bt_state : fd_link {
    char address[BT_TEXT_MAX + 1] = {};
    int channel = 0;
    int connect_timeout_ms = 0;
    char pin[BT_TEXT_MAX + 1] = {};
};

bt_state *state(void *handle)
{
    return static_cast<bt_state *>(static_cast<fd_link *>(handle));
}

std::atomic<bt_ms_socket_hook> socket_hook{nullptr};
std::mutex handle_lock;
std::atomic<void *> socket_hook_user{nullptr};

// Inquiry: 10 x 1.28 s, the general inquiry access code, cache flushed.
const int INQUIRY_LENGTH = 10;
const int NAME_TIMEOUT_MS = 5000;

int fail_connect(bt_state *s, bt_agent *agent)
{
    fd_link_close(s);
    bt_agent_stop(agent);
    return -1;
}

// The descriptor is stored in s->fd before connecting so that fail_connect closes it on any later
// failure. A non-blocking connect usually reports EINPROGRESS; *in_progress then tells the caller
// to wait for POLLOUT and check SO_ERROR. On -1, errno holds the cause from socket or connect.
int open_rfcomm(bt_state *s, const uint8_t addr[6], int *in_progress)
{
    *in_progress = 0;
    int fd = socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (fd < 0)
        return -1;
    s->fd = fd;
    sockaddr_rc sa{};
    sa.rc_family = AF_BLUETOOTH;
    memcpy(sa.rc_bdaddr.b, addr, 6);
    sa.rc_channel = static_cast<uint8_t>(s->channel);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
        return 0;
    if (errno == EINPROGRESS || errno == EAGAIN) {
        *in_progress = 1;
        return 0;
    }
    return -1;
}

} // namespace

void bt_ms_set_socket_hook(bt_ms_socket_hook hook, void *user)
{
    // The user pointer is stored before the hook, so a connect that loads the new hook also finds
    // its user pointer.
    socket_hook_user = user;
    socket_hook = hook;
}

// Digits are folded into one value, most significant first, and bytes are written from the low
// end: "AB:CD:EF:12:34:56" gives out = {0x56,0x34,0x12,0xEF,0xCD,0xAB}. Fewer than twelve digits
// are padded with zero high bytes: "1:2" gives value 0x12 and out = {0x12,0,0,0,0,0}.
int bt_ms_parse_address(const char *text, uint8_t out[6])
{
    if (!text || !out)
        return -1;
    unsigned long long value = 0;
    int digits = 0;
    for (const char *p = text; *p; ++p) {
        if (!isxdigit(static_cast<unsigned char>(*p)))
            continue;
        if (++digits > 12)
            return -1;
        char c = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        value = value << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (digits == 0)
        return -1;
    for (int i = 0; i < 6; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    return 0;
}

// Highest byte first, the reverse of bt_ms_parse_address, so formatting and parsing give back the
// same six bytes; 17 characters plus the terminator.
void bt_ms_format_address(const uint8_t a[6], char *out)
{
    snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
}

int bt_ms_init_stack(void)
{
    if (socket_hook)
        return 0; // connections come from the hook; no platform sockets needed
    // The kernel must know Bluetooth sockets; without them (no bluetooth
    // module, a container) the stack does not start and "BLTH" is refused.
    int fd = socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (fd < 0) {
        log_write(LVL, "BT stack not available: %s\n", strerror(errno));
        return -1;
    }
    close(fd);
    return 0;
}

int bt_ms_shut_stack(void)
{
    return 0;
}

// 1 when hci_get_route finds any adapter (no target address is given), otherwise 0.
int bt_ms_adapter_available(void)
{
    return hci_get_route(nullptr) >= 0 ? 1 : 0;
}

// A null or empty PIN is replaced by the library default, so the agent always has a PIN to give; a
// null address becomes empty text, which bt_ms_connect later refuses.
int bt_ms_set_params(void *handle, int id, const char *address, int channel, const char *pin,
                     int connect_timeout_ms)
{
    auto *s = state(handle);
    if (!s)
        return -1;
    s->id = id;
    snprintf(s->address, sizeof s->address, "%s", address ? address : "");
    s->channel = channel;
    if (pin && *pin) {
        snprintf(s->pin, sizeof s->pin, "%s", pin);
    } else {
        char def[COMM_BT_PIN_SIZE];
        comm_bt_get_default_pin(def);
        snprintf(s->pin, sizeof s->pin, "%s", def);
    }
    s->connect_timeout_ms = connect_timeout_ms;
    return 0;
}

int bt_ms_init(void **handle)
{
    return fd_link_init<bt_state>(handle);
}

int bt_ms_free(void **handle)
{
    return fd_link_free(handle);
}

// Runs on the connection's reader thread. An address without 1 to 12 hex digits or a channel
// outside 1..30, the RFCOMM channel range, fails before anything is opened. The agent may be null
// (no bus or daemon) and the connect still proceeds; bt_agent_stop accepts null on every exit
// path.
int bt_ms_connect(void *handle)
{
    auto *s = state(handle);
    if (!s)
        return -1;
    uint8_t addr[6];
    if (bt_ms_parse_address(s->address, addr) != 0 || s->channel < 1 || s->channel > 30) {
        log_error("NetBT socket connection error '%s': %s\n", s->address, strerror(EINVAL));
        return -1;
    }
    // The pairing agent answers the PIN request of this device alone, and
    // only while the connection is being made.
    bt_agent *agent = bt_agent_start(addr, s->pin);
    log_write(LVL, "NetBT socket connection in progress to Bluetooth device '%s'...\n", s->address);
    // A disconnect requested before this point ends the attempt before any socket is opened.
    if (s->stop)
        return fail_connect(s, agent);
    int in_progress = 0;
    bt_ms_socket_hook hook = socket_hook;
    if (hook) {
        int fd = hook(s->address, s->channel, socket_hook_user);
        if (fd < 0) {
            log_error("NetBT socket connection error '%s': %s\n", s->address, strerror(ECONNREFUSED));
            return fail_connect(s, agent);
        }
        s->fd = fd;
    } else if (open_rfcomm(s, addr, &in_progress) != 0) {
        log_error("NetBT socket connection error '%s': %s\n", s->address, strerror(errno));
        return fail_connect(s, agent);
    }
    // Only a connect that did not finish at once waits. Writability then means the attempt ended,
    // and SO_ERROR tells whether it succeeded; a time-out of zero or less is passed to the wait as
    // 0.
    if (in_progress) {
        short revents = 0;
        if (fd_link_wait(s, POLLOUT, s->connect_timeout_ms > 0 ? s->connect_timeout_ms : 0, &revents) !=
            FD_WAIT_READY) {
            log_error("NetBT socket connection timeout '%s'!", s->address);
            return fail_connect(s, agent);
        }
        int err = 0;
        socklen_t len = sizeof err;
        // When getsockopt itself fails, its errno is reported as the connect error.
        if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err != 0) {
            log_error("NetBT socket connection error '%s': %s\n", s->address, strerror(err));
            return fail_connect(s, agent);
        }
    }
    bt_agent_stop(agent);
    s->mask = 0;
    log_write(LVL, "NetBT socket connected to Bluetooth device '%s'.\n", s->address);
    return 0;
}

// The descriptor is read once so the check and shutdown use the same value; shutdown closes both
// directions of the stream before fd_link_disconnect runs.
int bt_ms_disconnect(void *handle)
{
    auto *s = state(handle);
    if (!s)
        return -1;
    int fd = s->fd;
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
    return fd_link_disconnect(handle);
}

int bt_ms_read(void *handle, unsigned char *buffer, int *length)
{
    return fd_link_sock_read(static_cast<fd_link *>(handle), buffer, length);
}

int bt_ms_write(void *handle, const unsigned char *data, int length, int *written, int timeout_ms)
{
    return fd_link_sock_write(static_cast<fd_link *>(handle), data, length, written, timeout_ms);
}

int bt_ms_waitget(void *handle, int mask, int *aux)
{
    return fd_link_waitget(handle, mask, aux);
}

int bt_ms_waitset(void *handle, int mask)
{
    return fd_link_waitset(handle, mask);
}

int bt_ms_waitfor(void **handles, int count, int timeout_ms)
{
    return fd_link_sock_waitfor(handles, count, timeout_ms);
}

// The three class bytes are joined low byte first, so {0x0C,0x02,0x5A} gives 0x5A020C. The name is
// copied and its last byte forced to zero, so a name filling all 248 bytes is cut to 247
// characters. The callback receives the whole table with done flag 1 after each answer, including
// an answer that add_result rejected.
int bt_ms_add_answers(inquiry_rec *rec, const bt_ms_inquiry_answer *answers, int count)
{
    if (!rec || !answers || count <= 0)
        return 0;
    int listed = 0;
    for (int i = 0; i < count; ++i) {
        const bt_ms_inquiry_answer &a = answers[i];
        char address[18];
        bt_ms_format_address(a.address, address);
        int device_class = a.device_class[0] | a.device_class[1] << 8 | a.device_class[2] << 16;
        char name[sizeof a.name];
        memcpy(name, a.name, sizeof name);
        name[sizeof name - 1] = 0;
        if (rec->add_result(rec, address, device_class, name, 0) >= 0)
            ++listed;
        if (rec->callback)
            rec->callback(rec->results, rec->count, 1, rec->user);
    }
    return listed;
}

// The lookup handle is an HCI socket of the adapter, kept for reading names
// and for cancelling from another thread (under handle_lock, so a cancel
// never sends on a descriptor that shut has closed).
int bt_ms_inquiry_init(inquiry_rec *rec)
{
    // Starts at -1 so that shut and cancel, which check for a negative handle, do nothing until
    // start has opened the adapter.
    rec->handle = -1;
    return 0;
}

// The descriptor is published under handle_lock, so a cancel on another thread sees either -1 or
// an open descriptor.
int bt_ms_inquiry_start(inquiry_rec *rec)
{
    int dev_id = hci_get_route(nullptr);
    if (dev_id < 0) {
        log_write(LVL, "BT inquiry: no Bluetooth adapter\n");
        return -1;
    }
    int dd = hci_open_dev(dev_id);
    if (dd < 0) {
        log_write(LVL, "BT inquiry: adapter %d cannot be opened: %s\n", dev_id, strerror(errno));
        return -1;
    }
    std::lock_guard<std::mutex> g(handle_lock);
    rec->handle = dd;
    return 0;
}

// hci_inquiry blocks for the whole inquiry and allocates info, which bt_free releases on every
// path. After a cancel its failure is not treated as an error: n stays negative, no device is read
// and the final callback still reports the results gathered so far. Each remote name read may
// block up to NAME_TIMEOUT_MS; the cancel flag is checked between devices.
int bt_ms_inquiry_loop(inquiry_rec *rec)
{
    int dd = rec->handle;
    if (dd < 0)
        return -1;
    int dev_id = hci_get_route(nullptr);
    inquiry_info *info = nullptr;
    int n = dev_id < 0 ? -1 : hci_inquiry(dev_id, INQUIRY_LENGTH, BT_MAX_RESULTS, nullptr, &info, IREQ_CACHE_FLUSH);
    if (n < 0 && !rec->cancel) {
        log_write(LVL, "BT inquiry failed: %s\n", strerror(errno));
        bt_free(info);
        return -1;
    }
    for (int i = 0; i < n && !rec->cancel; ++i) {
        bt_ms_inquiry_answer a{};
        memcpy(a.address, info[i].bdaddr.b, 6);
        memcpy(a.device_class, info[i].dev_class, 3);
        if (hci_read_remote_name(dd, &info[i].bdaddr, sizeof a.name, a.name, NAME_TIMEOUT_MS) < 0)
            a.name[0] = 0;
        bt_ms_add_answers(rec, &a, 1);
    }
    bt_free(info);
    if (rec->callback)
        rec->callback(rec->results, rec->count, 1, rec->user);
    return 0;
}

// Closes under the same lock as cancel, so a cancel runs either before the close or after it and
// then finds -1. Returns -1 when start never opened the adapter.
int bt_ms_inquiry_shut(inquiry_rec *rec)
{
    std::lock_guard<std::mutex> g(handle_lock);
    if (rec->handle < 0)
        return -1;
    hci_close_dev(rec->handle);
    rec->handle = -1;
    return 0;
}

// -1 when no descriptor is open, that is before start succeeded or after shut.
int bt_ms_inquiry_cancel(inquiry_rec *rec)
{
    std::lock_guard<std::mutex> g(handle_lock);
    int dd = rec->handle;
    if (dd < 0)
        return -1;
    // Ends the controller's inquiry, which releases the blocked hci_inquiry.
    hci_send_cmd(dd, OGF_LINK_CTL, OCF_INQUIRY_CANCEL, 0, nullptr);
    return 0;
}
