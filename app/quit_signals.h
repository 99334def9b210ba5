#pragma once
// SIGTERM, SIGINT and SIGHUP (a service stop, Ctrl+C, a closed terminal or a
// logout) as a Qt signal on the event loop, so that the program can end as a
// close of its window does instead of at once with nothing closed. The
// handler only writes the signal's number into a pipe whose reading end the
// event loop watches; a signal that comes before the loop runs waits there.
// One object at a time; its destructor puts the previous handlers back.
#include <QObject>

#include <csignal>

class QSocketNotifier;

class QuitSignals : public QObject
{
    Q_OBJECT

public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

    // False when the pipe could not be made: the signals keep their default
    // action.
    bool installed() const { return m_installed; }

signals:
    // Once per turn of the event loop that finds signals in the pipe; the
    // first of them.
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
    bool m_installed = false;
    struct sigaction m_previous[3];
};
