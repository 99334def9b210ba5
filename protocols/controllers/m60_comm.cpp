/*
 * Defines the M60 command functions: the table is included with MXX_CMD and MXX_CMD_ARGS set to
 * their DEFINE forms, and the functions below pack requests and unpack replies by hand. Most go
 * through send, which looks up the row in M60_commands and calls MXX_cmd_send. get_floats and
 * set_floats carry three floats of 4 bytes each, and put_name writes a name with its zero byte.
 * Probe, serial and restart use the shared unit_ helpers instead.
 */
#include "protocols/controllers/m60_comm.h"

#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_ident.h"
#include "protocols/controllers/unit_cmds.h"

#include <cstring>

#define MXX_CMD MXX_CMD_DEFINE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DEFINE
#include "protocols/controllers/m60_cmds.def"

namespace {

const MXX_cmd_def &row(int index) { return M60_commands[index]; }

int send(int id, int index, int unit, const void *request, int length, void *reply, int capacity, int *got,
         int wait)
{
    // A zero length sends no request data, so callers without a body pass nullptr and 0.
    return MXX_cmd_send(id, row(index), unsigned(unit), length ? request : nullptr, length, reply, capacity, got,
                        nullptr, nullptr, wait);
}

int get_floats(int id, int index, int unit, float *v, int wait)
{
    unsigned char b[12];
    const int rc = send(id, index, unit, nullptr, 0, v ? b : nullptr, v ? 12 : 0, nullptr, wait);
    if (rc == 0 && v)
        for (int i = 0; i < 3; ++i) {
            const uint32_t u = mxx_le::get_u32(b + 4 * i);
            // memcpy moves the bit pattern rather than converting the number: bytes 4 to 7 of the
            // reply become v[1].
            std::memcpy(&v[i], &u, 4);
        }
    return rc;
}

int set_floats(int id, int index, int unit, const float *v, int wait)
{
    if (!v)
        return MXX_E_REQUEST;
    unsigned char b[12];
    for (int i = 0; i < 3; ++i)
        MXX_put_f32(b + 4 * i, v[i]);
    return send(id, index, unit, b, 12, nullptr, 0, nullptr, wait);
}

// The name and its zero byte, at most `room` bytes, after `used` bytes of b.
int put_name(unsigned char *b, int used, const char *name, int room)
{
    // Example: "ab" with used 0 and room 63 writes a, b and 0 and returns 3. A name of 63 bytes or
    // more fills room with no zero byte and returns 63. A null name writes only the zero.
    int n = 0;
    while (name && n < room && name[n])
        b[used + n] = static_cast<unsigned char>(name[n]), ++n;
    if (n < room)
        b[used + n++] = 0;
    return used + n;
}

int name_request(int id, int index, int unit, const char *name, void *reply, int capacity, int wait)
{
    unsigned char b[M60_NAME_MAX];
    const int n = put_name(b, 0, name, M60_NAME_MAX);
    return send(id, index, unit, b, n, reply, capacity, nullptr, wait);
}

} // namespace

int M60_probe(int id)
{
    // The descriptor row's own word is passed where the other calls pass the unit.
    return unit_send_plain(id, row(M60_probe_row), row(M60_probe_row).word);
}

int M60_get_fw_version(int id, int unit, uint64_t *version, int wait)
{
    if (version)
        *version = 0;
    unsigned char b[8];
    const int rc = send(id, M60_get_fw_version_row, unit, nullptr, 0, version ? b : nullptr, version ? 8 : 0,
                        nullptr, wait);
    if (rc == 0 && version)
        *version = mxx_le::get_u64(b);
    return rc;
}

int M60_get_serial(int id, int unit, char *serial, int wait)
{
    return unit_get_serial(id, row(M60_get_serial_row), unit, serial, 9, wait);
}

int M60_restart(int id, int unit)
{
    return unit_send_plain(id, row(M60_restart_row), unsigned(unit));
}

