#pragma once

#include <QString>

// File operations on database folders (a folder holding "mdbx.dat" and its
// lock file). They live beside the database object, which restores and
// cleans its own folder with them; recovery offers them as KCCUtils, whose
// names their log lines carry.
class KMdFolder {
public:
    // dir + "/mdbx.dat"; with mustExist, empty unless that is a non-empty
    // regular file in an existing folder.
    static QString dataFile(const QString& dir, bool mustExist);
    // Deletes the database files of folder `path` (and the folder when it
    // is left empty). Fails when the folder holds no database files and
    // when another process has the database open; a folder that keeps
    // other entries counts as success.
    static bool cleanup(const QString& path);
    // Replaces the data file of folder `to` with a copy of the one in
    // `from` (which must be non-empty). The source is left untouched.
    static bool restore(const QString& from, const QString& to);
};
