/*
 * Lists, group by group, the protocol-class methods a test must drive, each entry pairing a method
 * with the command it must send. The command is written without the model prefix: get_params
 * stands for M34_get_params. Each function template is instantiated for a protocol class P and
 * returns a fresh vector on every call. joined concatenates several groups, plus any entries a
 * single model has, into one list that the tests hand to expectEveryMethodSendsItsCommand along
 * with the model's golden list and prefix.
 */
#pragma once
// The command methods of the handheld members' classes, each with the
// command function it must call, written by hand from the members' method
// lists in groups: what every member has, the handset functions (M34, M28)
// and the assay and calibration functions (M34, M36, M56).

#include "tests/protocols/handheld_methods.h"

namespace handheld_test {

// The 31 methods every member class has. The strings are golden row names minus the prefix the
// test passes, so M34_ plus set_params gives M34_set_params.
template <typename P> std::vector<Method<P>> memberSharedMethods()
{
    return {
        HH_METHOD(setParams, "set_params"),
        HH_METHOD(getParams, "get_params"),
        HH_METHOD(getStatus, "get_status"),
        HH_METHOD(powerOff, "power_off"),
        HH_METHOD(restart, "restart"),
        HH_METHOD(clearAccumulatedSpectrum, "clear_accumulated_spectrum"),
        HH_METHOD(stopAccumulatedSpectrum, "stop_accumulated_spectrum"),
        HH_METHOD(getVersions, "get_versions"),
        HH_METHOD(recordSurvey, "record_survey"),
        HH_METHOD(reaquireBg, "reacquire_background"),
        HH_METHOD(setAdcParameter, "set_adc_param"),
        HH_METHOD(getEventFilter, "get_event_filter"),
        HH_METHOD(setEventFilter, "set_event_filter"),
        HH_METHOD(wifiScan, "wifi_scan"),
        HH_METHOD(getWifiIpv4List, "get_wifi_ipv4_list"),
        HH_METHOD(getWifiIpv6List, "get_wifi_ipv6_list"),
        HH_METHOD(getUsbGadgetList, "get_usb_gadget_list"),
        HH_METHOD(connectWifi, "connect_wifi"),
        HH_METHOD(setWifi, "set_wifi"),
        HH_METHOD(setPassphrase, "set_passphrase"),
        HH_METHOD(setIpv4, "set_ipv4"),
        HH_METHOD(setIpv6, "set_ipv6"),
        HH_METHOD(setNameServers, "set_nameservers"),
        HH_METHOD(deleteRecord, "delete_record_id"),
        HH_METHOD(saveCalibLog, "save_calib_log"),
        HH_METHOD(checkCalibDate, "check_calib_date"),
        HH_METHOD(getMemoryUsage, "get_memory_usage"),
        HH_METHOD(setDefaultParams, "set_default_params"),
        HH_METHOD(loadDefaultParams, "load_default_params"),
        HH_METHOD(setAutoconnect, "set_wifi_autoconnect"),
        HH_METHOD(removeWifi, "remove_wifi"),
    };
}

// The 17 handset methods. The tests join them only for M34 and M28; the M36/M56 delta also drops
// 8204 and 8205, the GPS-power commands.
template <typename P> std::vector<Method<P>> memberHandsetMethods()
{
    return {
        HH_METHOD(emulateKey, "emulate_key"),
        HH_METHOD(setLeds, "set_leds"),
        HH_METHOD(welcome, "welcome"),
        HH_METHOD(setupDisplay, "setup_display"),
        HH_METHOD(setGuiSerial, "set_gui_serial"),
        HH_METHOD(setGpsPower, "set_gps_power"),
        HH_METHOD(getGpsPower, "get_gps_power"),
        HH_METHOD(confirmAlarms, "confirm_alarms"),
        HH_METHOD(startRecordAudio, "start_record_audio"),
        HH_METHOD(stopRecordAudio, "stop_record_audio"),
        HH_METHOD(playAudio, "play_audio"),
        HH_METHOD(stopAudio, "stop_audio"),
        HH_METHOD(assignNote, "assign_note"),
        HH_METHOD(getMotionSensorData, "get_motion_sensor_data"),
        HH_METHOD(setInhibition, "set_inhibition"),
        HH_METHOD(getInhitibion, "get_inhibition"),
        HH_METHOD(prepareNoteDB, "prepare_note_db"),
    };
}

// The 29 assay and calibration methods, used for M34, M36 and M56. M28 takes only
// startAccumulatedSpectrum from this group, and lists it among its own entries instead.
template <typename P> std::vector<Method<P>> memberAssayMethods()
{
    return {
        HH_METHOD(startAccumulatedSpectrum, "start_accumulated_spectrum"),
        HH_METHOD(storeAssay, "store_assay"),
        HH_METHOD(storeIdent, "store_ident"),
        HH_METHOD(getDateTime, "get_date_time"),
        HH_METHOD(setDateTime, "set_date_time"),
        HH_METHOD(startCsStab, "start_cs_stab_acc_spectrum"),
        HH_METHOD(stopCsStab, "stop_cs_stab_acc_spectrum"),
        HH_METHOD(getCalibrationMethodNames, "get_calibration_method_names"),
        HH_METHOD(getCalibMethods, "get_calibration_methods"),
        HH_METHOD(saveCalibMethods, "save_calibration_methods"),
        HH_METHOD(uploadCalibSpect, "upload_calibration_spectrum"),
        HH_METHOD(downloadCalibSpect, "download_calibration_spectrum"),
        HH_METHOD(saveCalibSpect, "save_calibration_spect"),
        HH_METHOD(startIdent, "start_ident_acc_spectrum"),
        HH_METHOD(stopIdent, "stop_ident_acc_spectrum"),
        HH_METHOD(startAssay, "start_assay_acc_spectrum"),
        HH_METHOD(stopAssay, "stop_assay_acc_spectrum"),
        HH_METHOD(requestAssayResult, "send_assay_results"),
        HH_METHOD(setLinearizationSpect, "set_linearization_spect"),
        HH_METHOD(linearizate, "linearizate"),
        HH_METHOD(setLookupTable, "set_lookup_table"),
        HH_METHOD(sessionToMaintainer, "session_to_maintainer"),
        HH_METHOD(setHv, "set_hv"),
        HH_METHOD(writeLog, "write_log"),
        HH_METHOD(assayCalculation, "assay_calculation"),
        HH_METHOD(identifyCalculation, "identify_calculation"),
        HH_METHOD(setNuclideLibrary, "set_nuclide_library"),
        HH_METHOD(getNuclideLibrary, "get_nuclide_library"),
        HH_METHOD(initCalibMethods, "init_calib_methods"),
    };
}

// Concatenates the groups in argument order and keeps duplicates, so M28's list holds three
// methods that all send list_file. The elements of an initializer_list are const, so each group is
// copied into all rather than moved.
template <typename P> std::vector<Method<P>> joined(std::initializer_list<std::vector<Method<P>>> parts)
{
    std::vector<Method<P>> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace handheld_test
