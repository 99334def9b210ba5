#pragma once
// Thread, mutex, condition-variable and semaphore wrappers of the
// communication library. Every call returns 0 on success and non-zero on
// failure unless stated otherwise.

#include <pthread.h>
#include <semaphore.h>

// A thread record: handle (when `joinable`) and a 32-bit id unique within the
// process (the same id for a thread whether its record came from
// thread_create or thread_self).
struct thread_rec_t {
    pthread_t handle;
    int joinable;
    unsigned int id;
};

// Owned, recursive mutex: only the owner can unlock it; the owner may lock it
// again.
struct mutex_t {
    pthread_mutex_t m;
    int valid;
    int depth; // times the owner holds it; read and written only by the owner
};

// Condition variable with auto-reset-event semantics: condvar_signal wakes one
// thread waiting in condvar_timedwait; a signal given while nobody waits is
// kept only until condvar_unlock, which drops it. Callers therefore keep the
// condition in a flag that they test under condvar_lock before waiting.
// condvar_signal and condvar_broadcast are called between condvar_lock and
// condvar_unlock.
struct condvar_t {
    pthread_mutex_t guard;
    pthread_cond_t cond;
    int event;   // signalled while nobody waited; cleared by condvar_unlock
    int waiters; // threads inside condvar_timedwait not yet woken
    int wakeups; // signals handed to waiters, not yet consumed
    int valid;
};

struct semaphore_t {
    sem_t s;
    int valid;
};

typedef int (*thread_proc_t)(void *arg);

int thread_create(thread_rec_t *thread, thread_proc_t proc, int stack_size, void *arg);
int thread_join(thread_rec_t *thread);
thread_rec_t *thread_self(thread_rec_t *thread);
int thread_is_equal(const thread_rec_t *a, const thread_rec_t *b);
int thread_proc_start(void);

int mutex_init(mutex_t *mutex);
int mutex_destroy(mutex_t *mutex);
int mutex_lock(mutex_t *mutex);
int mutex_trylock(mutex_t *mutex);
int mutex_unlock(mutex_t *mutex);

int condvar_init(condvar_t *cv);
int condvar_destroy(condvar_t *cv);
int condvar_lock(condvar_t *cv);
void condvar_unlock(condvar_t *cv);
int condvar_signal(condvar_t *cv);
// Wakes every thread waiting at the time of the call.
int condvar_broadcast(condvar_t *cv);
// Time-out in ms, -1 = no limit. 1 when the wait timed out, else 0.
int condvar_timedwait(condvar_t *cv, int timeout_ms);

int semaphore_init(semaphore_t *sem, int initial);
int semaphore_destroy(semaphore_t *sem);
int semaphore_wait(semaphore_t *sem);
int semaphore_post(semaphore_t *sem);

int number_of_processors(void);
