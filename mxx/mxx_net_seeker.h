#pragma once
// Client of a network device-list server: sends "list" and a zero byte,
// reads one reply (a big-endian 16-bit length, then that many bytes of
// text: "key|value" entries separated by spaces) and reports it as a table.

#include <QAbstractSocket>
#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QString>

class QTcpSocket;

typedef QHash<QString, QString> VirtualDeviceList;

class MXXNetSeeker : public QObject
{
    Q_OBJECT
public:
    MXXNetSeeker(const QString &host, quint16 port, QObject *parent = nullptr);
    ~MXXNetSeeker() override;

    // The table of one reply's text (without its length prefix).
    static VirtualDeviceList parseDeviceList(QByteArray text);

public slots:
    // Starts a new exchange, dropping any one in progress.
    void seekForDevices();

signals:
    void devicesFound(QString host, VirtualDeviceList dev_addrs);

private slots:
    void connected();
    void connectionError(QAbstractSocket::SocketError error);
    void readDeviceList();

private:
    VirtualDeviceList *m_devices;
    QTcpSocket *m_socket;
    QString m_host;
    quint16 m_port;
    quint16 m_expected = 0; // reply length, 0 until its prefix was read
};
