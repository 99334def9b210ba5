/*
 * Keeps each thread's progress in a thread-local pointer that Scope sets and restores, so the free
 * functions reach it without an object; part maps a part's units onto its per-mille span, and
 * reach stores the figure only when it changes.
 */
#include "data/cache/work_progress.h"

namespace {
thread_local WorkProgress *currentProgress = nullptr;
} // namespace

void WorkProgress::part(int from, int to, qint64 total)
{
    m_from = qBound(0, from, 1000);
    m_to = qBound(m_from, to, 1000);
    m_total = total;
    m_done = 0;
    m_permille.store(m_from, std::memory_order_relaxed);
}

void WorkProgress::reach(qint64 done)
{
    m_done = done;
    if (m_total <= 0)
        return;
    // With from 200, to 600, total 1000 and done 250, this gives 200 + 400 * 250 / 1000 = 300; a
    // done past the total counts as the total.
    const int now = m_from + int(qint64(m_to - m_from) * qBound<qint64>(0, done, m_total) / m_total);
    if (now != m_permille.load(std::memory_order_relaxed))
        m_permille.store(now, std::memory_order_relaxed);
}

WorkProgress::Scope::Scope(WorkProgress *progress) : m_before(currentProgress)
{
    currentProgress = progress;
}

WorkProgress::Scope::~Scope()
{
    currentProgress = m_before;
}

WorkProgress *WorkProgress::current()
{
    return currentProgress;
}

void workPart(int from, int to, qint64 total)
{
    if (WorkProgress *p = currentProgress)
        p->part(from, to, total);
}

void workReach(qint64 done)
{
    if (WorkProgress *p = currentProgress)
        p->reach(done);
}

void workAdd(qint64 units)
{
    if (WorkProgress *p = currentProgress)
        p->add(units);
}
