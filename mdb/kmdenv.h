#pragma once

#include <mdbx.h>
#include <QByteArray>
#include <QMap>
#include <QVector>
#include <atomic>
#include <string>
#include "mdb/kmdlimits.h"
#include "platform/kccepoch.h"
#include "platform/kcclock.h"

class KMdReadOnlyTxn;
class KMdReadWriteTxn;

// The libmdbx text for `rc` right after `prefix`, no separator added.
std::string mdbxErrorText(const char* prefix, int rc);

namespace kmdenvdetail {
// Dropped tables the thread's writes met; read on every write, so a fixed
// offset rather than a lookup through the loader.
extern __thread unsigned t_droppedMet __attribute__((tls_model("initial-exec")));
}  // namespace kmdenvdetail

// One libmdbx environment: a database folder with "mdbx.dat" and its lock
// file, shared by every thread of the process and, through the lock file,
// by every process that opens the folder.
// openEnvW, prepareEnv, setDbSize and closeEnv take no lock: the owner calls
// them while no transaction runs. Transaction counts are kept per thread
// (each thread touches only its own) plus one atomic count of the write
// transactions open in the process; they need no lock.
// Read transactions: each thread with an index (platform/kccepoch.h) keeps
// one libmdbx read transaction per environment, reset when it ends (so an
// idle thread pins no snapshot) and renewed when the thread reads again (so
// a read sees everything committed before it began). Only its thread uses
// it; it is freed when the thread exits (on that thread) or when the
// environment closes (a reset transaction may be freed by any thread, and
// no read runs during a close).
class KMdEnv final : private KccThreadExitObserver {
public:
    KMdEnv();
    ~KMdEnv();
    KMdEnv(const KMdEnv&) = delete;
    KMdEnv& operator=(const KMdEnv&) = delete;

    // Opens the environment on `folder` (the path's local 8-bit form). The
    // lock file's blocks are allocated first: libmdbx writes it through a
    // shared mapping, and a page a full disk cannot back would kill the
    // process (SIGBUS); a full disk fails the open with ENOSPC instead.
    bool openEnvW(const char* folder);
    // Ends an open before libmdbx was asked (the data file is damaged, or
    // the folder is being replaced): lastResult() becomes `rc`.
    void refuseOpen(int rc);
    static constexpr int kMaxReaders = 256;
    // Bytes libmdbx maps for the lock file of kMaxReaders readers: 32 bytes
    // a reader plus a header below 4 KiB, rounded up to the system page.
    static qint64 lockFileBytes();
    // Creates and configures the handle once; a handle that exists is reused.
    bool prepareEnv();
    // Stores the upper map size, clamped to [32 MiB, 224 MiB], and applies
    // it when the handle exists.
    bool setDbSize(qint64 bytes);
    void closeEnv();
    // Passes the process-wide lock-file mode to libmdbx.
    void setLockFileMode(int mode);

    static int maxDbSize() { return int(kmdlimits::kMaxDbSize); }
    // MDBX_ACCEDE only. With a writable map, processes writing at once
    // damaged the free-page tree under load (libmdbx 0.12 stops on an
    // internal check), and a write to a page a full disk cannot back kills
    // the process; without it libmdbx writes with pwrite and reports ENOSPC.
    static MDBX_env_flags_t openFlags() { return MDBX_ACCEDE; }
    static constexpr qint64 minDbSize = 0x2000000;

    bool isOpen() const { return m_opened && m_env; }
    MDBX_env* mdbxEnv() const { return m_env; }
    int lastResult() const { return m_lastResult; }
    qint64 dbSizeUpper() const { return m_dbSizeUpper; }
    // Orders what reads of this process saw: the file state `txnId` read
    // through this environment's current open. A later open (another file,
    // whose transaction numbers start anew) orders after every earlier one.
    quint64 snapshotOf(quint64 txnId) const
    {
        return (m_openCount << 40) | (txnId & ((quint64(1) << 40) - 1));
    }

    // A read transaction for the calling thread: its kept one renewed, or a
    // new one (kept when the thread has an index). Its result code in *rc.
    MDBX_txn* beginReadTxn(int* rc);
    // Ends a read transaction of beginReadTxn on the thread that began it:
    // a kept one is reset, another committed (or aborted).
    int endReadTxn(MDBX_txn* txn, bool commit);

