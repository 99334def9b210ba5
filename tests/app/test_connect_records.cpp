// The records a connection brings, from the first one the unit sends: the
// unit streams from the moment the link opens, before the window has bound
// its protocol, and a logging unit's first record belongs in the live log.
#include "app/main_window.h"

#include "export_fixture.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/test_support.h"
#include "ui_main_window.h"

#include <QDirIterator>
#include <QSet>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using velox_test::EmulatorProcess;
using velox_test::waitFor;

namespace {

class ConnectRecords : public app_test::ExportFolderTest
{
protected:
    void TearDown() override
    {
        window.reset();
        ExportFolderTest::TearDown();
    }

    // The record ids of every whole line of every live log under the export
    // folder, whatever folder a run chose.
    QSet<quint32> loggedIds() const
    {
        QSet<quint32> ids;
        QDirIterator it(exportPath, {"meas_log.csv"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QList<QByteArray> lines = app_test::readAll(it.next()).split('\n');
            lines.removeLast(); // empty, or a line not yet whole
            for (int i = 1; i < lines.size(); ++i)
                ids.insert(lines[i].split(';').first().toUInt());
        }
        return ids;
    }

    std::unique_ptr<MainWindow> window;
};

} // namespace

TEST_F(ConnectRecords, FirstRecordOfEveryConnectIsLogged)
{
    // A unit logging a new group (after three stored ones) at its own pace.
    EmulatorProcess emu({"--tcp", "0", "--cadence-ms", "1000", "--log-groups", "3", "--logging"});
    ASSERT_TRUE(emu.ok());
    window = std::make_unique<MainWindow>();
    Ui_MainWindow *ui = window->form();
    window->setConnectionString(QString("NETW/127.0.0.1/%1/3000").arg(emu.port()));

    struct Connect {
        const char *name;
        int firstId; // 0: whatever the unit has reached
    } connects[] = {{"first connect", 1}, {"after Disconnect and Connect", 0}};
    for (const Connect &c : connects) {
        SCOPED_TRACE(c.name);
        const size_t mark = emu.lineCount();
        ui->btnConnect->click();
        ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() != 3; }, std::chrono::seconds(30)));
        ASSERT_EQ(window->connectionStateValue(), 1);
        const std::string line = emu.waitLine("first record ", mark);
        ASSERT_FALSE(line.empty());
        const quint32 first = quint32(std::stoul(line.substr(std::string("first record ").size())));
        if (c.firstId) {
            EXPECT_EQ(first, quint32(c.firstId));
        }
        // Its line, and the next one's, which came after the window was ready.
        EXPECT_TRUE(waitFor([&] { return loggedIds().contains(first) && loggedIds().contains(first + 1); },
                            std::chrono::seconds(60)))
            << "first record " << first;
        ui->btnDisconnect->click();
        ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() == 0; }));
    }
    EXPECT_TRUE(prompts.criticals.isEmpty()) << prompts.criticals.join(",").toStdString();
}
