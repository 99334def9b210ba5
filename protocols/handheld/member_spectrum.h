#pragma once
// The spectrum events of the handheld members, decoded into plain values:
// M34, M36 and M56 send M30's layout with dose and dose-rate sum the other
// way round (M34 also clears its last channel); M28 has a layout of its own
// with 32-bit times, and sends its accumulated spectrum as event 10008.

#include <cstdint>
#include <vector>

// What a spectrum event carries, as the Spectrum class takes it.
struct handheld_spectrum {
    int kind = -1;                 // the event's spectrum kind (M28: none, -1)
    bool type_set = false;         // false: an unknown kind leaves the type unset
    unsigned type = 0;
    uint32_t channels_sent = 0;    // the channel count as the device sent it
    std::vector<int> counts;       // the counts taken (see the decoders)
    unsigned fwhm_centi = 0;       // FWHM at Cs-137 in hundredths
    float fwhm = 0.0f;             // the same divided by 100.0
    unsigned sequence = 0;
    uint64_t clock_time_ms = 0;
    uint64_t live_time_ms = 0;
    uint32_t total = 0;
    float dose = 0.0f;
    float dr_sum = 0.0f;
    int geiger_total = 0;
    int neutrons_total = 0;
    int cs_calib_status = 0;
    int cs_calib_result = 0;
    bool has_samples = false;      // M28 sets no samples nor finished flag
    int act_sample = 0;
    int total_samples = 0;
    int finished = 0;
    bool has_acc_total = false;    // M28's 10008 only
    uint32_t acc_total = 0;
};

enum {
    HANDHELD_SPECTRUM_SHORT = -1,  // the data end before the counts begin
    HANDHELD_SPECTRUM_HEADER = 126, // M30's layout: counts from here
    M28_SPECTRUM_HEADER = 228,     // M28's layout: counts from here
    HANDHELD_SPECTRUM_MAX_CHANNELS = 1024
};

// The Spectrum type of a spectrum kind (1 -> 1, 2 -> 4, 3 -> 3, 4 -> 2, 5 -> 5,
// 6 -> 6); false for any other kind.
bool handheld_spectrum_type(int kind, unsigned *type);

// Decode one event's data (size bytes) into *out. 0 on success, or
// HANDHELD_SPECTRUM_SHORT. The counts taken are the channel count the device
// sent, at most 1024 in M30's layout, and never more than arrived.
int M34_spectrum_decode(const unsigned char *data, int size, handheld_spectrum *out);
int M36_spectrum_decode(const unsigned char *data, int size, handheld_spectrum *out);
int M56_spectrum_decode(const unsigned char *data, int size, handheld_spectrum *out);
// event_id: 10002 (spectrum, type 1) or 10008 (accumulated spectrum, type 2,
// with its accumulated total).
int M28_spectrum_decode(const unsigned char *data, int size, unsigned event_id, handheld_spectrum *out);
