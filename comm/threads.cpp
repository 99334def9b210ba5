/*
 * Threading wrappers on POSIX threads. Thread records carry a small id drawn from one process-wide
 * counter: new threads get theirs at creation and any other thread gets one lazily, so thread_join
 * and thread_is_equal compare ids rather than handles. The mutex is recursive and counts its depth
 * so that mutex_unlock can refuse callers that do not own it. The condition variable keeps counts
 * of waiters and pending wake-ups under its own guard mutex to give auto-reset-event behaviour.
 * The semaphore retries waits that a signal cuts short.
 */
#include "comm/threads.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <unistd.h>

namespace {

// Ids start at 1 so that 0 can mean "not yet assigned"; both thread_create and current_id draw
// from this counter.
std::atomic<unsigned int> next_thread_id{1};
thread_local unsigned int this_thread_id = 0;

unsigned int current_id()
{
    // A thread not started by thread_create gets its id the first time it asks.
    if (this_thread_id == 0)
        this_thread_id = next_thread_id.fetch_add(1);
    return this_thread_id;
}

struct start_block {
    thread_proc_t proc;
    void *arg;
    unsigned int id;
};

void *trampoline(void *p)
{
    // The block is copied and freed before proc runs, so it is released however proc ends. The id
    // is set first, so current_id inside the thread matches the record's id.
    start_block b = *static_cast<start_block *>(p);
    delete static_cast<start_block *>(p);
    this_thread_id = b.id;
    return reinterpret_cast<void *>(static_cast<long>(b.proc(b.arg)));
}

} // namespace

int thread_create(thread_rec_t *thread, thread_proc_t proc, int /*stack_size*/, void *arg)
{
    if (!thread || !proc)
        return -1;
    // The id is taken here, in the creating thread, so the record is complete as soon as
    // thread_create returns.
    auto *b = new (std::nothrow) start_block{proc, arg, next_thread_id.fetch_add(1)};
    if (!b)
        return -1;
    unsigned int id = b->id;
    pthread_t h;
    // On failure the new thread never ran, so the block is still owned here and is freed.
    if (pthread_create(&h, nullptr, trampoline, b) != 0) {
        delete b;
        return -1;
    }
    thread->handle = h;
    thread->id = id;
    thread->joinable = 1;
    return 0;
}

int thread_join(thread_rec_t *thread)
{
    if (!thread || !thread->joinable)
        return 0;
    // Joining itself would deadlock; the record is left joinable.
    if (thread->id == current_id()) // a thread cannot wait for itself
        return 0;
    // After the join the record is reset, so a second join returns at once.
    pthread_join(thread->handle, nullptr);
    thread->joinable = 0;
    thread->id = 0;
    thread->handle = pthread_t();
    return 0;
}

thread_rec_t *thread_self(thread_rec_t *thread)
{
    if (!thread)
        return thread;
    thread->handle = pthread_self();
    thread->joinable = 0; // a pseudo handle: never joined
    thread->id = current_id();
    return thread;
}

int thread_is_equal(const thread_rec_t *a, const thread_rec_t *b)
{
    // Records are equal by id only, and a null record never equals anything.
    return a && b && a->id == b->id ? 1 : 0;
}

int thread_proc_start(void)
{
    return 0;
}

int mutex_init(mutex_t *mutex)
{
    if (!mutex)
        return -1;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return -1;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&mutex->m, &attr);
    pthread_mutexattr_destroy(&attr);
    mutex->depth = 0;
    // valid gates every later mutex call, so a failed init makes them all return -1.
    mutex->valid = rc == 0;
    return rc == 0 ? 0 : -1;
}

int mutex_destroy(mutex_t *mutex)
{
    if (!mutex || !mutex->valid)
        return -1;
    mutex->valid = 0;
    return pthread_mutex_destroy(&mutex->m) == 0 ? 0 : -1;
}

int mutex_lock(mutex_t *mutex)
{
    if (!mutex || !mutex->valid || pthread_mutex_lock(&mutex->m) != 0)
        return -1;
    ++mutex->depth;
    return 0;
}

int mutex_trylock(mutex_t *mutex)
{
    if (!mutex || !mutex->valid || pthread_mutex_trylock(&mutex->m) != 0)
        return -1;
    ++mutex->depth;
    return 0;
}

int mutex_unlock(mutex_t *mutex)
{
    if (!mutex || !mutex->valid)
        return -1;
    // Ownership is found out without unlocking a mutex the caller does not
    // hold: taking it once more succeeds only for the owner or when it is
    // free, and the depth tells which.
    if (pthread_mutex_trylock(&mutex->m) != 0)
        return -1; // held by another thread
    if (mutex->depth == 0) { // it was free: not the caller's to unlock
        pthread_mutex_unlock(&mutex->m);
        return -1;
    }
    --mutex->depth;
    pthread_mutex_unlock(&mutex->m);
    // The first unlock undoes the trylock above and the second the caller's own lock; for example,
    // a depth of 2 becomes 1 and the mutex stays held once.
    pthread_mutex_unlock(&mutex->m);
    return 0;
}

