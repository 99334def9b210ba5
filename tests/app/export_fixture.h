#pragma once
// Test frames of the window tests: a working folder of their own, recorded
// prompts, and for the pipeline tests an export folder the settings point to.
#include "app_test_util.h"
#include "tests/support/work_folder.h"

#include <QDir>
#include <QFile>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace app_test {

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The window's background progress dialog; null before the first
// acquisition and after a cancel.
inline QProgressDialog *backgroundProgress(const QWidget &window)
{
    return window.findChild<QProgressDialog *>("backgroundProgress");
}

// Presses the progress dialog's Cancel button, as the user would.
inline void pressCancel(QProgressDialog *dialog)
{
    dialog->findChild<QPushButton *>()->click();
}

// Rows of the first-response cache at path; -1 when it cannot be read.
inline int cachedRecords(const QString &path)
{
    int rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "app_test_cache_check");
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q("SELECT COUNT(*) FROM db_upload_data", db);
            if (q.next())
                rows = q.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase("app_test_cache_check");
    return rows;
}

// A working folder of its own, no stored settings, recorded prompts.
class WorkFolderTest : public velox_test::WorkFolderFixture
{
protected:
    RecordedPrompts prompts;
};

class ExportFolderTest : public WorkFolderTest
{
protected:
    void SetUp() override
    {
        WorkFolderTest::SetUp();
        if (HasFatalFailure())
            return;
        exportPath = work.filePath("export");
        QDir().mkpath(exportPath);
        QSettings s;
        s.setValue("ExportPath", exportPath);
        s.sync();
    }

    QString exportPath;
};

} // namespace app_test
