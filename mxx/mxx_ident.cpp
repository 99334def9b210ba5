/*
 * Helpers that the per-model identification tests share to recognise a reply frame, either by its
 * id or by the model letter that starts a serial-number reply.
 */
#include "mxx/mxx_ident.h"

#include "mxx/mxx_comm.h"

#include <cstring>

int MXX_serial_letter(const MXX_frame *frame)
{
    if (MXX_frame_id(frame) != MXX_ID_SERIAL_REPLY || MXX_frame_data_size(frame) < 1)
        return -1;
    return MXX_frame_data(frame)[0];
}

int MXX_serial_is(const MXX_frame *frame, const char *text)
{
    if (MXX_frame_id(frame) != MXX_ID_SERIAL_REPLY)
        return 0;
    char serial[MXX_SERIAL_SIZE + 1] = {};
    int n = MXX_frame_data_size(frame);
    // Only the bytes that arrived are copied, at most 8, and the zeroed buffer ends the text.
    std::memcpy(serial, MXX_frame_data(frame), size_t(n < MXX_SERIAL_SIZE ? n : MXX_SERIAL_SIZE));
    return std::strncmp(serial, text, MXX_SERIAL_SIZE) == 0;
}

int MXX_test_letter(int id, const MXX_frame *frame, int *device_type, int type, char letter, int tries_first)
{
    *device_type = type;
    if (tries_first > 0)
        MXX_set_cmd_num_try(id, tries_first);
    // The -1 that MXX_serial_letter returns for no letter never matches, because the letter is
    // compared as 0..255.
    return MXX_serial_letter(frame) == static_cast<unsigned char>(letter);
}

int MXX_test_frame_id(const MXX_frame *frame, int *device_type, int type, int frame_id)
{
    *device_type = type;
    return MXX_frame_id(frame) == frame_id;
}
