// Main window against the instrument emulator: the connection states, their
// texts and buttons, and what is read from the device at connection.
#include "app/main_window.h"

#include "app/first_response_link.h"
#include "data/first_response.h"
#include "export_fixture.h"
#include "mxx/m17_comm.h"
#include "mxx/m40_comm.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_device.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/test_support.h"
#include "ui_main_window.h"

#include <QDir>
#include <qcustomplot.h>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using velox_test::EmulatorProcess;
using velox_test::waitFor;

namespace {

class MainWindowLink : public app_test::WorkFolderTest
{
protected:
    void SetUp() override
    {
        WorkFolderTest::SetUp();
        if (HasFatalFailure())
            return;
        window = std::make_unique<MainWindow>();
        ui = window->form();
    }
    void TearDown() override
    {
        window.reset();
        WorkFolderTest::TearDown();
    }

    std::unique_ptr<EmulatorProcess> emulator(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--tcp", "0"});
        auto emu = std::make_unique<EmulatorProcess>(args);
        EXPECT_TRUE(emu->ok());
        return emu;
    }
    static QString address(int port) { return QString("NETW/127.0.0.1/%1/3000").arg(port); }

    // Connects and waits until the attempt has an outcome.
    void connectTo(const QString &connection)
    {
        window->setConnectionString(connection);
        ui->btnConnect->click();
        ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() != 3; },
                            std::chrono::seconds(30)));
    }

    void expectState(const char *status, const char *style)
    {
        EXPECT_EQ(ui->lblStatus->text(), status);
        EXPECT_EQ(ui->lblStatus->styleSheet(), style);
    }

    void expectLinkDown(const char *status) { app_test::expectLinkDown(*window, status); }

    QString doseRateLabel() const
    {
        return window->findChild<QCustomPlot *>("graphDR")->yAxis->label();
    }

    std::unique_ptr<MainWindow> window;
    Ui_MainWindow *ui = nullptr;
};

TEST_F(MainWindowLink, UnitIsConnectedAndDisconnectedByTheUser)
{
    auto emu = emulator({"--model", "unit", "--stopped"});
    window->setConnectionString(address(emu->port()));
    ui->btnConnect->click();
    EXPECT_EQ(window->connectionStateValue(), 3);
    expectState("Connecting...", "color:yellow");
    // One attempt at a time: the button waits, and a second request while
    // connecting is ignored rather than reported as an error.
    EXPECT_FALSE(ui->btnConnect->isEnabled());
    window->OnBtnConnectClicked();
    EXPECT_TRUE(prompts.criticals.isEmpty());

    ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() == 1; },
                        std::chrono::seconds(30)));
    expectState("Connected", "color:rgb(96,192,247)");
    EXPECT_FALSE(window->radioModemValue());
    EXPECT_FALSE(ui->btnConnect->isVisibleTo(window.get()));
    EXPECT_TRUE(ui->btnDisconnect->isVisibleTo(window.get()));
    for (QPushButton *b : {ui->btnLogging, ui->btnAcqBg, ui->btnDownload, ui->btnParams, ui->btnAssay})
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_TRUE(prompts.criticals.isEmpty());
    window->show();
    app_test::saveScreenshot(window.get(), "main_window_connected");

    ui->btnDisconnect->click();
    ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() == 0; }));
    expectLinkDown("Disconnected");

    // And again: the device object takes a new connection.
    connectTo(address(emu->port()));
    EXPECT_EQ(window->connectionStateValue(), 1);
}

