/*
 * Defines the M55 command functions: the table is included with MXX_CMD set to MXX_CMD_DEFINE, and
 * the functions below pack requests, clamp the capture read or pass on to the shared probe and
 * identification helpers. The capture download sends through its own row of M55_commands with
 * MXX_cmd_send.
 */
#include "protocols/controllers/m55_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"

#include <cstring>

#define MXX_CMD MXX_CMD_DEFINE
#include "protocols/controllers/m55_cmds.def"

int M55_download_capture(int id, int offset, int len, unsigned char *buf, int *got, int wait)
{
    const MXX_cmd_def &cmd = M55_commands[M55_download_capture_row];
    if (got)
        *got = 0;
    unsigned char request[8];
    mxx_le::put_u32(request, uint32_t(offset));
    mxx_le::put_u32(request + 4, uint32_t(len));
    // Example: a len above cmd.reply is cut to cmd.reply; a null buf or a negative len gives 0, so
    // no reply bytes are kept.
    const int capacity = !buf || len < 0 ? 0 : len > cmd.reply ? cmd.reply : len;
    int received = 0;
    const int rc = MXX_cmd_send(id, cmd, cmd.word, request, sizeof request, buf, capacity, &received, nullptr,
                                nullptr, wait);
    if (rc == 0 && got && capacity > 0)
        *got = received;
    return rc;
}

namespace {

void direct_ctrl(M55_direct_ctrl_req_t *r, int form, int arg, const float (&v)[5])
{
    // Clearing first zeroes both reserved pairs and the value slots that the chosen form leaves
    // unused.
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    r->form = uint16_t(form);
    for (int i = 0; i < 5; ++i)
        r->value[i] = v[i];
    r->arg = uint16_t(arg);
}

} // namespace

void M55_direct_ctrl_three(M55_direct_ctrl_req_t *request, int arg, float first, float second, float third)
{
    direct_ctrl(request, 0, arg, {first, second, third, 0.0f, 0.0f});
}

void M55_direct_ctrl_two(M55_direct_ctrl_req_t *request, int arg, float first, float second)
{
    // Form 1 stores second in value[3] and first in value[4]; value[0] to value[2] stay zero.
    direct_ctrl(request, 1, arg, {0.0f, 0.0f, 0.0f, second, first});
}

int M55_probe(int id)
{
    return M17_get_serial(id, nullptr, 0);
}

int M55_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M55, 'K', 0);
}
