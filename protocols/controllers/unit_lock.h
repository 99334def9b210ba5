#pragma once
// Helpers of the controllers' protocol classes: one command under the
// protocol's recursive lock, and a record cleared before a read.

#include <QMutex>
#include <QMutexLocker>

#include <cstring>

namespace unit_lock {

// fn(args..., 1) under the lock (when there is one); true when it returned 0.
template <typename F, typename... A> bool locked(QMutex *lock, F fn, A... args)
{
    QMutexLocker hold(lock);
    return fn(args..., 1) == 0;
}

template <typename T> T *cleared(T &record)
{
    std::memset(static_cast<void *>(&record), 0, sizeof record);
    return &record;
}

} // namespace unit_lock
