#include "kccmishapmgr.h"

#include "distributor/koutputdistributormanage.h"
#include "env/kccenv.h"
#include "mdb/kdatabase.h"
#include "recovery/kccbackup.h"
#include "recovery/kccprocessmutex.h"
#include "recovery/kccrestore.h"
#include "recovery/kccutils.h"
#include "sdk/kcchandler.h"
#include "sdk/kccinitreport.h"
#include "sdk/kcclog.h"

#include <new>

namespace {
const wchar_t kMutexName[] = L"__#_VTLKIT_QUIRE_PROCESS_EXIST_KEY_#__";
}

KCCMishapMgr::KCCMishapMgr() = default;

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
        m_processMutex = new (std::nothrow) KCCProcessMutex(kMutexName);
}

void KCCMishapMgr::releaseProcessMutex()
{
    delete m_processMutex;
    m_processMutex = nullptr;
}

bool KCCMishapMgr::isAnotherProcessRunning() const
{
    return m_processMutex && m_processMutex->isAnotherProcessRunning();
}

bool KCCMishapMgr::ensureRestore()
{
    if (!m_restore)
        m_restore = new (std::nothrow) KCCRestore;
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
        setInitReportField(QStringLiteral("is_perform_restore"), QStringLiteral("2"));
        KCC_LOG("KCCMishapMgr::retryOpenDb", QStringLiteral("performRestore success"));
        return true;
    }
    setInitReportField(QStringLiteral("is_perform_restore"), QStringLiteral("1"));
    KCC_LOG("KCCMishapMgr::retryOpenDb", QStringLiteral("try switch db, isAnotherProcessRunning=%1")
                                             .arg(isAnotherProcessRunning() ? 1 : 0));
    if (isAnotherProcessRunning())
        return false;
    KCC_LOG("KCCMishapMgr::retryOpenDb", QStringLiteral("do switch db"));
    if (m_restore->switchDb(db)) {
        setInitReportField(QStringLiteral("is_switch"), QStringLiteral("2"));
        return true;
    }
    setInitReportField(QStringLiteral("is_switch"), QStringLiteral("1"));
    return false;
}

void KCCMishapMgr::updateBackupPath(KDataBase* db)
{
    if (!db)
        return;
    KCCHandler* h = KCCHandler::instance();
    const QString path = db->dbPath();
    if (!h || !h->env() || path.isEmpty()) {
        m_backupPath.clear();
        return;
    }
    const bool velo = KCCEnv::isVeloApp();
    QString root;
    if (h->env()->isPriorityDbPath(path))
        root = KCCEnv::backupRootPath(velo);
    else if (KCCEnv::isBackupDbPath(path))
        root = velo ? KCCEnv::backupRootPath(true) : h->env()->priorityDbPath();
    else if (KCCEnv::isTempBackupDbPath(path))
        root = velo ? QString() : KCCEnv::backupRootPath(false);
    m_backupPath = root;
    KCC_LOG("KCCMishapMgr::updateBackupPath", QStringLiteral("backup path=%1").arg(root));
}

bool KCCMishapMgr::needBackup()
{
    KCCHandler* h = KCCHandler::instance();
    return h && h->distributor() && h->env() && KCCEnv::isBackupEnabledApp() &&
           h->distributor()->isDbWriteOk() && KCCBackup::isBackupDue();
}

void KCCMishapMgr::doBackup()
{
    KCCHandler* h = KCCHandler::instance();
    if (!h || !h->distributor() || !h->env() || m_backupPath.isEmpty())
        return;
    if (!m_backup)
        m_backup = new (std::nothrow) KCCBackup;
    if (!m_backup)
        return;
    m_backup->backup(m_backupPath);
    m_backupTaken = true;
}

void KCCMishapMgr::finalBackup()
{
    releaseProcessMutex();
    if (!m_backupTaken && needBackup())
        doBackup();
}
