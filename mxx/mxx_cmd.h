#pragma once
// Table-driven command sets.
//
// Every model keeps one table file (m40_cmds.def, ...) with one row per
// command. A row gives the function name, the command id, the word (0: the
// frame's word carries the time-out; otherwise a fixed unit address), the
// time-out per try in ms, flags, the reply form and the request parts:
//
//   MXX_CMD(M40_set_hv, 8014, 0, 1000, 0, NONE, I32(detector), F32(value))
//
// The same rows make
//   - the descriptor table <model>_commands[] and the row index
//     <name>_row (this header; the emulator and the tests read them), and
//   - the free functions int <name>(int id, <request params>, <reply params>,
//     int wait) (mxx/mxx_cmd_gen.h, in the model's _comm.cpp).
// MXX_CMD_CUSTOM rows go into the tables only; their function is written by
// hand next to the generated ones (a different argument order, no wait
// argument, a reply capacity chosen by the caller ...).
// An MXX_CMD_WITH_STATUS row (reply form NONE) is one descriptor like an
// MXX_CMD row and makes two functions of it: <name> and <name>_status, the
// same request with an int* status after the request parameters (the
// answering frame's status byte, as NONE_STATUS gives it).
// MXX_EVENT(decoder, frame id, record, device type) rows declare the event
// frames a model sends; the record size is checked by the decoders. Rows with
// a size policy (MXX_EV_EXACT, _PREFIX, _ZERO_FILL) and a kind:
//   MXX_EVENT_RECORD(decoder, id, record, type, policy)   shared pointer to a copy
//   MXX_EVENT_VALUE(decoder, id, record, type, policy)    the record by value
//   MXX_EVENT_SCALAR(decoder, id, "name", type)           {name, u32 at 0 as text}
//   MXX_EVENT_SPECTRUM(decoder, id, builder, least size, type)
//   MXX_EVENT_NOOP(decoder, id, type)                     hooked, posts nothing
// (decoders: mxx/mxx_event_gen.h).
//
// Request parts, in wire order (each adds its parameter, in that order):
//   I32(v)   int, sent as i32          U32(v)  unsigned, sent as u32
//   F32(v)   float, sent as f32        I2F(v)  int, sent converted to f32
//   U16(v)   int, sent as u16          ZERO(n) n zero bytes, no parameter
//   TEXT(s, n)  const char*, n bytes: the text up to its first zero, zero-padded
//   IN(T, p)    const T*, the record's bytes
//   BYTES(d, n) const void* d, int n: n bytes (the variable part; at most
//               what a frame can carry)
//   UNIT(u)  int: the frame's word is this unit address; nothing is sent
// Reply forms (their parameters follow the request's):
//   NONE                     no reply data
//   NONE_STATUS(st)          int* st: the answering frame's status byte
//   OUT(T, p)                T* p: the record
//   OUT_STATUS(T, p, st)     both of the above
//   BUF(p, n)                void* p: n bytes
//   TEXT_OUT(p, n)           char* p: n bytes of text, cleared before sending
//   OUT_I32(p) OUT_U32(p) OUT_F32(p)   a 4-byte value, stored on success only
//   OUT_WORD(p)              int* p: the answering frame's word, no data
//
// A reply whose capacity is not 0 must carry exactly that many data bytes
// (a longer or shorter one is not that record) unless the row's flags say
// MXX_CMD_UPTO; a TEXT_OUT reply may be shorter than its field.
//
// Further request parts:
//   U8(v)  int, sent as u8           I16(v)  int, sent as i16
//   IN_PREFIX(T, p, n)   const T*: the first n bytes of the record
//   VAR(d, n, max, err)  const void* d, int n: n bytes, 0 <= n <= max; a
//                        longer (or negative) n returns err, nothing sent
//   LEN16(n) LEN32(n)    the length field of the VAR part (its n), no parameter
//   TEXTZ(s, max)        const char*: the text up to its first zero, at most
//                        max - 1 bytes, then one zero byte (variable length)
// Further reply forms:
//   OUT_I16(p) OUT_U16(p)    int16_t* / uint16_t*: a 2-byte value
//   OUT_2I32(a, b)           int* a, int* b: two i32 (8 bytes)
//   OUT_CLEAR(T, p)          T* p, zeroed before sending
//   OUT_AND_WORD(T, p, w)    T* p and int* w: the record and the answering frame's word
//   BUF_CAP(p, cap, max)     void* p, int cap: up to cap bytes (cap clamped to
//                            0..max; max is the most the device sends)
//   BUF_CAP_LEN(p, cap, got, max)  the same, and int* got: the bytes received
//                            (0 when none were taken)
//
// Argument order other than wire order: MXX_CMD_ARGS(name, id, word,
// time-out, flags, reply, (parameters), parts...) takes the request
// parameters as written in the parenthesised list; its parts name them and
// add no parameters of their own:
//   MXX_CMD_ARGS(M18_get_entry, 8010, 0, 2000, 0, OUT(E, e), (int a, int b, int c), I32(a), I32(c), I32(b))
//
// Requests go to the command functions the way each model's signatures show
// them: plain numbers by value (I32, U16 ...), records through a const
// pointer to their little-endian byte image (IN). The handheld family passes
// every request through a pointer to its record (scalars as le_i32 ...), so a
// caller never hands a host-order int through a pointer; the few by-value
// exceptions are rows of their own (M30_tx_buff_info). Either way the
// generated function packs the wire bytes little-endian.
//
// One id may name several rows of a model: told apart by the unit address
// (fixed word), the request size, the time-out the word carries, or, for the
// emulator, the reply size (MXX_cmd_match).

