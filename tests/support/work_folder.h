#pragma once
// Test frame of the widget tests: a working folder of their own and no
// stored settings, both put back afterwards.
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace velox_test {

class WorkFolderFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        previous = QDir::currentPath();
        QDir::setCurrent(work.path());
        QSettings s;
        s.clear();
        s.sync();
    }
    void TearDown() override
    {
        QSettings().clear();
        QDir::setCurrent(previous);
    }

    QTemporaryDir work;
    QString previous;
};

} // namespace velox_test
