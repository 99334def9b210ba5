/*
 * Exposes the M56 handheld to the Qt layer as one QObject put together from eleven Handheld*
 * bases. Each base is given this class and M56Commands. M56Commands maps the generic record and
 * command names those bases use onto M56's types and functions, so the same base code serves any
 * model that supplies such a table. bind hooks the event decoders, and their QVariant payloads
 * return through receiveData, which hands them on to the signals. The metatype declarations let
 * the shared-pointer records travel inside QVariant. The detail block at the end declares one
 * handler per event entry of the shared table.
 */
#pragma once
// The handheld spectrometer M56 for the Qt layer (device type 21): M30's
// design without keys, indicators, GPS power, audio, inhibition, cloud and
// Bluetooth, with the efficiency table and one-second spectra; 14 signals,
// emitted on the device object's thread. M36 is the same design under its
// own prefix (m3656_protocol_class.h holds what the two share).

#include "mxx/protocol.h"
#include "protocols/handheld/handheld_commands.h"
#include "protocols/handheld/m56_comm.h"
#include "protocols/handheld/m36_records.h"
#include "protocols/handheld/member_events.h"

#include <memory>

// These declarations are what let QVariant::fromValue and qMetaTypeId<std::shared_ptr<T>> work for
// the record pointers, which member_take compares against. A record sent through a signal without
// one here fails to compile when put in a QVariant.
Q_DECLARE_METATYPE(std::shared_ptr<M56_spectrum_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M56_total_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M56_pulse_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M56_status_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M56_progress_indication>)
Q_DECLARE_METATYPE(std::shared_ptr<M56_connman_data>)
Q_DECLARE_METATYPE(std::shared_ptr<M56_assay_results>)
Q_DECLARE_METATYPE(std::shared_ptr<M56_identify_results>)

// M56's command functions and records for the method groups of handheld_commands.h.
struct M56Commands {
    using assay_results = M56_assay_results;
    using calib_spect_upload = M56_calib_spect_upload;
    using calib_spectrum = M56_calib_spectrum;
    using calibration_method_name = M56_calibration_method_name;
    using calibration_methods = M56_calibration_methods;
    using check_calib = M56_check_calib;
    using connman_data = M56_connman_data;
    using date_time = M56_date_time;
    using effi_lookup_table = M56_effi_lookup_table;
    using ethernet_list = M56_ethernet_list;
    using expanded_spectrum_data = M56_expanded_spectrum_data;
    using identify_results = M56_identify_results;
    using memory_usage = M56_memory_usage;
    using nuclib_entry = M56_nuclib_entry;
    using params = M56_params;
    using progress_indication = M56_progress_indication;
    using pulse_data = M56_pulse_data;
    using spectrum_data = M56_spectrum_data;
    using status = M56_status_data;
    using store_1s_request = M56_store_1s_request;
    using total_data = M56_total_data;
    using usb_gadget_list = M56_usb_gadget_list;
    using versions = M56_versions;
    using wifi_ipv4_list = M56_wifi_ipv4_list;
    using wifi_ipv6_list = M56_wifi_ipv6_list;
    // Each constant takes M56's command as it is named. The Handheld* bases can then call
    // Commands::assay_calculation and the others without naming the model, and a missing entry
    // shows up as a compile error in the base that uses it.
    static constexpr auto assay_calculation = M56_assay_calculation;
    static constexpr auto check_calib_date = M56_check_calib_date;
    static constexpr auto clear_accumulated_spectrum = M56_clear_accumulated_spectrum;
    static constexpr auto connect_wifi = M56_connect_wifi;
    static constexpr auto delete_record_id = M56_delete_record_id;
    static constexpr auto download_calibration_spectrum = M56_download_calibration_spectrum;
    static constexpr auto get_calibration_method_names = M56_get_calibration_method_names;
    static constexpr auto get_calibration_methods = M56_get_calibration_methods;
    static constexpr auto get_date_time = M56_get_date_time;
    static constexpr auto get_ethernet_list = M56_get_ethernet_list;
    static constexpr auto get_event_filter = M56_get_event_filter;
    static constexpr auto get_expanded_stab_spect = M56_get_expanded_stab_spect;
    static constexpr auto get_memory_usage = M56_get_memory_usage;
    static constexpr auto get_nuclide_library = M56_get_nuclide_library;
    static constexpr auto get_params = M56_get_params;
    static constexpr auto get_status = M56_get_status;
    static constexpr auto get_usb_gadget_list = M56_get_usb_gadget_list;
    static constexpr auto get_versions = M56_get_versions;
    static constexpr auto get_wifi_ipv4_list = M56_get_wifi_ipv4_list;
    static constexpr auto get_wifi_ipv6_list = M56_get_wifi_ipv6_list;
    static constexpr auto identify_calculation = M56_identify_calculation;
    static constexpr auto init_calib_methods = M56_init_calib_methods;
    static constexpr auto linearizate = M56_linearizate;
    static constexpr auto load_default_params = M56_load_default_params;
    static constexpr auto power_off = M56_power_off;
    static constexpr auto reacquire_background = M56_reacquire_background;
    static constexpr auto record_survey = M56_record_survey;
    static constexpr auto remove_wifi = M56_remove_wifi;
    static constexpr auto restart = M56_restart;
    static constexpr auto save_calib_log = M56_save_calib_log;
    static constexpr auto save_calibration_methods = M56_save_calibration_methods;
    static constexpr auto save_calibration_spect = M56_save_calibration_spect;
    static constexpr auto send_assay_results = M56_send_assay_results;
    static constexpr auto session_to_maintainer = M56_session_to_maintainer;
    static constexpr auto set_adc_param = M56_set_adc_param;
    static constexpr auto set_bg_stab = M56_set_bg_stab;
    static constexpr auto set_date_time = M56_set_date_time;
    static constexpr auto set_default_params = M56_set_default_params;
    static constexpr auto set_event_filter = M56_set_event_filter;
    static constexpr auto set_hv = M56_set_hv;
    static constexpr auto set_ipv4 = M56_set_ipv4;
    static constexpr auto set_ipv6 = M56_set_ipv6;
    static constexpr auto set_linearization_spect = M56_set_linearization_spect;
    static constexpr auto set_lookup_table = M56_set_lookup_table;
    static constexpr auto set_nameservers = M56_set_nameservers;
    static constexpr auto set_nuclide_library = M56_set_nuclide_library;
    static constexpr auto set_params = M56_set_params;
    static constexpr auto set_passphrase = M56_set_passphrase;
    static constexpr auto set_remote_control = M56_set_remote_control;
    static constexpr auto set_wifi = M56_set_wifi;
    static constexpr auto set_wifi_autoconnect = M56_set_wifi_autoconnect;
    static constexpr auto start_accumulated_spectrum = M56_start_accumulated_spectrum;
    static constexpr auto start_assay_acc_spectrum = M56_start_assay_acc_spectrum;
    static constexpr auto start_cs_stab_acc_spectrum = M56_start_cs_stab_acc_spectrum;
    static constexpr auto start_ident_acc_spectrum = M56_start_ident_acc_spectrum;
    static constexpr auto stop_accumulated_spectrum = M56_stop_accumulated_spectrum;
    static constexpr auto stop_assay_acc_spectrum = M56_stop_assay_acc_spectrum;
    static constexpr auto stop_cs_stab_acc_spectrum = M56_stop_cs_stab_acc_spectrum;
    static constexpr auto stop_ident_acc_spectrum = M56_stop_ident_acc_spectrum;
    static constexpr auto store_1s_spect = M56_store_1s_spect;
    static constexpr auto store_assay = M56_store_assay;
    static constexpr auto store_ident = M56_store_ident;
    static constexpr auto tx_buff_download = M56_tx_buff_download;
    static constexpr auto upload_effi_lookup_table = M56_upload_effi_lookup_table;
    static constexpr auto upload_calibration_spectrum = M56_upload_calibration_spectrum;
    static constexpr auto wifi_scan = M56_wifi_scan;
    static constexpr auto write_log = M56_write_log;
};

