/*
 * Connects the application to the communication library. The constructor starts the library with a
 * USB change callback and the destructor shuts it down, while the file-local callbacks turn
 * library events into this object's signals. Bluetooth results come through btResults, and network
 * discovery datagrams are handed to MXX_broadcast_event_proc. After discoverNet, a timer run by
 * setEnabledNetTimer reads the library's broadcast list every NET_TICK_MS and sends a new
 * discovery broadcast every NET_TICKS_PER_REQUEST ticks.
 */
#include "mxx/mxx_seeker.h"

#include "mxx/mxx_entry.h"

#include <QTimer>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

const int kUsbListSize = 255;

int usbChanged(void *user)
{
    static_cast<MXXSeeker *>(user)->emitDeviceUSBListChanged();
    return 0;
}

int datagramReceived(const unsigned char *data, int length, void *)
{
    MXX_broadcast_event_proc(data, length);
    return 0;
}

int btResults(const comm_bt_inquiry_result_t *results, int count, int done, void *user)
{
    BTDeviceList list;
    // Names and addresses are cut at their field sizes, so a field without a terminating zero is
    // still read within its bounds.
    for (int i = 0; results && i < count; ++i)
        list.emplace_back(QString::fromUtf8(results[i].name, int(strnlen(results[i].name, COMM_BT_NAME_SIZE))),
                          QString::fromUtf8(results[i].address,
                                            int(strnlen(results[i].address, COMM_BT_ADDRESS_SIZE))));
    if (done < 0)
        qWarning("Bluetooth inquiry failed: the adapter could not be used");
    // Any non-zero done, including the failure value -1, reports the inquiry as finished.
    static_cast<MXXSeeker *>(user)->emitDiscoveredBTDevices(list, done != 0);
    return 0;
}

// A text field of a discovery entry, bounded by its size.
template <size_t N> QByteArray fieldText(const char (&f)[N])
{
    // strnlen stops at N, so a field filled to its size without a zero byte gives N bytes.
    return QByteArray(f, int(strnlen(f, N)));
}

} // namespace

MXXSeeker::MXXSeeker() : QObject(nullptr), m_timer(new QTimer)
{
    qRegisterMetaType<BTDeviceList>("BTDeviceList");
    qRegisterMetaType<QHash<QString, QString>>("QHash<QString,QString>");
    // The list is reported at a steady pace, never on a busy 0 ms timer.
    m_timer->setInterval(NET_TICK_MS);
    if (MXX_init(nullptr, usbChanged, this) != 0) {
        // The timer is freed here because the destructor does not run when a constructor throws.
        delete m_timer;
        throw std::runtime_error("MXX initialization failed!");
    }
}

MXXSeeker::~MXXSeeker()
{
    m_timer->stop();
    delete m_timer;
    MXX_shut();
}

void MXXSeeker::listUSBDevices(std::vector<QString> &devices) const
{
    devices.clear();
    // The heap buffer holds kUsbListSize strings of COMM_CONN_STRING_SIZE bytes each; devices
    // stays empty if the library call fails.
    std::unique_ptr<char[][COMM_CONN_STRING_SIZE]> list(new char[kUsbListSize][COMM_CONN_STRING_SIZE]);
    int count = 0;
    if (MXX_list_usb_devices(list.get(), kUsbListSize, &count) != 0)
        return;
    for (int i = 0; i < count; ++i)
        devices.push_back(QString::fromLatin1(list[i], int(strnlen(list[i], COMM_CONN_STRING_SIZE))));
}

bool MXXSeeker::isBTAvailable() const
{
    return MXX_bt_is_available() != 0;
}

void MXXSeeker::emitDeviceUSBListChanged()
{
    emit deviceUSBListChanged();
}

void MXXSeeker::emitDiscoveredBTDevices(const BTDeviceList &devices, bool done)
{
    emit discoveredBTDevices(devices, done);
}

void MXXSeeker::discoverBT()
{
    // Without an adapter nothing is listed, and the list is reported finished
    // at once so that nobody waits for an inquiry that never runs.
    if (MXX_comm_bt_discover(btResults, this) != 0) {
        qWarning("Bluetooth discovery not started: no Bluetooth adapter or no Bluetooth support");
        emitDiscoveredBTDevices(BTDeviceList(), true);
    }
}

void MXXSeeker::cancelDiscoverBT() const
{
    MXX_comm_bt_discover_cancel();
}

void MXXSeeker::discoverNet()
{
    // Qt::UniqueConnection keeps repeated discoverNet calls from running updateNetList more than
    // once per tick.
    connect(m_timer, &QTimer::timeout, this, &MXXSeeker::updateNetList, Qt::UniqueConnection);
    m_net_wired = true;
    // datagramReceived ignores its context, so none is passed.
    MXX_net_broadcast_register(datagramReceived, nullptr);
    // The timer may have been switched on before discovery started.
    if (m_net_timer_on)
        m_timer->start();
}

void MXXSeeker::cancelDiscoverNet() const
{
    MXX_net_broadcast_deregister();
}

void MXXSeeker::settingsChanged(QStringList)
{
}

void MXXSeeker::setEnabledNetTimer(bool status)
{
    // Without network discovery the timer has nothing to do; discoverNet()
    // starts it when it was switched on before.
    m_net_timer_on = status;
    if (status && m_net_wired)
        m_timer->start();
    else
        m_timer->stop();
}

void MXXSeeker::updateNetList()
{
    ++m_ticks;
    MXX_net_message_list copy;
    MXX_broadcast_list(&copy);
    QStringList list;
    if (copy.count > 0) {
        QHash<QString, QString> names;
        // The index also stays below MXX_NET_LIST_SIZE whatever count the copy reports. An entry
        // without an address falls back to address2 and is skipped when both are empty.
        for (int i = 0; i < copy.count && i < MXX_NET_LIST_SIZE; ++i) {
            const MXX_net_message &e = copy.entries[i];
            QByteArray address = fieldText(e.address);
            if (address.isEmpty())
                address = fieldText(e.address2);
            if (address.isEmpty())
                continue;
            const QString text = QString::fromLatin1(address);
            list.append(text);
            names.insert(text, QString::fromUtf8(fieldText(e.name)));
        }
        emit discoveredNetDevices(list);
        emit discoveredNetDevicesName(names);
    }
    // With 500 ms ticks and 16 ticks per request, a broadcast goes out every 8 seconds. The
    // current list is emitted first, empty when no entry had an address, and the library list is
    // reset just before the request.
    if (m_ticks >= NET_TICKS_PER_REQUEST) {
        m_ticks = 0;
        emit discoveredNetDevices(list);
        MXX_net_broadcast_reset_list();
        MXX_send_broadcast_net_message("255.255.255.255", MXX_DISCOVERY_PORT);
    }
}
