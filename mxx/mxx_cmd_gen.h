/*
 * Turns each row of a command table into a C++ function that packs a request, sends it with
 * MXX_cmd_send and copies the reply into the caller's outputs. MXX_CMD_BODY sizes a stack buffer
 * from the MXX_RQR_ room of each part and packs the parts in order with the MXX_RQK_ macros. It
 * then sets up the reply destinations with MXX_RB_<REPLY>, sends, and converts the result with
 * MXX_RA_<REPLY>. These macros share locals named mxx_p, mxx_req, mxx_word, mxx_cap, mxx_reply,
 * mxx_out_word, mxx_out_status, mxx_value, mxx_len and mxx_rc, so each group relies on the ones
 * expanded before it. A packing failure returns from the generated function before anything is
 * sent.
 */
#pragma once
// Definitions of the command functions of a table file (see mxx/mxx_cmd.h).
// In the model's _comm.cpp:
//   #define MXX_CMD MXX_CMD_DEFINE
//   #include "mxx/m40_cmds.def"

#include "mxx/mxx_cmd.h"
#include "mxx/mxx_comm.h"

#include <cstring>

// Sends a command as its descriptor says: its id, the word given (0: the
// time-out), its time-out per try; a reply of fixed size (capacity > 0 and
// not MXX_CMD_UPTO) is taken only when it carries exactly reply_capacity
// data bytes, otherwise it counts as no reply. MXX_CMD_NO_WAIT commands never
// wait. Results are those of MXX_send_cmd.
int MXX_cmd_send(int id, const MXX_cmd_def &cmd, unsigned word, const void *request, int request_length,
                 void *reply, int reply_capacity, int *out_length, int *out_word, int *out_status, int wait);

// Request packing helpers of the generated functions.
inline unsigned char *MXX_put_f32(unsigned char *p, float v)
{
    // The float's bit pattern is copied into an integer with memcpy rather than a pointer cast,
    // then written with mxx_le::put_u32. The returned pointer is 4 bytes further on, so calls can
    // be chained.
    uint32_t u;
    std::memcpy(&u, &v, 4);
    mxx_le::put_u32(p, u);
    return p + 4;
}

// The text up to its first zero byte or n bytes, zero-padded to n.
inline unsigned char *MXX_put_text(unsigned char *p, const char *text, int n)
{
    // The loop stops at the text's zero byte, at n, or at once if text is null, so a null text
    // packs n zero bytes. Example: "ab" with n = 4 gives 'a','b',0,0 and returns p + 4.
    int k = 0;
    for (; text && k < n && text[k]; ++k)
        p[k] = static_cast<unsigned char>(text[k]);
    // When the text fills all n bytes, n - k is 0, nothing is cleared and no zero byte follows the
    // text.
    std::memset(p + k, 0, size_t(n - k));
    return p + n;
}

// Appends n bytes when they fit a frame after what is packed already.
inline bool MXX_put_bytes(unsigned char **p, int used, const void *data, int n)
{
    // The limit is written as n > MXX_MAX_REQUEST - used so that used + n is never computed. With
    // used = MXX_MAX_REQUEST - 3, n = 3 is accepted and n = 4 is refused. A null data pointer is
    // allowed only with n = 0.
    if (n < 0 || n > MXX_MAX_REQUEST - used || (n > 0 && !data))
        return false;
    // memcpy is skipped for zero bytes, so a null data pointer with length 0 never reaches it.
    if (n > 0)
        std::memcpy(*p, data, size_t(n));
    *p += n;
    return true;
}

// The text up to its first zero byte, at most max - 1 bytes, and one zero
// byte after it.
inline unsigned char *MXX_put_textz(unsigned char *p, const char *text, int max)
{
    // Unlike MXX_put_text, the packed length varies: "abc" with max = 8 writes 4 bytes and returns
    // p + 4. With max = 3 it writes "ab" and a zero byte, so the total never exceeds max when max
    // is at least 1.
    int k = 0;
    for (; text && k < max - 1 && text[k]; ++k)
        p[k] = static_cast<unsigned char>(text[k]);
    p[k] = 0;
    return p + k + 1;
}

