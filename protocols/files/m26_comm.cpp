/*
 * Maps each M26 command to one device-file transfer of the M23 layer through the M26_files table.
 * The row order of that table must match the enum used to index it. Fixed-size records go through
 * read_record and write_record, which take the path, size, chunk limit and timeout from the row.
 * The spectrum read instead sizes its transfer from the caller's channel count. Words are packed
 * and unpacked little-endian with mxx_le, and the energy calibration is plain arithmetic with no
 * device access.
 */
#include "protocols/files/m26_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_ident.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

// Row indices into M26_files, in the table's order; a row inserted in one but not the other sends
// each later command to the wrong file.
enum { STATUS, PARAMS_R, PARAMS_W, MCA_R, MCA_W, SPECT, STAB_W, STAB_R, LOG_CLEAR, LOG_INFO, LOG_READ };

const M23_file_def M26_files[11] = {
    {"M26_read_status", "run/status", false, 88, 200, 65535},
    {"M26_read_params", "etc/params", false, 192, 200, 65535},
    {"M26_write_params", "etc/params", true, 192, 200, 65535},
    {"M26_read_mca_params", "etc/mca_params", false, 18, 200, 65535},
    {"M26_write_mca_params", "etc/mca_params", true, 18, 200, 65535},
    {"M26_read_spect", nullptr, false, 0, 200, 65535},
    {"M26_set_stab", "run/stab", true, 4, 200, 65535},
    {"M26_get_stab", "run/stab", false, 4, 200, 65535},
    {"M26_stab_log_clear", "log/stab/clear", true, 4, 500, 65535},
    {"M26_stab_log_info", "log/stab/info", false, 16, 500, 65535},
    {"M26_stab_log_read", "log/stab/rec", false, M26_STAB_LOG_READ, 200, 65535},
};

namespace {

// A record read whole: a shorter file is not the record.
int read_record(int conn, int f, void *record, int wait, uint32_t arg1 = 0, uint32_t arg2 = 0)
{
    const M23_file_def &d = M26_files[f];
    uint32_t got = 0;
    const int rc = M23_file_read(conn, d.file, record, d.bytes, arg1, arg2, d.max_chunk, &got, d.timeout_ms, wait);
    if (rc != 0)
        return rc;
    // Example: a status read that returns 80 of its 88 bytes yields M23_E_TRANSFER, not success.
    return got == d.bytes ? 0 : M23_E_TRANSFER;
}

int write_record(int conn, int f, const void *record, int wait)
{
    const M23_file_def &d = M26_files[f];
    return M23_file_write(conn, d.file, record, d.bytes, 0, 0, d.max_chunk, nullptr, d.timeout_ms, wait);
}

} // namespace

int M26_read_status(int conn, M26_status *status, int wait) { return read_record(conn, STATUS, status, wait); }
int M26_read_params(int conn, M26_params *params, int wait) { return read_record(conn, PARAMS_R, params, wait); }
int M26_write_params(int conn, const M26_params *params, int wait)
{
    return write_record(conn, PARAMS_W, params, wait);
}
int M26_read_mca_params(int conn, M26_mca_params *params, int wait)
{
    return read_record(conn, MCA_R, params, wait);
}
int M26_write_mca_params(int conn, const M26_mca_params *params, int wait)
{
    return write_record(conn, MCA_W, params, wait);
}

int M26_read_spect(int conn, const char *path, void *buf, int channels, int width, int wait)
{
    const M23_file_def &d = M26_files[SPECT];
    // Computed in 64 bits: 1024 channels of width 2 give 2080 bytes; a negative input or a size
    // past 32 bits is refused before any transfer.
    const long long bytes = (long long)channels * width + 32;
    if (channels < 0 || width < 0 || bytes > 0xffffffffLL)
        return M23_E_TRANSFER;
    return M23_file_read(conn, path, buf, uint32_t(bytes), 0, 0, d.max_chunk, nullptr, d.timeout_ms, wait);
}

int M26_set_stab(int conn, int state, int wait)
{
    unsigned char v[4];
    // The state travels as one little-endian 32-bit word, the whole 4-byte record of run/stab.
    mxx_le::put_u32(v, uint32_t(state));
    return write_record(conn, STAB_W, v, wait);
}

