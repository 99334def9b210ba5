#pragma once
// A failure that repeats (each record a full disk refuses, each try of a
// server that is not there) goes to the console once: the first of a
// stretch of the same failure is said, the rest are only counted, and the
// stretch's end (a success, or a failure of another kind) says how many
// there were; so does the quit, for a stretch still under way. May be
// shared by the threads that try the same thing.
#include <QString>
#include <QtGlobal>

#include <mutex>

class FailureStretch
{
public:
    // `what` begins each line ("server open failed"); QtDebugMsg or
    // QtWarningMsg.
    explicit FailureStretch(QString what, QtMsgType type = QtDebugMsg);
    FailureStretch(const FailureStretch &) = delete;
    FailureStretch &operator=(const FailureStretch &) = delete;

    // A failure and what was said of it: true when it begins a stretch.
    bool failed(const QString &detail);
    // A success: true when it ended a stretch.
    bool succeeded();
    // The owner quits: a stretch still under way says its count, and ends.
    void endAtQuit();
    // Failures in the stretch under way; 0 when none runs.
    qint64 count() const;

private:
    void endLocked(const char *how = "now ended");
    void say(const QString &line) const;

    const QString m_what;
    const QtMsgType m_type;
    mutable std::mutex m_lock;
    QString m_detail;
    qint64 m_count = 0;
};
