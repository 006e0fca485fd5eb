#pragma once

#include "host/orxkcc.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVector>
#include <atomic>
#include "platform/kcclock.h"

class KMdEnv;

// One sub-database: a libmdbx named database (its UTF-8 name) plus the
// queue of deferred writes. Records are the UTF-8 key and the UTF-8 text of
// the value, no type tag.
// The queue lives in memory only: changes queued when the process dies are
// lost. Records leave it only after the transaction that wrote them
// committed.
// Threads: any thread, any operation. Operations that use the table's
// libmdbx handle hold m_useLock shared; a drop holds it exclusively, because
// libmdbx frees the handle's name at once while other threads' transactions
// may read it (a read looks the table up by that name). Flushes of one table
// are serialised by m_flushLock, so a record is written and removed from
// the queue exactly once. Locks: see the order in platform/kcclock.h.
class KMdDbSubDatabase {
public:
    explicit KMdDbSubDatabase(const QString& name);

    // The callers (KMdDb) have checked names, keys and values already.
    bool getValue(KMdEnv* env, const QString& key, QVariant& value);
    bool setValue(KMdEnv* env, const QString& key, const QVariant& value, bool immediate);
    bool remove(KMdEnv* env, const QString& key, bool immediate);
    // Writes `value` under `key` in its own transaction, reads it back in
    // that transaction and commits. The libmdbx code: 0 when written and read
    // back; MDBX_CORRUPTED when the read-back differs or finds nothing.
    int probeWrite(KMdEnv* env, const QString& key, const QVariant& value);
    // Writes the queue in one transaction; false when records stay queued.
    bool flush(KMdEnv* env);
    bool dropDbi(KMdEnv* env);
    bool overwrite(KMdEnv* env, const QList<orx::kcc::VantorelBatchData>& items,
                   const orx::kcc::BatchOptions& options);

    // One table's part of an overwrite.
    struct Batch {
        KMdDbSubDatabase* sub;
        QList<orx::kcc::VantorelBatchData> items;
    };
    // Every batch in one write transaction, each table emptied first with
    // `emptyFirst`. batchMode 1: an item libmdbx refuses aborts the whole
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

    // The bytes stored for a value: its text form in UTF-8.
    static QByteArray valueBytes(const QVariant& value);

private:
    // Holds the use locks of several tables (shared) for one transaction,
    // taken in the order given and released in reverse.
    class SharedUse {
    public:
        explicit SharedUse(const QVector<KMdDbSubDatabase*>& subs) KCC_NO_THREAD_SAFETY_ANALYSIS
            : m_subs(subs)
        {
            for (KMdDbSubDatabase* sub : m_subs)
                sub->m_useLock.lockForRead();
        }
        ~SharedUse() KCC_NO_THREAD_SAFETY_ANALYSIS
        {
            for (auto it = m_subs.crbegin(); it != m_subs.crend(); ++it)
                (*it)->m_useLock.unlockRead();
        }
        SharedUse(const SharedUse&) = delete;
        SharedUse& operator=(const SharedUse&) = delete;

    private:
        const QVector<KMdDbSubDatabase*> m_subs;
    };

    KccReadWriteLock m_useLock;
    KccMutex m_flushLock;
    mutable KccReadWriteLock m_queueLock;
    // The table's handle once a read found it (set under m_useLock shared,
    // reset by a drop under m_useLock exclusive, so no reader can store a
    // handle a drop has closed). A handle is this process's binding to the
    // name: another process dropping and re-creating the table leaves it
    // naming the same table.
    std::atomic<int> m_readDbi{-1};
    std::atomic<bool> m_holdsTable{false};
    // Oldest first.
    QVector<orx::kcc::VantorelBatchData> m_pendingOps KCC_GUARDED_BY(m_queueLock);
    const QByteArray m_name;
};