int M26_get_stab(int conn, int *state, int wait)
{
    unsigned char v[4] = {};
    const int rc = read_record(conn, STAB_R, v, wait);
    // A null state pointer still performs the read and returns its result.
    if (rc == 0 && state)
        *state = int32_t(mxx_le::get_u32(v));
    return rc;
}

int M26_stab_log_clear(int conn, int wait)
{
    unsigned char v[4];
    mxx_le::put_u32(v, 1);
    return write_record(conn, LOG_CLEAR, v, wait);
}

int M26_stab_log_info(int conn, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d, int wait)
{
    // Outputs are cleared first, so a failed read leaves zeros behind every non-null pointer.
    for (uint32_t *p : {a, b, c, d})
        if (p)
            *p = 0;
    unsigned char v[16] = {};
    const int rc = read_record(conn, LOG_INFO, v, wait);
    if (rc != 0)
        return rc;
    const uint32_t words[4] = {mxx_le::get_u32(v + 8), mxx_le::get_u32(v), mxx_le::get_u32(v + 4),
                               mxx_le::get_u32(v + 12)};
    uint32_t *outs[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        if (outs[i])
            *outs[i] = words[i];
    return 0;
}

int M26_stab_log_read(int conn, uint32_t index, uint32_t base, M26_stab_log_entry *entry, int wait)
{
    if (!entry)
        return M23_E_TRANSFER;
    return read_record(conn, LOG_READ, entry, wait, index, base);
}

int M26_energy_calib(float want1, float want2, float meas1, float meas2, float exponent, unsigned short *hv,
                     short *offset, short *gain, int *hvChanged)
{
    if (!hv || !offset || !gain || !hvChanged)
        return -1;
    // Gain is fixed point with 8192 as 1.0 and the offset is in 1/64 channel: wanting 662 and 32
    // where 660 and 30 were measured gives k = 1, so the gain stays and the offset grows by (32 -
    // 30) * 64 = 128.
    const float g = float(*gain) / 8192.0f;
    const float k = (want1 - want2) / (meas1 - meas2);
    const double new_offset = double(*offset) + double(want2 - meas2 * k) * 64.0;
    // Beyond a 32-bit integer (or not a number) the truncation means nothing.
    auto fits = [](double v) { return std::isfinite(v) && std::fabs(v) < 2147483648.0; };
    // Equal measured positions make k infinite or NaN, and the function returns -1 here before any
    // output is touched.
    if (!std::isfinite(k) || !fits(new_offset))
        return -1;
    const float gk = g * k;
    double new_gain = 8192.0, new_hv = *hv;
    int changed = 0;
    // Within ±5% the gain alone absorbs k. Beyond that range the gain returns to 8192, the high
    // voltage is scaled by (g²k)^(1/exponent) instead, and hvChanged is set.
    if (gk > 0.95f && gk < 1.05f) {
        new_gain = double(gk * 8192.0f);
    } else {
        // A negative base gives NaN from pow, which the fits check below turns into -1.
        new_hv = double(*hv) * std::pow(double(g * g * k), 1.0 / double(exponent));
        changed = 1;
    }
    // Each result must also fit its 16-bit field: a wrapped offset or high
    // voltage would be written to the unit as a different setting.
    auto within = [](double v, double low, double high) { return std::trunc(v) >= low && std::trunc(v) <= high; };
    if (!fits(new_gain) || !fits(new_hv) || !within(new_offset, -32768.0, 32767.0) ||
        !within(new_gain, -32768.0, 32767.0) || !within(new_hv, 0.0, 65535.0))
        return -1;
    *offset = short(int(new_offset));
    *gain = short(int(new_gain));
    *hv = static_cast<unsigned short>(int(new_hv));
    *hvChanged = changed;
    return 0;
}

int M26_probe(int id)
{
    return M17_get_serial(id, nullptr, 0) + M17_get_serial(id, nullptr, 0);
}

int M26_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    *device_type = MXX_TYPE_M26;
    // Only a frame whose serial letter is '8' is claimed; the device type is written either way.
    if (MXX_serial_letter(frame) != '8')
        return 0;
    MXX_set_cmd_num_try(id, 6);
    return 1;
}
