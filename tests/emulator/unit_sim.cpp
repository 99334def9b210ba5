/*
 * UnitSim builds one measurement record per call: position and dose follow a survey track computed
 * from elapsed time, and the two spectra are Poisson draws from a fixed per-detector shape scaled
 * by the dose, or copies from a pool drawn at construction. air_frame folds such a record into the
 * modem's frame layout. LogStore holds the unit's log: fill drives the simulator to make groups of
 * records and then the stabilisation entries, each group needs open_group before its append calls,
 * and info and group_page report what is stored. fill hands the simulator back with its record id
 * unchanged.
 */
#include "tests/emulator/unit_sim.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace emu {

namespace {
const double kPi = 3.14159265358979323846;
const double kLat0 = 48.1486, kLon0 = 17.1077; // centre of the track
const double kSpeedMps = 12.0;
const double kBaseDose = 85.0; // nGy/h away from the hot spot

// Peaks over the continuum: channel, counts per second, sigma in channels.
struct Peak {
    double channel, rate, sigma;
};
const Peak kPeaks[] = {{203.0, 18.0, 6.4}, {220.7, 30.0, 6.6}, {487.0, 25.0, 9.7}, {871.3, 9.0, 12.9}};

// A survey pattern: east-west lines 600 m long and 60 m apart, flown one
// after the other, then back again; metres east and north of the centre.
const double kLineHalfM = 300.0, kLineStepM = 60.0;
const int kLines = 8;
// A point source between the first two lines, passed within the first minute.
const double kSpotEastM = 100.0, kSpotNorthM = -180.0;

void survey_offset(double elapsed_s, double &east, double &north)
{
    const double line_len = 2.0 * kLineHalfM, leg = line_len + kLineStepM;
    const double one_way = kLines * line_len + (kLines - 1) * kLineStepM;
    double s = std::fmod(elapsed_s * kSpeedMps, 2.0 * one_way);
    // The distance is mirrored on the way back, so the position stays continuous where the track
    // folds.
    const bool back = s >= one_way;
    if (back)
        s = 2.0 * one_way - s; // the same lines in reverse order
    const int line = std::min(kLines - 1, int(s / leg));
    const double along = s - line * leg;
    const double south = -kLineStepM * (kLines - 1) / 2.0;
    // Even lines fly east and odd lines west, so each line starts where the previous turn ended.
    const bool eastward = line % 2 == 0;
    if (along <= line_len) {
        east = eastward ? -kLineHalfM + along : kLineHalfM - along;
        north = south + line * kLineStepM;
    } else { // the turn to the next line
        east = eastward ? kLineHalfM : -kLineHalfM;
        north = south + line * kLineStepM + (along - line_len);
    }
}

void track_point(double elapsed_s, double &lat, double &lon)
{
    double east, north;
    survey_offset(elapsed_s, east, north);
    // 111320 m per degree of latitude; a degree of longitude is shorter by the cosine of the
    // centre's latitude.
    lat = kLat0 + north / 111320.0;
    lon = kLon0 + east / (111320.0 * std::cos(kLat0 * kPi / 180.0));
}

double dose_at(double elapsed_s)
{
    double east, north;
    survey_offset(elapsed_s, east, north);
    const double de = east - kSpotEastM, dn = north - kSpotNorthM;
    return kBaseDose + 400.0 * std::exp(-(de * de + dn * dn) / (2.0 * 40.0 * 40.0));
}
} // namespace

