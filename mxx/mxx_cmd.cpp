#include "mxx/mxx_cmd_gen.h"

int MXX_cmd_send(int id, const MXX_cmd_def &cmd, unsigned word, const void *request, int request_length,
                 void *reply, int reply_capacity, int *out_length, int *out_word, int *out_status, int wait)
{
    if (cmd.flags & MXX_CMD_NO_WAIT)
        wait = 0;
    // Sent without waiting, a command whose row has an answer still owes it:
    // the capacity then only names that answer (nothing is copied).
    if (!wait && reply_capacity <= 0 && cmd.reply > 0) {
        reply = nullptr;
        reply_capacity = cmd.reply;
    }
    int flags = 0;
    if (reply_capacity > 0 && (cmd.flags & MXX_CMD_TEXT_REPLY))
        flags = MXX_REPLY_TEXT;
    else if (reply_capacity > 0 && !(cmd.flags & MXX_CMD_UPTO))
        flags = MXX_REPLY_EXACT;
    if ((cmd.flags & MXX_CMD_CALLER_UNIT) || cmd.word != 0)
        flags |= MXX_REPLY_UNIT;
    return MXX_send_cmd_ex(id, cmd.id, word, request, request_length, reply, reply_capacity, out_length, out_word,
                           out_status, cmd.timeout_ms, wait, flags);
}
