#pragma once

#include <QString>
#include <memory>
#include <vector>

// File operations on database folders (a folder holding "mdbx.dat" and its
// lock file). They live beside the database object, which restores and
// cleans its own folder with them; recovery offers them as KCCUtils, whose
// names their log lines carry.
//
// Replacing a folder's data file never deletes anything before its
// replacement is in place: the new file is copied into "<dir>.restoring",
// checked there, renamed to "<dir>.restored" (the point after which the
// replacement is due), then the old files move into "<dir>.replaced" and
// the new file into the folder. A process killed at any moment leaves either
// the old or the new state; the next opener of the folder finishes a due
// replacement or drops one that was not due. Every copy and rename is
// synced (the file, then its folder).
// Folder lock: replacing holds an exclusive lock on the folder, and the
// database object holds a shared one while libmdbx opens the folder, so no
// process opens files that are being replaced. Files another process has
// open (libmdbx's own locks on them) are never moved or deleted.
class KMdFolder {
public:
    // What the data file of a folder is, checked before libmdbx opens it:
    // libmdbx silently makes a new, empty database of a file shorter than
    // its meta pages, and shortens one whose last used page lies beyond its
    // end, so such a file must be recognised first.
    enum class DataFile {
        Missing,     // no "mdbx.dat"
        Empty,       // zero bytes: nothing to keep
        Usable,      // its meta pages are readable and its size fits them
        Damaged,     // shorter than its meta pages, no readable meta, or cut short
        NotAFile,    // a folder or something else where the file should be
        Unreadable,  // cannot be read (permission): not proven damaged
    };
    static const char* name(DataFile state);

    // dir + "/mdbx.dat"; with mustExist, empty unless that is a non-empty
    // regular file in an existing folder.
    static QString dataFile(const QString& dir, bool mustExist);
    // With `txnid`, a usable file's last committed transaction goes there
    // (copies keep it: the higher of two copies of one database is newer).
    static DataFile inspect(const QString& dir, quint64* txnid = nullptr);
    // True when the folder holds "mdbx.dat" or "mdbx.lck".
    static bool hasDbFiles(const QString& dir);
    // True when another process has the database of `dir` open: a lock is
    // held on one of its files. Looks only (read-only opens, no lock taken,
    // the kernel's list of locks for a file it cannot open), so it also
    // answers on a read-only file system; an error in asking is no lock.
    static bool openElsewhere(const QString& dir);
    // Opens the database of `dir` read-only and walks every page of every
    // tree (free pages, the table catalogue, each table) as libmdbx's checker
    // does: MDBX_SUCCESS when no page is broken and keys are in order, else
    // the error met (MDBX_CORRUPTED for a broken page). Only for a folder no
    // other process uses (a staged copy).
    static int walkTrees(const QString& dir);
    // Deletes the database files of folder `path` (and the folder when it
    // is left empty). Fails when the folder holds no database files and
    // when another process has the database open; a folder that keeps
    // other entries counts as success.
    static bool cleanup(const QString& path);
    // Replaces the data file of folder `to` with a copy of the one in
    // `from` (which must be non-empty), by the staged replacement above;
    // the old files are kept under keptPrefix(to). The source is left
    // untouched; nothing changes in `to` when the copy fails or when
    // another process has `to` open.
    static bool restore(const QString& from, const QString& to);

    // The folders of a replacement of `dir`.
    static QString stagingDir(const QString& dir);   // "<dir>.restoring"
    static QString readyDir(const QString& dir);     // "<dir>.restored"
    static QString replacedDir(const QString& dir);  // "<dir>.replaced"
    // Where damaged files are kept: "<dir>.damaged-<yyyyMMdd-HHmmss>[-n]".
    static QString damagedPrefix(const QString& dir);
    // Where replaced files that were not proven damaged are kept:
    // "<dir>.replaced-<yyyyMMdd-HHmmss>[-n]".
    static QString keptPrefix(const QString& dir);
    // True when a replacement of `dir` was interrupted (or is running).
    static bool hasInterrupted(const QString& dir);
    // Finishes a due replacement of `dir` and drops one that was not due;
    // the caller holds the folder's exclusive lock.
    static void finishInterrupted(const QString& dir);

    // Durable file operations for backups: fsync of a file or a folder; a
    // rename that replaces `to` (a copy through "<to>.part" when the two
    // are on different file systems), synced.
    static bool syncPath(const QString& path);
    static bool durableMove(const QString& from, const QString& to);

    enum class Swap { Done, InUse, Failed };
};

