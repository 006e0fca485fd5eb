#include "kmddbsubdatabase.h"

#include <algorithm>

#include "mdb/kmdenv.h"
#include "mdb/kmdtxn.h"
#include "sdk/kcclog.h"
#include "sdk/kccperf.h"

#include <cstring>

using orx::kcc::BatchOptions;
using orx::kcc::VantorelBatchData;

namespace {

enum class WriteOutcome {
    Committed,   // the transaction committed
    Refused,     // the work asked for an abort (nothing of it written)
    NotStarted,  // no write transaction or table (another writer, closed env)
    Failed,      // map still full after growing, or the commit failed
};

// Raises the map to its maximum; the calling thread holds no write
// transaction (libmdbx must not resize under its own writer).
bool growMap(KMdEnv* env)
{
    if (env->dbSizeUpper() >= KMdEnv::maxDbSize())
        return false;
    return env->setDbSize(KMdEnv::maxDbSize());
}

// One write transaction over the tables `names`: each is opened (created
// when missing) in turn and `apply(txn, i)` works on table i; it returns
// whether to go on, and the transaction commits only when every call did.
// Nothing of it is written unless it commits. A transaction spoiled by
// MDBX_MAP_FULL is aborted, the map raised to its maximum and the work done
// once more from the start. Every rule of a write transaction lives here:
// a busy writer, a table that cannot be opened, a full map and a failed
// commit all leave the file as it was. `rc`, when given, receives the
// libmdbx code behind the outcome (0 when committed).
template <typename F>
WriteOutcome runWrite(KMdEnv* env, const QVector<QByteArray>& names, F&& apply, int* rc = nullptr)
{
    int code = MDBX_MAP_FULL;
    WriteOutcome outcome = WriteOutcome::Failed;
    for (int attempt = 0; attempt < 2; ++attempt) {
        KMdReadWriteTxn txn;
        bool opened = txn.begin(env, nullptr, MDBX_TXN_TRY);
        bool commit = true;
        for (int i = 0; opened && i < names.size() && commit && !txn.sawMapFull(); ++i) {
            opened = i == 0 ? txn.openTable(names[i], MDBX_CREATE)
                            : txn.reopenTable(names[i], MDBX_CREATE);
            if (opened)
                commit = apply(static_cast<KMdTxn&>(txn), i);
        }
        if (!opened) {
            code = txn.lastResult() != MDBX_SUCCESS ? txn.lastResult() : MDBX_BAD_TXN;
            txn.abort();
            outcome = WriteOutcome::NotStarted;
            break;
        }
        if (txn.sawMapFull()) {
            txn.abort();
            if (attempt == 0 && growMap(env))
                continue;
            code = MDBX_MAP_FULL;
            outcome = WriteOutcome::Failed;
            break;
        }
        if (!commit) {
            code = txn.lastResult();
            txn.abort();
            outcome = WriteOutcome::Refused;
            break;
        }
        txn.commit();
        code = txn.endResult();
        outcome = code == MDBX_SUCCESS ? WriteOutcome::Committed : WriteOutcome::Failed;
        break;
    }
    if (rc)
        *rc = code;
    return outcome;
}

// runWrite on the one table `name`; `apply(txn)`.
template <typename F>
WriteOutcome runWrite(KMdEnv* env, const QByteArray& name, F&& apply, int* rc = nullptr)
{
    return runWrite(
        env, QVector<QByteArray>{name}, [&](KMdTxn& txn, int) { return apply(txn); }, rc);
}

// The UTF-8 bytes of a key; ASCII keys, the common case, stay on the stack.
class Utf8Key {
public:
    explicit Utf8Key(const QString& s)
    {
        const int n = s.size();
        if (n <= kInline) {
            const QChar* c = s.constData();
            int i = 0;
            for (; i < n && c[i].unicode() < 0x80; ++i)
                m_inline[i] = char(c[i].unicode());
            if (i == n) {
                m_val = KMdVal(m_inline, size_t(n));
                return;
            }
        }
        m_heap = s.toUtf8();
        m_val = KMdVal(m_heap);
    }
    Utf8Key(const Utf8Key&) = delete;
    Utf8Key& operator=(const Utf8Key&) = delete;
    const KMdVal& val() const { return m_val; }

private:
    static constexpr int kInline = 240;
    char m_inline[kInline];
    QByteArray m_heap;
    KMdVal m_val;
};

// Applies one queued or batch record; false when libmdbx refused it.
bool applyRecord(KMdTxn& txn, const VantorelBatchData& r)
{
    const QByteArray key = r.key.toUtf8();
    if (r.op == 1) {
        const QByteArray bytes = KMdDbSubDatabase::valueBytes(r.value);
        KMdVal data(bytes);
        return txn.setValue(KMdVal(key), data, MDBX_UPSERT);
    }
    if (r.op == 2)
        return txn.remove(KMdVal(key));
    return true;
}

}  // namespace

