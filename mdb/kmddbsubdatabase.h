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
// Locks: see the order in platform/kcclock.h.
class KMdDbSubDatabase {
public:
    explicit KMdDbSubDatabase(const QString& name);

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

    int pendingCount() const;

    // The bytes stored for a value: its text form in UTF-8.
    static QByteArray valueBytes(const QVariant& value);
    // False for strings holding lone surrogates, which UTF-8 cannot carry.
    static bool isWellFormed(const QString& s);

private:
    mutable KccReadWriteLock m_queueLock;
    // The table's handle once a read found it; libmdbx refuses a handle that
    // was closed or reused since (its sequence check), so a stale one only
    // fails that read. Reset when this process drops the table.
    std::atomic<int> m_readDbi{-1};
    // Oldest first.
    QVector<orx::kcc::VantorelBatchData> m_pendingOps KCC_GUARDED_BY(m_queueLock);
    const QByteArray m_name;
};
