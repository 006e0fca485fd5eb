#pragma once

#include <QString>
#include <QStringList>

class KccHost;
struct StressOptions {
    int procs = 2;
    int threads = 2;
    int seconds = 5;
    int id = 0;
    QString ackFile;
    QString self;  // this executable
    QString plugin;
    QStringList passOn;  // --home/--app/--plugin to give the workers
    bool json = false;
};

// Parent: starts the worker processes, shows progress, prints the summary
// and verifies every acknowledged value. Returns the exit code.
int runStress(const StressOptions& o);
// One worker process: mixed load for o.seconds, then a JSON summary line.
int runStressWorker(KccHost& host, const StressOptions& o);
// Reads back the acknowledged values; returns how many are missing.
int verifyAcknowledged(KccHost& host, const QStringList& ackFiles, int* checked);
