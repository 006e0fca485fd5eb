// Where the store's folders and files are, and how sub-databases are named.
// Pure computations, header-only: the plug-in and kcc share them. The
// plug-in's KCCEnv adds its caching, folder creation and existence checks
// on top; nothing here touches the file system.
#pragma once

#include "sdk/kccdefaultname.h"
#include "sdk/kccnames.h"

#include <QDir>
#include <QLatin1String>
#include <QString>

namespace kcclayout {

inline QString native(const QString& path) { return QDir::toNativeSeparators(path); }
inline QString separator() { return QString(QDir::separator()); }

// Appended to the host's tarsel home, with a leading and a trailing separator.
inline QString dbRootSuffix()
{
    QString t = QStringLiteral("%1quire%1addons%1data%1%2%1%3%1vtlkitdb%1");
    t.replace(QStringLiteral("%1"), separator());
    t.replace(QStringLiteral("%2"), QStringLiteral("win-i386"));
    t.replace(QStringLiteral("%3"), QStringLiteral("vantorel"));
    return t;
}

inline QString dbRootPath(const QString& tarselHome) { return tarselHome + dbRootSuffix(); }

// The preferred folder when the host names none (no trailing separator).
inline QString defaultPriorityDbPath(const QString& dbRoot)
{
    return dbRoot + QStringLiteral("vtlkitpriortydb");
}

// `base` (the office home or the temporary folder) + "vtlkitbak".
inline QString backupRootPath(const QString& base)
{
    return native(base + separator() + QLatin1String(kccnames::kBackupRoot));
}

// The newest ("bak") or previous ("bak~") generation below `dir`.
inline QString backupSubDir(const QString& dir, bool previous)
{
    return native(dir + separator() +
                  QLatin1String(previous ? kccnames::kPreviousBackup : kccnames::kNewestBackup));
}

inline QString dbFilePath(const QString& dir)
{
    return native(dir + separator() + QLatin1String(kccnames::kDataFile));
}

inline QString lockFilePath(const QString& dir)
{
    return native(dir + separator() + QLatin1String(kccnames::kLockFile));
}

// The naming rule: scope 1 prefixes "knc_"; an empty name with scope 0 is
// "maintable"; an empty name with another scope stays empty.
inline QString subDbName(int scope, const QString& name)
{
    if (!name.isEmpty())
        return scope == 1 ? QLatin1String(kccnames::kScopePrefix) + name : name;
    if (scope == 0)
        return kccDefaultSubDbName();
    return QString();
}

}  // namespace kcclayout
