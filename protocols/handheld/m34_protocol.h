/*
 * Exposes an M34 spectrometer to the Qt layer as one QObject: Protocol supplies the handle and
 * binding, eight handheld mix-ins supply the shared command groups, and the class adds the pallet
 * and hole methods and the signals. M34Commands is the traits struct the mix-ins are given: its
 * type aliases name the M34 records and its constexpr members name the M34 command functions, so
 * templates written against it reach M34_get_params as get_params. Records reach the signals as
 * shared pointers, declared as Qt metatypes here and registered by the constructor.
 */
#pragma once
// The handheld spectrometer M34 for the Qt layer (device type 14): M30's
// design without the cloud, Bluetooth, core and remote functions, with
// pallets, holes and the assay depth; 19 signals, emitted on the device
// object's thread.

#include "mxx/protocol.h"
#include "protocols/handheld/m34_records.h"
#include "protocols/handheld/member_events.h"
#include "protocols/handheld/handheld_commands.h"
#include "protocols/handheld/m34_comm.h"

#include <QString>

#include <memory>

// Lets each M34 record, held by std::shared_ptr, be stored in a QVariant and carried by the
// signals below; the constructor registers the same ten types.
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

// M34's command functions and records for the method groups of handheld_commands.h.
struct M34Commands {
    using calib_spect_upload = M34_calib_spect_upload;
    using calib_spectrum = M34_calib_spectrum;
    using calibration_method_name = M34_calibration_method_name;
    using calibration_methods = M34_calibration_methods;
    using check_calib = M34_check_calib;
    using date_time = M34_date_time;
    using memory_usage = M34_memory_usage;
    using motion_sensor = M34_motion_sensor;
    using nuclib_entry = M34_nuclib_entry;
    using params = M34_params;
    using spectrum_data = M34_spectrum_data;
    using status = M34_status;
    using usb_gadget_list = M34_usb_gadget_list;
    using versions = M34_versions;
    using wifi_ipv4_list = M34_wifi_ipv4_list;
    using wifi_ipv6_list = M34_wifi_ipv6_list;
    // Each member decays to a constant pointer to the M34 function of the same name, so templates
    // given M34Commands call it with M34's own parameter types.
    static constexpr auto assay_calculation = M34_assay_calculation;
    static constexpr auto assign_note = M34_assign_note;
    static constexpr auto check_calib_date = M34_check_calib_date;
    static constexpr auto clear_accumulated_spectrum = M34_clear_accumulated_spectrum;
    static constexpr auto confirm_alarms = M34_confirm_alarms;
    static constexpr auto connect_wifi = M34_connect_wifi;
    static constexpr auto delete_record_id = M34_delete_record_id;
    static constexpr auto download_calibration_spectrum = M34_download_calibration_spectrum;
    static constexpr auto emulate_key = M34_emulate_key;
    static constexpr auto get_calibration_method_names = M34_get_calibration_method_names;
    static constexpr auto get_calibration_methods = M34_get_calibration_methods;
    static constexpr auto get_date_time = M34_get_date_time;
    static constexpr auto get_event_filter = M34_get_event_filter;
    static constexpr auto get_gps_power = M34_get_gps_power;
    static constexpr auto get_inhibition = M34_get_inhibition;
    static constexpr auto get_memory_usage = M34_get_memory_usage;
    static constexpr auto get_motion_sensor_data = M34_get_motion_sensor_data;
    static constexpr auto get_nuclide_library = M34_get_nuclide_library;
    static constexpr auto get_params = M34_get_params;
    static constexpr auto get_status = M34_get_status;
    static constexpr auto get_usb_gadget_list = M34_get_usb_gadget_list;
    static constexpr auto get_versions = M34_get_versions;
    static constexpr auto get_wifi_ipv4_list = M34_get_wifi_ipv4_list;
    static constexpr auto get_wifi_ipv6_list = M34_get_wifi_ipv6_list;
    static constexpr auto identify_calculation = M34_identify_calculation;
    static constexpr auto init_calib_methods = M34_init_calib_methods;
    static constexpr auto linearizate = M34_linearizate;
    static constexpr auto load_default_params = M34_load_default_params;
    static constexpr auto play_audio = M34_play_audio;
    static constexpr auto power_off = M34_power_off;
    static constexpr auto prepare_note_db = M34_prepare_note_db;
    static constexpr auto reacquire_background = M34_reacquire_background;
    static constexpr auto record_survey = M34_record_survey;
    static constexpr auto remove_wifi = M34_remove_wifi;
    static constexpr auto restart = M34_restart;
    static constexpr auto save_calib_log = M34_save_calib_log;
    static constexpr auto save_calibration_methods = M34_save_calibration_methods;
    static constexpr auto save_calibration_spect = M34_save_calibration_spect;
    static constexpr auto send_assay_results = M34_send_assay_results;
    static constexpr auto session_to_maintainer = M34_session_to_maintainer;
    static constexpr auto set_adc_param = M34_set_adc_param;
    static constexpr auto set_date_time = M34_set_date_time;
    static constexpr auto set_default_params = M34_set_default_params;
    static constexpr auto set_event_filter = M34_set_event_filter;
    static constexpr auto set_gps_power = M34_set_gps_power;
    static constexpr auto set_gui_serial = M34_set_gui_serial;
    static constexpr auto set_hv = M34_set_hv;
    static constexpr auto set_inhibition = M34_set_inhibition;
    static constexpr auto set_ipv4 = M34_set_ipv4;
    static constexpr auto set_ipv6 = M34_set_ipv6;
    static constexpr auto set_leds = M34_set_leds;
    static constexpr auto set_linearization_spect = M34_set_linearization_spect;
    static constexpr auto set_lookup_table = M34_set_lookup_table;
    static constexpr auto set_nameservers = M34_set_nameservers;
    static constexpr auto set_nuclide_library = M34_set_nuclide_library;
    static constexpr auto set_params = M34_set_params;
    static constexpr auto set_passphrase = M34_set_passphrase;
    static constexpr auto set_wifi = M34_set_wifi;
    static constexpr auto set_wifi_autoconnect = M34_set_wifi_autoconnect;
    static constexpr auto setup_display = M34_setup_display;
    static constexpr auto start_accumulated_spectrum = M34_start_accumulated_spectrum;
    static constexpr auto start_assay_acc_spectrum = M34_start_assay_acc_spectrum;
    static constexpr auto start_cs_stab_acc_spectrum = M34_start_cs_stab_acc_spectrum;
    static constexpr auto start_ident_acc_spectrum = M34_start_ident_acc_spectrum;
    static constexpr auto start_record_audio = M34_start_record_audio;
    static constexpr auto stop_accumulated_spectrum = M34_stop_accumulated_spectrum;
    static constexpr auto stop_assay_acc_spectrum = M34_stop_assay_acc_spectrum;
    static constexpr auto stop_audio = M34_stop_audio;
    static constexpr auto stop_cs_stab_acc_spectrum = M34_stop_cs_stab_acc_spectrum;
    static constexpr auto stop_ident_acc_spectrum = M34_stop_ident_acc_spectrum;
    static constexpr auto stop_record_audio = M34_stop_record_audio;
    static constexpr auto store_assay = M34_store_assay;
    static constexpr auto store_ident = M34_store_ident;
    // Points at the wrapper in m34_comm.cpp, which runs handheld_tx_download with M34's step
    // functions.
    static constexpr auto tx_buff_download = M34_tx_buff_download;
    static constexpr auto upload_calibration_spectrum = M34_upload_calibration_spectrum;
    static constexpr auto welcome = M34_welcome;
    static constexpr auto wifi_scan = M34_wifi_scan;
    static constexpr auto write_log = M34_write_log;
};

