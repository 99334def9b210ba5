#pragma once
// The application's connection object. connect() opens a connection through
// the frame layer with the device identification given to the constructor
// (the instruments' probe and test pair, protocols/mdd_comm.h); the outcome arrives as exactly
// one of connected(), connectionError() or disconnected(), emitted on the
// connection's reader thread (connect to them queued). Payloads that event
// decoders post (MXXDeviceEvent) are handed to every registered protocol on
// this object's thread, in order of arrival.

#include <QObject>
#include <QString>
#include <QVariant>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"

class QThread;

class MXXDevice : public QObject
{
    Q_OBJECT
public:
    // probe and test identify a device on every connection this object opens.
    MXXDevice(MXX_probe_fn probe, MXX_test_fn test);
    ~MXXDevice() override;

    // false when the frame layer refuses the string, or while a connection is
    // open or opening (end it with disconnect() first).
    bool connect(const QString &connection);
    // Ends the connection; returns after disconnected() was emitted.
    void disconnect();

    int type() const;
    int connId() const;
    QString connString() const;
    void setName(const QString &name);
    QString name() const;

    // false before identification (type 0) or for an object already
    // registered; otherwise binds the protocol to the connection.
    bool registerProtocol(std::shared_ptr<Protocol> protocol);

    bool event(QEvent *event) override;

public slots:
    // Called directly by the frame layer's callbacks on the reader thread.
    int onConnected(int type);
    int onConnectionError();
    int onDisconnected();

signals:
    void connected();
    void connectionError();
    void disconnected();

private:
    QByteArray shownConnString() const;
    friend struct MXXDeviceCallbacks;
    void noteEnded(int id);
    void connectionGone();
    void deliverPending();

    const MXX_probe_fn m_probe;
    const MXX_test_fn m_test;
    // Guards every field below but the delivery state, which only this
    // object's thread touches. Recursive: slots reached from signals emitted
    // under it may read the fields.
    mutable std::recursive_mutex m_lock;
    int m_type = MXX_TYPE_NONE;
    int m_conn_id = -1;
    QString m_conn_string;
    std::vector<std::shared_ptr<Protocol>> m_protocols;
    QThread *m_worker = nullptr;
    QString m_name;
    bool m_connecting = false; // inside MXX_connect
    int m_ended_id = 0;        // last connection whose end was reported
    int m_open_connections = 0; // connections whose last callback has not run
    std::condition_variable_any m_gone;

    std::deque<QVariant> m_pending;
    bool m_delivering = false;
};
