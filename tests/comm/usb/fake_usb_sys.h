#pragma once
// A USB system in memory: attached devices from a table, one link whose IN
// transfers are fed by the test, and a change monitor the test pokes.
#include "comm/usb_sys.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct FakeUsbDevice {
    std::string syspath, devnode, vendor, product, revision;
    const char *serial; // null: no serial attribute
    unsigned long long interfaces;
};

class FakeUsb {
public:
    // Installs the fake table for the life of the object.
    FakeUsb();
    ~FakeUsb();
    static FakeUsb *current;

    // System list.
    std::vector<FakeUsbDevice> devices;
    int enumerate_result = 0;

    // Opening.
    int open_result = USB_SYS_OK;
    int opens = 0;
    std::string opened_node;
    int opened_interface = -1;
    std::vector<usb_sys_endpoint> endpoints{{0x81, USB_SYS_EP_BULK}, {0x02, USB_SYS_EP_BULK}};

    // The link. Guarded by lock.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<unsigned char>> incoming; // one entry per IN transfer
    int read_error = 0;    // returned by read_wait when set
    int submits = 0;
    int submit_error = 0;
    unsigned char submit_endpoint = 0;
    bool transfer_pending = false;
    unsigned char *transfer_buffer = nullptr;
    int transfer_length = 0;
    bool interrupted = false;
    bool link_open = false;
    int closes = 0;
    std::vector<unsigned char> written;
    unsigned char write_endpoint = 0;
    int write_result = USB_SYS_OK;
    int write_partial = -1; // with write_result: bytes that went (-1: all)

    void feed(std::vector<unsigned char> bytes);

    // Monitor.
    bool monitor_available = true;
    int monitor_opens = 0;
    int monitor_closes = 0;
    int monitor_pipe[2] = {-1, -1};
    void inject(int event); // USB_SYS_ARRIVAL, USB_SYS_REMOVAL or 0

    static const usb_sys_ops ops;
};
