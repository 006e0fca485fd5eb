#pragma once

#include "host/orxkcc.h"

#include <mdbx.h>

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

// The storage interface the rest of the system sees. Results are bool (true
// = done), a QString or a libmdbx code; nothing throws.
// Threads: data operations may be called from any thread at once; open,
// reopen, close, cleanup, restore and destruction are called while no other
// thread is inside a data operation (initialisation, recovery, shutdown).
//
// What can never be stored is refused before anything is accepted: every
// data operation applies the same checks and refuses with false and one log
// line (a read: a miss). A sub-database name must be non-empty, hold no NUL,
// be valid UTF-16 and take at most nameLimit bytes in UTF-8; a key must be
// non-empty, valid UTF-16 and take at most keyLimit bytes; a value's text
// must be valid UTF-16 and fit the largest map. A write that needs a named
// database this process does not hold yet is refused when the file (or this
// process) already holds the environment's maximum number of them. Text is
// never altered on the way to the file, so two different keys or names are
// never stored as one. Queued changes are checked when queued, so a flush
// fails only for reasons that pass (another writer, a full map or disk) and
// then keeps them queued.
// Runs inside a queued write, at the instant the change becomes visible to
// the database's readers (under its queue lock), so that what it publishes
// (the handler's cache entry) is seen together with the change: a reader of
// either sees both or neither. It must be short, must not call into the
// database and must not run host code.
class KDataBaseQueuedHook {
public:
    // `ticket` names the change for flushKey; `key` is the stored key and
    // `keyHash` its kccHash, for a hook that looks the same text up again.
    virtual void queued(quint64 ticket, const QString& key, uint keyHash) = 0;
    // A write-through's change: flushKey withdraws it when it cannot write it.
    virtual bool writeThrough() const { return false; }

protected:
    ~KDataBaseQueuedHook() = default;
};

// Runs at the instant flushKey withdraws a write-through's change (under
// the queue lock, as KDataBaseQueuedHook does), so that what it takes back
// (the cache entry) goes with the change. The same rules apply.
class KDataBaseWithdrawHook {
public:
    virtual void withdrawn() = 0;

protected:
    ~KDataBaseWithdrawHook() = default;
};

// Order marks of sub-databases' queues by name (KDataBase::holdMarks).
using KDataBaseMarks = QHash<QString, quint64>;

class KDataBase {
public:
    virtual ~KDataBase() = default;

