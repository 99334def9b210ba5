// Connection strings come from the settings store and the connect dialog:
// the parser, the device-id extraction and the Bluetooth rewrite must stay
// within their 128-byte buffers for any text.
#include "comm/backend.h"
#include "comm/comm.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *s = text.c_str(); // stops at the first zero byte
    comm_conn_params p;
    comm_parse_conn_string(s, &p);
    char out[COMM_CONN_STRING_SIZE];
    comm_get_devid_string(s, out);
    char bt[COMM_CONN_STRING_SIZE];
    snprintf(bt, sizeof bt, "%s", s);
    comm_set_conn_string_bt(bt, 1, s, 5000);
    return 0;
}
