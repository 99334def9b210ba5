/*
 * Puts M28 on the Qt layer. The constructor registers the shared_ptr types its signals carry, and
 * bind hooks every event of the table once the base binding is made. receiveData routes each
 * decoded payload to one signal. The remaining methods each send one command, waiting for the
 * answer, and return true only when its result is 0; the small helpers cover commands that carry
 * or answer one i32.
 */
#include "protocols/handheld/m28_protocol.h"

#include "protocols/handheld/handheld_requests.h"
#include "protocols/handheld/m28_comm.h"

namespace detail {
// Inside detail, each event kind of the table expands to its decoder definition, matching the
// declarations of the header.
#define MXX_EVENT_RECORD MXX_EVENT_RECORD_DEFINE
#define MXX_EVENT_SCALAR MXX_EVENT_SCALAR_DEFINE
#define MXX_EVENT_SPECTRUM MXX_EVENT_SPECTRUM_DEFINE
#include "protocols/handheld/m28_cmds.def"
} // namespace detail

M28Protocol::M28Protocol()
{
    // Each record is registered under the string given here, so the shared_ptr types can travel in
    // the signals.
    handheld_register<M28_spectrum_data>("std::tr1::shared_ptr<M28_spectrum_data>");
    handheld_register<M28_keyboard_data>("std::tr1::shared_ptr<M28_keyboard_data>");
    handheld_register<M28_total_data>("std::tr1::shared_ptr<M28_total_data>");
    handheld_register<M28_pulse_data>("std::tr1::shared_ptr<M28_pulse_data>");
    handheld_register<M28_status>("std::tr1::shared_ptr<M28_status>");
    handheld_register<M28_progress_indication>("std::tr1::shared_ptr<M28_progress_indication>");
    handheld_register<M28_connman_data>("std::tr1::shared_ptr<M28_connman_data>");
    handheld_register<M28_cs_calib_data>("std::tr1::shared_ptr<M28_cs_calib_data>");
    handheld_register<QList<QStringList>>("std::tr1::shared_ptr<QList<QStringList> >");
    Spectrum::registerMetaTypes();
}

void M28Protocol::bind(int handle, QThread *)
{
    // The thread argument is dropped: the base bind always gets nullptr.
    Protocol::bind(handle, nullptr);
// Redefining the three event macros as hooks makes this second include of the table install one
// hook per event, after the base bind.
#define MXX_EVENT_RECORD MXX_EVENT_ANY_HOOK
#define MXX_EVENT_SCALAR MXX_EVENT_ANY_HOOK
#define MXX_EVENT_SPECTRUM MXX_EVENT_ANY_HOOK
#include "protocols/handheld/m28_cmds.def"
}

bool M28Protocol::receiveData(QVariant &data)
{
    M28Protocol &p = *this;
    // member_scalar matches the payload against these four names and passes the matching name's
    // index. For example, a light_sensor payload arrives as i = 2 and goes to lightSensorMonoData,
    // while index 3 falls to the default branch.
    if (member_scalar(data, {"alarms", "gamma_20hz", "light_sensor", "message"}, [&](int i, int v) {
            switch (i) {
            case 0: emit p.alarmData(v); break;
            case 1: emit p.total20HzData(v); break;
            case 2: emit p.lightSensorMonoData(v); break;
            default: emit p.messageData(v); break;
            }
        }))
        return true;
    auto spectrum = [&](const std::shared_ptr<Spectrum> &s) {
        // A null spectrum reads as type 0, so it emits nothing, like any type other than 1 or 2.
        const unsigned type = s ? s->type() : 0u;
        if (type == 1)
            emit p.spectrumData(s);
        else if (type == 2)
            emit p.accSpectrumData(s);
    };
    // The || chain stops at the first record type that takes the payload; the result is false only
    // when none does.
    return member_take<M28_total_data>(data, [&](auto r) { emit p.totalData(r); }) ||
           member_take<Spectrum>(data, spectrum) ||
           member_take<M28_keyboard_data>(data, [&](auto r) { emit p.keyboardData(r); }) ||
           member_take<M28_pulse_data>(data, [&](auto r) { emit p.pulseData(r); }) ||
           member_take<M28_status>(data, [&](auto r) { emit p.statusData(r); }) ||
           member_take<M28_progress_indication>(data, [&](auto r) { emit p.progressData(r); }) ||
           member_take<QList<QStringList>>(data, [&](auto r) { emit p.identResultsData(r); }) ||
           member_take<M28_connman_data>(data, [&](auto r) { emit p.connmanData(r); }) ||
           member_take<M28_cs_calib_data>(data, [&](auto r) { emit p.csCalibData(r); });
}

