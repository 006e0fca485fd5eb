#pragma once

#include "host/orxkcc.h"

#include <mdbx.h>

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// The storage interface the rest of the system sees. Results are bool (true
// = done), a QString or a libmdbx code; nothing throws.
// Threads: data operations may be called from any thread at once; open,
// reopen, close, cleanup, restore and destruction are called while no other
// thread is inside a data operation (initialisation, recovery, shutdown).
class KDataBase {
public:
    virtual ~KDataBase() = default;

    // Opens (creating when missing) the database in `folder`.
    virtual bool openDb(const QString& folder) = 0;
    // closeDb() then openDb() on the kept folder; false when none was given.
    virtual bool reopenDb() = 0;
    // Writes every queued change, then closes; the folder is kept.
    virtual void closeDb() = 0;
    // Reads `key` of `subDb`; fills `value` only when found. Queued changes
    // are not visible here until flushed.
    virtual bool getValue(const QString& subDb, const QString& key, QVariant& value) = 0;
    // immediate: written in its own transaction now. Otherwise queued for
    // the next flush; queued changes are lost if the process dies first.
    virtual bool setValue(const QString& subDb, const QString& key, const QVariant& value,
                          bool immediate) = 0;
    virtual bool remove(const QString& subDb, const QString& key, bool immediate) = 0;
    // Writes the queues of every sub-database (one transaction each).
    virtual void flushAll() = 0;
    virtual void flush(const QString& subDb) = 0;
    // The folder last given to openDb.
    virtual QString dbPath() = 0;
    // Open and proven writable by the write probe.
    virtual bool isValid() = 0;
    virtual bool isWritable() = 0;
    virtual void setWritable(bool writable) = 0;
    // Compacting copy of the live database into `targetFile`, which must
    // not exist; a failed copy leaves no file.
    virtual bool backupDb(const QString& targetFile) = 0;
    // Replaces this database's data file with the one of `sourceFolder`.
    virtual bool restoreDb(const QString& sourceFolder) = 0;
    // Deletes the database files; refused (false) on a healthy database.
    virtual bool cleanupDb() = 0;
    // libmdbx code of the last environment open, 0 without one.
    virtual int lastError() = 0;
    virtual bool dropSubDb(const QString& subDb) = 0;
    virtual bool overwrite(const QString& subDb, const QList<orx::kcc::VantorelBatchData>& items,
                           const orx::kcc::BatchOptions& options) = 0;
    virtual bool multiOverwrite(const QList<orx::kcc::VantorelMultiBatchData>& lists,
                                const orx::kcc::MultiBatchOptions& options) = 0;
    // keys: stored key to result name; results go into `values`.
    virtual bool batchRead(const QHash<QString, QString>& keys,
                           const orx::kcc::BatchOptions& options, QVariantMap& values) = 0;

    // The write probe's storage step: writes `value` under `key` at once and
    // reads it back. Returns the libmdbx code (0: written and read back;
    // MDBX_CORRUPTED: read back differently), so that the caller can tell a
    // busy writer or a full disk from damage.
    virtual int probeWrite(const QString& subDb, const QString& key, const QVariant& value)
    {
        if (!setValue(subDb, key, value, true))
            return MDBX_PROBLEM;
        QVariant back;
        return getValue(subDb, key, back) && back.toString() == value.toString() ? MDBX_SUCCESS
                                                                                 : MDBX_CORRUPTED;
    }
};
