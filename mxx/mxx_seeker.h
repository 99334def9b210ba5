#pragma once
// Owns the life of the communication library for the application and finds
// instruments: attached USB devices as connection strings, USB arrival and
// removal as a signal, Bluetooth and network discovery as slots and signals.
// deviceUSBListChanged() and discoveredBTDevices() are emitted on threads of
// the library: connect to them queued.

#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

class QTimer;

// Bluetooth devices found: (name, address) pairs.
typedef std::vector<std::pair<QString, QString>> BTDeviceList;
Q_DECLARE_METATYPE(BTDeviceList)

class MXXSeeker : public QObject
{
    Q_OBJECT
public:
    // Starts the library and the USB change notification; throws
    // std::runtime_error "MXX initialization failed!" when they cannot start.
    // A machine without USB devices, device monitor or Bluetooth starts.
    MXXSeeker();
    ~MXXSeeker() override;

    // Connection strings of the attached instruments: their own USB link
    // first, then FTDI converters. Empty when the USB list cannot be had.
    void listUSBDevices(std::vector<QString> &devices) const;
    bool isBTAvailable() const;
    void emitDeviceUSBListChanged();
    void emitDiscoveredBTDevices(const BTDeviceList &devices, bool done);

    // Milliseconds between network-list updates; a discovery request goes
    // out every NET_TICKS_PER_REQUEST ticks.
    static constexpr int NET_TICK_MS = 500;
    static constexpr int NET_TICKS_PER_REQUEST = 16;

public slots:
    void discoverBT();
    void cancelDiscoverBT() const;
    // Starts listening for discovery replies; the list is reported on the
    // timer that setEnabledNetTimer(true) runs.
    void discoverNet();
    void cancelDiscoverNet() const;
    void settingsChanged(QStringList what);
    // Runs the network-list timer while true (from discoverNet() on, when
    // switched on before it).
    void setEnabledNetTimer(bool status);

signals:
    void discoveredBTDevices(BTDeviceList devices, bool done);
    void discoveredNetDevices(QStringList devices);
    void discoveredNetDevicesName(QHash<QString, QString> devices);
    void deviceUSBListChanged();

private slots:
    void updateNetList();

private:
    QTimer *m_timer;
    int m_ticks = 0;
    bool m_net_wired = false; // discoverNet() connected the timer
    bool m_net_timer_on = false; // setEnabledNetTimer(true) is in force
};
