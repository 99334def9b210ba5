#pragma once
// The handheld spectrometer M28 for the Qt layer (device type 11): M30's
// keys, display, GPS, audio, network and transfer functions, none of its
// assay, calibration or cloud ones, with its own time and date, users, files
// and Cs calibration; two spectrum events of its own layout; 14 signals,
// emitted on the device object's thread.

#include "mxx/protocol.h"
#include "protocols/handheld/m28_records.h"
#include "protocols/handheld/member_events.h"
#include "protocols/handheld/handheld_commands.h"
#include "protocols/handheld/m28_comm.h"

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

// M28's command functions and records for the method groups of handheld_commands.h.
struct M28Commands {
    using check_calib = M28_check_calib;
    using memory_usage = M28_memory_usage;
    using motion_sensor = M28_motion_sensor;
    using params = M28_params;
    using status = M28_status;
    using usb_gadget_list = M28_usb_gadget_list;
    using versions = M28_versions;
    using wifi_ipv4_list = M28_wifi_ipv4_list;
    using wifi_ipv6_list = M28_wifi_ipv6_list;
    static constexpr auto assign_note = M28_assign_note;
    static constexpr auto check_calib_date = M28_check_calib_date;
    static constexpr auto clear_accumulated_spectrum = M28_clear_accumulated_spectrum;
    static constexpr auto confirm_alarms = M28_confirm_alarms;
    static constexpr auto connect_wifi = M28_connect_wifi;
    static constexpr auto delete_record_id = M28_delete_record_id;
    static constexpr auto emulate_key = M28_emulate_key;
    static constexpr auto get_event_filter = M28_get_event_filter;
    static constexpr auto get_gps_power = M28_get_gps_power;
    static constexpr auto get_inhibition = M28_get_inhibition;
    static constexpr auto get_memory_usage = M28_get_memory_usage;
    static constexpr auto get_motion_sensor_data = M28_get_motion_sensor_data;
    static constexpr auto get_params = M28_get_params;
    static constexpr auto get_status = M28_get_status;
    static constexpr auto get_usb_gadget_list = M28_get_usb_gadget_list;
    static constexpr auto get_versions = M28_get_versions;
    static constexpr auto get_wifi_ipv4_list = M28_get_wifi_ipv4_list;
    static constexpr auto get_wifi_ipv6_list = M28_get_wifi_ipv6_list;
    static constexpr auto load_default_params = M28_load_default_params;
    static constexpr auto play_audio = M28_play_audio;
    static constexpr auto power_off = M28_power_off;
    static constexpr auto prepare_note_db = M28_prepare_note_db;
    static constexpr auto reacquire_background = M28_reacquire_background;
    static constexpr auto record_survey = M28_record_survey;
    static constexpr auto remove_wifi = M28_remove_wifi;
    static constexpr auto restart = M28_restart;
    static constexpr auto save_calib_log = M28_save_calib_log;
    static constexpr auto set_adc_param = M28_set_adc_param;
    static constexpr auto set_default_params = M28_set_default_params;
    static constexpr auto set_event_filter = M28_set_event_filter;
    static constexpr auto set_gps_power = M28_set_gps_power;
    static constexpr auto set_gui_serial = M28_set_gui_serial;
    static constexpr auto set_inhibition = M28_set_inhibition;
    static constexpr auto set_ipv4 = M28_set_ipv4;
    static constexpr auto set_ipv6 = M28_set_ipv6;
    static constexpr auto set_leds = M28_set_leds;
    static constexpr auto set_nameservers = M28_set_nameservers;
    static constexpr auto set_params = M28_set_params;
    static constexpr auto set_passphrase = M28_set_passphrase;
    static constexpr auto set_wifi = M28_set_wifi;
    static constexpr auto set_wifi_autoconnect = M28_set_wifi_autoconnect;
    static constexpr auto setup_display = M28_setup_display;
    static constexpr auto start_record_audio = M28_start_record_audio;
    static constexpr auto stop_accumulated_spectrum = M28_stop_accumulated_spectrum;
    static constexpr auto stop_audio = M28_stop_audio;
    static constexpr auto stop_record_audio = M28_stop_record_audio;
    static constexpr auto tx_buff_download = M28_tx_buff_download;
    static constexpr auto welcome = M28_welcome;
    static constexpr auto wifi_scan = M28_wifi_scan;
};

class M28Protocol : public Protocol,
                    public HandheldCore<M28Protocol, M28Commands>,
                    public HandheldNetwork<M28Protocol, M28Commands>,
                    public HandheldHandset<M28Protocol, M28Commands>,
                    public HandheldPassphrase<M28Protocol, M28Commands>
{
    Q_OBJECT
    friend struct HandheldAccess;
public:
    // Unbound; registers the record types that travel in its signals.
    M28Protocol();

    // Binds, then hooks the 13 event decoders on the connection.
    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M28; }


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
