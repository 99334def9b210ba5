#pragma once
// What the program writes to the console while the object lives (qDebug,
// qWarning, ... from any thread), line by line, instead of the console.
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace velox_test {

class ConsoleLines
{
public:
    ConsoleLines()
    {
        std::lock_guard<std::mutex> lock(store().lock);
        store().lines.clear();
        m_previous = qInstallMessageHandler(&ConsoleLines::keep);
    }
    ~ConsoleLines() { qInstallMessageHandler(m_previous); }
    ConsoleLines(const ConsoleLines &) = delete;
    ConsoleLines &operator=(const ConsoleLines &) = delete;

    // The lines so far; those that contain `part`, when given.
    static QStringList lines(const QString &part = QString())
    {
        std::lock_guard<std::mutex> lock(store().lock);
        return part.isEmpty() ? store().lines : store().lines.filter(part);
    }

private:
    struct Store {
        std::mutex lock;
        QStringList lines;
    };
    static Store &store()
    {
        static Store s;
        return s;
    }
    static void keep(QtMsgType, const QMessageLogContext &, const QString &line)
    {
        std::lock_guard<std::mutex> lock(store().lock);
        store().lines << line;
    }
    QtMessageHandler m_previous = nullptr;
};

} // namespace velox_test
