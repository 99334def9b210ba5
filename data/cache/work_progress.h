#pragma once
// How far a long piece of work on the cache file (its whole check, its
// repair) has gone, for the window: written by the work on its own thread,
// read by the window's thread when it looks (a few times a second). The
// work is a row of parts (copying the file, reading its pages, ...), each
// given its share of the whole; inside a part the work tells the units
// (bytes, pages) it has done of those it expects.
//
// The work reaches the object through its thread: a Scope names it for the
// code of the check and the rescue, which call the free functions below
// with no object at hand; without one they do nothing. The hot path is a
// thread-local read and, when the figure changes, one relaxed atomic store:
// no lock, no signal.
#include <QtGlobal>

#include <atomic>

class WorkProgress
{
public:
    // Per mille of the whole work, -1 before any part began.
    int permille() const { return m_permille.load(std::memory_order_relaxed); }

    // A part of the work begins: it goes from `from` to `to` per mille of the
    // whole, over `total` units (none known: it stays at `from`).
    void part(int from, int to, qint64 total);
    // Units of the part done so far (more than its total counts as all).
    void reach(qint64 done);
    void add(qint64 units) { reach(m_done + units); }

    // The work of this thread tells `progress` while the scope lives.
    class Scope
    {
    public:
        explicit Scope(WorkProgress *progress);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        WorkProgress *m_before;
    };
    // The progress this thread's work tells, or null.
    static WorkProgress *current();

private:
    // Written on the work's thread alone.
    int m_from = 0;
    int m_to = 0;
    qint64 m_total = 0;
    qint64 m_done = 0;
    std::atomic<int> m_permille{-1};
};

// For the code of the check and the rescue: the part of this thread's work
// that begins, and how far it is (no-ops outside a Scope).
void workPart(int from, int to, qint64 total);
void workReach(qint64 done);
void workAdd(qint64 units);
