/*
 * Owns one libmdbx environment from handle creation to close and keeps the per-thread state its
 * transactions need. Opening first runs prepareEnv, which sets geometry and limits, then allocates
 * the lock file, and only then asks libmdbx to open the folder. Reads reuse a transaction kept in
 * the thread's slot, while open reads and writes are counted per thread, in that slot or in a
 * thread-local entry. Closing reverses this: thread-exit watching stops, kept transactions are
 * freed, then the handle is closed.
 */
#include "kmdenv.h"

#include "mdb/kmdbxext.h"
#include "mdb/kmdlockfile.h"
#include "mdb/kmdtxn.h"
#include "platform/kccplatform.h"

#include "sdk/kcclog.h"
#include "sdk/kccnames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

std::string mdbxErrorText(const char* prefix, int rc)
{
    std::string s(prefix);
    const char* text = mdbx_strerror(rc);
    // Appending a null pointer to a std::string is undefined, so a code without text leaves just
    // the prefix.
    s += text ? text : "";
    return s;
}

namespace {
// The address range libmdbx reserves for the map. A 64-bit process reserves
// the whole ceiling from the start: raising it later needs a remap, which
// libmdbx refuses while other threads of the process have reader slots, so
// a busy process could never grow. The chosen size is still kept and
// reported (dbSizeUpper); the file itself grows only as data needs.
intptr_t reservedUpper(qint64 chosen)
{
    return sizeof(void*) >= 8 ? intptr_t(KMdEnv::maxDbSize()) : intptr_t(chosen);
}

// An environment whose size was never set has m_dbSizeUpper 0, which becomes the 32 MiB minimum
// (0x2000000) here.
qint64 clampSize(qint64 bytes)
{
    if (bytes > KMdEnv::maxDbSize())
        return KMdEnv::maxDbSize();
    if (bytes < KMdEnv::minDbSize)
        return KMdEnv::minDbSize;
    return bytes;
}
}  // namespace

namespace {
// Starts at 1 because 0 is the id in a fresh thread-local entry, which must match no environment.
// Ids are not reused, so counts left by a destroyed environment are not mistaken for those of a
// new one, as could happen with addresses.
std::atomic<quint64> g_nextEnvId{1};
}

KMdEnv::KMdEnv() : m_id(g_nextEnvId.fetch_add(1)) {}

KMdEnv::~KMdEnv() { closeEnv(); }

KMdEnv::Counts* KMdEnv::countsOfThisThread()
{
    const int index = kccThreadIndex();
    if (index >= 0)
        return &m_threads[index].counts;
    // A thread without an index: plain thread-local data, no destructor runs
    // at exit, so a handler destroyed by a host's exit handler still finds
    // it. An entry whose counts are both 0 carries nothing and is taken over
    // by the next environment.
    struct Entry {
        quint64 env;
        Counts counts;
    };
    thread_local Entry entries[kThreadSlots];
    Entry* unused = nullptr;
    // The whole array is searched for this environment's own entry before a free one is taken;
    // stopping at the first free entry could give one environment two sets of counts.
    for (Entry& e : entries) {
        if (e.env == m_id)
            return &e.counts;
        if (!unused && e.counts.read == 0 && e.counts.write == 0)
            unused = &e;
    }
    if (!unused)
        return nullptr;
    *unused = Entry{m_id, Counts()};
    return &unused->counts;
}

bool KMdEnv::prepareEnv()
{
    if (m_env)
        return true;
    MDBX_env* env = nullptr;
    int rc = mdbx_env_create(&env);
    if (rc != MDBX_SUCCESS || !env) {
        KCC_LOG("KMdEnv::prepareEnv", mdbxErrorText("mdbx_env_create failed, rc=", rc));
        return false;
    }
    m_env = env;
    rc = mdbx_env_set_userctx(m_env, this);
    if (rc != MDBX_SUCCESS) {
        KCC_LOG("KMdEnv::prepareEnv", mdbxErrorText("mdbx_env_set_userctx()", rc));
        return false;
    }
    const qint64 size = clampSize(m_dbSizeUpper);
    // A -1 leaves that setting to libmdbx, so only the upper bound is given. With 64 MiB chosen, a
    // 64-bit process still reserves maxDbSize(), while m_dbSizeUpper records 64 MiB.
    rc = mdbx_env_set_geometry(m_env, -1, -1, reservedUpper(size), -1, -1, -1);
    if (rc != MDBX_SUCCESS) {
        KCC_LOG("KMdEnv::setDbSize", mdbxErrorText("mdbx_env_set_geometry()", rc));
        return false;
    }
    m_dbSizeUpper = size;
    // libmdbx takes the reader and table limits only before the environment is opened. The reader
    // limit must stay the same kMaxReaders that openEnvW allocates the lock file for.
    rc = mdbx_env_set_option(m_env, MDBX_opt_max_readers, kMaxReaders);
    if (rc != MDBX_SUCCESS) {
        KCC_LOG("KMdEnv::prepareEnv", mdbxErrorText("mdbx_env_set_maxreaders()", rc));
        return false;
    }
    rc = mdbx_env_set_option(m_env, MDBX_opt_max_db, 256);
    if (rc != MDBX_SUCCESS) {
        KCC_LOG("KMdEnv::prepareEnv", mdbxErrorText("mdbx_env_set_maxdbs()", rc));
        return false;
    }
    return true;
}

