#include "kccbackup.h"

#include "env/kccenv.h"
#include "env/kccsettingkeys.h"
#include "mdb/kmdfolder.h"
#include "recovery/kccrecoveryhost.h"
#include "sdk/kcclog.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {
QString stampKey()
{
    return QLatin1String(KCCEnv::isVeloApp() ? kccsettings::kTempBackupTime
                                             : kccsettings::kBackupTime);
}
}  // namespace

KCCBackup::KCCBackup(KCCRecoveryHost* host) : m_host(host) {}

bool KCCBackup::isBackupDue()
{
    const QString key = stampKey();
    const qint64 last = KCCEnv::readSetting(key, 0).toLongLong();
    if (last <= 0)
        return true;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (last < now)
        return now - last >= intervalMs;
    // A time stamp not in the past (the clock went back): forget it.
    KCCEnv::writeSetting(key, 0);
    return false;
}

QString KCCBackup::temporaryFile(const QString& root)
{
    const QString f = KCCEnv::backupFilePath(root, false);
    // Not the name earlier builds used ("mdbx.dat.new"): they remove what
    // is there before copying and rename without holding it, so a file held
    // under their name could still be taken from its holder.
    return f.isEmpty() ? QString() : f + QStringLiteral(".copy");
}

void KCCBackup::backup(const QString& root)
{
    KCCEnv::writeSetting(stampKey(), QDateTime::currentMSecsSinceEpoch());
    dbBackup(root);
}

void KCCBackup::firstBackup(const QString& root)
{
    if (!m_firstBackupPending)
        return;
    m_firstBackupPending = false;
    if (KCCEnv::isVeloApp())
        return;
    const QString from = KCCEnv::backupFilePath(root, false);
    if (from.isEmpty() || !QFileInfo::exists(from))
        return;
    const QString to = KCCEnv::previousBackupFile();
    if (to.isEmpty())
        return;
    KCC_LOG("KCCBackup::firstBackup", kccMessage("start, from=%1, to=%2", from, to));
    // One rename replaces the previous generation: it is never missing.
    const bool result = !QFileInfo(to).isDir() && KMdFolder::durableMove(from, to);
    KCC_LOG("KCCBackup::firstBackup", kccMessage("end, result=%1", result ? 1 : 0));
}

bool KCCBackup::deleteBackupFile(const QString& root)
{
    const QString f = temporaryFile(root);
    if (f.isEmpty())
        return false;
    if (!QFileInfo::exists(f) && !QFileInfo(f).isSymLink())
        return true;
    const bool removed = QFile::remove(f);
    KCC_LOG("KCCBackup::deleteBackupFile",
            kccMessage("result=%1, removefile=%2", removed ? 1 : 0, f));
    return removed;
}

bool KCCBackup::dbBackup(const QString& root)
{
    if (!m_host)
        return false;
    const QString f = KCCEnv::backupFilePath(root, false);
    const QString tmp = temporaryFile(root);
    // The temporary copy is held from before the copy until it is renamed or
    // removed: a process whose cycle falls due at the same moment finds it
    // held and leaves it alone, so it can neither remove a copy in progress
    // nor install one that is half written.
    KMdStagingFile staging(tmp);
    KMdStagingFile::State taken = tmp.isEmpty() ? KMdStagingFile::State::Failed : staging.take();
    if (taken == KMdStagingFile::State::NotAFile) {
        // A folder or a link where the copy goes: removed first.
        if (!deleteBackupFile(root))
            return false;
        taken = staging.take();
    }
    if (taken == KMdStagingFile::State::Busy) {
        KCC_LOG("KCCBackup::dbBackup",
                kccMessage("another process is taking a backup, this cycle is left to it, "
                           "backupFile=%1",
                           f));
        return false;
    }
    if (staging.removedLeftover())
        KCC_LOG("KCCBackup::deleteBackupFile", kccMessage("result=1, removefile=%1", tmp));
    if (taken == KMdStagingFile::State::Failed && !tmp.isEmpty())
        KCC_LOG("KCCBackup::dbBackup", kccMessage("the temporary copy cannot be taken, errno=%1, "
                                                  "file=%2",
                                                  staging.errorCode(), tmp));
    KCC_LOG("KCCBackup::dbBackup", kccMessage("start, backDir=%1, backupFile=%2", root, f));
    // The copy syncs the held file itself (data, size, then its meta pages).
    bool result = taken == KMdStagingFile::State::Held && m_host->backupDbInto(staging.fd(), tmp);
    if (result) {
        // The newest backup's folder may be a location another process has
        // switched to and runs from: its files are never replaced then.
        KMdFolderClaim claim(QFileInfo(f).path());
        result = claim.unused();
        if (result) {
            firstBackup(root);
            // The rename is by name: only while the name is still this copy's.
            result =
                !QFileInfo(f).isDir() && staging.stillAtPath() && KMdFolder::durableMove(tmp, f);
            if (result)
                staging.release();  // the newest backup now: nothing of this cycle holds it
        }
        if (!result)
            KCC_LOG("KCCBackup::dbBackup",
                    kccMessage("the newest backup cannot be replaced, kept, backupFile=%1", f));
    } else if (!tmp.isEmpty()) {
        KCC_LOG("KCCBackup::dbBackup",
                kccMessage("copy failed, every backup generation kept, backupFile=%1", f));
    }
    if (!result)
        staging.discard();
    KCC_LOG("KCCBackup::dbBackup", kccMessage("end, result=%1", result ? 1 : 0));
    return result;
}
