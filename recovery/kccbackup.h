#pragma once

#include <QString>

class KCCRecoveryHost;

// Takes backup copies of the live database: the newest into root/bak, the
// generation before it into the office home's bak~ (once per process). The
// last attempt's time is shared by all processes of the user, so backups
// are at least 20 minutes apart.
// Threads: the worker thread (periodic) or the init thread (final backup),
// never both at once.
class KCCBackup {
public:
    static constexpr qint64 intervalMs = 1200000;

    // `host` makes the copies; it outlives this.
    explicit KCCBackup(KCCRecoveryHost* host);

    // One cycle: time stamp, first-cycle rotation, delete the newest copy,
    // write a new one.
    void backup(const QString& root);
    void firstBackup(const QString& root);
    bool deleteBackupFile(const QString& root);
    void dbBackup(const QString& root);
    static bool isBackupDue();

private:
    KCCRecoveryHost* const m_host;
    bool m_firstBackupPending = true;
};