TEST_F(MainWindowLink, UnitsDoseRateUnitLabelsTheDoseRateAxis)
{
    auto emu = emulator({"--model", "unit", "--stopped"});
    connectTo(address(emu->port()));
    ASSERT_EQ(window->connectionStateValue(), 1);
    EXPECT_EQ(doseRateLabel(), "dose rate[nGy/hr]");
    EXPECT_EQ(window->doseRateUnitValue(), 0);
    EXPECT_EQ(emu->received(8201).size(), 1u) << "the parameters were read once";

    // Switch the unit to nSv/h and connect again.
    M40_params params;
    std::memset(&params, 0, sizeof params);
    ASSERT_EQ(M40_get_params(window->deviceObject()->connId(), &params, 1), 0);
    params.dr_dose_units = 1;
    ASSERT_EQ(M40_set_params(window->deviceObject()->connId(), &params, 1), 0);
    ui->btnDisconnect->click();
    ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() == 0; }));
    connectTo(address(emu->port()));
    ASSERT_EQ(window->connectionStateValue(), 1);
    EXPECT_EQ(doseRateLabel(), "dose rate[nSv/hr]");
    EXPECT_EQ(window->doseRateUnitValue(), 1);
}

TEST_F(MainWindowLink, UnansweredParameterReadStillConnects)
{
    // The unit never answers the parameter request: the read ends with its
    // time-out and tries, and the connection goes on with unit 0.
    auto emu = emulator({"--model", "unit", "--stopped", "--fault", "silent:8201"});
    connectTo(address(emu->port()));
    ASSERT_EQ(window->connectionStateValue(), 1);
    EXPECT_EQ(doseRateLabel(), "dose rate[nGy/hr]");
    EXPECT_EQ(window->doseRateUnitValue(), 0);
    EXPECT_GE(emu->received(8201).size(), 1u);
}

// A unit connected directly gives its serial at connection, as the modem
// does: the upload asks for its records before any download, whatever
// serial an earlier device left in the settings.
TEST_F(MainWindowLink, UnitsSerialIsTakenAtConnection)
{
    for (const char *stored : {"", "B777"}) {
        SCOPED_TRACE(stored);
        window.reset();
        {
            QSettings s;
            s.setValue("FirstResponseMode", true);
            s.setValue("FirstResponseInterval", 600000);
            s.setValue("DeviceSerial", stored);
        }
        window = std::make_unique<MainWindow>();
        ui = window->form();
        ASSERT_EQ(window->firstResponseLink()->cache()->deviceSerial(), stored);
        auto emu = emulator({"--model", "unit", "--serial-number", "4321", "--stopped"});
        connectTo(address(emu->port()));
        ASSERT_EQ(window->connectionStateValue(), 1);
        EXPECT_FALSE(window->radioModemValue());
        EXPECT_EQ(window->firstResponseLink()->deviceSerial(), "4321");
        EXPECT_EQ(window->firstResponseLink()->cache()->deviceSerial(), "4321");
    }
}

TEST_F(MainWindowLink, ModemIsConnectedAndItsSerialRead)
{
    auto emu = emulator({"--model", "modem", "--serial-number", "4321", "--stopped"});
    connectTo(address(emu->port()));
    ASSERT_EQ(window->connectionStateValue(), 1);
    expectState("Connected", "color:rgb(96,192,247)");
    EXPECT_TRUE(window->radioModemValue());
    EXPECT_EQ(window->firstResponseLink()->deviceSerial(), "4321");
    EXPECT_TRUE(ui->btnLogging->isEnabled());
    EXPECT_TRUE(ui->btnAcqBg->isEnabled());
    EXPECT_FALSE(ui->btnDownload->isEnabled());
    EXPECT_FALSE(ui->btnParams->isEnabled());
    EXPECT_TRUE(emu->received(8201).empty()) << "no unit parameters through the modem";
    EXPECT_EQ(doseRateLabel(), "dose rate [nGy/hr]") << "the modem leaves the axis alone";

    // Kept with the settings.
    window->close();
    EXPECT_EQ(QSettings().value("DeviceSerial").toString(), "4321");
}

TEST_F(MainWindowLink, ShortModemSerialIsAskedForABoundedNumberOfTimes)
{
    // Every serial reply is four bytes short: identification still sees the
    // modem's letter, the serial stays short and the connection goes on. A
    // text reply may be shorter than its field, so each attempt's reply is
    // taken at once.
    auto emu = emulator({"--model", "modem", "--stopped", "--fault", "size:8007:0:-4"});
    connectTo(address(emu->port()));
    ASSERT_EQ(window->connectionStateValue(), 1);
    EXPECT_TRUE(window->radioModemValue());
    EXPECT_TRUE(window->firstResponseLink()->deviceSerial().size() < 4);
    // Each attempt is one command, answered on its first try.
    const size_t identification = 1;
    EXPECT_EQ(MXX_get_cmd_num_try(window->deviceObject()->connId()), 3);
    EXPECT_EQ(emu->received(8007).size(), identification + FirstResponseLink::kSerialAttempts);
}

