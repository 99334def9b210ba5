/*
 * Serial-port backend on termios. serial_set_params records a device path and line settings in a
 * serial_state. serial_connect later opens that path, puts the terminal into raw mode with those
 * settings, makes reads return at once, raises DTR and discards stale bytes. Reads take only what
 * the driver reports as queued. Writes loop on non-blocking write and wait for room through
 * fd_link_wait. serial_waitfor polls every port together with its stop descriptor and stores the
 * outcome per handle in its bits field. serial_set_params has to run before serial_connect, and
 * every failure after opening closes the port again.
 */
#include "comm/serial.h"
#include "comm/fd_link.h"
#include "comm/log.h"
#include "comm/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Tag under which every trace line of this backend is logged.
const char *const LVL = "SERIAL";

// Per-connection state: the fd_link base holds the descriptor, stop flag, stop descriptor and wait
// bits used below, and this part holds the settings applied at connect time.
struct serial_state : fd_link {
    // Filled by serial_set_params and cut by snprintf to 254 characters plus the terminator.
    char path[255] = {};
    int baud = 0, data_bits = 0, stop_bits = 0, parity = 0, flow = 0;
};

// Handles are made by fd_link_init<serial_state>, so the void pointer is first turned back into
// the fd_link base and then down-cast to the derived type; a null handle stays null.
serial_state *state(void *handle)
{
    return static_cast<serial_state *>(static_cast<fd_link *>(handle));
}

struct speed_entry {
    int baud;
    speed_t code;
};

