/*
 * Implements the M15 commands on top of the descriptor table. Each custom function checks its
 * arguments, sends its table row through send_row and MXX_cmd_send, and decodes the little-endian
 * reply. M15_Energy_Calib only computes a new high voltage.
 */
#include "protocols/meters/m15_comm.h"

#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_ident.h"
#include "protocols/meters/other_calib.h"

#include <cmath>
#include <cstring>

// Expands every row of m15_cmds.def into its command function's definition. The custom functions
// below use the row indexes the same table provides.
#define MXX_CMD MXX_CMD_DEFINE
#include "protocols/meters/m15_cmds.def"

namespace {

// Sends a custom row's command as its descriptor says.
int send_row(int conn, int row, const void *request, int request_length, void *reply, int capacity, int *length,
             int wait)
{
    // row must be a valid index into M15_commands, and the descriptor supplies the command word
    // that is sent.
    const MXX_cmd_def &cmd = M15_commands[row];
    return MXX_cmd_send(conn, cmd, cmd.word, request, request_length, reply, capacity, length, nullptr, nullptr,
                        wait);
}

} // namespace

int M15_Button_Test(int conn, const void *req, int reqLen, void *resp, int *respLen, int wait)
{
    // Capacity comes from *respLen only when both pointers are given. It is clamped to
    // 0..MXX_MAX_REQUEST, so -3 becomes 0 and anything larger than MXX_MAX_REQUEST is cut to it.
    int capacity = respLen && resp ? *respLen : 0;
    if (capacity < 0)
        capacity = 0;
    if (capacity > MXX_MAX_REQUEST)
        capacity = MXX_MAX_REQUEST;
    if (respLen)
        *respLen = 0;
    if (reqLen < 0 || reqLen > MXX_MAX_REQUEST || (reqLen > 0 && !req))
        return MXX_E_REQUEST;
    // got starts at -1, so a send that reports no length leaves *respLen at the 0 set above.
    int got = -1;
    const int rc = send_row(conn, M15_Button_Test_row, reqLen ? req : nullptr, reqLen, capacity ? resp : nullptr,
                            capacity, &got, wait);
    if (rc == 0 && got > 0 && respLen)
        *respLen = got;
    return rc;
}

int M15_Get_4_Voltage(int conn, int16_t *a, int16_t *b, int16_t *c, int16_t *d, int wait)
{
    unsigned char reply[8] = {};
    const int rc = send_row(conn, M15_Get_4_Voltage_row, nullptr, 0, reply, sizeof reply, nullptr, wait);
    if (rc != 0)
        return rc;
    // The reply holds four little-endian 16-bit values at offsets 0, 2, 4 and 6, read as signed.
    int16_t *out[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        if (out[i])
            *out[i] = int16_t(mxx_le::get_u16(reply + 2 * i));
    return rc;
}

// Only the low 16 bits count, in tenths: raw 235 gives 23.5 degrees, and so does 0x100EB.
float M15_temperature(unsigned raw) { return float(raw & 0xffffu) / 10.0f; }

int M15_Get_Temperature(int conn, float *t, int wait)
{
    unsigned char reply[10] = {};
    const int rc = send_row(conn, M15_Get_Temperature_row, nullptr, 0, reply, sizeof reply, nullptr, wait);
    if (t)
        *t = rc == 0 ? M15_temperature(mxx_le::get_u16(reply)) : 0.0f;
    return rc;
}

int M15_Energy_Calib(int, float p1, float, float q1, float, int, int *hv, int *changed)
{
    if (changed)
        *changed = 0;
    if (!hv || !changed)
        return M15_CALIB_NO_SOLUTION;
    // A q1 of 0 makes the ratio infinite or NaN, and a negative ratio fails the positive test, so
    // each of these ends in M15_CALIB_NO_SOLUTION.
    const float ratio = p1 / q1;
    if (!(ratio > 0.0f) || !std::isfinite(ratio))
        return M15_CALIB_NO_SOLUTION;
    int next = 0;
    // Example: *hv 600, p1 110 and q1 100 give ratio 1.1, and 1.1^0.1237 is about 1.01186. So
    // 607.12 plus 0.5 goes to other_calib_trunc, *hv becomes 607 and *changed becomes 1.
    if (!other_calib_trunc(double(*hv) * std::pow(double(ratio), 0.1237) + 0.5, &next))
        return M15_CALIB_NO_SOLUTION;
    if (next != *hv) {
        *hv = next;
        *changed = 1;
    }
    return 0;
}

int M15_probe(int id)
{
    const MXX_cmd_def &cmd = M15_commands[M15_probe_row];
    return MXX_cmd_send(id, cmd, cmd.word, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 0);
}

// Recognises an M15 frame through MXX_test_frame_id with 2109; id and attempt are not used.
int M15_test_probe(int, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_frame_id(frame, device_type, MXX_TYPE_M15, 2109);
}
