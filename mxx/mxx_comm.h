#pragma once
// Framed command and event exchange on top of the communication library: one
// record per open connection, frame assembly on the connection's reader
// thread, identification probes and tests, event decoders hooked per frame id
// and MXX_send_cmd, through which every command of every model is sent.

#include "mxx/mxx_device_type.h"
#include "mxx/mxx_frame.h"

struct MXX_connection;

// Sends an identification request; non-zero ends the connection.
typedef int (*MXX_probe_fn)(int id, int attempt);
// Returns non-zero when the frame identifies a device; writes the type code.
typedef int (*MXX_test_fn)(int id, const MXX_frame *frame, int *device_type, int attempt);
typedef void (*MXX_connected_fn)(int id, MXX_connection *conn, int device_type, void *user);
typedef void (*MXX_conn_fn)(int id, MXX_connection *conn, void *user);
// Event decoder; runs on the reader thread, its result is ignored.
typedef int (*MXX_decoder)(int id, MXX_connection *conn, const MXX_frame *frame, void *user);

enum {
    MXX_HOOK_SLOTS = 255,      // the last one holds the catch-all decoder (frame id -1)
    MXX_READ_SIZE = 4096,
    MXX_WAIT_PERIOD_MS = 200,
    MXX_GIVE_UP_ATTEMPT = 5,   // the idle period after probe attempt 5 ends the connection
    MXX_UNCLAIMED_FRAMES = 32  // frames kept for a decoder not hooked yet (see MXX_hook_async_event)
};

// Results of MXX_send_cmd beyond the library's own negative codes.
enum {
    MXX_OK = 0,
    MXX_REFUSED = 1,           // reply with non-zero status, error frame, or busy with non-zero status
    MXX_NO_REPLY = 255,        // no try brought a usable reply or an error frame
    MXX_E_REQUEST = -4         // request longer than a frame can carry (or malformed arguments)
};

// Flags of MXX_send_cmd_ex.
enum {
    MXX_REPLY_EXACT = 1,       // the reply must carry exactly the capacity in data bytes
    MXX_REPLY_TEXT = 2,        // the reply is text: at most the capacity, zero-padded printable ASCII
    // A command addressed to one unit of several: a unit that does not answer
    // is absent, not late, so nothing is owed by it (a debt would make the
    // next unit's reply to the same id wait for a later one).
    MXX_REPLY_UNIT = 4
};

// -1 for an empty string or when the library refuses; otherwise 0 and the
// outcome follows as exactly one of the three callbacks, on the reader thread.
int MXX_connect(const char *conn_string, int *id, MXX_connected_fn connected, MXX_conn_fn connection_error,
                MXX_conn_fn disconnected, MXX_probe_fn probe, MXX_test_fn test, void *user);
// Ends the connection and waits for its reader thread (whose disconnected
// callback has run when this returns).
int MXX_disconnect(int id);
// -1 library not started, 0 none or ended, 1 opening, 2 open.
int MXX_get_conn_state_id(int id);
// 0 once the device is identified, 6 on time-out, -3 when the connection
// ended or identification gave up, -1 for an unknown id.
int MXX_wait_connected(int id, int timeout_ms);

// Sends one command (id, word, request) and, when wait is set, waits for the
// reply (id + 1000), an error or a busy frame; tried up to the connection's try
// count. word 0 sends the time-out instead. Every pointer may be null.
// Results: 0 reply with status 0 (data copied when 0 < size <= capacity) or
// sent without waiting; 1 refused; 255 no reply; MXX_E_REQUEST for a request
// above MXX_MAX_REQUEST bytes (nothing sent); other negatives from comm_write.
// out_word/out_status come from the frame that ended the exchange; out_length
// is set only when data were copied.
int MXX_send_cmd(int id, unsigned cmd_id, unsigned word, const void *request, int request_length, void *reply,
                 int reply_capacity, int *out_length, int *out_word, int *out_status, int timeout_ms, int wait);
// The same with flags: MXX_REPLY_EXACT makes a reply whose data size is not
// exactly reply_capacity count as no reply (for fixed-size reply records);
// MXX_REPLY_TEXT takes a reply of up to reply_capacity bytes of text.
// A frame with the reply's id that does not fit is an event, never the
// answer. When a command ends with requests unanswered, their answers may
// still come: they are told from the answer of a later command with the same
// id by their order (the unit answers in order) and are dropped.
int MXX_send_cmd_ex(int id, unsigned cmd_id, unsigned word, const void *request, int request_length, void *reply,
                    int reply_capacity, int *out_length, int *out_word, int *out_status, int timeout_ms, int wait,
                    int flags);

// Registers a decoder for a frame id (low 16 bits), or the catch-all for -1.
// 0 when registered, already registered or no such connection; -1 when full.
// Frames that came while no decoder and no catch-all took them (the last
// MXX_UNCLAIMED_FRAMES of them) go to a decoder hooked later for their id,
// in the order they came and before any later frame of that id: a device
// may stream records before its protocol is bound.
int MXX_hook_async_event(int id, int frame_id, MXX_decoder decoder);
// How many times MXX_send_cmd sends a command on this connection.
void MXX_set_cmd_num_try(int id, int count);
// The connection's try count; 1 when no connection has that id.
int MXX_get_cmd_num_try(int id);

// Event callback handed to the communication library.
int MXX_event_proc(int id, int event, const unsigned char *data, int length, void *user);
