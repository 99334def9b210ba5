#include "analysis/identify_module.h"

#include "analysis/defnuclibu.h"
#include "analysis/nuclib.h"

#include <QDebug>
#include <QFile>

#include <cstring>

namespace {

const float kCalibration[3] = {0.0f, 3.0f, 0.0f}; // a0, a1, a2
constexpr int kPeakCapacity = IDENT_MAX_PEAKS;
constexpr float kSearchArgument = 220.0f;
constexpr float kLevel = 0.0f;

} // namespace

IdentifyModule::IdentifyModule(const int *counts, float fwhm, int useUserLib, QString libPath,
                               QObject *parent)
    : QObject(parent), m_fwhm(fwhm), m_useUserLib(useUserLib), m_libPath(std::move(libPath))
{
    std::memcpy(m_counts, counts, sizeof m_counts);
}

IdentifyModule::~IdentifyModule() = default;

QByteArray IdentifyModule::chooseLibrary(int useUserLib, const QString &path,
                                         bool *usedUserLibrary)
{
    if (usedUserLibrary)
        *usedUserLibrary = false;
    const QByteArray builtIn = QByteArray::fromRawData(
        reinterpret_cast<const char *>(def_nuclide_lib_u.data()), int(def_nuclide_lib_u.size()));
    if (!useUserLib)
        return builtIn;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << QString("Nuclide library %1 cannot be opened (%2); using the "
                                        "built-in library")
                                    .arg(path, file.errorString());
        return builtIn;
    }
    const QByteArray bytes = file.read(kUserLibraryLimit);
    if (!nuclib_check_library(reinterpret_cast<const unsigned char *>(bytes.constData()),
                              bytes.size())) {
        qWarning().noquote()
            << QString("Nuclide library %1 is not a valid library within its first %2 bytes; "
                       "using the built-in library")
                   .arg(path)
                   .arg(kUserLibraryLimit);
        return builtIn;
    }
    if (usedUserLibrary)
        *usedUserLibrary = true;
    return bytes;
}

void IdentifyModule::doIdentify()
{
    identify_results_t results;
    std::memset(&results, 0, sizeof results);
    peak_t peaks[kPeakCapacity];
    std::memset(peaks, 0, sizeof peaks);
    const int found = ZR_search_peaks(m_counts, kChannels, kSearchArgument, m_fwhm, peaks,
                                      kPeakCapacity, kCalibration, 0.0f, 0);
    const QByteArray library = chooseLibrary(m_useUserLib, m_libPath);
    identify(peaks, found, reinterpret_cast<const unsigned char *>(library.constData()),
             library.size(), kLevel, &results, effi_nai3x3_steel, IDENT_LIMIT_UNIDENTIFIED);
    emit resultsReady(results);
}
