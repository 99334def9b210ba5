#pragma once
// The spectrometer unit for the Qt layer (device type 17): one bool method
// per command (true when the command function returned 0) and the unit's
// measurement records (event 9000) as spectrumData, on the device object's
// thread.

#include "mxx/m40_records.h"
#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"

#include <QMetaType>

#include <memory>

// Radio-link records that the unit's class declares signals for; no layout
// is known and nothing emits them.
struct M40_aircomm_status {
};
struct M40_aircomm_packet {
};

Q_DECLARE_METATYPE(std::shared_ptr<M40_spect16d>)
Q_DECLARE_METATYPE(std::shared_ptr<M40_aircomm_status>)
Q_DECLARE_METATYPE(std::shared_ptr<M40_aircomm_packet>)

class M40Protocol : public Protocol
{
    Q_OBJECT
public:
    M40Protocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M40; }

    bool getParams(M40_params &params) const;
    bool setParams(M40_params &params) const;
    bool getStatus(M40_status &status) const;
    bool startMeasure(int value) const;
    // The start's result as the command functions give it (0, 1 refused,
    // 255 no reply, negative: not sent) and the answering frame's status
    // byte (untouched when nothing answered; with 255, set only when the
    // unit answered busy).
    int startMeasureResult(int value, int &status) const;
    bool stopMeasure() const;
    bool setLogging(int on) const;
    bool setBgStab(int on) const;
    bool getLogInfo(M40_log_info &info) const;
    // status: the reply's status byte (untouched when nothing answered).
    bool spectEntry(int index, M40_log_spect_entry &entry, int &status) const;
    bool stabEntry(int log, int index, M40_log_stab_entry &entry) const;
    bool resetLog(int log, int value) const;
    bool getGroupInfo(int first, M40_log_group_info &info) const;
    // The model revision through the service set.
    bool setModel(int &revision) const;

public slots:
    // Takes std::shared_ptr<M40_spect16d> payloads.
    bool receiveData(QVariant &data) override;

signals:
    void spectrumData(std::shared_ptr<M40_spect16d> spects);
    void aircommStatus(std::shared_ptr<M40_aircomm_status> airStatus);
    void aircommPacket(std::shared_ptr<M40_aircomm_packet> airPacket);
};

namespace detail {
int M40_event_spect(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
}
