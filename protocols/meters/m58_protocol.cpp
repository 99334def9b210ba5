/*
 * Binds the M58 instrument to a connection handle and relays its decoded records to Qt. The
 * constructor registers the four shared-pointer record types under both spellings, so QVariant
 * payloads and queued signal arguments can carry them. bind() runs the base binding and then
 * installs one hook for each event listed in m58_cmds.def. receiveData() turns each posted payload
 * back into the matching typed signal. Each command method calls one M58_ function on the bound
 * handle and reports success only when it returns 0, so bind() has to run first.
 */
#include "protocols/meters/m58_protocol.h"

#include "mxx/mxx_event_gen.h"
#include "protocols/meters/m58_comm.h"

namespace detail {
// Expands the table's event records with MXX_EVENT_RECORD_DEFINE inside detail. bind() expands the
// same table again with MXX_EVENT_ANY_HOOK, so the handlers and their hooks follow one list of
// events.
#define MXX_EVENT_RECORD MXX_EVENT_RECORD_DEFINE
#include "protocols/meters/m58_cmds.def"
} // namespace detail

namespace {

// Under the name of the class's signals and the older spelling.
template <typename T> void registerPointer(const char *name, const char *older)
{
    // Both names register the same type, so a lookup under either spelling resolves to it.
    qRegisterMetaType<std::shared_ptr<T>>(name);
    qRegisterMetaType<std::shared_ptr<T>>(older);
}

// Emits the signal only when the payload converts to shared_ptr<T>. The bool result lets
// receiveData chain the record types with || and stop at the first match.
template <typename T> bool emitIf(QVariant &data, M58Protocol *self, void (M58Protocol::*signal)(std::shared_ptr<T>))
{
    if (!data.canConvert<std::shared_ptr<T>>())
        return false;
    emit(self->*signal)(data.value<std::shared_ptr<T>>());
    return true;
}

} // namespace

M58Protocol::M58Protocol()
{
    registerPointer<M58_status>("std::shared_ptr<M58_status>", "std::tr1::shared_ptr<M58_status>");
    registerPointer<M58_spectra>("std::shared_ptr<M58_spectra>", "std::tr1::shared_ptr<M58_spectra>");
    registerPointer<M58_spectrum>("std::shared_ptr<M58_spectrum>", "std::tr1::shared_ptr<M58_spectrum>");
    registerPointer<M58_identify_results>("std::shared_ptr<M58_identify_results>",
                                          "std::tr1::shared_ptr<M58_identify_results>");
}

void M58Protocol::bind(int handle, QThread *)
{
    // The thread argument is dropped and the base gets nullptr. The hooks are installed only after
    // the base binding, so they see the bound handle.
    Protocol::bind(handle, nullptr);
#define MXX_EVENT_RECORD MXX_EVENT_ANY_HOOK
#include "protocols/meters/m58_cmds.def"
}

bool M58Protocol::receiveData(QVariant &data)
{
    // Tried in this order, and || stops at the first type that converts, so one payload raises at
    // most one signal.
    emitIf(data, this, &M58Protocol::statusData) || emitIf(data, this, &M58Protocol::spectraData) ||
        emitIf(data, this, &M58Protocol::spectrumData) || emitIf(data, this, &M58Protocol::identifyResultsData);
    return false;
}

// Each command passes 1 as its last argument and counts only a 0 return as success.
bool M58Protocol::setParams(M58_params &params) const { return M58_set_params(handle(), &params, 1) == 0; }
bool M58Protocol::getParams(M58_params &params) const { return M58_get_params(handle(), &params, 1) == 0; }
bool M58Protocol::getStatus(M58_status &status) const { return M58_get_status(handle(), &status, 1) == 0; }
bool M58Protocol::shutdown() const { return M58_shutdown(handle(), 1) == 0; }
bool M58Protocol::getVersions(M58_versions &versions) const { return M58_get_versions(handle(), &versions, 1) == 0; }
bool M58Protocol::getMemoryUsage(M58_memory_usage &usage) const
{
    return M58_get_memory_usage(handle(), &usage, 1) == 0;
}

bool M58Protocol::deleteRecord(int first, int second, int third, int fourth) const
{
    M58_delete_request request;
    request.first = first;
    request.second = second;
    // The casts keep the low 16 bits, so a third of 70000 goes out as 4464.
    request.third = uint16_t(third);
    request.fourth = uint16_t(fourth);
    return M58_delete_record(handle(), &request, 1) == 0;
}

bool M58Protocol::txBuffDownload(int a, unsigned b, int c, int d, int e, int f, int *out1, int *out2, int *out3,
                                 char *buf, int capacity, int *total) const
{
    // Hands every argument straight to M58_tx_buff_download on the bound handle; only a 0 result
    // gives true.
    return M58_tx_buff_download(handle(), a, b, c, d, e, f, out1, out2, out3, buf, capacity, total) == 0;
}
