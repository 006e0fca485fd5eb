#pragma once

#include "recovery/kccoutcome.h"

#include <QString>
#include <QStringList>

class KDataBase;
class KCCRecoveryHost;

// Brings back a usable database: performRestore refills the database's own
// folder from one backup after another; switchDb opens the database at
// another location holding a usable data file. Each runs at most once per
// object (one object per process). Runs on the init thread only.
// A restore never empties the folder first: each candidate is copied beside
// it, opened and probed there, and only a copy that passed replaces the
// folder's data file (see KMdFolder). A candidate proven damaged is
// excluded and its files are moved aside ("<dir>.damaged-<time>", beside
// it), never deleted: it may hold the newest values a person can salvage.
// One that fails for another reason (a full disk, say) is kept in place,
// and a source is never touched because copying it failed.
class KCCRestore {
public:
    enum class Result {
        NotTried,     // not allowed, already tried, or the database is healthy
        Restored,     // a candidate's copy is the database now
        NoCandidate,  // every candidate was missing or proven damaged
        Deferred,     // none passed, but one failed only for now (a copy that
                      // failed, a full disk): the damaged files stay for a later try
        InUse,        // another process has the folder open: nothing replaced
        Failed,       // the folder could not be locked or the swap failed
    };

    // `host` answers the locations and the write probe; it outlives this.
    explicit KCCRestore(KCCRecoveryHost* host);

    bool canRestore() const;
    void addFailedPath(const QString& path);
    QStringList restoreCandidates() const;
    QStringList switchCandidates() const;
    bool restoreFrom(const QString& from, const QString& to);
    // restore(db) == Restored.
    bool performRestore(KDataBase* db);
    // Unless Restored, `db` is left reopened at its folder (when it opens).
    Result restore(KDataBase* db);
    // Opens `db` at a staged copy and probes it there; `db` is closed after.
    // A copy goes in only when this is Ok (or NotFormed: then no copy's probe
    // can be formed, and the open is the check).
    // `counted`: the probe's failure counts as the database's (a restore's
    // candidate), else as a copy's (KCCRecoveryHost::probeCopy).
    KCCOutcome checkCopy(KDataBase* db, const QString& staging, bool counted = true) const;
    // Opens `db` at the first switch location that opens and takes a write.
    // With `carryFrom` (a folder holding a usable database that cannot be
    // written now), each location first gets a copy of that database, the
    // copy replacing what it held (kept aside): the store goes on with every
    // value it had, and a later move back brings them all home. A location
    // the copy cannot reach is skipped.
    bool switchDb(KDataBase* db, const QString& carryFrom = QString());
    // With no usable copy: moves the damaged files of `db`'s folder aside
    // (keptAsidePath()) and opens a new, empty database in their place.
    // Reopens `db` at its folder either way (the old files when they could
    // not be moved); true when it is open.
    bool keepDamagedAside(KDataBase* db);
    // Where keepDamagedAside put the database's own damaged files; empty
    // before.
    QString keptAsidePath() const { return m_keptLive; }
    // Every folder this object moved damaged files into, in order: damaged
    // restore candidates, then the database's own files.
    QStringList keptAsidePaths() const { return m_keptAside; }

private:
    void addCandidate(QStringList& list, const QString& dir, bool mustHoldDb = true) const;
    // Moves the files of a candidate proven damaged aside; left in place
    // when another process has them open.
    void keepCandidateAside(const QString& dir);

    KCCRecoveryHost* const m_host;
    QStringList m_failedPaths;  // native form; never a source or a target
    QString m_keptLive;
    QStringList m_keptAside;
    bool m_restoreTried = false;
    bool m_switchTried = false;
};
