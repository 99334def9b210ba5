// The transports built into the communication library.
#include "comm/backend.h"
#include "comm/bt.h"
#include "comm/net.h"
#include "comm/serial.h"
#include "comm/usb_ftdi.h"
#include "comm/usb_univ.h"

#include <atomic>

namespace {

// Atomic slots let comm_backend_replace swap a transport's back-end while other threads read it
// through comm_backend_get; the entries must stay in the order of enum comm_transport.
std::atomic<const comm_backend *> table[COMM_TRANSPORT_COUNT] = {
    {&usbuniv_backend}, // COMM_TRANSPORT_USBUNIV
    {&usbftdi_backend}, // COMM_TRANSPORT_FTDI
    {&serial_backend}, // COMM_TRANSPORT_SERIAL
    {&net_backend},    // COMM_TRANSPORT_NET
    {&bt_backend},     // COMM_TRANSPORT_BT
};

} // namespace

const comm_backend *comm_backend_get(int transport)
{
    // An out-of-range transport gets nullptr, the same as a transport with no back-end.
    if (transport < 0 || transport >= COMM_TRANSPORT_COUNT)
        return nullptr;
    return table[transport].load();
}

const comm_backend *comm_backend_replace(int transport, const comm_backend *backend)
{
    if (transport < 0 || transport >= COMM_TRANSPORT_COUNT)
        return nullptr;
    // The previous back-end is returned so a test can put it back.
    return table[transport].exchange(backend);
}