// A lock on a database folder between the processes of the system (flock
// on the folder itself). Shared by openers, exclusive for replacements.
// Waits up to `waitMs`; held() is false only when it timed out. A missing
// folder or a file system without flock counts as locked (nothing to
// coordinate with).
class KMdFolderLock {
public:
    KMdFolderLock(const QString& dir, bool exclusive, int waitMs);
    ~KMdFolderLock();
    KMdFolderLock(const KMdFolderLock&) = delete;
    KMdFolderLock& operator=(const KMdFolderLock&) = delete;
    bool held() const { return m_held; }

private:
    int m_fd = -1;
    bool m_held = false;
};

// Exclusive use of a database folder: its lock, plus libmdbx-compatible
// write locks on its database files, which succeed only when no process
// (this one included) has the database open. The caller closes its own
// database on the folder first.
class KMdFolderClaim {
public:
    explicit KMdFolderClaim(const QString& dir, int waitMs = 30000);
    ~KMdFolderClaim();
    KMdFolderClaim(const KMdFolderClaim&) = delete;
    KMdFolderClaim& operator=(const KMdFolderClaim&) = delete;
    bool locked() const { return m_lock.held(); }
    // Checks (once) that no process has the folder's database open; the
    // database files stay locked while the claim lives.
    bool unused();

private:
    QString m_dir;
    KMdFolderLock m_lock;
    std::vector<int> m_fds;
    int m_unused = -1;  // -1 unknown, 0 in use, 1 unused
};

// A file that one process at a time fills and then renames into place (a
// backup's temporary copy). Taking it opens the file (creating it), locks
// it exclusively without waiting (flock and a whole-file write lock, as
// libmdbx locks a copy it makes) and checks that it is still the file at
// the path. Whoever holds it owns what is at the path until it renames or
// discards it; nobody else removes it meanwhile. What an interrupted fill
// left (a file with data in it, or another name of some other file) is
// removed under the lock and a new file made, never emptied in place.
class KMdStagingFile {
public:
    enum class State {
        Held,
        Busy,      // another process holds it: it is filling its own copy
        NotAFile,  // something this user cannot fill is at the path: a folder,
                   // a link, a file it may not write (remove it, then take again)
        Failed,    // it cannot be opened or locked (errorCode())
    };
    explicit KMdStagingFile(const QString& path) : m_path(path) {}
    ~KMdStagingFile();
    KMdStagingFile(const KMdStagingFile&) = delete;
    KMdStagingFile& operator=(const KMdStagingFile&) = delete;

    State take();
    int fd() const { return m_fd; }
    // Whether take() removed what an interrupted fill had left.
    bool removedLeftover() const { return m_leftover; }
    int errorCode() const { return m_errno; }
    // Whether the held file is still the one at the path (nothing outside
    // the protocol moved or removed it).
    bool stillAtPath() const;
    // Removes the file while it is still held (only when it is still the one
    // at the path), then lets go.
    void discard();
    // Lets go, e.g. once the file was renamed into place.
    void release();

private:
    const QString m_path;
    int m_fd = -1;
    bool m_leftover = false;
    int m_errno = 0;
};

// One restore of a folder by staged replacement: holds the folder's
// exclusive lock from construction (creating the folder when missing and
// finishing an interrupted replacement) until destruction, which drops a
// staged copy that was not swapped in. Copies are checked by the caller
// between stage() and swapIn() (for example by opening stagingDir()).
class KMdRestoreSession {
public:
    explicit KMdRestoreSession(const QString& target);
    ~KMdRestoreSession();
    KMdRestoreSession(const KMdRestoreSession&) = delete;
    KMdRestoreSession& operator=(const KMdRestoreSession&) = delete;

    bool locked() const { return m_claim && m_claim->locked(); }
    QString target() const { return m_target; }
    QString stagingDir() const { return KMdFolder::stagingDir(m_target); }
    // Copies the data file of `fromDir` into the staging folder (an earlier
    // staged copy is dropped first). The source is only read.
    bool stage(const QString& fromDir);
    void discard();
    // The staged copy replaces the target's data file. Once the new one is
    // in place the old files are deleted, or, with a `keepPrefix`, kept in a
    // new folder under it (in *kept) unless the old data file was empty.
    KMdFolder::Swap swapIn(const QString& keepPrefix = QString(), QString* kept = nullptr);
    // Moves the target's database files into a new folder under
    // damagedPrefix() (in *aside); the target is left without them.
    KMdFolder::Swap keepAside(QString* aside);

private:
    QString m_target;
    std::unique_ptr<KMdFolderClaim> m_claim;
};
