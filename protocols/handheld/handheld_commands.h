#pragma once
// The command methods of the handheld protocol classes, in groups. A member
// class derives from the groups it has, each templated on the class (P) and
// on the model's command traits (T: its command functions and records under
// the table's names without the model prefix), and names HandheldAccess its
// friend. Each method sends one command, waits for its answer and returns
// true when the command function returned 0 (saveCalibLog: the reverse;
// getLeds: false, nothing sent). Outputs hold what the command function left
// there.

#include "protocols/handheld/handheld_requests.h"

#include <QString>

#include <cstdint>
#include <cstring>
#include <memory>

// Lets the groups reach the connection of the class they are part of.
struct HandheldAccess {
    template <typename P> static int handle(const P &p) { return p.handle(); }
};

// What every group has: the connection, and the two plain request forms.
template <typename P, typename Group> class HandheldGroup
{
protected:
    int conn() const { return HandheldAccess::handle(static_cast<const P &>(static_cast<const Group &>(*this))); }
    // An int request of one command.
    template <typename Fn> bool sendIntRequest(Fn fn, int value) const
    {
        const le_i32 request = handheld_i32(value);
        return fn(conn(), &request, 1) == 0;
    }
    // A request record built by a handheld_ builder.
    template <typename Fn, typename R> bool sendRequest(Fn fn, const R &request) const
    {
        return fn(conn(), &request, 1) == 0;
    }
};

// Commands every member has.
template <typename P, typename T> class HandheldCore : public HandheldGroup<P, HandheldCore<P, T>>
{
public:
    bool setParams(typename T::params &params) const { return T::set_params(this->conn(), &params, 1) == 0; }
    bool getParams(typename T::params &params) const { return T::get_params(this->conn(), &params, 1) == 0; }
    bool getStatus(typename T::status &status) const { return T::get_status(this->conn(), &status, 1) == 0; }
    bool powerOff() const { return T::power_off(this->conn(), 1) == 0; }
    bool restart() const { return T::restart(this->conn(), 1) == 0; }
    bool clearAccumulatedSpectrum() const { return T::clear_accumulated_spectrum(this->conn(), 1) == 0; }
    bool stopAccumulatedSpectrum() const { return T::stop_accumulated_spectrum(this->conn(), 1) == 0; }
    bool getVersions(typename T::versions &versions) const
    {
        return T::get_versions(this->conn(), &versions, 1) == 0;
    }
    bool recordSurvey(int value) const
    {
        return this->sendRequest(T::record_survey, handheld_int_request(T::record_survey, value));
    }
    bool reaquireBg() const { return T::reacquire_background(this->conn(), 1) == 0; }
    bool setAdcParameter(int first, int second) const
    {
        return this->sendRequest(T::set_adc_param, handheld_pair(first, second));
    }
    // 0 when the command failed where the filter travels in 8 bytes; left as
    // it was where the answer is a plain i32.
    bool getEventFilter(int &filter) const
    {
        return handheld_int_reply(T::get_event_filter, this->conn(), filter) == 0;
    }
    bool setEventFilter(int filter) const
    {
        return this->sendRequest(T::set_event_filter, handheld_int_request(T::set_event_filter, filter));
    }
    // The stored records: info, prepare with the selection a..f, then chunks
    // into buffer until one of length 0. out1..out3 receive the prepare
    // answer's values (0 when info or prepare failed); *total the bytes
    // received (0 on failure). buffer holds capacity bytes: a transfer that
    // would write past them fails.
    bool txBuffDownload(int a, unsigned int b, int c, int d, int e, int f, int *out1, int *out2, int *out3, char *buffer, int *total, int capacity) const
    {
        return T::tx_buff_download(this->conn(), a, b, c, d, e, f, out1, out2, out3, buffer, capacity, total) == 0;
    }
    bool deleteRecord(int first, int second, int third, int fourth) const
    {
        return this->sendRequest(T::delete_record_id, handheld_delete_record(first, second, third, fourth));
    }
    // true when the device did NOT take the entry.
    bool saveCalibLog(int value, QString name) const
    {
        const auto request = handheld_calib_log_for(T::save_calib_log, value, name);
        return T::save_calib_log(this->conn(), &request, 1) != 0;
    }
    bool checkCalibDate(int value, typename T::check_calib *check) const
    {
        const le_i32 request = handheld_i32(value);
        return T::check_calib_date(this->conn(), &request, check, 1) == 0;
    }
    bool getMemoryUsage(typename T::memory_usage &usage) const
    {
        return T::get_memory_usage(this->conn(), &usage, 1) == 0;
    }
    bool setDefaultParams() const { return T::set_default_params(this->conn(), 1) == 0; }
    bool loadDefaultParams() const { return T::load_default_params(this->conn(), 1) == 0; }
};

