/*
 * Runs libmdbx transactions for one operation on one table. begin() sets the flags and calls the
 * virtual openTxn(), where the subclasses check the environment's counts before createTxn() and
 * startTxn() ask libmdbx. The data operations need an open transaction and a table opened or
 * attached in it, and leave libmdbx's code in m_lastResult. commit(), abort() and the subclass
 * destructors end through endTxn() and then take the environment's count down again. KMdReadScope
 * does the same for a single read without a transaction object.
 */
#include "kmdtxn.h"

#include "mdb/kmdcursor.h"
#include "mdb/kmdenv.h"
#include "mdb/kmdtable.h"
#include "sdk/kcclog.h"

KMdTxn::KMdTxn() = default;

KMdTxn::~KMdTxn() = default;

KMdCursor* KMdTxn::createCursor() { return nullptr; }

bool KMdTxn::isOpen() const { return m_txn != nullptr; }

bool KMdTxn::begin(KMdEnv* env, KMdTxn* parent, unsigned flags)
{
    // With a transaction already open the arguments are ignored: it keeps its environment, parent
    // and flags.
    if (m_txn)
        return true;
    m_env = env;
    m_parent = parent;
    setFlags(flags);
    // Passes m_flags, not flags: the virtual setFlags() may have added MDBX_TXN_RDONLY.
    m_txn = openTxn(env, parent, m_flags);
    return m_txn != nullptr;
}

bool KMdTxn::renew() { return false; }

bool KMdTxn::openTable(const QByteArray& name, unsigned dbFlags)
{
    if (m_table)
        return true;
    if (m_env && m_env->mdbxEnv() && m_txn) {
        m_tableStorage = KMdTable();
        m_table = &m_tableStorage;
        // m_mutex first, then the dbi mutex: reopenTable() and closeTable() take them in the same
        // order, which keeps two threads from deadlocking.
        KccMutexLocker locker(&m_mutex);
        KccMutexLocker dbiLocker(m_env->dbiMutex());
        createLiveTable(name, dbFlags);
    }
    // createLiveTable() leaves the handle at -1 when the open fails or the table was dropped, so
    // this test covers both.
    return m_table && m_table->isValid();
}

bool KMdTxn::createLiveTable(const QByteArray& name, unsigned dbFlags)
{
    if (!m_table->createTable(m_env->mdbxEnv(), m_txn, name, dbFlags)) {
        m_lastResult = m_table->lastResult();
        return false;
    }
    if (tableAlive(name, dbFlags))
        return true;
    forgetDroppedTable(name);
    return false;
}

bool KMdTxn::tableAlive(const QByteArray& name, unsigned dbFlags)
{
    // libmdbx gives back the handle this process opened for the name even
    // when another process dropped the table since; a write through it fails
    // with MDBX_BAD_DBI and nothing creates the table again. Its statistics
    // look the table up in this transaction's snapshot.
    if (!(dbFlags & MDBX_CREATE) || name.isEmpty())
        return true;
    MDBX_stat stat;
    const MDBX_dbi dbi = static_cast<MDBX_dbi>(m_table->dbi());
    const int rc = mdbx_dbi_stat(m_txn, dbi, &stat, sizeof(stat));
    // Only MDBX_BAD_DBI counts as a dropped table. After another error the handle stays in use,
    // and m_lastResult is not touched.
    if (rc != MDBX_BAD_DBI)
        return true;
    m_lastResult = MDBX_BAD_DBI;
    return false;
}

void KMdTxn::forgetDroppedTable(const QByteArray& name)
{
    // KMdDb closes the handle later, while no read runs.
    m_env->noteDroppedTable(static_cast<MDBX_dbi>(m_table->dbi()), name);
    // Cleared only after the environment has been given the number; from here the data operations
    // refuse to run.
    m_table->setDbi(KMdTable::invalidDbi);
}

// Unlike openTable(), replaces a table that is already set. The storage is reset first, so a
// failed open leaves -1 and not the old handle.
bool KMdTxn::reopenTable(const QByteArray& name, unsigned dbFlags)
{
    if (!(m_env && m_env->mdbxEnv() && m_txn))
        return false;
    KccMutexLocker locker(&m_mutex);
    KccMutexLocker dbiLocker(m_env->dbiMutex());
    // The old handle stays open in the environment.
    m_tableStorage = KMdTable();
    m_table = &m_tableStorage;
    return createLiveTable(name, dbFlags);
}

