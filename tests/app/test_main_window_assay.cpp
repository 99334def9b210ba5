// The Assay button opens the assay dialog modally, without a parent, and
// frees it when it closes.
#include "app/main_window.h"

#include "analysis/assay_dialog.h"
#include "export_fixture.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

class MainWindowAssayTest : public app_test::WorkFolderTest
{
};

TEST_F(MainWindowAssayTest, AssayButtonRunsTheDialogModally)
{
    MainWindow w;
    QPointer<AssayDialog> seen;
    bool modal = false;
    QWidget *parent = &w;
    QString title;
    app_test::onModal([&](QWidget *active) {
        seen = qobject_cast<AssayDialog *>(active);
        if (!seen)
            return;
        modal = seen->isModal();
        parent = seen->parentWidget();
        title = seen->windowTitle();
        // The dialog's method folder defaults to "calib" in the working folder.
        EXPECT_EQ(seen->findChild<QLineEdit *>("lineEdit_method")->text(),
                  QDir::currentPath() + "/calib");
        seen->findChild<QPushButton *>("btn_close")->click();
    });
    ASSERT_TRUE(QMetaObject::invokeMethod(&w, "on_btnAssay_clicked"));
    EXPECT_TRUE(modal);
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(title, "Assay module");
    EXPECT_TRUE(seen.isNull()); // deleted when exec() returned
}

} // namespace
