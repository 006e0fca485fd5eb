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
