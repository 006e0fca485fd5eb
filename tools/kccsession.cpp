/*
 * Runs the plug-in for one command and hands over to reading its database file directly. start
 * loads the host and finds out whether a database is there, stop ends it and returns the folder,
 * and openOffline or openStore may follow only after stop, as one process must not have a database
 * open twice. Two helpers read standard input and repeat an attempt that met a busy database.
 */
#include "kcccommands.h"

#include "sdk/kccnames.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cstdio>

int KccSession::start()
{
    QString error;
    if (!host.load(args.value(Opt::Plugin), &error))
        return kccFail(kExitNoPlugin, error);
    if (!host.start(args.has(Opt::Verbose)))
        return kccFail(kExitFailed,
                       QStringLiteral("the plug-in did not initialise (run with --home DIR -v to "
                                      "see why)"));
    folder = host.dbFolder();
    // A batch read that goes on past missing keys fails only when the store
    // has no database to read.
    orx::kcc::BatchOptions b;
    b.subDbName = QString::fromLatin1(kccnames::kDefaultSubDb);
    b.batchMode = 0;
    QVariantMap ignored;
    hasDatabase =
        host.handler()->batchRead({QString::fromLatin1(kccnames::kProbeKey)}, b, &ignored);
    return kExitOk;
}

// Returns a success code only when start found a database. Otherwise the plug-in is stopped and
// the file tried directly, which separates a file libmdbx cannot open from one it can open but the
// store did not.
int KccSession::requireDatabase()
{
    if (hasDatabase)
        return kExitOk;
    stop();
    KccOfflineDb db;
    if (const int rc = openStore(db))
        return rc;
    return kccFail(kExitFailed, QStringLiteral("the store opened no database in %1 (-v with --home "
                                               "shows its log)")
                                    .arg(folder));
}

QString KccSession::stop()
{
    // The folder has to be asked for before the host stops. A second call returns the one
    // remembered.
    if (host.handler() && folder.isEmpty())
        folder = host.dbFolder();
    host.stop();
    return folder;
}

bool KccSession::openOffline(KccOfflineDb& db, QString* error) { return db.open(folder, error); }

int KccSession::openStore(KccOfflineDb& db)
{
    QString error;
    if (!openOffline(db, &error))
        return kccFail(kExitFailed,
                       QStringLiteral("the store has no usable database: %1").arg(error));
    return kExitOk;
}

KccMode KccSession::mode() const
{
    // JSON wins when both options are given.
    return args.has(Opt::Json)   ? KccMode::Json
           : args.has(Opt::Zero) ? KccMode::Zero
                                 : KccMode::Text;
}

bool kccReadStdin(QByteArray* out, QString* error)
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read standard input (%1)").arg(in.errorString());
        return false;
    }
    *out = in.readAll();
    // readAll has no failure result of its own, so this check keeps a partly read input from
    // passing as complete.
    if (in.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read standard input (%1)").arg(in.errorString());
        return false;
    }
    return true;
}

bool kccRetryBusy(const std::function<bool()>& attempt)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (attempt())
            return true;
        // Checked after the attempt, so at least one is made. Between attempts events are handled
        // for up to 10 ms, then the thread sleeps 50 ms; the limit does not interrupt a slow
        // attempt.
        if (timer.elapsed() > 5000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(50);
    }
}