bool KMdTxn::attachTable(int dbi)
{
    if (m_table)
        return true;
    if (m_env && m_env->mdbxEnv() && m_txn) {
        m_tableStorage = KMdTable();
        m_table = &m_tableStorage;
        KccMutexLocker locker(&m_mutex);
        // No libmdbx call is made, hence no dbi mutex: the number is taken as given, and isValid()
        // below only tests that it is not negative.
        m_table->setDbi(dbi);
    }
    return m_table && m_table->isValid();
}

void KMdTxn::closeTable()
{
    if (m_env && m_table && m_table->isValid()) {
        KccMutexLocker locker(&m_mutex);
        KccMutexLocker dbiLocker(m_env->dbiMutex());
        m_table->closeTable(m_env->mdbxEnv());
    }
}

// m_flags starts as MDBX_TXN_RDONLY, so a transaction that was never begun counts as read-only.
bool KMdTxn::isReadOnly() const { return (m_flags & MDBX_TXN_RDONLY) != 0; }

bool KMdTxn::abort() { return false; }

bool KMdTxn::commit() { return false; }

quint64 KMdTxn::txnId() const { return m_txn ? mdbx_txn_id(m_txn) : 0; }

int KMdTxn::dbi() const { return m_table ? m_table->dbi() : KMdTable::invalidDbi; }

bool KMdTxn::tableRefusesPlainWrites() const
{
    const int d = dbi();
    if (!m_txn || !KMdTable::isValidDbi(d))
        return false;
    // A plain open takes the table's own flags; the statistics bring a
    // handle opened in an earlier transaction up to this one first.
    MDBX_stat stat;
    unsigned flags = 0;
    unsigned state = 0;
    if (mdbx_dbi_stat(m_txn, MDBX_dbi(d), &stat, sizeof(stat)) != MDBX_SUCCESS ||
        mdbx_dbi_flags_ex(m_txn, MDBX_dbi(d), &flags, &state) != MDBX_SUCCESS)
        return false;
    // The flags that change how keys or duplicates are stored. A table made with MDBX_DUPSORT
    // leaves that bit in the mask and gives true; a default table leaves 0 and gives false.
    constexpr unsigned kShape = MDBX_REVERSEKEY | MDBX_DUPSORT | MDBX_INTEGERKEY | MDBX_DUPFIXED |
                                MDBX_INTEGERDUP | MDBX_REVERSEDUP;
    return (flags & kShape) != 0;
}

// The gate of every write below. A write refused here never reaches libmdbx, so m_lastResult still
// holds the code of an earlier call.
bool KMdTxn::writable() const { return isOpen() && KMdTable::isValidDbi(dbi()) && !isReadOnly(); }

void KMdTxn::noteResult(int rc)
{
    m_lastResult = rc;
    // Never cleared here: a later success overwrites m_lastResult, but the transaction stays
    // spoiled.
    if (rc == MDBX_MAP_FULL)
        m_sawMapFull = true;
}

bool KMdTxn::value(const KMdVal& key, KMdVal& data)
{
    if (!isOpen() || !KMdTable::isValidDbi(dbi()))
        return false;
    // On success data points into libmdbx's map, not at a copy: it must not be used after the
    // transaction ends, nor, in a write transaction, after the next change.
    const int rc = mdbx_get(m_txn, static_cast<MDBX_dbi>(dbi()), &key.val, &data.val);
    m_lastResult = rc;
    // A missing key also ends here; lastResult() is then MDBX_NOTFOUND, which tells it from a real
    // error.
    if (rc != MDBX_SUCCESS) {
        KCC_LOG("KMdTxn::value", mdbxErrorText("getting data: rc=", rc));
        return false;
    }
    return true;
}

bool KMdTxn::setValue(const KMdVal& key, KMdVal& data, unsigned putFlags)
{
    if (!writable())
        return false;
    // data is not const because libmdbx may write to it: with MDBX_NOOVERWRITE and an existing key
    // it is pointed at the stored value.
    const int rc = mdbx_put(m_txn, static_cast<MDBX_dbi>(dbi()), &key.val, &data.val,
                            static_cast<MDBX_put_flags_t>(putFlags));
    noteResult(rc);
    if (rc != MDBX_SUCCESS) {
        KCC_LOG("KMdTxn::setValue", mdbxErrorText("mdbx_cursor_put: rc=", rc));
        return false;
    }
    return true;
}

