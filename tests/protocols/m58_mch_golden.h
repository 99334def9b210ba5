#pragma once
// The command lists of the instrument M58 and the text channel, written by hand.

#include "tests/mxx/golden_table.h"

namespace m58_test {

inline const mxx_test::GoldenRow kM58[] = {
    {"M58_set_params", 8202, 0, 1112, 0, 8000},
    {"M58_get_params", 8201, 0, 0, 1112, 1000},
    {"M58_get_status", 8203, 0, 0, 1132, 1000},
    {"M58_shutdown", 8230, 0, 0, 0, 1000},
    {"M58_tx_buff_info", 8210, 0, 4, 8, 3000},
    {"M58_tx_buff_prepare", 8211, 0, 68, 68, 20000},
    {"M58_tx_buff_get", 8212, 0, 12, 8178, 3000},
    {"M58_delete_record", 8220, 0, 12, 0, 1000},
    {"M58_get_versions", 8221, 0, 0, 224, 1000},
    {"M58_get_memory_usage", 8222, 0, 0, 52, 1000},
};

// The length field, then up to 4092 text bytes; no reply.
inline const mxx_test::GoldenRow kMCH[] = {
    {"MCH_send_msg", 48878, 0, 4, 0, 1000, true},
};

} // namespace m58_test
