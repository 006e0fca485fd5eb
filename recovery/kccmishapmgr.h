#pragma once

#include "recovery/kccoutcome.h"
#include "sdk/kccreportfields.h"

#include <QString>
#include <QStringList>

class KCCBackup;
class KCCRestore;
class KCCProcessMutex;
class KDataBase;
class KCCRecoveryHost;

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
    // `host` (the distributor) outlives the coordinator; it is handed on to
    // the backup and restore workers.
    explicit KCCMishapMgr(KCCRecoveryHost* host);
    ~KCCMishapMgr();
    KCCMishapMgr(const KCCMishapMgr&) = delete;
    KCCMishapMgr& operator=(const KCCMishapMgr&) = delete;

    void createProcessMutex();
    void releaseProcessMutex();
    bool isAnotherProcessRunning() const;
    // Refills `dir` from the first usable backup. Unless `evenWithoutDb`
    // (the move back to the preferred folder), `dir` is refilled only when
    // it holds database files, and only from the recorded location. What is
    // replaced is kept aside when it was a usable database.
    // Each copy goes in only after it opened and took the write probe in
    // `check` (a closed database object, closed again after).
    bool restoreDbFile(const QString& dir, KDataBase* check, bool evenWithoutDb = false);
    // `dir` holds a usable database whose last transaction is `txnid`:
    // only a backup that is not older (a transaction as high or higher; a
    // copy keeps its transaction) replaces it, the old one kept aside. False
    // when there is none: `dir` is left as it is. Checked as above.
    bool refreshFromNewer(const QString& dir, quint64 txnid, KDataBase* check);
    // After the database failed to open or to take its probe write, for the
    // reason `why`: only damage restores; busy or an unformed probe changes
    // nothing; other failures may switch, taking the database's values
    // along (one that cannot be read is not left). A restore whose backups
    // failed only for now keeps the damaged files for the next start. Never
    // ends without the database that was open before. The one-argument form
    // finds the reason itself.
    bool retryOpenDb(KDataBase* db);
    bool retryOpenDb(KDataBase* db, KCCOutcome why);
    // After a successful open: where backups of `db` go. `db` is also the
    // database the periodic backup checks and copies.
    void updateBackupPath(KDataBase* db);
    bool needBackup();
    void doBackup();
    // At shutdown, after the last flush: a backup when this process took none
    // and one is due. The presence token is released after it (and after the
    // close) by releaseProcessMutex().
    void finalBackup();

    QString backupPathForTesting() const { return m_backupPath; }
    // Where the database's own damaged files were kept aside in this
    // process; empty when none.
    QString keptAsidePath() const;
    // Every folder damaged files were kept aside in by this process
    // (damaged backups included).
    QStringList keptAsidePaths() const;

private:
    bool refill(const QString& dir, const QStringList& sources, const QString& keepAs,
                KDataBase* check);
    bool ensureRestore();
    // Opens `db` at `path` again and probes it; true when it is open.
    bool reopen(KDataBase* db, const QString& path);
    void setReportField(kccreport::Field field, const char* code);

    KCCRecoveryHost* const m_host;
    KDataBase* m_db = nullptr;  // the open database, set by updateBackupPath
    KCCBackup* m_backup = nullptr;
    KCCRestore* m_restore = nullptr;
    KCCProcessMutex* m_processMutex = nullptr;
    // The presence token could not be created: another process may run.
    bool m_processMutexFailed = false;
    QString m_backupPath;
    bool m_backupTaken = false;
};
