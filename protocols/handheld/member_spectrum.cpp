/*
 * Decodes the members' little-endian spectrum events into handheld_spectrum. M34, M36 and M56
 * share decode_member_layout, which reads a 126-byte header at fixed offsets, while M28 has its
 * own offsets and a 228-byte header. Both decoders reset *out first, so a failed decode leaves
 * defaults such as kind -1. Both then take the counts through take_counts, which never reads past
 * size.
 */
#include "protocols/handheld/member_spectrum.h"

#include "mxx/mxx_le.h"

#include <cstring>

namespace {

// Copies the four bytes into a float with memcpy and not a pointer cast, which keeps the
// reinterpretation well defined.
float f32_at(const unsigned char *p)
{
    const uint32_t u = mxx_le::get_u32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The value's bit pattern is kept, so 0xFFFFFFFF reads as -1 on two's-complement targets.
int32_t i32_at(const unsigned char *p) { return int32_t(mxx_le::get_u32(p)); }

// The counts that arrived of the n sent (and at most max when max > 0).
void take_counts(const unsigned char *data, int size, int from, uint32_t n, uint32_t max, std::vector<int> &out)
{
    uint32_t take = n;
    if (max > 0 && take > max)
        take = max;
    // The caller must already have checked size >= from, or size - from would wrap as unsigned.
    // Example: n = 2000, max = 1024, size = 526 and from = 126 give take = 1024, then arrived =
    // 100, so 100 counts are taken.
    const uint32_t arrived = uint32_t(size - from) / 4u;
    if (take > arrived)
        take = arrived;
    out.resize(take);
    for (uint32_t i = 0; i < take; ++i)
        out[i] = i32_at(data + from + 4 * i);
}

// M30's layout with the members' float order (dose at 14, dose-rate sum at 28).
int decode_member_layout(const unsigned char *data, int size, bool clear_last, handheld_spectrum *out)
{
    // A null out returns the short code without writing anything.
    if (!out)
        return HANDHELD_SPECTRUM_SHORT;
    *out = handheld_spectrum();
    if (!data || size < HANDHELD_SPECTRUM_HEADER)
        return HANDHELD_SPECTRUM_SHORT;
    out->kind = mxx_le::get_u16(data);
    // An unknown kind leaves type_set false and type 0, but the rest of the header is still
    // decoded.
    out->type_set = handheld_spectrum_type(out->kind, &out->type);
    out->channels_sent = mxx_le::get_u32(data + 2);
    out->fwhm_centi = mxx_le::get_u16(data + 6);
    // For example, a stored 850 gives an FWHM of 8.5.
    out->fwhm = float(out->fwhm_centi / 100.0);
    out->sequence = mxx_le::get_u16(data + 8);
    out->dose = f32_at(data + 14);
    out->geiger_total = i32_at(data + 20);
    out->neutrons_total = i32_at(data + 24);
    out->dr_sum = f32_at(data + 28);
    out->cs_calib_status = i32_at(data + 44);
    out->cs_calib_result = i32_at(data + 48);
    out->has_samples = true;
    out->act_sample = i32_at(data + 52);
    out->total_samples = i32_at(data + 56);
    out->finished = i32_at(data + 104);
    out->clock_time_ms = mxx_le::get_u64(data + 108);
    out->live_time_ms = mxx_le::get_u64(data + 116);
    // Here total is a 16-bit field just before the counts. M28 reads it as 32 bits.
    out->total = mxx_le::get_u16(data + 124);
    take_counts(data, size, HANDHELD_SPECTRUM_HEADER, out->channels_sent, HANDHELD_SPECTRUM_MAX_CHANNELS,
                out->counts);
    // Only M34 passes true. When the counts were cut short, the zeroed channel is the last one
    // that arrived, not the last one sent.
    if (clear_last && !out->counts.empty())
        out->counts.back() = 0;
    return 0;
}

} // namespace

bool handheld_spectrum_type(int kind, unsigned *type)
{
    // kTypes[0] is never read, because kind 0 fails the range check below.
    static const unsigned kTypes[] = {0, 1, 4, 3, 2, 5, 6}; // by kind
    if (kind < 1 || kind > 6)
        return false;
    // A null type still returns whether the kind is known.
    if (type)
        *type = kTypes[kind];
    return true;
}

int M34_spectrum_decode(const unsigned char *data, int size, handheld_spectrum *out)
{
    return decode_member_layout(data, size, true, out);
}

int M36_spectrum_decode(const unsigned char *data, int size, handheld_spectrum *out)
{
    return decode_member_layout(data, size, false, out);
}

int M56_spectrum_decode(const unsigned char *data, int size, handheld_spectrum *out)
{
    return decode_member_layout(data, size, false, out);
}

int M28_spectrum_decode(const unsigned char *data, int size, unsigned event_id, handheld_spectrum *out)
{
    if (!out)
        return HANDHELD_SPECTRUM_SHORT;
    *out = handheld_spectrum();
    if (!data || size < M28_SPECTRUM_HEADER)
        return HANDHELD_SPECTRUM_SHORT;
    // Any event id other than 10008 decodes as a type-1 spectrum, not only 10002.
    const bool accumulated = event_id == 10008;
    out->type_set = true;
    out->type = accumulated ? 2u : 1u;
    // M28 has no kind field, so kind stays -1 and the type is set from the event id.
    out->channels_sent = mxx_le::get_u32(data);
    out->fwhm_centi = mxx_le::get_u16(data + 4);
    out->fwhm = float(out->fwhm_centi / 100.0);
    out->sequence = mxx_le::get_u16(data + 6);
    if (accumulated) {
        out->has_acc_total = true;
        out->acc_total = mxx_le::get_u32(data + 8);
    }
    out->dose = f32_at(data + 12);
    out->geiger_total = i32_at(data + 18);
    out->neutrons_total = i32_at(data + 22);
    out->dr_sum = f32_at(data + 26);
    out->cs_calib_status = i32_at(data + 42);
    out->cs_calib_result = i32_at(data + 46);
    // M28 sends 32-bit times, which are widened into the 64-bit millisecond fields.
    out->clock_time_ms = mxx_le::get_u32(data + 110);
    out->live_time_ms = mxx_le::get_u32(data + 114);
    out->total = mxx_le::get_u32(data + 164);
    // A max of 0 means no 1024 cap, so only the bytes that arrived limit the count.
    take_counts(data, size, M28_SPECTRUM_HEADER, out->channels_sent, 0, out->counts);
    return 0;
}
