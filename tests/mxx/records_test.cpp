// Unit records decoded from bytes written by hand (sizes and offsets are
// checked at compile time in the header).
#include "mxx/m40_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

// Copies the bytes as given at offset, with no bounds check; the caller keeps offset plus count
// within buf.
void put(std::vector<unsigned char> &buf, size_t offset, std::initializer_list<unsigned char> bytes)
{
    std::copy(bytes.begin(), bytes.end(), buf.begin() + long(offset));
}

// Builds the record image once. The decode test reads it, and the encode test must produce it byte
// for byte, so both directions are checked against the same layout.
std::vector<unsigned char> handMadeRecord()
{
    // Bytes not written stay zero. The writing test relies on this, since it zeroes its record and
    // leaves those fields (charging among them) unset.
    std::vector<unsigned char> b(7728, 0);
    put(b, 0, {0x39, 0x30, 0x00, 0x00});        // record id 12345
    put(b, 4, {0x07, 0x00, 0x00, 0x00});        // group 7
    // Little-endian IEEE single 0x45E68000, which is 7376.0.
    put(b, 8, {0x00, 0x80, 0xe6, 0x45});        // battery 7376.0 mV
    put(b, 20, {1, 0, 1, 2});                   // dc, charging, usb, stabilised
    put(b, 48, {0x00, 0x00, 0xfa, 0x43});       // hv detector 2: 500.0
    put(b, 60, {13, 45, 59});                   // 13:45:59
    put(b, 64, {0xe8, 0x07, 6, 30, 3});         // 2024-06-30, GPS fix
    put(b, 80, {0, 0, 0, 0, 0, 0xe0, 0x4b, 0x40}); // latitude 55.75
    put(b, 88, {0, 0, 0, 0, 0, 0x80, 0x42, 0xc0}); // longitude -37.0
    put(b, 96, {0x00, 0x00, 0x48, 0x41});       // altitude 12.5
    // Three 32-bit little-endian values, 1, 2 and 3, read as time_value[0..2].
    put(b, 104, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
    put(b, 124, {0xff, 0xff, 0xff, 0xff});      // dose-rate unit -1 (nSv/h)
    // 0xb5 is 181, which as a signed byte is 181 - 256 = -75.
    put(b, 128, {1, 0xb5, 200});                // online, RSSI -75, LQI 200
    put(b, 158, {1});                           // logging
    // Detector 1's 16-bit counts start at 168, so channel k sits at 168 + 2k; channel 1023 ends at
    // byte 2216.
    put(b, 168 + 2 * 5, {0x34, 0x12});          // detector 1, channel 5
    put(b, 168 + 2 * 1023, {0xff, 0xff});       // detector 1, last channel
    // 0x2710 is 10000 and 0x270F is 9999, both as 32-bit little-endian values.
    put(b, 7700, {0x10, 0x27, 0, 0, 0x0f, 0x27, 0, 0}); // detector 2 real 10000, live 9999
    put(b, 7720, {0x78, 0x56, 0x34, 0x12});     // detector 2 total
    return b;
}

TEST(M40Records, SpectRecordDecodesFieldByField)
{
    const auto bytes = handMadeRecord();
    auto r = std::make_unique<M40_spect16d>();
    // The expected values below are what these bytes give when each multi-byte field is read
    // little-endian.
    std::memcpy(r.get(), bytes.data(), sizeof *r);

    EXPECT_EQ(r->record_id.get(), 12345u);
    EXPECT_EQ(r->group_id.get(), 7u);
    EXPECT_FLOAT_EQ(r->battery_voltage_mv.get(), 7376.0f);
    EXPECT_EQ(r->dc_input, 1);
    EXPECT_EQ(r->charging, 0);
    EXPECT_EQ(r->usb_connected, 1);
    EXPECT_EQ(r->stabilized, 2);
    EXPECT_FLOAT_EQ(r->hv[1].get(), 500.0f);
    EXPECT_EQ(r->hour, 13);
    EXPECT_EQ(r->minute, 45);
    EXPECT_EQ(r->second, 59);
    EXPECT_EQ(r->year.get(), 2024);
    EXPECT_EQ(r->month, 6);
    EXPECT_EQ(r->day, 30);
    // The byte at 68, fifth in the date group, is 3.
    EXPECT_EQ(r->gps_status, 3);
    EXPECT_DOUBLE_EQ(r->latitude.get(), 55.75);
    EXPECT_DOUBLE_EQ(r->longitude.get(), -37.0);
    EXPECT_FLOAT_EQ(r->altitude.get(), 12.5f);
    EXPECT_EQ(r->time_value[0].get(), 1u);
    EXPECT_EQ(r->time_value[2].get(), 3u);
    EXPECT_EQ(r->dose_rate_unit.get(), -1);
    EXPECT_EQ(r->radio_online, 1);
    EXPECT_EQ(r->radio_rssi, -75);
    EXPECT_EQ(r->radio_lqi, 200);
    EXPECT_EQ(r->logging, 1);
    EXPECT_EQ(r->det[0].counts[5].get(), 0x1234);
    EXPECT_EQ(r->det[0].counts[1023].get(), 0xffff);
    EXPECT_EQ(r->det[1].real_time_ms.get(), 10000u);
    EXPECT_EQ(r->det[1].live_time_ms.get(), 9999u);
    EXPECT_EQ(r->det[1].total.get(), 0x12345678u);
}

TEST(M40Records, WritingFieldsGivesTheWireBytes)
{
    auto r = std::make_unique<M40_spect16d>();
    // Zeroed first so that bytes not assigned below match the zero bytes of the hand-made image.
    std::memset(r.get(), 0, sizeof *r);
    r->record_id = 12345u;
    r->group_id = 7u;
    r->battery_voltage_mv = 7376.0f;
    r->dc_input = 1;
    r->usb_connected = 1;
    r->stabilized = 2;
    r->hv[1] = 500.0f;
    r->hour = 13;
    r->minute = 45;
    r->second = 59;
    // The cast gives the value the 16-bit width of the two year bytes at 64.
    r->year = uint16_t(2024);
    r->month = 6;
    r->day = 30;
    r->gps_status = 3;
    r->latitude = 55.75;
    r->longitude = -37.0;
    r->altitude = 12.5f;
    for (uint32_t i = 0; i < 3; ++i)
        r->time_value[i] = i + 1;
    r->dose_rate_unit = -1;
    r->radio_online = 1;
    r->radio_rssi = -75;
    r->radio_lqi = 200;
    r->logging = 1;
    r->det[0].counts[5] = uint16_t(0x1234);
    r->det[0].counts[1023] = uint16_t(0xffff);
    r->det[1].real_time_ms = 10000u;
    r->det[1].live_time_ms = 9999u;
    r->det[1].total = 0x12345678u;
    const auto expected = handMadeRecord();
    // Compares exactly the 7728 bytes of the image, padding and reserved bytes included.
    EXPECT_EQ(std::memcmp(r.get(), expected.data(), expected.size()), 0);
}

TEST(M40Records, LogEntryCarriesTheRecordAfterItsPrefix)
{
    // An 8-byte prefix of 0xee. The ASSERT below checks that the entry is exactly prefix plus
    // record, so the record's fields are read starting at offset 8.
    std::vector<unsigned char> bytes(8, 0xee);
    const auto rec = handMadeRecord();
    bytes.insert(bytes.end(), rec.begin(), rec.end());
    auto e = std::make_unique<M40_log_spect_entry>();
    ASSERT_EQ(bytes.size(), sizeof *e);
    std::memcpy(e.get(), bytes.data(), sizeof *e);
    EXPECT_EQ(e->spect.record_id.get(), 12345u);
    EXPECT_DOUBLE_EQ(e->spect.latitude.get(), 55.75);
    EXPECT_EQ(e->spect.det[1].total.get(), 0x12345678u);
}

TEST(M40Records, SmallRecordsDecode)
{
    std::vector<unsigned char> p(132, 0);
    put(p, 0, {0xde, 0xad});                    // opaque head kept as is
    put(p, 100, {1, 0, 0, 0});                  // DRDoseUnits 1
    put(p, 104, {0x00, 0x00, 0xc0, 0x3f});      // DRCalibK 1.5
    // 0xfffffffe as a signed 32-bit value is -2.
    put(p, 128, {0xfe, 0xff, 0xff, 0xff});      // FPGAType -2
    M40_params params;
    std::memcpy(&params, p.data(), sizeof params);
    EXPECT_EQ(params.dr_dose_units.get(), 1);
    EXPECT_FLOAT_EQ(params.dr_calib_k.get(), 1.5f);
    EXPECT_EQ(params.fpga_type.get(), -2);
    EXPECT_EQ(params.reserved_0[0], 0xde);

    // count sits at offset 0, and each field is an array indexed by group. Group 1's entry is
    // base+4 in 4-byte arrays, base+2 in the 2-byte year array, and base+1 in the byte-sized day
    // array.
    std::vector<unsigned char> g(384, 0);
    put(g, 0, {2, 0, 0, 0});
    put(g, 84 + 4, {0x10, 0, 0, 0});            // group 1 first entry 16
    put(g, 164 + 4, {0x20, 0, 0, 0});           // group 1 last entry 32
    put(g, 304 + 2, {0xe7, 0x07});              // group 1 year 2023
    put(g, 364 + 1, {31});                      // group 1 day
    M40_log_group_info groups;
    std::memcpy(&groups, g.data(), sizeof groups);
    EXPECT_EQ(groups.count.get(), 2u);
    EXPECT_EQ(groups.first_entry[1].get(), 16u);
    EXPECT_EQ(groups.last_entry[1].get(), 32u);
    EXPECT_EQ(groups.year[1].get(), 2023);
    EXPECT_EQ(groups.day[1], 31);

    std::vector<unsigned char> s(7584, 0);
    put(s, 22, {0xe8, 0x07});                   // year 2024
    put(s, 52, {1, 0});                         // carries a spectrum
    // The 32-bit counts start at 56, so index 1499 is at 56 + 5996; the bytes 01 02 03 04 read as
    // 0x04030201.
    put(s, 56 + 4 * 1499, {0x01, 0x02, 0x03, 0x04});
    put(s, 7560, {0x88, 0x13, 0, 0});           // live time 5000
    auto stab = std::make_unique<M40_log_stab_entry>();
    std::memcpy(stab.get(), s.data(), sizeof *stab);
    EXPECT_EQ(stab->year.get(), 2024);
    EXPECT_EQ(stab->has_spectrum.get(), 1);
    EXPECT_EQ(stab->counts[1499].get(), 0x04030201u);
    EXPECT_EQ(stab->live_time_ms.get(), 5000u);
}

} // namespace
