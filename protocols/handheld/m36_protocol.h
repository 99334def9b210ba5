/*
 * Wraps the M36 command set as a Qt device class. M36Commands maps the generic names used by the
 * handheld mixin templates onto M36's records and generated command functions. M36Protocol
 * inherits eleven of those mixins, each given itself and M36Commands, so every method group calls
 * M36_ functions. Event payloads reach receiveData, which hands them to m3656_receive, and that
 * emits the matching signal. The detail block at the end declares the event decoders that the .cpp
 * defines and bind hooks.
 */
#pragma once
// The handheld spectrometer M36 for the Qt layer (device type 15): M30's
// design without keys, indicators, GPS power, audio, inhibition, cloud and
// Bluetooth, with the efficiency table and one-second spectra; 14 signals,
// emitted on the device object's thread. M56 is the same design under its
// own prefix (m3656_protocol_class.h holds what the two share).

#include "mxx/protocol.h"
#include "protocols/handheld/handheld_commands.h"
#include "protocols/handheld/m36_comm.h"
#include "protocols/handheld/m36_records.h"
#include "protocols/handheld/member_events.h"

#include <memory>

// These eight match the records m3656_register_metatypes registers, and each lets QVariant hold a
// shared pointer to its record. The status one is spelled M36_status_data, the type behind
// M36Commands::status.
Q_DECLARE_METATYPE(std::shared_ptr<M36_spectrum_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M36_total_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M36_pulse_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M36_status_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M36_progress_indication>)
Q_DECLARE_METATYPE(std::shared_ptr<M36_connman_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M36_assay_results>)
Q_DECLARE_METATYPE(std::shared_ptr<M36_identify_results>)

