#pragma once
// The handheld spectrometer M30 for the Qt layer (device type 12): one bool
// method per command and one signal per kind of event, emitted on the device
// object's thread.

#include "analysis/spectrum.h"
#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/handheld/handheld_events.h"
#include "protocols/handheld/m30_records.h"

#include <QMetaType>
#include <QString>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<M30_spectrum_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_keyboard_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_total_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_pulse_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_status>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_progress_indication>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_assay_results>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_identify_results>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_message_event>)

// The records of M30's events, for the router.
struct M30_event_records {
    using keyboard = M30_keyboard_data;
    using total = M30_total_data;
    using pulse = M30_pulse_data;
    using status = M30_status;
    using progress = M30_progress_indication;
    using message = M30_message_event;
    using assay = M30_assay_results;
    using identify = M30_identify_results;
};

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
#undef HH_REC
#undef HH_ETHERNET
#undef HH_BG_STAB
#undef HH_SCREENSHOT

public slots:
    // Takes the payloads of M30's event decoders; false for any other.
    bool receiveData(QVariant &data) override;

signals:
    void spectrumData(std::shared_ptr<Spectrum> spectrum);
    void assaySpectrumData(std::shared_ptr<Spectrum> spectrum);
    void identSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void csStabSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void accumulatedSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void bgCalibSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void keyboardData(std::shared_ptr<M30_keyboard_data> key);
    void totalData(std::shared_ptr<M30_total_data> total);
    void total20HzData(int total20Hz);
    void pulseData(std::shared_ptr<M30_pulse_data> pulseData);
    void statusData(std::shared_ptr<M30_status> statusData);
    void connmanData(int eventNo);
    void lightSensorMonoData(int monochromatic);
    void alarmData(int alarm);
    void progressData(std::shared_ptr<M30_progress_indication> prog);
    void assayResultsData(std::shared_ptr<M30_assay_results> assay);
    void onflyAssayResultsData(std::shared_ptr<M30_assay_results> assay);
    void identifyResultsData(std::shared_ptr<M30_identify_results> identify);
    void csStabResultsData(int status);
    void messageData(std::shared_ptr<M30_message_event> message);
    void btManagerData(int eventNo);
};

namespace detail {
#define MXX_EVENT_RECORD HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SCALAR HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SPECTRUM HANDHELD_EVENT_DECLARE
#include "protocols/handheld/m30_cmds.def"
} // namespace detail
