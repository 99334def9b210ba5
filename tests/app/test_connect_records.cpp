// The records a connection brings, from the first one the unit sends: the
// unit streams from the moment the link opens, before the window has bound
// its protocol, and a logging unit's first record belongs in the live log.
// A restarted unit is a new emulator (on a port of its own).
#include "app/main_window.h"

#include "export_fixture.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/test_support.h"
#include "ui_main_window.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QPair>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using velox_test::EmulatorProcess;
using velox_test::waitFor;

namespace {

using Logged = QPair<quint32, quint32>; // group, record id

class ConnectRecords : public app_test::ExportFolderTest
{
protected:
    void TearDown() override
    {
        window.reset();
        ExportFolderTest::TearDown();
    }

    // Group (of the folder) and record id of every whole line of every live
    // log under the export folder, whatever folder a run chose.
    QSet<Logged> lines() const
    {
        QSet<Logged> out;
        QDirIterator it(exportPath, {"meas_log.csv"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            const QRegularExpressionMatch g = groupFolder().match(info.dir().dirName());
            QList<QByteArray> lines = app_test::readAll(info.filePath()).split('\n');
            lines.removeLast(); // empty, or a line not yet whole
            for (int i = 1; i < lines.size() && g.hasMatch(); ++i)
                out.insert({g.captured(1).toUInt(), lines[i].split(';').first().toUInt()});
        }
        return out;
    }
    // Group and record id of every logged record's spectrum, in its group's
    // folder (or one beside it).
    QSet<Logged> spectra() const
    {
        static const QRegularExpression file("^spect1_(\\d{6})\\.spc$");
        QSet<Logged> out;
        QDirIterator it(exportPath, {"spect1_*.spc"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            const QRegularExpressionMatch g = groupFolder().match(info.dir().dirName());
            const QRegularExpressionMatch f = file.match(info.fileName());
            if (g.hasMatch() && f.hasMatch())
                out.insert({g.captured(1).toUInt(), f.captured(1).toUInt()});
        }
        return out;
    }

    static const QRegularExpression &groupFolder()
    {
        static const QRegularExpression folder("^group(\\d{5})");
        return folder;
    }

    std::unique_ptr<MainWindow> window;
};

} // namespace

TEST_F(ConnectRecords, FirstRecordOfEveryConnectIsLogged)
{
    // A unit logging a new group after the ones it holds, at its own pace.
    auto unit = [](int storedGroups) {
        return std::make_unique<EmulatorProcess>(std::vector<std::string>{
            "--tcp", "0", "--cadence-ms", "1000", "--log-groups", std::to_string(storedGroups), "--logging"});
    };
    std::unique_ptr<EmulatorProcess> emu = unit(3);
    window = std::make_unique<MainWindow>();
    Ui_MainWindow *ui = window->form();

    struct Connect {
        const char *name;
        int restartWithGroups; // 0: the same unit goes on
        Logged first;          // {0, 0}: wherever the unit has got to
    } connects[] = {
        {"first connect", 0, {4, 1}},
        {"after Disconnect and Connect", 0, {0, 0}},
        {"after the unit restarted", 5, {6, 1}},
    };
    for (const Connect &c : connects) {
        SCOPED_TRACE(c.name);
        if (c.restartWithGroups) {
            emu.reset();
            emu = unit(c.restartWithGroups);
        }
        ASSERT_TRUE(emu->ok());
        window->setConnectionString(QString("NETW/127.0.0.1/%1/3000").arg(emu->port()));
        const size_t mark = emu->lineCount();
        ui->btnConnect->click();
        ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() != 3; }, std::chrono::seconds(30)));
        ASSERT_EQ(window->connectionStateValue(), 1);
        unsigned id = 0, group = 0;
        ASSERT_EQ(std::sscanf(emu->waitLine("first record ", mark).c_str(), "first record %u group %u", &id, &group),
                  2);
        const Logged first{group, id};
        if (c.first.second) {
            EXPECT_EQ(first, c.first);
        }
        // It is logged, line and spectrum in its group's folder, and the
        // next one, which came after the window was ready.
        EXPECT_TRUE(waitFor(
            [&] {
                const QSet<Logged> l = lines(), s = spectra();
                return l.contains(first) && l.contains({group, id + 1}) && s.contains(first) &&
                       s.contains({group, id + 1});
            },
            std::chrono::seconds(60)))
            << "first record " << id << " of group " << group;
        ui->btnDisconnect->click();
        ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() == 0; }));
    }
    EXPECT_TRUE(prompts.criticals.isEmpty()) << prompts.criticals.join(",").toStdString();
}
