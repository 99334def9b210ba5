// The main window opens the unit's parameter page and the stabilisation
// viewer only for a connected unit, handing them its protocol and export path.
#include "app/main_window.h"

#include "export_fixture.h"
#include "params/params_dialog.h"
#include "params/stabilization_dialog.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/test_support.h"
#include "ui_main_window.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include <memory>

using velox_test::EmulatorProcess;
using velox_test::waitFor;

namespace {

class MainWindowParams : public app_test::ExportFolderTest
{
protected:
    void SetUp() override
    {
        ExportFolderTest::SetUp();
        if (HasFatalFailure())
            return;
        window = std::make_unique<MainWindow>();
    }
    void TearDown() override
    {
        window.reset();
        ExportFolderTest::TearDown();
    }

    std::unique_ptr<EmulatorProcess> connectUnit()
    {
        auto emu = std::make_unique<EmulatorProcess>(
            std::vector<std::string>{"--tcp", "0", "--stopped", "--stab-entries", "1:0"});
        EXPECT_TRUE(emu->ok());
        window->setConnectionString(QString("NETW/127.0.0.1/%1/3000").arg(emu->port()));
        window->form()->btnConnect->click();
        EXPECT_TRUE(waitFor([&] { return window->connectionStateValue() == 1; }, std::chrono::seconds(30)));
        return emu;
    }

    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowParams, ActionsNeedAConnectedUnit)
{
    window->form()->btnParams->setEnabled(true);
    window->form()->btnParams->click();
    window->stabilization();
    EXPECT_EQ(prompts.criticals, QStringList({"Error|Device not connected!", "Error|Device not connected!"}));
}

TEST_F(MainWindowParams, ParameterPageAndViewerOpenForTheUnit)
{
    auto emu = connectUnit();
    ASSERT_EQ(window->connectionStateValue(), 1);

    QString caption;
    app_test::onModal([&](QWidget *w) {
        if (auto *d = qobject_cast<ParamsDialog *>(w))
            caption = d->findChild<QGroupBox *>("group_box")->title();
        w->close();
    });
    window->form()->btnParams->click();
    EXPECT_EQ(caption, "Velox params");

    bool viewer = false;
    app_test::onModal([&](QWidget *w) {
        viewer = qobject_cast<StabilizationDialog *>(w) != nullptr;
        if (viewer) // exports below the window's export path
            w->findChild<QPushButton *>("bnt_download_stab")->click();
        w->close();
    });
    window->stabilization();
    EXPECT_TRUE(viewer);
    EXPECT_EQ(app_test::readAll(exportPath + "/stab2/stab.csv"),
              QByteArray("Id;Date;Time;Result;Patern;Selected PP;Found PP;HV;Gain;\n"));
    EXPECT_TRUE(prompts.criticals.isEmpty());
    EXPECT_TRUE(prompts.warnings.isEmpty());
}

} // namespace
