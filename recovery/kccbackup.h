#pragma once

#include <QString>

class KCCRecoveryHost;

// Takes backup copies of the live database: the newest into root/bak, the
// generation before it into the office home's bak~ (once per process). The
// last attempt's time is shared by all processes of the user, so backups
// are at least 20 minutes apart.
// A cycle copies beside the newest ("mdbx.dat.copy") first and only then
// rotates by renames (newest -> previous on the first cycle, new ->
// newest): a copy that fails (a full disk, or a damaged page met by the
// compacting copy) leaves every generation as it was. Files are synced
// (the file, then its folder); a newest backup that another process has
// open as its database is never replaced. The temporary copy is held
// (KMdStagingFile) from before the copy until it is renamed or removed, so
// two processes whose cycles fall due together never share it: the second
// leaves the cycle to the first.
// Threads: the worker thread (periodic) or the init thread (final backup),
// never both at once.
class KCCBackup {
public:
    static constexpr qint64 intervalMs = 1200000;

    // `host` makes the copies; it outlives this.
    explicit KCCBackup(KCCRecoveryHost* host);

    // One cycle: time stamp, then dbBackup.
    void backup(const QString& root);
    // The first-cycle rotation: the newest backup becomes the previous
    // generation (once per process, never in "velo").
    void firstBackup(const QString& root);
    // Removes what stands at the temporary copy's path when it is not a
    // file (a folder, a link); false when it cannot be removed (then no copy
    // is attempted).
    bool deleteBackupFile(const QString& root);
    // Takes the temporary copy (emptying one an interrupted cycle left),
    // copies, rotates and installs; true when the new copy is the newest.
    // False, copying nothing, while another process holds the temporary copy.
    bool dbBackup(const QString& root);
    static bool isBackupDue();
    // The temporary copy of a cycle: the newest backup's name + ".copy".
    static QString temporaryFile(const QString& root);

private:
    KCCRecoveryHost* const m_host;
    bool m_firstBackupPending = true;
};
