// What each protocol class of the file and MCA instruments declares of its
// own to the meta-object system, in order: listeners connect by these names.
#include "protocols/files/m20_protocol.h"
#include "protocols/files/m21_protocol.h"
#include "protocols/files/m22_protocol.h"
#include "protocols/files/m23_protocol.h"
#include "protocols/files/m24_protocol.h"
#include "protocols/files/m26_async_handler.h"
#include "protocols/files/m26_protocol.h"
#include "protocols/files/m32_protocol.h"
#include "protocols/files/m48_protocol.h"

#include <QMetaMethod>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lists the signals and slots a class declares itself, in the order its meta-object holds them,
// each as "signal " or "slot " followed by its signature.
std::vector<std::string> ownMethods(const QMetaObject &mo)
{
    std::vector<std::string> out;
    // Indices below methodOffset() belong to base classes such as QObject, so inherited entries
    // like destroyed never appear in the list.
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
        const QMetaMethod m = mo.method(i);
        // Any method that is not a signal gets the "slot " label, invokable methods included; the
        // signature has no parameter names or spaces, as in "stabLogEntryRead(uint32_t,uint32_t)".
        out.push_back(std::string(m.methodType() == QMetaMethod::Signal ? "signal " : "slot ") +
                      m.methodSignature().constData());
    }
    return out;
}

} // namespace

// An empty expected list, as for M23Protocol and M32Protocol, means the class adds no methods of
// its own to the meta-object.
TEST(FilesMeta, OwnSignalsAndSlotsInOrder)
{
    using V = std::vector<std::string>;
    // Each case binds a reference to the class's static meta-object and pairs it with that class's
    // expected entries.
    struct Case {
        const char *what;
        const QMetaObject &mo;
        V methods;
    } cases[] = {
        {"M23Protocol", M23Protocol::staticMetaObject, {}},
        {"M26Protocol", M26Protocol::staticMetaObject,
         {"signal spectrumSecLin(std::shared_ptr<Spectrum>)", "signal spectrumSecRaw(std::shared_ptr<Spectrum>)",
          "signal spectrumStab(std::shared_ptr<Spectrum>)", "signal statusChanged(M26_status)",
          "signal stabEntryAdded(M26_stab_log_entry)", "signal stabLogEntry(M26_stab_log_entry)",
          "signal readStatus()", "signal stabLogEntryRead(uint32_t,uint32_t)", "slot receiveData(QVariant&)"}},
        {"M26AsyncHandler", detail::M26AsyncHandler::staticMetaObject,
         {"signal spectrumSecLin(std::shared_ptr<Spectrum>)", "signal spectrumSecRaw(std::shared_ptr<Spectrum>)",
          "signal spectrumStab(std::shared_ptr<Spectrum>)", "signal statusChanged(M26_status)",
          "signal stabEntryAdded(M26_stab_log_entry)", "signal stabLogEntry(M26_stab_log_entry)",
          "slot readStatus()", "slot stabLogRead(uint32_t,uint32_t)"}},
        {"M48Protocol", M48Protocol::staticMetaObject,
         {"signal probeConnectionChanged(bool)", "slot receiveData(QVariant&)"}},
        {"M32Protocol", M32Protocol::staticMetaObject, {}},
        {"M20Protocol", M20Protocol::staticMetaObject, {"signal spectrumData(std::shared_ptr<M20_live_meas_data>)"}},
        {"M21Protocol", M21Protocol::staticMetaObject, {"signal spectrumData(std::shared_ptr<M21_live_meas_data>)"}},
        {"M22Protocol", M22Protocol::staticMetaObject, {"signal spectrumData(std::shared_ptr<Spectrum>)"}},
        {"M24Protocol", M24Protocol::staticMetaObject,
         {"signal spectrumData(std::shared_ptr<M24_mca_spect>)", "slot receiveData(QVariant&)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The whole vectors are compared, so a missing, extra, renamed or reordered entry fails,
        // and the trace above names the class.
        EXPECT_EQ(ownMethods(c.mo), c.methods);
    }
}