int condvar_init(condvar_t *cv)
{
    if (!cv)
        return -1;
    cv->valid = 0;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        return -1;
    // Monotonic clock, so the deadline condvar_timedwait computes on the same clock is not moved
    // by wall-clock changes.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&cv->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0)
        return -1;
    if (pthread_mutex_init(&cv->guard, nullptr) != 0) {
        pthread_cond_destroy(&cv->cond);
        return -1;
    }
    cv->event = cv->waiters = cv->wakeups = 0;
    cv->valid = 1;
    return 0;
}

int condvar_destroy(condvar_t *cv)
{
    if (!cv || !cv->valid)
        return 0;
    cv->valid = 0;
    pthread_cond_destroy(&cv->cond);
    pthread_mutex_destroy(&cv->guard);
    return 0;
}

int condvar_lock(condvar_t *cv)
{
    if (!cv || !cv->valid)
        return -1;
    return pthread_mutex_lock(&cv->guard) == 0 ? 0 : -1;
}

void condvar_unlock(condvar_t *cv)
{
    if (!cv || !cv->valid)
        return;
    // Dropping event here gives an unheard signal its lifetime: it is kept only until the guard is
    // released.
    cv->event = 0;
    pthread_mutex_unlock(&cv->guard);
}

int condvar_signal(condvar_t *cv)
{
    if (!cv || !cv->valid)
        return -1;
    if (cv->waiters > 0) {
        cv->waiters--;
        cv->wakeups++;
        // All waiters wake, but only as many as wakeups allows return; the rest find it at 0 and
        // wait again.
        pthread_cond_broadcast(&cv->cond); // the woken thread takes one wake-up
    } else {
        cv->event = 1;
    }
    return 0;
}

int condvar_broadcast(condvar_t *cv)
{
    if (!cv || !cv->valid)
        return -1;
    if (cv->waiters > 0) {
        cv->wakeups += cv->waiters;
        cv->waiters = 0;
        pthread_cond_broadcast(&cv->cond);
    } else {
        cv->event = 1;
    }
    return 0;
}

int condvar_timedwait(condvar_t *cv, int timeout_ms)
{
    if (!cv || !cv->valid)
        return 1;
    // A signal given while nobody waited is consumed at once, without waiting.
    if (cv->event) {
        cv->event = 0;
        return 0;
    }
    timespec deadline{};
    // Example: a timeout of 1500 ms at 10.8 s adds 1 s and 0.5e9 ns, giving 11 s and 1.3e9 ns,
    // which the carry turns into 12 s and 0.3e9 ns.
    if (timeout_ms >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    // The guard must be held here through condvar_lock, as pthread_cond_wait requires; it is
    // released during the wait and held again on return.
    cv->waiters++;
    for (;;) {
        if (cv->wakeups > 0) {
            cv->wakeups--;
            return 0;
        }
        // Spurious wake-ups and wake-ups meant for other threads fall through to the next pass,
        // where only a positive wakeups count ends the wait.
        int rc = timeout_ms < 0 ? pthread_cond_wait(&cv->cond, &cv->guard)
                                : pthread_cond_timedwait(&cv->cond, &cv->guard, &deadline);
        if (rc == ETIMEDOUT) {
            if (cv->wakeups > 0) { // signalled just as the time ran out
                cv->wakeups--;
                return 0;
            }
            // A timed-out thread removes itself from waiters so that later signals are not handed
            // to it.
            cv->waiters--;
            return 1;
        }
    }
}

int semaphore_init(semaphore_t *sem, int initial)
{
    if (!sem || initial < 0)
        return -1;
    sem->valid = sem_init(&sem->s, 0, static_cast<unsigned>(initial)) == 0;
    return sem->valid ? 0 : -1;
}

int semaphore_destroy(semaphore_t *sem)
{
    if (!sem || !sem->valid)
        return -1;
    sem->valid = 0;
    return sem_destroy(&sem->s) == 0 ? 0 : -1;
}

int semaphore_wait(semaphore_t *sem)
{
    if (!sem || !sem->valid)
        return -1;
    int rc;
    // Retries only when a signal interrupted the wait; any other error returns -1.
    while ((rc = sem_wait(&sem->s)) != 0 && errno == EINTR) {
    }
    return rc == 0 ? 0 : -1;
}

int semaphore_post(semaphore_t *sem)
{
    if (!sem || !sem->valid)
        return -1;
    return sem_post(&sem->s) == 0 ? 0 : -1;
}

int number_of_processors(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // Falls back to 1 when sysconf cannot tell.
    return n > 0 ? static_cast<int>(n) : 1;
}
