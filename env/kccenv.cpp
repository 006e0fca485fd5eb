/*
 * Works out which folder holds the database and where its backups go, and keeps that choice in the
 * per-user settings. usedDbPath turns the stored type into a folder and setUsedDbPathType stores
 * the type of a folder; both rest on the same three path functions. Backup folders are created
 * when asked for, and an empty string stands for a folder that cannot be used. Paths, application
 * name and setup mode sit in function statics, shared by every KCCEnv of the process, while
 * options belong to one object.
 */
#include "kccenv.h"

#include "cache/kcccache.h"
#include "env/kcclayout.h"
#include "env/kccprivatefile.h"
#include "env/kccsettingkeys.h"
#include "env/vtlkitsettings.h"
#include "host/orxruntime.h"
#include "mdb/kmdfolder.h"
#include "platform/kccplatform.h"
#include "sdk/kcclog.h"
#include "sdk/kccnames.h"

#include <QDir>
#include <QFileInfo>
#include <new>
#include "platform/kcclock.h"

namespace {

QString native(const QString& p) { return kcclayout::native(p); }

// A value computed on first use and again on each use while it is empty.
class CachedWhileEmpty {
public:
    template <typename F>
    QString get(F compute)
    {
        // Held while compute runs too, so threads arriving together wait for one result instead of
        // creating the same folder in parallel.
        KccMutexLocker locker(&m_mutex);
        if (m_value.isEmpty())
            m_value = compute();
        return m_value;
    }

private:
    KccMutex m_mutex;
    QString m_value KCC_GUARDED_BY(m_mutex);
};

}  // namespace

// A failed allocation leaves the object usable but without options: each accessor checks
// m_options, so reads find nothing and setOption does nothing.
KCCEnv::KCCEnv(const QVariantMap& options) : m_options(new (std::nothrow) KCCCache)
{
    if (!m_options)
        return;
    for (auto it = options.constBegin(); it != options.constEnd(); ++it)
        m_options->setValue(it.key(), it.value());
}

KCCEnv::~KCCEnv() { delete m_options; }

QVariant KCCEnv::option(const QString& key) const
{
    QVariant v;
    if (m_options)
        m_options->getValue(key, &v);
    return v;
}

bool KCCEnv::option(const QString& key, QVariant& out) const
{
    return m_options && m_options->getValue(key, &out);
}

void KCCEnv::setOption(const QString& key, const QVariant& value)
{
    if (m_options)
        m_options->setValue(key, value);
}

// The option is read once per process, by the first object asked; a later setOption of
// "priorityDbName" or another KCCEnv does not change the path. An empty option falls back to the
// default folder, tried again on each call while it stays empty.
QString KCCEnv::priorityDbPath() const
{
    static KccMutex mutex;
    static bool optionRead = false;
    static QString path;
    KccMutexLocker locker(&mutex);
    if (!optionRead) {
        optionRead = true;
        path = option(QStringLiteral("priorityDbName")).toString();
    }
    if (path.isEmpty())
        path = kcclayout::defaultPriorityDbPath(dbRootPath());
    return path;
}

// A missing, unreadable or unknown type selects the priority folder. For the two backup types the
// result is empty when their root folder cannot be used.
QString KCCEnv::usedDbPath() const
{
    switch (readSetting(QLatin1String(kccsettings::kDbPathType), 0).toInt()) {
    case BackupPath:
        return backupDbPath();
    case TempBackupPath:
        return tempBackupDbPath();
    default:
        return priorityDbPath();
    }
}

bool KCCEnv::isPriorityDbPath(const QString& path) const
{
    return samePath(path, priorityDbPath());
}

// Compares the strings as they stand, without the conversion samePath does, so pass a path in the
// form these functions return. A path matching none of them counts as PriorityPath.
int KCCEnv::pathType(const QString& path) const
{
    if (path == priorityDbPath())
        return PriorityPath;
    if (path == backupDbPath())
        return BackupPath;
    if (path == tempBackupDbPath())
        return TempBackupPath;
    return PriorityPath;
}

