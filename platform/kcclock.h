// The locks of the system and the annotations clang's thread-safety
// analysis checks (-Wthread-safety): every member a lock guards says so
// with KCC_GUARDED_BY, every function that needs a lock held says so with
// KCC_REQUIRES.
//
// Lock order inside a process (a lock is only taken while holding locks
// above it in its chain, never below):
//   cache:    KCCCacheGroup::m_lock -> KCCCache::m_writeLock
//   database: KMdDb::m_stateLock -> KMdDb::m_tableLock -> KMdDb::m_registryLock
//             -> KMdDbSubDatabase::m_flushLock -> KMdDbSubDatabase::m_queueLock
//             -> libmdbx's own locks
//   a multi-table overwrite holds the flush locks of the tables whose
//   queued changes it takes in, taken in address order (nothing else holds
//   more than one);
//   a queued change publishes its cache entry under its queue lock:
//             KMdDbSubDatabase::m_queueLock -> KCCCache::m_writeLock
//   leaves (nothing is taken while holding them): KMdEnv's dbi mutex,
//             KMdTxn::m_mutex (then the dbi mutex), KCCInitReport::m_mutex,
//             KAsyncOutputEvent::m_threadLock, the logging lookup mutex, the
//             thread-exit observers' mutex (then libmdbx's, to free an
//             exiting thread's read transaction).
// Cached reads take no lock (platform/kccepoch.h). No lock is held across a
// database call by its caller, and no lock of the system is held while a
// host function (log, post, callback, converter) runs.
//
// Normal builds use Qt's QMutex and QWaitCondition. ThreadSanitizer builds
// use the same interface over the C++ standard locks instead, whose
// synchronisation the sanitizer sees (Qt's own library is not instrumented).
#pragma once

#if defined(__clang__)
#define KCC_TSA(x) __attribute__((x))
#else
#define KCC_TSA(x)
#endif

#define KCC_CAPABILITY(name) KCC_TSA(capability(name))
#define KCC_SCOPED_CAPABILITY KCC_TSA(scoped_lockable)
#define KCC_GUARDED_BY(lock) KCC_TSA(guarded_by(lock))
#define KCC_PT_GUARDED_BY(lock) KCC_TSA(pt_guarded_by(lock))
#define KCC_REQUIRES(...) KCC_TSA(requires_capability(__VA_ARGS__))
#define KCC_REQUIRES_SHARED(...) KCC_TSA(requires_shared_capability(__VA_ARGS__))
#define KCC_ACQUIRE(...) KCC_TSA(acquire_capability(__VA_ARGS__))
#define KCC_ACQUIRE_SHARED(...) KCC_TSA(acquire_shared_capability(__VA_ARGS__))
#define KCC_RELEASE(...) KCC_TSA(release_capability(__VA_ARGS__))
#define KCC_RELEASE_SHARED(...) KCC_TSA(release_shared_capability(__VA_ARGS__))
#define KCC_RELEASE_GENERIC(...) KCC_TSA(release_generic_capability(__VA_ARGS__))
#define KCC_EXCLUDES(...) KCC_TSA(locks_excluded(__VA_ARGS__))
#define KCC_RETURN_CAPABILITY(x) KCC_TSA(lock_returned(x))
#define KCC_NO_THREAD_SAFETY_ANALYSIS KCC_TSA(no_thread_safety_analysis)

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#if defined(KCC_TSAN)
#include <chrono>
#else
#include <QMutex>
#include <QWaitCondition>
#endif

// A non-recursive read-write lock that prefers writers (a thread holding it
// shared never takes it again). Uncontended, a lock or an unlock is one
// atomic operation on the state word; a thread that must wait sleeps on a
// condition of its own. It keeps nothing outside the object: Qt's lock takes
// its waiters' records from a pool Qt frees among the exit handlers, and
// hosts delete the handler from an exit handler.
//
// State word: readers holding it (bits 0-23), writers waiting (24-39),
// threads asleep in it (40-55), a writer holding it (bit 63). A waiting
// writer keeps new readers out. A sleeper counts itself and re-reads the
// state under m_mutex before it waits; an unlock that finds sleepers changes
// the state and wakes them under m_mutex, so no wake-up is lost. An unlock's
// last touch of the object is its one atomic operation, or with sleepers
// the release of m_mutex (no sleeper can leave, and no writer can take the
// lock, while it is held): the thread that takes the lock next may delete it.
class KCC_CAPABILITY("mutex") KccReadWriteLock {
public:
    KccReadWriteLock() = default;
    KccReadWriteLock(const KccReadWriteLock&) = delete;
    KccReadWriteLock& operator=(const KccReadWriteLock&) = delete;