bool M28Protocol::startAccumulatedSpectrum(int first, int second) const
{
    // A failed parameter read inside the start still yields true if the start command itself
    // returns 0.
    return M28_start_accumulated(handle(), first, second, 1) == 0;
}
bool M28Protocol::getTime(M28_date_time &time) const { return M28_get_time(handle(), &time, 1) == 0; }
bool M28Protocol::setTime(M28_date_time &time) const { return M28_set_time(handle(), &time, 1) == 0; }
bool M28Protocol::getDate(M28_date_time &date) const { return M28_get_date(handle(), &date, 1) == 0; }
bool M28Protocol::setDate(M28_date_time &date) const { return M28_set_date(handle(), &date, 1) == 0; }

namespace {

// A command whose request is one i32.
bool sendI32(int (*fn)(int, const le_i32 *, int), int handle, int value)
{
    // handheld_i32 builds the little-endian request from the int.
    const le_i32 request = handheld_i32(value);
    return fn(handle, &request, 1) == 0;
}

// A command answering one i32 into an optional output (left as it was when
// the command failed).
template <typename... Request>
bool answerI32(int (*fn)(int, const Request *..., le_i32 *, int), int handle, const Request *...request, int *out)
{
    // Seeding the reply with *out is what leaves the output unchanged when the command writes
    // nothing into it.
    le_i32 reply = handheld_i32(out ? *out : 0);
    const int rc = fn(handle, request..., &reply, 1);
    if (out)
        *out = reply;
    return rc == 0;
}

} // namespace

bool M28Protocol::storeMeasurement(int value) const { return sendI32(M28_store_measurement, handle(), value); }
bool M28Protocol::identifyResults() const { return M28_get_identify_results(handle(), 1) == 0; }
bool M28Protocol::startCsCalibration() const { return M28_start_cs_calibration(handle(), 1) == 0; }
bool M28Protocol::stopCsCalibration() const { return M28_stop_cs_calibration(handle(), 1) == 0; }
bool M28Protocol::setStabilization(int on) const { return sendI32(M28_set_stabilization, handle(), on); }
bool M28Protocol::exportData(int value) const { return sendI32(M28_export_data, handle(), value); }
bool M28Protocol::storeMetadata(M28_ident_metadata_entry *entry) const
{
    return M28_store_metadata(handle(), entry, 1) == 0;
}
bool M28Protocol::modifyUser(M28_users_entry *user) const { return M28_modify_user(handle(), user, 1) == 0; }
bool M28Protocol::setLoggedUser(int user) const { return sendI32(M28_set_logged_user, handle(), user); }
// The empty argument list picks a command with no request, only the i32 answer.
bool M28Protocol::getLoggedUser(int *user) const { return answerI32<>(M28_get_logged_user, handle(), user); }
bool M28Protocol::checkMassStorage() const { return M28_check_mass_storage(handle(), 1) == 0; }
bool M28Protocol::formatMassStorage() const { return M28_format_mass_storage(handle(), 1) == 0; }
// The second argument picks the list, and the three list methods differ only in it.
bool M28Protocol::fwListFiles(M28_list_files *files) const { return M28_list_file(handle(), 0, files, 1) == 0; }
bool M28Protocol::paramsListFiles(M28_list_files *files) const { return M28_list_file(handle(), 1, files, 1) == 0; }
bool M28Protocol::nuclibListFiles(M28_list_files *files) const { return M28_list_file(handle(), 2, files, 1) == 0; }
bool M28Protocol::uploadParamsFromFile(QString name, int *answer) const
{
    // The same path as the nuclide upload below, differing only in the command sent.
    const auto request = handheld_text_of<64>(name);
    return answerI32<handheld_text<64>>(M28_upload_params_from_file, handle(), &request, answer);
}
bool M28Protocol::uploadNuclibFromFile(QString name, int *answer) const
{
    const auto request = handheld_text_of<64>(name);
    return answerI32<handheld_text<64>>(M28_upload_nuclib_from_file, handle(), &request, answer);
}
bool M28Protocol::removeDb() const { return M28_remove_db(handle(), 1) == 0; }
