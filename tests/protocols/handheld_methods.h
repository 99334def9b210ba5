#pragma once
// The command methods that every handheld protocol class of the M30 design
// has, each with the command function it must call (written by hand from the
// method list). txBuffDownload and getLeds are tested on their own.

#include "analysis/spectrum.h"
#include "tests/mxx/golden_table.h"
#include "tests/protocols/handheld_event_support.h"
#include "tests/protocols/handheld_link.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace handheld_test {

#define HH_METHOD(method, function) Method<P>{#method, function, standIn(&P::method)}

template <typename P> std::vector<Method<P>> commonMethods()
{
    return {
        HH_METHOD(emulateKey, "emulate_key"),
        HH_METHOD(setLeds, "set_leds"),
        HH_METHOD(setParams, "set_params"),
        HH_METHOD(getParams, "get_params"),
        HH_METHOD(getStatus, "get_status"),
        HH_METHOD(powerOff, "power_off"),
        HH_METHOD(restart, "restart"),
        HH_METHOD(welcome, "welcome"),
        HH_METHOD(setupDisplay, "setup_display"),
        HH_METHOD(clearAccumulatedSpectrum, "clear_accumulated_spectrum"),
        HH_METHOD(startAccumulatedSpectrum, "start_accumulated_spectrum"),
        HH_METHOD(stopAccumulatedSpectrum, "stop_accumulated_spectrum"),
        HH_METHOD(storeAssay, "store_assay"),
        HH_METHOD(storeIdent, "store_ident"),
        HH_METHOD(setGuiSerial, "set_gui_serial"),
        HH_METHOD(getDateTime, "get_date_time"),
        HH_METHOD(setDateTime, "set_date_time"),
        HH_METHOD(getVersions, "get_versions"),
        HH_METHOD(setGpsPower, "set_gps_power"),
        HH_METHOD(getGpsPower, "get_gps_power"),
        HH_METHOD(recordSurvey, "record_survey"),
        HH_METHOD(reaquireBg, "reacquire_background"),
        HH_METHOD(confirmAlarms, "confirm_alarms"),
        HH_METHOD(startRecordAudio, "start_record_audio"),
        HH_METHOD(stopRecordAudio, "stop_record_audio"),
        HH_METHOD(playAudio, "play_audio"),
        HH_METHOD(stopAudio, "stop_audio"),
        HH_METHOD(setAdcParameter, "set_adc_param"),
        HH_METHOD(assignNote, "assign_note"),
        HH_METHOD(getMotionSensorData, "get_motion_sensor_data"),
        HH_METHOD(getEventFilter, "get_event_filter"),
        HH_METHOD(setEventFilter, "set_event_filter"),
        HH_METHOD(setInhibition, "set_inhibition"),
        HH_METHOD(getInhitibion, "get_inhibition"),
        HH_METHOD(wifiScan, "wifi_scan"),
        HH_METHOD(getWifiIpv4List, "get_wifi_ipv4_list"),
        HH_METHOD(getWifiIpv6List, "get_wifi_ipv6_list"),
        HH_METHOD(getUsbGadgetList, "get_usb_gadget_list"),
        HH_METHOD(connectWifi, "connect_wifi"),
        HH_METHOD(setWifi, "set_wifi"),
        HH_METHOD(setConnectCode, "set_connect_code"),
        HH_METHOD(setIpv4, "set_ipv4"),
        HH_METHOD(setIpv6, "set_ipv6"),
        HH_METHOD(setNameServers, "set_nameservers"),
        HH_METHOD(deleteRecord, "delete_record_id"),
        HH_METHOD(prepareNoteDB, "prepare_note_db"),
        HH_METHOD(saveCalibLog, "save_calib_log"),
        HH_METHOD(checkCalibDate, "check_calib_date"),
        HH_METHOD(getMemoryUsage, "get_memory_usage"),
        HH_METHOD(setDefaultParams, "set_default_params"),
        HH_METHOD(loadDefaultParams, "load_default_params"),
        HH_METHOD(loadGammaBackupParams, "load_gamma_backup_params"),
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
        HH_METHOD(setAutoconnect, "set_wifi_autoconnect"),
        HH_METHOD(removeWifi, "remove_wifi"),
        HH_METHOD(setNuclideLibrary, "set_nuclide_library"),
        HH_METHOD(getNuclideLibrary, "get_nuclide_library"),
        HH_METHOD(initCalibMethods, "init_calib_methods"),
        HH_METHOD(getExpandedStabSpect, "get_expanded_stab_spect"),
        HH_METHOD(setRemoteControl, "set_remote_control"),
        HH_METHOD(setAssayCoreDepth, "set_assay_core_depth"),
        HH_METHOD(setCoreInfo, "set_core_info"),
        HH_METHOD(getVirtualComponents, "get_virtual_components"),
        HH_METHOD(setVirtualComponents, "set_virtual_components"),
        HH_METHOD(updateCloudAssayId, "update_cloud_assay_id"),
        HH_METHOD(downloadJoblistFromCloud, "download_joblist_from_cloud"),
        HH_METHOD(deleteCloudRecords, "delete_cloud_records"),
        HH_METHOD(btInquiryStart, "bt_inquiry_start"),
        HH_METHOD(btInquiryStop, "bt_inquiry_stop"),
        HH_METHOD(btInquiryResults, "bt_inquiry_get_results"),
        HH_METHOD(btConnect, "bt_connect"),
    };
}

