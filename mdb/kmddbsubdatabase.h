#pragma once

#include "host/orxkcc.h"
#include "mdb/kdatabase.h"
#include "platform/kcckeymap.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVector>
#include <atomic>
#include <deque>
#include <vector>
#include "platform/kcclock.h"

class KMdEnv;
class KMdTxn;

// One sub-database: a libmdbx named database (its UTF-8 name) plus the
// queue of deferred changes. Records are the UTF-8 key and the UTF-8 text of
// the value, no type tag.
// The queue holds the newest change of each key (a flush writes the state
// that replaying every change in order would leave). It lives in memory
// only: changes queued when the process dies are lost. A flush takes the
// whole queue into m_writing, where reads still find it, and drops it only
// after the transaction that wrote it committed; a failed flush puts back
// what no newer change replaced. So a read sees the newest change accepted
// before it began, whether queued, being written or written.
// Threads: any thread, any operation. A drop (dropDbi) runs only while its
// KMdDb holds the state lock exclusively, because libmdbx frees the
// handle's name at once while other threads' transactions may read it (a
// read looks the table up by that name): no other operation of the table
// runs meanwhile. Flushes, immediate writes and whole-table requests of one
// table are serialised by m_flushLock, so each change is written once and
// neither an immediate write nor a whole-table request is overtaken by an
// older queued change. Locks: see the order in
// platform/kcclock.h.
class KMdDbSubDatabase {
public:
    explicit KMdDbSubDatabase(const QString& name);

    // The callers (KMdDb) have checked names, keys and values already.
    // `snapshot` (when given) as KDataBase::getValue's; the caller set it to 0.
    bool getValue(KMdEnv* env, const QString& key, QVariant& value, quint64* snapshot = nullptr);
    bool setValue(KMdEnv* env, const QString& key, const QVariant& value, bool immediate,
                  KDataBaseQueuedHook* onQueued = nullptr);
    bool remove(KMdEnv* env, const QString& key, bool immediate,
                KDataBaseQueuedHook* onQueued = nullptr);
    // Writes `value` under `key` in its own transaction, reads it back in
    // that transaction and commits. The libmdbx code: 0 when written and read
    // back; MDBX_CORRUPTED when the read-back differs or finds nothing.
    int probeWrite(KMdEnv* env, const QString& key, const QVariant& value);
    enum class FlushResult {
        Written,     // nothing of the queue is left
        DoesNotFit,  // what is left does not fit even alone at the largest map
        Failed,      // not written for a passing reason (a busy writer, a full disk)
    };
    // Writes the queue in one transaction. Only when that is still full at
    // the largest map is it written in parts, so that every record that fits
    // is written (see flushInParts).
    // `all` (a close): held marks do not keep anything back.
    FlushResult flush(KMdEnv* env, bool all = false);
    // Writes the newest change of `key` alone (see KDataBase::flushKey).
    // With `metDropped`: a table another process dropped since this process
    // opened it keeps the change queued and sets *metDropped (the caller
    // renews the handle and calls again) instead of taking it back.
    bool flushKey(KMdEnv* env, const QString& key, quint64 ticket,
                  KDataBaseWithdrawHook* onWithdrawn, bool* metDropped = nullptr);
    // Takes the write-through change `ticket` back if it is still the
    // key's newest (see KDataBase::withdraw).
    bool withdraw(const QString& key, quint64 ticket, KDataBaseWithdrawHook* onWithdrawn)
        KCC_EXCLUDES(m_queueLock);
    // The order mark of the newest change queued so far, for a whole-table
    // request made now: the changes up to it were accepted before the
    // request, which is applied after them. Held until releaseMark: no
    // flush writes a change queued after it meanwhile (the request would
    // undo it), except a close's.
    quint64 holdMark() KCC_EXCLUDES(m_queueLock);
    void releaseMark(quint64 mark) KCC_EXCLUDES(m_queueLock);
    // The same mark without holding it: for a request carried out at once.
    quint64 currentMark() const KCC_EXCLUDES(m_queueLock);
    // The caller holds its KMdDb's state lock exclusively (see above). A
    // committed drop takes the changes queued up to `before` with it; later
    // ones stay queued and create the table again.
    bool dropDbi(KMdEnv* env, quint64 before = 0);
    bool overwrite(KMdEnv* env, const QList<orx::kcc::VantorelBatchData>& items,
                   const orx::kcc::BatchOptions& options, quint64 before = 0);