// Wi-Fi, addresses and USB gadgets (every member).
template <typename P, typename T> class HandheldNetwork : public HandheldGroup<P, HandheldNetwork<P, T>>
{
public:
    bool wifiScan() const { return T::wifi_scan(this->conn(), 1) == 0; }
    bool getWifiIpv4List(QString name, typename T::wifi_ipv4_list *list) const
    {
        const auto request = handheld_text_of<255>(name);
        return T::get_wifi_ipv4_list(this->conn(), &request, list, 1) == 0;
    }
    bool getWifiIpv6List(QString name, typename T::wifi_ipv6_list *list) const
    {
        const auto request = handheld_text_of<255>(name);
        return T::get_wifi_ipv6_list(this->conn(), &request, list, 1) == 0;
    }
    bool getUsbGadgetList(typename T::usb_gadget_list *list) const
    {
        return T::get_usb_gadget_list(this->conn(), list, 1) == 0;
    }
    bool connectWifi(QString name, int value) const
    {
        return this->sendRequest(T::connect_wifi, handheld_wifi_connect(name, value));
    }
    bool setWifi(int on) const { return this->sendIntRequest(T::set_wifi, on); }
    // An empty text leaves its field zero.
    bool setIpv4(QString a, QString b, QString c, QString d, QString e) const
    {
        return this->sendRequest(T::set_ipv4, handheld_ipv4(a, b, c, d, e));
    }
    bool setIpv6(QString a, QString b, QString c, QString d, QString e) const
    {
        return this->sendRequest(T::set_ipv6, handheld_ipv6(a, b, c, d, e));
    }
    bool setNameServers(QString first, QString second) const
    {
        return this->sendRequest(T::set_nameservers, handheld_nameservers(first, second));
    }
    bool setAutoconnect(QString name, int value) const
    {
        return this->sendRequest(T::set_wifi_autoconnect, handheld_wifi_autoconnect(name, value));
    }
    bool removeWifi(QString name) const { return this->sendRequest(T::remove_wifi, handheld_text_of<255>(name)); }
};

// Date and time, and the accumulated spectrum started with a value.
template <typename P, typename T> class HandheldClock : public HandheldGroup<P, HandheldClock<P, T>>
{
public:
    bool getDateTime(typename T::date_time &dateTime) const
    {
        return T::get_date_time(this->conn(), &dateTime, 1) == 0;
    }
    bool setDateTime(typename T::date_time &dateTime) const
    {
        return T::set_date_time(this->conn(), &dateTime, 1) == 0;
    }
    bool startAccumulatedSpectrum(int value) const { return this->sendIntRequest(T::start_accumulated_spectrum, value); }
};

