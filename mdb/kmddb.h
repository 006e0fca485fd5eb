#pragma once

#include "mdb/kdatabase.h"
#include "mdb/kmdenv.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>
#include <QVector>
#include <atomic>
#include "platform/kcchash.h"
#include "platform/kcckeymap.h"
#include "platform/kcclock.h"

class KMdDbSubDatabase;

// The libmdbx database of one folder: its environment and a registry of
// sub-databases with their deferred-write queues.
// Threads: any thread may call any operation. Data operations hold the
// state lock shared for their whole duration; open, reopen, close, cleanup,
// restore, destruction and a drop of a sub-database hold it exclusively, so
// they wait for data operations in flight and those that follow find the
// new state (after a close: fail at once).
// Locks: see the order in platform/kcclock.h.
class KMdDb : public KDataBase {
public:
    KMdDb();
    ~KMdDb() override;
    KMdDb(const KMdDb&) = delete;
    KMdDb& operator=(const KMdDb&) = delete;

    bool openDb(const QString& folder) override;
    bool reopenDb() override;
    void closeDb() override;
    bool getValue(const QString& subDb, const QString& key, QVariant& value,
                  quint64* snapshot = nullptr) override;
    bool setValue(const QString& subDb, const QString& key, const QVariant& value, bool immediate,
                  KDataBaseQueuedHook* onQueued = nullptr) override;
    bool remove(const QString& subDb, const QString& key, bool immediate,
                KDataBaseQueuedHook* onQueued = nullptr) override;
    void flushAll() override;
    int flushAllRetrying(int ms) override;
    void flush(const QString& subDb) override;
    bool flushKey(const QString& subDb, const QString& key, quint64 ticket,
                  KDataBaseWithdrawHook* onWithdrawn = nullptr) override;
    bool withdraw(const QString& subDb, const QString& key, quint64 ticket,
                  KDataBaseWithdrawHook* onWithdrawn = nullptr) override;
    QString dbPath() override;
    bool isValid() override;
    bool isWritable() override;
    void setWritable(bool writable) override;
    bool backupDb(const QString& targetFile) override;
    bool backupDbInto(int fd, const QString& targetFile) override;
    bool restoreDb(const QString& sourceFolder) override;
    bool cleanupDb() override;
    int lastError() override;
    KDataBaseMarks holdMarks(const QStringList& subDbs) override;
    void releaseMarks(const KDataBaseMarks& marks) override;
    bool dropSubDb(const QString& subDb, const KDataBaseMarks* before = nullptr) override;
    bool overwrite(const QString& subDb, const QList<orx::kcc::VantorelBatchData>& items,
                   const orx::kcc::BatchOptions& options,
                   const KDataBaseMarks* before = nullptr) override;
    bool multiOverwrite(const QList<orx::kcc::VantorelMultiBatchData>& lists,
                        const orx::kcc::MultiBatchOptions& options,
                        const KDataBaseMarks* before = nullptr) override;
    bool batchRead(const QHash<QString, QString>& keys, const orx::kcc::BatchOptions& options,
                   QVariantMap& values) override;
    bool acceptsTables(const char* tag, const QStringList& subDbs, bool write) override;
    bool acceptsRecord(const char* tag, const QString& key, const QVariant* value) override;
    int probeWrite(const QString& subDb, const QString& key, const QVariant& value) override;

    // How long openDb waits for another process that replaces the folder's
    // files (a restore copying a large backup).
    static constexpr int kFolderWaitMs = 30000;
    // How long the close's last flush keeps trying while other processes
    // hold the write lock.
    static constexpr int kCloseFlushMs = 3000;

    // The lock-file mode every later openDb passes to libmdbx (0 until set).
    void setLockFileMode(int mode)
    {
        KccWriteLocker state(&m_stateLock);
        m_lockFileMode = mode;
    }

    // Upper map size chosen for a data file of `fileSize` bytes (-1: none).
    static qint64 mapSizeForFile(qint64 fileSize);
    KMdEnv* envForTesting() const KCC_NO_THREAD_SAFETY_ANALYSIS { return m_env; }
    // Keys with a change still queued, over all sub-databases.
    int pendingCount();

