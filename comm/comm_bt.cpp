// Bluetooth entry points of the communication library: the adapter test and
// the device inquiry, with its results as "BLTH" connection strings.
#include "comm/bt.h"
#include "comm/comm.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

inquiry_rec inquiry;
std::mutex start_lock; // one start at a time
std::mutex pin_lock;
char default_pin[COMM_BT_PIN_SIZE] = COMM_BT_DEFAULT_PIN;

// Starts the stack on demand: 0 when it runs.
int ensure_stack()
{
    return bt_is_started() || bt_init_stack() == 0 ? 0 : -1;
}

void copy_name(char *dst, size_t size, const char *name)
{
    snprintf(dst, size, "%s", name && *name ? name : "Unknown");
}

} // namespace

int comm_bt_is_available(void)
{
    if (ensure_stack() != 0 || !bt_adapter_available)
        return 0;
    return bt_adapter_available();
}

int comm_bt_discover(comm_bt_discover_callback callback, int device_class, void *user)
{
    std::lock_guard<std::mutex> g(start_lock);
    if (inquiry.running)
        return -1; // one inquiry at a time; its results stay its own
    // From here on the previous inquiry's results are gone: a refused
    // discovery leaves an empty result for comm_bt_discover_wait.
    inquiry.count = 0;
    inquiry.status = 0;
    if (ensure_stack() != 0)
        return -1;
    // No adapter is a failure the caller hears of now, not an empty list later.
    if (!bt_adapter_available || !bt_adapter_available())
        return -1;
    bt_inquiry_ops ops = {bt_inquiry_init, bt_inquiry_start, bt_inquiry_loop, bt_inquiry_shut, bt_inquiry_cancel};
    return bt_discover(&inquiry, device_class, callback, &ops, user);
}

int comm_bt_discover_cancel(void)
{
    return bt_discover_cancel(&inquiry);
}

int comm_bt_discover_wait(char (*list)[COMM_CONN_STRING_SIZE], int *count)
{
    if (list)
        list[0][0] = 0;
    if (count)
        *count = 0;
    bt_discover_wait(&inquiry);
    if (inquiry.status != 0)
        return -1;
    char pin[COMM_BT_PIN_SIZE];
    comm_bt_get_default_pin(pin);
    int n = inquiry.count;
    if (count)
        *count = n;
    for (int i = 0; list && i < n; ++i) {
        const comm_bt_inquiry_result_t &r = inquiry.results[i];
        char name[COMM_BT_NAME_SIZE];
        copy_name(name, sizeof name, r.name);
        if (comm_make_conn_string_bt(list[i], r.address, name, r.device_class, 1, pin, 60000) != 0)
            list[i][0] = 0;
    }
    return 0;
}

int comm_bt_discover_wait_deprecated(comm_bt_inquiry_result_t *list, int *count)
{
    if (list)
        memset(&list[0], 0, sizeof list[0]);
    if (count)
        *count = 0;
    bt_discover_wait(&inquiry);
    if (inquiry.status != 0)
        return -1;
    int n = inquiry.count;
    if (count)
        *count = n;
    for (int i = 0; list && i < n; ++i) {
        const comm_bt_inquiry_result_t &r = inquiry.results[i];
        memset(&list[i], 0, sizeof list[i]);
        snprintf(list[i].address, sizeof list[i].address, "%s", r.address);
        copy_name(list[i].name, sizeof list[i].name, r.name);
        list[i].device_class = r.device_class;
    }
    return 0;
}

void comm_bt_set_default_pin(const char *pin)
{
    std::lock_guard<std::mutex> g(pin_lock);
    snprintf(default_pin, sizeof default_pin, "%s", pin ? pin : "");
}

void comm_bt_get_default_pin(char *pin)
{
    std::lock_guard<std::mutex> g(pin_lock);
    memcpy(pin, default_pin, sizeof default_pin);
}
