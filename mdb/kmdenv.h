#pragma once

#include <mdbx.h>
#include <QMap>
#include <string>
#include "platform/kcclock.h"

class KMdReadOnlyTxn;
class KMdReadWriteTxn;

// The libmdbx text for `rc` right after `prefix`, no separator added.
std::string mdbxErrorText(const char* prefix, int rc);

// One libmdbx environment: a database folder with "mdbx.dat" and its lock
// file, shared by every thread of the process and, through the lock file,
// by every process that opens the folder.
// openEnvW, prepareEnv, setDbSize and closeEnv take no lock: the owner calls
// them while no transaction runs. Transaction counts are kept per thread
// (each thread touches only its own) plus one atomic count of the write
// transactions open in the process; they need no lock.
class KMdEnv {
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

    static int maxDbSize() { return 0xE000000; }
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

    // Ownership passes to the caller; the object comes back even when its
    // start failed (then isOpen() is false).
    KMdReadOnlyTxn* newReadOnlyTxn();
    KMdReadWriteTxn* newReadWriteTxn();

    // Counts of the calling thread's open transactions through this
    // environment. A thread keeps entries for up to kThreadSlots
    // environments at once; an entry whose counts are both 0 is free for
    // reuse. Only the owning thread touches its entries.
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
    void incWriteTxn();
    void decWriteTxn();
    // True when no thread of the process has a write transaction open.
    bool noWriteTxnOpen() const { return m_openWriteTxns.load(std::memory_order_acquire) == 0; }
    // Serialises opening, closing and deleting named-database handles in
    // this process: libmdbx looks names up without its own lock, so a handle
    // closed by one thread must not be scanned by another. A leaf lock that
    // guards libmdbx's handle table, not data of ours.
    KccMutex* dbiMutex() KCC_RETURN_CAPABILITY(m_dbiMutex) { return &m_dbiMutex; }

private:
    bool m_opened = false;
    int m_lastResult = 0;
    MDBX_env* m_env = nullptr;
    struct ThreadCounts;
    // The calling thread's entry for this environment, taking a free one
    // when it has none; null when every slot is taken by others.
    ThreadCounts* countsOfThisThread();

    KccMutex m_dbiMutex;
    const quint64 m_id;                   // tells environments apart in thread-local counts
    std::atomic<int> m_openWriteTxns{0};  // write transactions open in the process
    qint64 m_dbSizeUpper = 0;
};
