#pragma once
// Counts the records of the cache file for the window's cache line: those
// waiting for upload and those set aside. The count runs on a thread of its
// own (a large file takes a while) through a connection that only reads:
// nothing is created, changed or added in the file. One count at a time; a
// count asked for while one runs follows it, and only the last one's
// figures are given.
#include <QObject>
#include <QString>

#include <atomic>

class QThread;

class CacheCounter : public QObject
{
    Q_OBJECT
public:
    explicit CacheCounter(QObject *parent = nullptr);
    // Stops a count under way.
    ~CacheCounter() override;

    void count(const QString &file);
    // Ends a count under way at once and waits for its thread; its figures,
    // and a count that was to follow, are dropped. Called before anything
    // else works on the file (its check, its rescue).
    void stop();
    bool counting() const { return m_thread != nullptr; }

signals:
    // On the owner's thread; a count that failed gives nothing.
    void counted(qint64 pending, qint64 setAside);

private:
    struct Figures;
    void start();
    void ended(int generation, const Figures &figures);

    QString m_file;
    QThread *m_thread = nullptr;
    std::atomic<bool> m_stop{false};
    int m_generation = 0; // of the count under way: tells its end from one stopped
    bool m_again = false; // a count was asked for while one ran
};
