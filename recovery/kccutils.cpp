/*
 * Forwards cleanup and restore of database folders to KMdFolder, results unchanged.
 */
#include "kccutils.h"

#include "mdb/kmdfolder.h"

bool KCCUtils::cleanupDb(const QString& path) { return KMdFolder::cleanup(path); }

bool KCCUtils::restoreDb(const QString& from, const QString& to)
{
    return KMdFolder::restore(from, to);
}
