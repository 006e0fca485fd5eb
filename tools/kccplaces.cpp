/*
 * Works out the folders and settings that the store uses, and can move them all below one sandbox
 * folder. kccApplyHome does this through environment variables, so it must run before anything
 * reads those paths. kccPlaces then combines the layout functions with the stored location type,
 * and restoreOrder and describe work on that snapshot alone. Settings are reached through a
 * short-lived SdkSettings object in each call.
 */
#include "kccplaces.h"

#include "env/kcclayout.h"
#include "env/kccprivatefile.h"
#include "env/kccsettingkeys.h"
#include "host/orxruntime.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <cerrno>

namespace {

// Creates `path` and missing parents with mode 0700.
bool makePrivatePath(const QString& path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    const QStringList parts = clean.split('/', Qt::SkipEmptyParts);
    QString at;
    for (const QString& p : parts) {
        at += '/' + p;
        const QByteArray native = QFile::encodeName(at);
        // A folder that is already there is accepted and keeps its mode; 0700 applies to those
        // created here.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // mkdir also reports EEXIST for a plain file, so the end of the path still has to be checked.
    return QFileInfo(clean).isDir();
}

// The SDK's settings group, as the plug-in opens it.
class SdkSettings : public QSettings {
public:
    // Each beginGroup nests in the one before: with groups a and b, the key k is stored as a/b/k.
    SdkSettings()
        : QSettings(QSettings::NativeFormat, QSettings::UserScope,
                    QString::fromLatin1(kccsettings::kOrganization),
                    QString::fromLatin1(kccsettings::kApplication))
    {
        for (const char* g : kccsettings::kGroups)
            beginGroup(QString::fromLatin1(g));
    }
};

}  // namespace

bool kccApplyHome(const QString& home, QString* error)
{
    const QString h = QDir::cleanPath(QDir(home).absolutePath());
    const QStringList subs{"config", "data",   "cache",  "runtime",
                           "tmp",    "tarsel", "office", "frameworks"};
    // All folders are made before the first variable is set, so a failure leaves the environment
    // as it was.
    if (!makePrivatePath(h)) {
        *error = QStringLiteral("cannot create the folder %1 (%2)").arg(h, qt_error_string(errno));
        return false;
    }
    for (const QString& s : subs) {
        if (!makePrivatePath(h + '/' + s)) {
            *error = QStringLiteral("cannot create the folder %1 (%2)")
                         .arg(h + '/' + s, qt_error_string(errno));
            return false;
        }
    }
    auto set = [](const char* name, const QString& v) { qputenv(name, QFile::encodeName(v)); };
    set("XDG_CONFIG_HOME", h + "/config");
    set("XDG_DATA_HOME", h + "/data");
    set("XDG_CACHE_HOME", h + "/cache");
    set("XDG_RUNTIME_DIR", h + "/runtime");
    set("TMPDIR", h + "/tmp");
    set("ORX_TARSEL_HOME", h + "/tarsel");
    set("ORX_OFFICE_HOME", h + "/office");
    set("ORX_FRAMEWORKS_DIR", h + "/frameworks");
    return true;
}

QVariant kccReadSetting(const char* key, const QVariant& fallback)
{
    SdkSettings s;
    return s.value(QString::fromLatin1(key), fallback);
}

// The folder is made private before the value is written. sync then forces the file to disk, so
// that the last call finds it and can restrict its mode. The caller is not told when the write was
// left out.
void kccWriteSetting(const char* key, const QVariant& value)
{
    SdkSettings s;
    kccsettings::makeFolderPrivate(s.fileName());
    if (!kccsettings::lockFree(s.fileName()))
        return;  // as the plug-in: left out rather than waited for without end
    s.setValue(QString::fromLatin1(key), value);
    s.sync();
    kccsettings::makeFilePrivate(s.fileName());
}

bool kccIsPrivateDir(const QString& path)
{
    struct stat st;
    // lstat does not follow a link, so a link to a directory fails the S_ISDIR test. 022 covers
    // writing by group and others: 0755 passes, 0775 does not.
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 &&
           S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool kccHoldsDbFiles(const QString& folder)
{
    // Either file is enough: a lock file without data still marks the folder as used.
    return QFileInfo::exists(kcclayout::dbFilePath(folder)) ||
           QFileInfo::exists(kcclayout::lockFilePath(folder));
}

bool kccHasUsableFile(const QString& folder)
{
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return false;
    const QFileInfo fi(kcclayout::dbFilePath(folder));
    return fi.exists() && fi.isFile() && fi.size() > 0;
}

// A snapshot of the moment: a later change of settings or folders shows only in a new call.
KccPlaces kccPlaces()
{
    KccPlaces p;
    p.priority = kcclayout::defaultPriorityDbPath(kcclayout::dbRootPath(orx::dirs::tarselHome()));
    const QString officeRoot = kcclayout::backupRootPath(orx::dirs::officeHome());
    p.officeBak = kcclayout::backupSubDir(officeRoot, false);
    p.officePrev = kcclayout::backupSubDir(officeRoot, true);
    const QString tempRoot = kcclayout::backupRootPath(QDir::tempPath());
    // When the check fails tempBak stays empty, and the users of this struct treat an empty path
    // as no place at all.
    if (kccIsPrivateDir(tempRoot))
        p.tempBak = kcclayout::backupSubDir(tempRoot, false);
    p.priorityBak = kcclayout::backupSubDir(p.priority, false);
    p.usedType = kccReadSetting(kccsettings::kDbPathType, 0).toInt();
    // Types other than 1 and 2 fall back to the preferred folder and are then reported as 0, so a
    // stored 7 gives type 0. With type 2 and no private temporary root, used is empty.
    p.used = p.usedType == 1 ? p.officeBak : p.usedType == 2 ? p.tempBak : p.priority;
    if (p.usedType != 1 && p.usedType != 2)
        p.usedType = 0;
    return p;
}

// The folder in use heads the list, and repeats and empty paths are dropped. Running from
// officeBak this gives officeBak, priorityBak, tempBak, officePrev, priority.
QStringList KccPlaces::restoreOrder() const
{
    QStringList order;
    if (used == priority)
        order = QStringList{officeBak, tempBak, officePrev, priorityBak};
    else if (used == officeBak)
        order = QStringList{priorityBak, tempBak, officeBak, officePrev};
    else if (!tempBak.isEmpty() && used == tempBak)
        order = QStringList{officeBak, priorityBak, officePrev, tempBak};
    else
        order = QStringList{officeBak, tempBak, officePrev, priorityBak};
    // Away from the preferred folder, what it holds comes last.
    if (used != priority)
        order << priority;
    QStringList list{used};
    for (const QString& f : order)
        if (!f.isEmpty() && !list.contains(f))
            list << f;
    // The loop filters its own entries, so only an empty used can still be in the list.
    list.removeAll(QString());
    return list;
}

QString KccPlaces::describe(const QString& folder) const
{
    if (folder == priority)
        return QStringLiteral("preferred folder");
    if (folder == officeBak)
        return QStringLiteral("office backup (newest generation)");
    if (folder == officePrev)
        return QStringLiteral("office backup (previous generation)");
    // Without the first test an empty folder would match an empty tempBak and be called a
    // temporary backup.
    if (!tempBak.isEmpty() && folder == tempBak)
        return QStringLiteral("temporary backup");
    if (folder == priorityBak)
        return QStringLiteral("backup beside the preferred folder");
    return QStringLiteral("other folder");
}
