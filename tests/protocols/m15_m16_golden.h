/*
 * Rows of expected command definitions for M15 and M16, each given as name, id, word, request
 * size, reply size and time-out, for the golden table checks. Both lists share ids such as 1001,
 * 1016, 1019, 1026 and 1050, yet a shared id need not share sizes: Start_Meas sends 4 bytes on M15
 * and 2 on M16.
 */
#pragma once
// The command lists of the meters M15 and M16, written by hand: id, word,
// request and reply sizes, time-out per try.

#include "tests/mxx/golden_table.h"

namespace meters_test {

// M15's probe row repeats Get_High_Voltage's id 1109 and sizes under its own name, so the table
// holds two rows for one command id; every M15 row has word 0 and time-out 1000.
inline const mxx_test::GoldenRow kM15[] = {
    {"M15_Get_SW_Version", 1001, 0, 0, 8, 1000},
    {"M15_Get_Param", 1013, 0, 0, 44, 1000},
    {"M15_Test_XRAM", 1016, 0, 0, 0, 1000},
    {"M15_Start_Meas", 1019, 0, 4, 0, 1000},
    {"M15_Set_Param", 1022, 0, 44, 0, 1000},
    {"M15_Stop_Meas", 1026, 0, 0, 0, 1000},
    {"M15_Start_12bit", 1050, 0, 2, 0, 1000},
    {"M15_Buzzer_Test", 1101, 0, 0, 0, 1000},
    // The caller's bytes; up to the caller's capacity, at most a frame's data.
    {"M15_Button_Test", 1104, 0, 0, 65534, 1000, true},
    {"M15_Set_LLDiscr", 1106, 0, 2, 0, 1000},
    {"M15_Set_OffsetADC", 1107, 0, 2, 0, 1000},
    {"M15_Set_High_Voltage", 1108, 0, 2, 0, 1000},
    {"M15_Get_High_Voltage", 1109, 0, 0, 2, 1000},
    {"M15_Set_Backlight", 1110, 0, 1, 0, 1000},
    {"M15_Get_4_Voltage", 1113, 0, 0, 8, 1000},
    {"M15_Get_Temperature", 1115, 0, 0, 10, 1000},
    {"M15_Get_Voltage", 1116, 0, 0, 2, 1000},
    {"M15_Get_Current", 1117, 0, 0, 2, 1000},
    {"M15_Get_Accum_Current", 1118, 0, 0, 2, 1000},
    {"M15_probe", 1109, 0, 0, 2, 1000},
};

// M16_probe reuses id 1001 and the 8-byte reply of Get_SW_Version; the LUT rows take the longer
// time-outs 10000 and 20000, and Set_LUT sends 514 bytes and reads 2 back.
inline const mxx_test::GoldenRow kM16[] = {
    {"M16_Get_SW_Version", 1001, 0, 0, 8, 1000},
    {"M16_Test_USB", 1002, 0, 0, 1, 1000, true},
    {"M16_Get_Offset_ADC0", 1003, 0, 0, 2, 1000},
    {"M16_Set_Offset_ADC0", 1004, 0, 2, 0, 1000},
    {"M16_Get_Gain_ADC0", 1005, 0, 0, 4, 1000},
    {"M16_Set_Gain_ADC0", 1006, 0, 2, 0, 1000},
    {"M16_Get_LLDiscr", 1008, 0, 0, 2, 1000},
    {"M16_Set_LLDiscr", 1009, 0, 2, 0, 1000},
    {"M16_Get_High_Voltage", 1010, 0, 0, 2, 1000},
    {"M16_Set_High_Voltage", 1011, 0, 2, 0, 1000},
    {"M16_Get_Param", 1012, 0, 0, 128, 1000},
    {"M16_Get_ADC0", 1013, 0, 0, 2, 1000},
    {"M16_Test_XRAM", 1016, 0, 0, 0, 1000},
    {"M16_Get_Temperature", 1017, 0, 0, 2, 1000},
    {"M16_Get_3_Voltage", 1018, 0, 0, 6, 1000},
    {"M16_Start_Meas", 1019, 0, 2, 0, 1000},
    {"M16_Set_Param", 1021, 0, 128, 0, 1000},
    {"M16_Set_Param_second", 1022, 0, 128, 0, 1000},
    {"M16_LUT_LIN", 1023, 0, 0, 0, 10000},
    {"M16_LUT_SQ", 1025, 0, 0, 0, 20000},
    {"M16_Stop_Meas", 1026, 0, 0, 0, 1000},
    {"M16_Set_LUT", 1027, 0, 514, 2, 10000},
    {"M16_get_LUT_chsum", 1028, 0, 0, 2, 1000},
    {"M16_scan", 1032, 0, 2, 0, 1000},
    {"M16_Start_16bit", 1050, 0, 2, 0, 1000},
    {"M16_Get_Offset_Calibration", 1055, 0, 0, 2, 1000},
    {"M16_Get_Gain_Calibration", 1056, 0, 0, 2, 1000},
    {"M16_set_linearity_calibration", 1057, 0, 0, 0, 1000},
    {"M16_probe", 1001, 0, 0, 8, 1000},
};

} // namespace meters_test
