#include "kccutils.h"

#include "env/kccenv.h"
#include "platform/kccplatform.h"
#include "sdk/kcclog.h"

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
    if (!dir.exists(QStringLiteral("mdbx.dat")) && !dir.exists(QStringLiteral("mdbx.lck")))
        return MDBX_RESULT_TRUE;
    const QByteArray native = QFile::encodeName(path);
    return mdbx_env_delete(native.constData(), MDBX_ENV_ENSURE_UNUSED);
}

bool cleaned(int rc) { return rc == MDBX_SUCCESS || rc == ENOTEMPTY; }

bool cleanupLogged(const QString& path)
{
    const int rc = deleteDbFiles(path);
    KCC_LOG("KCCUtils::cleanupDb",
            QStringLiteral("clean up db, rc=%1, dbfile=%2").arg(rc).arg(path));
    return cleaned(rc);
}

}  // namespace

bool KCCUtils::cleanupDb(const QString& path)
{
    if (path.isEmpty())
        return false;
    return cleanupLogged(path);
}

bool KCCUtils::restoreDb(const QString& from, const QString& to)
{
    if (to.isEmpty() || from.isEmpty() || from == to)
        return false;
    const QString src = KCCEnv::dbFilePath(from, true);
    if (src.isEmpty())
        return false;
    const QString dst = KCCEnv::dbFilePath(to, false);
    if (QFileInfo::exists(dst) && !cleanupLogged(to)) {
        KCC_LOG("KCCUtils::restoreDb",
                QStringLiteral("restore db, cleanupDb failed, path=%1").arg(to));
        return false;
    }
    if (!QFileInfo::exists(to) && !kccplatform::makePath(to)) {
        KCC_LOG("KCCUtils::restoreDb",
                QStringLiteral("restore db, mkpath failed, path=%1").arg(to));
        return false;
    }
    const bool copied = QFile::copy(src, dst);
    KCC_LOG("KCCUtils::restoreDb", QStringLiteral("restore db, bCopy=%1, from=%2, to=%3")
                                       .arg(copied ? 1 : 0)
                                       .arg(src)
                                       .arg(dst));
    return copied;
}
