#pragma once
// Command set of the older meter M16 (table: m16_cmds.def). Every command
// function sends one command and returns the result of MXX_send_cmd: 0
// success, 1 refused, 255 no usable reply, negative when the link failed.
// Readings come as the raw value the device sent (stored on success) and,
// where a pointer is given, converted on the host; the energy calibration is
// computed here and sends nothing.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/meters/m15_records.h"

#include <cstdint>

// Descriptor tables made from the table: M16_commands[], M16_events[] and the <name>_row indexes.
#define MXX_MODEL M16
#define MXX_TABLE_FILE "protocols/meters/m16_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "protocols/meters/m16_cmds.def"

// len bytes of data; one byte back into resp, *got the bytes received (0 when none).
int M16_Test_USB(int conn, const void *data, int len, uint8_t *resp, int *got, int wait);
// Millivolts of the ADC offset: (ref - raw) x 75.9375 / 8192.
int M16_Get_Offset_ADC0(int conn, int ref, uint16_t *raw, float *mv, int wait);
// Gain factor of the ADC: (raw - ref) / 131072 + 1.
int M16_Get_Gain_ADC0(int conn, int ref, int32_t *raw, float *factor, int wait);
// Millivolts of the lower discriminator: raw x 2430 / 4096.
int M16_Get_LLDiscr(int conn, uint16_t *raw, float *mv, int wait);
int M16_Set_LLDiscr(int conn, const uint16_t *v, int wait);
// Volts of the high voltage: raw x 0.9565 + 12.6 + 0.5.
int M16_Get_High_Voltage(int conn, uint16_t *raw, float *volts, int wait);
// Millivolts of the ADC input: raw x 2430 / 65536.
int M16_Get_ADC0(int conn, uint16_t *raw, float *mv, int wait);
// *t: degrees (0 when the command failed).
int M16_Get_Temperature(int conn, float *t, int wait);
// The three supply voltages; each given output is 0 when the command failed.
int M16_Get_3_Voltage(int conn, float *a, float *b, float *c, int wait);
// Writes the parameter block with command 1021 (all 128 bytes) and, when
// that was taken, command 1022 (a 128-byte request: bytes 64 to 127 of the
// block, then 64 zero bytes; nothing past the block is read). The result of
// the first command that did not return 0, else 0.
int M16_Set_Param(int conn, const M16_param_all *p, int wait);
// The value and the 512-byte table (zeros when table is null); *resp the
// 2-byte answer, stored on success.
int M16_Set_LUT(int conn, int v, const uint8_t *table, uint16_t *resp, int wait);

// Host-side conversions of the raw readings.
float M16_temperature(unsigned raw);
float M16_supply_a(unsigned raw);
float M16_supply_bc(unsigned raw);
float M16_hv_volts(unsigned raw);
float M16_lld_mv(unsigned raw);
float M16_adc0_mv(unsigned raw);
float M16_offset_mv(int ref, unsigned raw);
float M16_gain_factor(long long raw, int ref);

enum { M16_CALIB_NO_SOLUTION = -777 };

// Energy calibration from two peaks: p1, p2 the wanted and q1, q2 the found
// positions, n the channel count, offRef and gainRef the offset and gain
// references, e the high-voltage exponent. Corrects the ADC offset and gain
// when the gain stays within 0..8191 (*hvChanged 0), otherwise scales the
// high voltage (*hvChanged 1). conn is not used. Returns 0, or
// M16_CALIB_NO_SOLUTION with every output untouched when the peaks give no
// finite solution (no channels, equal wanted positions, a zero gain factor,
// a zero corrected position, a setting no int holds) or an output is null.
int M16_energy_calib(int conn, float p1, float p2, float q1, float q2, int n, int offRef, int gainRef, float e,
                     int *hv, int *off, int *gain, int *hvChanged);

// Legacy identification request 1001, sent without waiting.
int M16_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M16_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