// Integer rates accepted by serial_connect, with their termios codes; a rate not listed here, such
// as 14400, makes the connection fail.
const speed_entry speeds[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Linear search of the table; *code is written only on a match.
bool speed_code(int baud, speed_t *code)
{
    for (const speed_entry &e : speeds) {
        if (e.baud == baud) {
            *code = e.code;
            return true;
        }
    }
    return false;
}

// Reverse lookup used only by the trace; an unlisted code shows as BaudRate:0.
int speed_value(speed_t code)
{
    for (const speed_entry &e : speeds)
        if (e.code == code)
            return e.baud;
    return 0;
}

// Masks the size field; CS8 and any other pattern report 8.
int byte_size(const termios &t)
{
    switch (t.c_cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

// The line settings in the "    Name:%d" form of the device-control trace.
void trace_state(const char *header, const termios &t)
{
    log_write(LVL, "%s", header);
    log_append(LVL, "    BaudRate:%d\n", speed_value(cfgetospeed(&t)));
    log_append(LVL, "    c_iflag:%d\n", static_cast<int>(t.c_iflag));
    log_append(LVL, "    c_oflag:%d\n", static_cast<int>(t.c_oflag));
    log_append(LVL, "    c_cflag:%d\n", static_cast<int>(t.c_cflag));
    log_append(LVL, "    c_lflag:%d\n", static_cast<int>(t.c_lflag));
    log_append(LVL, "    ByteSize:%d\n", byte_size(t));
    // Uses the numbering of apply_parity: 0 none, 1 odd, 2 even.
    log_append(LVL, "    Parity:%d\n", (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 1 : 2) : 0);
    log_append(LVL, "    StopBits:%d\n", (t.c_cflag & CSTOPB) ? 2 : 1);
    log_append(LVL, "    fRtsCtsFlow:%d\n", (t.c_cflag & CRTSCTS) ? 1 : 0);
}

// Read time-outs of the terminal: minimum count and inter-byte time.
void trace_timeouts(const char *header, const termios &t)
{
    log_write(LVL, "%s", header);
    log_append(LVL, "    VMIN:%d\n", t.c_cc[VMIN]);
    log_append(LVL, "    VTIME:%d\n", t.c_cc[VTIME]);
}

// Logs the message with the port path, closes the link and returns -1, so a failing step in
// connect can end with a single return statement.
int fail_open(serial_state *s, const char *format)
{
    log_error(format, s->path);
    fd_link_close(s);
    return -1;
}

// Bytes waiting in the driver's input queue, or -1 when FIONREAD fails.
int queued_bytes(int fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0)
        return -1;
    return n;
}

// Adapts the generic connection parameters to serial_set_params.
int op_set_params(void *handle, int id, const comm_conn_params *p)
{
    return serial_set_params(handle, id, p->device, p->baud, p->data_bits, p->stop_bits, p->parity, p->flow);
}

} // namespace

// Operation table registered under the tag "USRT"; init, free, disconnect, waitget and waitset
// come from the shared fd_link code, and the last two entries are left empty.
const comm_backend serial_backend = {
    "USRT",
    {fd_link_init<serial_state>, fd_link_free, serial_connect, fd_link_disconnect, serial_read, serial_write,
     fd_link_waitget, fd_link_waitset, serial_waitfor},
    op_set_params,
    nullptr,
    nullptr,
};

// Port numbers count from 1: port 1 gives "/dev/ttyS0" and port 0 an empty string, and snprintf
// cuts a path longer than size. A null buffer or zero size writes nothing.
void serial_port_path(char *buffer, size_t size, unsigned short port)
{
    if (!buffer || size == 0)
        return;
    if (port == 0)
        buffer[0] = 0;
    else
        snprintf(buffer, size, "/dev/ttyS%u", static_cast<unsigned>(port) - 1);
}

// Only records the settings; nothing reaches the device until serial_connect. A null path becomes
// an empty one, which open_port then fails to open.
int serial_set_params(void *handle, int id, const char *path, int baud, int data_bits, int stop_bits, int parity,
                      int flow)
{
    auto *s = state(handle);
    if (!s)
        return -1;
    s->id = id;
    snprintf(s->path, sizeof s->path, "%s", path ? path : "");
    s->baud = baud;
    s->data_bits = data_bits;
    s->stop_bits = stop_bits;
    s->parity = parity;
    s->flow = flow;
    return 0;
}

namespace {

// The port opened for exclusive use; -1 when it cannot be opened or is not
// a terminal.
int open_port(const char *path)
{
    // O_NONBLOCK keeps open from waiting on modem lines and makes later reads and writes return at
    // once, so all waiting is left to poll; O_NOCTTY keeps the port from becoming the process's
    // controlling terminal.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A descriptor that opened but is not a terminal is closed so that it does not leak.
    if (fd < 0 || !isatty(fd)) {
        if (fd >= 0)
            close(fd);
        log_error("Could not open device '%s'!\n", path);
        return -1;
    }
    ioctl(fd, TIOCEXCL); // no sharing with other openers
    return fd;
}

// Parity 0 none, 1 odd, 2 even (traced); another value leaves the port's own.
void apply_parity(int parity, termios &t)
{
    switch (parity) {
    case 0:
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
        // INPCK turns input parity checking on or off together with the parity bit.
        t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
        log_append(LVL, "none parity,");
        break;
    case 1:
        t.c_cflag |= PARENB | PARODD;
        t.c_iflag |= INPCK;
        log_append(LVL, "odd parity,");
        break;
    case 2:
        t.c_cflag |= PARENB;
        t.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        t.c_iflag |= INPCK;
        log_append(LVL, "even parity,");
        break;
    default:
        break;
    }
}

// The link's speed, parity, flow control (traced), stop bits and byte size
// on raw bytes. false when the speed or byte size is not a terminal's.
bool apply_line_settings(const serial_state &s, termios &t)
{
    // A bad speed only marks the result invalid; the remaining settings are still applied, so the
    // "New comm state" trace shows everything.
    bool valid = true;
    speed_t speed;
    if (speed_code(s.baud, &speed)) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    } else {
        valid = false;
    }
    // Raw bytes: no echo, no line editing, no translation or stripping, no
    // XON/XOFF; the receiver is on and modem lines are not waited for.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                         IXANY | IGNPAR);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CLOCAL lets the port work without carrier detect, and CREAD enables the receiver.
    t.c_cflag |= CREAD | CLOCAL;
    apply_parity(s.parity, t);
    if (s.flow) {
        t.c_cflag |= CRTSCTS;
        log_append(LVL, "RTS/CTS flow control");
    } else {
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        log_append(LVL, "no flow control");
    }
    // 0 and 1 both select one stop bit and 2 selects two; any other value leaves the port's
    // current setting.
    if (s.stop_bits == 0 || s.stop_bits == 1)
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    else if (s.stop_bits == 2)
        t.c_cflag |= CSTOPB;
    tcflag_t size = 0;
    // An unsupported size such as 9 makes the result invalid, so serial_connect refuses to apply
    // the terminal settings.
    switch (s.data_bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: valid = false; break;
    }
    // The whole size field is cleared before the new code is set, because the CS codes are values
    // within the CSIZE mask and ORing alone would merge them.
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    return valid;
}

// Reads that never block: poll does the waiting. 0, or -1 with the port
// closed.
int set_read_timeouts(serial_state *s)
{
    // Runs after the line settings are in place and reads them back, so only the two control
    // characters change; on failure fail_open has already closed the port.
    termios t{};
    if (tcgetattr(s->fd, &t) != 0)
        return fail_open(s, "Error getting comm timeouts for device '%s'!\n");
    trace_timeouts("Current comm timeouts:\n", t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    trace_timeouts("New comm timeouts:\n", t);
    if (tcsetattr(s->fd, TCSANOW, &t) != 0)
        return fail_open(s, "Error setting comm timeouts for device '%s'!\n");
    return 0;
}

} // namespace

int serial_connect(void *handle)
{
    auto *s = state(handle);
    if (!s)
        return -1;
    // open_port logs and closes on its own failure, so this early return needs no fail_open.
    s->fd = open_port(s->path);
    if (s->fd < 0)
        return -1;
    const int fd = s->fd;
    log_write(LVL, "Serial port %s opened.", s->path);
    log_append(LVL, "Params: baud rate=%d,data bits=%d,stop bits=%d,", s->baud, s->data_bits, s->stop_bits);

    // The current settings are read first and then modified, so flags this code does not touch
    // keep the port's own values.
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return fail_open(s, "Error getting comm state for device '%s'!\n");
    trace_state("Current comm state:\n", t);
    const bool valid = apply_line_settings(*s, t);
    trace_state("New comm state:\n", t);
    // An invalid speed or byte size is reported with the same message as a failed tcsetattr, after
    // both traces have been logged.
    if (!valid || tcsetattr(fd, TCSANOW, &t) != 0)
        return fail_open(s, "Error setting comm state for device '%s'!\n");
    log_append(LVL, "\n");

    if (set_read_timeouts(s) != 0)
        return -1;
    // The ioctl result is not checked, so a port without DTR still connects.
    int dtr = TIOCM_DTR;
    ioctl(fd, TIOCMBIS, &dtr); // DTR on; a pseudo-terminal has none

    // Discards input and output queued before the new settings took effect, so the first read sees
    // only data received afterwards.
    if (tcflush(fd, TCIOFLUSH) != 0)
        return fail_open(s, "Could not open device '%s'!\n");
    log_write(LVL, "Comm port connected.\n");
    return 0;
}

int serial_read(void *handle, unsigned char *buffer, int *length)
{
    auto *s = state(handle);
    if (!s || s->fd < 0 || !buffer || !length || *length <= 0)
        return -1;
    // Reads no more than the driver reports: with 10 bytes queued and *length 4, four bytes are
    // read and six stay queued. With nothing queued, *length becomes 0 and the call still
    // succeeds.
    int queued = queued_bytes(s->fd);
    if (queued < 0) {
        log_error("Error reading data from ftdi usb port!\n");
        return -1;
    }
    if (queued == 0) {
        *length = 0;
        return 0;
    }
    int want = queued < *length ? queued : *length;
    ssize_t n = read(s->fd, buffer, static_cast<size_t>(want));
    // A read that is interrupted, or finds the queue empty after all, counts as zero bytes rather
    // than an error.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        n = 0;
    if (n < 0) {
        log_error("Error reading data from ftdi usb port!\n");
        return -1;
    }
    *length = static_cast<int>(n);
    return 0;
}

int serial_write(void *handle, const unsigned char *data, int length, int *written, int timeout_ms)
{
    auto *s = state(handle);
    if (written)
        *written = 0;
    if (!s || s->fd < 0 || !data || length <= 0)
        return -1;
    // The whole buffer, waiting for room up to the time-out (0: no limit);
    // on time-out the bytes written so far are reported.
    long long deadline = utils_now_ms() + timeout_ms;
    int done = 0;
    while (done < length) {
        // A stop requested from another thread ends the write with -1, while *written still holds
        // the bytes already sent.
        if (s->stop)
            return -1;
        ssize_t n = write(s->fd, data + done, static_cast<size_t>(length - done));
        if (n > 0) {
            done += static_cast<int>(n);
            if (written)
                *written = done;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            log_error("Error reading data from ftdi usb port!\n");
            return -1;
        }
        int left = -1; // no limit
        if (timeout_ms > 0) {
            long long l = deadline - utils_now_ms();
            if (l <= 0)
                break;
            left = static_cast<int>(l);
        }
        short revents = 0;
        // fd_link_wait waits for room and returns FD_WAIT_STOP when the stop descriptor fires; a
        // plain time-out just loops, so the deadline check above ends the write.
        int w = fd_link_wait(s, POLLOUT, left, &revents);
        if (w == FD_WAIT_STOP)
            return -1;
        if (w == FD_WAIT_ERROR || (w == FD_WAIT_READY && (revents & (POLLERR | POLLHUP | POLLNVAL)))) {
            log_error("Error reading data from ftdi usb port!\n");
            return -1;
        }
    }
    return 0;
}

int serial_waitfor(void **handles, int count, int timeout_ms)
{
    // At most 255 handles, because the fixed poll set holds two entries per handle.
    if (!handles || count < 1 || count > 255)
        return -1;
    static_assert(sizeof(pollfd) * 2 * 255 < 8192, "poll set fits the stack");
    pollfd p[2 * 255];
    for (int i = 0; i < count; ++i) {
        auto *s = state(handles[i]);
        if (!s || s->fd < 0)
            return -1;
        // Only received data is watched: a transmit-empty wait has no poll
        // equivalent and is not used by the reader thread.
        p[2 * i] = {s->fd, static_cast<short>((s->mask & COMM_WAIT_DATA) ? POLLIN : 0), 0};
        // The stop descriptor of each handle is polled as well, so a disconnect from another
        // thread wakes the wait.
        p[2 * i + 1] = {s->stop_fd, POLLIN, 0};
    }
    for (;;) {
        // A time-out of 0 or less waits without limit.
        int rc = poll(p, static_cast<nfds_t>(2 * count), timeout_ms > 0 ? timeout_ms : -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0) {
            log_error("Error reading status from ftdi usb port!\n");
            return -1;
        }
        bool any = false;
        for (int i = 0; i < count; ++i) {
            auto *s = state(handles[i]);
            short r = p[2 * i].revents;
            int bits = 0;
            // Stop takes precedence over data: a stopped connection reports COMM_WAIT_END even if
            // bytes are queued.
            if (s->stop || p[2 * i + 1].revents) {
                bits = COMM_WAIT_END;
            } else if (r & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
                int queued = queued_bytes(s->fd);
                if (queued > 0) {
                    bits = COMM_WAIT_DATA;
                } else if (r & (POLLHUP | POLLERR | POLLNVAL)) {
                    // The line is gone (the other end of a pseudo-terminal
                    // closed, an adapter was unplugged) and nothing is queued.
                    log_error("Error reading status from ftdi usb port!\n");
                    return -1;
                }
                // Readable with an empty queue: keep waiting.
            } else if (rc == 0) {
                // poll timed out with nothing reported for this handle.
                bits = COMM_WAIT_NOTHING;
            }
            // Every handle's bits are rewritten on each pass, set to 0 when no case applies.
            s->bits = bits;
            any = any || bits != 0;
        }
        if (any)
            return 0;
        // The next pass reuses the same poll set and time-out.
        usleep(1000); // readable but empty: do not spin
    }
}