// Keys, indicators, display, GPS power, audio, notes, inhibition and motion.
template <typename P, typename T> class HandheldHandset : public HandheldGroup<P, HandheldHandset<P, T>>
{
public:
    bool emulateKey(int key) const { return this->sendIntRequest(T::emulate_key, key); }
    bool setLeds(int leds) const
    {
        le_u32 word;
        word = handheld_leds_word(leds);
        return T::set_leds(this->conn(), &word, 1) == 0;
    }
    bool getLeds() const { return false; }
    bool welcome() const { return T::welcome(this->conn(), 1) == 0; }
    bool setupDisplay(int mode) const { return this->sendIntRequest(T::setup_display, mode); }
    bool setGuiSerial(QString serial) const { return this->sendRequest(T::set_gui_serial, handheld_text_of<8>(serial)); }
    bool setGpsPower(int on) const { return this->sendRequest(T::set_gps_power, handheld_int_request(T::set_gps_power, on)); }
    // The first i32 of the answer.
    bool getGpsPower(int &on) const { return handheld_int_reply(T::get_gps_power, this->conn(), on) == 0; }
    bool confirmAlarms(int alarms) const
    {
        return this->sendRequest(T::confirm_alarms, handheld_int_request(T::confirm_alarms, alarms));
    }
    bool startRecordAudio(int &slot) const
    {
        return handheld_int_reply(T::start_record_audio, this->conn(), slot) == 0;
    }
    bool stopRecordAudio() const { return T::stop_record_audio(this->conn(), 1) == 0; }
    bool playAudio(int slot) const { return this->sendIntRequest(T::play_audio, slot); }
    bool stopAudio() const { return T::stop_audio(this->conn(), 1) == 0; }
    bool assignNote(int first, int second) const { return this->sendRequest(T::assign_note, handheld_pair(first, second)); }
    bool getMotionSensorData(typename T::motion_sensor &data) const
    {
        return T::get_motion_sensor_data(this->conn(), &data, 1) == 0;
    }
    bool setInhibition(int first, int second) const
    {
        return this->sendRequest(T::set_inhibition, handheld_inhibition(first, second));
    }
    // Both 0 when the command failed.
    bool getInhitibion(int &first, int &second) const
    {
        auto reply = handheld_inhibition(0, 0);
        const int rc = T::get_inhibition(this->conn(), &reply, 1);
        first = reply.first;
        second = reply.second;
        return rc == 0;
    }
    bool prepareNoteDB(int value, int &answer) const
    {
        const le_i32 request = handheld_i32(value);
        le_i32 reply = handheld_i32(answer);
        const int rc = T::prepare_note_db(this->conn(), &request, &reply, 1);
        answer = reply;
        return rc == 0;
    }
};

// The connection code record.
template <typename P, typename T> class HandheldConnectCode : public HandheldGroup<P, HandheldConnectCode<P, T>>
{
public:
    bool setConnectCode(typename T::connect_code *code) const
    {
        return T::set_connect_code(this->conn(), code, 1) == 0;
    }
};

// The pass phrase on the connection-code command.
template <typename P, typename T> class HandheldPassphrase : public HandheldGroup<P, HandheldPassphrase<P, T>>
{
public:
    // The pass phrase as a 255-byte text.
    bool setPassphrase(QString passphrase) const
    {
        return this->sendRequest(T::set_passphrase, handheld_text_of<255>(passphrase));
    }
};