    // Opens (creating when missing) the database in `folder`.
    virtual bool openDb(const QString& folder) = 0;
    // closeDb() then openDb() on the kept folder; false when none was given.
    virtual bool reopenDb() = 0;
    // Writes every queued change, then closes; the folder is kept.
    virtual void closeDb() = 0;
    // Reads `key` of `subDb`; fills `value` only when found. This process's
    // own queued changes are read as the file will hold them (a queued
    // write as its stored text, a queued removal as a miss), also while a
    // flush writes them: every read sees the newest change accepted before
    // it began. `snapshot`, when given, receives the order of the file state
    // read (above kQueuedAnswer; larger is newer, also across reopens), found
    // or not; kQueuedAnswer when a queued change answered; 0 when nothing was
    // read (no answer at all).
    static constexpr quint64 kQueuedAnswer = 1;
    virtual bool getValue(const QString& subDb, const QString& key, QVariant& value,
                          quint64* snapshot = nullptr) = 0;
    // immediate: written in its own transaction now (superseding a change
    // of the key queued before). Otherwise queued for the next flush, where
    // only the newest change of each key is written; queued changes are
    // lost if the process dies first. `onQueued`, for a queued change, runs
    // at the instant the change becomes visible to readers of this database
    // (see KDataBaseQueuedHook). False: nothing was written or queued, and
    // `onQueued` did not run.
    virtual bool setValue(const QString& subDb, const QString& key, const QVariant& value,
                          bool immediate, KDataBaseQueuedHook* onQueued = nullptr) = 0;
    // As setValue; a key that is not there counts as removed.
    virtual bool remove(const QString& subDb, const QString& key, bool immediate,
                        KDataBaseQueuedHook* onQueued = nullptr) = 0;
    // Writes the queues of every sub-database (one transaction each).
    virtual void flushAll() = 0;
    // flushAll, tried again at short, jittered intervals for up to `ms`
    // while another writer holds the write lock; the records still queued.
    virtual int flushAllRetrying(int ms) = 0;
    virtual void flush(const QString& subDb) = 0;
    // The turn of the write-through change `ticket` of `key` in `subDb`: its
    // change is written now, in a transaction of its own, when it is still
    // queued (the newest, or replaced only by newer write-throughs, which
    // follow in their own turns); when a plain change replaced it, that
    // change (or the newest) is written for it. True when the file then
    // holds it or a change after it (also when a flush or a whole-table
    // request wrote it before). False when it could not be written: the
    // change is withdrawn (the key reads as it would have without it: the
    // change it replaced queued again, or the file's value), `onWithdrawn`
    // running when the newest change was this one; newer changes stay
    // queued. A newer plain change made after a whole-table request that
    // still holds its marks is not written here (true: `ticket` is replaced
    // by it); it follows that request.
    virtual bool flushKey(const QString& subDb, const QString& key, quint64 ticket,
                          KDataBaseWithdrawHook* onWithdrawn = nullptr) = 0;
    // What a failed flushKey does, without trying to write: for a
    // write-through reported before it ran (the shutdown gave up). True when
    // the change was beyond taking back: a flush wrote it, or a plain change
    // after it replaced it, so it counts as done.
    virtual bool withdraw(const QString& subDb, const QString& key, quint64 ticket,
                          KDataBaseWithdrawHook* onWithdrawn = nullptr) = 0;
    // The folder last given to openDb.
    virtual QString dbPath() = 0;
    // Open and proven writable by the write probe.
    virtual bool isValid() = 0;
    virtual bool isWritable() = 0;
    virtual void setWritable(bool writable) = 0;
    // Compacting copy of the live database into `targetFile`, which must
    // not exist; a failed copy leaves no file.
    virtual bool backupDb(const QString& targetFile) = 0;
    // The same copy written into `fd`, a regular file open for writing, from
    // its start; `targetFile` names it in the log.
    virtual bool backupDbInto(int fd, const QString& targetFile) = 0;
    // Replaces this database's data file with the one of `sourceFolder`.
    virtual bool restoreDb(const QString& sourceFolder) = 0;
    // Deletes the database files; refused (false) on a healthy database.
    virtual bool cleanupDb() = 0;
    // libmdbx code of the last environment open, 0 without one.
    virtual int lastError() = 0;
    // The order marks of the named sub-databases' queues now. A whole-table
    // request (drop, overwrite, multiOverwrite) comes after the changes
    // queued before it was made: given the marks taken then (`before`), it
    // takes those changes in (an overwrite writes them first, an emptying or
    // a drop replaces them) and leaves later ones queued, to be written
    // after it. Without marks, the request is made at the call. The marks
    // are held until releaseMarks: no flush but a close's writes a change
    // queued after them meanwhile. Names that cannot be held get none.
    virtual KDataBaseMarks holdMarks(const QStringList& subDbs) = 0;
    virtual void releaseMarks(const KDataBaseMarks& marks) = 0;
    // Deletes the sub-database (true when it did not exist) with the
    // changes queued before the request. False: the sub-database and its
    // queue are as they were.
    virtual bool dropSubDb(const QString& subDb, const KDataBaseMarks* before = nullptr) = 0;
    // Replaces the contents of `subDb` with `items` (op 1 writes, op 2
    // removes, others are left out), emptying it first with emptyFirst, all
    // in one transaction. batchMode 1: any item that cannot be written makes
    // it false and leaves the sub-database exactly as it was; other modes
    // skip such items (each logged) and write the rest. False in any mode:
    // the sub-database and its queue are as they were.
    virtual bool overwrite(const QString& subDb, const QList<orx::kcc::VantorelBatchData>& items,
                           const orx::kcc::BatchOptions& options,
                           const KDataBaseMarks* before = nullptr) = 0;
    // overwrite() of each entry's sub-database (its name as given).
    // batchMode 1: every entry in one transaction; false leaves every
    // sub-database as it was. Other modes: one transaction per entry, in
    // order, stopping at the first that fails (false); the entries before it
    // stay written. A name that cannot be held, or more new sub-databases
    // than there is room for, refuses the whole request in every mode.
    virtual bool multiOverwrite(const QList<orx::kcc::VantorelMultiBatchData>& lists,
                                const orx::kcc::MultiBatchOptions& options,
                                const KDataBaseMarks* before = nullptr) = 0;
    // keys: stored key to result name; results go into `values`. A key that
    // cannot be stored reads as a miss.
    virtual bool batchRead(const QHash<QString, QString>& keys,
                           const orx::kcc::BatchOptions& options, QVariantMap& values) = 0;

    // The checks above, for requests that are carried out later (on the
    // worker): false, with one log line under `tag`, for what the request
    // could never write. They touch nothing with a database that is not
    // open (the request then fails where it runs).
    // The names, and with `write` room for those of their named databases
    // that this process does not hold yet (which it then counts as its own).
    virtual bool acceptsTables(const char* tag, const QStringList& subDbs, bool write) = 0;
    // A stored key and, when given, the value to be stored under it.
    virtual bool acceptsRecord(const char* tag, const QString& key, const QVariant* value) = 0;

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