// Returns the type even when it could not be stored; only `recorded` tells whether the next start
// will find it.
int KCCEnv::setUsedDbPathType(const QString& path, bool* recorded) const
{
    const int type = pathType(path);
    KCC_LOG("KCCEnv::setUsedDbPathType", kccMessage("dbPath=%1, dbType=%2", path, type));
    // Already recorded: nothing to write (a settings lock that is not free
    // would cost its whole wait again); what an earlier version left open
    // is still narrowed.
    const QString key = QLatin1String(kccsettings::kDbPathType);
    bool written = false;
    {
        VtlkitSettings settings(QSettings::UserScope);
        const QVariant now = settings.value(key);
        // A missing entry also converts to 0, so without isValid it could pass for a recorded type
        // 0 and never be written.
        written = now.isValid() && now.toInt() == type;
        if (written) {
            kccsettings::makeFolderPrivate(settings.fileName());
            kccsettings::makeFilePrivate(settings.fileName());
        }
    }
    if (!written)
        written = writeSetting(key, type);
    if (recorded)
        *recorded = written;
    return type;
}

QString KCCEnv::dbRootPath()
{
    static const QString suffix = kcclayout::dbRootSuffix();
    return orx::dirs::tarselHome() + suffix;
}

QString KCCEnv::backupRootPath(bool useTemp)
{
    const QString base = useTemp ? QDir::tempPath() : orx::dirs::officeHome();
    const QString root = kcclayout::backupRootPath(base);
    if (useTemp) {
        // The shared temporary folder: use only a real, private directory of
        // this user, never one another user prepared.
        return kccplatform::ensurePrivateDir(root) ? root : QString();
    }
    // A failed makePath is not reported here; backupSubDir notices it, because it returns an empty
    // string for a root that is not a directory.
    if (!root.isEmpty() && !QFileInfo::exists(root))
        kccplatform::makePath(root);
    return root;
}

// Creates only the subfolder, never the root: a root that was refused or is missing gives an empty
// result.
QString KCCEnv::backupSubDir(const QString& dir, bool previous)
{
    if (dir.isEmpty() || !QFileInfo(dir).isDir())
        return QString();
    const QString sub = kcclayout::backupSubDir(dir, previous);
    if (!QFileInfo::exists(sub))
        kccplatform::makePath(sub);
    return sub;
}

QString KCCEnv::backupDbPath()
{
    static CachedWhileEmpty cache;
    return cache.get([] { return backupSubDir(backupRootPath(false), false); });
}

// While the private folder is refused the result is empty and not kept, so a later call in the
// same process can still succeed.
QString KCCEnv::tempBackupDbPath()
{
    static CachedWhileEmpty cache;
    return cache.get([] { return backupSubDir(backupRootPath(true), false); });
}

QString KCCEnv::previousBackupFile()
{
    static CachedWhileEmpty cache;
    return cache.get([] {
        const QString dir = backupSubDir(backupRootPath(false), true);
        return dir.isEmpty() ? QString() : kcclayout::dbFilePath(dir);
    });
}

QString KCCEnv::dbFilePath(const QString& dir, bool mustExist)
{
    return KMdFolder::dataFile(dir, mustExist);
}

// Unlike previousBackupFile, takes the caller's root and caches nothing, so the folder is checked,
// and created if absent, on each call.
QString KCCEnv::backupFilePath(const QString& root, bool previous)
{
    const QString dir = backupSubDir(root, previous);
    return dir.isEmpty() ? QString() : kcclayout::dbFilePath(dir);
}

bool KCCEnv::samePath(const QString& a, const QString& b)
{
    // Two empty paths are not the same: otherwise an empty path would match a backup folder that
    // could not be made.
    if (a.isEmpty() || b.isEmpty())
        return false;
    const QString na = native(a);
    const QString nb = native(b);
    if (na.isEmpty() || nb.isEmpty())
        return false;
    return na == nb;
}

bool KCCEnv::isBackupDbPath(const QString& path) { return samePath(path, backupDbPath()); }

bool KCCEnv::isTempBackupDbPath(const QString& path) { return samePath(path, tempBackupDbPath()); }

QString KCCEnv::appName()
{
    static const QString name = orx::appName();
    return name;
}