// Protocol comes first because Q_OBJECT and the signals need the QObject base to be the first one
// listed. The bases after it are templates that take this class as their first argument, so they
// can reach its members. They reach private ones through HandheldAccess.
class M56Protocol : public Protocol,
                    public HandheldCore<M56Protocol, M56Commands>,
                    public HandheldNetwork<M56Protocol, M56Commands>,
                    public HandheldClock<M56Protocol, M56Commands>,
                    public HandheldPassphrase<M56Protocol, M56Commands>,
                    public HandheldAssay<M56Protocol, M56Commands>,
                    public HandheldNamedDownload<M56Protocol, M56Commands>,
                    public HandheldMemberCalib<M56Protocol, M56Commands>,
                    public HandheldRemote<M56Protocol, M56Commands>,
                    public HandheldEthernet<M56Protocol, M56Commands>,
                    public HandheldBgStab<M56Protocol, M56Commands>,
                    public HandheldEffiTable<M56Protocol, M56Commands>
{
    Q_OBJECT
    friend struct HandheldAccess;
public:
    // Unbound; registers the record types that travel in its signals.
    M56Protocol();

    // Binds, then hooks the 9 event decoders on the connection.
    void bind(int handle, QThread *thread) override;
    // The same constant is the M3656_TYPE under which the source expands the shared table. The
    // probe test and the command descriptors write the device type as the literal 21.
    int type() const override { return MXX_TYPE_M56; }

public slots:
    // Takes the payloads of M56's event decoders; false for any other.
    bool receiveData(QVariant &data) override;

signals:
    // The six spectrum signals carry the Spectrum that M56_spectrum_builder posts, already moved
    // to the application's main thread. An event whose data end before the counts emits nothing.
    void spectrumData(std::shared_ptr<Spectrum> spectrum);
    void assaySpectrumData(std::shared_ptr<Spectrum> spectrum);
    void identSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void csStabSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void accumulatedSpectrumData(std::shared_ptr<Spectrum> spectrum);
    void bgCalibSpectrumData(std::shared_ptr<Spectrum> spectrum);
    // The record signals hand on the shared pointer they receive, so every receiver sees the same
    // record object.
    void totalData(std::shared_ptr<M56_total_data> total);
    void pulseData(std::shared_ptr<M56_pulse_data> pulseData);
    void statusData(std::shared_ptr<M56_status_data> statusData);
    void connmanData(std::shared_ptr<M56_connman_data> connmanData);
    void progressData(std::shared_ptr<M56_progress_indication> prog);
    void assayResultsData(std::shared_ptr<M56_assay_results> assay);
    void identifyResultsData(std::shared_ptr<M56_identify_results> identify);
    // Carries a plain int, the value type member_scalar passes to its callback, and not a record.
    void csStabResultsData(int status);
};

namespace detail {
// These are set again here and undefined below, so any file that includes this header can define
// them again itself, as the source does for M56.
#define M3656_PREFIX M56
#define M3656_TYPE MXX_TYPE_M56
// All three event kinds map to one declaring macro, so every table entry gets a declaration
// whether it is a record, a scalar or a spectrum.
#define MXX_EVENT_RECORD HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SCALAR HANDHELD_EVENT_DECLARE
#define MXX_EVENT_SPECTRUM HANDHELD_EVENT_DECLARE
#include "protocols/handheld/m36_cmds.def"
#undef M3656_PREFIX
#undef M3656_TYPE
} // namespace detail