KMdDbSubDatabase::KMdDbSubDatabase(const QString& name) : m_name(name.toUtf8()) {}

QByteArray KMdDbSubDatabase::valueBytes(const QVariant& value) { return value.toString().toUtf8(); }

int KMdDbSubDatabase::pendingCount() const
{
    KccReadLocker locker(&m_queueLock);
    return m_pendingOps.size();
}

bool KMdDbSubDatabase::getValue(KMdEnv* env, const QString& key, QVariant& value)
{
    perfMarker("KMdDbSubDatabase::getValue", __LINE__);
    if (!env || !env->isOpen())
        return false;
    KccReadLocker use(&m_useLock);
    KMdReadOnlyTxn txn;
    txn.begin(env, nullptr, MDBX_TXN_RDONLY);
    const int known = m_readDbi.load(std::memory_order_acquire);
    if (!(known >= 0 ? txn.attachTable(known) : txn.openTable(m_name, 0)))
        return false;
    const Utf8Key keyBytes(key);
    KMdVal data;
    if (!txn.value(keyBytes.val(), data)) {
        if (known >= 0 && txn.lastResult() == MDBX_BAD_DBI)
            m_readDbi.store(-1, std::memory_order_release);  // closed meanwhile: look it up again
        else if (known < 0 && txn.lastResult() == MDBX_NOTFOUND && txn.commit() &&
                 txn.endResult() == MDBX_SUCCESS) {
            m_readDbi.store(txn.dbi(), std::memory_order_release);
            m_holdsTable.store(true, std::memory_order_release);
        }
        return false;
    }
    value = QString::fromUtf8(static_cast<const char*>(data.val.iov_base),
                              static_cast<int>(data.val.iov_len));
    if (known < 0 && txn.commit() && txn.endResult() == MDBX_SUCCESS) {
        m_readDbi.store(txn.dbi(), std::memory_order_release);  // a committed read keeps it
        m_holdsTable.store(true, std::memory_order_release);
    }
    return true;
}

bool KMdDbSubDatabase::setValue(KMdEnv* env, const QString& key, const QVariant& value,
                                bool immediate)
{
    perfMarker("KMdDbSubDatabase::setValue", __LINE__);
    if (!env || !env->isOpen())
        return false;
    if (!immediate) {
        VantorelBatchData r{key, value, 1};
        KccWriteLocker locker(&m_queueLock);
        m_pendingOps.append(std::move(r));
        return true;
    }
    const QByteArray keyBytes = key.toUtf8();
    const QByteArray bytes = valueBytes(value);
    KccReadLocker use(&m_useLock);
    const WriteOutcome rc = runWrite(env, m_name, [&](KMdTxn& txn) {
        KMdVal data(bytes);
        return txn.setValue(KMdVal(keyBytes), data, MDBX_UPSERT);
    });
    if (rc == WriteOutcome::Refused || rc == WriteOutcome::Failed)
        KCC_LOG("KMdDbSubDatabase::setValue", QStringLiteral("KMdTxn::setValue failed."));
    return rc == WriteOutcome::Committed;
}

int KMdDbSubDatabase::probeWrite(KMdEnv* env, const QString& key, const QVariant& value)
{
    perfMarker("KMdDbSubDatabase::probeWrite", __LINE__);
    if (!env || !env->isOpen())
        return MDBX_EINVAL;
    const QByteArray keyBytes = key.toUtf8();
    const QByteArray bytes = valueBytes(value);
    bool mismatch = false;
    int rc = MDBX_SUCCESS;
    runWrite(
        env, m_name,
        [&](KMdTxn& txn) {
            KMdVal data(bytes);
            if (!txn.setValue(KMdVal(keyBytes), data, MDBX_UPSERT))
                return false;
            // Read back inside the same transaction: no other writer can
            // change the record in between, so a difference is damage.
            KMdVal back;
            if (!txn.value(KMdVal(keyBytes), back))
                return false;
            mismatch = back.val.iov_len != size_t(bytes.size()) ||
                       memcmp(back.val.iov_base, bytes.constData(), size_t(bytes.size())) != 0;
            return !mismatch;
        },
        &rc);
    if (mismatch) {
        KCC_LOG("KMdDbSubDatabase::probeWrite",
                QStringLiteral("the record read back differs from the one written"));
        return MDBX_CORRUPTED;
    }
    if (rc == MDBX_NOTFOUND)  // just written, not found: the tree is damaged
        return MDBX_CORRUPTED;
    return rc;
}