    // What the open environment holds (libmdbx's figures; 0 while closed):
    // the longest key and sub-database name in UTF-8 bytes, the longest
    // value, and the number of named databases.
    int keyLimit() const { return m_keyLimit.load(std::memory_order_relaxed); }
    int nameLimit() const { return m_nameLimit.load(std::memory_order_relaxed); }
    qint64 valueLimit() const { return m_valueLimit.load(std::memory_order_relaxed); }
    int tableLimit() const { return m_tableLimit.load(std::memory_order_relaxed); }

private:
    bool openLocked(const QString& folder) KCC_REQUIRES(m_stateLock);
    void closeLocked() KCC_REQUIRES(m_stateLock);
    int pendingCountLocked() KCC_REQUIRES_SHARED(m_stateLock);
    // flushAllRetrying's loop; the records still queued.
    int flushRetryingLocked(int ms) KCC_REQUIRES_SHARED(m_stateLock);
    // The sub-database object of `name`, registered on first use; null for
    // a name libmdbx cannot hold (logged under `tag` when one is given).
    QSharedPointer<KMdDbSubDatabase> subDatabase(const QString& name, const char* tag = nullptr)
        KCC_REQUIRES_SHARED(m_stateLock);
    // The same object, borrowed: registered objects live until closeLocked,
    // which runs under the state lock held exclusively, so the pointer is
    // valid while the caller holds it shared.
    KMdDbSubDatabase* borrowSubDatabase(const QString& name, const char* tag)
        KCC_REQUIRES_SHARED(m_stateLock);
    bool checkName(const char* tag, const QString& name) const;
    bool checkRecord(const char* tag, const QString& key, const QVariant* value) const;
    // Keeps, of `items` (op 1 and 2 only), those that can be stored: with
    // batchMode 1 false at the first that cannot; otherwise such items are
    // left out, each logged.
    bool checkItems(const char* tag, const QList<orx::kcc::VantorelBatchData>& items, int batchMode,
                    QList<orx::kcc::VantorelBatchData>& out) const;
    // Room for the named databases of `subs`: those this process does not
    // hold yet are counted as its own from now on, or none is and the
    // request is refused (logged under `tag`).
    bool reserveTables(const char* tag, const QVector<KMdDbSubDatabase*>& subs)
        KCC_EXCLUDES(m_tableLock, m_registryLock) KCC_REQUIRES_SHARED(m_stateLock);
    // False (logged under `tag`) when the file's table of `sub` can never
    // take a write (another tool made it with other flags).
    // Inline in kmddb.cpp, its only user: a held table already known.
    inline bool tableTakesWrites(const char* tag, KMdDbSubDatabase* sub)
        KCC_REQUIRES_SHARED(m_stateLock);
    bool learnTableTakesWrites(const char* tag, KMdDbSubDatabase* sub)
        KCC_REQUIRES_SHARED(m_stateLock);
    // Whether `name` (UTF-8) is a named database of the file; true when
    // that cannot be read.
    bool inFile(const QByteArray& name) KCC_REQUIRES_SHARED(m_stateLock);
    void readLimits() KCC_REQUIRES_SHARED(m_stateLock);
    // True when every queue was written, but for records that do not fit
    // even alone at the largest map (they stay queued).
    // `all`: a close's flush, which held marks do not hold back.
    bool flushAllQueues(bool all) KCC_REQUIRES_SHARED(m_stateLock);
    bool ready() const KCC_REQUIRES_SHARED(m_stateLock);
    // Closes the handles of tables another process dropped since this
    // process opened them (libmdbx keeps handing them out, and no write
    // through one works); closing frees the name reads look up, so the state
    // lock is held exclusively. True when there was one.
    bool rebindLocked() KCC_REQUIRES(m_stateLock) KCC_EXCLUDES(m_tableLock, m_registryLock);
    bool metDroppedTable() const KCC_REQUIRES_SHARED(m_stateLock);
    // Runs `write` with the state lock held shared and, when a write of its
    // own met a table another process dropped, once more after rebindLocked.
    // For writes that leave everything as it was when they fail so.
    template <typename F>
    auto rebinding(F&& write) -> decltype(write())
    {
        {
            KccReadLocker state(&m_stateLock);
            const unsigned before = KMdEnv::droppedMetByThisThread();
            auto result = write();
            if (KMdEnv::droppedMetByThisThread() == before)
                return result;
        }
        {
            KccWriteLocker state(&m_stateLock);
            rebindLocked();
        }
        KccReadLocker state(&m_stateLock);
        return write();
    }

    mutable KccReadWriteLock m_stateLock;
    KMdEnv* m_env KCC_GUARDED_BY(m_stateLock) = nullptr;
    QString m_folder KCC_GUARDED_BY(m_stateLock);
    // Serialises counting and reserving named databases, so that two
    // threads cannot both take the last one.
    KccMutex m_tableLock;
    KccReadWriteLock m_registryLock;
    KccKeyMap<QSharedPointer<KMdDbSubDatabase>> m_subDatabases KCC_GUARDED_BY(m_registryLock);
    // The default sub-database's registered object, found without the
    // registry: set when it is registered, reset by closeLocked.
    std::atomic<KMdDbSubDatabase*> m_mainSub{nullptr};
    std::atomic<bool> m_writable{false};
    int m_lockFileMode KCC_GUARDED_BY(m_stateLock) = 0;
    // Set by openDb (no data operation runs then), read by every thread.
    std::atomic<int> m_keyLimit{0};
    std::atomic<int> m_nameLimit{0};
    std::atomic<qint64> m_valueLimit{0};
    std::atomic<int> m_tableLimit{0};
};
