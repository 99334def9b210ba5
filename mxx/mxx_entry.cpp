/*
 * Wraps the communication library for the Qt layer. It covers start-up and shutdown, a USB listing
 * that joins native instruments with FTDI converters, connection-string builders with fixed
 * serial, Bluetooth and network settings, and network discovery. Discovery datagrams arrive on the
 * listener thread, where MXX_broadcast_event_proc parses them frame by frame. MXX_net_message_add
 * then appends each discovery reply to a list shared under list_lock. The GUI thread copies that
 * list with MXX_broadcast_list, and MXX_net_broadcast_reset_list empties it, which registering the
 * listener also does first.
 */
#include "mxx/mxx_entry.h"
#include "mxx/mxx_frame.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Atomic because MXX_init and MXX_shut write it while MXX_idle_wait reads it without taking a
// lock.
std::atomic<MXX_wait_fn> wait_callback{nullptr};

// Written by the discovery listener and by connections' reader threads,
// copied and emptied by the GUI thread.
std::mutex list_lock;
MXX_net_message_list message_list;

// Because n never exceeds size, size - n cannot underflow. A text that fills its field is copied
// whole, with no terminator.
void copy_field(char *to, const char *from, size_t size)
{
    // At most size bytes are read; a shorter text is padded with zeros.
    size_t n = strnlen(from, size);
    memcpy(to, from, n);
    memset(to + n, 0, size - n);
}

// Called by MXX_parse for each complete frame in a datagram. Frames other than discovery replies
// are ignored.
void datagram_frame(const MXX_frame *frame, int, void *)
{
    if (MXX_frame_id(frame) == MXX_ID_DISCOVERY_REPLY)
        MXX_net_message_add(frame);
}

} // namespace

int MXX_init(MXX_wait_fn wait, comm_usb_callback usb_callback, void *user)
{
    if (comm_init() != 0)
        return -1;
    wait_callback = wait;
    int rc = comm_usb_register(usb_callback, user);
    // On failure the callback is cleared and the library stopped again, so a failed init leaves
    // nothing running.
    if (rc != 0) {
        wait_callback = nullptr;
        comm_shut();
    }
    return rc;
}

int MXX_shut(void)
{
    comm_net_broadcast_deregister();
    comm_bt_discover_cancel();
    comm_usb_deregister();
    comm_shut();
    wait_callback = nullptr;
    return 0;
}

int MXX_idle_wait(void *pointer, int value, int a, int b)
{
    MXX_wait_fn fn = wait_callback;
    // Narrowed to match MXX_wait_fn, so 70000 arrives as 4464. Without a stored callback the
    // result is 0.
    return fn ? fn(pointer, static_cast<unsigned short>(value), a, b) : 0;
}

int MXX_list_usb_devices(char (*list)[COMM_CONN_STRING_SIZE], int capacity, int *count)
{
    // Zeroed first, so every early return reports an empty list.
    if (count)
        *count = 0;
    if (!list || !count || capacity <= 0)
        return -1;
    int rc = comm_list_devices_usb(nullptr, list, capacity, count, nullptr, nullptr, MXX_VENDOR_ID, MXX_VENDOR_ID,
                                   MXX_PRODUCT_USB_FIRST, MXX_PRODUCT_USB_LAST);
    // A count outside the array would make the FTDI append below index past capacity.
    if (*count < 0 || *count > capacity)
        *count = 0;
    // FTDI entries are listed into a separate buffer and appended while there is room. For
    // example, with capacity 4, three USBU entries and two FTDI entries, only the first FTDI entry
    // fits and the count ends at 4. If the allocation fails, only the USBU result is returned.
    std::unique_ptr<char[][COMM_CONN_STRING_SIZE]> ftdi(new (std::nothrow) char[capacity][COMM_CONN_STRING_SIZE]);
    if (!ftdi)
        return rc;
    int ftdi_count = 0;
    comm_list_devices_ftdi(nullptr, ftdi.get(), capacity, &ftdi_count, nullptr, nullptr, MXX_VENDOR_ID,
                           MXX_PRODUCT_FTDI);
    for (int i = 0; i < ftdi_count && i < capacity && *count < capacity; ++i) {
        memcpy(list[*count], ftdi[i], COMM_CONN_STRING_SIZE);
        // Forces a terminator in case the listed entry lacks one.
        list[*count][COMM_CONN_STRING_SIZE - 1] = '\0';
        ++*count;
    }
    return rc;
}

int MXX_make_usb_conn_string(char *buffer, const char *type, const char *device_id)
{
    if (!type)
        return -1;
    // Only the first four characters are compared. Converter types use the FTDI product id; "USBU"
    // uses the first instrument product id.
    if (strncmp(type, "USBF", 4) == 0 || strncmp(type, "USBS", 4) == 0)
        return comm_make_conn_string_usb(buffer, type, device_id, MXX_VENDOR_ID, MXX_PRODUCT_FTDI);
    if (strncmp(type, "USBU", 4) == 0)
        return comm_make_conn_string_usb(buffer, type, device_id, MXX_VENDOR_ID, MXX_PRODUCT_USB_FIRST);
    return -1;
}

