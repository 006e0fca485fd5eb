#pragma once

#include "mdb/kdatabase.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>
#include "platform/kcclock.h"

class KMdEnv;
class KMdDbSubDatabase;

// The libmdbx database of one folder: its environment and a registry of
// sub-databases with their deferred-write queues.
// Threads: data operations from any thread; open/reopen/close/cleanup/
// restore/destruction only while no data operation runs.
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
    bool getValue(const QString& subDb, const QString& key, QVariant& value) override;
    bool setValue(const QString& subDb, const QString& key, const QVariant& value,
                  bool immediate) override;
    bool remove(const QString& subDb, const QString& key, bool immediate) override;
    void flushAll() override;
    void flush(const QString& subDb) override;
    QString dbPath() override;
    bool isValid() override;
    bool isWritable() override;
    void setWritable(bool writable) override;
    bool backupDb(const QString& targetFile) override;
    bool restoreDb(const QString& sourceFolder) override;
    bool cleanupDb() override;
    int lastError() override;
    bool dropSubDb(const QString& subDb) override;
    bool overwrite(const QString& subDb, const QList<orx::kcc::VantorelBatchData>& items,
                   const orx::kcc::BatchOptions& options) override;
    bool multiOverwrite(const QList<orx::kcc::VantorelMultiBatchData>& lists,
                        const orx::kcc::MultiBatchOptions& options) override;
    bool batchRead(const QHash<QString, QString>& keys, const orx::kcc::BatchOptions& options,
                   QVariantMap& values) override;
    int probeWrite(const QString& subDb, const QString& key, const QVariant& value) override;

    // How long openDb waits for another process that replaces the folder's
    // files (a restore copying a large backup).
    static constexpr int kFolderWaitMs = 30000;

    // The lock-file mode every later openDb passes to libmdbx (0 until set).
    void setLockFileMode(int mode) { m_lockFileMode = mode; }

    // Upper map size chosen for a data file of `fileSize` bytes (-1: none).
    static qint64 mapSizeForFile(qint64 fileSize);
    KMdEnv* envForTesting() const { return m_env; }
    // Records still queued in all sub-databases.
    int pendingCount();

private:
    // The sub-database object of a non-empty name, registered on first use.
    QSharedPointer<KMdDbSubDatabase> subDatabase(const QString& name);
    // True when every queue was written.
    bool flushAllQueues();
    bool ready() const;

    KMdEnv* m_env = nullptr;
    QString m_folder;
    KccReadWriteLock m_registryLock;
    QHash<QString, QSharedPointer<KMdDbSubDatabase>> m_subDatabases KCC_GUARDED_BY(m_registryLock);
    bool m_writable = false;
    int m_lockFileMode = 0;
};
