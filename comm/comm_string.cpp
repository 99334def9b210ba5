// Connection strings: the grammar comm_connect applies, the builders and
// the device-id extraction.
#include "comm/backend.h"
#include "comm/comm.h"
#include "comm/log.h"
#include "comm/serial.h"

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Tag that every log line from this file is written under.
const char *const LVL = "COMM";
// 127: the longest text a 128-byte connection-string buffer holds in front of its terminating
// zero.
const int MAX_TEXT = COMM_CONN_STRING_SIZE - 1;
// Fields past the sixteenth are dropped without error: split keeps walking the string but stores
// no more pointers.
const int MAX_FIELDS = 16;

// Fields of a copy of the string, split at "/"; empty fields are skipped
// unless keep_empty is set.
struct fields {
    // Copy of the input, cut to 127 characters. split overwrites each '/' with a zero, so every
    // pointer in f points into this array and is only valid while this struct lives.
    char copy[COMM_CONN_STRING_SIZE];
    const char *f[MAX_FIELDS];
    int n = 0;
};

// Example: "BLTH/aa/1//5000" gives BLTH, aa, 1, 5000. With keep_empty it gives BLTH, aa, 1, "",
// 5000, so each field stays at a fixed index.
void split(fields *out, const char *text, bool keep_empty)
{
    snprintf(out->copy, sizeof out->copy, "%s", text);
    out->n = 0;
    char *p = out->copy;
    for (;;) {
        char *slash = strchr(p, '/');
        if (slash)
            *slash = 0;
        if ((keep_empty || *p) && out->n < MAX_FIELDS)
            out->f[out->n++] = p;
        if (!slash)
            break;
        p = slash + 1;
    }
}

// Decimal (or hexadecimal) number at the start of a field, as "%d" / "%x"
// read it: leading blanks, a sign for decimals, then at least one digit;
// anything after the digits is ignored. False when there is no number or it
// does not fit an int.
bool parse_number(const char *field, int base, int *value)
{
    // Example: "  12abc" gives 12. In base 16, "0x1A" gives 26, while "-5" fails because a sign is
    // accepted only in base 10.
    if (!field)
        return false;
    const char *p = field;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    const char *digits = p;
    if (base == 10 && (*digits == '-' || *digits == '+'))
        ++digits;
    if (base == 16 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits += 2;
    // A base-10 field must start with a decimal digit. Without this test a hex letter such as "a"
    // would pass the isxdigit test and strtoll would then read 0 from it.
    if (!isxdigit(static_cast<unsigned char>(*digits)) || (base == 10 && !isdigit(static_cast<unsigned char>(*digits))))
        return false;
    errno = 0;
    long long v = strtoll(p, nullptr, base);
    // Base 16 accepts the full 32-bit range and wraps it through unsigned. "ffffffff" passes this
    // test and becomes the int bit pattern of all ones.
    if (errno == ERANGE || v > (base == 16 ? 0xffffffffLL : INT_MAX) || v < INT_MIN)
        return false;
    *value = static_cast<int>(static_cast<unsigned int>(v));
    return true;
}

bool parse_line(const char *const *f, int n, comm_conn_params *p)
{
    // Five decimals in order: baud, data bits, stop bits, parity, flow. Any fields after the fifth
    // are ignored.
    return n >= 5 && parse_number(f[0], 10, &p->baud) && parse_number(f[1], 10, &p->data_bits) &&
           parse_number(f[2], 10, &p->stop_bits) && parse_number(f[3], 10, &p->parity) &&
           parse_number(f[4], 10, &p->flow);
}

bool copy_field(char *dst, size_t size, const char *field, size_t max_len)
{
    // Rejects a missing field, an empty field, or one longer than max_len, before anything is
    // written to dst.
    if (!field || !*field || strlen(field) > max_len)
        return false;
    snprintf(dst, size, "%s", field);
    return true;
}

int unknown_device(const char *conn_string)
{
    char shown[COMM_CONN_STRING_SIZE];
    // The string is masked before it is logged, so a "BLTH" PIN never reaches the log.
    comm_mask_conn_string(conn_string, shown);
    log_write(LVL, "Comm unknown device: %s\n", shown);
    log_write(LVL, "Comm connect failed\n");
    return -1;
}

// "USRT": "COM<n>" or "(<path>)" with five numbers after the ")".
bool parse_serial(const fields &fl, const char *copy, comm_conn_params *p)
{
    if (fl.n < 2)
        return false;
    // A parenthesised path may itself contain '/', so split has already cut it into pieces. The
    // same offset is taken in the intact copy, and the search for ')' runs there. Example:
    // "USRT/(/dev/ttyS0)/9600/8/1/0/0" gives the path "/dev/ttyS0", and the five numbers come from
    // re-splitting the text after ')'.
    if (fl.f[1][0] == '(') {
        const char *open = copy + (fl.f[1] - fl.copy);
        const char *close = strchr(open + 1, ')');
        if (!close)
            return false;
        size_t len = static_cast<size_t>(close - open - 1);
        if (len < 1 || len > COMM_SERIAL_PATH_MAX)
            return false;
        memcpy(p->device, open + 1, len);
        p->device[len] = 0;
        fields rest;
        split(&rest, close + 1, false);
        return parse_line(rest.f, rest.n, p);
    }
    const char *port = fl.f[1];
    // "COM" must be followed directly by a digit. Any text after the digits is ignored, so "COM3x"
    // reads as port 3.
    if (strncmp(port, "COM", 3) != 0 || !isdigit(static_cast<unsigned char>(port[3])))
        return false;
    errno = 0;
    unsigned long n = strtoul(port + 3, nullptr, 10);
    if (errno == ERANGE || n > 0xffff)
        return false;
    serial_port_path(p->device, sizeof p->device, static_cast<unsigned short>(n));
    return parse_line(fl.f + 2, fl.n - 2, p);
}

} // namespace

