#pragma once
// The handheld spectrometer M34 for the Qt layer (device type 14): M30's
// design without the cloud, Bluetooth, core and remote functions, with
// pallets, holes and the assay depth; 19 signals, emitted on the device
// object's thread.

#include "mxx/protocol.h"
#include "protocols/handheld/m34_records.h"
#include "protocols/handheld/member_events.h"

#include <QString>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<M34_spectrum_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M34_keyboard_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M34_total_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M34_pulse_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M34_status>)
Q_DECLARE_METATYPE(std::shared_ptr<M34_progress_indication>)
Q_DECLARE_METATYPE(std::shared_ptr<M34_connman_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M34_assay_results>)
Q_DECLARE_METATYPE(std::shared_ptr<M34_identify_results>)
Q_DECLARE_METATYPE(std::shared_ptr<M34_message_event>)

class M34Protocol : public Protocol
{
    Q_OBJECT
public:
    // Unbound; registers the record types that travel in its signals.
    M34Protocol();

    // Binds, then hooks the 14 event decoders on the connection.
    void bind(int handle, QThread *thread) override;
    int type() const override { return 14; }

#include "protocols/handheld/m34_method_set.inc"
#include "protocols/handheld/handheld_protocol_decl.inc"

    bool savePallet(M34_pallet_entry *pallet, int *answer) const;
    bool currentPalletId(int *pallet) const;
    bool setCurrentHole(int first, int second, float depth) const;
    bool setAssayDepth(float depth) const;
    bool getHoleState(M34_hole_state *state) const;
    bool getLastUnfinishedPallet(M34_pallet_entry *pallet) const;
    bool getCurrentPalettlDepth(float *depth) const;
    bool recreateDatabase() const;
    // *status: the i32 at 12 of the answer; 0 when the command failed.
    bool getCurrentPalletHoleStatus(int first, int second, int *status) const;

public slots:
    // Takes the payloads of M34's event decoders; false for any other.
    bool receiveData(QVariant &data) override;

signals:
    HANDHELD_SPECTRUM_SIGNALS
    void keyboardData(std::shared_ptr<M34_keyboard_data> key);
    void totalData(std::shared_ptr<M34_total_data> total);
    void total20HzData(int total20Hz);
    void pulseData(std::shared_ptr<M34_pulse_data> pulseData);
    void statusData(std::shared_ptr<M34_status> statusData);
    void connmanData(std::shared_ptr<M34_connman_data> connmanData);
    void lightSensorMonoData(int monochromatic);
    void alarmData(int alarm);
    void progressData(std::shared_ptr<M34_progress_indication> prog);
    void assayResultsData(std::shared_ptr<M34_assay_results> assay);
    void identifyResultsData(std::shared_ptr<M34_identify_results> identify);
    void csStabResultsData(int status);
    void messageData(std::shared_ptr<M34_message_event> message);
};

namespace detail {
#define MXX_EVENT_RECORD HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SCALAR HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SPECTRUM HANDHELD_EVENT_DECLARE
#include "protocols/handheld/m34_cmds.def"
} // namespace detail