// Whether the class has getLeds (the members without indicators do not).
template <typename P, typename = void> struct HasGetLeds : std::false_type {};
template <typename P> struct HasGetLeds<P, std::void_t<decltype(&P::getLeds)>> : std::true_type {};

// Calls every method on the link's protocol with stand-in arguments: each
// returns true (saveCalibLog false: it says true when the device did not
// take the entry) and sends one frame of its function's id, with the
// request size and the time-out of the function's golden row. getLeds, where
// the class has it, sends nothing.
template <typename P, typename Golden>
void expectEveryMethodSendsItsCommand(HandheldLink<P> &link, const std::vector<Method<P>> &methods,
                                      const Golden &golden, const std::string &prefix)
{
    for (const Method<P> &m : methods) {
        SCOPED_TRACE(m.name);
        const mxx_test::GoldenRow *g = nullptr;
        for (const mxx_test::GoldenRow &row : golden)
            if (prefix + m.function == row.name)
                g = &row;
        ASSERT_NE(g, nullptr);
        link.setMark();
        StandIns args;
        EXPECT_EQ(m.call(*link.protocol, args), std::string(m.name) != "saveCalibLog");
        const auto rx = link.received(g->id);
        ASSERT_EQ(rx.size(), 1u);
        EXPECT_EQ(rx[0].size(), 2 * size_t(g->request));
        EXPECT_EQ(link.words(g->id), std::vector<unsigned>{unsigned(g->timeout_ms)});
    }
    if constexpr (HasGetLeds<P>::value) {
        link.setMark();
        EXPECT_FALSE(link.protocol->getLeds());
        EXPECT_TRUE(link.protocol->welcome()); // a later command, to know the link is quiet
        link.received(8401);
        EXPECT_TRUE(link.emu->received(8302, link.mark).empty());
    }
}

// With the emulator measuring (every event each tick, see the handheld
// personality), every one of the 21 signals fires; the values match what the
// personality sends. Assay is the model's assay-results record, Status its
// status record.
template <typename P, typename Assay, typename Status> void expectEmulatorEventsReachEverySignal(HandheldLink<P> &link)
{
    AllSignals emitted(link.protocol.get());
    const std::vector<std::string> every = {
        "spectrumData", "assaySpectrumData", "identSpectrumData", "csStabSpectrumData", "accumulatedSpectrumData",
        "bgCalibSpectrumData", "keyboardData", "totalData", "total20HzData", "pulseData", "statusData",
        "connmanData", "lightSensorMonoData", "alarmData", "progressData", "assayResultsData",
        "onflyAssayResultsData", "identifyResultsData", "csStabResultsData", "messageData", "btManagerData"};
    auto allFired = [&] {
        for (const std::string &s : every)
            if (emitted[s].count() == 0)
                return false;
        return true;
    };
    ASSERT_TRUE(velox_test::waitFor(allFired));
    link.device->disconnect();

    // Tick t sends kind (t - 1) % 6 + 1 with sequence t; channel i holds i + t.
    auto s = emitted["spectrumData"][0][0].template value<std::shared_ptr<Spectrum>>();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type(), 1u);
    EXPECT_EQ(s->data().size(), 1024);
    EXPECT_FLOAT_EQ(s->fwhmCs137(), 8.15f);
    EXPECT_EQ(s->data()[10], 10 + int(s->sequenceNumber()));
    EXPECT_EQ(s->clockTime(), 1000u * s->sequenceNumber());
    auto acc = emitted["accumulatedSpectrumData"][0][0].template value<std::shared_ptr<Spectrum>>();
    EXPECT_EQ(acc->type(), 2u);
    EXPECT_EQ((acc->sequenceNumber() - 1) % 6, 3u); // kind 4
    // The plain and the on-the-fly assay results of one tick carry one value,
    // the tick, as the alarms do.
    auto a = emitted["assayResultsData"][0][0].template value<std::shared_ptr<Assay>>();
    auto o = emitted["onflyAssayResultsData"][0][0].template value<std::shared_ptr<Assay>>();
    EXPECT_EQ(a->first.get(), o->first.get());
    EXPECT_LT(a->first.get(), 1000);
    EXPECT_EQ(emitted["alarmData"][0][0].toInt(), int(a->first.get()));
    auto st = emitted["statusData"][0][0].template value<std::shared_ptr<Status>>();
    EXPECT_EQ(st->bytes[1], uint8_t(13 + a->first.get()));
}

} // namespace handheld_test
