#pragma once
// The handheld spectrometer M36 for the Qt layer (device type 15): M30's
// design without keys, indicators, GPS power, audio, inhibition, cloud and
// Bluetooth, with the efficiency table and one-second spectra; 14 signals,
// emitted on the device object's thread. M36 and M56 share the code.

#include "protocols/handheld/m3656_protocol_class.h"
#include "protocols/handheld/m36_comm.h"

M3656_DECLARE_METATYPES(M36)

class M36Protocol : public Protocol
{
    Q_OBJECT
public:
    // Unbound; registers the record types that travel in its signals.
    M36Protocol();

    // Binds, then hooks the 9 event decoders on the connection.
    void bind(int handle, QThread *thread) override;
    int type() const override { return 15; }

#define HH_REC(name) M36_##name
#include "protocols/handheld/m3656_protocol_decl.inc"

public slots:
    // Takes the payloads of M36's event decoders; false for any other.
    bool receiveData(QVariant &data) override;

signals:
    M3656_SIGNALS(M36)
};

namespace detail {
#define M3656_PREFIX M36
#define M3656_TYPE 15
#define MXX_EVENT_RECORD HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SCALAR HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SPECTRUM HANDHELD_EVENT_DECLARE
#include "protocols/handheld/m36_cmds.def"
#undef M3656_PREFIX
#undef M3656_TYPE
} // namespace detail
