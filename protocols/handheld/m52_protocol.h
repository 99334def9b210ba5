#pragma once
// The handheld spectrometer M52 for the Qt layer (device type 12): one bool
// method per command and one signal per kind of event, emitted on the device
// object's thread.

#include "protocols/handheld/handheld_protocol_class.h"
#include "protocols/handheld/m52_records.h"

HANDHELD_DECLARE_METATYPES(M52)

class M52Protocol : public Protocol
{
    Q_OBJECT
public:
    // Unbound; registers the record types that travel in its signals.
    M52Protocol();

    // Binds, then hooks the 16 event decoders on the connection.
    void bind(int handle, QThread *thread) override;
    int type() const override { return 23; }

#define HH_REC(name) M52_##name
#define HH_ETHERNET 0
#define HH_BG_STAB 0
#define HH_SCREENSHOT 1
#include "protocols/handheld/handheld_protocol_decl.inc"

public slots:
    // Takes the payloads of M52's event decoders; false for any other.
    bool receiveData(QVariant &data) override;

signals:
    HANDHELD_SIGNALS(M52)
};

namespace detail {
#define MXX_EVENT_RECORD HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SCALAR HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SPECTRUM HANDHELD_EVENT_DECLARE
#include "protocols/handheld/m52_cmds.def"
} // namespace detail