int M60_get_hv_dsp(int id, int unit, float *hv, int wait) { return get_floats(id, M60_get_hv_dsp_row, unit, hv, wait); }
int M60_set_hv_dsp(int id, int unit, const float *hv, int wait)
{
    return set_floats(id, M60_set_hv_dsp_row, unit, hv, wait);
}
int M60_get_gain_dsp(int id, int unit, float *gain, int wait)
{
    return get_floats(id, M60_get_gain_dsp_row, unit, gain, wait);
}
int M60_set_gain_dsp(int id, int unit, const float *gain, int wait)
{
    return set_floats(id, M60_set_gain_dsp_row, unit, gain, wait);
}

int M60_move_to(int id, int unit, float first, float second, int third, uint64_t *value, int wait)
{
    unsigned char b[16], reply[8];
    MXX_put_f32(b, first);
    MXX_put_f32(b + 4, second);
    mxx_le::put_u32(b + 8, uint32_t(third));
    // Only the low 32 bits of *value go into the request; *value keeps its old content when the
    // command fails.
    mxx_le::put_u32(b + 12, value ? uint32_t(*value) : 0);
    const int rc = send(id, M60_move_to_row, unit, b, 16, value ? reply : nullptr, value ? 8 : 0, nullptr, wait);
    if (rc == 0 && value)
        *value = mxx_le::get_u64(reply);
    return rc;
}

int M60_fop_create_dir(int id, int unit, const char *name, int wait)
{
    return name_request(id, M60_fop_create_dir_row, unit, name, nullptr, 0, wait);
}

int M60_fop_remove_dir(int id, int unit, const char *name, int wait)
{
    return name_request(id, M60_fop_remove_dir_row, unit, name, nullptr, 0, wait);
}

int M60_fop_remove_file(int id, int unit, const char *name, int wait)
{
    return name_request(id, M60_fop_remove_file_row, unit, name, nullptr, 0, wait);
}

int M60_fop_file_info(int id, int unit, const char *name, int *info, int wait)
{
    // The 64-byte reply buffer is offered even when info is null; only its first four bytes are
    // read, as a signed int.
    unsigned char reply[64];
    const int rc = name_request(id, M60_fop_file_info_row, unit, name, reply, sizeof reply, wait);
    if (rc == 0 && info)
        *info = int(int32_t(mxx_le::get_u32(reply)));
    return rc;
}

int M60_fop_open_file(int id, int unit, const char *name, int mode, int wait)
{
    unsigned char b[1 + M60_NAME_MAX];
    b[0] = uint8_t(mode);
    // The name cut to 62 bytes, then its zero byte.
    int n = put_name(b, 1, name, M60_NAME_MAX - 1);
    // For a name of 62 bytes or more, put_name ends on a name byte, so a zero is added at b[63],
    // the last byte of b. A shorter name already ends on its zero.
    if (b[n - 1] != 0)
        b[n++] = 0;
    return send(id, M60_fop_open_file_row, unit, b, n, nullptr, 0, nullptr, wait);
}

int M60_fop_read_file(int id, int unit, unsigned char *buf, int extra, int len, int *got, int wait)
{
    if (got)
        *got = 0;
    unsigned char request[8];
    mxx_le::put_u32(request, uint32_t(len));
    mxx_le::put_u32(request + 4, uint32_t(extra));
    unsigned char reply[4 + M60_READ_MAX];
    int received = 0;
    const int rc = send(id, M60_fop_read_file_row, unit, request, 8, reply, sizeof reply, &received, wait);
    if (rc != 0)
        return rc;
    if (received < 4) // no count: not a read-file reply
        return MXX_NO_REPLY;
    const uint32_t count = mxx_le::get_u32(reply);
    // *got reports the count the board announced, which can exceed what is copied into buf.
    if (got)
        *got = int(count);
    // Never more than asked, announced or arrived.
    uint32_t n = uint32_t(received - 4);
    // Example: 104 bytes received give 100 data bytes. A count of 80 cuts n to 80, a len of 50
    // cuts it to 50, and a negative len copies nothing.
    if (count < n)
        n = count;
    if (len < 0 || uint32_t(len) < n)
        n = len < 0 ? 0 : uint32_t(len);
    if (buf && n > 0)
        std::memcpy(buf, reply + 4, n);
    return rc;
}

int M60_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M60, 'O', 8);
}
