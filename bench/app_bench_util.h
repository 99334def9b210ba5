#pragma once
// What the application benchmarks share: a QApplication on the offscreen
// platform with its settings in a throwaway folder, the resident memory, a
// map under the simulated unit's track, records made like the emulator's and
// prompts that answer the folder dialog.
#include "tests/emulator/unit_sim.h"
#include "ui/prompts.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <memory>
#include <unistd.h>

namespace bench_app {

inline QTemporaryDir &home()
{
    static QTemporaryDir dir;
    return dir;
}

inline void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

inline QApplication &app(const char *program)
{
    static int argc = 1;
    static char name[64];
    static char *argv[] = {name, nullptr};
    std::snprintf(name, sizeof name, "%s", program);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_CONFIG_HOME", home().filePath("config").toUtf8());
    qInstallMessageHandler(quiet); // the per-record sound trace
    // Never destroyed: at exit Qt's own globals (the SQL connection list of
    // the first-response cache) are gone before a static application would be.
    static QApplication *a = new QApplication(argc, argv);
    QDir::setCurrent(home().path());
    return *a;
}

inline double residentMiB()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A 1000 x 1000 map, 1 m pixels, on a transverse Mercator centred on the
// simulated unit's track (a 300 m circle): map pixel (500, 500) is the centre.
inline QString makeMap(const QString &folder)
{
    const QString png = folder + "/map.png";
    QImage img(1000, 1000, QImage::Format_RGB32);
    img.fill(QColor(226, 222, 205));
    img.save(png);
    auto write = [&](const QString &name, const QByteArray &text) {
        QFile f(folder + "/" + name);
        if (f.open(QIODevice::WriteOnly))
            f.write(text);
    };
    write("map.pgw", "1\n0\n0\n-1\n-500\n500\n");
    write("map.ppr", "+proj=tmerc +lat_0=48.1486 +lon_0=17.1077 +k=1 +x_0=0 +y_0=0 +ellps=WGS84 "
                     "+units=m +no_defs\n");
    return png;
}

// Fresh settings showing the map made in `folder`, with 6-pixel track dots.
inline void useMap(const QString &folder)
{
    QSettings s;
    s.clear();
    s.setValue("MapPath", makeMap(folder));
    s.setValue("TrackR", 6.0);
}

// The folder dialog answers with the folder; every message is dropped.
class Answers : public Prompts
{
public:
    QString folder;
    QString existingDirectory(QWidget *, const QString &, const QString &,
                              QFileDialog::Options) override
    {
        return folder;
    }
    void critical(QWidget *, const QString &, const QString &) override {}
    void warning(QWidget *, const QString &, const QString &) override {}
    void information(QWidget *, const QString &, const QString &) override {}
};

// The emulator's simulation with logging on, one record a second of unit time.
struct Source {
    emu::UnitSim sim{7, 1000, true};
    std::time_t start = 1700000000;
    int made = 0;
    Source() { sim.logging = true; }
    std::shared_ptr<M40_spect16d> next()
    {
        auto r = std::make_shared<M40_spect16d>();
        sim.next_record(*r, start + made, double(made), double(made));
        ++made;
        return r;
    }
};

inline void settle()
{
    // The queued replots run in the first pass, the paints they post in the next.
    QApplication::processEvents();
    QApplication::processEvents();
}

} // namespace bench_app
