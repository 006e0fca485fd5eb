// Where kcc finds the store's folders and settings: the --home sandbox, the
// SDK settings as the plug-in reads them, and the locations of the database
// and its backups by the plug-in's own layout. Nothing here creates a
// database folder.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

// Points every variable that the store and the host read below `home`
// (created 0700 when missing). Call before Qt reads any path.
bool kccApplyHome(const QString& home, QString* error);

QVariant kccReadSetting(const char* key, const QVariant& fallback);
// Writes one setting with the store's privacy (folder 0700, file 0600).
void kccWriteSetting(const char* key, const QVariant& value);

// A directory that is no symlink, belongs to this user and is writable by
// no one else; nothing is created.
bool kccIsPrivateDir(const QString& path);

// The locations the plug-in may use, as it computes them.
struct KccPlaces {
    QString priority;     // the preferred folder
    QString officeBak;    // newest backup under the office home; also location type 1
    QString officePrev;   // previous generation
    QString tempBak;      // under the temporary folder (type 2); empty when not private
    QString priorityBak;  // backups of a database that runs from officeBak
    int usedType = 0;     // "db_path_type" as the plug-in reads it
    QString used;         // the folder of usedType

    // The folders the plug-in restores `used` from, in its order (the
    // preferred folder last when `used` is another).
    QStringList restoreOrder() const;
    // A short name for a known folder ("preferred folder", "newest backup", ...).
    QString describe(const QString& folder) const;
};
KccPlaces kccPlaces();

// The folder holds database files (mdbx.dat or mdbx.lck).
bool kccHoldsDbFiles(const QString& folder);
// The folder's mdbx.dat is a non-empty regular file.
bool kccHasUsableFile(const QString& folder);
