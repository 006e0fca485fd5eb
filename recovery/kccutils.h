#pragma once

#include <QString>

// File operations on database folders.
class KCCUtils {
public:
    // Deletes the database files of folder `path` (and the folder when it
    // is left empty). Fails when the folder holds no database files and
    // when another process has the database open; a folder that keeps
    // other entries counts as success.
    static bool cleanupDb(const QString& path);
    // Replaces the data file of folder `to` with a copy of the one in
    // `from` (which must be non-empty): copied beside `to` first, swapped in
    // by renames, the old files kept aside (see KMdFolder). The source is
    // left untouched; nothing in `to` changes when the copy fails or another
    // process has `to` open.
    static bool restoreDb(const QString& from, const QString& to);
};
