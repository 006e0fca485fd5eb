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

    bool getValue(KMdEnv* env, const QString& key, QVariant& value);
    bool setValue(KMdEnv* env, const QString& key, const QVariant& value, bool immediate);
    bool remove(KMdEnv* env, const QString& key, bool immediate);
    // Writes the queue in one transaction; false when records stay queued.
    bool flush(KMdEnv* env);
    bool dropDbi(KMdEnv* env);
    bool overwrite(KMdEnv* env, const QList<orx::kcc::VantorelBatchData>& items,
                   const orx::kcc::BatchOptions& options);

    int pendingCount() const;

    // The bytes stored for a value: its text form in UTF-8.
    static QByteArray valueBytes(const QVariant& value);
    // False for strings holding lone surrogates, which UTF-8 cannot carry.
    static bool isWellFormed(const QString& s);

private:
    KccReadWriteLock m_useLock;
    KccMutex m_flushLock;
    mutable KccReadWriteLock m_queueLock;
    // The table's handle once a read found it (set under m_useLock shared,
    // reset by a drop under m_useLock exclusive, so no reader can store a
    // handle a drop has closed). A handle is this process's binding to the
    // name: another process dropping and re-creating the table leaves it
    // naming the same table.
    std::atomic<int> m_readDbi{-1};
    // Oldest first.
    QVector<orx::kcc::VantorelBatchData> m_pendingOps KCC_GUARDED_BY(m_queueLock);
    const QByteArray m_name;
};
