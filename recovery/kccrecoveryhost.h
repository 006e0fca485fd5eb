#pragma once

#include "recovery/kccoutcome.h"
#include "sdk/kccreportfields.h"

#include <QString>

class KCCEnv;
class KDataBase;

// What recovery may ask of its owner (the distributor): the locations, the
// write probe of a database, a backup copy of the open database, and the
// report's fields. Recovery holds no other way back to its owner, so every
// recovery class can be built and tested with a fake host.
// Threads: called on the thread that runs the recovery step (the init
// thread for initialisation and restore, the worker thread for periodic
// backups); the host guards its own state.
class KCCRecoveryHost {
public:
    virtual ~KCCRecoveryHost() = default;

    // The locations and init options; null when there is none.
    virtual const KCCEnv* env() const = 0;
    // Runs the write probe on `db` and tells whether `db` is now open and
    // proven writable.
    virtual bool isDbWriteOk(KDataBase* db) = 0;
    // Runs the write probe on `db` and tells what it found; `db` is proven
    // writable exactly when the outcome is Ok.
    virtual KCCOutcome probeDb(KDataBase* db) = 0;
    // The same probe of a copy that is not the database yet (a staged one):
    // a failure there is no failed write of the database, for the report.
    virtual KCCOutcome probeCopy(KDataBase* db) { return probeDb(db); }
    // A compacting copy of the open database written into `fd`, a regular
    // file open for writing (from its start); `targetFile` names it in the
    // log. False without a database.
    virtual bool backupDbInto(int fd, const QString& targetFile) = 0;
    // Sets a field of this process's initialisation report.
    virtual void setReportField(kccreport::Field field, const QString& value) = 0;
};
