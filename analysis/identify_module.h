#pragma once
// One nuclide identification of a 1024-channel spectrum off the GUI thread:
// peak search (0 keV offset, 3 keV per channel), the user library file or
// the built-in one, identification with the NaI efficiency model, and the
// result through resultsReady. The creator moves the object to a thread,
// connects the thread's started() to doIdentify() and releases both after
// the result.
#include "analysis/ident.h"

#include <QMetaType>
#include <QObject>
#include <QString>

Q_DECLARE_METATYPE(identify_results_t)

class IdentifyModule : public QObject
{
    Q_OBJECT

public:
    static constexpr int kChannels = 1024;
    // Bytes of a user library file that are read; the rest is ignored.
    static constexpr qint64 kUserLibraryLimit = 64000;

    // Copies kChannels counts from `counts`.
    IdentifyModule(const int *counts, float fwhm, int useUserLib, QString libPath,
                   QObject *parent = nullptr);
    ~IdentifyModule() override;

    // The library the job identifies against: the user file's bytes when the
    // flag is set and the file opens and holds a valid library, else the
    // built-in library. `usedUserLibrary` (may be null) tells which, and
    // `notUsed` (may be null) why a user library asked for was not taken
    // (empty when none was asked for or it was taken); the reason also goes
    // to the warning output.
    static QByteArray chooseLibrary(int useUserLib, const QString &path,
                                    bool *usedUserLibrary = nullptr, QString *notUsed = nullptr);
    // The name of the built-in library where a report names the library used.
    static constexpr const char *kBuiltInName = "built-in";

signals:
    // The result, the library used (the user file's path or kBuiltInName),
    // and why the user library asked for was not used (empty: no such case).
    void resultsReady(identify_results_t results, QString library, QString notUsed);

public slots:
    void doIdentify();

private:
    int m_counts[kChannels];
    float m_fwhm;
    int m_useUserLib;
    QString m_libPath;
};
