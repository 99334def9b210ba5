/*
 * Declares M30 for the Qt layer. The shared_ptr records its events carry are made QVariant types,
 * and M30_event_records names those records by role for the generic receive and registration.
 * M30Commands gathers the generated command functions that the twelve Handheld mixins call, each
 * mixin a template on M30Protocol and M30Commands. The class joins Protocol with those mixins and
 * adds only binding, event routing and signals. The detail namespace declares the event decoders
 * from the same table that m30_protocol.cpp defines them from.
 */
#pragma once
// The handheld spectrometer M30 for the Qt layer (device type 12): one bool
// method per command and one signal per kind of event, emitted on the device
// object's thread.

#include "analysis/spectrum.h"
#include "mxx/protocol.h"
#include "protocols/handheld/handheld_events.h"
#include "protocols/handheld/m30_records.h"
#include "protocols/handheld/handheld_commands.h"
#include "protocols/handheld/m30_comm.h"

#include <memory>

// Each declaration lets a shared_ptr record sit in a QVariant, as receiveData takes it. The nine
// types match the nine roles of M30_event_records, which the constructor passes to
// handheld_register_metatypes for runtime registration.
Q_DECLARE_METATYPE(std::shared_ptr<M30_spectrum_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_keyboard_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_total_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_pulse_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_status>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_progress_indication>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_assay_results>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_identify_results>)
Q_DECLARE_METATYPE(std::shared_ptr<M30_message_event>)

// The records M30's events carry, for handheld_receive and handheld_register_metatypes.
struct M30_event_records {
    using spectrum = M30_spectrum_data;
    using keyboard = M30_keyboard_data;
    using total = M30_total_data;
    using pulse = M30_pulse_data;
    using status = M30_status;
    using progress = M30_progress_indication;
    using message = M30_message_event;
    using assay = M30_assay_results;
    using identify = M30_identify_results;
};