// Assay, identification, calibration methods and spectra, nuclide library.
template <typename P, typename T> class HandheldAssay : public HandheldGroup<P, HandheldAssay<P, T>>
{
public:
    bool storeAssay() const { return T::store_assay(this->conn(), 1) == 0; }
    bool storeIdent() const { return T::store_ident(this->conn(), 1) == 0; }
    bool startCsStab() const { return T::start_cs_stab_acc_spectrum(this->conn(), 1) == 0; }
    bool stopCsStab() const { return T::stop_cs_stab_acc_spectrum(this->conn(), 1) == 0; }
    bool getCalibrationMethodNames(typename T::calibration_method_name &names, int &status) const
    {
        return T::get_calibration_method_names(this->conn(), &names, &status, 1) == 0;
    }
    bool getCalibMethods(QString name, typename T::calibration_methods &methods, int &status) const
    {
        const auto request = handheld_text_of<16>(name);
        return T::get_calibration_methods(this->conn(), &request, &methods, &status, 1) == 0;
    }
    bool saveCalibMethods(typename T::calibration_methods &methods, int &status) const
    {
        return T::save_calibration_methods(this->conn(), &methods, &status, 1) == 0;
    }
    bool uploadCalibSpect(typename T::spectrum_data spectrum, QString name, int first, int second, int &status) const
    {
        // 4 KiB: on the heap, this runs on the GUI thread's stack.
        auto request = std::make_unique<typename T::calib_spect_upload>(handheld_calib_upload(spectrum, name, first, second));
        return T::upload_calibration_spectrum(this->conn(), request.get(), &status, 1) == 0;
    }
    bool startIdent(int value) const { return this->sendIntRequest(T::start_ident_acc_spectrum, value); }
    bool stopIdent() const { return T::stop_ident_acc_spectrum(this->conn(), 1) == 0; }
    bool stopAssay() const { return T::stop_assay_acc_spectrum(this->conn(), 1) == 0; }
    bool requestAssayResult() const { return T::send_assay_results(this->conn(), 1) == 0; }
    bool setLinearizationSpect(int value) const { return this->sendIntRequest(T::set_linearization_spect, value); }
    bool linearizate() const { return T::linearizate(this->conn(), 1) == 0; }
    bool setLookupTable(int table) const { return this->sendIntRequest(T::set_lookup_table, table); }
    bool sessionToMaintainer() const { return T::session_to_maintainer(this->conn(), 1) == 0; }
    bool setHv(int hv) const { return this->sendIntRequest(T::set_hv, hv); }
    bool writeLog(QString text) const { return this->sendRequest(T::write_log, handheld_text_of<255>(text)); }
    bool assayCalculation() const { return T::assay_calculation(this->conn(), 1) == 0; }
    bool identifyCalculation() const { return T::identify_calculation(this->conn(), 1) == 0; }
    bool setNuclideLibrary(typename T::nuclib_entry *library) const
    {
        return T::set_nuclide_library(this->conn(), library, 1) == 0;
    }
    bool getNuclideLibrary(typename T::nuclib_entry *library, int index) const
    {
        const le_i32 request = handheld_i32(index);
        return T::get_nuclide_library(this->conn(), &request, library, 1) == 0;
    }
    bool initCalibMethods() const { return T::init_calib_methods(this->conn(), 1) == 0; }
};

// Calibration spectra selected by three numbers.
template <typename P, typename T> class HandheldIndexedDownload : public HandheldGroup<P, HandheldIndexedDownload<P, T>>
{
public:
    bool downloadCalibSpect(int a, int b, int c, typename T::calib_spectrum &spectrum, int &status) const
    {
        const auto request = handheld_download_selector(a, b, c);
        return T::download_calibration_spectrum(this->conn(), &request, &spectrum, &status, 1) == 0;
    }
};

// Calibration spectra selected by name and two numbers.
template <typename P, typename T> class HandheldNamedDownload : public HandheldGroup<P, HandheldNamedDownload<P, T>>
{
public:
    // The selector: a at 0, the name, b at 20.
    bool downloadCalibSpect(QString name, int a, int b, typename T::calib_spectrum &spectrum, int &status) const
    {
        const auto request = handheld_named_download_selector(name, a, b);
        return T::download_calibration_spectrum(this->conn(), &request, &spectrum, &status, 1) == 0;
    }
};

// Calibration spectra saved by name and two numbers; assay started plain.
template <typename P, typename T> class HandheldCalib : public HandheldGroup<P, HandheldCalib<P, T>>
{
public:
    bool saveCalibSpect(QString name, int a, int b, int &status) const
    {
        const auto request = handheld_save_selector(name, a, b);
        return T::save_calibration_spect(this->conn(), &request, &status, 1) == 0;
    }
    bool startAssay() const { return T::start_assay_acc_spectrum(this->conn(), 1) == 0; }
};

// Calibration spectra saved by name and one number; assay started with a value.
template <typename P, typename T> class HandheldMemberCalib : public HandheldGroup<P, HandheldMemberCalib<P, T>>
{
public:
    // The selector: a at 0, the name, bytes 18 to 21 zero.
    bool saveCalibSpect(QString name, int a, int &status) const
    {
        const auto request = handheld_save_selector(name, a, 0);
        return T::save_calibration_spect(this->conn(), &request, &status, 1) == 0;
    }
    bool startAssay(int value) const { return this->sendIntRequest(T::start_assay_acc_spectrum, value); }
};

