/*
 * Matches a peak list against a nuclide library in two passes of do_identify that share the
 * caller's candidates array. Pass 0 tests the entries without claiming peaks and keeps the indices
 * of those whose main and required lines were found. Pass 1 tests those entries again in order.
 * Each accepted entry claims its matched peaks, so later entries cannot use them, and an entry
 * whose id is already listed is merged into it. The peaks left unclaimed form the unidentified
 * pseudo-nuclide, and identify then sorts the nuclides by area.
 */
#include "analysis/ident.h"

#include "analysis/nuclib.h"
#include "analysis/nucname.h"
#include "base/safe_trunc.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Copies the fields the result keeps and narrows left, right and flags to the record's smaller
// integer types.
void copy_peak(const peak_t &p, ident_peak_t *out)
{
    out->channel = p.center;
    out->ampl = p.ampl;
    out->energy = p.energy;
    out->area = static_cast<float>(p.area);
    out->fwhm = p.fwhm;
    out->left = static_cast<uint16_t>(p.left);
    out->right = static_cast<uint16_t>(p.right);
    out->bg_a0 = p.bg_a0;
    out->bg_a1 = p.bg_a1;
    out->flags = static_cast<uint8_t>(p.flags);
}

// What the lines of one library entry found among the peaks.
struct Match {
    bool peak[IDENT_MAX_PEAKS] = {}; // matched by at least one line
    // Only the first count slots are written; the rest stay uninitialised.
    int order[IDENT_MAX_PEAKS];      // matched peaks in order of their first match
    int count = 0;
    // Counts each line among the first main_lines that found a peak, so one peak hit by two such
    // lines counts twice.
    uint32_t mainFound = 0;
    // Set when a line stored with a negative energy finds no peak.
    bool requiredMissing = false;
    float activity = 0;  // sum of area / yield over matched lines of non-zero yield
    float effSum = 0;    // sum of area / efficiency
    float yieldSum = 0;  // sum of the yields of those lines
};

// Line window half-width in keV.
float window(float energy)
{
    // For a 662 keV line the half-width is 0.418 * 25.73 + 13.24, about 24.0 keV, so the window
    // runs from about 638 to 686 keV.
    return 0.25f * 1.672f * std::sqrt(energy) + 0.02f * energy;
}

// Matches the entry's lines against the peaks not excluded or claimed; the
// further peaks inside a line's window are excluded from matching.
void match_entry(const nuclib_entry &e, const identify_results_t &r, bool *excluded,
                 const bool *claimed, effi_fn effi, Match *m)
{
    for (uint32_t li = 0; li < e.line_count; ++li) {
        const float raw = nuclib_line_energy(e, li);
        // A stored energy of 0 marks an empty line slot. A negative energy marks a required line,
        // which is matched at its absolute value.
        if (raw == 0.0f)
            continue;
        const bool required = raw < 0;
        const float energy = std::fabs(raw);
        const float w = window(energy);
        int hit = -1;
        for (int p = 0; p < r.peak_count; ++p) {
            if (excluded[p] || claimed[p])
                continue;
            const float pe = r.peaks[p].energy;
            // The window is inclusive. The lowest-index peak inside it wins. Each further peak
            // inside is excluded for all later lines and entries of the same pass, because the
            // excluded array is shared.
            if (pe >= energy - w && pe <= energy + w) {
                if (hit < 0)
                    hit = p;
                else
                    excluded[p] = true;
            }
        }
        if (hit < 0) {
            // Every required line must find its peak.
            if (required)
                m->requiredMissing = true;
            continue;
        }
        // Only the first main_lines lines count toward the entry's min_main_lines.
        if (li < e.main_lines)
            ++m->mainFound;
        // A peak hit by several lines enters the order list once, so matched_area sums it once,
        // while activity still adds its area once per line.
        if (!m->peak[hit]) {
            m->peak[hit] = true;
            m->order[m->count++] = hit;
        }
        const float area = r.peaks[hit].area;
        const float yield = nuclib_line_yield(e, li);
        // A line of yield 0 gives no activity estimate.
        if (yield != 0.0f)
            m->activity += area / yield;
        // The efficiency is taken at the peak energy passed through truncToInt. A zero efficiency
        // leaves both sums unchanged, so each summed yield stays paired with its area.
        if (effi) {
            const float eff = effi(truncToInt(r.peaks[hit].energy));
            if (eff != 0.0f) {
                m->effSum += area / eff;
                m->yieldSum += yield;
            }
        }
    }
}

// Sums each matched peak once, in first-match order.
float matched_area(const Match &m, const identify_results_t &r)
{
    float area = 0;
    for (int k = 0; k < m.count; ++k)
        area += r.peaks[m.order[k]].area;
    return area;
}