    // Ownership passes to the caller; the object comes back even when its
    // start failed (then isOpen() is false).
    KMdReadOnlyTxn* newReadOnlyTxn();
    KMdReadWriteTxn* newReadWriteTxn();

    struct Counts {
        int read = 0;
        int write = 0;
    };
    // The fast path of a plain read on a thread with an index and no
    // transaction open here: its kept read transaction renewed, its read
    // count in *counts. Null otherwise (beginReadTxn then decides).
    MDBX_txn* renewKeptReadTxn(Counts** counts)
    {
        const int index = kccThreadIndex();
        if (index < 0)
            return nullptr;
        ThreadSlot& slot = m_threads[index];
        if (!slot.readTxn || slot.counts.read || slot.counts.write ||
            mdbx_txn_renew(slot.readTxn) != MDBX_SUCCESS)
            return nullptr;
        *counts = &slot.counts;
        return slot.readTxn;
    }

    // Counts of the calling thread's open transactions through this
    // environment: in the thread's slot here when it has an index, else in
    // thread-local entries for up to kThreadSlots environments at once (an
    // entry whose counts are both 0 is free for reuse). Only the owning
    // thread touches its counts.
    static constexpr int kThreadSlots = 16;
    int readTxnCount();
    int writeTxnCount();
    // True when neither a read-only nor a read-write transaction of the
    // calling thread is open.
    bool noTxnOpenOnThisThread();
    // False when the calling thread has transactions open in kThreadSlots
    // other environments already: a transaction here is then refused
    // instead of sharing another environment's counts.
    bool canCountOnThisThread();
    void incReadTxn();
    void decReadTxn();
    // The calling thread's counts (see above), null when it cannot count
    // here; for a caller that checks and adjusts them in one place.
    Counts* threadCounts() { return countsOfThisThread(); }
    void incWriteTxn();
    void decWriteTxn();
    // True when no thread of the process has a write transaction open.
    bool noWriteTxnOpen() const { return m_openWriteTxns.load(std::memory_order_acquire) == 0; }
    // Serialises opening, closing and deleting named-database handles in
    // this process: libmdbx looks names up without its own lock, so a handle
    // closed by one thread must not be scanned by another. A leaf lock that
    // guards libmdbx's handle table, not data of ours.
    KccMutex* dbiMutex() KCC_RETURN_CAPABILITY(m_dbiMutex) { return &m_dbiMutex; }
    // A handle of this process whose table another process dropped since:
    // libmdbx hands it out for the name, and no write through it works,
    // until it is closed (see KMdDb::rebindLocked).
    struct DroppedTable {
        MDBX_dbi dbi;
        QByteArray name;
    };
    void noteDroppedTable(MDBX_dbi dbi, const QByteArray& name) KCC_REQUIRES(m_dbiMutex);
    bool sawDroppedTable() const { return m_sawDropped.load(std::memory_order_acquire); }
    // How many dropped tables the calling thread's writes met so far: a call
    // compares it before and after to learn whether its own write met one.
    static unsigned droppedMetByThisThread() { return kmdenvdetail::t_droppedMet; }
    QVector<DroppedTable> takeDroppedTables() KCC_REQUIRES(m_dbiMutex);

private:
    void threadExiting(int index) override;
    // Frees every kept read transaction (no read runs).
    void freeReadTxns();

    // The calling thread's counts for this environment, taking a free
    // thread-local entry when it has no index; null when every entry is
    // taken by others.
    Counts* countsOfThisThread();

    bool m_opened = false;
    bool m_watchingThreads = false;
    int m_lastResult = 0;
    MDBX_env* m_env = nullptr;
    // By thread index: the thread's kept read transaction and its counts,
    // each on a cache line of its own. Used by its own thread only, and by
    // closeEnv while no transaction runs.
    struct alignas(64) ThreadSlot {
        MDBX_txn* readTxn = nullptr;
        Counts counts;
    };
    ThreadSlot m_threads[kccMaxThreads];

    KccMutex m_dbiMutex;
    QVector<DroppedTable> m_dropped KCC_GUARDED_BY(m_dbiMutex);
    std::atomic<bool> m_sawDropped{false};  // m_dropped is not empty
    const quint64 m_id;                     // tells environments apart in thread-local counts
    std::atomic<int> m_openWriteTxns{0};    // write transactions open in the process
    qint64 m_dbSizeUpper = 0;
    quint64 m_openCount = 0;  // this open's number in the process, set before any read
};
