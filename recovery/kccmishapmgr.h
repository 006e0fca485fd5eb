#pragma once

#include <QString>

class KCCBackup;
class KCCRestore;
class KCCProcessMutex;
class KDataBase;

// The one place recovery is asked for: the process mutex, refilling a
// folder from backups, the retry after a failed open or probe, where
// backups go, and the periodic and final backups.
// Threads: initialisation calls (mutex, restoreDbFile, retryOpenDb,
// updateBackupPath) on the init thread before the worker's first backup
// check; needBackup/doBackup on the worker thread; finalBackup and
// destruction on the init thread after the worker stopped. That order
// makes the members safe without a lock.
class KCCMishapMgr {
public:
    KCCMishapMgr();
    ~KCCMishapMgr();
    KCCMishapMgr(const KCCMishapMgr&) = delete;
    KCCMishapMgr& operator=(const KCCMishapMgr&) = delete;

    void createProcessMutex();
    void releaseProcessMutex();
    bool isAnotherProcessRunning() const;
    bool restoreDbFile(const QString& dir);
    bool retryOpenDb(KDataBase* db);
    void updateBackupPath(KDataBase* db);
    bool needBackup();
    void doBackup();
    void finalBackup();

    QString backupPath() const { return m_backupPath; }

private:
    bool ensureRestore();

    KCCBackup* m_backup = nullptr;
    KCCRestore* m_restore = nullptr;
    KCCProcessMutex* m_processMutex = nullptr;
    QString m_backupPath;
    bool m_backupTaken = false;
};
