#include "kccmishapmgr.h"

#include "env/kccenv.h"
#include "mdb/kdatabase.h"
#include "mdb/kmdfolder.h"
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
    if (m_processMutex)
        return;
    m_processMutex = new (std::nothrow) KCCProcessMutex(kccnames::kPresenceTokenW);
    m_processMutexFailed = m_processMutex == nullptr;
    if (m_processMutexFailed)
        KCC_LOG("KCCMishapMgr::createProcessMutex",
                QStringLiteral("process mutex not created, another process may be running"));
}

void KCCMishapMgr::releaseProcessMutex()
{
    delete m_processMutex;
    m_processMutex = nullptr;
    m_processMutexFailed = false;
}

void KCCMishapMgr::setReportField(kccreport::Field field, const char* code)
{
    if (m_host)
        m_host->setReportField(field, QLatin1String(code));
}

bool KCCMishapMgr::isAnotherProcessRunning() const
{
    if (m_processMutexFailed)
        return true;
    return m_processMutex && m_processMutex->isAnotherProcessRunning();
}

bool KCCMishapMgr::ensureRestore()
{
    if (!m_restore)
        m_restore = new (std::nothrow) KCCRestore(m_host);
    return m_restore != nullptr;
}

bool KCCMishapMgr::restoreDbFile(const QString& dir, KDataBase* check, bool evenWithoutDb)
{
    if (!ensureRestore() || !m_restore->canRestore() || dir.isEmpty())
        return false;
    // Refill only when something can take the old files' place: a folder is
    // never emptied for nothing.
    QStringList candidates = m_restore->restoreCandidates();
    candidates.removeAll(dir);
    if (!evenWithoutDb) {
        // Moving back: only the recorded location holds what was written
        // since the store left `dir`. When it cannot be copied, the store
        // stays there; an older copy would lose those values.
        const KCCEnv* env = m_host ? m_host->env() : nullptr;
        const QString used = env ? env->usedDbPath() : QString();
        if (candidates.isEmpty() || used.isEmpty() || candidates.first() != used)
            candidates.clear();
        else
            candidates = QStringList{used};
    }
    if (candidates.isEmpty())
        return false;
    if (!evenWithoutDb && !KMdFolder::hasDbFiles(dir)) {
        KCC_LOG("KCCUtils::cleanupDb",
                kccMessage("clean up db, rc=%1, dbfile=%2", int(MDBX_RESULT_TRUE), dir));
        return false;
    }
    // What is replaced (an older copy at the preferred folder, say) is kept
    // aside, not deleted; named as damaged when it is.
    const KMdFolder::DataFile old = KMdFolder::inspect(dir);
    const QString keepAs =
        old == KMdFolder::DataFile::Damaged || old == KMdFolder::DataFile::NotAFile
            ? KMdFolder::damagedPrefix(dir)
            : KMdFolder::keptPrefix(dir);
    return refill(dir, candidates, keepAs, check);
}

bool KCCMishapMgr::refreshFromNewer(const QString& dir, quint64 txnid, KDataBase* check)
{
    if (!ensureRestore() || !m_restore->canRestore() || dir.isEmpty())
        return false;
    QStringList newer;
    for (const QString& c : m_restore->restoreCandidates()) {
        quint64 theirs = 0;
        if (c != dir && KMdFolder::inspect(c, &theirs) == KMdFolder::DataFile::Usable &&
            theirs >= txnid)
            newer << c;
    }
    if (newer.isEmpty())
        return false;
    return refill(dir, newer, KMdFolder::keptPrefix(dir), check);
}

namespace {
// How long the check that no process has a source open waits for its lock.
constexpr int kSourceClaimWaitMs = 1000;
}  // namespace

// `dir`'s database replaced by a copy of the first of `sources` that copies
// and passes the check, its old files kept under `keepAs`. Sound meta pages
// do not prove a copy, nor one record read and written: every page of every
// tree must be sound and the copy must take the probe, or what it would
// replace stays (a sound database is never traded for a damaged one).

bool KCCMishapMgr::refill(const QString& dir, const QStringList& sources, const QString& keepAs,
                          KDataBase* check)
{
    static const char* const tag = "KCCMishapMgr::restoreDbFile";
    KMdRestoreSession session(dir);
    if (!check || !session.locked())
        return false;
    for (const QString& c : sources) {
        // Another process may have the source open although no presence
        // token says so (one that looks for the token elsewhere, without the
        // same runtime folder): a copy would leave it writing where the store
        // no longer is.
        if (!KMdFolderClaim(c, kSourceClaimWaitMs).unused()) {
            KCC_LOG(tag, kccMessage("source in use by another process, not copied, from=%1, "
                                    "db path=%2",
                                    c, dir));
            continue;
        }
        if (!m_restore->canRestore() || !session.stage(c))
            continue;  // the source is kept as it is
        if (KMdFolder::inspect(session.stagingDir()) != KMdFolder::DataFile::Usable) {
            session.discard();
            continue;
        }
        const int walked = KMdFolder::walkTrees(session.stagingDir());
        KCCOutcome outcome = kccoutcome::ofCode(walked);
        if (walked != MDBX_SUCCESS && outcome == KCCOutcome::Ok)
            outcome = KCCOutcome::Failed;
        if (walked == MDBX_SUCCESS)
            outcome = m_restore->checkCopy(check, session.stagingDir(), false);
        if (outcome != KCCOutcome::Ok && outcome != KCCOutcome::NotFormed) {
            KCC_LOG(tag, kccMessage("copy not proven, not used, reason=%1, from=%2, db path=%3",
                                    QLatin1String(kccoutcome::name(outcome)), c, dir));
            session.discard();
            continue;
        }
        if (session.swapIn(keepAs) != KMdFolder::Swap::Done)
            return false;
        KCC_LOG("KCCMishapMgr::restoreDbFile", QStringLiteral("resetDbFile success"));
        return true;
    }
    return false;
}