bool KCCEnv::isSuiteApp()
{
    static const bool v = appName().compare(QLatin1String("quireoffice"), Qt::CaseInsensitive) == 0;
    return v;
}

bool KCCEnv::isVeloApp()
{
    static const bool v = appName().compare(QLatin1String("velo"), Qt::CaseInsensitive) == 0;
    return v;
}

bool KCCEnv::isComponentApp()
{
    static const bool v = [] {
        for (const char* n : {"quire", "slyde", "tabla", "folio"}) {
            if (appName().compare(QLatin1String(n), Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }();
    return v;
}

namespace {
bool shelllessMode()
{
    static const bool v = orx::product::isQuenorShelllessMode(false);
    return v;
}
}  // namespace

// The mode decides which process makes backups: "quire" does in shell-less mode and "quireoffice"
// does not; otherwise it is the reverse. "velo" does in both.
bool KCCEnv::isBackupEnabledApp()
{
    return (shelllessMode() ? isComponentApp() : isSuiteApp()) || isVeloApp();
}

// Wider than isBackupEnabledApp, as the mode plays no part: outside shell-less mode "quire" may
// restore but does not back up.
bool KCCEnv::isRestoreEnabledApp() { return isSuiteApp() || isVeloApp() || isComponentApp(); }

// Read once per process: a setSetupMode after the first call changes the stored value but not what
// this returns until the next start.
int KCCEnv::setupMode()
{
    static const int mode = readSetting(QLatin1String(kccsettings::kSetupMode), 0).toInt();
    return mode;
}

void KCCEnv::setSetupMode(int mode) { writeSetting(QLatin1String(kccsettings::kSetupMode), mode); }

QVariant KCCEnv::readSetting(const QString& key, const QVariant& defaultValue)
{
    VtlkitSettings settings(QSettings::UserScope);
    return settings.value(key, defaultValue);
}

// True only once the value has reached the settings file. The lock is tried before setValue, so a
// refusal leaves nothing pending in the settings object.
bool KCCEnv::writeSetting(const QString& key, const QVariant& value)
{
    // Anyone who could write here could steer the next start's location:
    // the folder is private before the first write, the file after each.
    VtlkitSettings settings(QSettings::UserScope);
    kccsettings::makeFolderPrivate(settings.fileName());
    QLockFile::LockError why = QLockFile::NoError;
    if (!kccsettings::lockFree(settings.fileName(), &why)) {
        // LockFailedError means another holder kept the lock for the whole wait; other errors mean
        // the lock file itself could not be made, for example for lack of permission.
        if (why == QLockFile::LockFailedError)
            KCC_LOG("KCCEnv::writeSetting",
                    kccMessage("settings lock not free after %1 ms, not written, key=%2",
                               kccsettings::kLockWaitMs, key));
        else
            KCC_LOG("KCCEnv::writeSetting",
                    kccMessage("settings lock cannot be made, error=%1, not written, key=%2",
                               int(why), key));
        return false;
    }
    settings.setValue(key, value);
    // setValue may keep the change in memory only; sync forces it out, so that the status checked
    // below covers this write.
    settings.sync();
    kccsettings::makeFilePrivate(settings.fileName());
    if (settings.status() != QSettings::NoError) {
        KCC_LOG("KCCEnv::writeSetting",
                kccMessage("settings not written, status=%1, key=%2", int(settings.status()), key));
        return false;
    }
    return true;
}

// Stores no value, but does narrow the folder. The lock, which may cost a wait, is tried only if
// the file is writable.
bool KCCEnv::settingsWritable()
{
    VtlkitSettings settings(QSettings::UserScope);
    kccsettings::makeFolderPrivate(settings.fileName());
    return settings.isWritable() && kccsettings::lockFree(settings.fileName());
}

// Only builds the name, the settings file's plus ".start", and creates no file. The folder is made
// private first, so that whatever the caller puts there is covered.
QString KCCEnv::startGateFile()
{
    VtlkitSettings settings(QSettings::UserScope);
    const QString file = settings.fileName();
    if (file.isEmpty())
        return QString();
    kccsettings::makeFolderPrivate(file);
    return file + QStringLiteral(".start");
}
