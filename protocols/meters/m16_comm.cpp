/*
 * Implements the M16 commands on the descriptor table, together with the host-side arithmetic
 * around them. send_row sends one table row, and get_u16 and get_converted read a 2-byte value and
 * run it through one of the conversion functions. The custom commands build requests such as the
 * two-part parameter write and the look-up table upload. M16_energy_calib sends nothing: from two
 * peaks it solves for a new offset and gain or a new high voltage, using the same offset and gain
 * formulas as M16_offset_mv and M16_gain_factor.
 */
#include "protocols/meters/m16_comm.h"

#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_ident.h"
#include "protocols/meters/other_calib.h"

#include <cmath>
#include <cstring>

// Expands each row of m16_cmds.def into its command function; the row indexes used below come from
// the same table.
#define MXX_CMD MXX_CMD_DEFINE
#include "protocols/meters/m16_cmds.def"

namespace {

constexpr float kOffsetScale = 0.00926971435546875f; // 75.9375 / 8192, mV per step

int send_row(int conn, int row, const void *request, int request_length, void *reply, int capacity, int *length,
             int wait)
{
    const MXX_cmd_def &cmd = M16_commands[row];
    return MXX_cmd_send(conn, cmd, cmd.word, request, request_length, reply, capacity, length, nullptr, nullptr,
                        wait);
}

// A 2-byte reading: the raw value stored on success.
int get_u16(int conn, int row, uint16_t *raw, uint16_t *value, int wait)
{
    // The reply starts zeroed, and *value is written whatever the result. Only *raw waits for
    // success.
    unsigned char reply[2] = {};
    const int rc = send_row(conn, row, nullptr, 0, reply, sizeof reply, nullptr, wait);
    *value = mxx_le::get_u16(reply);
    if (rc == 0 && raw)
        *raw = *value;
    return rc;
}

// A 2-byte reading and its value in units, each stored on success where given.
int get_converted(int conn, int row, uint16_t *raw, float *out, float (*convert)(unsigned), int wait)
{
    uint16_t v = 0;
    const int rc = get_u16(conn, row, raw, &v, wait);
    if (rc == 0 && out)
        *out = convert(v);
    return rc;
}

} // namespace

float M16_temperature(unsigned raw) { return float(raw & 0xffffu) / 10.0f; }
// Example: raw 512 gives about 1004.13 from M16_supply_a and 2.43 from M16_supply_bc.
float M16_supply_a(unsigned raw) { return float(double(raw) * 2430 / 1024 / 1.21); }
float M16_supply_bc(unsigned raw) { return float(double(raw) * 2430 / 1024 / 1000 * 2); }
// Example: raw 1000 gives 956.5 + 12.6 + 0.5 = 969.6.
float M16_hv_volts(unsigned raw) { return float(double(raw) * 0.9565 + 12.6 + 0.5); }
float M16_lld_mv(unsigned raw) { return float(double(raw) * 2430 / 4096); }
float M16_adc0_mv(unsigned raw) { return float(double(raw) * 2430 / 65536); }
float M16_offset_mv(int ref, unsigned raw)
{
    // Example: ref 4096 and raw 4000 give 96 x 75.9375 / 8192, about 0.89; a raw above ref gives a
    // negative value. The subtraction is done in long long, so it cannot overflow int.
    return float(double(float((long long)ref - (long long)raw)) * 75.9375 / 8192);
}
// A raw equal to ref gives 1, and ref + 131072 gives 2.
float M16_gain_factor(long long raw, int ref) { return float(double(float(raw - ref)) / 131072 + 1); }

int M16_Test_USB(int conn, const void *data, int len, uint8_t *resp, int *got, int wait)
{
    if (got)
        *got = 0;
    if (len < 0 || len > MXX_MAX_REQUEST || (len > 0 && !data))
        return MXX_E_REQUEST;
    int received = -1;
    // resp gets a 1-byte capacity when given, else 0. received stays -1 unless the send reports a
    // length, in which case *got keeps its 0.
    const int rc = send_row(conn, M16_Test_USB_row, len ? data : nullptr, len, resp, resp ? 1 : 0, &received, wait);
    if (rc == 0 && received > 0 && got)
        *got = received;
    return rc;
}

