/*
 * Implements the M38 command functions: the ones generated from m38_cmds.def, a flash read with a
 * length limit, the coefficient table moved in fixed pieces, and an energy calibration computed
 * locally. Each flash and coefficient request starts with the same 4-byte head of two
 * little-endian u16, which put_head builds. Coefficient reads go through read_exact, which also
 * requires each reply to hold exactly the bytes asked for.
 */
#include "protocols/meters/m38_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_ident.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#define MXX_CMD MXX_CMD_DEFINE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DEFINE
#include "protocols/meters/m38_cmds.def"

namespace {

// The 4-byte head of a flash or coefficient request: two u16.
void put_head(unsigned char *request, int first, int second)
{
    // Values are cut to 16 bits, so an addr of 0x10000 goes out as 0.
    mxx_le::put_u16(request, uint16_t(first));
    mxx_le::put_u16(request + 2, uint16_t(second));
}

// Reads len bytes with a 4-byte head request; the reply must carry exactly len bytes.
int read_exact(int conn, int row, int first, int len, void *dst, int wait)
{
    unsigned char request[4];
    put_head(request, first, len);
    const MXX_cmd_def &cmd = M38_commands[row];
    int got = -1;
    const int rc = MXX_cmd_send(conn, cmd, cmd.word, request, sizeof request, dst, len, &got, nullptr, nullptr, wait);
    // got is compared only when waiting and asking for bytes. A reply of the wrong length then
    // turns a successful result into MXX_NO_REPLY.
    if (rc == 0 && wait && len > 0 && got != len)
        return MXX_NO_REPLY;
    return rc;
}

} // namespace

int M38_FPGA_flash_read(int conn, void *dst, int addr, int len, int wait)
{
    // The length is checked before the pointer, so a length too large with a null dst reports
    // M38_E_LENGTH.
    if (len < 0 || len > M38_FLASH_PAGE)
        return M38_E_LENGTH;
    if (len > 0 && !dst)
        return MXX_E_REQUEST;
    unsigned char request[4];
    put_head(request, addr, len);
    const MXX_cmd_def &cmd = M38_commands[M38_FPGA_flash_read_row];
    // With len 0 no destination is passed.
    return MXX_cmd_send(conn, cmd, cmd.word, request, sizeof request, len ? dst : nullptr, len, nullptr, nullptr,
                        nullptr, wait);
}

int M38_coeffs_write(int conn, const uint8_t *table, int wait)
{
    if (!table)
        return MXX_E_REQUEST;
    const MXX_cmd_def &cmd = M38_commands[M38_coeffs_write_row];
    unsigned char request[4 + M38_COEFFS_PIECE];
    // index counts pieces and at counts the bytes done. The last piece, index 41, starts at 10496
    // and carries min(240, 256) = 240 bytes.
    for (int index = 0, at = 0; at < M38_COEFFS_SIZE; ++index) {
        const int len = std::min(M38_COEFFS_SIZE - at, int(M38_COEFFS_PIECE));
        put_head(request, index, len);
        std::memcpy(request + 4, table + at, size_t(len));
        // Any nonzero result, a refusal included, becomes M38_E_PIECE, so the caller does not see
        // which failure it was.
        if (MXX_cmd_send(conn, cmd, cmd.word, request, 4 + len, nullptr, 0, nullptr, nullptr, nullptr, wait) != 0)
            return M38_E_PIECE;
        at += len;
    }
    return 0;
}

int M38_coeffs_read(int conn, uint8_t *table, int wait)
{
    if (!table)
        return MXX_E_REQUEST;
    for (int index = 0, at = 0; at < M38_COEFFS_SIZE; ++index) {
        const int len = std::min(M38_COEFFS_SIZE - at, int(M38_COEFFS_PIECE));
        if (read_exact(conn, M38_coeffs_read_row, index, len, table + at, wait) != 0)
            return M38_E_PIECE;
        at += len;
    }
    return 0;
}

int M38_energy_calib(float a, float b, float e, float *hv, float *gain, int *changed)
{
    if (changed)
        *changed = 0;
    // *changed was cleared just before this check, so it reads 0 on this early return unless
    // changed itself is null.
    if (!hv || !gain || !changed || a == 0.0f || b == 0.0f)
        return M38_CALIB_NO_SOLUTION;
    const float r = (a / b) * *gain;
    // Example: with a 110, b 100 and gain 1.2, r is 1.32, which is inside the window, so only the
    // gain changes.
    if (r >= 0.5f && r <= 2.0f) {
        *gain = r;
        return 0;
    }
    // The base keeps the old gain: the ratio times the old gain squared.
    const float next = float(double(*hv) * std::pow(double(r) * double(*gain), 1.0 / double(e)));
    // A zero e or a negative base gives no finite number, and then hv and gain keep their values.
    if (!std::isfinite(next))
        return M38_CALIB_NO_SOLUTION;
    *hv = next;
    *gain = 1.0f;
    *changed = 1;
    return 0;
}

int M38_probe(int id) { return M17_get_serial(id, nullptr, 0); }

int M38_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M38, 'M', 3);
}
