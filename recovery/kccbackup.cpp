#include "kccbackup.h"

#include "env/kccenv.h"
#include "env/kccsettingkeys.h"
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

void KCCBackup::backup(const QString& root)
{
    KCCEnv::writeSetting(stampKey(), QDateTime::currentMSecsSinceEpoch());
    firstBackup(root);
    if (!deleteBackupFile(root))
        return;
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
    bool result = false;
    if (!QFileInfo::exists(to) || QFile::remove(to))
        result = QFile::rename(from, to);
    KCC_LOG("KCCBackup::firstBackup", kccMessage("end, result=%1", result ? 1 : 0));
}

bool KCCBackup::deleteBackupFile(const QString& root)
{
    const QString f = KCCEnv::backupFilePath(root, false);
    if (f.isEmpty())
        return false;
    if (!QFileInfo::exists(f))
        return true;
    const bool removed = QFile::remove(f);
    KCC_LOG("KCCBackup::deleteBackupFile",
            kccMessage("result=%1, removefile=%2", removed ? 1 : 0, f));
    return removed;
}

void KCCBackup::dbBackup(const QString& root)
{
    if (!m_host)
        return;
    const QString f = KCCEnv::backupFilePath(root, false);
    KCC_LOG("KCCBackup::dbBackup", kccMessage("start, backDir=%1, backupFile=%2", root, f));
    const bool result = m_host->backupDb(f);
    KCC_LOG("KCCBackup::dbBackup", kccMessage("end, result=%1", result ? 1 : 0));
}
