#pragma once
// The handheld spectrometer M28 for the Qt layer (device type 11): M30's
// keys, display, GPS, audio, network and transfer functions, none of its
// assay, calibration or cloud ones, with its own time and date, users, files
// and Cs calibration; two spectrum events of its own layout; 14 signals,
// emitted on the device object's thread.

#include "mxx/protocol.h"
#include "protocols/handheld/m28_records.h"
#include "protocols/handheld/member_events.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<M28_spectrum_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M28_keyboard_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M28_total_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M28_pulse_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M28_status>)
Q_DECLARE_METATYPE(std::shared_ptr<M28_progress_indication>)
Q_DECLARE_METATYPE(std::shared_ptr<M28_connman_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M28_cs_calib_data>)
Q_DECLARE_METATYPE(std::shared_ptr<QList<QStringList>>)

class M28Protocol : public Protocol
{
    Q_OBJECT
public:
    // Unbound; registers the record types that travel in its signals.
    M28Protocol();

    // Binds, then hooks the 13 event decoders on the connection.
    void bind(int handle, QThread *thread) override;
    int type() const override { return 11; }

#include "protocols/handheld/m28_method_set.inc"
#include "protocols/handheld/handheld_protocol_decl.inc"

    // u16 first, u32 second; a second of -1 sends the parameter block's first
    // u16 instead (read first; sent as 0 when that read fails). The result is
    // the start command's alone.
    bool startAccumulatedSpectrum(int first, int second) const;
    bool getTime(M28_date_time &time) const;
    bool setTime(M28_date_time &time) const;
    bool getDate(M28_date_time &date) const;
    bool setDate(M28_date_time &date) const;
    bool storeMeasurement(int value) const;
    bool identifyResults() const;
    bool startCsCalibration() const;
    bool stopCsCalibration() const;
    bool setStabilization(int on) const;
    bool exportData(int value) const;
    bool storeMetadata(M28_ident_metadata_entry *entry) const;
    bool modifyUser(M28_users_entry *user) const;
    bool setLoggedUser(int user) const;
    bool getLoggedUser(int *user) const;
    bool checkMassStorage() const;
    bool formatMassStorage() const;
    // The device's file lists: firmware (selector 0), parameters (1) and
    // nuclide libraries (2).
    bool fwListFiles(M28_list_files *files) const;
    bool paramsListFiles(M28_list_files *files) const;
    bool nuclibListFiles(M28_list_files *files) const;
    // The device file's name in 64 bytes; *answer the device's i32.
    bool uploadParamsFromFile(QString name, int *answer) const;
    bool uploadNuclibFromFile(QString name, int *answer) const;
    bool removeDb() const;

public slots:
    // Takes the payloads of M28's event decoders; false for any other.
    bool receiveData(QVariant &data) override;

signals:
    void spectrumData(std::shared_ptr<Spectrum> spectrum);
    void accSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void keyboardData(std::shared_ptr<M28_keyboard_data> key);
    void totalData(std::shared_ptr<M28_total_data> total);
    void total20HzData(int total20Hz);
    void pulseData(std::shared_ptr<M28_pulse_data> pulseData);
    void statusData(std::shared_ptr<M28_status> statusData);
    // Routed, but no event of the device carries this payload.
    void identResultsData(std::shared_ptr<QList<QStringList>> identResultsData);
    void connmanData(std::shared_ptr<M28_connman_data> connmanData);
    void lightSensorMonoData(int monochromatic);
    void alarmData(int alarm);
    void progressData(std::shared_ptr<M28_progress_indication> prog);
    void messageData(int type);
    void csCalibData(std::shared_ptr<M28_cs_calib_data> cs_calib);
};

namespace detail {
#define MXX_EVENT_RECORD HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SCALAR HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SPECTRUM HANDHELD_EVENT_DECLARE
#include "protocols/handheld/m28_cmds.def"
} // namespace detail
