#include "kccrestore.h"

#include "env/kccenv.h"
#include "mdb/kdatabase.h"
#include "recovery/kccrecoveryhost.h"
#include "recovery/kccutils.h"
#include "sdk/kcclog.h"

#include <QDir>

KCCRestore::KCCRestore(KCCRecoveryHost* host) : m_host(host) {}

bool KCCRestore::canRestore() const { return KCCEnv::isRestoreEnabledApp(); }

void KCCRestore::addFailedPath(const QString& path)
{
    if (path.isEmpty())
        return;
    const QString native = QDir::toNativeSeparators(path);
    if (!m_failedPaths.contains(native))
        m_failedPaths.append(native);
}

void KCCRestore::addCandidate(QStringList& list, const QString& dir) const
{
    if (dir.isEmpty() || list.contains(dir) || m_failedPaths.contains(dir))
        return;
    if (KCCEnv::dbFilePath(dir, true).isEmpty())
        return;
    list.append(dir);
}

QStringList KCCRestore::restoreCandidates() const
{
    QStringList list;
    const KCCEnv* env = m_host ? m_host->env() : nullptr;
    if (!env)
        return list;
    const QString used = env->usedDbPath();
    const QString priority = env->priorityDbPath();
    const QString priorityBak =
        priority.isEmpty() ? QString() : KCCEnv::backupSubDir(priority, false);
    const QString officeBak = KCCEnv::backupSubDir(KCCEnv::backupRootPath(false), false);
    const QString officePrev = KCCEnv::backupSubDir(KCCEnv::backupRootPath(false), true);
    const QString tempBak = KCCEnv::backupSubDir(KCCEnv::backupRootPath(true), false);

    addCandidate(list, used);
    QStringList order;
    if (env->isPriorityDbPath(used))
        order = QStringList{officeBak, tempBak, officePrev, priorityBak};
    else if (KCCEnv::isBackupDbPath(used))
        order = QStringList{priorityBak, tempBak, officeBak, officePrev};
    else if (KCCEnv::isTempBackupDbPath(used))
        order = QStringList{officeBak, priorityBak, officePrev, tempBak};
    else
        order = QStringList{officeBak, tempBak, officePrev, priorityBak};
    for (const QString& dir : qAsConst(order))
        addCandidate(list, dir);
    return list;
}

QStringList KCCRestore::switchCandidates() const
{
    QStringList list;
    const KCCEnv* env = m_host ? m_host->env() : nullptr;
    if (!env)
        return list;
    addCandidate(list, env->priorityDbPath());
    addCandidate(list, KCCEnv::backupDbPath());
    addCandidate(list, KCCEnv::tempBackupDbPath());
    return list;
}

bool KCCRestore::restoreFrom(const QString& from, const QString& to)
{
    return canRestore() && KCCUtils::restoreDb(from, to);
}

bool KCCRestore::performRestore(KDataBase* db)
{
    if (!db || !canRestore() || m_restoreTried)
        return false;
    m_restoreTried = true;
    if (!db->cleanupDb())
        return false;
    KCC_LOG("KCCRestore::performRestore",
            kccMessage("start to restore, dest db path=%1", db->dbPath()));
    const QStringList candidates = restoreCandidates();
    for (const QString& c : candidates) {
        if (!db->restoreDb(c))
            continue;
        if (db->reopenDb() && m_host && m_host->isDbWriteOk(db)) {
            KCC_LOG("KCCRestore::performRestore",
                    kccMessage("reopen and write success, db path=%1, from restore db path=%2",
                               db->dbPath(), c));
            return true;
        }
        db->cleanupDb();
        addFailedPath(c);
        KCCUtils::cleanupDb(c);
        KCC_LOG("KCCRestore::performRestore",
                kccMessage("reopen or write failed, clear db path=%1, clear restore db path=%2",
                           db->dbPath(), c));
    }
    KCC_LOG("KCCRestore::performRestore",
            kccMessage("end to restore, dest db path=%1", db->dbPath()));
    return db->reopenDb();
}

bool KCCRestore::switchDb(KDataBase* db)
{
    if (!db || !canRestore() || m_switchTried)
        return false;
    m_switchTried = true;
    KCC_LOG("KCCRestore::switchDb",
            kccMessage("start to switch db, dest db path=%1", db->dbPath()));
    const QStringList candidates = switchCandidates();
    for (const QString& c : candidates) {
        db->closeDb();
        if (db->openDb(c) && m_host && m_host->isDbWriteOk(db)) {
            KCC_LOG("KCCRestore::switchDb",
                    kccMessage("switchDb open and write Db success, db path=%1", db->dbPath()));
            return true;
        }
    }
    KCC_LOG("KCCRestore::switchDb",
            kccMessage("end to switch db, failed, dest db path=%1", db->dbPath()));
    return false;
}