// M36's command functions and records for the method groups of handheld_commands.h.
struct M36Commands {
    using assay_results = M36_assay_results;
    using calib_spect_upload = M36_calib_spect_upload;
    using calib_spectrum = M36_calib_spectrum;
    using calibration_method_name = M36_calibration_method_name;
    using calibration_methods = M36_calibration_methods;
    using check_calib = M36_check_calib;
    using connman_data = M36_connman_data;
    using date_time = M36_date_time;
    using effi_lookup_table = M36_effi_lookup_table;
    using ethernet_list = M36_ethernet_list;
    using expanded_spectrum_data = M36_expanded_spectrum_data;
    using identify_results = M36_identify_results;
    using memory_usage = M36_memory_usage;
    using nuclib_entry = M36_nuclib_entry;
    using params = M36_params;
    using progress_indication = M36_progress_indication;
    using pulse_data = M36_pulse_data;
    using spectrum_data = M36_spectrum_data;
    using status = M36_status_data;
    using store_1s_request = M36_store_1s_request;
    using total_data = M36_total_data;
    using usb_gadget_list = M36_usb_gadget_list;
    using versions = M36_versions;
    using wifi_ipv4_list = M36_wifi_ipv4_list;
    using wifi_ipv6_list = M36_wifi_ipv6_list;
    // Each constant keeps the address of the generated M36_ function of that name, so a mixin
    // calls Commands::assay_calculation and gets whatever parameters m36_cmds.def gives the row.
    static constexpr auto assay_calculation = M36_assay_calculation;
    static constexpr auto check_calib_date = M36_check_calib_date;
    static constexpr auto clear_accumulated_spectrum = M36_clear_accumulated_spectrum;
    static constexpr auto connect_wifi = M36_connect_wifi;
    static constexpr auto delete_record_id = M36_delete_record_id;
    static constexpr auto download_calibration_spectrum = M36_download_calibration_spectrum;
    static constexpr auto get_calibration_method_names = M36_get_calibration_method_names;
    static constexpr auto get_calibration_methods = M36_get_calibration_methods;
    static constexpr auto get_date_time = M36_get_date_time;
    static constexpr auto get_ethernet_list = M36_get_ethernet_list;
    static constexpr auto get_event_filter = M36_get_event_filter;
    static constexpr auto get_expanded_stab_spect = M36_get_expanded_stab_spect;
    static constexpr auto get_memory_usage = M36_get_memory_usage;
    static constexpr auto get_nuclide_library = M36_get_nuclide_library;
    static constexpr auto get_params = M36_get_params;
    static constexpr auto get_status = M36_get_status;
    static constexpr auto get_usb_gadget_list = M36_get_usb_gadget_list;
    static constexpr auto get_versions = M36_get_versions;
    static constexpr auto get_wifi_ipv4_list = M36_get_wifi_ipv4_list;
    static constexpr auto get_wifi_ipv6_list = M36_get_wifi_ipv6_list;
    static constexpr auto identify_calculation = M36_identify_calculation;
    static constexpr auto init_calib_methods = M36_init_calib_methods;
    static constexpr auto linearizate = M36_linearizate;
    static constexpr auto load_default_params = M36_load_default_params;
    static constexpr auto power_off = M36_power_off;
    static constexpr auto reacquire_background = M36_reacquire_background;
    static constexpr auto record_survey = M36_record_survey;
    static constexpr auto remove_wifi = M36_remove_wifi;
    static constexpr auto restart = M36_restart;
    static constexpr auto save_calib_log = M36_save_calib_log;
    static constexpr auto save_calibration_methods = M36_save_calibration_methods;
    static constexpr auto save_calibration_spect = M36_save_calibration_spect;
    static constexpr auto send_assay_results = M36_send_assay_results;
    static constexpr auto session_to_maintainer = M36_session_to_maintainer;
    static constexpr auto set_adc_param = M36_set_adc_param;
    static constexpr auto set_bg_stab = M36_set_bg_stab;
    static constexpr auto set_date_time = M36_set_date_time;
    static constexpr auto set_default_params = M36_set_default_params;
    static constexpr auto set_event_filter = M36_set_event_filter;
    static constexpr auto set_hv = M36_set_hv;
    static constexpr auto set_ipv4 = M36_set_ipv4;
    static constexpr auto set_ipv6 = M36_set_ipv6;
    static constexpr auto set_linearization_spect = M36_set_linearization_spect;
    static constexpr auto set_lookup_table = M36_set_lookup_table;
    static constexpr auto set_nameservers = M36_set_nameservers;
    static constexpr auto set_nuclide_library = M36_set_nuclide_library;
    static constexpr auto set_params = M36_set_params;
    static constexpr auto set_passphrase = M36_set_passphrase;
    static constexpr auto set_remote_control = M36_set_remote_control;
    static constexpr auto set_wifi = M36_set_wifi;
    static constexpr auto set_wifi_autoconnect = M36_set_wifi_autoconnect;
    static constexpr auto start_accumulated_spectrum = M36_start_accumulated_spectrum;
    static constexpr auto start_assay_acc_spectrum = M36_start_assay_acc_spectrum;
    static constexpr auto start_cs_stab_acc_spectrum = M36_start_cs_stab_acc_spectrum;
    static constexpr auto start_ident_acc_spectrum = M36_start_ident_acc_spectrum;
    static constexpr auto stop_accumulated_spectrum = M36_stop_accumulated_spectrum;
    static constexpr auto stop_assay_acc_spectrum = M36_stop_assay_acc_spectrum;
    static constexpr auto stop_cs_stab_acc_spectrum = M36_stop_cs_stab_acc_spectrum;
    static constexpr auto stop_ident_acc_spectrum = M36_stop_ident_acc_spectrum;
    // Its request record is store_1s_request, whose value field holds only the low 16 bits of the
    // caller's int.
    static constexpr auto store_1s_spect = M36_store_1s_spect;
    static constexpr auto store_assay = M36_store_assay;
    static constexpr auto store_ident = M36_store_ident;
    // The one entry not made from the table: the hand-written transfer in m36_comm.cpp, which runs
    // its info, prepare and get steps through handheld_tx_download.
    static constexpr auto tx_buff_download = M36_tx_buff_download;
    static constexpr auto upload_effi_lookup_table = M36_upload_effi_lookup_table;
    static constexpr auto upload_calibration_spectrum = M36_upload_calibration_spectrum;
    static constexpr auto wifi_scan = M36_wifi_scan;
    static constexpr auto write_log = M36_write_log;
};

