/*
 * Wraps one MXX connection in a Qt object that protocols can register with and receive device data
 * through. connect hands the device itself as the user pointer to MXX_connect, and the static
 * callbacks below then report identification, failure or disconnection from the connection's
 * reader thread, under m_lock. Protocols can be registered only after identification. Each is
 * bound to the connection id and to the worker thread, and is unbound when the connection ends.
 * m_open_connections counts connections whose last callback has not yet run, and the destructor
 * waits for it to reach zero.
 */
#include "mxx/mxx_device.h"

#include "comm/comm.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_device_event.h"
#include "mxx/mxx_wait.h"

#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>

// These trampolines turn the user pointer back into the device. Each ending callback records the
// ended id first, so that a connect() still inside MXX_connect will not store it.
struct MXXDeviceCallbacks {
    static void connected(int, MXX_connection *, int type, void *user)
    {
        static_cast<MXXDevice *>(user)->onConnected(type);
    }
    // The last callback of a connection: after it the reader thread no
    // longer touches the device object.
    static void connectionError(int id, MXX_connection *, void *user)
    {
        auto *device = static_cast<MXXDevice *>(user);
        device->noteEnded(id);
        device->onConnectionError();
        device->connectionGone();
    }
    static void disconnected(int id, MXX_connection *, void *user)
    {
        auto *device = static_cast<MXXDevice *>(user);
        device->noteEnded(id);
        device->onDisconnected();
        device->connectionGone();
    }
};

MXXDevice::MXXDevice(MXX_probe_fn probe, MXX_test_fn test) : QObject(nullptr), m_probe(probe), m_test(test)
{
    m_worker = new QThread;
    m_worker->start(QThread::InheritPriority);
    m_worker->moveToThread(m_worker);
}

MXXDevice::~MXXDevice()
{
    // End the connection and wait until its reader thread is done with this
    // object (also when it is ending by itself right now), then the worker.
    const int id = connId();
    if (id != -1)
        MXX_disconnect(id);
    QThread *worker;
    {
        std::unique_lock<std::recursive_mutex> lock(m_lock);
        // Waits until the last callback of every connection has run. connect raises the count, and
        // connectionGone lowers it.
        m_gone.wait(lock, [this] { return m_open_connections == 0; });
        worker = m_worker;
        m_worker = nullptr;
    }
    worker->quit();
    worker->wait();
    delete worker;
}

void MXXDevice::connectionGone()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    --m_open_connections;
    m_gone.notify_all();
}

bool MXXDevice::connect(const QString &connection)
{
    const QByteArray text = connection.toLocal8Bit();
    QString previous;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // One connection at a time: m_connecting covers the window in which MXX_connect runs
        // without the lock.
        if (m_connecting || m_conn_id != -1)
            return false;
        m_connecting = true;
        // The count is raised before MXX_connect, because the reader thread may already run
        // connectionGone before the call returns.
        ++m_open_connections;
        previous = m_conn_string;
        m_conn_string = connection; // the reader thread's reports print it
    }
    int id = -1;
    const int rc = MXX_connect(text.constData(), &id, MXXDeviceCallbacks::connected,
                               MXXDeviceCallbacks::connectionError, MXXDeviceCallbacks::disconnected, m_probe, m_test,
                               this);
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_connecting = false;
    // A refused MXX_connect brings no callback, so the count and the string are restored here.
    if (rc != 0) {
        --m_open_connections;
        m_conn_string = previous;
        return false;
    }
    // The connection may already have failed or ended on its reader thread.
    if (m_ended_id != id)
        m_conn_id = id;
    return true;
}

void MXXDevice::disconnect()
{
    int id;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        id = m_conn_id;
    }
    // MXX_disconnect waits for the reader thread, whose disconnected callback takes m_lock.
    // Holding the lock here would block both threads.
    if (id != -1)
        MXX_disconnect(id);
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_conn_string.clear();
}

int MXXDevice::type() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_type;
}

int MXXDevice::connId() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_conn_id;
}

QString MXXDevice::connString() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_conn_string;
}

void MXXDevice::setName(const QString &name)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_name = name;
}

