#include "kccrestore.h"

#include "env/kccenv.h"
#include "mdb/kdatabase.h"
#include "mdb/kmdfolder.h"
#include "recovery/kccoutcome.h"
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

void KCCRestore::addCandidate(QStringList& list, const QString& dir, bool mustHoldDb) const
{
    if (dir.isEmpty() || list.contains(dir) || m_failedPaths.contains(dir))
        return;
    if (mustHoldDb && KCCEnv::dbFilePath(dir, true).isEmpty())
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
    // Away from the preferred folder, what it holds (the state the store
    // left it in, carried to the location in use) comes before nothing.
    if (!env->isPriorityDbPath(used))
        addCandidate(list, priority);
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

bool KCCRestore::performRestore(KDataBase* db) { return restore(db) == Result::Restored; }

KCCOutcome KCCRestore::checkCopy(KDataBase* db, const QString& staging, bool counted) const
{
    if (!db)
        return KCCOutcome::Failed;
    db->closeDb();
    KCCOutcome outcome = KCCOutcome::Failed;
    if (!db->openDb(staging))
        outcome = kccoutcome::ofCode(db->lastError());
    else if (m_host)
        outcome = counted ? m_host->probeDb(db) : m_host->probeCopy(db);
    db->closeDb();
    return outcome;
}

namespace {

// Replaces the database of `to` with a copy of the one in `from`, checked
// before it goes in. What `to` held, a backup of the same database older
// than the copy, is replaced as a newer backup replaces it; one that is not
// older (a higher transaction) is kept aside, and a damaged one too, named
// as such.
bool carryInto(const QString& from, const QString& to)
{
    KMdRestoreSession session(to);
    quint64 carried = 0;
    if (!session.locked() || !session.stage(from) ||
        KMdFolder::inspect(session.stagingDir(), &carried) != KMdFolder::DataFile::Usable)
        return false;
    quint64 held = 0;
    const KMdFolder::DataFile old = KMdFolder::inspect(to, &held);
    QString keep;
    if (old == KMdFolder::DataFile::Usable && held > carried)
        keep = KMdFolder::keptPrefix(to);  // newer than the copy: not a backup of it
    else if (old != KMdFolder::DataFile::Usable && old != KMdFolder::DataFile::Missing &&
             old != KMdFolder::DataFile::Empty)
        keep = KMdFolder::damagedPrefix(to);
    return session.swapIn(keep) == KMdFolder::Swap::Done;
}

// Moves the folder `dir` aside under its restore lock; Done with *aside set,
// else why not (Failed when another process holds it).
KMdFolder::Swap moveAside(const QString& dir, QString* aside)
{
    KMdRestoreSession session(dir);
    return session.locked() ? session.keepAside(aside) : KMdFolder::Swap::Failed;
}
}  // namespace

KCCRestore::Result KCCRestore::restore(KDataBase* db)
{
    static const char* const tag = "KCCRestore::performRestore";
    if (!db || !canRestore() || m_restoreTried)
        return Result::NotTried;
    m_restoreTried = true;
    // A database open and proven writable is never replaced.
    const QString target = db->dbPath();
    if (target.isEmpty() || db->isValid())
        return Result::NotTried;
    db->closeDb();
    KCC_LOG(tag, kccMessage("start to restore, dest db path=%1", target));
    Result result = Result::NoCandidate;
    // A candidate that failed for a passing reason may be the only good
    // copy: then the damaged files are not given up on this run, and no
    // older candidate (the list runs newest first) takes its place.
    bool deferred = false;
    const QStringList candidates = restoreCandidates();
    for (const QString& c : candidates) {
        if (KCCEnv::samePath(c, target))
            continue;
        KCCOutcome outcome = KCCOutcome::Failed;
        {
            // The folder stays locked from the copy to the swap; the lock is
            // released before the database opens there again.
            KMdRestoreSession session(target);
            if (!session.locked()) {
                result = Result::Failed;
                break;
            }
            if (!session.stage(c)) {
                deferred = true;  // the copy failed: the source is kept as it is
                break;
            }
            outcome = checkCopy(db, session.stagingDir());
            // A probe that cannot be formed cannot be formed for any copy:
            // the open is the check then.
            if (outcome == KCCOutcome::NotFormed)
                outcome = KCCOutcome::Ok;
            if (outcome == KCCOutcome::Ok) {
                // The damaged files are kept for salvage, named as such.
                const KMdFolder::Swap swap = session.swapIn(KMdFolder::damagedPrefix(target));
                if (swap != KMdFolder::Swap::Done) {
                    result = swap == KMdFolder::Swap::InUse ? Result::InUse : Result::Failed;
                    break;
                }
            }
        }
        if (outcome != KCCOutcome::Ok) {
            if (kccoutcome::isDamage(outcome)) {
                // Excluded from now on, but never deleted: a damaged backup
                // may hold the only copy of the newest values.
                addFailedPath(c);
                keepCandidateAside(c);
                continue;
            }
            deferred = true;
            KCC_LOG(tag, kccMessage("restore candidate not usable now, kept, reason=%1, "
                                    "restore db path=%2",
                                    QLatin1String(kccoutcome::name(outcome)), c));
            break;
        }
        if (db->openDb(target)) {
            const KCCOutcome live = m_host ? m_host->probeDb(db) : KCCOutcome::Failed;
            if (live == KCCOutcome::Ok) {
                KCC_LOG(tag, kccMessage("reopen and write success, db path=%1, from restore db "
                                        "path=%2",
                                        db->dbPath(), c));
                return Result::Restored;
            }
            if (!kccoutcome::isDamage(live)) {
                KCC_LOG(tag, kccMessage("reopen success, write not proven, reason=%1, db "
                                        "path=%2, from restore db path=%3",
                                        QLatin1String(kccoutcome::name(live)), db->dbPath(), c));
                return Result::Restored;
            }
        }
        KCC_LOG(tag, kccMessage("reopen or write failed after the copy, db path=%1, from restore "
                                "db path=%2",
                                target, c));
        db->closeDb();
    }
    KCC_LOG(tag, kccMessage("end to restore, dest db path=%1", target));
    db->closeDb();
    db->openDb(target);  // what was open before is open again, if it opens
    if (result == Result::NoCandidate && deferred)
        return Result::Deferred;
    return result;
}

void KCCRestore::keepCandidateAside(const QString& dir)
{
    static const char* const tag = "KCCRestore::performRestore";
    QString aside;
    const KMdFolder::Swap r = moveAside(dir, &aside);
    if (r == KMdFolder::Swap::Done && !aside.isEmpty()) {
        m_keptAside.append(aside);
        KCC_LOG(tag, kccMessage("restore candidate damaged, kept aside, path=%1, restore db "
                                "path=%2",
                                aside, dir));
    } else {
        // In use by another process, or not movable: it stays where it is.
        KCC_LOG(tag,
                kccMessage("restore candidate damaged, left in place, restore db path=%1", dir));
    }
}

bool KCCRestore::keepDamagedAside(KDataBase* db)
{
    if (!db || !canRestore() || db->dbPath().isEmpty())
        return false;
    const QString target = db->dbPath();
    db->closeDb();
    QString aside;
    const KMdFolder::Swap r = moveAside(target, &aside);
    if (r == KMdFolder::Swap::Done && !aside.isEmpty()) {
        m_keptLive = aside;
        m_keptAside.append(aside);
        KCC_LOG("KCCRestore::keepDamagedAside",
                kccMessage("no usable backup, damaged db kept aside, path=%1, new db path=%2",
                           aside, target));
    }
    if (!db->openDb(target))
        return false;
    if (m_host)
        m_host->probeDb(db);
    return true;
}

bool KCCRestore::switchDb(KDataBase* db, const QString& carryFrom)
{
    static const char* const tag = "KCCRestore::switchDb";
    if (!db || !canRestore() || m_switchTried)
        return false;
    m_switchTried = true;
    const QString from = db->dbPath();
    KCC_LOG(tag, kccMessage("start to switch db, dest db path=%1", from));
    // Another process that has it open (one whose presence token is looked
    // for in another runtime folder) would go on writing where the store no
    // longer is.
    db->closeDb();
    if (KMdFolder::openElsewhere(from)) {
        KCC_LOG(tag, kccMessage("db in use by another process, no switch, db path=%1", from));
        return false;
    }
    QStringList candidates;
    if (carryFrom.isEmpty()) {
        candidates = switchCandidates();
    } else if (const KCCEnv* env = m_host ? m_host->env() : nullptr) {
        // A location takes the copy whether or not it holds a database now.
        addCandidate(candidates, env->priorityDbPath(), false);
        addCandidate(candidates, KCCEnv::backupDbPath(), false);
        addCandidate(candidates, KCCEnv::tempBackupDbPath(), false);
        candidates.removeAll(QDir::toNativeSeparators(carryFrom));
    }
    for (const QString& c : candidates) {
        db->closeDb();
        if (!carryFrom.isEmpty() && !carryInto(carryFrom, c)) {
            KCC_LOG(tag, kccMessage("switchDb copy failed, kept, db path=%1, from db path=%2", c,
                                    carryFrom));
            continue;
        }
        if (db->openDb(c) && m_host && m_host->probeDb(db) == KCCOutcome::Ok) {
            KCC_LOG(tag,
                    kccMessage("switchDb open and write Db success, db path=%1", db->dbPath()));
            return true;
        }
    }
    KCC_LOG(tag, kccMessage("end to switch db, failed, dest db path=%1", db->dbPath()));
    return false;
}