#include "mxx/mxx_device_type.h"
#include "mxx/mxx_frame.h"
#include "mxx/mxx_le.h"

#include <cstdint>

enum {
    MXX_CMD_UPTO = 1,          // a reply may carry fewer data bytes than its capacity
    MXX_CMD_VAR_REQUEST = 2,   // the request has a variable part; request is its fixed part
    MXX_CMD_CALLER_UNIT = 4,   // the word is the unit argument of the call
    MXX_CMD_VAR_REPLY = 8,     // the caller gives the reply capacity (custom functions)
    MXX_CMD_NO_WAIT = 16,      // always sent without waiting
    MXX_CMD_CLEAR_REPLY = 32,  // the reply buffer is zeroed before sending
    MXX_CMD_TEXT_REPLY = 64    // the reply is text, up to its field (set by TEXT_OUT)
};

struct MXX_cmd_def {
    const char *name;
    uint16_t id;
    uint16_t word;             // 0: the time-out goes into the frame's word
    int32_t request;           // request bytes (the fixed part with MXX_CMD_VAR_REQUEST)
    int32_t reply;             // reply capacity in bytes
    int32_t timeout_ms;        // per try
    uint32_t flags;
    int32_t request_max = -1;  // most request bytes (-1: as request); variable requests
    int32_t limit_error = 0;   // result when the variable part is above its limit
};

// How an event decoder takes its record from a frame's data.
enum MXX_event_policy {
    MXX_EV_EXACT = 0,          // only a frame of exactly the record's size
    MXX_EV_PREFIX = 1,         // the first bytes of a frame at least that long
    MXX_EV_ZERO_FILL = 2       // whatever arrived, up to the size; the rest zero
};
// What the decoder posts.
enum MXX_event_kind {
    MXX_EV_RECORD = 0,         // a shared pointer to a copy of the record
    MXX_EV_SCALAR = 1,         // QStringList {name, decimal u32 at 0}
    MXX_EV_SPECTRUM = 2,       // what the model's spectrum builder makes of the data
    MXX_EV_VALUE = 3,          // the record by value
    MXX_EV_NOOP = 4            // hooked, nothing posted
};

