/*
 * Counts a run of identical failure details under one mutex, so each stretch is logged once as it
 * begins and, when longer than one, once more as it ends.
 */
#include "data/failure_stretch.h"

#include <QDebug>

#include <utility>

FailureStretch::FailureStretch(QString what, QtMsgType type) : m_what(std::move(what)), m_type(type) {}

bool FailureStretch::failed(const QString &detail)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The same detail again only counts. For example, three failed("x") calls then succeeded()
    // print one line, then "(3 times in a row, now ended): x".
    if (m_count > 0 && detail == m_detail) {
        ++m_count;
        return false;
    }
    // A different detail ends the old stretch first.
    endLocked();
    m_detail = detail;
    m_count = 1;
    say(QString("%1: %2").arg(m_what, detail));
    return true;
}

bool FailureStretch::succeeded()
{
    std::lock_guard<std::mutex> lock(m_lock);
    const bool running = m_count > 0;
    endLocked();
    return running;
}

void FailureStretch::endAtQuit()
{
    std::lock_guard<std::mutex> lock(m_lock);
    endLocked("not ended at the quit");
}

qint64 FailureStretch::count() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_count;
}

// A stretch of one was said whole as it began. The count comes first: a
// detail may run over several lines.
void FailureStretch::endLocked(const char *how)
{
    if (m_count > 1)
        say(QString("%1 (%2 times in a row, %3): %4").arg(m_what).arg(m_count).arg(how, m_detail));
    m_count = 0;
    m_detail.clear();
}

void FailureStretch::say(const QString &line) const
{
    if (m_type == QtWarningMsg)
        qWarning().noquote() << line;
    else
        qDebug().noquote() << line;
}