QString KCCMishapMgr::keptAsidePath() const
{
    return m_restore ? m_restore->keptAsidePath() : QString();
}

QStringList KCCMishapMgr::keptAsidePaths() const
{
    return m_restore ? m_restore->keptAsidePaths() : QStringList();
}

bool KCCMishapMgr::reopen(KDataBase* db, const QString& path)
{
    db->closeDb();
    if (!db->openDb(path))
        return false;
    if (m_host)
        m_host->probeDb(db);
    return true;
}

bool KCCMishapMgr::retryOpenDb(KDataBase* db)
{
    if (!db)
        return false;
    const int rc = db->lastError();
    const KCCOutcome why = rc != 0  ? kccoutcome::ofCode(rc)
                           : m_host ? m_host->probeDb(db)
                                    : KCCOutcome::Failed;
    return retryOpenDb(db, why);
}

bool KCCMishapMgr::retryOpenDb(KDataBase* db, KCCOutcome why)
{
    static const char* const tag = "KCCMishapMgr::retryOpenDb";
    if (!db || !ensureRestore() || !m_restore->canRestore())
        return false;
    const QString path = db->dbPath();
    // Open with a probe that failed (lastError 0), or an open that failed.
    const bool wasOpen = db->lastError() == 0;
    m_restore->addFailedPath(path);
    KCC_LOG(tag, kccMessage("failure=%1, db path=%2", QLatin1String(kccoutcome::name(why)), path));
    if (why == KCCOutcome::Ok)
        return wasOpen;
    if (kccoutcome::isNoEvidence(why)) {
        // Nothing is known to be wrong: the database stays as it is.
        KCC_LOG(tag, kccMessage("not damaged, keep db, reason=%1, db path=%2",
                                QLatin1String(kccoutcome::name(why)), path));
        return wasOpen;
    }
    if (kccoutcome::isDamage(why)) {
        const KCCRestore::Result r = m_restore->restore(db);
        if (r == KCCRestore::Result::Restored) {
            setReportField(Field::IsPerformRestore, kccreport::kSucceeded);
            KCC_LOG(tag, QStringLiteral("performRestore success"));
            return true;
        }
        setReportField(Field::IsPerformRestore, kccreport::kFailed);
        if (r == KCCRestore::Result::InUse || r == KCCRestore::Result::Failed) {
            // The files could not be replaced: keep what was open.
            KCC_LOG(tag, kccMessage("restore not done, keep db, db path=%1", path));
            return reopen(db, path);
        }
        if (r == KCCRestore::Result::Deferred) {
            // A backup may be the only good copy and could not be copied
            // now: nothing is given up and nothing else is opened on this
            // run (neither the damaged database nor another location); the
            // next start tries again.
            KCC_LOG(tag, kccMessage("restore deferred, keep db, db path=%1", path));
            db->closeDb();
            return false;
        }
    }
    // A switch away from a database that is not damaged takes its values
    // along (a copy into the new location); one that cannot be copied is
    // not left behind, since the move back would later replace it.
    QString carryFrom;
    bool maySwitch = true;
    if (!kccoutcome::isDamage(why)) {
        const KMdFolder::DataFile live = KMdFolder::inspect(path);
        if (live == KMdFolder::DataFile::Usable) {
            carryFrom = path;
        } else if (live == KMdFolder::DataFile::Unreadable) {
            maySwitch = false;
            KCC_LOG(tag, kccMessage("db cannot be read, no switch, keep db, db path=%1", path));
        }
    }
    if (maySwitch) {
        KCC_LOG(tag, kccMessage("try switch db, isAnotherProcessRunning=%1",
                                isAnotherProcessRunning() ? 1 : 0));
    }
    if (maySwitch && !isAnotherProcessRunning()) {
        KCC_LOG(tag, QStringLiteral("do switch db"));
        if (m_restore->switchDb(db, carryFrom)) {
            setReportField(Field::IsSwitch, kccreport::kSucceeded);
            return true;
        }
        setReportField(Field::IsSwitch, kccreport::kFailed);
    }
    if (kccoutcome::isDamage(why)) {
        // No usable copy anywhere: keep the damaged files for salvage and
        // start on an empty database beside them.
        return m_restore->keepDamagedAside(db);
    }
    // Not damage: the original stays where it is, open as before.
    return reopen(db, path);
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