// Each mix-in gets the class itself and M34Commands as template arguments, so its methods can call
// M34 functions on this object; HandheldAccess, as a friend, may reach the private and protected
// members.
class M34Protocol : public Protocol,
                    public HandheldCore<M34Protocol, M34Commands>,
                    public HandheldNetwork<M34Protocol, M34Commands>,
                    public HandheldClock<M34Protocol, M34Commands>,
                    public HandheldHandset<M34Protocol, M34Commands>,
                    public HandheldPassphrase<M34Protocol, M34Commands>,
                    public HandheldAssay<M34Protocol, M34Commands>,
                    public HandheldIndexedDownload<M34Protocol, M34Commands>,
                    public HandheldMemberCalib<M34Protocol, M34Commands>
{
    Q_OBJECT
    friend struct HandheldAccess;
public:
    // Unbound; registers the record types that travel in its signals.
    M34Protocol();

    // Binds, then hooks the 14 event decoders on the connection.
    void bind(int handle, QThread *thread) override;
    // The same constant the identification test in m34_comm.cpp passes to MXX_test_letter.
    int type() const override { return MXX_TYPE_M34; }


    // Sends pallet with a 4-byte reply seeded from *answer; *answer receives the reply whether or
    // not the command succeeds, and the result is true only when it returns 0.
    bool savePallet(M34_pallet_entry *pallet, int *answer) const;
    // Same pattern as savePallet, with *pallet as seed and destination of the reply.
    bool currentPalletId(int *pallet) const;
    // Fills a zeroed request with the two ints and the depth and waits for the answer.
    bool setCurrentHole(int first, int second, float depth) const;
    // Sends depth as a single little-endian float.
    bool setAssayDepth(float depth) const;
    // state goes straight to the command, which writes its answer there; true only on 0.
    bool getHoleState(M34_hole_state *state) const;
    // Same as getHoleState, with pallet receiving the answer.
    bool getLastUnfinishedPallet(M34_pallet_entry *pallet) const;
    // *depth seeds the 4-byte float reply and receives it back after the call; a null depth sends
    // 0.0.
    bool getCurrentPalettlDepth(float *depth) const;
    // Sends a command with no request record, waiting; true only on 0.
    bool recreateDatabase() const;
    // *status: the i32 at 12 of the answer; 0 when the command failed.
    bool getCurrentPalletHoleStatus(int first, int second, int *status) const;

public slots:
    // Takes the payloads of M34's event decoders; false for any other.
    bool receiveData(QVariant &data) override;

signals:
    // receiveData hands each Spectrum payload to handheld_emit_spectrum rather than emitting one
    // of these six itself; all carry the decoded Spectrum, not the raw M34_spectrum_data record.
    void spectrumData(std::shared_ptr<Spectrum> spectrum);
    void assaySpectrumData(std::shared_ptr<Spectrum> spectrum);
    void identSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void csStabSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void accumulatedSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void bgCalibSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void keyboardData(std::shared_ptr<M34_keyboard_data> key);
    // receiveData checks for this record before any spectrum.
    void totalData(std::shared_ptr<M34_total_data> total);
    // The four int signals carry scalar members: gamma_20hz here, alarms for alarmData,
    // light_sensor for lightSensorMonoData and cs_stab_results for csStabResultsData.
    void total20HzData(int total20Hz);
    void pulseData(std::shared_ptr<M34_pulse_data> pulseData);
    void statusData(std::shared_ptr<M34_status> statusData);
    void connmanData(std::shared_ptr<M34_connman_data> connmanData);
    void lightSensorMonoData(int monochromatic);
    void alarmData(int alarm);
    void progressData(std::shared_ptr<M34_progress_indication> prog);
    // Emitted for every M34_assay_results payload; this class has no separate on-the-fly signal.
    void assayResultsData(std::shared_ptr<M34_assay_results> assay);
    void identifyResultsData(std::shared_ptr<M34_identify_results> identify);
    void csStabResultsData(int status);
    void messageData(std::shared_ptr<M34_message_event> message);
};

namespace detail {
// Declares in detail the event decoders that m34_protocol.cpp defines from the same table, as each
// include of the .def file sets all three macros first.
#define MXX_EVENT_RECORD HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SCALAR HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SPECTRUM HANDHELD_EVENT_DECLARE
#include "protocols/handheld/m34_cmds.def"
} // namespace detail
