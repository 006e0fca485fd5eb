// Keeps the settings store private to the user whatever the umask: its
// folder 0700, its file 0600. Header-only, shared by the plug-in and kcc,
// the two writers of the store.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace kccsettings {

// Creates the folder of the settings file `file` with mode 0700 (and each
// missing parent, so that no folder made here is open to others), or
// narrows it to 0700 when it is a real directory of this user. Parents that
// exist, and a folder that is not ours, are left alone.
inline void makeFolderPrivate(const QString& file)
{
    if (file.isEmpty())
        return;
    const QString dir = QDir::cleanPath(QFileInfo(file).absolutePath());
    QString at;
    for (const QString& part : dir.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        at += QLatin1Char('/') + part;
        ::mkdir(QFile::encodeName(at).constData(), 0700);  // EEXIST: left as it is
    }
    const QByteArray native = QFile::encodeName(dir);
    struct stat st;
    if (::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        ::chmod(native.constData(), st.st_mode & 0700);
}

// Narrows the settings file to 0600 when it is a regular file of this user.
inline void makeFilePrivate(const QString& file)
{
    if (file.isEmpty())
        return;
    const QByteArray native = QFile::encodeName(file);
    struct stat st;
    if (::lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        ::chmod(native.constData(), st.st_mode & 0600);
}

}  // namespace kccsettings
