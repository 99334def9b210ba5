/*
 * Wraps M52's command set as a Qt device class, built like M36's but from M52's own table.
 * M52Commands maps the generic names of the handheld mixin templates onto M52 records and
 * generated M52_ functions, and M52Protocol inherits eleven such mixins that call through it.
 * M52_event_records lists the nine records its events carry. Its 21 signals split three ways:
 * spectrum signals fed a decoded Spectrum, record signals that pass shared pointers, and scalar
 * signals for 20 Hz totals, connman, light sensor, alarms, Cs stabilisation and Bluetooth manager
 * events.
 */
#pragma once
// The handheld spectrometer M52 for the Qt layer (device type 23): one bool
// method per command and one signal per kind of event, emitted on the device
// object's thread.

#include "analysis/spectrum.h"
#include "mxx/protocol.h"
#include "protocols/handheld/handheld_events.h"
#include "protocols/handheld/m52_records.h"
#include "protocols/handheld/handheld_commands.h"
#include "protocols/handheld/m52_comm.h"

#include <memory>

// Nine declarations, one per record in M52_event_records, including the keyboard and message
// records M36 has none of. A record added to that list needs its own line here, or QVariant cannot
// hold a pointer to it.
Q_DECLARE_METATYPE(std::shared_ptr<M52_spectrum_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M52_keyboard_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M52_total_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M52_pulse_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M52_status>)
Q_DECLARE_METATYPE(std::shared_ptr<M52_progress_indication>)
Q_DECLARE_METATYPE(std::shared_ptr<M52_assay_results>)
Q_DECLARE_METATYPE(std::shared_ptr<M52_identify_results>)
Q_DECLARE_METATYPE(std::shared_ptr<M52_message_event>)

// The records M52's events carry, for handheld_receive and handheld_register_metatypes.
struct M52_event_records {
    using spectrum = M52_spectrum_data;
    using keyboard = M52_keyboard_data;
    using total = M52_total_data;
    using pulse = M52_pulse_data;
    using status = M52_status;
    using progress = M52_progress_indication;
    using message = M52_message_event;
    using assay = M52_assay_results;
    using identify = M52_identify_results;
};