// Each base is a template given this class and M36Commands, so every method group issues M36_
// commands; HandheldAccess, as a friend, may reach private members. Compared with M52, the
// handset, connect-code, cloud and screenshot groups are absent, and passphrase, named download,
// member calibration, ethernet, background stabilisation and efficiency table take their place.
class M36Protocol : public Protocol,
                    public HandheldCore<M36Protocol, M36Commands>,
                    public HandheldNetwork<M36Protocol, M36Commands>,
                    public HandheldClock<M36Protocol, M36Commands>,
                    public HandheldPassphrase<M36Protocol, M36Commands>,
                    public HandheldAssay<M36Protocol, M36Commands>,
                    public HandheldNamedDownload<M36Protocol, M36Commands>,
                    public HandheldMemberCalib<M36Protocol, M36Commands>,
                    public HandheldRemote<M36Protocol, M36Commands>,
                    public HandheldEthernet<M36Protocol, M36Commands>,
                    public HandheldBgStab<M36Protocol, M36Commands>,
                    public HandheldEffiTable<M36Protocol, M36Commands>
{
    Q_OBJECT
    friend struct HandheldAccess;
public:
    // Unbound; registers the record types that travel in its signals.
    M36Protocol();

    // Binds, then hooks the 9 event decoders on the connection.
    void bind(int handle, QThread *thread) override;
    // Answers Protocol's virtual type(); M36_test_probe tests frames against the same
    // MXX_TYPE_M36.
    int type() const override { return MXX_TYPE_M36; }

public slots:
    // Takes the payloads of M36's event decoders; false for any other.
    bool receiveData(QVariant &data) override;

signals:
    // No signal carries the raw M36_spectrum_data record: m3656_receive hands each decoded
    // Spectrum to handheld_emit_spectrum, which is given this object to emit on.
    void spectrumData(std::shared_ptr<Spectrum> spectrum);
    void assaySpectrumData(std::shared_ptr<Spectrum> spectrum);
    void identSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void csStabSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void accumulatedSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void bgCalibSpectrumData(std::shared_ptr<Spectrum> spectrum);
    // Record signals pass shared pointers, so every receiver of one emission shares the one
    // decoded record.
    void totalData(std::shared_ptr<M36_total_data> total);
    void pulseData(std::shared_ptr<M36_pulse_data> pulseData);
    void statusData(std::shared_ptr<M36_status_data> statusData);
    // Here the whole connman record travels, where M52's connmanData carries only an event number.
    void connmanData(std::shared_ptr<M36_connman_data> connmanData);
    void progressData(std::shared_ptr<M36_progress_indication> prog);
    // Takes every assay result, since m3656_receive knows only the plain kind; M36 has no
    // counterpart of M52's onflyAssayResultsData.
    void assayResultsData(std::shared_ptr<M36_assay_results> assay);
    void identifyResultsData(std::shared_ptr<M36_identify_results> identify);
    // The one scalar signal: member_scalar matches the cs_stab_results payload and passes its int
    // value here.
    void csStabResultsData(int status);
};

namespace detail {
// Set again for this expansion only, since m36_comm.h undefines them. The decoders declared here,
// defined in m36_protocol.cpp and hooked in bind all come from the same rows, so all three
// expansions must use M36's prefix and type.
#define M3656_PREFIX M36
#define M3656_TYPE MXX_TYPE_M36
// Record, scalar and spectrum rows all expand to the same declaring macro.
#define MXX_EVENT_RECORD HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SCALAR HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SPECTRUM HANDHELD_EVENT_DECLARE
#include "protocols/handheld/m36_cmds.def"
#undef M3656_PREFIX
#undef M3656_TYPE
} // namespace detail