// Lists the matched peaks in a nuclide entry after those it holds, claiming
// them.
void claim(const Match &m, ident_nuclide_t *n, bool *claimed)
{
    // Every matched peak is claimed even when the entry's index list is full; only the listing
    // stops at IDENT_MAX_PEAKS.
    for (int k = 0; k < m.count; ++k) {
        claimed[m.order[k]] = true;
        if (n->peak_count < IDENT_MAX_PEAKS)
            n->peak_index[n->peak_count++] = static_cast<int8_t>(m.order[k]);
    }
}

void clear_indices(ident_nuclide_t *n)
{
    // Every index byte becomes -1, so the unused slots read as none.
    std::memset(n->peak_index, -1, sizeof n->peak_index);
}

// The pseudo-nuclide of the peaks no entry claimed.
void add_unidentified(identify_results_t *r, const bool *claimed, float level, int flags)
{
    float total = 0;
    float unclaimed = 0;
    for (int p = 0; p < r->peak_count; ++p) {
        total += r->peaks[p].area;
        // The neutron pseudo-peak is kept out of the unclaimed sum, but it is still listed below
        // if no entry claimed it.
        if (!claimed[p] && r->peaks[p].energy != IDENT_NEUTRON_ENERGY)
            unclaimed += r->peaks[p].area;
    }
    // The negated test also returns when the sum is NaN.
    if (!(unclaimed > 0))
        return;
    if (flags & IDENT_LIMIT_UNIDENTIFIED) {
        // Under the flag the entry needs at least a tenth of the total area and a level of 0 or
        // less, or of 150 and above. For example, 30 of 200 passes at 0.15 and 15 of 200 fails at
        // 0.075.
        if (!(unclaimed / total >= 0.1f) || (level > 0 && level < 150))
            return;
    }
    if (r->nuclide_count >= IDENT_MAX_NUCLIDES) {
        r->cut |= IDENT_CUT_NUCLIDES;
        return;
    }
    ident_nuclide_t *n = &r->nuclides[r->nuclide_count++];
    n->id = NUCLIDE_UNIDENTIFIED;
    n->area = unclaimed;
    // Both area and activity are set to the unclaimed area, since no yield applies to these peaks.
    n->activity = unclaimed;
    n->eff_activity = 0;
    n->peak_count = 0;
    clear_indices(n);
    // Lists every unclaimed peak; peak_count is capped at 25, so the list always fits.
    for (int p = 0; p < r->peak_count; ++p) {
        if (!claimed[p])
            n->peak_index[n->peak_count++] = static_cast<int8_t>(p);
    }
}

} // namespace

