#pragma once
// The unit M48 ("TRV-617", device type 72) for the Qt layer: the status
// event 9405 of the M23 layer tells whether its external probe is connected.

#include "protocols/files/m23_protocol.h"

class M48Protocol : public M23Protocol
{
    Q_OBJECT
public:
    M48Protocol();

    int type() const override { return MXX_TYPE_M48; }
    bool probeConnected() const { return m_probe; }
    static QString getModelName(int);

public slots:
    // A status record: the probe is connected when its word at offset 4 is
    // not 0; a change is signalled. False for any other payload.
    bool receiveData(QVariant &data) override;

signals:
    void probeConnectionChanged(bool connected);

private:
    bool m_probe = false; // kept across bindings
};
