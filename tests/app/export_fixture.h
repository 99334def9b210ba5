#pragma once
// Test frames of the window tests: a working folder of their own, recorded
// prompts, and for the pipeline tests an export folder the settings point to.
#include "app_test_util.h"
#include "tests/support/work_folder.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace app_test {

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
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