QString MXXDevice::name() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_name.isEmpty())
        return m_name;
    // The buffer is zero-filled and takes at most COMM_CONN_STRING_SIZE - 1 bytes, so it stays
    // terminated.
    char conn[COMM_CONN_STRING_SIZE] = {};
    const QByteArray utf8 = m_conn_string.toUtf8();
    std::memcpy(conn, utf8.constData(), size_t(std::min<int>(utf8.size(), COMM_CONN_STRING_SIZE - 1)));
    char devid[COMM_CONN_STRING_SIZE] = {};
    comm_get_devid_string(conn, devid);
    return QString::fromUtf8(devid);
}

bool MXXDevice::registerProtocol(std::shared_ptr<Protocol> protocol)
{
    if (!protocol)
        return false;
    int id;
    QThread *worker;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Refused before identification (m_type is set by onConnected) and for a protocol that is
        // already listed.
        if (m_type == MXX_TYPE_NONE ||
            std::find(m_protocols.begin(), m_protocols.end(), protocol) != m_protocols.end())
            return false;
        m_protocols.push_back(protocol);
        id = m_conn_id;
        worker = m_worker;
    }
    protocol->bind(id, worker);
    // The connection may have ended while binding; then nothing unbinds it later.
    bool stillBound;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        stillBound = m_conn_id == id &&
                     std::find(m_protocols.begin(), m_protocols.end(), protocol) != m_protocols.end();
    }
    // If onDisconnected swapped the list out or the id changed while binding, nothing else will
    // unbind this protocol.
    if (!stillBound && protocol->isBound())
        protocol->unbind();
    return true;
}

bool MXXDevice::event(QEvent *e)
{
    MXXDeviceEvent::received(e);
    if (e->type() != QEvent::Type(MXXDeviceEvent::Type))
        return QObject::event(e);
    m_pending.push_back(static_cast<MXXDeviceEvent *>(e)->data());
    // Skipped while a delivery is running or the wait idle loop is active. The data then waits in
    // m_pending for a later call.
    if (!m_delivering && !MXXWait::idleLoopActive())
        deliverPending();
    return true;
}

void MXXDevice::deliverPending()
{
    m_delivering = true;
    // The queue is re-read on every pass, so data queued by a nested loop inside receiveData is
    // delivered here, in order.
    while (!m_pending.empty()) {
        QVariant data = std::move(m_pending.front());
        m_pending.pop_front();
        std::vector<std::shared_ptr<Protocol>> protocols;
        {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            protocols = m_protocols;
        }
        // Without the lock: a slot reached from here may run a nested event loop.
        for (const auto &p : protocols)
            p->receiveData(data);
    }
    m_delivering = false;
}

void MXXDevice::noteEnded(int id)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_ended_id = id;
}

// The connection string as it may be printed: a Bluetooth PIN is masked.
QByteArray MXXDevice::shownConnString() const
{
    char shown[COMM_CONN_STRING_SIZE];
    comm_mask_conn_string(m_conn_string.toLocal8Bit().constData(), shown);
    return QByteArray(shown);
}

int MXXDevice::onConnected(int type)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        std::printf("connected %s\n", shownConnString().constData());
        std::fflush(stdout);
        m_type = type;
    }
    emit connected();
    return 0;
}

int MXXDevice::onConnectionError()
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        std::printf("connection error %s\n", shownConnString().constData());
        std::fflush(stdout);
        m_conn_id = -1;
    }
    emit connectionError();
    return 0;
}

int MXXDevice::onDisconnected()
{
    std::vector<std::shared_ptr<Protocol>> protocols;
    QThread *worker;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        std::printf("disconnected %s\n", shownConnString().constData());
        std::fflush(stdout);
        // Swapping empties the list, so the recheck in registerProtocol sees the removal. Setting
        // m_type to none refuses new protocols.
        protocols.swap(m_protocols);
        worker = m_worker;
        m_conn_string.clear();
        m_type = MXX_TYPE_NONE;
        m_conn_id = -1;
    }
    for (const auto &p : protocols)
        p->unbind();
    // The worker is stopped but not deleted; the destructor owns its deletion.
    if (worker) { // the destructor deletes it only after this callback
        worker->quit();
        worker->wait();
    }
    // The last references held here are dropped before the signal.
    protocols.clear();
    emit disconnected();
    return 0;
}
