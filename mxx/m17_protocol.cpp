/*
 * Wraps the M17 command functions for the protocol class. Each method calls one command on
 * handle() and turns a 0 result into a value or true; any other result gives an empty string or
 * false. Every method except restart waits for the reply.
 */
#include "mxx/m17_protocol.h"

#include "mxx/m17_comm.h"

#include <cstring>

QString M17Protocol::getFWVersion() const
{
    char text[M17_FW_VERSION_SIZE];
    if (M17_get_fw_version(handle(), text, 1) != 0)
        return QString();
    // The version may fill the whole buffer without a terminating zero, so its length is bounded
    // by the buffer size.
    return QString::fromLatin1(text, int(qstrnlen(text, sizeof text)));
}

QString M17Protocol::getSerial() const
{
    char serial[M17_SERIAL_SIZE + 1];
    if (M17_get_serial(handle(), serial, 1) != 0)
        return QString();
    return QString::fromLatin1(serial);
}

bool M17Protocol::setSerial(const QString &serial) const
{
    char text[M17_SERIAL_SIZE + 1] = {};
    const QByteArray utf8 = serial.toUtf8();
    // Longer text is cut to M17_SERIAL_SIZE bytes, which may split a multibyte character; the
    // final byte stays 0.
    std::memcpy(text, utf8.constData(), size_t(qMin(utf8.size(), int(M17_SERIAL_SIZE))));
    return M17_set_serial(handle(), text, 1) == 0;
}

bool M17Protocol::getTime(QDateTime &time) const
{
    M17_clock c;
    if (M17_get_time(handle(), &c, 1) != 0)
        return false;
    // The device's fields are used as they come: an out-of-range field gives an invalid date or
    // time, but the method still returns true.
    time.setDate(QDate(c.year, c.month, c.day));
    time.setTime(QTime(c.hour, c.minute, c.second));
    return true;
}

bool M17Protocol::setTime(const QDateTime &time) const
{
    M17_clock c;
    const QDate d = time.date();
    // Only whole seconds are sent; milliseconds are dropped.
    const QTime t = time.time();
    c.year = d.year();
    c.month = d.month();
    c.day = d.day();
    c.hour = t.hour();
    c.minute = t.minute();
    c.second = t.second();
    return M17_set_time(handle(), &c, 1) == 0;
}

bool M17Protocol::getModelRev(Revision &revision) const
{
    int value = 0;
    if (M17_get_model_rev(handle(), &value, 1) != 0)
        return false;
    revision.revision = value;
    return true;
}

bool M17Protocol::setModelRev(const Revision &revision) const
{
    return M17_set_model_rev(handle(), revision.revision, 1) == 0;
}

bool M17Protocol::eraseExtFlash(int &word) const
{
    word = 0;
    return M17_erase_ext_flash(handle(), &word, 1) == 0;
}

bool M17Protocol::readExtFlash(short page, unsigned char *data) const
{
    return M17_read_ext_flash(handle(), page, data, 1) == 0;
}

bool M17Protocol::writeExtFlash(short page, const unsigned char *data, unsigned length) const
{
    // Data longer than one request is refused without sending anything.
    if (length > unsigned(MXX_MAX_REQUEST))
        return false;
    return M17_write_ext_flash(handle(), page, data, int(length), 1) == 0;
}

bool M17Protocol::flashFW(bool flag, unsigned value) const
{
    return M17_flash_FW(handle(), flag ? 1 : 0, int(value), 1) == 0;
}

bool M17Protocol::restart() const
{
    // M17_restart does not wait, so true only means the command was sent.
    return M17_restart(handle()) == 0;
}