TEST_F(MainWindowLink, OtherInstrumentConnectsWithTheServiceSetOnly)
{
    // A handheld spectrometer (serial letter C): neither unit nor modem.
    auto emu = emulator({"--model", "unit", "--serial-letter", "C", "--stopped"});
    connectTo(address(emu->port()));
    ASSERT_EQ(window->connectionStateValue(), 1);
    EXPECT_FALSE(MXX_is_unit_type(window->deviceObject()->type()));
    EXPECT_FALSE(MXX_is_modem_type(window->deviceObject()->type()));
    EXPECT_FALSE(window->radioModemValue());
    EXPECT_TRUE(emu->received(8201).empty());
    EXPECT_EQ(window->doseRateUnitValue(), 0);

    // A unit action closes the link on purpose, after telling why: no error.
    ui->btnParams->setEnabled(true);
    ui->btnParams->click();
    EXPECT_EQ(prompts.criticals, QStringList({"Error|Incompatible device!"}));
    ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() == 0; }));
    expectLinkDown("Disconnected");
}

TEST_F(MainWindowLink, RefusedRequestShowsTheErrorBox)
{
    connectTo(QString()); // an empty connection string
    EXPECT_EQ(prompts.criticals, QStringList({"Error|Device connection create error!"}));
    EXPECT_EQ(window->connectionStateValue(), 2);
    expectState("Connection error!", "color:red");
    EXPECT_TRUE(ui->btnConnect->isVisibleTo(window.get()));
    EXPECT_TRUE(ui->btnConnect->isEnabled());
    EXPECT_FALSE(ui->btnAcqBg->isEnabled());
}

TEST_F(MainWindowLink, UnreachableDeviceGivesConnectionError)
{
    int port = 0;
    {
        auto emu = emulator({});
        port = emu->port();
    } // gone: nothing listens on the port any more
    connectTo(address(port));
    EXPECT_EQ(window->connectionStateValue(), 2);
    expectState("Connection error!", "color:red");
    EXPECT_TRUE(prompts.criticals.isEmpty());
    EXPECT_TRUE(ui->btnConnect->isEnabled());
}

// Something accepts the connection but no instrument answers (a serial
// server whose unit is off or out of reach, a wrong port): identification
// gives up, and the attempt ends as a connection error, not as a quiet
// "Disconnected".
TEST_F(MainWindowLink, AddressWhereNoInstrumentAnswersGivesConnectionError)
{
    int port = 0;
    const int fd = velox_test::bindLoopback(SOCK_STREAM, &port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::listen(fd, 4), 0); // the system accepts; nobody reads or answers
    connectTo(address(port));
    ::close(fd);
    EXPECT_EQ(window->connectionStateValue(), 2);
    expectState("Connection error!", "color:red");
    EXPECT_TRUE(prompts.criticals.isEmpty());
    EXPECT_TRUE(ui->btnConnect->isVisibleTo(window.get()));
    EXPECT_TRUE(ui->btnConnect->isEnabled());
    EXPECT_FALSE(ui->btnDisconnect->isVisibleTo(window.get()));
}