struct MXX_event_def {
    const char *name;          // the decoder
    uint16_t id;               // frame id
    int32_t size;              // data bytes of the record
    int32_t device_type;
    int32_t policy = MXX_EV_EXACT;
    int32_t kind = MXX_EV_RECORD;
    const char *label = nullptr; // scalar events: the event name
};

// Bytes of a frame's data that the event takes: the record size (the record
// is then copied from the data, zero-filled past what arrived), or -1 when a
// frame of this data size is not the event.
constexpr int MXX_event_take(const MXX_event_def &ev, int data_size)
{
    if (data_size < 0)
        return -1;
    switch (ev.policy) {
    case MXX_EV_EXACT:
        return data_size == ev.size ? ev.size : -1;
    case MXX_EV_PREFIX:
        return data_size >= ev.size ? ev.size : -1;
    default:
        return data_size < ev.size ? data_size : ev.size;
    }
}

// The row of a table with the given command id, or nullptr. Ids that a model
// reuses (per unit) give the first row.
template <int N> constexpr const MXX_cmd_def *MXX_cmd_find(const MXX_cmd_def (&table)[N], unsigned id)
{
    for (int i = 0; i < N; ++i)
        if (table[i].id == id)
            return &table[i];
    return nullptr;
}

template <int N> constexpr const MXX_event_def *MXX_event_find(const MXX_event_def (&table)[N], unsigned id)
{
    for (int i = 0; i < N; ++i)
        if (table[i].id == id)
            return &table[i];
    return nullptr;
}

// The event row of that id that takes a frame with data_size bytes, or
// nullptr (a reply sharing an event's id but not its size is no event).
template <int N>
constexpr const MXX_event_def *MXX_event_match(const MXX_event_def (&table)[N], unsigned id, int data_size)
{
    for (int i = 0; i < N; ++i)
        if (table[i].id == id && MXX_event_take(table[i], data_size) >= 0)
            return &table[i];
    return nullptr;
}

// How well a received command frame fits a row: 0 not at all (other id,
// request size out of range, or another fixed unit address), 1 by id and size
// only, 2 the row takes the caller's unit, 3 the word is the row's own (its
// unit address, or the time-out it sends). A reply_size of -1 matches any
// reply; otherwise the row's reply capacity must equal it.
constexpr int MXX_cmd_score(const MXX_cmd_def &c, unsigned id, unsigned word, int request_size, int reply_size = -1)
{
    if (c.id != id)
        return 0;
    const int most = c.request_max >= 0 ? c.request_max : c.request;
    if (request_size < c.request || request_size > most)
        return 0;
    if (reply_size >= 0 && c.reply != reply_size)
        return 0;
    if (c.flags & MXX_CMD_CALLER_UNIT)
        return 2;
    if (c.word != 0)
        return c.word == word ? 3 : 0;
    return (unsigned(c.timeout_ms) & 0xffffu) == word ? 3 : 1;
}

// The best fitting row of a table (the first of equals), or nullptr.
template <int N>
constexpr const MXX_cmd_def *MXX_cmd_match(const MXX_cmd_def (&table)[N], unsigned id, unsigned word,
                                           int request_size, int reply_size = -1, int *score = nullptr)
{
    const MXX_cmd_def *best = nullptr;
    int best_score = 0;
    for (int i = 0; i < N; ++i) {
        const int s = MXX_cmd_score(table[i], id, word, request_size, reply_size);
        if (s > best_score)
            best = &table[i], best_score = s;
    }
    if (score)
        *score = best_score;
    return best;
}

// ---- machinery shared by the table and the function generators ----