UnitSim::UnitSim(uint32_t seed, int record_ms, bool spectrum_pool)
    : m_rng(seed), m_record_ms(record_ms > 0 ? record_ms : 1000)
{
    for (int d = 0; d < 2; ++d) {
        m_shape[d].resize(1024);
        for (int ch = 0; ch < 1024; ++ch) {
            // Expected counts of one second: two falling exponentials and a floor, ramped down to
            // zero below channel 12, plus each peak as a Gaussian whose area is its rate.
            double v = 60.0 * std::exp(-ch / 90.0) + 6.0 * std::exp(-ch / 400.0) + 0.05;
            if (ch < 12)
                v *= ch / 12.0; // lower discriminator
            for (const Peak &p : kPeaks) {
                // The second detector's peaks sit 1% higher in channel and are 3% wider.
                const double s = p.sigma * (d ? 1.03 : 1.0), x = (ch - p.channel * (d ? 1.01 : 1.0)) / s;
                v += p.rate / (s * std::sqrt(2.0 * kPi)) * std::exp(-0.5 * x * x);
            }
            m_shape[d][ch] = v;
        }
    }
    // 64 spectra per detector drawn once at scale 1, so fast streams copy instead of drawing 2048
    // Poisson values per record; pooled spectra do not follow the dose.
    if (spectrum_pool) {
        for (int d = 0; d < 2; ++d) {
            m_pool[d].resize(64, std::vector<uint16_t>(1024));
            for (auto &s : m_pool[d]) {
                le_u16 tmp[1024];
                draw_spectrum(tmp, d, 1.0);
                for (int ch = 0; ch < 1024; ++ch)
                    s[ch] = tmp[ch];
            }
        }
    }
}

void UnitSim::draw_spectrum(le_u16 *counts, int detector, double scale)
{
    const double t = m_record_ms / 1000.0;
    for (int ch = 0; ch < 1024; ++ch) {
        // The mean scales with record length and dose: at 1000 ms and scale 2 a channel gets twice
        // its one-second expectation.
        const double mean = m_shape[detector][ch] * t * scale;
        // The distribution needs a positive mean, so an empty channel uses a tiny one, which draws
        // 0.
        std::poisson_distribution<int> p(mean > 0 ? mean : 1e-9);
        counts[ch] = uint16_t(std::min(p(m_rng), 65535));
    }
}

void UnitSim::draw_stab_counts(le_u32 *counts, int n)
{
    for (int ch = 0; ch < n; ++ch) {
        // n channels are mapped onto the first detector's 1024-channel shape with 60 seconds'
        // worth of counts; with n 1500, channel 750 uses shape channel 512.
        const double mean = 60.0 * m_shape[0][std::min(ch * 1024 / n, 1023)];
        std::poisson_distribution<int> p(mean > 0 ? mean : 1e-9);
        counts[ch] = uint32_t(p(m_rng));
    }
}

