#pragma once

#include <QString>
#include <QStringList>

class KDataBase;
class KCCRecoveryHost;

// Brings back a usable database: performRestore refills the database's own
// folder from one backup after another; switchDb opens the database at
// another location holding a usable data file. Each runs at most once per
// object (one object per process). Runs on the init thread only.
class KCCRestore {
public:
    // `host` answers the locations and the write probe; it outlives this.
    explicit KCCRestore(KCCRecoveryHost* host);

    bool canRestore() const;
    void addFailedPath(const QString& path);
    QStringList restoreCandidates() const;
    QStringList switchCandidates() const;
    bool restoreFrom(const QString& from, const QString& to);
    bool performRestore(KDataBase* db);
    bool switchDb(KDataBase* db);

private:
    void addCandidate(QStringList& list, const QString& dir) const;

    KCCRecoveryHost* const m_host;
    QStringList m_failedPaths;  // native form; never a source or a target
    bool m_restoreTried = false;
    bool m_switchTried = false;
};
