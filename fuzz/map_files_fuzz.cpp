// The map's world file and projection file: numbers and a PROJ definition
// from a file beside the map image. Input: the two files' contents, cut by
// 0xff 0x00 0xff. The view then converts positions both ways and adds a
// track point; nothing may crash whatever the files hold.
#include "app/map_view.h"
#include "ui/prompts.h"

#include "fuzz_files.h"

#include <QApplication>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// Prompts would block in a modal loop; the target only counts them.
class SilentPrompts : public Prompts
{
public:
    void errorMessage(const QString &) override {}
    void critical(QWidget *, const QString &, const QString &) override {}
    void warning(QWidget *, const QString &, const QString &) override {}
    void information(QWidget *, const QString &, const QString &) override {}
};

struct World {
    World()
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Settings go to the private folder, never to the real home.
        qputenv("XDG_CONFIG_HOME", fuzz_files::folder().path().toLocal8Bit());
        static int argc = 1;
        static char name[] = "fuzz_map_files";
        static char *argv[] = {name, nullptr};
        app.reset(new QApplication(argc, argv));
        Prompts::install(&prompts);
        // One view for all inputs: making one opens PROJ's database.
        view.reset(new TMapView);
    }
    SilentPrompts prompts;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<TMapView> view;
};

} // namespace

// The offscreen platform's screen objects outlive the application object.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libQt5Gui\nleak:libqoffscreen\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World world;
    const QList<QByteArray> files = fuzz_files::pieces(data, size, 2);
    TMapView &view = *world.view;
    view.clearTrack();
    view.loadCalFile(fuzz_files::write("map.pgw", files[0]));
    view.loadProjFile(fuzz_files::write("map.prj", files[1]));
    double x = 0, y = 0, latitude = 0, longitude = 0;
    view.convToProj(50.0876, 14.4212, &x, &y);
    view.convToWorld(100, 200, &latitude, &longitude);
    view.addTrackPoint(50.0876, 14.4212, 310, 95);
    view.gpsSetCoords(1, 50.0877, 14.4213);
    return 0;
}
