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
#include <QLockFile>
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

// How long a settings write waits for the settings' lock file.
constexpr int kLockWaitMs = 5000;

// Qt's settings write waits for its lock file without end, so a writer that
// hangs, or anything else at that name, would hang this process with it (a
// start holding the start gate, a stop waiting for the worker). The lock is
// tried first for at most kLockWaitMs; a lock file with no owner that is
// older than that (one a killed writer left) is taken over as stale. False:
// the write is to be left out (a failed write of settings goes unnoticed by
// design; a hung one must not hang the store).
// `why`, when given, tells a lock another holder kept (LockFailedError)
// from one that could not be made at all (a full disk, no permission).
inline bool lockFree(const QString& file, QLockFile::LockError* why = nullptr)
{
    if (why)
        *why = QLockFile::UnknownError;
    if (file.isEmpty())
        return false;
    QLockFile probe(file + QLatin1String(".lock"));
    probe.setStaleLockTime(kLockWaitMs);
    const bool taken = probe.tryLock(kLockWaitMs);
    if (why)
        *why = probe.error();
    if (!taken)
        return false;
    probe.unlock();
    return true;
}

}  // namespace kccsettings
