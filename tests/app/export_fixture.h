#pragma once
// A working folder with an export folder under it, stored settings that
// point there, and recorded prompts: the frame of the pipeline tests.
#include "app_test_util.h"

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

class ExportFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        previous = QDir::currentPath();
        QDir::setCurrent(work.path());
        exportPath = work.filePath("export");
        QDir().mkpath(exportPath);
        QSettings s;
        s.clear();
        s.setValue("ExportPath", exportPath);
        s.sync();
    }
    void TearDown() override
    {
        QSettings().clear();
        QDir::setCurrent(previous);
    }

    QTemporaryDir work;
    QString previous;
    QString exportPath;
    RecordedPrompts prompts;
};

} // namespace app_test