    // One table's part of an overwrite.
    struct Batch {
        KMdDbSubDatabase* sub;
        QList<orx::kcc::VantorelBatchData> items;
        quint64 before = 0;  // the table's mark (holdMark, currentMark) for the request
    };
    // Every batch in one write transaction, each table emptied first with
    // `emptyFirst`. The changes queued up to a batch's `before` come first
    // in it (an emptying replaces them) and leave the queue once it
    // commits. batchMode 1: an item libmdbx refuses aborts the whole
    // transaction; other modes skip it. False: nothing of it was written.
    static bool overwrite(KMdEnv* env, const QVector<Batch>& batches, int batchMode,
                          bool emptyFirst);

    int pendingCount() const;
    const QByteArray& name() const { return m_name; }
    // This process holds the table's handle, or a write it accepted will
    // create it: the table counts against the environment's limit of named
    // databases. Set by a read that found the table and by KMdDb's
    // reservation; cleared by KMdDb after a drop (under its table lock).
    bool holdsTable() const { return m_holdsTable.load(std::memory_order_acquire); }
    void setHoldsTable(bool holds) { m_holdsTable.store(holds, std::memory_order_release); }
    // The file's table was made with flags this store's writes do not use
    // (learnt when the table is first read or reserved): writes are refused.
    bool writesRefused() const { return m_writesRefused.load(std::memory_order_acquire); }
    void setWritesRefused(bool refused)
    {
        m_writesRefused.store(refused, std::memory_order_release);
    }
    // The handle `dbi` was closed (no read runs): a read looks the table up
    // again instead of using a number libmdbx may give to another table.
    void forgetHandle(int dbi)
    {
        int known = dbi;
        m_readDbi.compare_exchange_strong(known, -1, std::memory_order_acq_rel);
    }

    // The bytes stored for a value: its text form in UTF-8.
    static QByteArray valueBytes(const QVariant& value);
    // A value's text form, as a read of its stored bytes gives it.
    static QString valueText(const QVariant& value);

private:
    // The newest queued change of one key.
    struct Change {
        QVariant value;  // op 1 only
        quint64 seq;     // order of acceptance
        int op;          // 1 write, 2 remove
    };
    using Changes = KccKeyMap<Change>;
    // A queued change a whole-table request took in. `base`: the change is
    // what a newer write-through would put back (it replaced the change in
    // the queue), not the queued change itself.
    struct Taken {
        QString key;
        Change change;
        bool base = false;
    };
    // The queued changes up to `mark`, in the order they came, and the
    // changes up to `mark` that newer write-throughs would put back. The
    // caller holds m_flushLock, so no flush has any of them in m_writing.
    QVector<Taken> queuedUpTo(quint64 mark) const KCC_EXCLUDES(m_queueLock);
    // queuedUpTo of every batch's table, each under its flush lock; the
    // locks of tables with changes stay taken and go into `held`.
    static QVector<QVector<Taken>> takeEarlier(const QVector<Batch>& batches,
                                               std::vector<KccMutex*>* held);
    // After the request that took them in committed: they leave the queue
    // unless a newer change replaced them; `refused` as in a flush.
    void releaseTaken(const QVector<Taken>& taken, const QSet<QString>& refused)
        KCC_EXCLUDES(m_queueLock);
    // A write-through's change not yet settled: what a failed write of it
    // puts back (`base`, or nothing: the key's value in the file), and the
    // older write-throughs of the key it replaced in the queue that are not
    // settled either (oldest first): each is still written, or taken back,
    // in its own turn.
    struct Through {
        quint64 seq = 0;
        bool hasBase = false;
        Change base{};
        std::deque<Change> replaced;  // taken from the front as turns come
    };
    // After a commit of change `seq` of `key` (or a whole-table request that
    // took it in): its write-through record is settled, a newer one goes back
    // to the file's value if it fails, and the superseded write-throughs up
    // to `seq` are settled.
    void settleThrough(const QString& key, quint64 seq) KCC_REQUIRES(m_queueLock);
    // A plain change is about to replace the key's newest change: the
    // write-throughs of its record, unsettled, move to m_superseded.
    void supersedeThroughLocked(const QString& key) KCC_REQUIRES(m_queueLock);
    // The superseded write-throughs of `key` up to `seq` are settled.
    void settleSupersededLocked(const QString& key, quint64 seq) KCC_REQUIRES(m_queueLock);
    // The own change of write-through `ticket` when a plain change replaced
    // it and it is not settled, or null.
    const Change* supersededChange(const QString& key, quint64 ticket) const
        KCC_REQUIRES_SHARED(m_queueLock);
    // True when the change was beyond taking back: written, or replaced by a
    // newer change that was written.
    bool withdrawLocked(const QString& key, quint64 ticket, KDataBaseWithdrawHook* onWithdrawn)
        KCC_REQUIRES(m_queueLock);
    // Queues a change, then runs `onQueued`, both under the queue lock.
    void enqueue(const QString& key, const QVariant& value, int op, KDataBaseQueuedHook* onQueued)
        KCC_EXCLUDES(m_queueLock);
    // The queued change of `key` (queued or being written), or null.
    // The change as the key's newest, in order; its ticket.
    quint64 putChangeLocked(const QString& key, uint hash, const QVariant& value, int op)
        KCC_REQUIRES(m_queueLock);
    // The same for a write-through, with the record of what its failure
    // puts back.
    quint64 enqueueThroughLocked(const QString& key, uint hash, const QVariant& value, int op)
        KCC_REQUIRES(m_queueLock);
    const Change* queuedChange(const QString& key) const KCC_REQUIRES_SHARED(m_queueLock);
    // The changes a flush writes: m_writing, read by the flush that holds
    // m_flushLock. Only that flush changes m_writing, so reading it without
    // the queue lock races with nothing (readers only read it too).
    const Changes& writingForFlush() const KCC_NO_THREAD_SAFETY_ANALYSIS { return m_writing; }
    // An immediate write: `apply` in its own transaction, after which a
    // change of `key` queued before it began is dropped (it is older).
    template <typename F>
    bool writeNow(KMdEnv* env, const QString& key, F&& apply);
    void publishCount() KCC_REQUIRES(m_queueLock);
    // The smallest held mark (none: the largest number): a flush writes no
    // change after it.
    quint64 heldUpTo() const KCC_REQUIRES_SHARED(m_queueLock);
    // Writes one change in `txn`; a key libmdbx refuses without spoiling the
    // transaction goes into `refused`. False once the map is full.
    static bool writeChange(KMdTxn& txn, const QString& key, const Change& c,
                            QSet<QString>& refused);
    // The rest of a flush (m_flushLock held) whose one transaction was
    // still full at the largest map.
    FlushResult flushInParts(KMdEnv* env) KCC_REQUIRES(m_flushLock) KCC_EXCLUDES(m_queueLock);