// A link that ends without the user's Disconnect is told apart from the
// user's own: the peer gone (the instrument's program ended) or the link
// dropped by the instrument.
TEST_F(MainWindowLink, PeerGoneShowsConnectionErrorAndKeepsTheModemFlag)
{
    auto emu = emulator({"--model", "modem", "--cadence-ms", "50"});
    connectTo(address(emu->port()));
    ASSERT_EQ(window->connectionStateValue(), 1);
    ASSERT_TRUE(waitFor([&] { return ui->lblModem->text() == "Online"; }));
    emu->stop();
    ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() != 1; }));
    EXPECT_EQ(window->connectionStateValue(), 2);
    expectLinkDown("Connection error!");
    EXPECT_TRUE(window->radioModemValue()) << "kept until the next connection";
    EXPECT_TRUE(prompts.criticals.isEmpty());

    // A new instrument connects as usual.
    auto unit = emulator({"--model", "unit", "--stopped"});
    connectTo(address(unit->port()));
    ASSERT_EQ(window->connectionStateValue(), 1);
    expectState("Connected", "color:rgb(96,192,247)");
    EXPECT_FALSE(window->radioModemValue());
}

TEST_F(MainWindowLink, DroppedLinkShowsConnectionErrorUsersDisconnectDoesNot)
{
    // The unit closes the link at the first model-revision request.
    auto emu = emulator({"--model", "unit", "--stopped", "--fault", "drop:8008:1"});
    auto dropNow = [&] {
        int revision = 0;
        M17_get_model_rev(window->deviceObject()->connId(), &revision, 1);
    };

    // The user's Disconnect first, so that the next link starts afresh.
    connectTo(address(emu->port()));
    ASSERT_EQ(window->connectionStateValue(), 1);
    ui->btnDisconnect->click();
    ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() != 1; }));
    EXPECT_EQ(window->connectionStateValue(), 0);
    expectLinkDown("Disconnected");

    connectTo(address(emu->port()));
    ASSERT_EQ(window->connectionStateValue(), 1);
    dropNow();
    ASSERT_FALSE(emu->waitLine("fault drop 8008").empty());
    ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() != 1; }));
    EXPECT_EQ(window->connectionStateValue(), 2);
    expectLinkDown("Connection error!");

    // Connecting again works, and the user's Disconnect still reads as such.
    connectTo(address(emu->port()));
    ASSERT_EQ(window->connectionStateValue(), 1);
    expectState("Connected", "color:rgb(96,192,247)");
    EXPECT_TRUE(ui->btnParams->isEnabled());
    ui->btnDisconnect->click();
    ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() != 1; }));
    EXPECT_EQ(window->connectionStateValue(), 0);
    expectLinkDown("Disconnected");
    EXPECT_TRUE(prompts.criticals.isEmpty());
}

} // namespace

namespace {

// The window keeps its size and its panels their places through every
// connection state, so a dropped link does not make the window jump.
TEST_F(MainWindowLink, LayoutStaysPutWhenTheLinkComesAndGoes)
{
    window->show();
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
    QCoreApplication::processEvents();
    struct Shape {
        QSize window;
        QRect status, modem, graphs, map;
        std::string text() const
        {
            auto r = [](const QRect &q) {
                return QString("%1,%2 %3x%4").arg(q.x()).arg(q.y()).arg(q.width()).arg(q.height()).toStdString();
            };
            return QString("%1x%2").arg(window.width()).arg(window.height()).toStdString() + " status " + r(status) +
                   " modem " + r(modem) + " graphs " + r(graphs) + " map " + r(map);
        }
    };
    auto shape = [&] {
        QCoreApplication::processEvents();
        return Shape{window->size(), ui->lblStatus->geometry(), ui->lblModem->geometry(), ui->graphs->geometry(),
                     ui->MapView->geometry()};
    };
    const Shape first = shape();

    auto emu = emulator({"--cadence-ms", "50"});
    connectTo(address(emu->port()));
    ASSERT_EQ(window->connectionStateValue(), 1);
    ASSERT_TRUE(waitFor([&] { return ui->lblModem->text() == "Online"; }));
    EXPECT_EQ(shape().text(), first.text()) << "connected";

    emu->stop();
    ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() == 2; }));
    EXPECT_EQ(shape().text(), first.text()) << "link dropped";

    int port = 0;
    {
        auto gone = emulator({});
        port = gone->port();
    }
    connectTo(address(port));
    ASSERT_EQ(window->connectionStateValue(), 2);
    EXPECT_EQ(shape().text(), first.text()) << "connection error";
}

} // namespace
