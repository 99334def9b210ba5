/*
 * Support for the parameter and settings tests: a Prompts implementation that answers from queues
 * filled by the test and records every question and message box as a "|"-separated string.
 * Constructing it installs it as the active Prompts and destroying it installs nullptr.
 * WorkFolderTest holds one, so it stays installed for each test's whole duration.
 */
#pragma once
// Helpers of the parameter and settings tests: prompts answered from queues
// and recorded, a working folder of its own, the modal dialog hook.
#include "ui/prompts.h"
#include "tests/support/modal_hook.h"
#include "tests/support/work_folder.h"

#include <QColor>
#include <QStringList>

#include <deque>
#include <ostream>

// Lets googletest show QString values in failure messages as text.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << s.toStdString();
}

namespace params_test {

// Answers prompts from queues and records what was asked.
class ScriptedPrompts : public Prompts
{
public:
    ScriptedPrompts() { Prompts::install(this); }
    ~ScriptedPrompts() override { Prompts::install(nullptr); }

    QString existingDirectory(QWidget *, const QString &caption, const QString &dir,
                              QFileDialog::Options options) override
    {
        // Recorded as "dir|caption|dir|options", with the options as an integer.
        asked << QString("dir|%1|%2|%3").arg(caption, dir).arg(int(options));
        // Directory, open and save prompts all take answers from the same paths queue, in the
        // order they are asked.
        return next(&paths);
    }
    QString openFileName(QWidget *, const QString &caption, const QString &dir,
                         const QString &filter) override
    {
        asked << QString("file|%1|%2|%3").arg(caption, dir, filter);
        return next(&paths);
    }
    QString saveFileName(QWidget *, const QString &caption, const QString &dir,
                         const QString &filter) override
    {
        asked << QString("save|%1|%2|%3").arg(caption, dir, filter);
        return next(&paths);
    }
    int integer(QWidget *, const QString &title, const QString &label, int value, int min,
                int max, int step, bool *ok) override
    {
        // With no queued integer, ok is false and the initial value comes back unchanged.
        asked << QString("int|%1|%2|%3|%4|%5|%6").arg(title, label).arg(value).arg(min).arg(max).arg(step);
        *ok = !ints.empty();
        if (ints.empty())
            return value;
        const int v = ints.front();
        ints.pop_front();
        return v;
    }
    QColor color(const QColor &initial, QWidget *, const QString &title) override
    {
        asked << QString("color|%1|%2").arg(title, initial.name());
        // With no queued colour, an invalid QColor is returned.
        if (colors.empty())
            return QColor();
        const QColor c = colors.front();
        colors.pop_front();
        return c;
    }
    // Message boxes, recorded as "kind|title|text".
    void critical(QWidget *, const QString &title, const QString &text) override
    {
        messages << QString("critical|%1|%2").arg(title, text);
    }
    void warning(QWidget *, const QString &title, const QString &text) override
    {
        messages << QString("warning|%1|%2").arg(title, text);
    }
    void information(QWidget *, const QString &title, const QString &text) override
    {
        messages << QString("information|%1|%2").arg(title, text);
    }

    std::deque<QString> paths;
    std::deque<int> ints;
    std::deque<QColor> colors;
    QStringList asked;
    QStringList messages;

private:
    // Returns an empty QString when the queue is empty, otherwise the oldest answer, which it
    // removes.
    static QString next(std::deque<QString> *q)
    {
        if (q->empty())
            return QString();
        QString s = q->front();
        q->pop_front();
        return s;
    }
};

using velox_test::onModal;

// A working folder of its own, no stored settings, scripted prompts.
class WorkFolderTest : public velox_test::WorkFolderFixture
{
protected:
    // Constructed with the fixture, so prompts are scripted from the start of each test.
    ScriptedPrompts prompts;
};

} // namespace params_test