int MXX_make_serial_conn_string(char *buffer, unsigned short com_port)
{
    return comm_make_conn_string_serial(buffer, com_port, 115200, 8, 1, 0, 0);
}

int MXX_make_serial_path_conn_string(char *buffer, const char *path)
{
    return comm_make_conn_string_serial_path(buffer, path, 115200, 8, 1, 0, 0);
}

int MXX_make_bt_conn_string(char *buffer, const char *address, const char *name)
{
    return comm_make_conn_string_bt(buffer, address, name, MXX_BT_DEVICE_CLASS, 1, MXX_BT_DEFAULT_PIN, 60000);
}

int MXX_make_net_conn_string(char *buffer, const char *host, unsigned short port)
{
    return comm_make_conn_string_net(buffer, host, port, 1000);
}

int MXX_bt_is_available(void)
{
    return comm_bt_is_available();
}

int MXX_comm_bt_discover(comm_bt_discover_callback callback, void *user)
{
    return comm_bt_discover(callback, MXX_BT_DEVICE_CLASS, user);
}

int MXX_comm_bt_discover_cancel(void)
{
    return comm_bt_discover_cancel();
}

int MXX_comm_bt_discover_wait(char (*list)[COMM_CONN_STRING_SIZE], int *count)
{
    return comm_bt_discover_wait(list, count);
}

int MXX_send_broadcast_net_message(const char *address, int port)
{
    unsigned char frame[MXX_HEADER_SIZE + 1];
    // The request carries the discovery word and no data.
    int size = MXX_frame_build(frame, sizeof frame, MXX_ID_DISCOVERY_REQUEST, MXX_DISCOVERY_WORD, 0, nullptr, 0);
    return comm_net_broadcast_send(frame, size, address, port);
}

int MXX_net_broadcast_register(comm_net_broadcast_callback callback, void *user)
{
    MXX_net_broadcast_reset_list();
    return comm_net_broadcast_register(callback, user);
}

int MXX_net_broadcast_deregister(void)
{
    return comm_net_broadcast_deregister();
}

void MXX_net_broadcast_reset_list(void)
{
    std::lock_guard<std::mutex> g(list_lock);
    memset(&message_list, 0, sizeof message_list);
}

int MXX_broadcast_list(MXX_net_message_list *out)
{
    if (!out)
        return -1;
    std::lock_guard<std::mutex> g(list_lock);
    *out = message_list;
    return 0;
}

int MXX_broadcast_event_proc(const unsigned char *data, int length)
{
    if (!data || length <= 0)
        return 0;
    // Nothing carries over between datagrams.
    MXX_parser parser{};
    // The frame is allocated on the heap, and unique_ptr frees it when the call returns.
    std::unique_ptr<MXX_frame> frame(new (std::nothrow) MXX_frame);
    if (!frame)
        return 0;
    MXX_parse(&parser, frame.get(), data, length, datagram_frame, nullptr);
    return 0;
}

int MXX_net_message_add(const MXX_frame *frame)
{
    if (!frame || MXX_frame_id(frame) != MXX_ID_DISCOVERY_REPLY)
        return 0;
    // A reply must carry the whole record; bytes beyond it are ignored.
    const unsigned char *data = MXX_frame_record(frame, sizeof(MXX_net_message));
    // Null when the frame holds fewer than the 66 bytes of a reply record.
    if (!data)
        return 0;
    MXX_net_message reply;
    // The record is copied out before locking, so the lock covers only the list work.
    memcpy(&reply, data, sizeof reply);
    std::lock_guard<std::mutex> g(list_lock);
    // Names compare as text from the start of the entry: a name that fills
    // its 10 bytes has no end of its own and runs into the address after it,
    // so units whose names agree in all 10 bytes stay apart by address. The
    // listed entries keep the reply's layout up to its first zero byte.
    static_assert(offsetof(MXX_net_message, name) == 0 && offsetof(MXX_net_message, address) == 10,
                  "the name runs into the address");
    for (int i = 0; i < message_list.count; ++i)
        if (strncmp(reinterpret_cast<const char *>(&message_list.entries[i]), reinterpret_cast<const char *>(&reply),
                    sizeof reply) == 0)
            return 0;
    // Once the list is full, new replies are dropped and 0 is returned, the same as for a
    // duplicate.
    if (message_list.count >= MXX_NET_LIST_SIZE)
        return 0;
    MXX_net_message &e = message_list.entries[message_list.count];
    // Each field is stored with zero padding after its text, so bytes that follow a terminator in
    // the reply are not kept.
    copy_field(e.name, reply.name, sizeof e.name);
    copy_field(e.address, reply.address, sizeof e.address);
    copy_field(e.address2, reply.address2, sizeof e.address2);
    ++message_list.count;
    return 1;
}