int comm_parse_conn_string(const char *conn_string, comm_conn_params *p)
{
    if (!p)
        return -1;
    // The params are zeroed before anything else, so on a failure p holds nothing but zeros and
    // the transport, which is set before the fields are checked.
    memset(p, 0, sizeof *p);
    if (!conn_string)
        return -1;
    fields fl;
    split(&fl, conn_string, false);
    if (fl.n == 0)
        return -1;
    const char *type = conn_string;

    // Only the first four characters are compared, not the whole first field.
    if (strncmp(type, "USBU", 4) == 0) {
        p->transport = COMM_TRANSPORT_USBUNIV;
        // Device id of at most 64 characters. Vendor and product are hexadecimal and must both be
        // non-zero.
        if (fl.n < 4 || !copy_field(p->device, sizeof p->device, fl.f[1], 64) ||
            !parse_number(fl.f[2], 16, &p->vendor_id) || !parse_number(fl.f[3], 16, &p->product_id) ||
            p->vendor_id == 0 || p->product_id == 0)
            return unknown_device(conn_string);
        return 0;
    }
    if (strncmp(type, "USBF", 4) == 0) {
        p->transport = COMM_TRANSPORT_FTDI;
        if (fl.n < 2 || !copy_field(p->device, sizeof p->device, fl.f[1], 64))
            return unknown_device(conn_string);
        return 0;
    }
    if (strncmp(type, "USBS", 4) == 0) {
        p->transport = COMM_TRANSPORT_FTDI;
        if (fl.n < 2 || !copy_field(p->device, sizeof p->device, fl.f[1], 64))
            return unknown_device(conn_string);
        // A bad serial line here returns -1 without the two "unknown device" log lines.
        return parse_line(fl.f + 2, fl.n - 2, p) ? 0 : -1;
    }
    if (strncmp(type, "USRT", 4) == 0) {
        p->transport = COMM_TRANSPORT_SERIAL;
        char copy[COMM_CONN_STRING_SIZE];
        // parse_serial needs an intact copy because fl.copy has zeros where every '/' stood.
        snprintf(copy, sizeof copy, "%s", conn_string);
        if (!parse_serial(fl, copy, p))
            return unknown_device(conn_string);
        return 0;
    }
    if (strncmp(type, "BLTH", 4) == 0) {
        p->transport = COMM_TRANSPORT_BT;
        // The PIN may be empty ("BLTH/addr/1//5000/..."): fields keep their
        // places so that the time-out is not taken for the PIN.
        fields bt;
        split(&bt, conn_string, true);
        // Address of at most 20 characters. The device class and name fields that may follow are
        // neither required nor read.
        if (bt.n < 5 || !copy_field(p->device, sizeof p->device, bt.f[1], 20) ||
            !parse_number(bt.f[2], 10, &p->channel) || !parse_number(bt.f[4], 10, &p->connect_timeout_ms))
            return unknown_device(conn_string);
        snprintf(p->pin, sizeof p->pin, "%s", bt.f[3]);
        return 0;
    }
    if (strncmp(type, "NETW", 4) == 0) {
        p->transport = COMM_TRANSPORT_NET;
        // Host of at most 46 characters, the same bound comm_make_conn_string_net enforces. A bad
        // host or port is logged, but a port or time-out that fails to parse returns -1 silently.
        if (fl.n < 2 || !copy_field(p->device, sizeof p->device, fl.f[1], 46)) {
            log_write(LVL, "Comm connect failed\n");
            return -1;
        }
        if (fl.n < 4 || !parse_number(fl.f[2], 10, &p->port) ||
            !parse_number(fl.f[3], 10, &p->connect_timeout_ms))
            return -1;
        if (p->port < 0 || p->port > 0xffff) { // not a TCP port: refused rather than cut to 16 bits
            log_write(LVL, "Comm connect failed\n");
            return -1;
        }
        return 0;
    }
    return unknown_device(conn_string);
}