// Room each request part needs in the request buffer.
#define MXX_REQ_ROOM(part) MXX_RQR_##part
// Each room macro expands to a "+N" term, so MXX_FOR_EACH adds them after the leading 1 in
// mxx_req's size. The 1 keeps the array from being zero-sized when a row has no parts.
#define MXX_RQR_I32(v) +4
#define MXX_RQR_U32(v) +4
#define MXX_RQR_F32(v) +4
#define MXX_RQR_I2F(v) +4
#define MXX_RQR_U16(v) +2
#define MXX_RQR_ZERO(n) +(n)
#define MXX_RQR_TEXT(s, n) +(n)
#define MXX_RQR_IN(T, p) +int(sizeof(T))
// The length of a BYTES part is known only at run time, so it reserves a whole MXX_MAX_REQUEST;
// MXX_put_bytes then bounds n against what is already packed.
#define MXX_RQR_BYTES(d, n) +MXX_MAX_REQUEST
// A UNIT part only sets the command word, so it takes no room.
#define MXX_RQR_UNIT(u) +0
#define MXX_RQR_U8(v) +1
#define MXX_RQR_I16(v) +2
#define MXX_RQR_IN_PREFIX(T, p, n) +(n)
// VAR and TEXTZ reserve their maximum, because the length actually packed is checked or truncated
// against that same bound while packing.
#define MXX_RQR_VAR(d, n, max, err) +(max)
#define MXX_RQR_LEN16(n) +2
#define MXX_RQR_LEN32(n) +4
#define MXX_RQR_TEXTZ(s, max) +(max)

// Packing of each request part.
#define MXX_REQ_PACK(part) MXX_RQK_##part
// The packing macros are statements in the generated body and advance mxx_p. The uint32_t cast
// keeps a negative int's two's-complement bits: -1 packs as FF FF FF FF.
#define MXX_RQK_I32(v)                                                                                            \
    mxx_le::put_u32(mxx_p, uint32_t(v));                                                                          \
    mxx_p += 4;
#define MXX_RQK_U32(v) MXX_RQK_I32(v)
#define MXX_RQK_F32(v) mxx_p = MXX_put_f32(mxx_p, v);
// I2F converts the value, not its bits: an integer 3 packs as the float 3.0.
#define MXX_RQK_I2F(v) mxx_p = MXX_put_f32(mxx_p, float(v));
#define MXX_RQK_U16(v)                                                                                            \
    mxx_le::put_u16(mxx_p, uint16_t(v));                                                                          \
    mxx_p += 2;
#define MXX_RQK_ZERO(n)                                                                                           \
    std::memset(mxx_p, 0, size_t(n));                                                                             \
    mxx_p += (n);
#define MXX_RQK_TEXT(s, n) mxx_p = MXX_put_text(mxx_p, s, n);
// The caller's record is copied as its sizeof(T) bytes in memory, and a null pointer ends the call
// with MXX_E_REQUEST before sending.
#define MXX_RQK_IN(T, p)                                                                                          \
    if (!(p))                                                                                                     \
        return MXX_E_REQUEST;                                                                                     \
    std::memcpy(mxx_p, (p), sizeof(T));                                                                           \
    mxx_p += sizeof(T);
// The bytes packed so far, mxx_p - mxx_req, are passed as used, so an earlier fixed part reduces
// what a BYTES part may add.
#define MXX_RQK_BYTES(d, n)                                                                                       \
    if (!MXX_put_bytes(&mxx_p, int(mxx_p - mxx_req), d, n))                                                                    \
        return MXX_E_REQUEST;
