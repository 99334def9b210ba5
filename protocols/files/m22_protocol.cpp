/*
 * Wires M22 to the Qt layer. M22_build_spectrum turns the table's spectrum events into a Spectrum
 * inside a QVariant. receiveData checks that type and emits it as spectrumData. The command
 * methods forward to m22_comm with wait 1.
 */
#include "protocols/files/m22_protocol.h"

#include "mxx/mxx_event_gen.h"
#include "protocols/files/m22_comm.h"
#include "protocols/files/m22_spectrum.h"

#include <cstring>

QVariant M22_build_spectrum(const unsigned char *data, int size)
{
    // A shorter payload gives an empty QVariant, which receiveData refuses by its type check.
    if (size < int(sizeof(M22_mca_spect)))
        return QVariant();
    M22_mca_spect record;
    // Copied into a local record rather than cast, so the byte pointer's alignment does not
    // matter.
    std::memcpy(&record, data, sizeof record);
    QVector<int> counts(512, 0);
    for (int i = 0; i < 511; ++i)
        counts[i] = int(record.counts[i].get());
    std::shared_ptr<Spectrum> spectrum =
        std::make_shared<M22Spectrum>(counts, 0, 0, 0, 0, record.total1, record.total2, record.adc_num);
    return QVariant::fromValue(spectrum);
}

namespace detail {
// Expands the table's spectrum rows into event decoders.
#define MXX_EVENT_SPECTRUM MXX_EVENT_SPECTRUM_DEFINE
#include "protocols/files/m22_cmds.def"
} // namespace detail

M22Protocol::M22Protocol()
{
    // Spectrum::registerMetaTypes covers the types the spectrum variant carries; the record type
    // is then registered under both spellings.
    Spectrum::registerMetaTypes();
    qRegisterMetaType<std::shared_ptr<M22_mca_spect>>("std::shared_ptr<M22_mca_spect>");
    qRegisterMetaType<std::shared_ptr<M22_mca_spect>>("std::tr1::shared_ptr<M22_mca_spect>");
}

void M22Protocol::bind(int handle, QThread *)
{
    Protocol::bind(handle, nullptr);
#define MXX_EVENT_SPECTRUM MXX_EVENT_ANY_HOOK
#include "protocols/files/m22_cmds.def"
}

bool M22Protocol::receiveData(QVariant &data)
{
    if (data.userType() != qMetaTypeId<std::shared_ptr<Spectrum>>())
        return false;
    emit spectrumData(data.value<std::shared_ptr<Spectrum>>());
    return true;
}

// Flags 1 and 0 start and stop the measurement through the same command.
bool M22Protocol::startMeas() { return M22_set_measure_flags(handle(), 1, 1) == 0; }
bool M22Protocol::stopMeas() { return M22_set_measure_flags(handle(), 0, 1) == 0; }
bool M22Protocol::getStatus(M22_status &status) { return M22_get_status(handle(), &status, 1) == 0; }
bool M22Protocol::getParams(M22_params &params) { return M22_get_params(handle(), &params, 1) == 0; }
bool M22Protocol::setParams(M22_params params) { return M22_set_params(handle(), &params, 1) == 0; }
bool M22Protocol::getParamsMca(M22_params_mca &params) { return M22_get_mca_params(handle(), &params, 1) == 0; }
bool M22Protocol::setParamsMca(M22_params_mca params) { return M22_set_mca_params(handle(), &params, 1) == 0; }
bool M22Protocol::getMeasLogNumEntries(int &x, int &y)
{
    return M22_get_meas_log_num_entries(handle(), &x, &y, 1) == 0;
}
bool M22Protocol::getMeasLogEntry(int a, int b, M22_meas_entry &entry)
{
    return M22_get_meas_log_entry(handle(), a, b, &entry, 1) == 0;
}
bool M22Protocol::clearLogs(int which) { return M22_clear_logs(handle(), which, 1) == 0; }
bool M22Protocol::getWP(unsigned int &wp) { return M22_get_wp(handle(), &wp, 1) == 0; }
bool M22Protocol::setWP(unsigned int wp) { return M22_set_wp(handle(), wp, 1) == 0; }
// The argument is ignored and the text is fixed.
QString M22Protocol::getModelName(int) { return QStringLiteral("NC-58"); }