int do_identify(const peak_t *peaks, int peak_count, const unsigned char *lib, int lib_length,
                int candidate_count, float level, identify_results_t *results, int *candidates,
                int pass, effi_fn effi, int flags)
{
    identify_results_t &r = *results;
    // The record is cleared on every pass, so pass 1 starts from an empty nuclide list.
    std::memset(&r, 0, sizeof r);
    if (peak_count > IDENT_MAX_PEAKS) {
        r.cut |= IDENT_CUT_PEAKS;
        peak_count = IDENT_MAX_PEAKS;
    }
    // A negative count is treated as no peaks.
    r.peak_count = peak_count > 0 ? peak_count : 0;
    for (int p = 0; p < r.peak_count; ++p)
        copy_peak(peaks[p], &r.peaks[p]);
    bool excluded[IDENT_MAX_PEAKS] = {};
    bool claimed[IDENT_MAX_PEAKS] = {};
    if (candidate_count > IDENT_MAX_CANDIDATES)
        candidate_count = IDENT_MAX_CANDIDATES;
    // Pass 0 tests the library indices in order, and pass 1 reads the indices that pass 0 left in
    // the array.
    if (pass == 0) {
        for (int i = 0; i < candidate_count; ++i)
            candidates[i] = i;
    }
    int accepted = 0;
    for (int pos = 0; pos < candidate_count; ++pos) {
        const int index = candidates[pos];
        const unsigned char *entry = get_nuclide(lib, lib_length, index);
        if (!entry)
            continue;
        nuclib_entry e;
        nuclib_read_entry(entry, &e);
        // An entry that demands no main lines, or has no lines at all, is never accepted.
        if (e.min_main_lines == 0 || e.line_count == 0)
            continue;
        Match m;
        match_entry(e, r, excluded, claimed, effi, &m);
        if (m.mainFound < e.min_main_lines || m.requiredMissing)
            continue;
        const float area = matched_area(m, r);
        // The entry factor scales only the yield-based activity. For example, areas 100 and 50
        // with yields 0.5 and 0.25 give 200 + 200 = 400 before the factor.
        const float activity = m.activity * e.factor;
        const float effActivity = m.yieldSum != 0 ? m.effSum / m.yieldSum : 0.0f;
        if (pass == 0) {
            // The record of this pass is cleared by the next; only the
            // accepted indices matter.
            if (accepted < IDENT_MAX_NUCLIDES) {
                ident_nuclide_t &n = r.nuclides[accepted];
                n.id = e.id;
                n.area = area;
                n.activity = activity;
                n.eff_activity = effActivity;
                clear_indices(&n);
            }
            // accepted never exceeds pos, so the array shrinks in place to the accepted indices
            // without overwriting any index still to be read. It keeps all of them, even past 10.
            candidates[accepted++] = index;
            continue;
        }
        int same = -1;
        // An entry whose id is already listed adds its area and activity to that listing and
        // appends its peaks; its eff_activity is not added.
        for (int j = 0; j < r.nuclide_count && same < 0; ++j) {
            if (r.nuclides[j].id == e.id)
                same = j;
        }
        if (same >= 0) {
            ident_nuclide_t &n = r.nuclides[same];
            n.area += area;
            n.activity += activity;
            claim(m, &n, claimed);
            continue;
        }
        if (r.nuclide_count >= IDENT_MAX_NUCLIDES) {
            // No room: its peaks stay unclaimed.
            r.cut |= IDENT_CUT_NUCLIDES;
            continue;
        }
        ident_nuclide_t &n = r.nuclides[r.nuclide_count++];
        n.id = e.id;
        n.area = area;
        n.activity = activity;
        n.eff_activity = effActivity;
        n.peak_count = 0;
        clear_indices(&n);
        claim(m, &n, claimed);
    }
    if (pass == 0) {
        // The count is capped at the 10 slots, but the full accepted count is returned, and pass 1
        // takes it as its candidate count.
        r.nuclide_count = accepted < IDENT_MAX_NUCLIDES ? accepted : IDENT_MAX_NUCLIDES;
        return accepted;
    }
    // Only pass 1 adds the unidentified entry, once all claims are made.
    add_unidentified(&r, claimed, level, flags);
    return r.nuclide_count;
}

int identify(const peak_t *peaks, int peak_count, const unsigned char *lib, int lib_length,
             float level, identify_results_t *results, effi_fn effi, int flags)
{
    // The results are cleared first, so a -1 or 0 return leaves an empty record.
    std::memset(results, 0, sizeof *results);
    if (peak_count <= 0 || !peaks)
        return -1;
    if (!nuclib_check_library(lib, lib_length)) {
        printf("Wrong nuclide table!\n");
        return -1;
    }
    const uint32_t count = nuclib_get_u32(lib + NUCLIB_OFF_COUNT);
    // A library of more than 128 entries returns 0, since the candidates array holds only 128.
    if (count > uint32_t(IDENT_MAX_CANDIDATES))
        return 0;
    int candidates[IDENT_MAX_CANDIDATES];
    const int accepted = do_identify(peaks, peak_count, lib, lib_length, int(count), level,
                                     results, candidates, 0, effi, flags);
    // Pass 1 rebuilds the record from the indices pass 0 left; its return is not needed because
    // nuclide_count is read after the sort.
    do_identify(peaks, peak_count, lib, lib_length, accepted, level, results, candidates, 1,
                effi, flags);
    // Stable: an entry moves forward only past a strictly smaller area.
    identify_results_t &r = *results;
    // An insertion sort by area, largest first. For example, areas 5, 9, 9 become 9, 9, 5, with
    // the two 9s in their pass-1 order.
    for (int i = 1; i < r.nuclide_count; ++i) {
        const ident_nuclide_t moving = r.nuclides[i];
        int j = i;
        while (j > 0 && moving.area > r.nuclides[j - 1].area) {
            r.nuclides[j] = r.nuclides[j - 1];
            --j;
        }
        r.nuclides[j] = moving;
    }
    return r.nuclide_count;
}

int identify_add_neutrons(peak_t *peaks, int *peak_count, int capacity, int neutron_counts,
                          int time)
{
    // Index *peak_count must be a free slot below capacity, so a full list fails.
    if (!peaks || !peak_count || *peak_count < 0 || *peak_count >= capacity)
        return -1;
    peak_t &p = peaks[*peak_count];
    std::memset(&p, 0, sizeof p);
    // Without a time there is no rate.
    p.ampl = time != 0 ? static_cast<float>(static_cast<long long>(neutron_counts) / time) : 0.0f;
    p.energy = IDENT_NEUTRON_ENERGY;
    // The raw counts and the time are carried in the roi and bg fields.
    p.roi = neutron_counts;
    p.bg = time;
    ++*peak_count;
    return 0;
}
