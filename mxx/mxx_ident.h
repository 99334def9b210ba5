#pragma once
// Shared shape of the models' identification tests. A test writes its type
// code first, may set the connection's try count, and recognises a frame by
// its id or by the serial-number reply (9007) whose first data byte is the
// model letter. Only bytes that arrived are looked at: a reply without data
// has no letter.

#include "mxx/mxx_device_type.h"
#include "mxx/mxx_frame.h"

enum { MXX_ID_SERIAL_REPLY = 9007, MXX_CMD_SERIAL = 8007, MXX_SERIAL_SIZE = 8 };

// First data byte of a serial-number reply, or -1 (other id, or no data).
int MXX_serial_letter(const MXX_frame *frame);
// 1 when the serial-number reply's first 8 data bytes, read as text that ends
// at a zero byte or at the end of the data, equal text (at most 8 characters).
int MXX_serial_is(const MXX_frame *frame, const char *text);

// Writes type; when tries_first > 0 sets the try count to it before testing;
// recognises a serial-number reply with the letter. Returns 1 or 0.
int MXX_test_letter(int id, const MXX_frame *frame, int *device_type, int type, char letter, int tries_first);
// Writes type; recognises any frame with frame_id. Try count unchanged.
int MXX_test_frame_id(const MXX_frame *frame, int *device_type, int type, int frame_id);