#define MXX_FE_1(m, a) m(a)
#define MXX_FE_2(m, a, ...) m(a) MXX_FE_1(m, __VA_ARGS__)
#define MXX_FE_3(m, a, ...) m(a) MXX_FE_2(m, __VA_ARGS__)
#define MXX_FE_4(m, a, ...) m(a) MXX_FE_3(m, __VA_ARGS__)
#define MXX_FE_5(m, a, ...) m(a) MXX_FE_4(m, __VA_ARGS__)
#define MXX_FE_6(m, a, ...) m(a) MXX_FE_5(m, __VA_ARGS__)
#define MXX_FE_7(m, a, ...) m(a) MXX_FE_6(m, __VA_ARGS__)
#define MXX_FE_8(m, a, ...) m(a) MXX_FE_7(m, __VA_ARGS__)
#define MXX_FE_9(m, a, ...) m(a) MXX_FE_8(m, __VA_ARGS__)
#define MXX_FE_10(m, a, ...) m(a) MXX_FE_9(m, __VA_ARGS__)
#define MXX_FE_11(m, a, ...) m(a) MXX_FE_10(m, __VA_ARGS__)
#define MXX_FE_12(m, a, ...) m(a) MXX_FE_11(m, __VA_ARGS__)
#define MXX_FE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, N, ...) N
// m applied to each argument, nothing for none (at most 12).
#define MXX_FOR_EACH(m, ...)                                                                                      \
    __VA_OPT__(MXX_FE_PICK(__VA_ARGS__, MXX_FE_12, MXX_FE_11, MXX_FE_10, MXX_FE_9, MXX_FE_8, MXX_FE_7, MXX_FE_6,   \
                           MXX_FE_5, MXX_FE_4, MXX_FE_3, MXX_FE_2, MXX_FE_1)(m, __VA_ARGS__))

// Fixed request bytes of each part.
#define MXX_REQ_SIZE(part) MXX_RQS_##part
#define MXX_RQS_I32(v) +4
#define MXX_RQS_U32(v) +4
#define MXX_RQS_F32(v) +4
#define MXX_RQS_I2F(v) +4
#define MXX_RQS_U16(v) +2
#define MXX_RQS_ZERO(n) +(n)
#define MXX_RQS_TEXT(s, n) +(n)
#define MXX_RQS_IN(T, p) +int(sizeof(T))
#define MXX_RQS_BYTES(d, n) +0
#define MXX_RQS_UNIT(u) +0
#define MXX_RQS_U8(v) +1
#define MXX_RQS_I16(v) +2
#define MXX_RQS_IN_PREFIX(T, p, n) +(n)
#define MXX_RQS_VAR(d, n, max, err) +0
#define MXX_RQS_LEN16(n) +2
#define MXX_RQS_LEN32(n) +4
#define MXX_RQS_TEXTZ(s, max) +1

// Bytes each part may add above its fixed size (variable parts).
#define MXX_REQ_EXTRA(part) MXX_RQX_##part
#define MXX_RQX_I32(v)
#define MXX_RQX_U32(v)
#define MXX_RQX_F32(v)
#define MXX_RQX_I2F(v)
#define MXX_RQX_U16(v)
#define MXX_RQX_ZERO(n)
#define MXX_RQX_TEXT(s, n)
#define MXX_RQX_IN(T, p)
#define MXX_RQX_BYTES(d, n) +MXX_MAX_REQUEST
#define MXX_RQX_UNIT(u)
#define MXX_RQX_U8(v)
#define MXX_RQX_I16(v)
#define MXX_RQX_IN_PREFIX(T, p, n)
#define MXX_RQX_VAR(d, n, max, err) +(max)
#define MXX_RQX_LEN16(n)
#define MXX_RQX_LEN32(n)
#define MXX_RQX_TEXTZ(s, max) +((max)-1)

