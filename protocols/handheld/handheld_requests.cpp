/*
 * Builds the little-endian request records that the handheld protocol classes send. Each builder
 * starts from a record cleared by zeroed. Integer arguments are narrowed to the field's width, and
 * texts are written through putText, which converts to UTF-8 and leaves cutting and padding to
 * mxx_le::put_text. Several builders store arguments in an order that differs from their parameter
 * list, matching the field positions the records expect.
 */
#include "protocols/handheld/handheld_requests.h"

#include <algorithm>
#include <cstring>

namespace {

// Clears the whole object, padding included, so bytes no field names are sent as 0. The void* cast
// keeps compilers from warning about memset on a class type.
template <typename T> T zeroed()
{
    T r;
    std::memset(static_cast<void *>(&r), 0, sizeof r);
    return r;
}

// N is deduced from the array reference, so the cut is always the field's own size.
template <int N> void putText(unsigned char (&field)[N], const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    mxx_le::put_text(field, N, utf8.constData(), utf8.size());
}

} // namespace

uint32_t handheld_leds_word(int leds)
{
    // Only bits 0 and 1 of leds are read. For example, leds 3 gives 1|0x200|0x40 = 0x241, and leds
    // 2 gives 0x41.
    return 1u | (uint32_t(leds) & 1u) << 9 | (uint32_t(leds) >> 1 & 1u) << 6;
}

M30_inhibition handheld_inhibition(int first, int second)
{
    auto r = zeroed<M30_inhibition>();
    // The uint16_t cast keeps only the low 16 bits, so 70000 is stored as 4464.
    r.first = uint16_t(first);
    r.second = uint16_t(second);
    return r;
}

M30_delete_record handheld_delete_record(int first, int second, int third, int fourth)
{
    auto r = zeroed<M30_delete_record>();
    r.first = first;
    r.second = second;
    r.third = uint16_t(third);
    r.fourth = uint16_t(fourth);
    return r;
}

handheld_int_pair handheld_pair(int first, int second)
{
    auto r = zeroed<handheld_int_pair>();
    r.first = first;
    r.second = second;
    return r;
}

M30_wifi_connect handheld_wifi_connect(const QString &name, int value)
{
    auto r = zeroed<M30_wifi_connect>();
    r.value = uint16_t(value);
    putText(r.name, name);
    return r;
}

M30_wifi_autoconnect handheld_wifi_autoconnect(const QString &name, int value)
{
    auto r = zeroed<M30_wifi_autoconnect>();
    putText(r.name, name);
    r.value = uint16_t(value);
    return r;
}

namespace {

// The five text fields of an address record, in argument order.
template <typename R>
R addressRecord(const QString &a, const QString &b, const QString &c, const QString &d, const QString &e)
{
    auto r = zeroed<R>();
    putText(r.first, a);
    putText(r.second, b);
    putText(r.third, c);
    putText(r.fourth, d);
    putText(r.fifth, e);
    return r;
}

} // namespace

M30_ipv4 handheld_ipv4(const QString &a, const QString &b, const QString &c, const QString &d, const QString &e)
{
    return addressRecord<M30_ipv4>(a, b, c, d, e);
}

M30_ipv6 handheld_ipv6(const QString &a, const QString &b, const QString &c, const QString &d, const QString &e)
{
    return addressRecord<M30_ipv6>(a, b, c, d, e);
}

M30_nameservers handheld_nameservers(const QString &first, const QString &second)
{
    auto r = zeroed<M30_nameservers>();
    putText(r.second, second);
    putText(r.first, first);
    return r;
}


M30_calib_spect_selector handheld_save_selector(const QString &name, int a, int b)
{
    auto r = zeroed<M30_calib_spect_selector>();
    r.first = uint16_t(a);
    putText(r.name, name);
    r.second = uint16_t(b);
    return r;
}

M30_calib_spect_selector handheld_download_selector(int a, int b, int c)
{
    auto r = zeroed<M30_calib_spect_selector>();
    // Unlike handheld_save_selector, b fills first and a fills second.
    r.first = uint16_t(b);
    r.second = uint16_t(a);
    r.third = uint16_t(c);
    return r;
}

M30_calib_spect_selector handheld_named_download_selector(const QString &name, int a, int b)
{
    auto r = zeroed<M30_calib_spect_selector>();
    r.first = uint16_t(a);
    putText(r.name, name);
    r.third = uint16_t(b);
    return r;
}

M30_calib_spect_upload handheld_calib_upload(const M30_spectrum_data &spectrum, const QString &name, int first,
                                             int second)
{
    auto r = zeroed<M30_calib_spect_upload>();
    r.first = uint16_t(first);
    putText(r.name, name);
    r.second = second;
    // A count above what the image holds would send counts that are not there.
    const uint32_t n = std::min<uint32_t>(spectrum.channels, HANDHELD_SPECTRUM_CHANNELS);
    r.spectrum.channels = n;
    r.spectrum.clock_time_ms = spectrum.clock_time_ms;
    r.spectrum.live_time_ms = spectrum.live_time_ms;
    // Copies n counts of 4 bytes each; every count slot past n keeps the zero from zeroed.
    std::memcpy(r.spectrum.counts, spectrum.counts, 4 * size_t(n));
    return r;
}

M30_core_depth handheld_core_depth(float depth)
{
    auto r = zeroed<M30_core_depth>();
    r.depth = depth;
    return r;
}

M30_cloud_assay_id handheld_cloud_assay_id(int first, int second, int third)
{
    auto r = zeroed<M30_cloud_assay_id>();
    r.first = first;
    r.second = second;
    r.third = third;
    return r;
}

M30_bt_connect_request handheld_bt_connect(int value, const char *address)
{
    auto r = zeroed<M30_bt_connect_request>();
    r.value = value;
    // The field's own size bounds the copy, since no length is passed.
    mxx_le::put_text(r.address, int(sizeof r.address), address);
    return r;
}
