#include "kmddbsubdatabase.h"

#include <algorithm>
#include <optional>

#include "mdb/kmdascii.h"
#include "mdb/kmdenv.h"
#include "mdb/kmdtxn.h"
#include "platform/kccutf8.h"
#include "platform/kccvariant.h"
#include "sdk/kcclog.h"
#include "sdk/kccperf.h"

#include <cstring>
#include <limits>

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

// Hands `text` to `out` as a string variant without touching a reference
// count: a variant made from a QString copies it (and the copy is dropped),
// while the empty string's data is static and a swap moves the pointer.
void setText(QVariant& out, QString&& text)
{
    // A variant made as an empty QString type is marked null: start anew.
    if (out.userType() != QMetaType::QString || out.data_ptr().is_null)
        out = QVariant(QString());
    static_cast<QString*>(out.data())->swap(text);
}

// The UTF-8 bytes of a key; ASCII keys, the common case, stay on the stack.
class Utf8Key {
public:
    explicit Utf8Key(const QString& s)
    {
        const int n = s.size();
        if (n <= kInline && kmdAsciiPrefix(s.constData(), n) == n) {
            const QChar* c = s.constData();
            for (int i = 0; i < n; ++i)
                m_inline[i] = char(c[i].unicode());
            m_val = KMdVal(m_inline, size_t(n));
            return;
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

namespace {
// Each object numbers its changes from a range of its own, so that a mark a
// request took from a table's earlier object (before a reopen) is older
// than every change of the new one.
quint64 firstSeq()
{
    static std::atomic<quint64> next{0};
    return next.fetch_add(quint64(1) << 40, std::memory_order_relaxed);
}
}  // namespace

KMdDbSubDatabase::KMdDbSubDatabase(const QString& name) : m_name(name.toUtf8())
{
    KccWriteLocker locker(&m_queueLock);  // for the analysis: nothing else sees it yet
    m_seq = firstSeq();
}

QByteArray KMdDbSubDatabase::valueBytes(const QVariant& value)
{
    // Bytes (checked to be UTF-8 text) as they are: through QString a
    // leading U+FEFF would be lost.
    if (value.userType() == QMetaType::QByteArray)
        return value.toByteArray();
    return value.toString().toUtf8();
}

QString KMdDbSubDatabase::valueText(const QVariant& value)
{
    if (value.userType() == QMetaType::QByteArray)
        return kccFromUtf8(value.toByteArray());
    // Empty text reads from the file as an empty string, never a null one.
    QString text = value.toString();
    return text.isNull() ? QString::fromUtf8("", 0) : text;
}

int KMdDbSubDatabase::pendingCount() const
{
    KccReadLocker locker(&m_queueLock);
    return m_queued.size() + m_writing.size();
}

void KMdDbSubDatabase::publishCount()
{
    m_queuedCount.store(m_queued.size() + m_writing.size(), std::memory_order_release);
}

const KMdDbSubDatabase::Change* KMdDbSubDatabase::queuedChange(const QString& key) const
{
    if (const Change* c = m_queued.find(key))
        return c;
    return m_writing.isEmpty() ? nullptr : m_writing.find(key);
}

void KMdDbSubDatabase::enqueue(const QString& key, const QVariant& value, int op,
                               KDataBaseQueuedHook* onQueued)
{
    const bool through = onQueued && onQueued->writeThrough();
    const uint hash = kccHash(key);  // before the lock: readers wait for less
    KccWriteLocker locker(&m_queueLock);
    quint64 ticket;
    if (through) {
        ticket = enqueueThroughLocked(key, hash, value, op);
    } else {
        if (!m_through.isEmpty())
            supersedeThroughLocked(key);  // before the plain change replaces it
        ticket = putChangeLocked(key, hash, value, op);
    }
    if (!m_refused.isEmpty())
        m_refused.remove(key);
    // The count before the hook: a reader that sees what the hook publishes
    // also sees that something is queued, and looks.
    publishCount();
    if (onQueued)
        onQueued->queued(ticket, key, hash);
}

quint64 KMdDbSubDatabase::putChangeLocked(const QString& key, uint hash, const QVariant& value,
                                          int op)
{
    Change& c = m_queued.upsert(key, hash);
    if (op == 1)
        kccAssignVariant(c.value, value);
    else
        c.value = QVariant();
    c.op = op;
    c.seq = ++m_seq;
    return c.seq;
}

// Out of line: a plain change's path builds no record (its storage alone
// costs a plain setValue a tenth of its time).
Q_NEVER_INLINE quint64 KMdDbSubDatabase::enqueueThroughLocked(const QString& key, uint hash,
                                                              const QVariant& value, int op)
{
    Through record;
    // What a failed write of this change puts back: the key's newest
    // change, or, when that is a write-through still unsettled, what that
    // one would put back (its own write may fail as well).
    if (const Change* newest = queuedChange(key)) {
        Through* pending = m_through.isEmpty() ? nullptr : m_through.find(key);
        if (pending && pending->seq == newest->seq) {
            // The pending record is replaced below: its list moves over.
            record.hasBase = pending->hasBase;
            record.base = pending->base;
            record.replaced = std::move(pending->replaced);
            record.replaced.push_back(*newest);
        } else {
            record.hasBase = true;
            record.base = *newest;
        }
    }
    const quint64 ticket = putChangeLocked(key, hash, value, op);
    record.seq = ticket;
    m_through.upsert(key, hash) = std::move(record);
    return ticket;
}

// Out of line: only a key with an unsettled write-through comes here.
Q_NEVER_INLINE void KMdDbSubDatabase::supersedeThroughLocked(const QString& key)
{
    Through* t = m_through.find(key);
    if (!t)
        return;
    const Change* own = queuedChange(key);
    const bool ownPending = own && own->seq == t->seq;
    if (ownPending || !t->replaced.empty()) {
        std::deque<Change>& list = m_superseded.upsert(key);
        for (Change& c : t->replaced)
            list.push_back(std::move(c));  // older ones are in front already
        if (ownPending)
            list.push_back(*own);
    }
    m_through.erase(key);
}

void KMdDbSubDatabase::settleSupersededLocked(const QString& key, quint64 seq)
{
    std::deque<Change>* list = m_superseded.isEmpty() ? nullptr : m_superseded.find(key);
    if (!list)
        return;
    while (!list->empty() && list->front().seq <= seq)
        list->pop_front();  // the file holds it or a newer change
    if (list->empty())
        m_superseded.erase(key);
}

const KMdDbSubDatabase::Change* KMdDbSubDatabase::supersededChange(const QString& key,
                                                                   quint64 ticket) const
{
    const std::deque<Change>* list = m_superseded.isEmpty() ? nullptr : m_superseded.find(key);
    if (list)
        for (const Change& c : *list)
            if (c.seq == ticket)
                return &c;
    return nullptr;
}

bool KMdDbSubDatabase::withdraw(const QString& key, quint64 ticket,
                                KDataBaseWithdrawHook* onWithdrawn)
{
    KccMutexLocker flushing(&m_flushLock);  // not while a flush has the change
    KccWriteLocker locker(&m_queueLock);
    return withdrawLocked(key, ticket, onWithdrawn);
}

bool KMdDbSubDatabase::withdrawLocked(const QString& key, quint64 ticket,
                                      KDataBaseWithdrawHook* onWithdrawn)
{
    if (std::deque<Change>* list = m_superseded.isEmpty() ? nullptr : m_superseded.find(key)) {
        // Replaced by a plain change that is not written yet: nothing of this
        // call is in the file, and the plain change stays as it would have.
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (it->seq == ticket) {
                list->erase(it);
                if (list->empty())
                    m_superseded.erase(key);
                return false;
            }
        }
    }
    const Change* now = m_queued.find(key);
    Through* t = m_through.isEmpty() ? nullptr : m_through.find(key);
    if (!now)
        return !m_refused.contains(key);  // a flush wrote it (or refused it)
    if (!t || now->seq != t->seq)
        return true;  // written
    if (t->seq != ticket) {
        // An older write-through the newest replaced: it no longer counts
        // when the newer ones are taken back too. Gone from those (and not
        // superseded), it was written.
        for (auto it = t->replaced.begin(); it != t->replaced.end(); ++it) {
            if (it->seq == ticket) {
                t->replaced.erase(it);
                return false;
            }
        }
        return true;
    }
    if (!t->replaced.empty()) {
        // Back to the newest older write-through, still unsettled.
        Through older;
        older.hasBase = t->hasBase;
        older.base = t->base;
        older.replaced = std::move(t->replaced);
        const Change previous = older.replaced.back();
        older.replaced.pop_back();
        older.seq = previous.seq;
        m_queued.upsert(key) = previous;
        m_through.upsert(key) = std::move(older);
    } else {
        if (t->hasBase)
            m_queued.upsert(key) = t->base;
        else
            m_queued.erase(key);
        m_through.erase(key);
    }
    publishCount();
    if (onWithdrawn)
        onWithdrawn->withdrawn();
    return false;
}

void KMdDbSubDatabase::settleThrough(const QString& key, quint64 seq)
{
    settleSupersededLocked(key, seq);
    Through* t = m_through.isEmpty() ? nullptr : m_through.find(key);
    if (!t)
        return;
    if (t->seq <= seq) {
        m_through.erase(key);
        return;
    }
    // The file holds what it replaced now, unless that came after the change
    // written (accepted while the write ran).
    if (t->hasBase && t->base.seq <= seq)
        t->hasBase = false;
    while (!t->replaced.empty() && t->replaced.front().seq <= seq)
        t->replaced.pop_front();  // written with it, or before it
}

bool KMdDbSubDatabase::getValue(KMdEnv* env, const QString& key, QVariant& value, quint64* snapshot)
{
    perfMarker("KMdDbSubDatabase::getValue", __LINE__);
    if (!env || !env->isOpen())
        return false;
    if (m_queuedCount.load(std::memory_order_acquire) != 0) {
        KccReadLocker locker(&m_queueLock);
        if (const Change* c = queuedChange(key)) {
            if (snapshot)
                *snapshot = KDataBase::kQueuedAnswer;
            if (c->op != 1)
                return false;
            // What the file will hold: the checked text, unchanged by UTF-8,
            // and empty text read as a read of the file gives it (not null).
            QString text = valueText(c->value);
            if (text.isNull())
                text = QString(QLatin1String(""));
            setText(value, std::move(text));
            return true;
        }
    }
    const int known = m_readDbi.load(std::memory_order_acquire);
    if (known >= 0) {
        // The handle is known: one lookup in the thread's renewed transaction.
        KMdReadScope read(env);
        if (!read.txn())
            return false;
        const Utf8Key keyBytes(key);
        MDBX_val data{nullptr, 0};
        const int rc = mdbx_get(read.txn(), MDBX_dbi(known), &keyBytes.val().val, &data);
        if (snapshot)
            *snapshot = env->snapshotOf(mdbx_txn_id(read.txn()));
        if (rc != MDBX_SUCCESS) {
            KCC_LOG("KMdTxn::value", mdbxErrorText("getting data: rc=", rc));
            if (rc == MDBX_BAD_DBI)
                m_readDbi.store(-1,
                                std::memory_order_release);  // closed meanwhile: look it up again
            return false;
        }
        setText(value, kccFromUtf8(static_cast<const char*>(data.iov_base), int(data.iov_len)));
        return true;
    }
    // The first read finds the table by name; a committed read keeps the
    // handle for the next.
    KMdReadOnlyTxn txn;
    txn.begin(env, nullptr, MDBX_TXN_RDONLY);
    if (snapshot && txn.isOpen())
        *snapshot = env->snapshotOf(txn.txnId());
    if (!txn.openTable(m_name, 0))
        return false;
    const Utf8Key keyBytes(key);
    KMdVal data;
    const bool found = txn.value(keyBytes.val(), data);
    if (found)
        value = kccFromUtf8(static_cast<const char*>(data.val.iov_base),
                            static_cast<int>(data.val.iov_len));
    const bool refused = txn.tableRefusesPlainWrites();
    if ((found || txn.lastResult() == MDBX_NOTFOUND) && txn.commit() &&
        txn.endResult() == MDBX_SUCCESS) {
        m_writesRefused.store(refused, std::memory_order_release);
        m_readDbi.store(txn.dbi(), std::memory_order_release);
        m_holdsTable.store(true, std::memory_order_release);
    }
    return found;
}

template <typename F>
bool KMdDbSubDatabase::writeNow(KMdEnv* env, const QString& key, F&& apply)
{
    KccMutexLocker flushing(&m_flushLock);  // no flush of this table runs meanwhile
    quint64 before = 0;
    {
        KccReadLocker locker(&m_queueLock);
        before = m_seq;
    }
    if (runWrite(env, m_name, std::forward<F>(apply)) != WriteOutcome::Committed)
        return false;
    // A change queued before this write is older: the next flush must not
    // put it back over this one.
    KccWriteLocker locker(&m_queueLock);
    const Change* c = m_queued.find(key);
    if (c && c->seq <= before) {
        m_queued.erase(key);
        publishCount();
    }
    settleThrough(key, before);
    return true;
}

bool KMdDbSubDatabase::setValue(KMdEnv* env, const QString& key, const QVariant& value,
                                bool immediate, KDataBaseQueuedHook* onQueued)
{
    perfMarker("KMdDbSubDatabase::setValue", __LINE__);
    if (!env || !env->isOpen())
        return false;
    if (!immediate) {
        enqueue(key, value, 1, onQueued);
        return true;
    }
    const QByteArray keyBytes = key.toUtf8();
    const QByteArray bytes = valueBytes(value);
    const bool ok = writeNow(env, key, [&](KMdTxn& txn) {
        KMdVal data(bytes);
        return txn.setValue(KMdVal(keyBytes), data, MDBX_UPSERT);
    });
    if (!ok)
        KCC_LOG("KMdDbSubDatabase::setValue", QStringLiteral("KMdTxn::setValue failed."));
    return ok;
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

bool KMdDbSubDatabase::remove(KMdEnv* env, const QString& key, bool immediate,
                              KDataBaseQueuedHook* onQueued)
{
    perfMarker("KMdDbSubDatabase::remove", __LINE__);
    if (!env || !env->isOpen())
        return false;
    if (!immediate) {
        enqueue(key, QVariant(), 2, onQueued);
        return true;
    }
    const QByteArray keyBytes = key.toUtf8();
    const bool ok = writeNow(env, key, [&](KMdTxn& txn) { return txn.remove(KMdVal(keyBytes)); });
    if (!ok)
        KCC_LOG("KMdDbSubDatabase::remove", kccMessage("KMdTxn::remove key[%1] failed.", key));
    return ok;
}

bool KMdDbSubDatabase::flushKey(KMdEnv* env, const QString& key, quint64 ticket,
                                KDataBaseWithdrawHook* onWithdrawn, bool* metDropped)
{
    perfMarker("KMdDbSubDatabase::flush", __LINE__);
    if (!env || !env->isOpen())
        return false;
    KccMutexLocker flushing(&m_flushLock);  // no flush of this table meanwhile
    Change change;
    {
        KccReadLocker locker(&m_queueLock);
        const Change* c = m_queued.find(key);
        if (!c)
            return !m_refused.contains(key);  // an earlier flush wrote it (or refused it)
        const Through* newer =
            c->seq == ticket || m_through.isEmpty() ? nullptr : m_through.find(key);
        // This call's own change when a plain change replaced it.
        const Change* superseded = c->seq == ticket ? nullptr : supersededChange(key, ticket);
        const Change* own = nullptr;
        if (newer && newer->seq == c->seq)
            for (const Change& r : newer->replaced)
                if (r.seq == ticket)
                    own = &r;
        if (own) {
            // A newer write-through replaced this call's change in the queue:
            // this call writes its own change, in its turn.
            change = *own;
        } else if (newer && newer->seq == c->seq) {
            // Replaced by a plain change that the newer write-through replaced
            // in turn: that change is written for it, unless it came after a
            // whole-table request that has not run yet; then this call's own
            // change is, in its turn. Not superseded it is settled already: a
            // flush or a whole-table request wrote it.
            if (!newer->hasBase || newer->base.seq < ticket || !superseded)
                return true;
            if (newer->base.seq <= heldUpTo())
                change = newer->base;
            else if (superseded)
                change = *superseded;
            else
                return true;
        } else if (c->seq != ticket && c->seq > heldUpTo()) {
            // A newer change came after a whole-table request that has not
            // run yet: it is written after that request. This call's own
            // change, replaced by it in the queue, is written now, in its
            // turn; without one it is settled already.
            if (!superseded)
                return true;
            change = *superseded;
        } else if (c->seq != ticket && !superseded) {
            // Replaced, neither by a newer write-through nor superseded: a
            // flush or a whole-table request wrote it before the change that
            // replaced it came. A failure to write that change now must not
            // report this one failed.
            return true;
        } else {
            change = *c;
        }
    }
    const Utf8Key keyBytes(key);
    const QByteArray bytes = change.op == 1 ? valueBytes(change.value) : QByteArray();
    int code = MDBX_SUCCESS;
    const WriteOutcome rc = runWrite(
        env, m_name,
        [&](KMdTxn& txn) {
            KMdVal data(bytes);
            return change.op == 1 ? txn.setValue(keyBytes.val(), data, MDBX_UPSERT)
                                  : txn.remove(keyBytes.val());
        },
        &code);
    if (metDropped && rc == WriteOutcome::NotStarted && code == MDBX_BAD_DBI) {
        *metDropped = true;
        return false;
    }
    KccWriteLocker locker(&m_queueLock);
    if (rc == WriteOutcome::Committed) {
        const Change* now = m_queued.find(key);
        if (now && now->seq == change.seq)
            m_queued.erase(key);  // a newer change stays queued
        settleThrough(key, change.seq);
        publishCount();
        return true;
    }
    // Not written: a write-through's own change is taken back, so that false
    // means the key is as it was.
    withdrawLocked(key, ticket, onWithdrawn);
    if (change.op == 2)
        KCC_LOG("KMdDbSubDatabase::remove", kccMessage("KMdTxn::remove key[%1] failed.", key));
    else
        KCC_LOG("KMdDbSubDatabase::setValue", QStringLiteral("KMdTxn::setValue failed."));
    return false;
}

bool KMdDbSubDatabase::writeChange(KMdTxn& txn, const QString& key, const Change& c,
                                   QSet<QString>& refused)
{
    // Changes were checked when queued. One that libmdbx still refuses
    // without spoiling the transaction is logged by it and left out, so that
    // it cannot hold the queue up; a spoiled transaction fails its commit.
    const Utf8Key keyBytes(key);
    bool ok = true;
    if (c.op == 1) {
        const QByteArray bytes = valueBytes(c.value);
        KMdVal data(bytes);
        ok = txn.setValue(keyBytes.val(), data, MDBX_UPSERT);
    } else {
        ok = txn.remove(keyBytes.val());
    }
    if (!ok && !txn.sawMapFull())
        refused.insert(key);
    return !txn.sawMapFull();
}

KMdDbSubDatabase::FlushResult KMdDbSubDatabase::flush(KMdEnv* env, bool all)
{
    perfMarker("KMdDbSubDatabase::flush", __LINE__);
    if (!env || !env->isOpen())
        return FlushResult::Failed;
    if (m_queuedCount.load(std::memory_order_acquire) == 0)
        return FlushResult::Written;
    KccMutexLocker flushing(&m_flushLock);
    {
        KccWriteLocker locker(&m_queueLock);
        if (m_queued.isEmpty())
            return FlushResult::Written;
        m_writing.swap(m_queued);  // m_writing was empty: no flush ran
        if (!all && !m_heldMarks.empty()) {
            // What came after a pending whole-table request waits for it.
            const quint64 upTo = heldUpTo();
            Changes now;
            m_writing.forEach([&](const QString& k, const Change& c) {
                (c.seq <= upTo ? now : m_queued).upsert(k) = c;
            });
            m_writing.swap(now);
            if (m_writing.isEmpty())
                return FlushResult::Written;
        }
    }
    const Changes& batch = writingForFlush();
    QSet<QString> refused;
    int code = MDBX_SUCCESS;
    const WriteOutcome rc = runWrite(
        env, m_name,
        [&](KMdTxn& txn) {
            refused.clear();
            bool room = true;
            batch.forEach([&](const QString& k, const Change& c) {
                room = room && writeChange(txn, k, c, refused);
            });
            return true;
        },
        &code);
    // Still full at the largest map: no retry can write the whole batch.
    if (rc == WriteOutcome::Failed && code == MDBX_MAP_FULL &&
        env->dbSizeUpper() >= KMdEnv::maxDbSize())
        return flushInParts(env);
    Changes done;  // declared before the lock: freed after it is left
    KccWriteLocker locker(&m_queueLock);
    if (rc == WriteOutcome::Committed) {
        done.swap(m_writing);
        m_refused.unite(refused);
        if (!m_through.isEmpty() || !m_superseded.isEmpty())
            done.forEach([this](const QString& k, const Change& c) KCC_NO_THREAD_SAFETY_ANALYSIS {
                settleThrough(k, c.seq);  // under the queue lock, held above
            });
    } else {
        // Newer changes queued meanwhile stay; the rest goes back.
        m_queued.addMissing(m_writing);
        m_writing.clear();
    }
    publishCount();
    return rc == WriteOutcome::Committed ? FlushResult::Written : FlushResult::Failed;
}

KMdDbSubDatabase::FlushResult KMdDbSubDatabase::flushInParts(KMdEnv* env)
{
    // m_writing as it is now, split in halves, each half in a transaction
    // of its own, a half that is still full split again down to single
    // records: every record that fits is written. One that does not fit
    // alone is tried again in another round while the round before wrote
    // something (a removal it committed may have freed the room); then it
    // stays queued. Another failure ends the splitting and leaves the rest
    // queued. Removals go first: they only free room. Each key has one
    // change here, so the order between keys changes nothing in the file.
    const Changes& batch = writingForFlush();
    struct Part {
        const QString* key;
        const Change* change;
        bool written;
    };
    std::vector<Part> parts;
    parts.reserve(size_t(batch.size()));
    batch.forEach([&](const QString& k, const Change& c) { parts.push_back({&k, &c, false}); });
    std::stable_partition(parts.begin(), parts.end(),
                          [](const Part& p) { return p.change->op == 2; });
    std::vector<Part*> round;  // the parts not yet written, in order
    for (Part& p : parts)
        round.push_back(&p);
    QSet<QString> refused;
    bool failed = false;
    bool wrote = false;  // in the current round
    // Writes round[from, to) in one transaction; when that is full, each
    // half on its own, down to single records (which stay for the next
    // round when still full).
    auto attempt = [&](size_t from, size_t to, auto& self) -> void {
        QSet<QString> partRefused;
        int code = MDBX_SUCCESS;
        const WriteOutcome rc = runWrite(
            env, m_name,
            [&](KMdTxn& txn) {
                partRefused.clear();
                for (size_t i = from; i < to; ++i)
                    if (!writeChange(txn, *round[i]->key, *round[i]->change, partRefused))
                        break;  // full: the commit fails
                return true;
            },
            &code);
        if (rc == WriteOutcome::Committed) {
            for (size_t i = from; i < to; ++i)
                round[i]->written = true;
            refused.unite(partRefused);
            wrote = true;
        } else if (rc == WriteOutcome::Failed && code == MDBX_MAP_FULL) {
            if (to - from > 1) {
                const size_t mid = from + (to - from) / 2;
                self(from, mid, self);
                if (!failed)
                    self(mid, to, self);
            }
        } else {
            failed = true;
        }
    };
    // The whole batch did not fit: the first round starts with its halves.
    if (round.size() > 1) {
        const size_t mid = round.size() / 2;
        attempt(0, mid, attempt);
        if (!failed)
            attempt(mid, round.size(), attempt);
    }
    while (wrote && !failed) {
        round.erase(std::remove_if(round.begin(), round.end(), [](Part* p) { return p->written; }),
                    round.end());
        if (round.empty())
            break;
        wrote = false;
        attempt(0, round.size(), attempt);
    }
    Changes left;  // what goes back to the queue
    for (const Part& p : parts)
        if (!p.written)
            left.upsert(*p.key) = *p.change;
    Changes done;  // declared before the lock: freed after it is left
    KccWriteLocker locker(&m_queueLock);
    m_refused.unite(refused);
    if (!m_through.isEmpty() || !m_superseded.isEmpty())
        for (const Part& p : parts)
            if (p.written)
                settleThrough(*p.key, p.change->seq);
    // Newer changes queued meanwhile stay; what was not written goes back.
    m_queued.addMissing(left);
    done.swap(m_writing);
    publishCount();
    if (left.isEmpty())
        return FlushResult::Written;
    return failed ? FlushResult::Failed : FlushResult::DoesNotFit;
}

quint64 KMdDbSubDatabase::holdMark()
{
    KccWriteLocker locker(&m_queueLock);
    m_heldMarks.push_back(m_seq);
    return m_seq;
}

quint64 KMdDbSubDatabase::heldUpTo() const
{
    return m_heldMarks.empty() ? std::numeric_limits<quint64>::max()
                               : *std::min_element(m_heldMarks.begin(), m_heldMarks.end());
}

quint64 KMdDbSubDatabase::currentMark() const
{
    KccReadLocker locker(&m_queueLock);
    return m_seq;
}

void KMdDbSubDatabase::releaseMark(quint64 mark)
{
    KccWriteLocker locker(&m_queueLock);
    const auto it = std::find(m_heldMarks.begin(), m_heldMarks.end(), mark);
    if (it != m_heldMarks.end())
        m_heldMarks.erase(it);
}

QVector<KMdDbSubDatabase::Taken> KMdDbSubDatabase::queuedUpTo(quint64 mark) const
{
    QVector<Taken> taken;
    KccReadLocker locker(&m_queueLock);
    // The lambda runs inside forEach, under the queue lock taken above.
    m_queued.forEach([&](const QString& key, const Change& c) KCC_NO_THREAD_SAFETY_ANALYSIS {
        if (c.seq <= mark) {
            taken.append({key, c});
            return;
        }
        // A write-through after the request replaced a change before it: the
        // request takes that change in as well (writes it first, or empties
        // it away), so that a failed write-through cannot bring it back
        // over what the request left.
        const Through* t = m_through.isEmpty() ? nullptr : m_through.find(key);
        if (t && t->seq == c.seq && t->hasBase && t->base.seq <= mark)
            taken.append({key, t->base, true});
    });
    return taken;
}

void KMdDbSubDatabase::releaseTaken(const QVector<Taken>& taken, const QSet<QString>& refused)
{
    if (taken.isEmpty())
        return;
    KccWriteLocker locker(&m_queueLock);
    for (const Taken& t : taken) {
        if (t.base) {
            // In the file now (or emptied with the table): a failed write of
            // the write-through puts back the file's value.
            Through* through = m_through.isEmpty() ? nullptr : m_through.find(t.key);
            if (through && through->hasBase && through->base.seq == t.change.seq) {
                through->hasBase = false;
                settleSupersededLocked(t.key, t.change.seq);  // what it superseded goes with it
            }
            continue;
        }
        const Change* now = m_queued.find(t.key);
        if (now && now->seq == t.change.seq)
            m_queued.erase(t.key);
        settleThrough(t.key, t.change.seq);
    }
    m_refused.unite(refused);
    publishCount();
}

bool KMdDbSubDatabase::dropDbi(KMdEnv* env, quint64 before)
{
    perfMarker("KMdDbSubDatabase::dropDbi", __LINE__);
    if (!env || !env->isOpen())
        return false;
    KccMutexLocker flushing(&m_flushLock);
    const QVector<Taken> taken = queuedUpTo(before);
    m_readDbi.store(-1, std::memory_order_release);  // the drop closes the handle
    if (runWrite(env, m_name, [](KMdTxn& txn) { return txn.dropDb(); }) != WriteOutcome::Committed)
        return false;
    releaseTaken(taken, {});  // gone with the table
    return true;
}

bool KMdDbSubDatabase::overwrite(KMdEnv* env, const QList<VantorelBatchData>& items,
                                 const BatchOptions& options, quint64 before)
{
    return overwrite(env, {Batch{this, items, before}}, options.batchMode, options.emptyFirst);
}

namespace {
// Flush locks held until the end of the scope, let go in reverse order.
class HeldFlushLocks {
public:
    HeldFlushLocks() = default;
    ~HeldFlushLocks() KCC_NO_THREAD_SAFETY_ANALYSIS
    {
        for (auto it = locks.rbegin(); it != locks.rend(); ++it)
            (*it)->unlock();
    }
    HeldFlushLocks(const HeldFlushLocks&) = delete;
    HeldFlushLocks& operator=(const HeldFlushLocks&) = delete;
    std::vector<KccMutex*> locks;
};
}  // namespace

// Each table's flush lock is taken in address order (a table named twice
// once) and its changes up to the batch's mark read under it: no flush has
// them in hand then. A table with such changes stays locked, so that no
// flush writes them after the batch; one without is let go at once. The
// changes go to the table's first batch.
QVector<QVector<KMdDbSubDatabase::Taken>> KMdDbSubDatabase::takeEarlier(
    const QVector<Batch>& batches, std::vector<KccMutex*>* held) KCC_NO_THREAD_SAFETY_ANALYSIS
{
    std::vector<const Batch*> order;
    for (const Batch& b : batches)
        order.push_back(&b);
    std::sort(order.begin(), order.end(),
              [](const Batch* a, const Batch* b) { return a->sub < b->sub; });
    QHash<const KMdDbSubDatabase*, QVector<Taken>> bySub;
    for (size_t i = 0; i < order.size(); ++i) {
        KMdDbSubDatabase* sub = order[i]->sub;
        if (i > 0 && order[i - 1]->sub == sub)
            continue;  // one request: the same mark
        sub->m_flushLock.lock();
        QVector<Taken> taken = sub->queuedUpTo(order[i]->before);
        if (taken.isEmpty()) {
            sub->m_flushLock.unlock();
            continue;
        }
        held->push_back(&sub->m_flushLock);
        bySub.insert(sub, std::move(taken));
    }
    // Only a table's first batch writes them: a later batch of the same
    // table comes after the first's items.
    QVector<QVector<Taken>> taken;
    for (const Batch& b : batches)
        taken.append(bySub.take(b.sub));
    return taken;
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
    // The changes queued before the request go first; until they have left
    // the queue no flush may write them (after the batch, they would undo it).
    HeldFlushLocks flushing;
    const QVector<QVector<Taken>> taken = takeEarlier(batches, &flushing.locks);
    QVector<QSet<QString>> refused(batches.size());
    // The emptying belongs to the same transaction: a batch that fails
    // leaves the old contents in place.
    const WriteOutcome rc = runWrite(env, names, [&](KMdTxn& txn, int table) {
        refused[table].clear();
        if (emptyFirst) {
            perfMarker("KMdDbSubDatabase::emptyDbi", __LINE__);
            if (!txn.emptyDb())
                return false;
        } else {
            for (const Taken& t : qAsConst(taken[table]))
                if (!writeChange(txn, t.key, t.change, refused[table]))
                    return true;  // full: runWrite grows the map and starts again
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
    if (rc != WriteOutcome::Committed)
        return false;
    for (int i = 0; i < batches.size(); ++i)
        batches[i].sub->releaseTaken(taken[i], refused[i]);
    return true;
}
