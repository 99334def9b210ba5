/*
 * Runs one identification job. The constructor copies the spectrum. doIdentify searches it for
 * peaks, picks a library with chooseLibrary and passes both to identify. It then reports the
 * record, the library's name and any reason a user file was refused. The built-in library is
 * wrapped without copying, so its bytes stay valid for the program's life.
 */
#include "analysis/identify_module.h"

#include "analysis/defnuclibu.h"
#include "analysis/nuclib.h"

#include <QDebug>
#include <QFile>

#include <cstring>

namespace {

const float kCalibration[3] = {0.0f, 3.0f, 0.0f}; // a0, a1, a2
// The peak array holds no more peaks than identify keeps, so none are cut there.
constexpr int kPeakCapacity = IDENT_MAX_PEAKS;
constexpr float kSearchArgument = 220.0f;
// Level 0 never blocks the unidentified entry under IDENT_LIMIT_UNIDENTIFIED, which rejects only
// levels strictly between 0 and 150.
constexpr float kLevel = 0.0f;

} // namespace

IdentifyModule::IdentifyModule(const int *counts, float fwhm, int useUserLib, QString libPath,
                               QObject *parent)
    : QObject(parent), m_fwhm(fwhm), m_useUserLib(useUserLib), m_libPath(std::move(libPath))
{
    // Reads exactly kChannels ints, so the caller's array must hold at least that many.
    std::memcpy(m_counts, counts, sizeof m_counts);
}

IdentifyModule::~IdentifyModule() = default;

QByteArray IdentifyModule::chooseLibrary(int useUserLib, const QString &path,
                                         bool *usedUserLibrary, QString *notUsed)
{
    if (usedUserLibrary)
        *usedUserLibrary = false;
    if (notUsed)
        notUsed->clear();
    // fromRawData points into the static array, which outlives every QByteArray returned from it.
    const QByteArray builtIn = QByteArray::fromRawData(
        reinterpret_cast<const char *>(def_nuclide_lib_u.data()), int(def_nuclide_lib_u.size()));
    if (!useUserLib)
        return builtIn;
    QString why;
    QByteArray bytes;
    QFile file(path);
    // Each refusal sets why, and any non-empty why falls back to the built-in library below.
    if (path.isEmpty()) {
        why = "no user identify library file is chosen";
    } else if (!file.open(QIODevice::ReadOnly)) {
        why = QString("the user identify library %1 cannot be opened (%2)").arg(path, file.errorString());
    } else {
        bytes = file.read(kUserLibraryLimit);
        if (!nuclib_check_library(reinterpret_cast<const unsigned char *>(bytes.constData()),
                                  bytes.size()))
            why = QString("the user identify library %1 is not a valid library within its first %2 bytes")
                      .arg(path)
                      .arg(kUserLibraryLimit);
    }
    if (!why.isEmpty()) {
        qWarning().noquote() << "Using the built-in nuclide library:" << why;
        if (notUsed)
            *notUsed = why;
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
    // found may be below capacity. When it is 0, identify returns -1 with a cleared record.
    const int found = ZR_search_peaks(m_counts, kChannels, kSearchArgument, m_fwhm, peaks,
                                      kPeakCapacity, kCalibration, 0.0f, 0);
    bool user = false;
    QString notUsed;
    const QByteArray library = chooseLibrary(m_useUserLib, m_libPath, &user, &notUsed);
    // The return value of identify is not used; the record alone is emitted, with nuclide_count 0
    // when identification failed.
    identify(peaks, found, reinterpret_cast<const unsigned char *>(library.constData()),
             library.size(), kLevel, &results, effi_nai3x3_steel, IDENT_LIMIT_UNIDENTIFIED);
    // The user path is named only when chooseLibrary actually took the file.
    emit resultsReady(results, user ? m_libPath : QString(kBuiltInName), notUsed);
}
