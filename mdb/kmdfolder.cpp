#include "kmdfolder.h"

#include "platform/kccplatform.h"
#include "sdk/kcclog.h"
#include "sdk/kccnames.h"

#include <mdbx.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>

namespace {

// The clean-up as the callers rely on it: only a folder that holds database
// files is cleaned (else it fails like "nothing to delete"), and files that
// another process has open are never deleted.
int deleteDbFiles(const QString& path)
{
    const QDir dir(path);
    if (!dir.exists(QLatin1String(kccnames::kDataFile)) &&
        !dir.exists(QLatin1String(kccnames::kLockFile)))
        return MDBX_RESULT_TRUE;
    const QByteArray native = QFile::encodeName(path);
    return mdbx_env_delete(native.constData(), MDBX_ENV_ENSURE_UNUSED);
}

bool cleaned(int rc) { return rc == MDBX_SUCCESS || rc == ENOTEMPTY; }

bool cleanupLogged(const QString& path)
{
    const int rc = deleteDbFiles(path);
    KCC_LOG("KCCUtils::cleanupDb", kccMessage("clean up db, rc=%1, dbfile=%2", rc, path));
    return cleaned(rc);
}

}  // namespace

QString KMdFolder::dataFile(const QString& dir, bool mustExist)
{
    const QString file =
        QDir::toNativeSeparators(dir + QDir::separator() + QLatin1String(kccnames::kDataFile));
    if (!mustExist)
        return file;
    if (dir.isEmpty() || !QFileInfo(dir).isDir())
        return QString();
    const QFileInfo fi(file);
    if (!fi.exists() || !fi.isFile() || fi.size() == 0)
        return QString();
    return file;
}

bool KMdFolder::cleanup(const QString& path)
{
    if (path.isEmpty())
        return false;
    return cleanupLogged(path);
}

bool KMdFolder::restore(const QString& from, const QString& to)
{
    if (to.isEmpty() || from.isEmpty() || from == to)
        return false;
    const QString src = dataFile(from, true);
    if (src.isEmpty())
        return false;
    const QString dst = dataFile(to, false);
    if (QFileInfo::exists(dst) && !cleanupLogged(to)) {
        KCC_LOG("KCCUtils::restoreDb", kccMessage("restore db, cleanupDb failed, path=%1", to));
        return false;
    }
    if (!QFileInfo::exists(to) && !kccplatform::makePath(to)) {
        KCC_LOG("KCCUtils::restoreDb", kccMessage("restore db, mkpath failed, path=%1", to));
        return false;
    }
    const bool copied = QFile::copy(src, dst);
    KCC_LOG("KCCUtils::restoreDb",
            kccMessage("restore db, bCopy=%1, from=%2, to=%3", copied ? 1 : 0, src, dst));
    return copied;
}
