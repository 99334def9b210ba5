#pragma once
// The service command set for the Qt layer (device type 3). Every method uses
// the bound connection, waits for the answer and reports failure only as
// false or an empty text.

#include "mxx/protocol.h"

#include <QDateTime>
#include <QString>

class M17Protocol : public Protocol
{
public:
    struct Revision {
        int revision = 0;
    };

    int type() const override { return MXX_TYPE_M17; }

    // The text up to its first zero byte, at most 8 characters; "" on failure.
    QString getFWVersion() const;
    QString getSerial() const;
    // The first 8 bytes of the text's UTF-8 form, zero-padded.
    bool setSerial(const QString &serial) const;
    // On success sets date and time (milliseconds 0); on failure leaves it.
    bool getTime(QDateTime &time) const;
    bool setTime(const QDateTime &time) const;
    // On success only, copies the revision.
    bool getModelRev(Revision &revision) const;
    bool setModelRev(const Revision &revision) const;
    // word: the word of the frame that answered (0 when none answered).
    bool eraseExtFlash(int &word) const;
    bool readExtFlash(short page, unsigned char *data) const; // 64 bytes
    bool writeExtFlash(short page, const unsigned char *data, unsigned length) const;
    bool flashFW(bool flag, unsigned value) const;
    // Sent without waiting: true once the frame was written.
    bool restart() const;
};