// M30's command functions and records for the method groups of handheld_commands.h.
struct M30Commands {
    using bt_inquiry_results = M30_bt_inquiry_results;
    using calib_spect_upload = M30_calib_spect_upload;
    using calib_spectrum = M30_calib_spectrum;
    using calibration_method_name = M30_calibration_method_name;
    using calibration_methods = M30_calibration_methods;
    using check_calib = M30_check_calib;
    using connect_code = M30_connect_code;
    using core_info_entry = M30_core_info_entry;
    using date_time = M30_date_time;
    using ethernet_list = M30_ethernet_list;
    using expanded_spectrum_data = M30_expanded_spectrum_data;
    using memory_usage = M30_memory_usage;
    using motion_sensor = M30_motion_sensor;
    using nuclib_entry = M30_nuclib_entry;
    using params = M30_params;
    using spectrum_data = M30_spectrum_data;
    using status = M30_status;
    using usb_gadget_list = M30_usb_gadget_list;
    using versions = M30_versions;
    using virtual_components = M30_virtual_components;
    using wifi_ipv4_list = M30_wifi_ipv4_list;
    using wifi_ipv6_list = M30_wifi_ipv6_list;
    // Each member is a static function pointer deduced from the generated command, so a mixin
    // calls Commands::name with the free function's own arguments and result. Members and aliases
    // are listed alphabetically; the order has no effect on lookup.
    static constexpr auto assay_calculation = M30_assay_calculation;
    static constexpr auto assign_note = M30_assign_note;
    static constexpr auto bt_connect = M30_bt_connect;
    static constexpr auto bt_inquiry_get_results = M30_bt_inquiry_get_results;
    static constexpr auto bt_inquiry_start = M30_bt_inquiry_start;
    static constexpr auto bt_inquiry_stop = M30_bt_inquiry_stop;
    static constexpr auto check_calib_date = M30_check_calib_date;
    static constexpr auto clear_accumulated_spectrum = M30_clear_accumulated_spectrum;
    static constexpr auto confirm_alarms = M30_confirm_alarms;
    static constexpr auto connect_wifi = M30_connect_wifi;
    static constexpr auto delete_cloud_records = M30_delete_cloud_records;
    static constexpr auto delete_record_id = M30_delete_record_id;
    static constexpr auto download_calibration_spectrum = M30_download_calibration_spectrum;
    static constexpr auto download_joblist_from_cloud = M30_download_joblist_from_cloud;
    static constexpr auto emulate_key = M30_emulate_key;
    static constexpr auto get_calibration_method_names = M30_get_calibration_method_names;
    static constexpr auto get_calibration_methods = M30_get_calibration_methods;
    // Time and date travel together as one date_time record here, while M28 has separate time and
    // date commands on its class.
    static constexpr auto get_date_time = M30_get_date_time;
    static constexpr auto get_ethernet_list = M30_get_ethernet_list;
    static constexpr auto get_event_filter = M30_get_event_filter;
    static constexpr auto get_expanded_stab_spect = M30_get_expanded_stab_spect;
    static constexpr auto get_gps_power = M30_get_gps_power;
    static constexpr auto get_inhibition = M30_get_inhibition;
    static constexpr auto get_memory_usage = M30_get_memory_usage;
    static constexpr auto get_motion_sensor_data = M30_get_motion_sensor_data;
    static constexpr auto get_nuclide_library = M30_get_nuclide_library;
    static constexpr auto get_params = M30_get_params;
    static constexpr auto get_status = M30_get_status;
    static constexpr auto get_usb_gadget_list = M30_get_usb_gadget_list;
    static constexpr auto get_versions = M30_get_versions;
    static constexpr auto get_virtual_components = M30_get_virtual_components;
    static constexpr auto get_wifi_ipv4_list = M30_get_wifi_ipv4_list;
    static constexpr auto get_wifi_ipv6_list = M30_get_wifi_ipv6_list;
    static constexpr auto identify_calculation = M30_identify_calculation;
    static constexpr auto init_calib_methods = M30_init_calib_methods;
    static constexpr auto linearizate = M30_linearizate;
    static constexpr auto load_default_params = M30_load_default_params;
    static constexpr auto load_gamma_backup_params = M30_load_gamma_backup_params;
    static constexpr auto play_audio = M30_play_audio;
    static constexpr auto power_off = M30_power_off;
    static constexpr auto prepare_note_db = M30_prepare_note_db;
    static constexpr auto reacquire_background = M30_reacquire_background;
    static constexpr auto record_survey = M30_record_survey;
    static constexpr auto remove_wifi = M30_remove_wifi;
    static constexpr auto restart = M30_restart;
    static constexpr auto save_calib_log = M30_save_calib_log;
    static constexpr auto save_calibration_methods = M30_save_calibration_methods;
    static constexpr auto save_calibration_spect = M30_save_calibration_spect;
    static constexpr auto send_assay_results = M30_send_assay_results;
    static constexpr auto session_to_maintainer = M30_session_to_maintainer;
    static constexpr auto set_adc_param = M30_set_adc_param;
    static constexpr auto set_assay_core_depth = M30_set_assay_core_depth;
    static constexpr auto set_bg_stab = M30_set_bg_stab;
    static constexpr auto set_connect_code = M30_set_connect_code;
    static constexpr auto set_core_info = M30_set_core_info;
    static constexpr auto set_date_time = M30_set_date_time;
    static constexpr auto set_default_params = M30_set_default_params;
    static constexpr auto set_event_filter = M30_set_event_filter;
    static constexpr auto set_gps_power = M30_set_gps_power;
    static constexpr auto set_gui_serial = M30_set_gui_serial;
    static constexpr auto set_hv = M30_set_hv;
    static constexpr auto set_inhibition = M30_set_inhibition;
    static constexpr auto set_ipv4 = M30_set_ipv4;
    static constexpr auto set_ipv6 = M30_set_ipv6;
    static constexpr auto set_leds = M30_set_leds;
    static constexpr auto set_linearization_spect = M30_set_linearization_spect;
    static constexpr auto set_lookup_table = M30_set_lookup_table;
    static constexpr auto set_nameservers = M30_set_nameservers;
    static constexpr auto set_nuclide_library = M30_set_nuclide_library;
    static constexpr auto set_params = M30_set_params;
    static constexpr auto set_remote_control = M30_set_remote_control;
    static constexpr auto set_virtual_components = M30_set_virtual_components;
    static constexpr auto set_wifi = M30_set_wifi;
    static constexpr auto set_wifi_autoconnect = M30_set_wifi_autoconnect;
    static constexpr auto setup_display = M30_setup_display;
    // M30 uses its generated start as is; M28Commands has no such member, and M28 wraps its own
    // start so that the value can come from the parameter block.
    static constexpr auto start_accumulated_spectrum = M30_start_accumulated_spectrum;
    // Each accumulated-spectrum start in this run has a matching stop further down.
    static constexpr auto start_assay_acc_spectrum = M30_start_assay_acc_spectrum;
    static constexpr auto start_cs_stab_acc_spectrum = M30_start_cs_stab_acc_spectrum;
    static constexpr auto start_ident_acc_spectrum = M30_start_ident_acc_spectrum;
    static constexpr auto start_record_audio = M30_start_record_audio;
    static constexpr auto stop_accumulated_spectrum = M30_stop_accumulated_spectrum;
    static constexpr auto stop_assay_acc_spectrum = M30_stop_assay_acc_spectrum;
    static constexpr auto stop_audio = M30_stop_audio;
    static constexpr auto stop_cs_stab_acc_spectrum = M30_stop_cs_stab_acc_spectrum;
    static constexpr auto stop_ident_acc_spectrum = M30_stop_ident_acc_spectrum;
    static constexpr auto stop_record_audio = M30_stop_record_audio;
    static constexpr auto store_assay = M30_store_assay;
    static constexpr auto store_ident = M30_store_ident;
    // M30's transfer comes from HANDHELD_TX_DOWNLOAD_DEFINE with both rule flags false, so the
    // prepare answer's word is not checked. The chunk's status byte is passed on from the row, and
    // a non-zero one fails the transfer with HANDHELD_TX_REFUSED.
    static constexpr auto tx_buff_download = M30_tx_buff_download;
    static constexpr auto update_cloud_assay_id = M30_update_cloud_assay_id;
    static constexpr auto upload_calibration_spectrum = M30_upload_calibration_spectrum;
    static constexpr auto welcome = M30_welcome;
    static constexpr auto wifi_scan = M30_wifi_scan;
    static constexpr auto write_log = M30_write_log;
};