void UnitSim::next_record(M40_spect16d &rec, std::time_t now, double elapsed_s, double uptime_s)
{
    std::memset(&rec, 0, sizeof rec);
    record_id += 1;
    // With id_jump 3, every third record adds 5 more: ids run 1, 2, 8, 9, 10, 16.
    if (id_jump > 0 && ++m_made % unsigned(id_jump) == 0)
        record_id += 5;
    std::normal_distribution<double> noise(0.0, 1.0);
    std::tm tm{};
    // Date and time fields are the UTC breakdown of now.
    gmtime_r(&now, &tm);

    rec.record_id = record_id;
    rec.group_id = group_id;
    rec.battery_voltage_mv = float(7400.0 - elapsed_s * 0.01);
    rec.battery_capacity = 85.0f;
    rec.usb_connected = 1;
    rec.stabilized = 1;
    rec.hv[0] = float(hv[0] + 0.2 * noise(m_rng));
    rec.hv[1] = float(hv[1] + 0.2 * noise(m_rng));
    rec.hour = uint8_t(tm.tm_hour);
    rec.minute = uint8_t(tm.tm_min);
    rec.second = uint8_t(tm.tm_sec);
    rec.year = uint16_t(tm.tm_year + 1900);
    rec.month = uint8_t(tm.tm_mon + 1);
    rec.day = uint8_t(tm.tm_mday);
    rec.gps_status = 3;
    double lat, lon;
    track_point(elapsed_s, lat, lon);
    rec.latitude = lat;
    rec.longitude = lon;
    rec.altitude = float(152.0 + 3.0 * std::sin(elapsed_s / 30.0));
    rec.time_value[0] = uint32_t(tm.tm_hour);
    rec.time_value[1] = uint32_t(tm.tm_min);
    rec.time_value[2] = record_id;
    const double dose = dose_at(elapsed_s);
    rec.dose_rate = float(dose + 2.0 * noise(m_rng));
    rec.dose_rate_unit = dose_unit;
    rec.radio_online = 1;
    rec.radio_rssi = int8_t(-62 + int(2.0 * noise(m_rng)));
    rec.radio_lqi = 210;
    rec.temperature = float(21.5 + 0.1 * noise(m_rng));
    rec.pressure = 1009.8f;
    rec.bar_altitude = float(150.5 + 0.3 * noise(m_rng));
    rec.fwhm[0] = 7.2f;
    rec.fwhm[1] = 7.4f;
    rec.logging = logging ? 1 : 0;
    // Counted on uptime, so the logging time keeps running when a new stream resets elapsed_s.
    rec.logging_time_s = logging ? uint32_t(uptime_s - logging_since_s) : 0;

    // Spectra scale with the dose ratio, so passing the hot spot also raises the counts.
    const double scale = dose / kBaseDose;
    for (int d = 0; d < 2; ++d) {
        M40_detector_block &b = rec.det[d];
        if (!m_pool[d].empty()) {
            // The second detector reads 7 entries ahead of the first, so the two show different
            // pooled draws.
            const auto &s = m_pool[d][(m_pool_next + unsigned(d) * 7) % m_pool[d].size()];
            for (int ch = 0; ch < 1024; ++ch)
                b.counts[ch] = s[ch];
        } else {
            draw_spectrum(b.counts, d, scale);
        }
        uint32_t total = 0;
        for (int ch = 0; ch < 1024; ++ch)
            total += b.counts[ch];
        b.real_time_ms = uint32_t(m_record_ms);
        // One millisecond of dead time per 200 counts: 40000 counts in a 1000 ms record leave 800
        // ms live.
        b.live_time_ms = uint32_t(m_record_ms) - uint32_t(total / 200);
        b.total = total;
    }
    ++m_pool_next;
}

void UnitSim::air_frame(const M40_spect16d &rec, M41_frame &frame)
{
    std::memset(&frame, 0, sizeof frame);
    // Relies on the frame's header having the record's layout up to its live-time field.
    std::memcpy(&frame, &rec, offsetof(M41_frame, live_time_ms));
    frame.live_time_ms = rec.det[0].live_time_ms;
    frame.real_time_ms = rec.det[0].real_time_ms;
    for (int ch = 0; ch < 1024; ++ch)
        frame.counts[ch] = uint16_t(std::min(65535, rec.det[0].counts[ch] + rec.det[1].counts[ch]));
}

void LogStore::fill(UnitSim &sim, int n_groups, std::time_t now, int group_size, bool wrap,
                    const std::vector<uint32_t> &group_ids, bool restart_ids)
{
    // Both logs are cleared, so fill replaces whatever was stored.
    clear_spectra();
    clear_stab();
    const uint32_t saved_id = sim.record_id;
    for (int g = 0; g < n_groups; ++g) {
        const int n = group_size > 0 ? group_size : 3 + g % 3;
        // Every group then repeats the same record ids.
        if (restart_ids)
            sim.record_id = saved_id;
        for (int k = 0; k < n; ++k) {
            M40_spect16d rec;
            sim.group_id = size_t(g) < group_ids.size() ? group_ids[size_t(g)] : uint32_t(g + 1);
            sim.logging = true;
            // Record k of group g is stamped a day before now plus g hours and k seconds, and g *
            // 60 + k seconds places it on the track.
            const double t = double(g * 60 + k);
            sim.next_record(rec, now - 86400 + g * 3600 + k, t, t);
            if (wrap)
                rec.det[0].counts[kWrapChannel] = rec.det[1].counts[kWrapChannel] = uint16_t(kWrapCount);
            if (k == 0)
                open_group(rec);
            append(rec);
        }
    }
    // The simulator is handed back with logging off, its old record id and a group id one past the
    // filled groups.
    sim.logging = false;
    sim.record_id = saved_id;
    sim.group_id = uint32_t(n_groups + 1);
    for (int log = 0; log < 2; ++log) {
        // Log A gets 4 entries and log B 3.
        for (int k = 0; k < 4 - log; ++k) {
            M40_log_stab_entry e;
            std::memset(&e, 0, sizeof e);
            e.entry_id = uint32_t(k + 1);
            e.hour = uint16_t(8 + k);
            e.minute = 15;
            e.second = uint16_t(30 + log);
            e.day = 16;
            e.month = 5;
            e.year = 2023;
            e.fwhm = 7.1f + 0.1f * k;
            e.result_code = 0;
            e.pattern_code = uint32_t(1 + log);
            e.selected_peak = 220.0f;
            e.found_peak = 220.4f + 0.1f * k;
            e.hv = sim.hv[log];
            e.gain = sim.gain[log];
            e.has_spectrum = 1;
            sim.draw_stab_counts(e.counts, 1500);
            e.real_time_ms = 60000;
            e.live_time_ms = 59400;
            stab[log].push_back(e);
        }
    }
}

