// The locks of the system: Qt's QReadWriteLock and QMutex in every normal
// build. ThreadSanitizer builds use the same interface over the C++
// standard locks instead, whose synchronisation the sanitizer sees (Qt's
// own library is not instrumented).
#pragma once

#if defined(KCC_TSAN)
#include <mutex>
#include <shared_mutex>

class KccReadWriteLock {
public:
    void lockForRead() { m_lock.lock_shared(); }
    void lockForWrite() { m_lock.lock(); }
    void unlockRead() { m_lock.unlock_shared(); }
    void unlockWrite() { m_lock.unlock(); }

private:
    std::shared_mutex m_lock;
};
using KccMutex = std::mutex;
#else
#include <QMutex>
#include <QReadWriteLock>

class KccReadWriteLock {
public:
    void lockForRead() { m_lock.lockForRead(); }
    void lockForWrite() { m_lock.lockForWrite(); }
    void unlockRead() { m_lock.unlock(); }
    void unlockWrite() { m_lock.unlock(); }

private:
    QReadWriteLock m_lock;  // non-recursive
};
using KccMutex = QMutex;
#endif

class KccReadLocker {
public:
    explicit KccReadLocker(KccReadWriteLock* lock) : m_lock(lock) { m_lock->lockForRead(); }
    ~KccReadLocker() { m_lock->unlockRead(); }
    KccReadLocker(const KccReadLocker&) = delete;
    KccReadLocker& operator=(const KccReadLocker&) = delete;

private:
    KccReadWriteLock* m_lock;
};

class KccWriteLocker {
public:
    explicit KccWriteLocker(KccReadWriteLock* lock) : m_lock(lock) { m_lock->lockForWrite(); }
    ~KccWriteLocker() { m_lock->unlockWrite(); }
    KccWriteLocker(const KccWriteLocker&) = delete;
    KccWriteLocker& operator=(const KccWriteLocker&) = delete;

private:
    KccReadWriteLock* m_lock;
};

class KccMutexLocker {
public:
    explicit KccMutexLocker(KccMutex* mutex) : m_mutex(mutex) { m_mutex->lock(); }
    ~KccMutexLocker() { m_mutex->unlock(); }
    KccMutexLocker(const KccMutexLocker&) = delete;
    KccMutexLocker& operator=(const KccMutexLocker&) = delete;

private:
    KccMutex* m_mutex;
};

// Work handed from one thread to another through Qt's event queue (queued
// signals, the worker's timers) is ordered by Qt's own locks, which
// ThreadSanitizer cannot see. In its builds the hand-over points are marked
// on one token: release before handing work over, acquire where it runs.
#if defined(KCC_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
namespace kcchandoff {
inline char token;
}
inline void kccHandoffRelease() { __tsan_release(&kcchandoff::token); }
inline void kccHandoffAcquire() { __tsan_acquire(&kcchandoff::token); }
#else
inline void kccHandoffRelease() {}
inline void kccHandoffAcquire() {}
#endif