bool KMdTxn::remove(const KMdVal& key, KMdVal& data)
{
    if (!writable())
        return false;
    // Given a value, libmdbx deletes the entry only when the stored value matches it too.
    const int rc = mdbx_del(m_txn, static_cast<MDBX_dbi>(dbi()), &key.val, &data.val);
    noteResult(rc);
    // An entry that was not there counts as removed; lastResult() still tells the two cases apart.
    if (rc != MDBX_SUCCESS && rc != MDBX_NOTFOUND) {
        KCC_LOG("KMdTxn::remove", mdbxErrorText("deleting data: rc=", rc));
        return false;
    }
    return true;
}

bool KMdTxn::remove(const KMdVal& key)
{
    if (!writable())
        return false;
    // With no value given, the key goes whatever it holds, with all its duplicates if it has some.
    const int rc = mdbx_del(m_txn, static_cast<MDBX_dbi>(dbi()), &key.val, nullptr);
    noteResult(rc);
    if (rc != MDBX_SUCCESS && rc != MDBX_NOTFOUND) {
        KCC_LOG("KMdTxn::remove", mdbxErrorText("deleting data: rc=", rc));
        return false;
    }
    return true;
}

bool KMdTxn::dropDb()
{
    if (!writable())
        return false;
    KccMutexLocker dbiLocker(m_env->dbiMutex());  // deleting closes the handle
    const int rc = mdbx_drop(m_txn, static_cast<MDBX_dbi>(dbi()), true);
    noteResult(rc);
    if (rc != MDBX_SUCCESS) {
        KCC_LOG("KMdTxn::dropDb", mdbxErrorText("Error deleting database: ", rc));
        return false;
    }
    // libmdbx closed the handle with the table.
    m_table->setDbi(KMdTable::invalidDbi);
    return true;
}

bool KMdTxn::emptyDb()
{
    if (!writable())
        return false;
    // false empties the table but keeps it and its handle, so unlike dropDb() this needs no dbi
    // mutex and the handle stays usable.
    const int rc = mdbx_drop(m_txn, static_cast<MDBX_dbi>(dbi()), false);
    noteResult(rc);
    if (rc != MDBX_SUCCESS) {
        KCC_LOG("KMdTxn::emptyDb", mdbxErrorText("Error emptying database: ", rc));
        return false;
    }
    return true;
}

// The base class opens nothing, so begin() on a plain KMdTxn returns false; the subclasses do the
// work.
MDBX_txn* KMdTxn::openTxn(KMdEnv*, KMdTxn*, unsigned) { return nullptr; }

MDBX_txn* KMdTxn::createTxn(KMdEnv* env, KMdTxn* parent, unsigned flags)
{
    int rc = MDBX_SUCCESS;
    MDBX_txn* txn = startTxn(env, parent ? parent->m_txn : nullptr, flags, &rc);
    // rc is still MDBX_SUCCESS when the environment is not open; m_lastResult then keeps its old
    // value.
    if (!txn && rc != MDBX_SUCCESS)
        m_lastResult = rc;
    return txn;
}

MDBX_txn* KMdTxn::startTxn(KMdEnv* env, MDBX_txn* libParent, unsigned flags, int* result)
{
    if (!env || !env->mdbxEnv())
        return nullptr;
    // A plain read renews the thread's kept read transaction.
    const bool keptRead = (flags & MDBX_TXN_RDONLY) && !libParent;
    int rc = MDBX_SUCCESS;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        MDBX_txn* out = nullptr;
        if (keptRead)
            out = env->beginReadTxn(&rc);
        else
            rc = mdbx_txn_begin_ex(env->mdbxEnv(), libParent, static_cast<MDBX_txn_flags_t>(flags),
                                   &out, nullptr);
        if (rc == MDBX_SUCCESS)
            return out;
        // Only a map that cannot be extended is worth another try. If all three attempts fail that
        // way, the geometry is set after the first and the second, and the third leaves the loop.
        if (rc != MDBX_UNABLE_EXTEND_MAPSIZE || attempt == 3)
            break;
        // -1 keeps a setting as it is: only the upper size limit is set.
        mdbx_env_set_geometry(env->mdbxEnv(), -1, -1, KMdEnv::maxDbSize(), -1, -1, -1);
    }
    if (result)
        *result = rc;
    KCC_LOG("KMdTxn::createTxn", mdbxErrorText("Unable to start openReadOnlyTxn: rc=", rc));
    return nullptr;
}