qint64 KMdEnv::lockFileBytes() { return kmdlockfile::bytesFor(kMaxReaders); }

void KMdEnv::refuseOpen(int rc)
{
    m_lastResult = rc;
    m_opened = false;
}

bool KMdEnv::openEnvW(const char* folder)
{
    if (!folder) {
        KCC_LOG("KMdEnv::openEnvW", QStringLiteral("path is empty"));
        return false;
    }
    if (!prepareEnv() || !m_env) {
        m_opened = false;
        return false;
    }
    if (const int err = kmdlockfile::allocate(folder, kMaxReaders)) {
        KCC_LOG("KMdEnv::openEnvW", mdbxErrorText("lock file cannot be allocated: ", err));
        refuseOpen(err);
        return false;
    }
    const int rc = mdbx_env_open(m_env, folder, openFlags(), 0640);
    m_lastResult = rc;
    if (rc == MDBX_SUCCESS) {
        // One counter for every environment in the process, starting at 1. snapshotOf puts it
        // above the low 40 bits, so open 4 at transaction 1 orders after open 3 at transaction
        // 900.
        static std::atomic<quint64> opens{0};
        m_openCount = opens.fetch_add(1, std::memory_order_relaxed) + 1;
        m_opened = true;
        if (!m_watchingThreads) {
            kccWatchThreadExits(this);
            m_watchingThreads = true;
        }
        return true;
    }
    KCC_LOG("KMdEnv::openEnvW", mdbxErrorText("mdbx_env_open()", rc));
    m_opened = false;
    return false;
}

bool KMdEnv::setDbSize(qint64 bytes)
{
    const qint64 size = clampSize(bytes);
    // Without a handle the size is only stored, and prepareEnv applies it later. If libmdbx
    // refuses the new geometry, the earlier size stays on record.
    if (m_env) {
        const int rc = mdbx_env_set_geometry(m_env, -1, -1, reservedUpper(size), -1, -1, -1);
        if (rc != MDBX_SUCCESS) {
            KCC_LOG("KMdEnv::setDbSize", mdbxErrorText("mdbx_env_set_geometry()", rc));
            return false;
        }
    }
    m_dbSizeUpper = size;
    return true;
}

void KMdEnv::closeEnv()
{
    if (m_watchingThreads) {
        kccUnwatchThreadExits(this);  // no exiting thread frees its entry from now on
        m_watchingThreads = false;
    }
    // Must come before the environment is closed, since the kept transactions belong to it.
    freeReadTxns();
    if (!m_env)
        return;
    m_opened = false;
    // The false means "do not skip the sync": libmdbx flushes to disk before closing.
    const int rc = mdbx_env_close_ex(m_env, false);
    if (rc != MDBX_SUCCESS)
        KCC_LOG("KMdEnv::closeEnv", mdbxErrorText("mdbx_env_close failed: rc=", rc));
    m_env = nullptr;
}

void KMdEnv::setLockFileMode(int mode) { mdbx_kcc_set_lockfile_mode(mode); }

