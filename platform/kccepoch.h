// Reading shared structures without locks, and a small index per thread.
//
// Epochs: a reader pins its thread (KccEpochPin) around one lookup; what it
// reaches through atomic pointers stays allocated until it unpins. A
// writer, serialised by a lock of its own, publishes a replacement, unlinks
// the old object and hands it to its KccRetireList, which frees it once no
// reader pinned before the unlink can still be pinned. Pinning writes only
// the thread's own cache line, so readers on different cores never contend.
//
// Thread index: a small integer per live thread, reused once the thread has
// exited; per-thread resources of an object can be kept in an array indexed
// by it. Observers learn of each indexed thread's exit (on that thread,
// before its index is handed out again).
//
// Everything here is plain static data that is never destroyed: a handler
// deleted from a process exit handler still finds it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// Most threads that can hold an index at once; further threads get none
// (-1) and still work, without per-thread resources.
constexpr int kccMaxThreads = 512;

namespace kccepochdetail {
// -2: not yet asked; -1: none (all taken, or the thread is exiting).
// Initial-exec: read straight off the thread pointer (the plug-in is loaded
// at run time; four bytes of static TLS are always there).
extern __thread int t_threadIndex __attribute__((tls_model("initial-exec")));
int assignThreadIndex();
}  // namespace kccepochdetail

// The calling thread's index in [0, kccMaxThreads), or -1 without one.
inline int kccThreadIndex()
{
    const int i = kccepochdetail::t_threadIndex;
    return i == -2 ? kccepochdetail::assignThreadIndex() : i;
}

class KccThreadExitObserver {
public:
    // On the exiting thread `index`, which holds no pin. It must not watch or
    // unwatch observers.
    virtual void threadExiting(int index) = 0;

protected:
    ~KccThreadExitObserver() = default;
};
// After kccUnwatchThreadExits returns, no call to the observer runs or follows.
void kccWatchThreadExits(KccThreadExitObserver* observer);
void kccUnwatchThreadExits(KccThreadExitObserver* observer);

// Pins the calling thread for its scope; pins nest.
class KccEpochPin {
public:
    KccEpochPin();
    ~KccEpochPin();
    KccEpochPin(const KccEpochPin&) = delete;
    KccEpochPin& operator=(const KccEpochPin&) = delete;

private:
    int m_index;
};

// Objects unlinked by one writer, freed once no reader can reach them. Not
// thread-safe: the owner's writer lock guards it.
class KccRetireList {
public:
    KccRetireList() = default;
    ~KccRetireList() { freeAll(); }
    KccRetireList(const KccRetireList&) = delete;
    KccRetireList& operator=(const KccRetireList&) = delete;

    // `object` is no longer reachable for readers that pin from now on;
    // `destroy(object, context)` runs once those pinned earlier are gone,
    // inside a later retire, collect or freeAll (so under the owner's lock).
    // `bytes` weighs how soon a collection is tried.
    using Destroy = void (*)(void* object, void* context);
    void retire(void* object, Destroy destroy, void* context, size_t bytes);
    // Frees what no reader can reach any more.
    void collect();
    // Frees everything: no reader may be pinned on what it holds (the
    // owner's destruction).
    void freeAll();
    int pendingForTesting() const { return int(m_items.size()); }

private:
    struct Item {
        void* object;
        Destroy destroy;
        void* context;
        uint64_t epoch;
        size_t bytes;
    };
    std::vector<Item> m_items;
    size_t m_bytes = 0;
};