// M52's command functions and records for the method groups of handheld_commands.h.
struct M52Commands {
    using bt_inquiry_results = M52_bt_inquiry_results;
    using calib_spect_upload = M52_calib_spect_upload;
    using calib_spectrum = M52_calib_spectrum;
    using calibration_method_name = M52_calibration_method_name;
    using calibration_methods = M52_calibration_methods;
    using check_calib = M52_check_calib;
    using connect_code = M52_connect_code;
    using core_info_entry = M52_core_info_entry;
    using date_time = M52_date_time;
    using expanded_spectrum_data = M52_expanded_spectrum_data;
    using memory_usage = M52_memory_usage;
    using motion_sensor = M52_motion_sensor;
    using nuclib_entry = M52_nuclib_entry;
    using params = M52_params;
    using spectrum_data = M52_spectrum_data;
    using status = M52_status;
    using usb_gadget_list = M52_usb_gadget_list;
    using versions = M52_versions;
    using virtual_components = M52_virtual_components;
    using wifi_ipv4_list = M52_wifi_ipv4_list;
    using wifi_ipv6_list = M52_wifi_ipv6_list;
    // Each constant keeps the address of the generated M52_ function for that table row; the
    // mixins call it as Commands::name, with the parameters m52_cmds.def gives it.
    static constexpr auto assay_calculation = M52_assay_calculation;
    static constexpr auto assign_note = M52_assign_note;
    static constexpr auto bt_connect = M52_bt_connect;
    static constexpr auto bt_inquiry_get_results = M52_bt_inquiry_get_results;
    static constexpr auto bt_inquiry_start = M52_bt_inquiry_start;
    static constexpr auto bt_inquiry_stop = M52_bt_inquiry_stop;
    static constexpr auto check_calib_date = M52_check_calib_date;
    static constexpr auto clear_accumulated_spectrum = M52_clear_accumulated_spectrum;
    static constexpr auto confirm_alarms = M52_confirm_alarms;
    static constexpr auto connect_wifi = M52_connect_wifi;
    static constexpr auto delete_cloud_records = M52_delete_cloud_records;
    static constexpr auto delete_record_id = M52_delete_record_id;
    static constexpr auto download_calibration_spectrum = M52_download_calibration_spectrum;
    static constexpr auto download_joblist_from_cloud = M52_download_joblist_from_cloud;
    static constexpr auto emulate_key = M52_emulate_key;
    static constexpr auto get_calibration_method_names = M52_get_calibration_method_names;
    static constexpr auto get_calibration_methods = M52_get_calibration_methods;
    static constexpr auto get_date_time = M52_get_date_time;
    static constexpr auto get_event_filter = M52_get_event_filter;
    static constexpr auto get_expanded_stab_spect = M52_get_expanded_stab_spect;
    static constexpr auto get_gps_power = M52_get_gps_power;
    static constexpr auto get_inhibition = M52_get_inhibition;
    static constexpr auto get_memory_usage = M52_get_memory_usage;
    static constexpr auto get_motion_sensor_data = M52_get_motion_sensor_data;
    static constexpr auto get_nuclide_library = M52_get_nuclide_library;
    static constexpr auto get_params = M52_get_params;
    static constexpr auto get_status = M52_get_status;
    static constexpr auto get_usb_gadget_list = M52_get_usb_gadget_list;
    static constexpr auto get_versions = M52_get_versions;
    static constexpr auto get_virtual_components = M52_get_virtual_components;
    static constexpr auto get_wifi_ipv4_list = M52_get_wifi_ipv4_list;
    static constexpr auto get_wifi_ipv6_list = M52_get_wifi_ipv6_list;
    static constexpr auto identify_calculation = M52_identify_calculation;
    static constexpr auto init_calib_methods = M52_init_calib_methods;
    static constexpr auto linearizate = M52_linearizate;
    static constexpr auto load_default_params = M52_load_default_params;
    static constexpr auto load_gamma_backup_params = M52_load_gamma_backup_params;
    static constexpr auto play_audio = M52_play_audio;
    static constexpr auto power_off = M52_power_off;
    static constexpr auto prepare_note_db = M52_prepare_note_db;
    static constexpr auto reacquire_background = M52_reacquire_background;
    static constexpr auto record_survey = M52_record_survey;
    static constexpr auto remove_wifi = M52_remove_wifi;
    static constexpr auto restart = M52_restart;
    static constexpr auto save_calib_log = M52_save_calib_log;
    static constexpr auto save_calibration_methods = M52_save_calibration_methods;
    static constexpr auto save_calibration_spect = M52_save_calibration_spect;
    static constexpr auto send_assay_results = M52_send_assay_results;
    static constexpr auto session_to_maintainer = M52_session_to_maintainer;
    static constexpr auto set_adc_param = M52_set_adc_param;
    static constexpr auto set_assay_core_depth = M52_set_assay_core_depth;
    static constexpr auto set_connect_code = M52_set_connect_code;
    static constexpr auto set_core_info = M52_set_core_info;
    static constexpr auto set_date_time = M52_set_date_time;
    static constexpr auto set_default_params = M52_set_default_params;
    static constexpr auto set_event_filter = M52_set_event_filter;
    static constexpr auto set_gps_power = M52_set_gps_power;
    static constexpr auto set_gui_serial = M52_set_gui_serial;
    static constexpr auto set_hv = M52_set_hv;
    // get_inhibition and set_inhibition exist here but not in M36Commands; the same holds for the
    // GPS power, audio, LED and cloud rows.
    static constexpr auto set_inhibition = M52_set_inhibition;
    static constexpr auto set_ipv4 = M52_set_ipv4;
    static constexpr auto set_ipv6 = M52_set_ipv6;
    static constexpr auto set_leds = M52_set_leds;
    static constexpr auto set_linearization_spect = M52_set_linearization_spect;
    static constexpr auto set_lookup_table = M52_set_lookup_table;
    static constexpr auto set_nameservers = M52_set_nameservers;
    static constexpr auto set_nuclide_library = M52_set_nuclide_library;
    static constexpr auto set_params = M52_set_params;
    static constexpr auto set_remote_control = M52_set_remote_control;
    static constexpr auto set_screenshot = M52_set_screenshot;
    static constexpr auto set_virtual_components = M52_set_virtual_components;
    static constexpr auto set_wifi = M52_set_wifi;
    static constexpr auto set_wifi_autoconnect = M52_set_wifi_autoconnect;
    static constexpr auto setup_display = M52_setup_display;
    static constexpr auto start_accumulated_spectrum = M52_start_accumulated_spectrum;
    static constexpr auto start_assay_acc_spectrum = M52_start_assay_acc_spectrum;
    static constexpr auto start_cs_stab_acc_spectrum = M52_start_cs_stab_acc_spectrum;
    static constexpr auto start_ident_acc_spectrum = M52_start_ident_acc_spectrum;
    static constexpr auto start_record_audio = M52_start_record_audio;
    static constexpr auto stop_accumulated_spectrum = M52_stop_accumulated_spectrum;
    static constexpr auto stop_assay_acc_spectrum = M52_stop_assay_acc_spectrum;
    static constexpr auto stop_audio = M52_stop_audio;
    static constexpr auto stop_cs_stab_acc_spectrum = M52_stop_cs_stab_acc_spectrum;
    static constexpr auto stop_ident_acc_spectrum = M52_stop_ident_acc_spectrum;
    static constexpr auto stop_record_audio = M52_stop_record_audio;
    static constexpr auto store_assay = M52_store_assay;
    static constexpr auto store_ident = M52_store_ident;
    // Not a table row: the hand-written transfer declared in m52_comm.h, which works as
    // M30_tx_buff_download does.
    static constexpr auto tx_buff_download = M52_tx_buff_download;
    static constexpr auto update_cloud_assay_id = M52_update_cloud_assay_id;
    static constexpr auto upload_calibration_spectrum = M52_upload_calibration_spectrum;
    static constexpr auto welcome = M52_welcome;
    static constexpr auto wifi_scan = M52_wifi_scan;
    static constexpr auto write_log = M52_write_log;
};