MDBX_txn* KMdEnv::beginReadTxn(int* rc)
{
    const int index = kccThreadIndex();
    // Renewing reuses the reader slot the kept transaction already holds. If that fails, the
    // transaction is dropped and a fresh one takes its place in the thread's slot.
    if (index >= 0 && m_threads[index].readTxn) {
        *rc = mdbx_txn_renew(m_threads[index].readTxn);
        if (*rc == MDBX_SUCCESS)
            return m_threads[index].readTxn;
        mdbx_txn_abort(m_threads[index].readTxn);  // a new one below
        m_threads[index].readTxn = nullptr;
    }
    MDBX_txn* txn = nullptr;
    *rc = mdbx_txn_begin_ex(m_env, nullptr, MDBX_TXN_RDONLY, &txn, nullptr);
    if (*rc != MDBX_SUCCESS)
        return nullptr;
    if (index >= 0)
        m_threads[index].readTxn = txn;
    return txn;
}

int KMdEnv::endReadTxn(MDBX_txn* txn, bool commit)
{
    const int index = kccThreadIndex();
    // Only the transaction kept in this thread's slot is reset for reuse; one begun on a thread
    // without an index is really ended, as nothing would renew it.
    if (index >= 0 && m_threads[index].readTxn == txn)
        return mdbx_txn_reset(txn);
    return commit ? mdbx_txn_commit_ex(txn, nullptr) : mdbx_txn_abort(txn);
}

void KMdEnv::threadExiting(int index)
{
    ThreadSlot& slot = m_threads[index];
    if (MDBX_txn* txn = slot.readTxn) {
        slot.readTxn = nullptr;
        mdbx_txn_abort(txn);
    }
    slot.counts = Counts();  // the next thread of this index starts clean
}

void KMdEnv::freeReadTxns()
{
    for (ThreadSlot& slot : m_threads) {
        if (slot.readTxn) {
            mdbx_txn_abort(slot.readTxn);
            slot.readTxn = nullptr;
        }
    }
}

KMdReadOnlyTxn* KMdEnv::newReadOnlyTxn()
{
    auto* txn = new KMdReadOnlyTxn;
    txn->begin(this, nullptr, MDBX_TXN_RDONLY);
    return txn;
}

KMdReadWriteTxn* KMdEnv::newReadWriteTxn()
{
    auto* txn = new KMdReadWriteTxn;
    // With MDBX_TXN_TRY libmdbx reports busy at once instead of waiting for another writer.
    txn->begin(this, nullptr, MDBX_TXN_TRY);
    return txn;
}

int KMdEnv::readTxnCount()
{
    const Counts* c = countsOfThisThread();
    return c ? c->read : 0;
}

int KMdEnv::writeTxnCount()
{
    const Counts* c = countsOfThisThread();
    return c ? c->write : 0;
}

bool KMdEnv::noTxnOpenOnThisThread()
{
    const Counts* c = countsOfThisThread();
    // Null means all 16 entries hold open transactions of other environments, so this thread has
    // none here. Asking may claim an entry, but with both counts at 0 it stays free for others.
    return !c || (c->read == 0 && c->write == 0);
}

bool KMdEnv::canCountOnThisThread() { return countsOfThisThread() != nullptr; }

// The increments follow a check of canCountOnThisThread() on the same
// thread, so the entry exists; the decrements follow an increment.
void KMdEnv::incReadTxn() { ++countsOfThisThread()->read; }

void KMdEnv::decReadTxn() { --countsOfThisThread()->read; }

__thread unsigned kmdenvdetail::t_droppedMet = 0;

void KMdEnv::noteDroppedTable(MDBX_dbi dbi, const QByteArray& name)
{
    // Counted before the duplicate check, so a write that meets an already noted table still shows
    // in droppedMetByThisThread().
    ++kmdenvdetail::t_droppedMet;
    for (const DroppedTable& t : qAsConst(m_dropped))
        if (t.dbi == dbi)
            return;
    m_dropped.append({dbi, name});
    // Lets sawDroppedTable() test for work without taking the mutex.
    m_sawDropped.store(true, std::memory_order_release);
}

QVector<KMdEnv::DroppedTable> KMdEnv::takeDroppedTables()
{
    m_sawDropped.store(false, std::memory_order_release);
    QVector<DroppedTable> taken;
    taken.swap(m_dropped);
    return taken;
}

void KMdEnv::incWriteTxn()
{
    ++countsOfThisThread()->write;
    // Lets noWriteTxnOpen() answer for all threads without reading slots that belong to others.
    m_openWriteTxns.fetch_add(1, std::memory_order_acq_rel);
}

void KMdEnv::decWriteTxn()
{
    --countsOfThisThread()->write;
    m_openWriteTxns.fetch_sub(1, std::memory_order_acq_rel);
}