int M16_Get_Offset_ADC0(int conn, int ref, uint16_t *raw, float *mv, int wait)
{
    uint16_t v = 0;
    const int rc = get_u16(conn, M16_Get_Offset_ADC0_row, raw, &v, wait);
    if (rc == 0 && mv)
        *mv = M16_offset_mv(ref, v);
    return rc;
}

int M16_Get_Gain_ADC0(int conn, int ref, int32_t *raw, float *factor, int wait)
{
    unsigned char reply[4] = {};
    const int rc = send_row(conn, M16_Get_Gain_ADC0_row, nullptr, 0, reply, sizeof reply, nullptr, wait);
    // The four reply bytes are read as a signed 32-bit value. On failure the zeroed reply decodes
    // to 0, but nothing is stored.
    const int32_t v = int32_t(mxx_le::get_u32(reply));
    if (rc == 0 && raw)
        *raw = v;
    if (rc == 0 && factor)
        *factor = M16_gain_factor(v, ref);
    return rc;
}

int M16_Get_LLDiscr(int conn, uint16_t *raw, float *mv, int wait)
{
    return get_converted(conn, M16_Get_LLDiscr_row, raw, mv, M16_lld_mv, wait);
}

int M16_Set_LLDiscr(int conn, const uint16_t *v, int wait)
{
    if (!v)
        return MXX_E_REQUEST;
    unsigned char request[2];
    mxx_le::put_u16(request, *v);
    return send_row(conn, M16_Set_LLDiscr_row, request, sizeof request, nullptr, 0, nullptr, wait);
}

int M16_Get_High_Voltage(int conn, uint16_t *raw, float *volts, int wait)
{
    return get_converted(conn, M16_Get_High_Voltage_row, raw, volts, M16_hv_volts, wait);
}

int M16_Get_ADC0(int conn, uint16_t *raw, float *mv, int wait)
{
    return get_converted(conn, M16_Get_ADC0_row, raw, mv, M16_adc0_mv, wait);
}

int M16_Get_Temperature(int conn, float *t, int wait)
{
    uint16_t v = 0;
    const int rc = get_u16(conn, M16_Get_Temperature_row, nullptr, &v, wait);
    if (t)
        *t = rc == 0 ? M16_temperature(v) : 0.0f;
    return rc;
}

int M16_Get_3_Voltage(int conn, float *a, float *b, float *c, int wait)
{
    unsigned char reply[6] = {};
    const int rc = send_row(conn, M16_Get_3_Voltage_row, nullptr, 0, reply, sizeof reply, nullptr, wait);
    // Only the first supply uses M16_supply_a; the other two share M16_supply_bc, from offsets 2
    // and 4.
    if (a)
        *a = rc == 0 ? M16_supply_a(mxx_le::get_u16(reply)) : 0.0f;
    if (b)
        *b = rc == 0 ? M16_supply_bc(mxx_le::get_u16(reply + 2)) : 0.0f;
    if (c)
        *c = rc == 0 ? M16_supply_bc(mxx_le::get_u16(reply + 4)) : 0.0f;
    return rc;
}

int M16_Set_Param(int conn, const M16_param_all *p, int wait)
{
    if (!p)
        return MXX_E_REQUEST;
    int rc = send_row(conn, M16_Set_Param_row, p, sizeof *p, nullptr, 0, nullptr, wait);
    if (rc != 0)
        return rc;
    // The second command's request is as long as the first; the block ends
    // after its second half, so the rest goes as zeros.
    unsigned char second[sizeof(M16_param_all)] = {};
    std::memcpy(second, p->bytes + 64, sizeof(M16_param_all) - 64);
    return send_row(conn, M16_Set_Param_second_row, second, sizeof second, nullptr, 0, nullptr, wait);
}

int M16_Set_LUT(int conn, int v, const uint8_t *table, uint16_t *resp, int wait)
{
    // The request is 514 bytes: the 16-bit value, then the table. v keeps only its low 16 bits, so
    // 70000 is sent as 4464.
    unsigned char request[2 + M16_LUT_SIZE] = {};
    mxx_le::put_u16(request, uint16_t(v));
    if (table)
        std::memcpy(request + 2, table, M16_LUT_SIZE);
    unsigned char reply[2] = {};
    const int rc = send_row(conn, M16_Set_LUT_row, request, sizeof request, reply, sizeof reply, nullptr, wait);
    if (rc == 0 && resp)
        *resp = mxx_le::get_u16(reply);
    return rc;
}