void LogStore::open_group(const M40_spect16d &r)
{
    // A new group's first and last both point at the next entry index; append moves last.
    const uint32_t first = uint32_t(entries.size());
    groups.push_back(Group{first, first, r.hour, r.minute, r.second, r.year, r.month, r.day});
}

void LogStore::append(const M40_spect16d &rec)
{
    // Records before any group or beyond 4000 entries are dropped, and the last group's end is not
    // moved.
    if (groups.empty() || entries.size() >= MAX_ENTRIES)
        return;
    M40_log_spect_entry e;
    std::memset(e.reserved_0, 0, sizeof e.reserved_0);
    e.spect = rec;
    entries.push_back(e);
    groups.back().last = uint32_t(entries.size() - 1);
}

void LogStore::info(M40_log_info &out) const
{
    std::memset(&out, 0, sizeof out);
    out.state = 1;
    out.spect_entries = uint32_t(entries.size());
    out.stab_entries_a = uint32_t(stab[0].size());
    out.stab_entries_b = uint32_t(stab[1].size());
}

void LogStore::group_page(int first, M40_log_group_info &out) const
{
    std::memset(&out, 0, sizeof out);
    const int total = int(groups.size());
    // An out-of-range start gives an empty page; e.g. 45 groups from index 40 gives 5.
    const int n = first < 0 || first >= total ? 0 : std::min(20, total - first);
    out.count = uint32_t(n);
    for (int i = 0; i < n; ++i) {
        const Group &g = groups[size_t(first + i)];
        out.first_entry[i] = g.first + 1;
        out.last_entry[i] = g.last + 1;
        out.hour[i] = uint8_t(g.hour);
        out.minute[i] = uint8_t(g.minute);
        out.second[i] = uint8_t(g.second);
        out.year[i] = uint16_t(g.year);
        out.month[i] = uint8_t(g.month);
        out.day[i] = uint8_t(g.day);
    }
}

void LogStore::plain_stab(int a, int b)
{
    clear_stab();
    const int count[2] = {a, b};
    for (int log = 0; log < 2; ++log) {
        for (int k = 0; k < count[log]; ++k) {
            M40_log_stab_entry e;
            std::memset(&e, 0, sizeof e);
            e.entry_id = uint32_t((log + 1) * 1000 + k + 1);
            e.hour = 9;
            e.minute = uint16_t(5 + k);
            e.second = 7;
            e.day = 3;
            e.month = 4;
            e.year = 2024;
            e.fwhm = 7.25f + float(k);
            e.result_code = uint32_t(-k);
            e.pattern_code = k == 0 ? 0x21u : k == 1 ? 0x20u : 0x400u;
            e.selected_peak = 220.0f;
            e.found_peak = 221.5f + float(k);
            e.hv = 752.5f;
            e.gain = 1.0234f;
            e.has_spectrum = k == 1 ? 0 : 1;
            for (int c = 0; c < 1500; ++c)
                e.counts[c] = uint32_t(c + k);
            e.real_time_ms = uint32_t(60000 + k);
            e.live_time_ms = uint32_t(59000 + k);
            stab[log].push_back(e);
        }
    }
}

} // namespace emu
