#include "kccepoch.h"

#include "platform/kcclock.h"

#include <pthread.h>
#include <algorithm>
#include <mutex>

// Classic three-epoch reclamation. The global epoch only grows. A pinned
// thread publishes the epoch it saw; the epoch advances only when every
// pinned thread has seen the current one. An object unlinked while the
// epoch was e is reachable only by readers pinned at e or earlier, so it is
// freed once the epoch reached e + 2 (or at once when no thread is pinned at
// all). A full fence orders each side's publication before its next loads:
// a reader's pin before the pointers it reads, a writer's unlink before the
// epochs it reads.

namespace {

struct alignas(64) Record {
    std::atomic<uint64_t> epoch{0};  // 0: not pinned
    std::atomic<int> inUse{0};       // taken by a live thread
    int nesting = 0;                 // owner thread only
};

Record g_records[kccMaxThreads];
std::atomic<int> g_recordsUsed{0};  // records ever handed out (scan bound)
std::atomic<uint64_t> g_epoch{1};
std::atomic<int> g_unindexedPinned{0};  // pins of threads without an index

#if defined(KCC_TSAN)
// ThreadSanitizer does not model fences; a read-modify-write of one shared
// word orders both sides the same way, and it sees that.
std::atomic<int> g_fenceWord{0};
inline void fullFence() { g_fenceWord.fetch_add(0, std::memory_order_seq_cst); }
#else
inline void fullFence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#endif

struct ExitObservers {
    KccMutex mutex;
    std::vector<KccThreadExitObserver*> list KCC_GUARDED_BY(mutex);
};
ExitObservers& exitObservers()
{
    static ExitObservers* const o = new ExitObservers;  // never destroyed
    return *o;
}

pthread_key_t g_exitKey;

void onThreadExit(void* value)
{
    const int index = int(reinterpret_cast<intptr_t>(value)) - 1;
    {
        ExitObservers& o = exitObservers();
        KccMutexLocker locker(&o.mutex);
        for (KccThreadExitObserver* observer : o.list)
            observer->threadExiting(index);
    }
    kccepochdetail::t_threadIndex = -1;  // anything this thread still does runs without an index
    Record& r = g_records[index];
    r.nesting = 0;
    r.epoch.store(0, std::memory_order_release);
    r.inUse.store(0, std::memory_order_release);
}

}  // namespace

__thread int kccepochdetail::t_threadIndex = -2;

int kccepochdetail::assignThreadIndex()
{
    static std::once_flag once;
    static bool haveKey = false;
    std::call_once(once, [] { haveKey = pthread_key_create(&g_exitKey, &onThreadExit) == 0; });
    t_threadIndex = -1;
    if (!haveKey)
        return -1;
    for (int i = 0; i < kccMaxThreads; ++i) {
        int expected = 0;
        if (g_records[i].inUse.load(std::memory_order_relaxed) == 0 &&
            g_records[i].inUse.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            if (pthread_setspecific(g_exitKey, reinterpret_cast<void*>(intptr_t(i) + 1)) != 0) {
                g_records[i].inUse.store(0, std::memory_order_release);
                return -1;
            }
            int used = g_recordsUsed.load(std::memory_order_relaxed);
            while (used < i + 1 &&
                   !g_recordsUsed.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel)) {
            }
            t_threadIndex = i;
            return i;
        }
    }
    return -1;
}

namespace {

// After a full fence by the caller: whether no thread is pinned.
bool noReaderPinned()
{
    if (g_unindexedPinned.load(std::memory_order_acquire) != 0)
        return false;
    const int used = g_recordsUsed.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i)
        if (g_records[i].epoch.load(std::memory_order_acquire) != 0)
            return false;
    return true;
}

void tryAdvance()
{
    uint64_t current = g_epoch.load(std::memory_order_acquire);
    fullFence();
    if (g_unindexedPinned.load(std::memory_order_acquire) != 0)
        return;
    const int used = g_recordsUsed.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        const uint64_t e = g_records[i].epoch.load(std::memory_order_acquire);
        if (e != 0 && e != current)
            return;
    }
    g_epoch.compare_exchange_strong(current, current + 1, std::memory_order_acq_rel,
                                    std::memory_order_relaxed);
}

constexpr size_t kCollectItems = 64;
constexpr size_t kCollectBytes = 64 * 1024;

}  // namespace

void kccWatchThreadExits(KccThreadExitObserver* observer)
{
    ExitObservers& o = exitObservers();
    KccMutexLocker locker(&o.mutex);
    o.list.push_back(observer);
}

void kccUnwatchThreadExits(KccThreadExitObserver* observer)
{
    ExitObservers& o = exitObservers();
    KccMutexLocker locker(&o.mutex);
    o.list.erase(std::remove(o.list.begin(), o.list.end(), observer), o.list.end());
}

KccEpochPin::KccEpochPin() : m_index(kccThreadIndex())
{
    if (m_index >= 0) {
        Record& r = g_records[m_index];
        if (r.nesting++ == 0) {
            r.epoch.store(g_epoch.load(std::memory_order_relaxed), std::memory_order_relaxed);
            fullFence();
        }
    } else {
        g_unindexedPinned.fetch_add(1, std::memory_order_seq_cst);
    }
}

KccEpochPin::~KccEpochPin()
{
    if (m_index >= 0) {
        Record& r = g_records[m_index];
        if (--r.nesting == 0)
            r.epoch.store(0, std::memory_order_release);
    } else {
        g_unindexedPinned.fetch_sub(1, std::memory_order_release);
    }
}

void KccRetireList::retire(void* object, Destroy destroy, void* context, size_t bytes)
{
    fullFence();  // the unlink before the pins read below
    if (m_items.empty() && noReaderPinned()) {
        destroy(object, context);
        return;
    }
    m_items.push_back({object, destroy, context, g_epoch.load(std::memory_order_relaxed), bytes});
    m_bytes += bytes;
    if (m_items.size() >= kCollectItems || m_bytes >= kCollectBytes)
        collect();
}

void KccRetireList::collect()
{
    if (m_items.empty())
        return;
    fullFence();
    if (noReaderPinned()) {
        freeAll();
        return;
    }
    tryAdvance();
    tryAdvance();
    const uint64_t now = g_epoch.load(std::memory_order_acquire);
    size_t done = 0;
    while (done < m_items.size() && m_items[done].epoch + 2 <= now) {
        m_items[done].destroy(m_items[done].object, m_items[done].context);
        m_bytes -= m_items[done].bytes;
        ++done;
    }
    m_items.erase(m_items.begin(), m_items.begin() + long(done));
}

void KccRetireList::freeAll()
{
    for (const Item& item : m_items)
        item.destroy(item.object, item.context);
    m_items.clear();
    m_bytes = 0;
}
