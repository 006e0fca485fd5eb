// stress: starts the workers, shows progress, stops them on SIGINT/SIGTERM,
// prints the summary and checks in the file everything acknowledged.
#include "kcccommands.h"
#include "kccstresshist.h"

#include <signal.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <memory>

namespace {

// Holds the number of the last signal, 0 while none came. The progress loop polls it, and the exit
// code is built from it.
std::atomic<int> g_signal{0};

// Only stores the number, since little else is allowed in a signal handler; stopping the workers
// is left to the main loop.
void onSignal(int sig) { g_signal = sig; }

// Reads back every acknowledged record of the ack files from `folder`.
int verify(const QString& folder, const QStringList& ackFiles, int* checked, QString* error)
{
    // Returns the number of missing records, or -1 with the error when the database cannot be
    // opened or read. checked is added to and not reset, so the caller can sum it over several
    // folders.
    KccOfflineDb db;
    if (!db.open(folder, error))
        return -1;
    int missing = 0;
    for (const QString& file : ackFiles) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split('\t');
            // A record is table, key and value separated by tabs. The empty piece after the last
            // newline has one field and is skipped, as is a line cut off before its value.
            if (fields.size() != 3)
                continue;
            ++*checked;
            QByteArray value;
            bool found = false;
            if (!db.value(fields[0], fields[1], &value, &found, error))
                return -1;
            // A key that exists with another value counts as missing too, since the acknowledged
            // write is not what the file holds.
            if (!found || value != fields[2]) {
                // Every loss is counted, but only the first ten of a folder are printed, so that a
                // large failure does not flood the terminal.
                if (missing++ < 10)
                    kccNote(QStringLiteral("acknowledged but not in the file: %1 %2=%3")
                                .arg(QString::fromUtf8(fields[0]), QString::fromUtf8(fields[1]),
                                     QString::fromUtf8(fields[2])));
            }
        }
    }
    return missing;
}

}  // namespace