int M16_energy_calib(int, float p1, float p2, float q1, float q2, int n, int offRef, int gainRef, float e, int *hv,
                     int *off, int *gain, int *hvChanged)
{
    // An n below 1 is rejected here, before 2430 / n could divide by zero.
    if (!hv || !off || !gain || !hvChanged || n < 1)
        return M16_CALIB_NO_SOLUTION;
    // h is the scale per channel: n 1024 gives about 2.373.
    const float h = float(2430.0 / n);
    // o and k are the present offset and gain factor, computed from *off and *gain by the same
    // formulas as M16_offset_mv and M16_gain_factor.
    const float o = float((long long)offRef - *off) * kOffsetScale;
    const float k = float(double(float((long long)*gain - gainRef)) / 131072 + 1);
    if (k == 0.0f)
        return M16_CALIB_NO_SOLUTION;
    const float A = p1 * h, B = p2 * h;
    // The found positions are divided by the gain factor and have the offset removed, which puts
    // them on the same scale as the wanted positions A and B.
    const float C = q1 * h / k - o, E = q2 * h / k - o;
    if (A == B)
        return M16_CALIB_NO_SOLUTION;
    // X is the offset that makes (C + X) / A equal (E + X) / B, so a single gain ratio maps both
    // peaks. Example: A 100, B 200, C 95 and E 195 give X 5, Y 100 and R 1.
    const float X = (C * B - E * A) / (A - B);
    const float Y = C + X;
    if (Y == 0.0f || !std::isfinite(Y) || !std::isfinite(X))
        return M16_CALIB_NO_SOLUTION;
    float R = A / Y;
    int step = 0;
    // step is the gain change in units of 1/131071: R 1.01 gives about 1310.7 before
    // other_calib_trunc.
    if (!std::isfinite(R) || !other_calib_trunc((double(R) - 1) * 131071, &step))
        return M16_CALIB_NO_SOLUTION;
    const long long g = (long long)gainRef + step;
    // Within 0..8191 the correction goes to offset and gain; the high voltage stays as it is and
    // *hvChanged is 0.
    if (g >= 0 && g <= 8191) {
        int shift = 0;
        // shift is X in offset steps, plus 0.5. The new offset offRef - shift is checked against
        // the int range in long long before anything is stored.
        if (!other_calib_trunc(double(X / kOffsetScale) + 0.5, &shift) || (long long)offRef - shift < INT_MIN ||
            (long long)offRef - shift > INT_MAX)
            return M16_CALIB_NO_SOLUTION;
        *off = int((long long)offRef - shift);
        *gain = int(g);
        *hvChanged = 0;
        return 0;
    }
    // The gain cannot take the correction: the high voltage does.
    if (g >= -1023 && g <= -1)
        R = float(double(R) - 0.02);
    else if (g >= 8192 && g <= 9215)
        R = float(double(R) + 0.02);
    // Volts are computed from *hv as in M16_hv_volts without its 0.5, scaled by R^e, then turned
    // back into a raw setting. Example: *hv 1000, R 1.1 and e 0.1276 give 969.1 V, then about
    // 980.96 V, then about 1012.4 for other_calib_trunc.
    const float scaled = float((*hv * 0.9565 + 12.6) * std::pow(double(R), double(e)));
    int next = 0;
    if (!other_calib_trunc((double(scaled) - 12.6) / 0.9565, &next))
        return M16_CALIB_NO_SOLUTION;
    *hv = next;
    *hvChanged = 1;
    return 0;
}

int M16_probe(int id)
{
    // Sends the row with no request, no reply buffer and wait 0.
    const MXX_cmd_def &cmd = M16_commands[M16_probe_row];
    return MXX_cmd_send(id, cmd, cmd.word, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 0);
}

int M16_test_probe(int, const MXX_frame *frame, int *device_type, int)
{
    // Recognises an M16 frame through MXX_test_frame_id with 2001; id and attempt are not used.
    return MXX_test_frame_id(frame, device_type, MXX_TYPE_M16, 2001);
}
