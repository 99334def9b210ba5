#pragma once
// Command set of the older meter M15 (table: m15_cmds.def). Every command
// function sends one command and returns the result of MXX_send_cmd: 0
// success, 1 refused, 255 no usable reply, negative when the link failed.
// The energy calibration is computed here and sends nothing.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/meters/m15_records.h"

#include <cstdint>

// Descriptor tables made from the table: M15_commands[], M15_events[] and the <name>_row indexes.
#define MXX_MODEL M15
#define MXX_TABLE_FILE "protocols/meters/m15_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "protocols/meters/m15_cmds.def"

// Up to *respLen reply bytes into resp (capacity, at most a frame's data);
// *respLen then holds the bytes received (0 when none). respLen may be null
// (no reply taken).
int M15_Button_Test(int conn, const void *req, int reqLen, void *resp, int *respLen, int wait);
// The four values, each only where its pointer is given, on success only.
int M15_Get_4_Voltage(int conn, int16_t *a, int16_t *b, int16_t *c, int16_t *d, int wait);
// *t (when given) is the temperature in degrees; 0 when the command failed.
int M15_Get_Temperature(int conn, float *t, int wait);

// The temperature of a reading in tenths of a degree.
float M15_temperature(unsigned raw);

enum { M15_CALIB_NO_SOLUTION = -1 };

// New high voltage from the wanted (p1) and found (q1) position of a peak:
// *hv x (p1 / q1)^0.1237, rounded; *changed 1 when it differs from *hv
// (which then takes it), else 0. conn, p2, q2 and n are not used. Returns 0,
// or M15_CALIB_NO_SOLUTION with *hv untouched and *changed 0 when the ratio
// is not a positive number or the result is no int.
int M15_Energy_Calib(int conn, float p1, float p2, float q1, float q2, int n, int *hv, int *changed);

// Legacy identification request 1109, sent without waiting.
int M15_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M15_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