void KMdTxn::setFlags(unsigned f) { m_flags = f; }

// Hooks for subclasses. commit() and abort() call them before looking at m_txn, so they run even
// when nothing is open; the destructors do not call them.
void KMdTxn::aboutToEnd() {}

void KMdTxn::aboutToEndWrite() {}

int KMdTxn::endTxn(bool commit, const char* tag, const char* prefix)
{
    int rc = MDBX_SUCCESS;
    // A read without a parent came from beginReadTxn() and must go back to the environment, which
    // keeps it for the thread; anything else is ended directly in libmdbx.
    if (isReadOnly() && !m_parent)
        rc = m_env->endReadTxn(m_txn, commit);
    else
        rc = commit ? mdbx_txn_commit_ex(m_txn, nullptr) : mdbx_txn_abort(m_txn);
    m_endResult = rc;
    if (rc != MDBX_SUCCESS)
        KCC_LOG(tag, mdbxErrorText(prefix, rc));
    // Cleared on failure too, so nothing ends the transaction twice. The caller still has to take
    // the environment's count down, once.
    m_txn = nullptr;
    return rc;
}

// --- read-only --------------------------------------------------------------

KMdReadOnlyTxn::~KMdReadOnlyTxn()
{
    if (m_txn) {
        endTxn(true, "KMdReadOnlyTxn::commit", "mdbx_txn_commit failed: rc=");
        m_env->decReadTxn();
    }
}

KMdCursor* KMdReadOnlyTxn::createCursor()
{
    // Needs a table opened or attached first. No pointer to the cursor is kept here, so freeing it
    // is up to the caller.
    if (!m_table)
        return nullptr;
    auto* c = new KMdReadOnlyCursor;
    c->init(m_txn, dbi());
    return c;
}

bool KMdReadOnlyTxn::renew()
{
    if (m_txn && m_env)
        return true;
    // Begins again with what begin() stored, through the same checks and count. commit() and
    // abort() leave m_table alone, so the table handle carries over.
    m_txn = openTxn(m_env, m_parent, m_flags);
    return m_txn != nullptr;
}

bool KMdReadOnlyTxn::abort()
{
    aboutToEnd();
    if (!m_txn)
        return false;
    endTxn(false, "KMdReadOnlyTxn::abort", "mdbx_txn_abort failed: rc=");
    m_env->decReadTxn();
    // True means that a transaction was open, not that libmdbx ended it without error; endResult()
    // has the code.
    return true;
}

bool KMdReadOnlyTxn::commit()
{
    aboutToEnd();
    if (!m_txn)
        return false;
    endTxn(true, "KMdReadOnlyTxn::commit", "mdbx_txn_commit failed: rc=");
    m_env->decReadTxn();
    return true;
}

MDBX_txn* KMdReadOnlyTxn::openTxn(KMdEnv* env, KMdTxn* parent, unsigned flags)
{
    if (!env || !env->mdbxEnv())
        return nullptr;
    // Both refusals come before libmdbx is asked and leave m_lastResult unchanged.
    if (!env->noTxnOpenOnThisThread()) {
        KCC_LOG("KMdReadOnlyTxn::openTxn", QStringLiteral("Duplicate transaction"));
        return nullptr;
    }
    if (!env->canCountOnThisThread()) {
        KCC_LOG("KMdReadOnlyTxn::openTxn",
                QStringLiteral("too many environments with transactions on this thread"));
        return nullptr;
    }
    MDBX_txn* txn = createTxn(env, parent, flags);
    // Counted only once it has begun; commit(), abort() or the destructor takes it down again.
    if (txn)
        env->incReadTxn();
    return txn;
}

// Forces the read-only bit whatever the caller passes; isReadOnly() and endTxn() depend on it.
void KMdReadOnlyTxn::setFlags(unsigned f) { m_flags = f | MDBX_TXN_RDONLY; }

// --- read-write -------------------------------------------------------------

