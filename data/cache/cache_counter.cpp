#include "data/cache/cache_counter.h"

#include "data/cache/sqlite_helper.h"
#include "data/cache/step_budget.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

#include <memory>

namespace {

// A reader waits this long at most for a lock (a write-ahead log being
// recovered): a stop waits for it.
constexpr int kBusyMs = 250;

// Names of the counting connections, unique in the process.
std::atomic<int> connections{0};

} // namespace

struct CacheCounter::Figures {
    bool ok = false;
    qint64 pending = 0;
    qint64 setAside = 0;
};

CacheCounter::CacheCounter(QObject *parent) : QObject(parent) {}

CacheCounter::~CacheCounter()
{
    stop();
}

void CacheCounter::count(const QString &file)
{
    m_file = file;
    if (m_thread) {
        m_again = true; // the file may have changed since this one began
        return;
    }
    start();
}

void CacheCounter::stop()
{
    m_again = false;
    if (!m_thread)
        return;
    m_stop.store(true);
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    ++m_generation; // its end, still on its way, is dropped
}

void CacheCounter::start()
{
    m_again = false;
    m_stop.store(false);
    const int generation = ++m_generation;
    const QString file = m_file;
    m_thread = QThread::create([this, file, generation] {
        Figures figures;
        {
            SqliteHelper reader(QString("count-%1").arg(++connections));
            if (reader.openReadOnly(file, kBusyMs)) {
                sqlite3 *db = sqliteHandle(*reader.database());
                // A damaged file is counted in steps bounded by its size.
                StepBudget budget(&m_stop);
                budget.limit(db, QFileInfo(file).size() + QFileInfo(file + "-wal").size());
                figures.ok = db && reader.countRecords(&figures.pending, &figures.setAside);
                budget.forget(db);
            }
            reader.closeConnection();
        }
        // Deleted only after its thread has been waited for.
        QMetaObject::invokeMethod(this, [this, generation, figures] { ended(generation, figures); },
                                  Qt::QueuedConnection);
    });
    m_thread->start(QThread::LowPriority);
}

void CacheCounter::ended(int generation, const Figures &figures)
{
    if (generation != m_generation || !m_thread)
        return; // stopped
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    if (m_again) {
        start();
        return;
    }
    if (figures.ok && !m_stop.load())
        emit counted(figures.pending, figures.setAside);
}