namespace {

// Formats into a 128-byte buffer; -1 (buffer cleared) when the text needs
// more than 127 characters.
int bounded(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The text is formatted into a temporary, so the caller's buffer is only overwritten with a
// complete result. Example: 127 characters succeeds; 128 returns -1 and zeroes all 128 bytes of
// buffer.
int bounded(char *buffer, const char *format, ...)
{
    char tmp[COMM_CONN_STRING_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(tmp, sizeof tmp, format, ap);
    va_end(ap);
    if (n < 0 || n > MAX_TEXT) {
        memset(buffer, 0, COMM_CONN_STRING_SIZE);
        return -1;
    }
    memcpy(buffer, tmp, static_cast<size_t>(n) + 1);
    return 0;
}

} // namespace

int comm_make_conn_string_usb(char *buffer, const char *type, const char *device_id, int vendor_id,
                              int product_id)
{
    if (!buffer || !type || !device_id || (strcmp(type, "USBU") != 0 && strcmp(type, "USBF") != 0))
        return -1;
    // "%.4x" writes at least four zero-padded hex digits. Example: 0x403 becomes "0403". A
    // negative id is printed as eight hex digits.
    return bounded(buffer, "%s/%s/%.4x/%.4x", type, device_id, static_cast<unsigned>(vendor_id),
                   static_cast<unsigned>(product_id));
}

int comm_make_conn_string_ftdi_serial(char *buffer, const char *serial, int baud, int data_bits, int stop_bits,
                                      int parity, int flow)
{
    if (!buffer || !serial)
        return -1;
    return bounded(buffer, "%s/%s/%d/%d/%d/%d/%d", "USBS", serial, baud, data_bits, stop_bits, parity, flow);
}

int comm_make_conn_string_serial(char *buffer, unsigned short port, int baud, int data_bits, int stop_bits,
                                 int parity, int flow)
{
    if (!buffer)
        return -1;
    // Example: port 3 gives "USRT/COM3/9600/8/1/0/0" for those settings.
    return bounded(buffer, "%s/COM%d/%d/%d/%d/%d/%d", "USRT", port, baud, data_bits, stop_bits, parity, flow);
}

int comm_make_conn_string_serial_path(char *buffer, const char *path, int baud, int data_bits, int stop_bits,
                                      int parity, int flow)
{
    // Uses the same path bound that parse_serial applies, so any string built here can be parsed
    // back.
    if (!buffer || !path || strlen(path) > COMM_SERIAL_PATH_MAX)
        return -1;
    return bounded(buffer, "%s/(%s)/%d/%d/%d/%d/%d", "USRT", path, baud, data_bits, stop_bits, parity, flow);
}

int comm_make_conn_string_net(char *buffer, const char *host, unsigned short port, int connect_timeout_ms)
{
    if (!buffer || !host || strlen(host) > 46)
        return -1;
    return bounded(buffer, "%s/%s/%d/%d", "NETW", host, port, connect_timeout_ms);
}

int comm_make_conn_string_bt(char *buffer, const char *address, const char *name, int device_class, int channel,
                             const char *pin, int connect_timeout_ms)
{
    if (!buffer || !address || !name || !pin)
        return -1;
    // Field order is address, channel, PIN, time-out, class, name, matching the indices the parser
    // reads. "%.4s" keeps only the first four PIN characters: "123456" is written as "1234".
    return bounded(buffer, "%s/%s/%d/%.4s/%d/%d/%s", "BLTH", address, channel, pin, connect_timeout_ms,
                   device_class, *name ? name : "Unknown");
}

int comm_set_conn_string_bt(char *conn_string, int channel, const char *pin, int connect_timeout_ms)
{
    if (!conn_string || !pin)
        return -1;
    fields bt;
    split(&bt, conn_string, true);
    // Needs seven fields counted with empties kept, and a non-empty address, class and name. A
    // name containing '/' keeps only its first piece.
    if (bt.n < 7 || strncmp(conn_string, "BLTH", 4) != 0 || !*bt.f[1] || !*bt.f[5] || !*bt.f[6])
        return -1;
    char out[COMM_CONN_STRING_SIZE];
    if (bounded(out, "%s/%s/%d/%.4s/%d/%s/%s", "BLTH", bt.f[1], channel, pin, connect_timeout_ms, bt.f[5],
                bt.f[6]) != 0)
        return -1;
    // The result is built in a temporary and copied whole, so the caller's buffer must hold 128
    // bytes.
    memcpy(conn_string, out, sizeof out);
    return 0;
}

int comm_get_devid_string(const char *conn_string, char *output)
{
    if (!output)
        return -1;
    memset(output, 0, COMM_CONN_STRING_SIZE);
    if (!conn_string)
        return -1;
    // A "BLTH" string gives its last field, the device name. When that name is "Unknown", the
    // second field, the address, is returned instead.
    if (strncmp(conn_string, "BLTH", 4) == 0) {
        const char *last = strrchr(conn_string, '/');
        if (last && strcmp(last + 1, "Unknown") != 0) {
            snprintf(output, COMM_CONN_STRING_SIZE, "%s", last + 1);
            return 0;
        }
    }
    const char *first = strchr(conn_string, '/');
    if (!first)
        return -1;
    const char *start = first + 1;
    const char *end;
    // For a parenthesised path, the text between the brackets is returned. If there is no ')',
    // everything to the end of the string is taken.
    if (*start == '(') {
        ++start;
        end = strchr(start, ')');
    } else {
        end = strchr(start, '/');
    }
    size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
    // output has already been zeroed, so a failure here still leaves it as an empty string.
    if (len > static_cast<size_t>(MAX_TEXT))
        return -1;
    memcpy(output, start, len);
    output[len] = 0;
    return 0;
}

namespace {

void replace_pin(const char *conn_string, char *output, const char *replacement)
{
    if (!output)
        return;
    output[0] = 0;
    if (!conn_string)
        return;
    if (strncmp(conn_string, "BLTH", 4) != 0) {
        snprintf(output, COMM_CONN_STRING_SIZE, "%s", conn_string);
        return;
    }
    // "BLTH/address/channel/PIN/...": everything from the fourth "/" on is
    // kept, the field before it is masked. A string cut short before the
    // PIN field ends shows nothing after the channel.
    const char *p = conn_string;
    // After this loop p points just past the third '/', at the start of the PIN field. With fewer
    // than three slashes the string is copied unchanged.
    for (int slash = 0; slash < 3; ++slash) {
        p = strchr(p, '/');
        if (!p) {
            snprintf(output, COMM_CONN_STRING_SIZE, "%s", conn_string);
            return;
        }
        ++p;
    }
    const char *rest = strchr(p, '/');
    snprintf(output, COMM_CONN_STRING_SIZE, "%.*s%s%s", static_cast<int>(p - conn_string), conn_string,
             replacement, rest ? rest : "");
}

} // namespace

void comm_mask_conn_string(const char *conn_string, char *output)
{
    replace_pin(conn_string, output, "****");
}

void comm_conn_string_without_pin(const char *conn_string, char *output)
{
    // An empty replacement leaves "//" where the PIN was. comm_parse_conn_string splits "BLTH"
    // strings with empty fields kept, so this form still parses.
    replace_pin(conn_string, output, "");
}
