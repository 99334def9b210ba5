// Bluetooth entry points. No Bluetooth transport is built in, so there is
// never an adapter and an inquiry never starts; callers see a clean "not
// available" rather than a failure.
#include "comm/comm.h"

int comm_bt_is_available(void)
{
    return 0;
}

int comm_bt_discover(comm_bt_discover_callback, int, void *)
{
    return -1;
}

int comm_bt_discover_cancel(void)
{
    return 0;
}

int comm_bt_discover_wait(char (*list)[COMM_CONN_STRING_SIZE], int *count)
{
    if (count)
        *count = 0;
    if (list)
        list[0][0] = '\0';
    return -1;
}
