// The commands of kcc. Each returns its exit code (KccExit); messages go to
// standard error, results to standard output.
#pragma once

#include "kccargs.h"
#include "kcchost.h"
#include "kccoffline.h"
#include "kccoutput.h"

#include <QByteArray>
#include <QString>
#include <functional>

// One run of a command: its arguments and, once started, the plug-in.
struct KccSession {
    explicit KccSession(const KccArgs& a) : args(a) {}
    const KccArgs& args;
    KccHost host;

    // Loads the plug-in and initialises it; an exit code (kExitOk when started).
    int start();
    // For commands that write: kExitOk when the store has a database open,
    // else stops it and explains (kExitFailed).
    int requireDatabase();
    // Stops the plug-in (its close flushes); the database folder it had open.
    QString stop();
    // After stop(): opens that folder read-only.
    bool openOffline(KccOfflineDb& db, QString* error);
    // openOffline for a command that reads the store: kExitOk, or explains
    // that the store has no usable database (kExitFailed).
    int openStore(KccOfflineDb& db);
    KccMode mode() const;

    QString folder;            // of the database the plug-in opened, known after start()
    bool hasDatabase = false;  // the store has a database open, known after start()
};

// Reads standard input whole.
bool kccReadStdin(QByteArray* out, QString* error);
// Tries `attempt` (which sends one request and waits for its answer) until
// it succeeds or 5 s have passed: a write start another process keeps busy
// is refused at once by the store, and a host tries again.
bool kccRetryBusy(const std::function<bool()>& attempt);

int kccGet(KccSession& s);
int kccSet(KccSession& s);
int kccRemove(KccSession& s);
int kccPut(KccSession& s);
int kccBatchGet(KccSession& s);

int kccList(KccSession& s);
int kccTables(KccSession& s);
int kccExport(KccSession& s);
int kccImport(KccSession& s);
int kccDrop(KccSession& s);

int kccStatus(KccSession& s);
int kccCheck(const KccArgs& args);
int kccWatch(KccSession& s);

int kccStress(const KccArgs& args);
int kccStressWorker(KccSession& s);

// Help, version, man page and bash completion, all made from kccargs'
// tables.
void kccPrintHelp(const KccCommand* command);
void kccPrintVersion();
void kccPrintManPage();
void kccPrintBashCompletion();