// A UNIT part replaces the word from the descriptor with the caller's value and adds no request
// bytes.
#define MXX_RQK_UNIT(u) mxx_word = unsigned(u);
#define MXX_RQK_U8(v) *mxx_p++ = uint8_t(v);
#define MXX_RQK_I16(v) MXX_RQK_U16(v)
// The static_assert rejects at compile time a prefix longer than the record; only the first n
// bytes of the record are sent.
#define MXX_RQK_IN_PREFIX(T, p, n)                                                                                \
    static_assert((n) <= int(sizeof(T)), "a record prefix is part of the record");                                \
    if (!(p))                                                                                                     \
        return MXX_E_REQUEST;                                                                                     \
    std::memcpy(mxx_p, (p), size_t(n));                                                                           \
    mxx_p += (n);
// A length outside 0..max returns the row's own error code. Only after that does MXX_put_bytes
// apply the frame limit and the null-data rule.
#define MXX_RQK_VAR(d, n, max, err)                                                                               \
    if ((n) < 0 || (n) > (max))                                                                                   \
        return (err);                                                                                             \
    if (!MXX_put_bytes(&mxx_p, int(mxx_p - mxx_req), d, n))                                                       \
        return MXX_E_REQUEST;
#define MXX_RQK_LEN16(n) MXX_RQK_U16(n)
#define MXX_RQK_LEN32(n) MXX_RQK_I32(n)
// Packs the text with MXX_put_textz, so the request grows by the text's length plus one zero byte,
// at most max.
#define MXX_RQK_TEXTZ(s, max) mxx_p = MXX_put_textz(mxx_p, s, max);

// Where each reply form receives the reply, word and status.
#define MXX_RB_NONE                                                                                               \
    void *mxx_reply = nullptr;                                                                                    \
    int *mxx_out_word = nullptr, *mxx_out_status = nullptr;
// Each reply form declares mxx_reply, mxx_out_word and mxx_out_status for MXX_cmd_send.
// NONE_STATUS takes no reply body but forwards the caller's status pointer.
#define MXX_RB_NONE_STATUS(st)                                                                                    \
    void *mxx_reply = nullptr;                                                                                    \
    int *mxx_out_word = nullptr, *mxx_out_status = (st);
// The send writes the reply straight into the caller's record at p, with the capacity taken from
// the descriptor.
#define MXX_RB_OUT(T, p)                                                                                          \
    void *mxx_reply = (p);                                                                                        \
    int *mxx_out_word = nullptr, *mxx_out_status = nullptr;
#define MXX_RB_OUT_STATUS(T, p, st)                                                                               \
    void *mxx_reply = (p);                                                                                        \
    int *mxx_out_word = nullptr, *mxx_out_status = (st);
#define MXX_RB_BUF(p, n) MXX_RB_OUT(void, p)
// The caller's n bytes are zeroed before the send, so bytes the reply does not fill read as zero;
// n does not change mxx_cap.
#define MXX_RB_TEXT_OUT(p, n)                                                                                     \
    if (p)                                                                                                        \
        std::memset((p), 0, size_t(n));                                                                           \
    MXX_RB_OUT(void, p)
// Numeric outputs are received into a zeroed 4-byte local, and the matching MXX_RA_ macro converts
// it into the caller's variable. The 16-bit forms share this scratch but accept only a 2-byte
// reply.
#define MXX_RB_VALUE                                                                                              \
    unsigned char mxx_value[4] = {0, 0, 0, 0};                                                                    \
    void *mxx_reply = mxx_value;                                                                                  \
    int *mxx_out_word = nullptr, *mxx_out_status = nullptr;
#define MXX_RB_OUT_I32(p) MXX_RB_VALUE
#define MXX_RB_OUT_U32(p) MXX_RB_VALUE
#define MXX_RB_OUT_F32(p) MXX_RB_VALUE
// No reply body is taken, and the reply's word goes to the caller's int.
#define MXX_RB_OUT_WORD(p)                                                                                        \
    void *mxx_reply = nullptr;                                                                                    \
    int *mxx_out_word = (p), *mxx_out_status = nullptr;