KMdReadWriteTxn::~KMdReadWriteTxn()
{
    if (m_txn) {
        {
            // A commit that fails ends like an abort: it closes the handles
            // this transaction created, freeing their names.
            KccMutexLocker dbiLocker(m_env->dbiMutex());
            endTxn(true, "KMdReadWriteTxn::commit", "mdbx_txn_commit failed: rc=");
        }
        // Lowered only after libmdbx has ended the transaction, so until then openTxn() goes on
        // refusing a second writer.
        m_env->decWriteTxn();
    }
}

KMdCursor* KMdReadWriteTxn::createCursor()
{
    if (!m_table)
        return nullptr;
    auto* c = new KMdReadWriteCursor;
    c->init(m_txn, dbi());
    return c;
}

bool KMdReadWriteTxn::renew() { return false; }

bool KMdReadWriteTxn::abort()
{
    aboutToEnd();
    aboutToEndWrite();
    if (!m_txn)
        return false;
    {
        // An abort closes the handles this transaction created.
        KccMutexLocker dbiLocker(m_env->dbiMutex());
        endTxn(false, "KMdReadWriteTxn::abort", "mdbx_txn_abort failed: rc=");
    }
    m_env->decWriteTxn();
    return true;
}

bool KMdReadWriteTxn::commit()
{
    aboutToEnd();
    aboutToEndWrite();
    if (!m_txn)
        return false;
    {
        // A commit that fails ends like an abort (see the destructor).
        KccMutexLocker dbiLocker(m_env->dbiMutex());
        endTxn(true, "KMdReadWriteTxn::commit", "mdbx_txn_commit failed: rc=");
    }
    m_env->decWriteTxn();
    return true;
}

MDBX_txn* KMdReadWriteTxn::openTxn(KMdEnv* env, KMdTxn* parent, unsigned flags)
{
    if (!env || !env->mdbxEnv())
        return nullptr;
    // Checked for the whole process, not just this thread, unlike the read check.
    if (!env->noWriteTxnOpen()) {
        KCC_LOG("KMdReadWriteTxn::openTxn", QStringLiteral("Duplicate transaction"));
        m_lastResult = MDBX_BUSY;  // another thread of this process is writing
        return nullptr;
    }
    if (!env->canCountOnThisThread()) {
        KCC_LOG("KMdReadWriteTxn::openTxn",
                QStringLiteral("too many environments with transactions on this thread"));
        return nullptr;
    }
    MDBX_txn* txn = createTxn(env, parent, flags);
    if (txn)
        env->incWriteTxn();
    return txn;
}

// --- a lean read -------------------------------------------------------------

KMdReadScope::KMdReadScope(KMdEnv* env) : m_env(env)
{
    if (!env || !env->mdbxEnv())
        return;
    KMdEnv::Counts* counts = nullptr;
    // The short way: one call renews the kept transaction and also yields the thread's counts.
    if ((m_txn = env->renewKeptReadTxn(&counts))) {
        m_kept = true;
        m_reads = &counts->read;
        ++*m_reads;
        return;
    }
    // The renewal gave nothing, so the checks of KMdReadOnlyTxn::openTxn() follow in the same
    // order; null counts mean that this thread has no room to count another environment.
    counts = env->threadCounts();
    if (counts && (counts->read || counts->write)) {
        KCC_LOG("KMdReadOnlyTxn::openTxn", QStringLiteral("Duplicate transaction"));
        return;
    }
    if (!counts) {
        KCC_LOG("KMdReadOnlyTxn::openTxn",
                QStringLiteral("too many environments with transactions on this thread"));
        return;
    }
    m_txn = KMdTxn::startTxn(env, nullptr, MDBX_TXN_RDONLY);
    // m_reads is set only together with m_txn, so the destructor needs to test m_txn alone.
    if (m_txn) {
        m_reads = &counts->read;
        ++*m_reads;
    }
}

KMdReadScope::~KMdReadScope()
{
    if (!m_txn)
        return;
    // A reset gives up the snapshot but keeps the handle for the next renewal; a transaction from
    // startTxn() goes back through the environment.
    const int rc = m_kept ? mdbx_txn_reset(m_txn) : m_env->endReadTxn(m_txn, true);
    if (rc != MDBX_SUCCESS)
        KCC_LOG("KMdReadOnlyTxn::commit", mdbxErrorText("mdbx_txn_commit failed: rc=", rc));
    // Uses the pointer saved at the start, the count of the thread that made the scope, so the
    // scope must end on that thread.
    --*m_reads;
}
