/*
 * Builds the Qt-side M34 device: the constructor registers the shared-pointer record types its
 * signals carry, bind hooks every event decoder of the table on the connection, and receiveData
 * turns each decoded payload into the matching signal. The pallet, hole and depth methods each
 * send one command, waiting for the answer, and return true only when it returns 0. Those with an
 * output pass it through answerInto, which writes the answer back whatever the result.
 */
#include "protocols/handheld/m34_protocol.h"

#include "protocols/handheld/handheld_requests.h"
#include "protocols/handheld/m34_comm.h"

#include <cstring>

namespace detail {
// Inside detail, the table's event rows expand into the decoder definitions that the header's
// HANDHELD_EVENT_DECLARE expansion declares.
#define MXX_EVENT_RECORD MXX_EVENT_RECORD_DEFINE
#define MXX_EVENT_SCALAR MXX_EVENT_SCALAR_DEFINE
#define MXX_EVENT_SPECTRUM MXX_EVENT_SPECTRUM_DEFINE
#include "protocols/handheld/m34_cmds.def"
} // namespace detail

M34Protocol::M34Protocol()
{
    handheld_register<M34_spectrum_data>("std::tr1::shared_ptr<M34_spectrum_data>");
    handheld_register<M34_keyboard_data>("std::tr1::shared_ptr<M34_keyboard_data>");
    handheld_register<M34_total_data>("std::tr1::shared_ptr<M34_total_data>");
    handheld_register<M34_pulse_data>("std::tr1::shared_ptr<M34_pulse_data>");
    handheld_register<M34_status>("std::tr1::shared_ptr<M34_status>");
    handheld_register<M34_progress_indication>("std::tr1::shared_ptr<M34_progress_indication>");
    handheld_register<M34_connman_data>("std::tr1::shared_ptr<M34_connman_data>");
    handheld_register<M34_assay_results>("std::tr1::shared_ptr<M34_assay_results>");
    handheld_register<M34_identify_results>("std::tr1::shared_ptr<M34_identify_results>");
    handheld_register<M34_message_event>("std::tr1::shared_ptr<M34_message_event>");
    Spectrum::registerMetaTypes();
}

void M34Protocol::bind(int handle, QThread *)
{
    // The thread argument is not passed on; Protocol is always bound with nullptr.
    Protocol::bind(handle, nullptr);
// With all three event macros set to MXX_EVENT_ANY_HOOK, including the table again yields one hook
// per event row.
#define MXX_EVENT_RECORD MXX_EVENT_ANY_HOOK
#define MXX_EVENT_SCALAR MXX_EVENT_ANY_HOOK
#define MXX_EVENT_SPECTRUM MXX_EVENT_ANY_HOOK
#include "protocols/handheld/m34_cmds.def"
}

bool M34Protocol::receiveData(QVariant &data)
{
    M34Protocol &p = *this;
    // The lambda's index is the name's position in this list, so index 3, cs_stab_results, falls
    // to the default case; scalar events are checked before any record.
    if (member_scalar(data, {"alarms", "gamma_20hz", "light_sensor", "cs_stab_results"}, [&](int i, int v) {
            switch (i) {
            case 0: emit p.alarmData(v); break;
            case 1: emit p.total20HzData(v); break;
            case 2: emit p.lightSensorMonoData(v); break;
            default: emit p.csStabResultsData(v); break;
            }
        }))
        return true;
    if (member_take<M34_total_data>(data, [&](auto r) { emit p.totalData(r); }))
        return true;
    if (member_take<Spectrum>(data, [&](auto s) { handheld_emit_spectrum(p, s); }))
        return true;
    // Assay results have no on-the-fly kind here: every one is plain.
    return member_take<M34_keyboard_data>(data, [&](auto r) { emit p.keyboardData(r); }) ||
           member_take<M34_pulse_data>(data, [&](auto r) { emit p.pulseData(r); }) ||
           member_take<M34_status>(data, [&](auto r) { emit p.statusData(r); }) ||
           member_take<M34_progress_indication>(data, [&](auto r) { emit p.progressData(r); }) ||
           member_take<M34_message_event>(data, [&](auto r) { emit p.messageData(r); }) ||
           member_take<M34_assay_results>(data, [&](auto r) { emit p.assayResultsData(r); }) ||
           member_take<M34_identify_results>(data, [&](auto r) { emit p.identifyResultsData(r); }) ||
           member_take<M34_connman_data>(data, [&](auto r) { emit p.connmanData(r); });
}

namespace {

// A 4-byte answer into an optional output, starting from what it holds.
template <typename T, typename Out> bool answerInto(int rc, const T &answer, Out *out)
{
    // out is written whatever rc is; callers seed the reply from *out so that, if the command
    // leaves the reply untouched, *out ends as it began.
    if (out)
        *out = answer;
    return rc == 0;
}

} // namespace

bool M34Protocol::savePallet(M34_pallet_entry *pallet, int *answer) const
{
    // With no answer pointer the reply starts at 0 and is dropped after the call.
    le_i32 reply = handheld_i32(answer ? *answer : 0);
    return answerInto(M34_save_pallet(handle(), pallet, &reply, 1), reply, answer);
}

bool M34Protocol::currentPalletId(int *pallet) const
{
    le_i32 reply = handheld_i32(pallet ? *pallet : 0);
    return answerInto(M34_current_pallet_id(handle(), &reply, 1), reply, pallet);
}

bool M34Protocol::setCurrentHole(int first, int second, float depth) const
{
    M34_current_hole request;
    // Zeroed so every byte not set below goes out as 0.
    std::memset(&request, 0, sizeof request);
    request.first = first;
    request.second = second;
    request.depth = depth;
    return M34_set_current_hole(handle(), &request, 1) == 0;
}

bool M34Protocol::setAssayDepth(float depth) const
{
    le_f32 request;
    // The request is the 4-byte float alone.
    request = depth;
    return M34_set_assay_depth(handle(), &request, 1) == 0;
}

// state is passed straight through and receives whatever the command writes; true only on 0.
bool M34Protocol::getHoleState(M34_hole_state *state) const { return M34_get_hole_state(handle(), state, 1) == 0; }

bool M34Protocol::getLastUnfinishedPallet(M34_pallet_entry *pallet) const
{
    return M34_get_last_unfinished_pallet(handle(), pallet, 1) == 0;
}

bool M34Protocol::getCurrentPalettlDepth(float *depth) const
{
    le_f32 reply;
    // Seeded from *depth, or 0.0 when depth is null, and copied back by answerInto.
    reply = depth ? *depth : 0.0f;
    return answerInto(M34_get_current_pallet_depth(handle(), &reply, 1), reply, depth);
}

bool M34Protocol::recreateDatabase() const { return M34_recreate_database(handle(), 1) == 0; }

bool M34Protocol::getCurrentPalletHoleStatus(int first, int second, int *status) const
{
    M34_pallet_hole_query query;
    // Zeroed so bytes other than the two inputs go out as 0.
    std::memset(&query, 0, sizeof query);
    query.first = first;
    query.second = second;
    // A failed command leaves the request in the buffer, so the status reads 0.
    return answerInto(M34_get_current_pallet_hole(handle(), &query, 1), query.status, status);
}