// Expanded stabilisation spectrum and remote control.
template <typename P, typename T> class HandheldRemote : public HandheldGroup<P, HandheldRemote<P, T>>
{
public:
    bool getExpandedStabSpect(int value, typename T::expanded_spectrum_data *spectrum) const
    {
        const le_i32 request = handheld_i32(value);
        return T::get_expanded_stab_spect(this->conn(), &request, spectrum, 1) == 0;
    }
    bool setRemoteControl(int on) const { return this->sendIntRequest(T::set_remote_control, on); }
};

// Gamma backup, core, virtual components, cloud and Bluetooth.
template <typename P, typename T> class HandheldCloud : public HandheldGroup<P, HandheldCloud<P, T>>
{
public:
    // status: the answering frame's status byte.
    bool loadGammaBackupParams(int &status) const
    {
        return T::load_gamma_backup_params(this->conn(), &status, 1) == 0;
    }
    bool setAssayCoreDepth(float depth) const { return this->sendRequest(T::set_assay_core_depth, handheld_core_depth(depth)); }
    bool setCoreInfo(typename T::core_info_entry *entry) const
    {
        return T::set_core_info(this->conn(), entry, 1) == 0;
    }
    bool getVirtualComponents(int index, typename T::virtual_components *components) const
    {
        const le_i32 request = handheld_i32(index);
        return T::get_virtual_components(this->conn(), &request, components, 1) == 0;
    }
    bool setVirtualComponents(typename T::virtual_components *components) const
    {
        return T::set_virtual_components(this->conn(), components, 1) == 0;
    }
    bool updateCloudAssayId(int first, int second, int third, int *status) const
    {
        const auto request = handheld_cloud_assay_id(first, second, third);
        return T::update_cloud_assay_id(this->conn(), &request, status, 1) == 0;
    }
    bool downloadJoblistFromCloud() const { return T::download_joblist_from_cloud(this->conn(), 1) == 0; }
    bool deleteCloudRecords() const { return T::delete_cloud_records(this->conn(), 1) == 0; }
    bool btInquiryStart() const { return T::bt_inquiry_start(this->conn(), 1) == 0; }
    bool btInquiryStop() const { return T::bt_inquiry_stop(this->conn(), 1) == 0; }
    bool btInquiryResults(typename T::bt_inquiry_results *results) const
    {
        return T::bt_inquiry_get_results(this->conn(), results, 1) == 0;
    }
    // address: zero-terminated, at most 32 bytes sent.
    bool btConnect(int value, char *address) const { return this->sendRequest(T::bt_connect, handheld_bt_connect(value, address)); }
};

// The wired interfaces.
template <typename P, typename T> class HandheldEthernet : public HandheldGroup<P, HandheldEthernet<P, T>>
{
public:
    bool getEthernetList(typename T::ethernet_list *list) const
    {
        return T::get_ethernet_list(this->conn(), list, 1) == 0;
    }
};

// Background stabilisation.
template <typename P, typename T> class HandheldBgStab : public HandheldGroup<P, HandheldBgStab<P, T>>
{
public:
    bool setBgStab(int on) const { return this->sendIntRequest(T::set_bg_stab, on); }
};

// Screenshots.
template <typename P, typename T> class HandheldScreenshot : public HandheldGroup<P, HandheldScreenshot<P, T>>
{
public:
    bool setScreenshot(int value) const { return this->sendIntRequest(T::set_screenshot, value); }
};

// The efficiency look-up table and one-second spectra.
template <typename P, typename T> class HandheldEffiTable : public HandheldGroup<P, HandheldEffiTable<P, T>>
{
public:
    // The efficiency look-up table, 12004 bytes.
    bool uploadEffiLookupTable(typename T::effi_lookup_table *table) const
    {
        return T::upload_effi_lookup_table(this->conn(), table, 1) == 0;
    }
    // Stores one-second spectra: the int's low 16 bits.
    bool store1sSpect(int value) const
    {
        typename T::store_1s_request request;
        std::memset(&request, 0, sizeof request);
        request.value = uint16_t(value);
        return this->sendRequest(T::store_1s_spect, request);
    }
};