// Starts the worker processes, waits for them within a time limit, merges the result each one
// prints, and then checks their acknowledgement files against the database. The check comes last,
// when the workers have ended, so it sees the final state of the file. This process does not start
// the plug-in itself, which lets it open the database directly.
int kccStress(const KccArgs& args)
{
    const int procs = args.number(Opt::Procs, 2);
    const int threads = args.number(Opt::Threads, 2);
    const int seconds = args.number(Opt::Seconds, 5);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // Never the user's own database unless asked: a temporary sandbox.
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/kcc-stress-XXXXXX"));
    if (!work.isValid())
        return kccFail(
            kExitFailed,
            QStringLiteral("cannot create a temporary folder in %1").arg(QDir::tempPath()));
    // The default home lies inside the temporary folder and goes away with it. A home given by
    // option is used in place and stays.
    const QString home =
        args.has(Opt::Home) ? args.value(Opt::Home) : work.path() + QStringLiteral("/home");
    // The home is always passed on, so a worker does not fall back to the user's own folders when
    // none was given here.
    QStringList passOn{QStringLiteral("--home"), home};
    for (Opt o : {Opt::App, Opt::Plugin})
        if (args.has(o))
            passOn << QStringLiteral("--") + kccOption(o).longName << args.value(o);

    // A QProcess can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<QProcess>> workers;
    QStringList ackFiles;
    for (int i = 0; i < procs; ++i) {
        auto p = std::make_unique<QProcess>();
        // One file for each worker, so that no two processes write to the same one. They lie in
        // the temporary folder even when the home is the user's choice.
        const QString ack = work.path() + QStringLiteral("/ack%1").arg(i);
        ackFiles << ack;
        // The workers run this same program with an internal command. Separate processes are
        // needed because the point is several of them sharing one database.
        p->start(QCoreApplication::applicationFilePath(),
                 passOn + QStringList{"stress-worker", "--id", QString::number(i), "--threads",
                                      QString::number(threads), "--seconds",
                                      QString::number(seconds), "--ack", ack});
        workers.push_back(std::move(p));
    }
    kccNote(QStringLiteral("stress: %1 workers on %2").arg(procs).arg(home));
    const bool tty = isatty(STDERR_FILENO);
    QElapsedTimer timer;
    timer.start();
    // The run time plus 90 seconds for starting and closing: with the default 5 seconds the limit
    // is 95000 ms.
    const qint64 bound = (seconds + 90) * 1000LL;
    bool allDone = false;
    while (!allDone && !g_signal && timer.elapsed() < bound) {
        allDone = true;
        // No early exit from this loop: each process is polled in each round. One worker still
        // running is enough to keep the outer loop going.
        for (auto& p : workers)
            if (!p->waitForFinished(0) && p->state() != QProcess::NotRunning)
                allDone = false;
        if (tty) {
            const int width = 30;
            // With 5 seconds and 2000 ms gone this gives 2000 * 30 / 5000 = 12 marks. Workers may
            // outlast their run time while closing, and the minimum then holds the bar at 30, so
            // the padding never gets a negative width.
            const int filled =
                int(std::min<qint64>(width, timer.elapsed() * width / (seconds * 1000LL)));
            fprintf(stderr, "\r[%s%s] %3llds", QByteArray(filled, '#').constData(),
                    QByteArray(width - filled, ' ').constData(),
                    static_cast<long long>(timer.elapsed() / 1000));
        }
        if (!allDone)
            QThread::msleep(100);
    }
    if (tty)
        fprintf(stderr, "\r%50s\r", "");
    // A signal or the time limit ends the run without a summary, as the results would be
    // incomplete.
    if (g_signal || !allDone) {
        // All are asked to end before the first is waited for, so they shut down side by side. One
        // that does not end within 5 seconds of its wait is killed.
        for (auto& p : workers)
            if (p->state() != QProcess::NotRunning)
                p->terminate();
        for (auto& p : workers) {
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        // The process objects go first and the folder after them, so nothing is still writing to
        // it when it is removed.
        workers.clear();
        work.remove();
        // Follows the shell's convention of 128 plus the signal number: SIGINT, which is 2, gives
        // 130.
        if (g_signal)
            return kccFail(128 + g_signal, QStringLiteral("stress stopped by signal %1; its "
                                                          "workers are stopped")
                                               .arg(g_signal));
        return kccFail(kExitFailed,
                       QStringLiteral("the workers did not finish within %1 s").arg(bound / 1000));
    }

    KccHistogram hist[kStressOpCount];
    int refused[kStressOpCount] = {};
    int flushes = 0, busy = 0, refusedCallbacks = 0, unanswered = 0, failed = 0, unopened = 0;
    double elapsed = 0;
    QMap<QString, QStringList> acksByFolder;
    for (int i = 0; i < int(workers.size()); ++i) {
        QProcess& p = *workers[size_t(i)];
        const QByteArray err = p.readAllStandardError();
        // A crash and a non-zero exit code both count as failed, and the worker's own messages are
        // passed on. Its output is still read below, since it may have reported before it failed.
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            ++failed;
            fprintf(stderr, "%s", err.constData());
        }
        QJsonObject j;
        // The last line that parses to a non-empty object is the result; other output is ignored.
        for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
            if (!QJsonDocument::fromJson(line).object().isEmpty())
                j = QJsonDocument::fromJson(line).object();
        // Also true for a worker that printed no result at all, since the member is then absent.
        // It adds nothing to the sums, and its acknowledgement file is not checked.
        if (!j.value("opened").toBool()) {
            ++unopened;
            continue;
        }
        for (int k = 0; k < kStressOpCount; ++k) {
            // The histograms are merged and not the percentiles, because a percentile of the whole
            // run cannot be had by averaging those of single workers.
            hist[k].merge(KccHistogram::fromJson(j[kStressOps[k]].toArray()));
            refused[k] += j[QStringLiteral("refused_") + kStressOps[k]].toInt();
        }
        flushes += j["flushes"].toInt();
        busy += j["busy"].toInt();
        refusedCallbacks += j["refused_callbacks"].toInt();
        unanswered += j["unanswered"].toInt();
        // The workers run at the same time, so the longest one gives the duration. Adding the
        // times would make the rates too low.
        elapsed = std::max(elapsed, j["elapsed_ms"].toDouble());
        // Workers can end up in different folders, and each record has to be looked for in the
        // folder its worker used. Grouping also means that each database is opened once.
        acksByFolder[j["folder"].toString()] << ackFiles[i];
    }
    workers.clear();

    int checked = 0, missing = 0;
    for (auto it = acksByFolder.constBegin(); it != acksByFolder.constEnd(); ++it) {
        QString error;
        const int m = verify(it.key(), it.value(), &checked, &error);
        if (m < 0) {
            kccNote(error);
            // -1 marks a check that could not be completed. It replaces the count so far, and the
            // test at the end treats any value but 0 as a failure.
            missing = -1;
            break;
        }
        missing += m;
    }
    // Refusals on request and those reported by callback are counted apart: 3 by callback and 2
    // and 1 on request give 6.
    int refusedTotal = refusedCallbacks;
    for (int k = 0; k < kStressOpCount; ++k)
        refusedTotal += refused[k];

    // Keeps the rates finite when no worker reported a time: 0 ms becomes 0.001 s.
    const double secs = std::max(elapsed / 1000.0, 0.001);
    if (args.has(Opt::Json)) {
        QJsonObject j{{"processes", procs},
                      {"threads", threads},
                      {"seconds", secs},
                      {"sandbox", args.has(Opt::Home) ? home : QStringLiteral("temporary")},
                      {"flushes", flushes},
                      {"busy_retries", busy},
                      {"refused", refusedTotal},
                      {"refused_callbacks", refusedCallbacks},
                      {"unanswered", unanswered},
                      {"checked", checked},
                      {"missing", missing},
                      {"failed_processes", failed},
                      {"unopened_processes", unopened}};
        for (int k = 0; k < kStressOpCount; ++k)
            j.insert(kStressOps[k], QJsonObject{{"ops", double(hist[k].total())},
                                                {"per_second", double(hist[k].total()) / secs},
                                                {"p50_us", hist[k].percentileUs(0.5)},
                                                {"p99_us", hist[k].percentileUs(0.99)},
                                                {"refused", refused[k]}});
        kccPrint(QJsonDocument(j).toJson(QJsonDocument::Compact) + '\n');
    } else {
        QString t = QStringLiteral("%1 processes x %2 threads, %3 s, %4\n")
                        .arg(procs)
                        .arg(threads)
                        .arg(secs, 0, 'f', 1)
                        .arg(args.has(Opt::Home) ? home : QStringLiteral("temporary sandbox"));
        t += QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                 .arg("operation", -18)
                 .arg("ops", 10)
                 .arg("ops/s", 11)
                 .arg("p50 us", 10)
                 .arg("p99 us", 10)
                 .arg("refused", 8);
        for (int k = 0; k < kStressOpCount; ++k)
            t += QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                     .arg(kStressOps[k], -18)
                     .arg(hist[k].total(), 10)
                     .arg(double(hist[k].total()) / secs, 11, 'f', 0)
                     .arg(hist[k].percentileUs(0.5), 10, 'f', 1)
                     .arg(hist[k].percentileUs(0.99), 10, 'f', 1)
                     .arg(refused[k], 8);
        t += QStringLiteral(
                 "write-through commits %1; write starts retried because another "
                 "process was writing %2; requests refused %3 (%4 by their callback); "
                 "unanswered %5\n")
                 .arg(flushes)
                 .arg(busy)
                 .arg(refusedTotal)
                 .arg(refusedCallbacks)
                 .arg(unanswered);
        t += QStringLiteral(
                 "acknowledged records checked in the file %1, missing %2; workers "
                 "failed %3, without a database %4\n")
                 .arg(checked)
                 .arg(missing)
                 .arg(failed)
                 .arg(unopened);
        kccPrint(t.toUtf8());
    }
    kccFlush();
    // Tested first, because a worker without a database says more about the cause than the totals
    // below. One such worker is enough to fail the run.
    if (unopened)
        return kccFail(
            kExitFailed,
            QStringLiteral("%1 of %2 workers never opened a database").arg(unopened).arg(procs));
    // Refused requests and busy retries do not fail the run: they were answered. A lost record or
    // a request left without an answer does.
    if (failed || missing != 0 || unanswered)
        return kccFail(kExitFailed, QStringLiteral("stress failed: %1 workers failed, %2 "
                                                   "acknowledged records missing, %3 unanswered")
                                        .arg(failed)
                                        .arg(missing)
                                        .arg(unanswered));
    return kExitOk;
}
