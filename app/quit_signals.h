#pragma once
// SIGTERM, SIGINT and SIGHUP (a service stop, Ctrl+C, a closed terminal or a
// logout) as a Qt signal on the event loop, so that the program can end as a
// close of its window does instead of at once with nothing closed. The
// handler only writes the signal's number into a pipe whose reading end the
// event loop watches; a signal that comes before the loop runs waits there.
//
// The handlers are installed once, at the top of main, and stay until the
// process ends: a signal during start-up is taken once the loop runs, and
// one during the last teardown lets it finish. A signal that was ignored
// when the program started (SIGHUP under nohup, SIGINT in a background job)
// stays ignored. One object at a time reads the pipe.
#include <QObject>

#include <csignal>

class QSocketNotifier;

class QuitSignals : public QObject
{
    Q_OBJECT

public:
    // Installs the handlers for the rest of the process; later calls do
    // nothing. False when the pipe could not be made: the signals keep
    // their default action.
    static bool catchFromStart();
    // Whether the signal is caught (not ignored since the start).
    static bool catches(int signalNumber);

    // Installs the handlers when catchFromStart has not.
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

    bool installed() const { return m_notifier != nullptr; }

signals:
    // Once per turn of the event loop that finds signals in the pipe; the
    // first of them.
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
};
