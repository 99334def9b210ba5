#pragma once
// What the emulated spectrometer unit measures: a position flying a survey
// pattern of parallel lines with a GPS fix, a dose rate with a hot spot
// beside the first lines, and two
// detector spectra drawn with Poisson counts over a background with peaks.
// Also the unit's internal log store (groups, spectrum and stabilisation
// entries).

#include "mxx/m40_records.h"
#include "mxx/m41_records.h"

#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

namespace emu {

class UnitSim
{
public:
    UnitSim(uint32_t seed, int record_ms, bool spectrum_pool);

    // Fills the next measurement record (record id, group, position, spectra...).
    // now is the unit's clock; elapsed_s the time since the stream started;
    // uptime_s the time since the unit was switched on, which clients coming
    // and going do not reset: the logging time counts on it.
    void next_record(M40_spect16d &rec, std::time_t now, double elapsed_s, double uptime_s);
    // The modem's air frame made from a measurement record: its header and
    // the sum of both detectors.
    static void air_frame(const M40_spect16d &rec, M41_frame &frame);

    void draw_spectrum(le_u16 *counts, int detector, double scale);
    void draw_stab_counts(le_u32 *counts, int n);

    uint32_t record_id = 0;
    uint32_t group_id = 1;
    bool logging = false;
    double logging_since_s = 0; // uptime when logging was switched on
    int id_jump = 0;          // every id_jump-th record skips ids (fault)
    int dose_unit = 0;
    float hv[2] = {752.5f, 761.0f};
    float gain[2] = {1.0f, 1.02f};

private:
    std::mt19937 m_rng;
    int m_record_ms;
    std::vector<double> m_shape[2];             // expected counts per channel in one second
    std::vector<std::vector<uint16_t>> m_pool[2]; // pre-drawn spectra for full-speed streams
    unsigned m_pool_next = 0;
    unsigned m_made = 0;
};

// Internal log store of the unit.
struct LogStore {
    struct Group {
        uint32_t first, last;
        int hour, minute, second, year, month, day;
    };
    std::vector<Group> groups;
    std::vector<M40_log_spect_entry> entries;
    std::vector<M40_log_stab_entry> stab[2]; // log A, log B
    enum { MAX_ENTRIES = 4000 };

    // group_size 0: groups of 3, 4 and 5 entries in turn. wrap: channel
    // kWrapChannel of both detectors holds kWrapCount, so that their sum
    // does not fit 16 bits. group_ids: the group id of each group in turn
    // (an id may come back after others); empty: 1, 2, 3, ... restart_ids:
    // each group's record ids start again where the first group's did.
    void fill(UnitSim &sim, int n_groups, std::time_t now, int group_size = 0, bool wrap = false,
              const std::vector<uint32_t> &group_ids = {}, bool restart_ids = false);
    enum { kWrapChannel = 100, kWrapCount = 33000 };
    void clear_spectra() { groups.clear(), entries.clear(); }
    void clear_stab() { stab[0].clear(), stab[1].clear(); }
    // Starts a group at the next entry index.
    void open_group(const M40_spect16d &first_record);
    // Appends a record to the last group (when there is room).
    void append(const M40_spect16d &rec);

    // Replaces the stabilisation logs by a and b entries made by a plain
    // rule, so that tests can spell out what a viewer shows and exports.
    // Entry k of log L: id (L + 1) * 1000 + k + 1; time 09:(5 + k):07 on
    // 03/04/2024; FWHM 7.25 + k; result code -k; pattern 0x21, 0x20, then
    // 0x400; selected peak 220, found peak 221.5 + k, high voltage 752.5,
    // gain 1.0234; a spectrum in every entry but k = 1, channel c holding
    // c + k; time values 60000 + k (offset 7556) and 59000 + k (offset 7560).
    void plain_stab(int a, int b);
    void info(M40_log_info &out) const;
    // A page of up to 20 groups from group index `first`; each group's
    // first and last entry are numbered from 1 (entry index + 1).
    void group_page(int first, M40_log_group_info &out) const;
};

} // namespace emu