// The error code of a row's variable part (0: none).
#define MXX_REQ_LIMIT_ERROR(part) MXX_RQE_##part
#define MXX_RQE_I32(v)
#define MXX_RQE_U32(v)
#define MXX_RQE_F32(v)
#define MXX_RQE_I2F(v)
#define MXX_RQE_U16(v)
#define MXX_RQE_ZERO(n)
#define MXX_RQE_TEXT(s, n)
#define MXX_RQE_IN(T, p)
#define MXX_RQE_BYTES(d, n)
#define MXX_RQE_UNIT(u)
#define MXX_RQE_U8(v)
#define MXX_RQE_I16(v)
#define MXX_RQE_IN_PREFIX(T, p, n)
#define MXX_RQE_VAR(d, n, max, err) +(err)
#define MXX_RQE_LEN16(n)
#define MXX_RQE_LEN32(n)
#define MXX_RQE_TEXTZ(s, max)

// Flags each part adds.
#define MXX_REQ_FLAGS(part) MXX_RQF_##part
#define MXX_RQF_I32(v)
#define MXX_RQF_U32(v)
#define MXX_RQF_F32(v)
#define MXX_RQF_I2F(v)
#define MXX_RQF_U16(v)
#define MXX_RQF_ZERO(n)
#define MXX_RQF_TEXT(s, n)
#define MXX_RQF_IN(T, p)
#define MXX_RQF_BYTES(d, n) | MXX_CMD_VAR_REQUEST
#define MXX_RQF_UNIT(u) | MXX_CMD_CALLER_UNIT
#define MXX_RQF_U8(v)
#define MXX_RQF_I16(v)
#define MXX_RQF_IN_PREFIX(T, p, n)
#define MXX_RQF_VAR(d, n, max, err) | MXX_CMD_VAR_REQUEST
#define MXX_RQF_LEN16(n)
#define MXX_RQF_LEN32(n)
#define MXX_RQF_TEXTZ(s, max) | MXX_CMD_VAR_REQUEST

// Reply capacity and flags of each reply form.
#define MXX_RS_NONE 0
#define MXX_RS_NONE_STATUS(st) 0
#define MXX_RS_OUT(T, p) int(sizeof(T))
#define MXX_RS_OUT_STATUS(T, p, st) int(sizeof(T))
#define MXX_RS_BUF(p, n) (n)
#define MXX_RS_TEXT_OUT(p, n) (n)
#define MXX_RS_OUT_I32(p) 4
#define MXX_RS_OUT_U32(p) 4
#define MXX_RS_OUT_F32(p) 4
#define MXX_RS_OUT_WORD(p) 0
#define MXX_RS_OUT_I16(p) 2
#define MXX_RS_OUT_U16(p) 2
#define MXX_RS_OUT_2I32(a, b) 8
#define MXX_RS_OUT_CLEAR(T, p) int(sizeof(T))
#define MXX_RS_OUT_AND_WORD(T, p, w) int(sizeof(T))
#define MXX_RS_BUF_CAP(p, cap, max) (max)
#define MXX_RS_BUF_CAP_LEN(p, cap, got, max) (max)

// Flags each reply form adds.
#define MXX_RF_NONE
#define MXX_RF_NONE_STATUS(st)
#define MXX_RF_OUT(T, p)
#define MXX_RF_OUT_STATUS(T, p, st)
#define MXX_RF_BUF(p, n)
#define MXX_RF_TEXT_OUT(p, n) | MXX_CMD_TEXT_REPLY
#define MXX_RF_OUT_I32(p)
#define MXX_RF_OUT_U32(p)
#define MXX_RF_OUT_F32(p)
#define MXX_RF_OUT_WORD(p)
#define MXX_RF_OUT_I16(p)
#define MXX_RF_OUT_U16(p)
#define MXX_RF_OUT_2I32(a, b)
#define MXX_RF_OUT_CLEAR(T, p) | MXX_CMD_CLEAR_REPLY
#define MXX_RF_OUT_AND_WORD(T, p, w)
#define MXX_RF_BUF_CAP(p, cap, max) | MXX_CMD_UPTO | MXX_CMD_VAR_REPLY
#define MXX_RF_BUF_CAP_LEN(p, cap, got, max) | MXX_CMD_UPTO | MXX_CMD_VAR_REPLY

