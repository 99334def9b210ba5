/*
 * Implements the M18 command functions. The table-driven ones are generated from m18_cmds.def. The
 * two written out by hand build their own request or reply buffer before they hand a descriptor
 * row to MXX_cmd_send. Model names and feature masks are looked up by model number with no
 * connection, and probing reuses the M17 serial-number request.
 */
#include "protocols/meters/m18_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_ident.h"

#include <cstring>
#include <memory>

// Expanding the table with the DEFINE macros gives a body to each command that the header declared
// with the DECLARE macros.
#define MXX_CMD MXX_CMD_DEFINE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DEFINE
#include "protocols/meters/m18_cmds.def"

int M18_Memory_Usage(int conn, int *used, uint8_t *map, int len, int wait)
{
    // This is checked before anything is sent: the map must fit in the reply after its 4-byte
    // head, and a null map is accepted only with len 0.
    if (len < 0 || len > M18_MEMORY_MAP_MAX || (len > 0 && !map))
        return -1;
    // The whole reply goes into a heap buffer of M18_MEMORY_REPLY bytes, so the caller's map needs
    // room for only len bytes.
    auto reply = std::make_unique<unsigned char[]>(M18_MEMORY_REPLY);
    const MXX_cmd_def &cmd = M18_commands[M18_Memory_Usage_row];
    const int rc =
        MXX_cmd_send(conn, cmd, cmd.word, nullptr, 0, reply.get(), M18_MEMORY_REPLY, nullptr, nullptr, nullptr, wait);
    if (rc != 0)
        return rc;
    if (used)
        *used = int(int8_t(reply[0]));
    if (len > 0)
        std::memcpy(map, reply.get() + 4, size_t(len));
    return rc;
}

int M18_Get_Ident_Log_Entry(int conn, int a, int b, int c, M18_ident_log_entry *i, M18_spect_log_entry *s,
                            int wait)
{
    unsigned char request[12];
    mxx_le::put_u32(request, uint32_t(a));
    mxx_le::put_u32(request + 4, uint32_t(c));
    mxx_le::put_u32(request + 8, uint32_t(b));
    // c picks both the row and the destination. With c 0 the entry row fills i; with c 3, for
    // example, the spectrum row fills s.
    const MXX_cmd_def &cmd = M18_commands[c == 0 ? M18_Get_Ident_Log_Entry_row : M18_Get_Ident_Log_Spectrum_row];
    void *reply = c == 0 ? static_cast<void *>(i) : static_cast<void *>(s);
    // A null destination asks for no reply bytes.
    return MXX_cmd_send(conn, cmd, cmd.word, request, sizeof request, reply, reply ? cmd.reply : 0, nullptr,
                        nullptr, nullptr, wait);
}

const char *M18_model_name(int model)
{
    switch (model) {
    case 0: return "HX-410";
    case 1: return "HX-415";
    case 2: return "HX-510";
    case 3: return "HX-520";
    case 4: return "HX-411";
    case 6: return "PV-63";
    case 7: return "PV-68";
    case 8: return "PV-51";
    case 9: return "PV-52";
    case 10: return "NC-63";
    case 11: return "NC-65";
    case 16: return "PV-53";
    default: return "";
    }
}

bool M18_model_has_feature(int model, unsigned feats)
{
    static const unsigned char kMasks[] = {0x00, 0x9B, 0x9E, 0xBB, 0x0A, 0x00, 0x9E, 0xCA, 0x00, 0x0A, 0x9B, 0x9B};
    // Models outside the table, negative ones included, get mask 0 and so pass only an empty
    // feats.
    const unsigned mask = model >= 0 && model < int(sizeof kMasks) ? kMasks[model] : 0u;
    // Bits above 0x80 are dropped first, so a feats of 0x100 tests as no bits and returns true.
    feats &= 0xffu;
    return (mask & feats) == feats;
}

int M18_probe(int id) { return M17_get_serial(id, nullptr, 0); }

int M18_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M18, '2', 0);
}
