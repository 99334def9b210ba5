/*
 * Asks a device-list server over TCP for its list. seekForDevices opens the connection, connected
 * sends the request, and readDeviceList gathers the length-prefixed reply over several readyRead
 * signals, parses it, emits devicesFound and closes the socket. m_expected carries the reply
 * length between those reads.
 */
#include "mxx/mxx_net_seeker.h"

#include <QTcpSocket>

#include <cstdio>

MXXNetSeeker::MXXNetSeeker(const QString &host, quint16 port, QObject *parent)
    : QObject(parent), m_devices(new VirtualDeviceList), m_socket(new QTcpSocket(this)), m_host(host), m_port(port)
{
    // Registering these types lets the socket error and the table travel through queued
    // connections.
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<VirtualDeviceList>("VirtualDeviceList");
    connect(m_socket, &QTcpSocket::readyRead, this, &MXXNetSeeker::readDeviceList);
    connect(m_socket, &QTcpSocket::connected, this, &MXXNetSeeker::connected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &MXXNetSeeker::connectionError);
}

MXXNetSeeker::~MXXNetSeeker()
{
    delete m_devices;
}

void MXXNetSeeker::seekForDevices()
{
    m_expected = 0;
    m_socket->abort();
    m_socket->connectToHost(m_host, m_port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void MXXNetSeeker::connected()
{
    m_socket->write("list", 5); // with its terminating zero
}

void MXXNetSeeker::connectionError(QAbstractSocket::SocketError error)
{
    printf("Net seeker error %d\n", int(error));
    fflush(stdout);
}

VirtualDeviceList MXXNetSeeker::parseDeviceList(QByteArray text)
{
    // Any text after the first zero byte is ignored.
    const int zero = text.indexOf('\0');
    if (zero >= 0)
        text.truncate(zero);
    VirtualDeviceList devices;
    for (const QString &entry : QString::fromLatin1(text).split(' ', Qt::SkipEmptyParts)) {
        const QStringList parts = entry.split('|', Qt::KeepEmptyParts);
        // An entry without '|' maps to an empty value, and a repeated key keeps the value of its
        // last entry.
        devices.insert(parts.value(0), parts.value(1));
    }
    return devices;
}

void MXXNetSeeker::readDeviceList()
{
    if (m_expected == 0) {
        if (m_socket->bytesAvailable() < 2)
            return;
        const QByteArray prefix = m_socket->read(2);
        if (prefix.size() < 2) {
            m_socket->abort();
            return;
        }
        // The prefix is big-endian: bytes 0x01 0x02 give a length of 258.
        m_expected = quint16(quint8(prefix[0]) << 8 | quint8(prefix[1]));
    }
    if (m_socket->bytesAvailable() < m_expected)
        return;
    QByteArray text = m_socket->read(m_expected);
    if (text.size() < m_expected) {
        m_socket->abort();
        return;
    }
    *m_devices = parseDeviceList(text);
    emit devicesFound(m_host, *m_devices);
    // Only one reply is read per exchange; another list needs a new seekForDevices call.
    m_socket->abort();
}