// The most request bytes a row can send: at most what a frame carries.
constexpr int32_t MXX_request_cap(long long n) { return int32_t(n > (long long)MXX_MAX_REQUEST ? (long long)MXX_MAX_REQUEST : n); }

// One descriptor.
#define MXX_CMD_DEF(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, ...)                                                   \
    MXX_cmd_def{#NAME,                                                                                            \
                uint16_t(ID),                                                                                     \
                uint16_t(WORD),                                                                                   \
                0 MXX_FOR_EACH(MXX_REQ_SIZE, __VA_ARGS__),                                                        \
                MXX_RS_##REPLY,                                                                                   \
                int32_t(TIMEOUT),                                                                                 \
                uint32_t((FLAGS)MXX_FOR_EACH(MXX_REQ_FLAGS, __VA_ARGS__) MXX_RF_##REPLY),                        \
                MXX_request_cap(0 MXX_FOR_EACH(MXX_REQ_SIZE, __VA_ARGS__) MXX_FOR_EACH(MXX_REQ_EXTRA, __VA_ARGS__)), \
                int32_t(0 MXX_FOR_EACH(MXX_REQ_LIMIT_ERROR, __VA_ARGS__))}
#define MXX_CMD_ROW(...) MXX_CMD_DEF(__VA_ARGS__),
#define MXX_CMD_ARGS_ROW(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, ARGS, ...)                                        \
    MXX_CMD_DEF(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, __VA_ARGS__),
// Event rows also go through a second macro: a decoder named by a macro is
// expanded before it is spelled.
#define MXX_EVENT_ROW(...) MXX_EVENT_ROW_(__VA_ARGS__)
#define MXX_EVENT_ROW_(name, id, record, type) MXX_event_def{#name, uint16_t(id), int32_t(sizeof(record)), type},
#define MXX_EVENT_RECORD_ROW(...) MXX_EVENT_RECORD_ROW_(__VA_ARGS__)
#define MXX_EVENT_RECORD_ROW_(name, id, record, type, policy)                                                      \
    MXX_event_def{#name, uint16_t(id), int32_t(sizeof(record)), type, policy, MXX_EV_RECORD},
#define MXX_EVENT_VALUE_ROW(...) MXX_EVENT_VALUE_ROW_(__VA_ARGS__)
#define MXX_EVENT_VALUE_ROW_(name, id, record, type, policy)                                                       \
    MXX_event_def{#name, uint16_t(id), int32_t(sizeof(record)), type, policy, MXX_EV_VALUE},
#define MXX_EVENT_SCALAR_ROW(...) MXX_EVENT_SCALAR_ROW_(__VA_ARGS__)
#define MXX_EVENT_SCALAR_ROW_(name, id, label, type)                                                               \
    MXX_event_def{#name, uint16_t(id), 4, type, MXX_EV_PREFIX, MXX_EV_SCALAR, label},
#define MXX_EVENT_SPECTRUM_ROW(...) MXX_EVENT_SPECTRUM_ROW_(__VA_ARGS__)
#define MXX_EVENT_SPECTRUM_ROW_(name, id, builder, size, type)                                                     \
    MXX_event_def{#name, uint16_t(id), int32_t(size), type, MXX_EV_PREFIX, MXX_EV_SPECTRUM},
#define MXX_EVENT_NOOP_ROW(...) MXX_EVENT_NOOP_ROW_(__VA_ARGS__)
#define MXX_EVENT_NOOP_ROW_(name, id, type) MXX_event_def{#name, uint16_t(id), 0, type, MXX_EV_ZERO_FILL, MXX_EV_NOOP},
// Through a second macro so that a name given by a macro (a table shared by
// two models) is expanded before _row is pasted on.
#define MXX_ROW_INDEX(...) MXX_ROW_INDEX_(__VA_ARGS__)
#define MXX_ROW_INDEX_(name, ...) name##_row,

// Parameters of each request part and reply form.
#define MXX_REQ_PARAM(part) MXX_RQP_##part
#define MXX_RQP_I32(v) , int v
#define MXX_RQP_U32(v) , unsigned v
#define MXX_RQP_F32(v) , float v
#define MXX_RQP_I2F(v) , int v
#define MXX_RQP_U16(v) , int v
#define MXX_RQP_ZERO(n)
#define MXX_RQP_TEXT(s, n) , const char *s
#define MXX_RQP_IN(T, p) , const T *p
#define MXX_RQP_BYTES(d, n) , const void *d, int n
#define MXX_RQP_UNIT(u) , int u
#define MXX_RQP_U8(v) , int v
#define MXX_RQP_I16(v) , int v
#define MXX_RQP_IN_PREFIX(T, p, n) , const T *p
#define MXX_RQP_VAR(d, n, max, err) , const void *d, int n
#define MXX_RQP_LEN16(n)
#define MXX_RQP_LEN32(n)
#define MXX_RQP_TEXTZ(s, max) , const char *s

// The parameters of an MXX_CMD_ARGS row: its parenthesised list.
#define MXX_ARGS_PARAMS(...) __VA_OPT__(, __VA_ARGS__)

#define MXX_RP_NONE
#define MXX_RP_NONE_STATUS(st) , int *st
#define MXX_RP_OUT(T, p) , T *p
#define MXX_RP_OUT_STATUS(T, p, st) , T *p, int *st
#define MXX_RP_BUF(p, n) , void *p
#define MXX_RP_TEXT_OUT(p, n) , char *p
#define MXX_RP_OUT_I32(p) , int *p
#define MXX_RP_OUT_U32(p) , uint32_t *p
#define MXX_RP_OUT_F32(p) , float *p
#define MXX_RP_OUT_WORD(p) , int *p
#define MXX_RP_OUT_I16(p) , int16_t *p
#define MXX_RP_OUT_U16(p) , uint16_t *p
#define MXX_RP_OUT_2I32(a, b) , int *a, int *b
#define MXX_RP_OUT_CLEAR(T, p) , T *p
#define MXX_RP_OUT_AND_WORD(T, p, w) , T *p, int *w
#define MXX_RP_BUF_CAP(p, cap, max) , void *p, int cap
#define MXX_RP_BUF_CAP_LEN(p, cap, got, max) , void *p, int cap, int *got

// The declaration of a row's function (use as MXX_CMD in the model's _comm.h).
#define MXX_CMD_DECLARE(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, ...)                                               \
    int NAME(int id MXX_FOR_EACH(MXX_REQ_PARAM, __VA_ARGS__) MXX_RP_##REPLY, int wait);
#define MXX_CMD_ARGS_DECLARE(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, ARGS, ...)                                    \
    int NAME(int id MXX_ARGS_PARAMS ARGS MXX_RP_##REPLY, int wait);
// Both functions of an MXX_CMD_WITH_STATUS row; a reply form other than
// NONE does not compile.
#define MXX_WITH_STATUS_NONE true
#define MXX_CMD_WITH_STATUS_DECLARE(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, ...)                                   \
    static_assert(MXX_WITH_STATUS_##REPLY, "a row with a status form has no reply data");                      \
    MXX_CMD_DECLARE(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, __VA_ARGS__)                                           \
    MXX_CMD_DECLARE(NAME##_status, ID, WORD, TIMEOUT, FLAGS, NONE_STATUS(status), __VA_ARGS__)

// A model's _comm.h makes its descriptor tables with mxx/mxx_cmd_table.inc.
// A table file gives empty defaults for the row macros an includer leaves
// undefined (mxx/mxx_table_begin.inc) and undefines them at its end.