#define MXX_RB_OUT_I16(p) MXX_RB_VALUE
#define MXX_RB_OUT_U16(p) MXX_RB_VALUE
// Two 32-bit values arrive in one 8-byte scratch that MXX_RA_OUT_2I32 splits.
#define MXX_RB_OUT_2I32(a, b)                                                                                     \
    unsigned char mxx_value[8] = {0, 0, 0, 0, 0, 0, 0, 0};                                                        \
    void *mxx_reply = mxx_value;                                                                                  \
    int *mxx_out_word = nullptr, *mxx_out_status = nullptr;
// The record is zeroed first, so fields the reply does not fill read as zero.
#define MXX_RB_OUT_CLEAR(T, p)                                                                                    \
    if (p)                                                                                                        \
        std::memset(static_cast<void *>(p), 0, sizeof(T));                                                        \
    MXX_RB_OUT(T, p)
#define MXX_RB_OUT_AND_WORD(T, p, w)                                                                              \
    void *mxx_reply = (p);                                                                                        \
    int *mxx_out_word = (w), *mxx_out_status = nullptr;
// This overrides the mxx_cap set from the descriptor, which is declared just before the reply
// form. A null buffer or a negative cap gives 0, and a cap above max is cut to max. Example: cap
// 500 with max 256 gives 256, and cap -1 gives 0.
#define MXX_RB_BUF_CAP(p, cap, max)                                                                               \
    void *mxx_reply = (p);                                                                                        \
    int *mxx_out_word = nullptr, *mxx_out_status = nullptr;                                                       \
    mxx_cap = !(p) || (cap) < 0 ? 0 : (cap) > (max) ? (max) : (cap);
// got is zeroed before the send, so a failed call reports 0 bytes received.
#define MXX_RB_BUF_CAP_LEN(p, cap, got, max)                                                                      \
    if (got)                                                                                                      \
        *(got) = 0;                                                                                               \
    MXX_RB_BUF_CAP(p, cap, max)

// What each reply form does with a reply (4-byte values: stored only when
// exactly four bytes arrived).
#define MXX_RA_NONE
// Forms whose reply is written straight into the caller's storage need no work after the send.
#define MXX_RA_NONE_STATUS(st)
#define MXX_RA_OUT(T, p)
#define MXX_RA_OUT_STATUS(T, p, st)
#define MXX_RA_BUF(p, n)
#define MXX_RA_TEXT_OUT(p, n)
// The value is stored only on success with exactly 4 bytes, so otherwise the caller's int keeps
// its old value. The int32_t cast sign-extends: 0xFFFFFFFE becomes -2.
#define MXX_RA_OUT_I32(p)                                                                                         \
    if (mxx_rc == 0 && mxx_len == 4 && (p))                                                                       \
        *(p) = int(int32_t(mxx_le::get_u32(mxx_value)));
#define MXX_RA_OUT_U32(p)                                                                                         \
    if (mxx_rc == 0 && mxx_len == 4 && (p))                                                                       \
        *(p) = mxx_le::get_u32(mxx_value);
// The received bits are copied back into the float unchanged, mirroring MXX_put_f32.
#define MXX_RA_OUT_F32(p)                                                                                         \
    if (mxx_rc == 0 && mxx_len == 4 && (p)) {                                                                     \
        const uint32_t mxx_u = mxx_le::get_u32(mxx_value);                                                        \
        std::memcpy((p), &mxx_u, 4);                                                                              \
    }
#define MXX_RA_OUT_WORD(p)
// The int16_t cast makes 0xFFFF read as -1, while the U16 form below gives 65535.
#define MXX_RA_OUT_I16(p)                                                                                         \
    if (mxx_rc == 0 && mxx_len == 2 && (p))                                                                       \
        *(p) = int16_t(mxx_le::get_u16(mxx_value));
