#include "kccmishapmgr.h"

#include "env/kccenv.h"
#include "mdb/kdatabase.h"
#include "recovery/kccbackup.h"
#include "recovery/kccprocessmutex.h"
#include "recovery/kccrecoveryhost.h"
#include "recovery/kccrestore.h"
#include "recovery/kccutils.h"
#include "sdk/kcclog.h"
#include "sdk/kccnames.h"

#include <new>

using kccreport::Field;

KCCMishapMgr::KCCMishapMgr(KCCRecoveryHost* host) : m_host(host) {}

KCCMishapMgr::~KCCMishapMgr()
{
    delete m_backup;
    m_backup = nullptr;
    delete m_restore;
    m_restore = nullptr;
    releaseProcessMutex();
    m_backupTaken = false;
}

void KCCMishapMgr::createProcessMutex()
{
    if (!m_processMutex)
        m_processMutex = new (std::nothrow) KCCProcessMutex(kccnames::kPresenceTokenW);
}

void KCCMishapMgr::releaseProcessMutex()
{
    delete m_processMutex;
    m_processMutex = nullptr;
}

void KCCMishapMgr::setReportField(kccreport::Field field, const char* code)
{
    if (m_host)
        m_host->setReportField(field, QLatin1String(code));
}

bool KCCMishapMgr::isAnotherProcessRunning() const
{
    return m_processMutex && m_processMutex->isAnotherProcessRunning();
}

bool KCCMishapMgr::ensureRestore()
{
    if (!m_restore)
        m_restore = new (std::nothrow) KCCRestore(m_host);
    return m_restore != nullptr;
}

bool KCCMishapMgr::restoreDbFile(const QString& dir)
{
    if (!ensureRestore() || !m_restore->canRestore())
        return false;
    // Clean only when something can take the old files' place: a folder is
    // never emptied for nothing.
    QStringList candidates = m_restore->restoreCandidates();
    candidates.removeAll(dir);
    if (candidates.isEmpty() || !KCCUtils::cleanupDb(dir))
        return false;
    for (const QString& c : qAsConst(candidates)) {
        if (m_restore->restoreFrom(c, dir)) {
            KCC_LOG("KCCMishapMgr::restoreDbFile", QStringLiteral("resetDbFile success"));
            return true;
        }
    }
    return false;
}

bool KCCMishapMgr::retryOpenDb(KDataBase* db)
{
    if (!db || !ensureRestore() || !m_restore->canRestore())
        return false;
    m_restore->addFailedPath(db->dbPath());
    if (m_restore->performRestore(db)) {
        setReportField(Field::IsPerformRestore, kccreport::kSucceeded);
        KCC_LOG("KCCMishapMgr::retryOpenDb", QStringLiteral("performRestore success"));
        return true;
    }
    setReportField(Field::IsPerformRestore, kccreport::kFailed);
    KCC_LOG("KCCMishapMgr::retryOpenDb", kccMessage("try switch db, isAnotherProcessRunning=%1",
                                                    isAnotherProcessRunning() ? 1 : 0));
    if (isAnotherProcessRunning())
        return false;
    KCC_LOG("KCCMishapMgr::retryOpenDb", QStringLiteral("do switch db"));
    if (m_restore->switchDb(db)) {
        setReportField(Field::IsSwitch, kccreport::kSucceeded);
        return true;
    }
    setReportField(Field::IsSwitch, kccreport::kFailed);
    return false;
}

void KCCMishapMgr::updateBackupPath(KDataBase* db)
{
    if (!db)
        return;
    m_db = db;
    const KCCEnv* env = m_host ? m_host->env() : nullptr;
    const QString path = db->dbPath();
    if (!env || path.isEmpty()) {
        m_backupPath.clear();
        return;
    }
    const bool velo = KCCEnv::isVeloApp();
    QString root;
    if (env->isPriorityDbPath(path))
        root = KCCEnv::backupRootPath(velo);
    else if (KCCEnv::isBackupDbPath(path))
        root = velo ? KCCEnv::backupRootPath(true) : env->priorityDbPath();
    else if (KCCEnv::isTempBackupDbPath(path))
        root = velo ? QString() : KCCEnv::backupRootPath(false);
    m_backupPath = root;
    KCC_LOG("KCCMishapMgr::updateBackupPath", kccMessage("backup path=%1", root));
}

bool KCCMishapMgr::needBackup()
{
    return m_host && m_db && m_host->env() && KCCEnv::isBackupEnabledApp() &&
           m_host->isDbWriteOk(m_db) && KCCBackup::isBackupDue();
}

void KCCMishapMgr::doBackup()
{
    if (!m_host || !m_host->env() || m_backupPath.isEmpty())
        return;
    if (!m_backup)
        m_backup = new (std::nothrow) KCCBackup(m_host);
    if (!m_backup)
        return;
    m_backup->backup(m_backupPath);
    m_backupTaken = true;
}

void KCCMishapMgr::finalBackup()
{
    if (!m_backupTaken && needBackup())
        doBackup();
}
