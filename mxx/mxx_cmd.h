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
// MXX_EVENT(decoder, frame id, record, device type) rows declare the event
// frames a model sends; the record size is checked by the decoders.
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

#include "mxx/mxx_le.h"

#include <cstdint>

enum {
    MXX_CMD_UPTO = 1,          // a reply may carry fewer data bytes than its capacity
    MXX_CMD_VAR_REQUEST = 2,   // the request has a variable part; request is its fixed part
    MXX_CMD_CALLER_UNIT = 4,   // the word is the unit argument of the call
    MXX_CMD_VAR_REPLY = 8,     // the caller gives the reply capacity (custom functions)
    MXX_CMD_NO_WAIT = 16,      // always sent without waiting
    MXX_CMD_TEXT_REPLY = 32    // the reply is text, up to its field (set by TEXT_OUT)
};

struct MXX_cmd_def {
    const char *name;
    uint16_t id;
    uint16_t word;             // 0: the time-out goes into the frame's word
    int32_t request;           // request bytes (the fixed part with MXX_CMD_VAR_REQUEST)
    int32_t reply;             // reply capacity in bytes
    int32_t timeout_ms;        // per try
    uint32_t flags;
};

struct MXX_event_def {
    const char *name;          // the decoder
    uint16_t id;               // frame id
    int32_t size;              // data bytes of the record
    int32_t device_type;
};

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

// ---- machinery shared by the table and the function generators ----

#define MXX_FE_1(m, a) m(a)
#define MXX_FE_2(m, a, ...) m(a) MXX_FE_1(m, __VA_ARGS__)
#define MXX_FE_3(m, a, ...) m(a) MXX_FE_2(m, __VA_ARGS__)
#define MXX_FE_4(m, a, ...) m(a) MXX_FE_3(m, __VA_ARGS__)
#define MXX_FE_5(m, a, ...) m(a) MXX_FE_4(m, __VA_ARGS__)
#define MXX_FE_6(m, a, ...) m(a) MXX_FE_5(m, __VA_ARGS__)
#define MXX_FE_7(m, a, ...) m(a) MXX_FE_6(m, __VA_ARGS__)
#define MXX_FE_8(m, a, ...) m(a) MXX_FE_7(m, __VA_ARGS__)
#define MXX_FE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, N, ...) N
// m applied to each argument, nothing for none (at most 8).
#define MXX_FOR_EACH(m, ...)                                                                                      \
    __VA_OPT__(MXX_FE_PICK(__VA_ARGS__, MXX_FE_8, MXX_FE_7, MXX_FE_6, MXX_FE_5, MXX_FE_4, MXX_FE_3, MXX_FE_2,      \
                           MXX_FE_1)(m, __VA_ARGS__))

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

// One descriptor.
#define MXX_CMD_DEF(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, ...)                                                   \
    MXX_cmd_def{#NAME,                                                                                            \
                uint16_t(ID),                                                                                     \
                uint16_t(WORD),                                                                                   \
                0 MXX_FOR_EACH(MXX_REQ_SIZE, __VA_ARGS__),                                                        \
                MXX_RS_##REPLY,                                                                                   \
                int32_t(TIMEOUT),                                                                                 \
                uint32_t((FLAGS)MXX_RF_##REPLY MXX_FOR_EACH(MXX_REQ_FLAGS, __VA_ARGS__))}
#define MXX_CMD_ROW(...) MXX_CMD_DEF(__VA_ARGS__),
#define MXX_EVENT_ROW(name, id, record, type) MXX_event_def{#name, uint16_t(id), int32_t(sizeof(record)), type},
#define MXX_ROW_INDEX(name, ...) name##_row,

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

// The declaration of a row's function (use as MXX_CMD in the model's _comm.h).
#define MXX_CMD_DECLARE(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, ...)                                               \
    int NAME(int id MXX_FOR_EACH(MXX_REQ_PARAM, __VA_ARGS__) MXX_RP_##REPLY, int wait);

// A model's _cmds.h makes its descriptor tables with mxx/mxx_cmd_table.inc.
// A table file gives empty defaults for the row macros an includer leaves
// undefined (mxx/mxx_table_begin.inc) and undefines them at its end.