#define MXX_RA_OUT_U16(p)                                                                                         \
    if (mxx_rc == 0 && mxx_len == 2 && (p))                                                                       \
        *(p) = mxx_le::get_u16(mxx_value);
// Both values need the full 8 bytes; a comes from the first four and b from the next, and either
// pointer may be null.
#define MXX_RA_OUT_2I32(a, b)                                                                                     \
    if (mxx_rc == 0 && mxx_len == 8) {                                                                            \
        if (a)                                                                                                    \
            *(a) = int(int32_t(mxx_le::get_u32(mxx_value)));                                                      \
        if (b)                                                                                                    \
            *(b) = int(int32_t(mxx_le::get_u32(mxx_value + 4)));                                                  \
    }
#define MXX_RA_OUT_CLEAR(T, p)
#define MXX_RA_OUT_AND_WORD(T, p, w)
#define MXX_RA_BUF_CAP(p, cap, max)
// got is set only when a non-empty reply arrives; a successful empty reply leaves the 0 stored by
// MXX_RB_BUF_CAP_LEN.
#define MXX_RA_BUF_CAP_LEN(p, cap, got, max)                                                                      \
    if (mxx_rc == 0 && mxx_len > 0 && (got))                                                                      \
        *(got) = mxx_len;

// The body of a row's function: packs the request in wire order, sends it
// and hands the reply to the caller's outputs.
#define MXX_CMD_BODY(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, ...)                                                  \
    static constexpr MXX_cmd_def mxx_cmd = MXX_CMD_DEF(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, __VA_ARGS__);       \
    unsigned char mxx_req[1 MXX_FOR_EACH(MXX_REQ_ROOM, __VA_ARGS__)];                                             \
    unsigned char *mxx_p = mxx_req;                                                                               \
    unsigned mxx_word = mxx_cmd.word;                                                                             \
    MXX_FOR_EACH(MXX_REQ_PACK, __VA_ARGS__)                                                                       \
    int mxx_cap = mxx_cmd.reply;                                                                                  \
    MXX_RB_##REPLY                                                                                                \
    int mxx_len = -1;                                                                                             \
    const int mxx_n = int(mxx_p - mxx_req);                                                                       \
    const int mxx_rc = MXX_cmd_send(mxx_conn, mxx_cmd, mxx_word, mxx_n ? mxx_req : nullptr, mxx_n, mxx_reply,     \
                                    mxx_cap, &mxx_len, mxx_out_word, mxx_out_status, wait);                       \
    MXX_RA_##REPLY                                                                                                \
    return mxx_rc;

// The definition of a row's function.
#define MXX_CMD_DEFINE(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, ...)                                                \
    int NAME(int mxx_conn MXX_FOR_EACH(MXX_REQ_PARAM, __VA_ARGS__) MXX_RP_##REPLY, int wait)                      \
    {                                                                                                             \
        MXX_CMD_BODY(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, __VA_ARGS__)                                          \
    }
// Both functions of an MXX_CMD_WITH_STATUS row.
#define MXX_CMD_WITH_STATUS_DEFINE(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, ...)                                    \
    MXX_CMD_DEFINE(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, __VA_ARGS__)                                            \
    MXX_CMD_DEFINE(NAME##_status, ID, WORD, TIMEOUT, FLAGS, NONE_STATUS(status), __VA_ARGS__)
// The same for an MXX_CMD_ARGS row: the parameters as listed, the parts
// packing them in wire order.
#define MXX_CMD_ARGS_DEFINE(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, ARGS, ...)                                     \
    int NAME(int mxx_conn MXX_ARGS_PARAMS ARGS MXX_RP_##REPLY, int wait)                                          \
    {                                                                                                             \
        MXX_CMD_BODY(NAME, ID, WORD, TIMEOUT, FLAGS, REPLY, __VA_ARGS__)                                          \
    }
