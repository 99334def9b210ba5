#pragma once
// The request records that the handheld protocol classes build from their
// arguments. Every builder starts from an all-zero record; a text goes in as
// UTF-8, cut at its field's size (even inside a character) and zero-padded.

#include "protocols/handheld/m30_records.h"

#include <QString>

#include <cstdint>
#include <cstring>
#include <type_traits>

// The indicator word of setLeds: bit 0 always, bit 9 from the argument's
// bit 0, bit 6 from its bit 1.
uint32_t handheld_leds_word(int leds);

template <int N> handheld_text<N> handheld_text_of(const QString &text)
{
    handheld_text<N> t;
    const QByteArray utf8 = text.toUtf8();
    mxx_le::put_text(t.text, N, utf8.constData(), utf8.size());
    return t;
}

M30_inhibition handheld_inhibition(int first, int second);
M30_delete_record handheld_delete_record(int first, int second, int third, int fourth);
handheld_int_pair handheld_pair(int first, int second);
M30_wifi_connect handheld_wifi_connect(const QString &name, int value);
M30_wifi_autoconnect handheld_wifi_autoconnect(const QString &name, int value);
M30_ipv4 handheld_ipv4(const QString &a, const QString &b, const QString &c, const QString &d, const QString &e);
M30_ipv6 handheld_ipv6(const QString &a, const QString &b, const QString &c, const QString &d, const QString &e);
// The second text goes first.
M30_nameservers handheld_nameservers(const QString &first, const QString &second);
// saveCalibSpect(name, a, b): a at 0, the name, b at 18.
M30_calib_spect_selector handheld_save_selector(const QString &name, int a, int b);
// downloadCalibSpect(a, b, c): b at 0, a at 18, c at 20, no name.
M30_calib_spect_selector handheld_download_selector(int a, int b, int c);
// The channel count (at most 1024), the clock and live times and that many
// counts of the spectrum; the rest of its image stays zero.
M30_calib_spect_upload handheld_calib_upload(const M30_spectrum_data &spectrum, const QString &name, int first,
                                             int second);
M30_core_depth handheld_core_depth(float depth);
// first, third, second: the order the device reads them in.
M30_cloud_assay_id handheld_cloud_assay_id(int first, int second, int third);
// The address text up to its first zero, at most 32 bytes.
M30_bt_connect_request handheld_bt_connect(int value, const char *address);

// downloadCalibSpect(name, a, b) of the members that name the spectrum: a at
// 0, the name, b at 20.
M30_calib_spect_selector handheld_named_download_selector(const QString &name, int a, int b);

// An int request as the model's command takes it: a plain i32, an i32 in 8
// bytes, or the 8-byte event filter; the type follows from the command.
template <typename R> R handheld_int_request(int (*)(int, const R *, int), int value)
{
    R r;
    std::memset(static_cast<void *>(&r), 0, sizeof r);
    if constexpr (std::is_same_v<R, le_i32>)
        r = value;
    else if constexpr (std::is_same_v<R, handheld_i32_padded>)
        r.value = value;
    else
        r.filter = value;
    return r;
}

// Reads an int answer into out: the first i32 of it. A plain or padded i32
// answer starts from out, so a failed command leaves it as it was; the
// 8-byte event filter starts zeroed, so a failed command gives 0.
template <typename R> int handheld_int_reply(int (*fn)(int, R *, int), int handle, int &out)
{
    R reply = handheld_int_request<R>(nullptr, std::is_same_v<R, M30_event_filter> ? 0 : out);
    const int rc = fn(handle, &reply, 1);
    if constexpr (std::is_same_v<R, le_i32>)
        out = reply;
    else if constexpr (std::is_same_v<R, handheld_i32_padded>)
        out = reply.value;
    else
        out = reply.filter;
    return rc;
}

// The calibration-log entry of the model's command: -1, the value, the name
// (its offset differs between the models).
template <typename R> R handheld_calib_log_for(int (*)(int, const R *, int), int value, const QString &name)
{
    R r;
    std::memset(static_cast<void *>(&r), 0, sizeof r);
    r.marker = -1;
    r.value = value;
    const QByteArray utf8 = name.toUtf8();
    mxx_le::put_text(r.name, int(sizeof r.name), utf8.constData(), utf8.size());
    return r;
}

inline le_i32 handheld_i32(int value)
{
    le_i32 r;
    r = value;
    return r;
}