    KccMutex m_flushLock;
    mutable KccReadWriteLock m_queueLock;
    // The table's handle once a read found it (reset by a drop, which no
    // read overlaps, so no reader can store a handle a drop has closed). A handle is this process's
    // binding to the name: another process dropping and re-creating the table leaves it naming the
    // same table.
    std::atomic<int> m_readDbi{-1};
    std::atomic<bool> m_holdsTable{false};
    std::atomic<bool> m_writesRefused{false};
    Changes m_queued KCC_GUARDED_BY(m_queueLock);
    // Taken by the flush in progress (which holds m_flushLock).
    Changes m_writing KCC_GUARDED_BY(m_queueLock);
    // Write-through changes by key (the newest of each), until written,
    // withdrawn or replaced by a queued change.
    KccKeyMap<Through> m_through KCC_GUARDED_BY(m_queueLock);
    // Write-throughs a plain change replaced in the queue before their turn
    // (oldest first), until a commit holds them or a newer change of the key,
    // or they are withdrawn. Each is still written in its own turn when a
    // pending whole-table request keeps the newer change out of the file;
    // otherwise its turn writes the newer change.
    KccKeyMap<std::deque<Change>> m_superseded KCC_GUARDED_BY(m_queueLock);
    // Keys whose change libmdbx refused in a flush (dropped from the queue),
    // until they are queued again.
    QSet<QString> m_refused KCC_GUARDED_BY(m_queueLock);
    quint64 m_seq KCC_GUARDED_BY(m_queueLock) = 0;
    // Marks of whole-table requests made and not yet carried out.
    std::vector<quint64> m_heldMarks KCC_GUARDED_BY(m_queueLock);
    // Entries of m_queued and m_writing, published after every change of
    // them (release), so that a read with nothing queued takes no lock.
    std::atomic<int> m_queuedCount{0};
    const QByteArray m_name;
};