// M30 takes twelve groups where M28 takes four, adding the clock, assay, calibration, remote,
// cloud, ethernet and other groups whose commands M28Commands does not list.
class M30Protocol : public Protocol,
                    public HandheldCore<M30Protocol, M30Commands>,
                    public HandheldNetwork<M30Protocol, M30Commands>,
                    public HandheldClock<M30Protocol, M30Commands>,
                    public HandheldHandset<M30Protocol, M30Commands>,
                    public HandheldConnectCode<M30Protocol, M30Commands>,
                    public HandheldAssay<M30Protocol, M30Commands>,
                    public HandheldIndexedDownload<M30Protocol, M30Commands>,
                    public HandheldCalib<M30Protocol, M30Commands>,
                    public HandheldRemote<M30Protocol, M30Commands>,
                    public HandheldCloud<M30Protocol, M30Commands>,
                    public HandheldEthernet<M30Protocol, M30Commands>,
                    public HandheldBgStab<M30Protocol, M30Commands>
{
    Q_OBJECT
    friend struct HandheldAccess;
public:
    // Unbound; registers the record types that travel in its signals.
    M30Protocol();

    // Binds, then hooks the 16 event decoders on the connection.
    void bind(int handle, QThread *thread) override;
    // This is the same constant M30_test_probe reports as the identified device type.
    int type() const override { return MXX_TYPE_M30; }


public slots:
    // Takes the payloads of M30's event decoders; false for any other.
    bool receiveData(QVariant &data) override;

signals:
    // All six spectrum signals carry Spectrum, not M30_spectrum_data; the choice among them is
    // made in handheld_receive.
    void spectrumData(std::shared_ptr<Spectrum> spectrum);
    void assaySpectrumData(std::shared_ptr<Spectrum> spectrum);
    void identSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void csStabSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void accumulatedSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void bgCalibSpectrumData(std::shared_ptr<Spectrum> spectrum);
    // The keyboard, total, pulse, status and progress signals carry the records named by the
    // matching roles of M30_event_records.
    void keyboardData(std::shared_ptr<M30_keyboard_data> key);
    void totalData(std::shared_ptr<M30_total_data> total);
    // A plain int, as are the light-sensor and alarm values below.
    void total20HzData(int total20Hz);
    void pulseData(std::shared_ptr<M30_pulse_data> pulseData);
    void statusData(std::shared_ptr<M30_status> statusData);
    // An int here, where M28's connmanData carries its 638-byte record.
    void connmanData(int eventNo);
    void lightSensorMonoData(int monochromatic);
    void alarmData(int alarm);
    void progressData(std::shared_ptr<M30_progress_indication> prog);
    // assayResultsData and onflyAssayResultsData share one record type, so only the signal tells
    // them apart.
    void assayResultsData(std::shared_ptr<M30_assay_results> assay);
    void onflyAssayResultsData(std::shared_ptr<M30_assay_results> assay);
    // A record here, where M28's identResultsData carries a list of string lists.
    void identifyResultsData(std::shared_ptr<M30_identify_results> identify);
    void csStabResultsData(int status);
    // A record here, where M28's messageData carries an int.
    void messageData(std::shared_ptr<M30_message_event> message);
    // Like connmanData, this carries only an int.
    void btManagerData(int eventNo);
};

namespace detail {
// Setting every event kind to HANDHELD_EVENT_DECLARE makes the include declare one decoder per
// table event, whatever its kind.
#define MXX_EVENT_RECORD HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SCALAR HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SPECTRUM HANDHELD_EVENT_DECLARE
#include "protocols/handheld/m30_cmds.def"
} // namespace detail