bool KMdDbSubDatabase::remove(KMdEnv* env, const QString& key, bool immediate)
{
    perfMarker("KMdDbSubDatabase::remove", __LINE__);
    if (!env || !env->isOpen())
        return false;
    if (!immediate) {
        VantorelBatchData r{key, QVariant(), 2};
        KccWriteLocker locker(&m_queueLock);
        m_pendingOps.append(std::move(r));
        return true;
    }
    const QByteArray keyBytes = key.toUtf8();
    KccReadLocker use(&m_useLock);
    const WriteOutcome rc =
        runWrite(env, m_name, [&](KMdTxn& txn) { return txn.remove(KMdVal(keyBytes)); });
    if (rc == WriteOutcome::Refused || rc == WriteOutcome::Failed)
        KCC_LOG("KMdDbSubDatabase::remove", kccMessage("KMdTxn::remove key[%1] failed.", key));
    return rc == WriteOutcome::Committed;
}

bool KMdDbSubDatabase::flush(KMdEnv* env)
{
    perfMarker("KMdDbSubDatabase::flush", __LINE__);
    if (!env || !env->isOpen())
        return false;
    {
        KccReadLocker locker(&m_queueLock);
        if (m_pendingOps.isEmpty())
            return true;
    }
    // Only a flush removes records and flushes of this table do not overlap
    // (m_flushLock, held until the written records have left the queue), so
    // the snapshot is the queue's head.
    KccReadLocker use(&m_useLock);
    KccMutexLocker flushing(&m_flushLock);
    QVector<VantorelBatchData> snapshot;
    const WriteOutcome rc = runWrite(env, m_name, [&](KMdTxn& txn) {
        if (snapshot.isEmpty()) {
            KccReadLocker locker(&m_queueLock);
            snapshot = m_pendingOps;
        }
        // Records were checked when queued. One that libmdbx still refuses
        // without spoiling the transaction is logged by it and left out, so
        // that it cannot hold the queue up; a spoiled transaction fails its
        // commit and everything stays queued.
        for (const VantorelBatchData& r : qAsConst(snapshot)) {
            applyRecord(txn, r);
            if (txn.sawMapFull())
                break;
        }
        return true;
    });
    if (rc != WriteOutcome::Committed)
        return false;
    KccWriteLocker locker(&m_queueLock);
    if (m_pendingOps.size() == snapshot.size())
        m_pendingOps.clear();
    else
        m_pendingOps.erase(m_pendingOps.begin(), m_pendingOps.begin() + snapshot.size());
    return true;
}

bool KMdDbSubDatabase::dropDbi(KMdEnv* env)
{
    perfMarker("KMdDbSubDatabase::dropDbi", __LINE__);
    if (!env || !env->isOpen())
        return false;
    KccWriteLocker use(&m_useLock);
    m_readDbi.store(-1, std::memory_order_release);  // the drop closes the handle
    return runWrite(env, m_name, [](KMdTxn& txn) { return txn.dropDb(); }) ==
           WriteOutcome::Committed;
}

bool KMdDbSubDatabase::overwrite(KMdEnv* env, const QList<VantorelBatchData>& items,
                                 const BatchOptions& options)
{
    return overwrite(env, {Batch{this, items}}, options.batchMode, options.emptyFirst);
}

bool KMdDbSubDatabase::overwrite(KMdEnv* env, const QVector<Batch>& batches, int batchMode,
                                 bool emptyFirst)
{
    if (!env || !env->isOpen() || batches.isEmpty())
        return false;
    QVector<QByteArray> names;
    names.reserve(batches.size());
    for (const Batch& b : batches) {
        perfMarker("KMdDbSubDatabase::overwrite", __LINE__);
        names.append(b.sub->m_name);
    }
    // Each table's handle is used under its use lock (shared), taken in the
    // order of the names so that two requests never wait on each other.
    QVector<KMdDbSubDatabase*> byName;
    for (const Batch& b : batches)
        if (!byName.contains(b.sub))
            byName.append(b.sub);
    std::sort(
        byName.begin(), byName.end(),
        [](const KMdDbSubDatabase* a, const KMdDbSubDatabase* b) { return a->m_name < b->m_name; });
    const SharedUse use(byName);
    // The emptying belongs to the same transaction: a batch that fails
    // leaves the old contents in place.
    const WriteOutcome rc = runWrite(env, names, [&](KMdTxn& txn, int table) {
        if (emptyFirst) {
            perfMarker("KMdDbSubDatabase::emptyDbi", __LINE__);
            if (!txn.emptyDb())
                return false;
        }
        for (const VantorelBatchData& item : batches[table].items) {
            if (!applyRecord(txn, item)) {
                if (txn.sawMapFull())
                    return true;  // runWrite grows the map and starts again
                if (batchMode == 1)
                    return false;
            }
        }
        return true;
    });
    return rc == WriteOutcome::Committed;
}
