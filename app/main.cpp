// Velox Monitor: display scale, application identity and the main window.
#include "app/main_window.h"
#include "app/quit_signals.h"
#include "ui/prompts.h"

#include <QApplication>
#include <QResource>
#include <QStyleFactory>

#include <csignal>
#include <memory>
#include <stdexcept>

int main(int argc, char **argv)
{
    // First of all: a stop asked for from here on is taken once the event
    // loop runs, and one during the last teardown lets it finish, instead
    // of ending the program with nothing closed.
    QuitSignals::catchFromStart();
    // A write past a file-size limit (ulimit -f, a service's LimitFSIZE)
    // fails with EFBIG, which the cache waits out as a lack of room, instead
    // of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);

    // The scale takes effect through the environment, so it is read before
    // the application object exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    qputenv("QT_SCALE_FACTOR", MainWindow::scaleFactorText(MainWindow::storedScaleFactor()));

    QApplication app(argc, argv);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    // Before the window: what came meanwhile is read once the event loop
    // runs.
    QuitSignals quitSignals;

    QResource::registerResource("data/res.dat"); // optional; absent is fine
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    MainWindow::setApplicationIdentity();

    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>();
    } catch (const std::runtime_error &e) {
        // Without the communication library there is nothing to show.
        Prompts::current().critical(nullptr, "Error", QString::fromUtf8(e.what()));
        Prompts::untilAnswered();
        return 1;
    }
    QObject::connect(&quitSignals, &QuitSignals::received, window.get(), [&window](int signalNumber) {
        qDebug("signal %d: closing the window", signalNumber);
        window->closeUnattended();
    });
    window->show();
    // scripts/run demo: press Connect once the window is up, so the demo
    // shows the emulator's records without a click.
    if (qEnvironmentVariableIsSet("VELOX_DEMO_CONNECT"))
        QMetaObject::invokeMethod(window.get(), "OnBtnConnectClicked", Qt::QueuedConnection);
    const int result = app.exec();
    window.reset(); // before the application object
    return result;
}