    void lockForRead() KCC_ACQUIRE_SHARED()
    {
        std::uint64_t s = m_state.load(std::memory_order_relaxed);
        while ((s & kKeepsReadersOut) == 0)
            if (m_state.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed))
                return;
        waitToRead();
    }
    void lockForWrite() KCC_ACQUIRE()
    {
        std::uint64_t s = 0;
        if (m_state.compare_exchange_strong(s, kWriter, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            return;
        waitToWrite();
    }
    void unlockRead() KCC_RELEASE_SHARED() { release(1); }
    void unlockWrite() KCC_RELEASE() { release(kWriter); }

private:
    static constexpr std::uint64_t kReaders = 0xFFFFFFull;
    static constexpr std::uint64_t kWaitingWriter = 1ull << 24;
    static constexpr std::uint64_t kWaitingWriters = 0xFFFFull << 24;
    static constexpr std::uint64_t kSleeper = 1ull << 40;
    static constexpr std::uint64_t kSleepers = 0xFFFFull << 40;
    static constexpr std::uint64_t kWriter = 1ull << 63;
    static constexpr std::uint64_t kKeepsReadersOut = kWriter | kWaitingWriters;

    void release(std::uint64_t held)
    {
        std::uint64_t s = m_state.load(std::memory_order_relaxed);
        for (;;) {
            if ((s & kSleepers) == 0) {
                if (m_state.compare_exchange_weak(s, s - held, std::memory_order_release,
                                                  std::memory_order_relaxed))
                    return;
                continue;
            }
            std::unique_lock<std::mutex> lock(m_mutex);
            s = m_state.load(std::memory_order_relaxed);
            if ((s & kSleepers) == 0)
                continue;  // they left meanwhile
            m_state.fetch_sub(held, std::memory_order_release);
            m_wake.notify_all();
            return;
        }
    }
    void waitToRead()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::uint64_t s = m_state.fetch_add(kSleeper, std::memory_order_relaxed) + kSleeper;
        for (;;) {
            if ((s & kKeepsReadersOut) != 0) {
                m_wake.wait(lock);
                s = m_state.load(std::memory_order_relaxed);
            } else if (m_state.compare_exchange_weak(s, s + 1 - kSleeper, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
                return;
            }
        }
    }
    void waitToWrite()
    {
        m_state.fetch_add(kWaitingWriter, std::memory_order_relaxed);  // readers wait from now
        std::unique_lock<std::mutex> lock(m_mutex);
        std::uint64_t s = m_state.fetch_add(kSleeper, std::memory_order_relaxed) + kSleeper;
        for (;;) {
            if ((s & (kReaders | kWriter)) != 0) {
                m_wake.wait(lock);
                s = m_state.load(std::memory_order_relaxed);
            } else if (m_state.compare_exchange_weak(s, s - kWaitingWriter - kSleeper + kWriter,
                                                     std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
                return;
            }
        }
    }

    std::atomic<std::uint64_t> m_state{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

// A non-recursive mutex.
class KCC_CAPABILITY("mutex") KccMutex {
public:
    void lock() KCC_ACQUIRE() { m_mutex.lock(); }
    void unlock() KCC_RELEASE() { m_mutex.unlock(); }
    bool tryLock() KCC_TSA(try_acquire_capability(true)) { return m_mutex.try_lock(); }

private:
    friend class KccCondition;
#if defined(KCC_TSAN)
    std::mutex m_mutex;
#else
    struct Impl {
        void lock() { m.lock(); }
        void unlock() { m.unlock(); }
        bool try_lock() { return m.tryLock(); }
        QMutex m;
    } m_mutex;
#endif
};

// A condition waited on with a KccMutex held (released while waiting).
class KccCondition {
public:
    // Waits until woken or `ms` passed; false on time-out. Spurious wake-ups
    // are possible: callers re-check their condition.
    bool wait(KccMutex* mutex, int ms) KCC_REQUIRES(mutex)
    {
#if defined(KCC_TSAN)
        std::unique_lock<std::mutex> lock(mutex->m_mutex, std::adopt_lock);
        const bool woken =
            m_cond.wait_for(lock, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
        lock.release();
        return woken;
#else
        return m_cond.wait(&mutex->m_mutex.m, static_cast<unsigned long>(ms));
#endif
    }
    void wakeAll()
    {
#if defined(KCC_TSAN)
        m_cond.notify_all();
#else
        m_cond.wakeAll();
#endif
    }

private:
#if defined(KCC_TSAN)
    std::condition_variable m_cond;
#else
    QWaitCondition m_cond;
#endif
};

class KCC_SCOPED_CAPABILITY KccReadLocker {
public:
    explicit KccReadLocker(KccReadWriteLock* lock) KCC_ACQUIRE_SHARED(lock) : m_lock(lock)
    {
        m_lock->lockForRead();
    }
    ~KccReadLocker() KCC_RELEASE() { m_lock->unlockRead(); }
    KccReadLocker(const KccReadLocker&) = delete;
    KccReadLocker& operator=(const KccReadLocker&) = delete;

private:
    KccReadWriteLock* m_lock;
};

class KCC_SCOPED_CAPABILITY KccWriteLocker {
public:
    explicit KccWriteLocker(KccReadWriteLock* lock) KCC_ACQUIRE(lock) : m_lock(lock)
    {
        m_lock->lockForWrite();
    }
    ~KccWriteLocker() KCC_RELEASE() { m_lock->unlockWrite(); }
    KccWriteLocker(const KccWriteLocker&) = delete;
    KccWriteLocker& operator=(const KccWriteLocker&) = delete;

private:
    KccReadWriteLock* m_lock;
};

class KCC_SCOPED_CAPABILITY KccMutexLocker {
public:
    explicit KccMutexLocker(KccMutex* mutex) KCC_ACQUIRE(mutex) : m_mutex(mutex)
    {
        m_mutex->lock();
    }
    ~KccMutexLocker() KCC_RELEASE() { m_mutex->unlock(); }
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

// Debug builds check that a function runs on the thread its header names
// (the object's own thread for QObjects: the init thread for the
// distributor, the worker thread for the worker).
#define KCC_ASSERT_ON_THREAD_OF(qobject) \
    Q_ASSERT_X(QThread::currentThread() == (qobject)->thread(), Q_FUNC_INFO, "wrong thread")
