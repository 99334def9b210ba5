/*
 * Sends and decodes the text channel's message record. MCH_send_msg writes only the used part of
 * the record through the table's send-message row. The two helpers read the length field, where -1
 * means text ending at its first zero byte.
 */
#include "protocols/meters/mch_comm.h"

#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_comm.h"

#include <algorithm>
#include <cstring>

int MCH_send_msg(int conn, const MCH_message *msg)
{
    if (!msg)
        return MXX_E_REQUEST;
    // The sum is taken in 64 bits so it cannot overflow. A length of -1 read as unsigned is
    // 4294967295, so wanted exceeds the record and n becomes 4096.
    const unsigned long long wanted = (unsigned long long)uint32_t(msg->length.get()) + 4;
    const int n = wanted < sizeof(MCH_message) ? int(wanted) : int(sizeof(MCH_message));
    const MXX_cmd_def &cmd = MCH_commands[MCH_send_msg_row];
    return MXX_cmd_send(conn, cmd, cmd.word, msg, n, nullptr, 0, nullptr, nullptr, nullptr, 0);
}

int MCH_text_length(const MCH_message &msg)
{
    const int length = msg.length.get();
    if (length == -1) {
        const void *end = std::memchr(msg.text, 0, MCH_TEXT_SIZE);
        // With no zero byte in the field, the whole 4092 bytes count as text.
        return end ? int(static_cast<const unsigned char *>(end) - msg.text) : int(MCH_TEXT_SIZE);
    }
    if (length < 0)
        return 0;
    return length < MCH_TEXT_SIZE ? length : int(MCH_TEXT_SIZE);
}

int MCH_message_from_data(const unsigned char *data, int size, MCH_message *out)
{
    if (!data || !out || size < 4)
        return -1;
    std::memset(out, 0, sizeof *out);
    int length = int32_t(mxx_le::get_u32(data));
    int text = MCH_TEXT_SIZE;
    if (length != -1) {
        // A length of 5000 becomes 4092 and -7 becomes 0, while -1 keeps its meaning and copies
        // the whole text field.
        length = std::clamp(length, 0, int(MCH_TEXT_SIZE));
        text = length;
    }
    out->length = length;
    // Using size - 4 keeps the copy within the bytes that arrived; the memset above leaves the
    // rest zero.
    std::memcpy(out->text, data + 4, size_t(std::min(text, size - 4)));
    return 0;
}