// Built like M36Protocol from eleven template bases given this class and M52Commands. Against M36
// it adds the handset, connect-code, indexed download, calibration, cloud and screenshot groups,
// and lacks passphrase, named download, member calibration, ethernet, background stabilisation and
// efficiency table. HandheldAccess, as a friend, may reach private members.
class M52Protocol : public Protocol,
                    public HandheldCore<M52Protocol, M52Commands>,
                    public HandheldNetwork<M52Protocol, M52Commands>,
                    public HandheldClock<M52Protocol, M52Commands>,
                    public HandheldHandset<M52Protocol, M52Commands>,
                    public HandheldConnectCode<M52Protocol, M52Commands>,
                    public HandheldAssay<M52Protocol, M52Commands>,
                    public HandheldIndexedDownload<M52Protocol, M52Commands>,
                    public HandheldCalib<M52Protocol, M52Commands>,
                    public HandheldRemote<M52Protocol, M52Commands>,
                    public HandheldCloud<M52Protocol, M52Commands>,
                    public HandheldScreenshot<M52Protocol, M52Commands>
{
    Q_OBJECT
    friend struct HandheldAccess;
public:
    // Unbound; registers the record types that travel in its signals.
    M52Protocol();

    // Binds, then hooks the 16 event decoders on the connection.
    void bind(int handle, QThread *thread) override;
    // Answers Protocol's virtual type() with M52's device-type constant, as M36Protocol does with
    // its own.
    int type() const override { return MXX_TYPE_M52; }


public slots:
    // Takes the payloads of M52's event decoders; false for any other.
    bool receiveData(QVariant &data) override;

signals:
    // As in M36, the six spectrum signals carry a decoded Spectrum, never the raw
    // M52_spectrum_data record that M52_event_records names.
    void spectrumData(std::shared_ptr<Spectrum> spectrum);
    void assaySpectrumData(std::shared_ptr<Spectrum> spectrum);
    void identSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void csStabSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void accumulatedSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void bgCalibSpectrumData(std::shared_ptr<Spectrum> spectrum);
    // Key events, which M36 has none of, carry the keyboard record.
    void keyboardData(std::shared_ptr<M52_keyboard_data> key);
    void totalData(std::shared_ptr<M52_total_data> total);
    // A scalar event: the 20 Hz total comes as a plain int, apart from the totalData record signal
    // above.
    void total20HzData(int total20Hz);
    void pulseData(std::shared_ptr<M52_pulse_data> pulseData);
    // The status record is M52_status, where M36 names its own M36_status_data.
    void statusData(std::shared_ptr<M52_status> statusData);
    // Connman events here carry only an int event number, where M36 sends the whole connman
    // record; btManagerData below works the same way.
    void connmanData(int eventNo);
    // Light-sensor and alarm events are scalars too, with no record behind them.
    void lightSensorMonoData(int monochromatic);
    void alarmData(int alarm);
    void progressData(std::shared_ptr<M52_progress_indication> prog);
    void assayResultsData(std::shared_ptr<M52_assay_results> assay);
    // Both assay signals carry M52_assay_results: plain results go out on assayResultsData and
    // on-the-fly ones here, a split M36 does not make.
    void onflyAssayResultsData(std::shared_ptr<M52_assay_results> assay);
    void identifyResultsData(std::shared_ptr<M52_identify_results> identify);
    // The same scalar signal M36 has for the Cs stabilisation results.
    void csStabResultsData(int status);
    // Message events carry M52_message_event, the record M52_event_records lists as message.
    void messageData(std::shared_ptr<M52_message_event> message);
    void btManagerData(int eventNo);
};

namespace detail {
// Each event row of m52_cmds.def expands to a declaration under detail. Unlike M36, no M3656
// prefix or type is set, since M52's table is its own.
#define MXX_EVENT_RECORD HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SCALAR HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SPECTRUM HANDHELD_EVENT_DECLARE
#include "protocols/handheld/m52_cmds.def"
} // namespace detail
