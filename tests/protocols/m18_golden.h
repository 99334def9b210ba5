/*
 * Expected command rows for M18 in the same name, id, word, request, reply, time-out order as the
 * other golden tables. The log entry counts mostly wait 5000 and Clear_Logs waits 50000, against
 * 2000 for most other rows.
 */
#pragma once
// The command list of the log and assay instrument M18, written by hand.

#include "tests/mxx/golden_table.h"

namespace m18_test {

// Get_Ident_Log_Entry and Get_Ident_Log_Spectrum share id 8024 and its 12-byte request but expect
// 1484 and 2100 reply bytes, so the id alone does not pick a row; Get_Spect_Log_Num_Entries is the
// only count query here that sends a 4-byte request.
inline const mxx_test::GoldenRow kM18[] = {
    {"M18_Get_Params", 8004, 0, 0, 4488, 2000},
    {"M18_Set_Params", 8005, 0, 488, 0, 2000},
    {"M18_Get_Status", 8006, 0, 0, 88, 2000},
    {"M18_Get_Stab_Log_Num_Entries", 8009, 0, 0, 8, 5000},
    {"M18_Get_Stab_Log_Entry", 8010, 0, 12, 2144, 2000},
    {"M18_Get_Assay_Log_Num_Entries", 8011, 0, 0, 8, 5000},
    {"M18_Get_Assay_Log_Entry", 8012, 0, 12, 2300, 5000},
    {"M18_Clear_Logs", 8013, 0, 4, 0, 50000},
    {"M18_Get_Survey_Log_Num_Entries", 8014, 0, 0, 8, 5000},
    {"M18_Get_Survey_Log_Entry", 8015, 0, 8, 276, 5000},
    // Memory usage under the free id 8016, apart from the position request.
    {"M18_Memory_Usage", 8016, 0, 0, 2048, 2000},
    {"M18_Get_Spect_Log_Num_Entries", 8017, 0, 4, 8, 5000},
    {"M18_Get_Spect_Log_Entry", 8018, 0, 12, 2100, 2000},
    {"M18_Get_Log_List", 8019, 0, 0, 96, 2000},
    {"M18_Set_Log_List", 8020, 0, 96, 0, 2000},
    {"M18_Get_GPS_Coords", 8022, 0, 0, 16, 2000},
    {"M18_Get_Ident_Log_Num_Entries", 8023, 0, 0, 8, 5000},
    {"M18_Get_Ident_Log_Entry", 8024, 0, 12, 1484, 5000},
    {"M18_Get_Ident_Log_Spectrum", 8024, 0, 12, 2100, 5000},
    {"M18_Send_Event", 8025, 0, 4, 0, 2000},
    {"M18_PMT_Off", 8026, 0, 4, 0, 2000},
    {"M18_Get_Screen", 8027, 0, 0, 1024, 2000},
    {"M18_Clear_Nuc_Lib", 8028, 0, 0, 0, 2000},
    {"M18_Write_Nuc_Lib", 8029, 0, 4, 0, 2000, true},
    {"M18_Read_Nuc_Lib", 8030, 0, 4, 65534, 2000},
    {"M18_Test_Nuc_Lib", 8031, 0, 0, 0, 2000},
    {"M18_Get_AirSpect_Log_Num_Entries", 8032, 0, 0, 8, 5000},
    {"M18_Get_AirSpect_Log_Entry", 8033, 0, 8, 1104, 2000},
};

} // namespace m18_test
