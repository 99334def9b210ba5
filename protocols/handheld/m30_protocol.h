#pragma once
// The handheld spectrometer M30 for the Qt layer (device type 12): one bool
// method per command and one signal per kind of event, emitted on the device
// object's thread.

#include "protocols/handheld/handheld_protocol_class.h"
#include "protocols/handheld/m30_records.h"

HANDHELD_DECLARE_METATYPES(M30)

class M30Protocol : public Protocol
{
    Q_OBJECT
public:
    // Unbound; registers the record types that travel in its signals.
    M30Protocol();

    // Binds, then hooks the 16 event decoders on the connection.
    void bind(int handle, QThread *thread) override;
    int type() const override { return 12; }

#define HH_REC(name) M30_##name
#define HH_ETHERNET 1
#define HH_BG_STAB 1
#define HH_SCREENSHOT 0
#include "protocols/handheld/handheld_protocol_decl.inc"

public slots:
    // Takes the payloads of M30's event decoders; false for any other.
    bool receiveData(QVariant &data) override;

signals:
    HANDHELD_SIGNALS(M30)
};

namespace detail {
#define MXX_EVENT_RECORD HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SCALAR HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SPECTRUM HANDHELD_EVENT_DECLARE
#include "protocols/handheld/m30_cmds.def"
} // namespace detail
