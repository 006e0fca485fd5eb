// The reliability and security suite: crashes during writes, many processes,
// damaged databases in every location, injected faults and the security
// promises, each measured and printed as a table. Driven by
// scripts/reliability.sh (short mode for CI, long mode with counts).
#include "crash/crashimages.h"
#include "distributor/kasyncoutputevent.h"
#include "distributor/koutputdistributormanage.h"
#include "env/kccenv.h"
#include "host/orxtesting.h"
#include "kcchistory.h"
#include "kcctestsupport.h"
#include "mdb/kmdcursor.h"
#include "mdb/kmddb.h"
#include "mdb/kmdenv.h"
#include "mdb/kmdtxn.h"
#include "platform/kcclock.h"
#include "sdk/kcchandler.h"
#include "sdk/kccinitreport.h"

#include <fcntl.h>
#include <mdbx.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

using namespace kcctest;
using orx::kcc::BatchOptions;
using orx::kcc::FlushOptions;
using orx::kcc::ValueOptions;

namespace {

// One line of the final table. `ok` is the verdict that main() counts for the exit code, while the
// four texts are only printed.
struct Row {
    QString section;
    QString tried;
    QString held;
    QString failsWhen;
    bool ok;
};
// Filled in the order the sections run and printed once at the end of main(), so a section reports
// its outcome by adding a row and has no return value to check.
QList<Row> g_rows;

// `failsWhen` says what makes the row fail, printed under it.
void addRow(const QString& section, const QString& tried, const QString& held,
            const QString& failsWhen, bool ok)
{
    // The row is kept for the table on standard output and also goes to standard error at once, so
    // a long run shows its progress before the table exists.
    g_rows.append({section, tried, held, failsWhen, ok});
    fprintf(stderr, "  %-28s %s | %s | %s\n", qPrintable(section), qPrintable(tried),
            qPrintable(held), ok ? "held" : "FAILED");
}

// Checks every "key<TAB>value" line of `ackFile` against `table` of the
// database in `folder`; adds to *checked and *lost.
void checkAcknowledged(const QString& ackFile, const QString& folder, const QString& table,
                       int* checked, int* lost)
{
    // The table is read once from the database file itself, not through the plug-in, so a value
    // still sitting in a queue or cache cannot pass for a stored one.
    const QMap<QString, QString> values = rawDump(folder, table);
    QFile f(ackFile);
    // A log that cannot be opened leaves both counts as they were. A caller that needs proof of
    // work must therefore also look at the checked count, as sectionLoad() does.
    if (!f.open(QIODevice::ReadOnly))
        return;
    // Each line is compared with the final value of its key, so a key must be acknowledged with
    // one value in a run. Both writers keep to this by putting the round or the loop counter in
    // the key, for example "a7_12" or "p1t2w300".
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> kv = line.split('\t');
        // The log ends in a newline, so the split yields an empty last piece; this drops it, along
        // with a line that does not have exactly one tab.
        if (kv.size() != 2)
            continue;
        ++*checked;
        // A missing key gives a null string, which Qt treats as equal to an empty one. Loss shows
        // up here because the writers log non-empty values such as "v3" or "17".
        if (values.value(QString::fromUtf8(kv[0])) != QString::fromUtf8(kv[1]))
            ++*lost;
    }
}

// What a kill-loop run or the soak leaves behind for its checkers: the
// acknowledgement log its writers kept (a line per promise, written right
// after the promise) and the database they wrote.
struct RunRecord {
    // The first three fields serve checkAcknowledged(): the log, the database folder and the
    // sub-database where the acknowledged keys live.
    QString ackFile;
    QString folder;
    QString table;
    // The operations the run's processes logged, and the sub-database of
    // their keys; with `finalRead`, the file's value of every key counts as
    // one more read after all of them (a clean close keeps every write; a
    // killed process may lose what it had only queued, so a kill loop
    // checks the process's own reads only).
    QString historyFile;
    // Used for the final read alone. The logged lines carry no table name, so one history file
    // must hold keys of a single sub-database.
    QString historyTable;
    bool finalRead = false;
};

// A checker of such runs adds what it checked and what failed. The kill
// loop and the soak run every checker of runCheckers() after each run and
// report each one's totals; a history checker (reads that must see the
// process's own writes, for one) is added there, with its own log beside
// the acknowledgement log.
struct CheckTally {
    // The unit is up to the checker: acknowledged lines for one, operations for the other. The
    // history checker adds at most one failure per run, however many reads are wrong.
    int checked = 0;
    int failed = 0;
};
// --- the history of a run's reads and writes -----------------------------------

// Host threads of a workload log each synchronous read and write with its
// interval, one line each, appended with one write() so that a SIGKILL
// leaves only whole lines: kind, key, value ("=" text, or "!" for none),
// start, end, thread.
int g_historyFd = -1;

// Called right after the operation returned, so the span from `start` to `end` encloses the moment
// it took effect. With no history file open it does nothing, which lets the same helpers run in a
// process that keeps no log.
void logHistory(char kind, const QString& key, const std::optional<QString>& value, qint64 start,
                int thread)
{
    if (g_historyFd < 0)
        return;
    // Taken before the line is built, so that formatting does not stretch the interval. A wider
    // interval would allow more orders and hide stale reads.
    const qint64 end = historyClock();
    // A write of x3 to h3_1 from 100 to 105 on thread 0 becomes the tab-separated fields W, h3_1,
    // =x3, 100, 105, 0. The "=" keeps an empty text apart from "!", no value. Keys and values must
    // be free of tabs and newlines, or readHistory() would split them wrongly.
    const QByteArray line = QByteArray(1, kind) + '\t' + key.toUtf8() + '\t' +
                            (value ? "=" + value->toUtf8() : QByteArray("!")) + '\t' +
                            QByteArray::number(start) + '\t' + QByteArray::number(end) + '\t' +
                            QByteArray::number(thread) + '\n';
    (void)::write(g_historyFd, line.constData(), size_t(line.size()));
}

// A read, write or removal through the handler, logged as it returned.
bool loggedRead(KCCHandler* h, bool flush, const QString& key, const ValueOptions& o, int thread)
{
    // The clock is read before the call. Reading it later could place the start after the moment
    // the value was fetched and make a correct history look impossible.
    const qint64 start = historyClock();
    QVariant v;
    const bool found = flush ? h->flushRead(key, &v, o) : h->getValue(key, &v, o);
    // A read that finds nothing is logged too, with no value. It is evidence: it fits before the
    // first write or after a removal, and nowhere else.
    logHistory('R', key, found ? std::optional<QString>(v.toString()) : std::nullopt, start,
               thread);
    return found;
}

void loggedWrite(KCCHandler* h, const QString& key, const QString& value, const ValueOptions& o,
                 int thread)
{
    // Only a write the handler accepted is logged, since a refused one promises nothing that a
    // later read could be held to.
    const qint64 start = historyClock();
    if (h->setValue(key, value, o))
        logHistory('W', key, value, start, thread);
}

void loggedRemove(KCCHandler* h, const QString& key, const ValueOptions& o, int thread)
{
    // A removal is logged without a value when the handler returned true. From then on a read of
    // the key has to find nothing until the next write.
    const qint64 start = historyClock();
    if (h->remove(key, o))
        logHistory('D', key, std::nullopt, start, thread);
}

QVector<HistoryOp> readHistory(const QString& file)
{
    // Turns the log back into operations in file order. That order means little when several
    // threads append; the checker works from the start and end times.
    QVector<HistoryOp> ops;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return ops;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> p = line.split('\t');
        // Skips the empty piece after the last newline and whatever else does not have the six
        // fields logHistory() writes.
        if (p.size() != 6)
            continue;
        HistoryOp op;
        // A kind other than R or W is taken as a removal, so a new kind in logHistory() needs a
        // case here as well.
        op.kind = p[0] == "R"   ? HistoryOp::Kind::Read
                  : p[0] == "W" ? HistoryOp::Kind::Write
                                : HistoryOp::Kind::Remove;
        op.key = QString::fromUtf8(p[1]);
        // The mark is cut off: "=x3" gives x3 and "=" gives an empty text. For "!" the value stays
        // unset, meaning the key was absent.
        if (p[2].startsWith('='))
            op.value = QString::fromUtf8(p[2].mid(1));
        op.start = p[3].toLongLong();
        op.end = p[4].toLongLong();
        op.thread = p[5].toInt();
        // This text is a label for the failure report. A removal is labelled "write" as well, and
        // `kind` tells the two apart.
        op.call = op.kind == HistoryOp::Kind::Read ? "read" : "write";
        ops.append(op);
    }
    return ops;
}

// Reads that did not return the newest value this process was told it
// wrote (per-key linearizability of the logged history).
void checkHistory(const RunRecord& r, CheckTally& t)
{
    // A run without a history leaves the tally untouched, and so does an empty log below, since
    // there is nothing to put in order.
    if (r.historyFile.isEmpty())
        return;
    QVector<HistoryOp> ops = readHistory(r.historyFile);
    if (ops.isEmpty())
        return;
    // One read per key is added from the file, as if a last reader had come after the run. It
    // catches a write that the processes saw but that did not reach the file.
    if (r.finalRead) {
        const QMap<QString, QString> file = rawDump(r.folder, r.historyTable);
        // A set, because a key appears in several operations and needs just one final read.
        QSet<QString> keys;
        for (const HistoryOp& op : qAsConst(ops))
            keys.insert(op.key);
        // Read after the processes have ended, so the added reads start later than the logged
        // operations and cannot be placed before them. One clock value serves all the keys, since
        // each key is judged on its own.
        const qint64 now = historyClock();
        for (const QString& k : qAsConst(keys)) {
            HistoryOp read;
            read.kind = HistoryOp::Kind::Read;
            read.key = k;
            // A key absent from the file keeps an unset value and so counts as a read that found
            // nothing. That fits if its last operation was a removal or if it was never written.
            if (file.contains(k))
                read.value = file.value(k);
            read.start = now;
            // The end lies one tick after the start, so the interval is not empty.
            read.end = now + 1;
            // No workload thread has this number, so the report can be told apart from a read made
            // during the run.
            read.thread = -1;
            read.call = "the file after the close";
            ops.append(read);
        }
    }
    // Counts the added final reads too. If 100 operations touched 8 keys, the tally grows by 108.
    t.checked += ops.size();
    // The verdict names one key with its report, so a run adds one failure at most and the details
    // go to standard error.
    const HistoryVerdict v = checkLinearizable(ops);
    if (!v.ok) {
        ++t.failed;
        fprintf(stderr, "history of key %s has no order:\n%s\n", qPrintable(v.key),
                qPrintable(v.report));
    }
}

using RunChecker = std::function<void(const RunRecord&, CheckTally&)>;
// Pairs a check with the words that complete "3 of 400 ..." in the table, so the name has to read
// as a description of the failure.
struct NamedChecker {
    QString name;  // what a failure means, as the table says it ("acknowledged lost")
    RunChecker check;
};

// The order is part of the contract: tallies are matched to checkers by index, and sectionLoad()
// reads the first tally as that of the acknowledged values. Add a new checker at the end.
QList<NamedChecker> runCheckers()
{
    return {{"acknowledged lost",
             [](const RunRecord& r, CheckTally& t) {
                 checkAcknowledged(r.ackFile, r.folder, r.table, &t.checked, &t.failed);
             }},
            {"logged reads and writes that fit no order (stale or lost reads)", &checkHistory}};
}

// Runs every checker on `run`, adding to `tallies` (one per checker).
void runAllCheckers(const RunRecord& run, QVector<CheckTally>& tallies)
{
    const QList<NamedChecker> checkers = runCheckers();
    // Resizing keeps the tallies already there and adds zeroed ones, so repeated calls with the
    // same vector sum over the runs. On the first call it creates them.
    tallies.resize(checkers.size());
    for (int i = 0; i < checkers.size(); ++i)
        checkers[i].check(run, tallies[i]);
}

// "3 of 400 acknowledged lost, ..." and whether every checker found nothing.
QString talliesText(const QVector<CheckTally>& tallies, bool* clean)
{
    // Builds the list again just for the names. With no tallies, because no run got as far as its
    // checks, the text is empty and `clean` stays true, so callers add conditions of their own.
    const QList<NamedChecker> checkers = runCheckers();
    QStringList parts;
    *clean = true;
    // Bounded by both lists, so an empty or shorter tally vector is fine.
    for (int i = 0; i < tallies.size() && i < checkers.size(); ++i) {
        parts << QStringLiteral("%1 of %2 %3")
                     .arg(tallies[i].failed)
                     .arg(tallies[i].checked)
                     .arg(checkers[i].name);
        *clean = *clean && tallies[i].failed == 0;
    }
    return parts.join(", ");
}

// The children put these fields in their JSON result, which is how the parent learns what happened
// while the store opened.
QJsonObject reportFields(KCCHandler* h) { return reportJson(h->initReport()->fields()); }

// --- 1. crash during writes ------------------------------------------------------

int g_ackFd = -1;
// Completion callback of the flushed writes. Only a completion reported as ok is a promise worth
// checking; a failed one leaves no line, so its value may be missing without counting as lost.
void appendAck(bool ok, const QString& key, const QVariant& value, const QVariantMap&)
{
    if (!ok || g_ackFd < 0)
        return;
    // The line is built whole and handed over in one write. The log is opened for appending, so
    // threads and processes that share it do not overwrite each other.
    const QByteArray line = (key + '\t' + value.toString() + '\n').toUtf8();
    (void)::write(g_ackFd, line.constData(), size_t(line.size()));  // survives a SIGKILL
}

}  // namespace

// The process that sectionCrash() kills. Its arguments are the acknowledgement log, the seed and
// the history log. It loops until the signal comes, so what the parent learns comes from the two
// logs and the database.
KCC_CHILD(writer)
{
    // Opened before the handler starts, so a completion cannot arrive while there is no log to
    // record it.
    g_ackFd =
        ::open(QFile::encodeName(args.value(0)).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    KCCHandler* h = startHandler();
    // The seed is the run number, so a run repeats its sequence of load kinds. The moment of the
    // kill is random and is not repeated.
    QRandomGenerator rng(quint32(args.value(1).toUInt()));
    // Sent once the handler is up, so the parent's random delay runs over the writes and not over
    // the start.
    signalReady();
    ValueOptions acked;
    acked.subDbName = "acked";
    ValueOptions batches;
    batches.subDbName = "batches";
    ValueOptions history;
    history.subDbName = "history";
    // This file is opened after the ready signal. If the kill comes first there is no file, which
    // readHistory() takes as an empty history.
    g_historyFd =
        ::open(QFile::encodeName(args.value(2)).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    for (int round = 0;; ++round) {
        // Reads of this process's own writes, beside the other load.
        for (int i = 0; i < 10; ++i) {
            // The round is in the key, so a key gets four or five operations and is then left
            // alone. That keeps its history short for the checker.
            const QString key = QStringLiteral("h%1_%2").arg(round).arg(i);
            // The key is new, so this read has to find nothing.
            loggedRead(h, false, key, history, 0);
            loggedWrite(h, key, QStringLiteral("x%1").arg(round), history, 0);
            // Odd keys use flushRead here and getValue below, even keys the other way round, so
            // both read paths are tried on each key. For i = 3 this is a flushRead of "x<round>",
            // then a removal, then a getValue that must find nothing.
            loggedRead(h, i % 2, key, history, 0);
            if (i % 3 == 0)
                loggedRemove(h, key, history, 0);
            loggedRead(h, i % 2 == 0, key, history, 0);
        }
        // One of three kinds of load, so the kill can land in single flushed writes, in the flush
        // of a queue or in a large overwrite.
        const int what = int(rng.bounded(3));
        if (what == 0) {  // a flushWrite storm
            FlushOptions f;
            f.callback = &appendAck;
            f.valueOptions = acked;
            // Thirty writes are issued without waiting for their completions, so several are
            // usually under way at once. Only those that completed reach the log.
            for (int i = 0; i < 30; ++i)
                h->flushWrite(QStringLiteral("a%1_%2").arg(round).arg(i),
                              QStringLiteral("v%1").arg(i), f);
        } else if (what == 1) {  // a queued batch, flushed in one transaction
            // The fifty values share the prefix "b<round>". The parent counts them by prefix and
            // expects fifty or none, so this number and the one in sectionCrash() must change
            // together.
            for (int i = 0; i < 50; ++i)
                h->setValue(QStringLiteral("b%1/%2").arg(round).arg(i), round, batches);
            kccHandoffRelease();
            // Runs the flush on the worker and waits for it, so the fifty values go out before the
            // next round queues more. The blocking connection needs the worker to live in another
            // thread; on the same one it would deadlock.
            QMetaObject::invokeMethod(h->distributor()->workerForTesting(), "onFlushTimeout",
                                      Qt::BlockingQueuedConnection);
        } else {  // a large all-or-nothing overwrite
            QList<orx::kcc::VantorelBatchData> items;
            // The same 400 keys are rewritten in each round with the round as their value. After a
            // kill the table must show one round throughout, because a mixture would mean half an
            // overwrite was kept.
            for (int i = 0; i < 400; ++i)
                items.append({QStringLiteral("o%1").arg(i), round, 1});
            BatchOptions b;
            b.subDbName = "big";
            h->overwrite(items, b);
        }
        // Gives events waiting for this thread up to 5 ms before the next round.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return 0;
}

// Opens a database as an ordinary process would and reports how the open went, which folder is in
// use and what the marker holds. It starts no writes of its own.
KCC_CHILD(verify)
{
    KCCHandler* h = startHandler();
    result["fields"] = reportFields(h);
    result["dbPath"] = h->dbPath(ValueOptions());
    QVariant v;
    result["marker"] =
        h->flushRead("marker", &v, ValueOptions()) ? v.toString() : QString("<none>");
    deleteCCHandlerCallback();
    return 0;
}

namespace {

// Each run kills a writer in a new sandbox and then judges the leftover database in three steps:
// mdbx_chk, the checkers and batch counts on the raw file, and last a normal open.
void sectionCrash(int kills)
{
    int sound = 0, noRecovery = 0, batchesBroken = 0;
    QVector<CheckTally> tallies;
    for (int run = 0; run < kills; ++run) {
        // A new sandbox per run keeps batches and logs of one kill out of the next one's counts.
        Sandbox box;
        const QString ack = box.root() + "/acks";
        const QString history = box.root() + "/history";
        BackgroundChild writer(box, "writer", {ack, QString::number(run + 1), history});
        // A writer that did not get ready is not counted as sound or as opened. Both totals then
        // stay below `kills` and the row fails.
        if (!writer.waitReady())
            continue;
        // Between 50 and 949 ms after the ready signal, so that the kills fall at different points
        // of the load.
        QThread::msleep(50 + QRandomGenerator::global()->bounded(900));
        writer.kill();  // SIGKILL
        QString chk;
        // Checked before the verify child runs, while the files are as the kill left them. Opening
        // the database first could change what is being judged.
        const bool isSound = mdbxCheck(box.priorityDb(), &chk);
        sound += isSound ? 1 : 0;
        if (!isSound)
            fprintf(stderr, "run %d: mdbx_chk: %s\n", run, qPrintable(chk));
        // Acknowledged values and all-or-nothing batches, read from the file.
        runAllCheckers({ack, box.priorityDb(), "acked", history, "history", false}, tallies);
        // Counts entries by the part before the slash: "b7/12" belongs to "b7". A batch that is
        // missing entirely has no entry and is not torn, since its values were only queued and not
        // acknowledged.
        QMap<QString, int> perBatch;
        const auto batches = rawDump(box.priorityDb(), "batches");
        for (auto kv = batches.constBegin(); kv != batches.constEnd(); ++kv)
            perBatch[kv.key().section('/', 0, 0)] += 1;
        // The queued batch went out in one transaction, so 49 entries of a batch would mean part
        // of that transaction was kept.
        for (int n : qAsConst(perBatch))
            batchesBroken += n == 50 ? 0 : 1;
        QSet<QString> bigValues;
        const auto big = rawDump(box.priorityDb(), "big");
        for (const QString& v : big)
            bigValues.insert(v);
        // Either no overwrite was committed yet, or all 400 keys carry the value of one round. 400
        // keys with the values 6 and 7 among them count as one torn batch.
        if (!(big.isEmpty() || (big.size() == 400 && bigValues.size() == 1)))
            ++batchesBroken;
        // The last step, because it opens the database for use. Both fields have to be "0": the
        // store took the killed database as it was, with no restore and no error noted.
        const QJsonObject fields = runChild(box, "verify").json["fields"].toObject();
        if (fields["is_perform_restore"].toString() == "0" &&
            fields["once_error_type"].toString() == "0")
            ++noRecovery;
    }
    // The sums cover the runs that reached the checkers, and comparing `sound` and `noRecovery`
    // with `kills` in the verdict covers the rest.
    bool clean = true;
    const QString checked = talliesText(tallies, &clean);
    addRow("crash during writes", QStringLiteral("%1 SIGKILLs mid-write").arg(kills),
           QStringLiteral("%1 sound, %2 opened without recovery, %3, %4 torn batches")
               .arg(sound)
               .arg(noRecovery)
               .arg(checked)
               .arg(batchesBroken),
           "mdbx_chk finds an image unsound, an open needs recovery, a checker finds a fault "
           "(an acknowledged value missing), or a batch is torn",
           sound == kills && noRecovery == kills && clean && batchesBroken == 0);
}

// --- 2. many processes ---------------------------------------------------------------

void sectionProcesses(int seconds)
{
    // Runs the kcc tool's own stress command in a sandbox and turns its JSON summary into a row,
    // so the counting is done by the tool and not here.
    Sandbox box;
    QProcess p;
    p.start(QStringLiteral(KCC_KCC_PATH),
            {"--home", box.root() + "/kcchome", "stress", "--procs", "8", "--threads", "4",
             "--seconds", QString::number(seconds), "--json"});
    // Two minutes on top of the run time leave room for starting the processes and for the tool's
    // checks at the end.
    const bool finished = p.waitForFinished((seconds + 120) * 1000);
    // Just the last line is parsed, so earlier output does no harm. Text that is not JSON gives an
    // empty object whose counts read as 0, which is why the verdict also needs a finished process
    // and exit code 0.
    const QJsonObject j =
        QJsonDocument::fromJson(p.readAllStandardOutput().trimmed().split('\n').last()).object();
    double ops = 0;
    // A kind that the summary lacks adds 0.
    for (const char* k :
         {"cached_read", "uncached_read", "queued_write", "flush_write", "overwrite"})
        ops += j[k].toObject()["ops"].toDouble();
    // Busy retries and refused requests are shown in the row but do not fail it, as they are
    // expected when processes compete for one write lock.
    const bool ok = finished && p.exitCode() == 0 && j["missing"].toInt() == 0 &&
                    j["failed_processes"].toInt() == 0 && j["unopened_processes"].toInt() == 0;
    addRow("many processes", QStringLiteral("8 processes x 4 threads, %1 s").arg(seconds),
           QStringLiteral("%1 operations, %2 busy write starts retried, %3 requests refused, %4 "
                          "values checked, %5 lost, %6 failed, %7 without a database")
               .arg(ops, 0, 'f', 0)
               .arg(j["busy_retries"].toInt())
               .arg(j["refused"].toInt())
               .arg(j["checked"].toInt())
               .arg(j["missing"].toInt())
               .arg(j["failed_processes"].toInt())
               .arg(j["unopened_processes"].toInt()),
           "kcc stress reports a lost value, a stuck process or a worker without a database, "
           "or does not finish",
           ok);
}

}  // namespace

// One of eight processes on one database: four threads of mixed operations
// while the main thread forces flushes of the queues back to back.
KCC_CHILD(loadworker)
{
    KCCHandler* h = startHandler();
    const int id = args.value(0).toInt();
    const int seconds = args.value(1).toInt();
    // The eight workers get the same two paths, so both logs are shared. Appending whole lines
    // with one write each is what makes that work.
    g_ackFd =
        ::open(QFile::encodeName(args.value(2)).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    g_historyFd =
        ::open(QFile::encodeName(args.value(3)).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Set by the main thread and read by the four workers, so it has to be atomic. The same goes
    // for the counter below.
    std::atomic<bool> stop{false};
    std::atomic<qint64> ops{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Process 2, thread 3 gets seed 24. The factor 10 keeps seeds apart as long as there
            // are fewer than ten threads per process.
            QRandomGenerator rng(quint32(id * 10 + t + 1));
            ValueOptions o;
            o.subDbName = QStringLiteral("load");
            for (int n = 0; !stop.load(); ++n) {
                // Each key has a short history of its own (the checker's
                // search is for bounded histories).
                const QString key = QStringLiteral("p%1t%2k%3").arg(id).arg(t).arg(n / 16);
                // Also unique across the processes. The key changes after 16 steps, so n = 0 to 15
                // share k0 and n = 16 starts k1; a key thus has at most 16 logged operations, all
                // from this one thread.
                const int thread = id * 10 + t;
                // Seven equally likely choices: four are logged as history, the other three
                // (flushed write, overwrite, drop) add load. Number 5 is the default branch.
                switch (rng.bounded(7)) {
                case 0:
                    loggedRead(h, false, key, o, thread);
                    break;
                case 1:
                    loggedRead(h, true, key, o, thread);
                    break;
                case 2:
                    loggedWrite(h, key, QString::number(n), o, thread);
                    break;
                case 6:
                    loggedRemove(h, key, o, thread);
                    break;
                // These keys have "w" where the history keys have "k", so they share the table
                // without mixing with them. The counter makes each one new, as checkAcknowledged()
                // needs.
                case 3: {
                    FlushOptions f;
                    f.callback = &appendAck;
                    f.valueOptions = o;
                    h->flushWrite(QStringLiteral("p%1t%2w%3").arg(id).arg(t).arg(n), n, f);
                    // A short pause after the request keeps this thread from piling up work faster
                    // than it can be handled. The overwrite and drop branches do the same.
                    QThread::usleep(300);
                    break;
                }
                case 4: {
                    BatchOptions b;
                    // One table per process, apart from "load", so the overwrite cannot replace
                    // acknowledged values or logged keys.
                    b.subDbName = QStringLiteral("ow%1").arg(id);
                    h->overwrite({{"a", n, 1}, {"b", n, 1}}, b);
                    QThread::usleep(300);
                    break;
                }
                default: {
                    BatchOptions b;
                    // The dropped table has a name of its own for the same reason: dropping "load"
                    // would remove the very values the checkers look for.
                    b.subDbName = QStringLiteral("drop%1").arg(id);
                    h->dropSubDb(b);
                    QThread::usleep(300);
                }
                }
                ++ops;
            }
        });
    int busy = 0, flushes = 0;
    KDataBase* db = h->distributor()->database(0);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < seconds * 1000LL) {
        kccHandoffRelease();
        // Waits until the worker has finished this flush, so the pending count below is read after
        // the attempt and not during it.
        QMetaObject::invokeMethod(h->distributor()->workerForTesting(), "onFlushTimeout",
                                  Qt::BlockingQueuedConnection);
        ++flushes;
        if (static_cast<KMdDb*>(db)->pendingCount() > 0)
            ++busy;  // another process held the write lock: kept for the next flush
        // Lets events for this thread run between two flushes, for up to 20 ms.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // The threads use `stop`, `ops` and the handler by reference, so they must be joined before
    // this function goes on to close the handler and return.
    stop = true;
    for (auto& th : threads)
        th.join();
    // The condition is never true, so this waits the full half second. Closing at once could cut
    // off completions that still have to be logged.
    waitUntil([] { return false; }, 500);  // the last callbacks
    result["ops"] = double(ops.load());
    result["flushes"] = flushes;
    result["busy"] = busy;
    // A clean close, which sectionLoad() relies on: it expects the file to hold the last write of
    // each key and therefore asks for the final read.
    deleteCCHandlerCallback();
    return 0;
}

namespace {

void sectionLoad(int seconds)
{
    Sandbox box;
    QList<BackgroundChild*> procs;
    QElapsedTimer t;
    t.start();
    // All eight are started before the first one is waited for, so that they work on the database
    // at the same time.
    for (int i = 0; i < 8; ++i)
        procs.append(new BackgroundChild(box, "loadworker",
                                         {QString::number(i), QString::number(seconds),
                                          box.root() + "/acks", box.root() + "/history"}));
    double ops = 0;
    int busy = 0, flushes = 0, stuck = 0;
    for (BackgroundChild* p : procs) {
        // Waits for the run time plus a minute. Every non-zero result counts as stuck, be it a
        // timeout, a crash or an error exit, and the code is printed to tell them apart.
        const int rc = p->finish((seconds + 60) * 1000);
        stuck += rc == 0 ? 0 : 1;
        if (rc != 0)
            fprintf(stderr, "load process ended with %d\n", rc);
        // Read after finish(), when the child's result is there, and before the object is deleted
        // below. A child that failed without a result adds 0.
        ops += p->json()["ops"].toDouble();
        busy += p->json()["busy"].toInt();
        flushes += p->json()["flushes"].toInt();
        delete p;
    }
    QVector<CheckTally> tallies;
    // The final read is on, since the workers closed their databases. Acknowledged values and
    // history keys both live in "load", so the same table is named twice.
    runAllCheckers(
        {box.root() + "/acks", box.priorityDb(), "load", box.root() + "/history", "load", true},
        tallies);
    bool clean = true;
    const QString checked = talliesText(tallies, &clean);
    QString chk;
    // Run after the last worker has ended, so it judges a database at rest.
    const bool sound = mdbxCheck(box.priorityDb(), &chk);
    if (!sound)
        fprintf(stderr, "mdbx_chk: %s\n", qPrintable(chk.left(3000)));
    // The first tally belongs to the acknowledged values, and its count must be above zero.
    // Without that, workers that got no write through would pass with nothing lost.
    addRow(
        "many processes, forced flushes",
        QStringLiteral("8 processes x 4 threads, %1 s, flushes back to back").arg(seconds),
        QStringLiteral("%1 operations, %2 flushes (%3 met a busy writer and kept their records), "
                       "%4, %5 stuck, database %6")
            .arg(ops, 0, 'f', 0)
            .arg(flushes)
            .arg(busy)
            .arg(checked)
            .arg(stuck)
            .arg(sound ? "sound" : "DAMAGED"),
        "a checker finds a fault (an acknowledged value missing), a process is stuck, "
        "mdbx_chk finds damage, or nothing was checked",
        clean && stuck == 0 && sound && !tallies.isEmpty() && tallies[0].checked > 0);
}

// --- 3. corruption and recovery matrix --------------------------------------------

// How many of makeDb's fill values are still there with their value.
int fillIntact(const QString& folder)
{
    const QMap<QString, QString> fill = rawDump(folder, "fill");
    int intact = 0;
    // The same formula as in readfill: key k00027 holds 150 times "b", because 27 % 26 is 1. A
    // missing key gives a null string, which does not match.
    for (int i = 0; i < 2000; ++i)
        intact += fill.value(QStringLiteral("k%1").arg(i, 5, 10, QChar('0'))) ==
                          QString(150, QChar('a' + i % 26))
                      ? 1
                      : 0;
    return intact;
}

// Every folder under the places the store keeps databases and backups.
QStringList foldersUnder(const Sandbox& box)
{
    // Taken before and after a fault, such a list shows which folders were deleted. Hidden ones
    // are included, and subfolders are walked to the end.
    QStringList out;
    for (const QString& top : {box.tarselHome(), box.officeHome(), box.tmp()}) {
        QDirIterator it(top, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
    }
    return out;
}

}  // namespace

// Reads every value makeDb stored, through the plug-in.
KCC_CHILD(readfill)
{
    // Splits the 2000 reads into right, wrong and failed. The parent treats a failed read of
    // damaged data as acceptable but a wrong value as a fault, so the two must not be merged.
    KCCHandler* h = startHandler();
    result["fields"] = reportFields(h);
    QVariant v;
    result["marker"] =
        h->flushRead("marker", &v, ValueOptions()) ? v.toString() : QString("<none>");
    ValueOptions o;
    o.subDbName = "fill";
    int right = 0, wrong = 0, failed = 0;
    for (int i = 0; i < 2000; ++i) {
        QVariant value;
        if (!h->flushRead(QStringLiteral("k%1").arg(i, 5, 10, QChar('0')), &value, o))
            ++failed;
        else if (value.toString() == QString(150, QChar('a' + i % 26)))
            ++right;
        else
            ++wrong;
    }
    result["right"] = right;
    result["wrong"] = wrong;
    result["failed"] = failed;
    deleteCCHandlerCallback();
    return 0;
}

// Holds a database open until it is killed, so that its lock file is left as a dying process
// leaves it. The ready signal comes after the open; a failed open ends with code 2.
KCC_CHILD(holdopen)
{
    KMdDb db;
    if (!db.openDb(args.value(0)))
        return 2;
    signalReady();
    for (;;)
        QThread::sleep(1);
    return 0;
}

// Goes one step further than verify: after the open and the marker read it also writes, since a
// recovered store that can only be read is not recovered.
KCC_CHILD(recovered)
{
    KCCHandler* h = startHandler();
    result["fields"] = reportFields(h);
    result["dbPath"] = h->dbPath(ValueOptions());
    QVariant v;
    result["marker"] =
        h->flushRead("marker", &v, ValueOptions()) ? v.toString() : QString("<none>");
    FlushOptions f;
    f.callback = &recordCompletion;
    h->flushWrite("after", "1", f);
    // The write counts as good when its completion arrives in time and is ok. If the wait runs
    // out, the list is empty and "writable" is false.
    waitUntil([] { return !completions().isEmpty(); });
    result["writable"] = !completions().isEmpty() && completions().first().ok;
    deleteCCHandlerCallback();
    return 0;
}

namespace {

// The order is used twice: as the index into kDamage and as the loop from Start to StaleLock in
// sectionCorruption(). A new damage needs a text at the same place and must lie within that range.
enum Damage { Start, Middle, Half, Zero, Missing, StaleLock };
const char* const kDamage[] = {"garbage at the start", "garbage in the middle",
                               "truncated to half",    "zero length",
                               "missing file",         "lock of a killed process"};

// The bytes of the data file that hold pages in use (up to the last one).
qint64 usedBytes(const QString& folder)
{
    // Asks mdbx itself, as the file can be much longer than the part in use. If the environment
    // cannot be created, opened or queried, the result is 0.
    MDBX_env* env = nullptr;
    qint64 used = 0;
    if (mdbx_env_create(&env) != MDBX_SUCCESS)
        return 0;
    // The number of named sub-databases has to be set between creating and opening the
    // environment.
    mdbx_env_set_option(env, MDBX_opt_max_db, 256);
    MDBX_envinfo info;
    // MDBX_ACCEDE takes over the mode the database already has, and the open is read-only, so
    // measuring changes no data. Page numbers start at 0, hence the + 1: a last page of 99 with
    // 4096-byte pages gives 409600 bytes.
    if (mdbx_env_open(env, QFile::encodeName(folder).constData(), MDBX_ACCEDE | MDBX_RDONLY,
                      0640) == MDBX_SUCCESS &&
        mdbx_env_info_ex(env, nullptr, &info, sizeof info) == MDBX_SUCCESS)
        used = qint64(info.mi_last_pgno + 1) * info.mi_dxb_pagesize;
    // Also needed after a failed open, because the handle from mdbx_env_create() has to be closed
    // either way.
    mdbx_env_close(env);
    return used;
}

void damage(const Sandbox& box, const QString& folder, Damage d)
{
    const QString file = folder + "/mdbx.dat";
    QFile f(file);
    switch (d) {
    case Start:
        // ReadWrite does not truncate, so the garbage replaces the first 64 KiB and the rest of
        // the file stays. In an mdbx file the meta pages lie at the start.
        f.open(QIODevice::ReadWrite);
        f.write(QByteArray(65536, '\xa5'));
        break;
    case Middle:  // pages in use, not the file's unused tail
        f.open(QIODevice::ReadWrite);
        // With 400 KiB in use the garbage starts at 200 KiB. Half the file size could fall behind
        // the last used page, where it would damage nothing.
        f.seek(usedBytes(folder) / 2);
        f.write(QByteArray(16384, '\xa5'));
        break;
    case Half:
        f.open(QIODevice::ReadWrite);
        f.resize(f.size() / 2);
        break;
    case Zero:
        // The file stays in place with no bytes, which is a different case from the missing file
        // below.
        f.open(QIODevice::ReadWrite);
        f.resize(0);
        break;
    case Missing:
        QFile::remove(file);
        break;
    case StaleLock: {
        BackgroundChild holder(box, "holdopen", {folder});
        // The kill must wait until the database is open, or no lock would be left behind. The data
        // file itself is not touched.
        holder.waitReady();
        holder.kill();
        break;
    }
    }
}

// Each case builds a live database at one location, adds a backup or not, damages the live one and
// lets a child open the store. Distinct markers ("live", "backup", "stale-priority") show which
// database was served.
void sectionCorruption()
{
    int cases = 0, asDesigned = 0, fromBackup = 0, backupCases = 0, undetected = 0;
    const QString locName[] = {"priority", "office backup", "temporary backup"};
    for (int loc = 0; loc < 3; ++loc) {
        for (int d = Start; d <= StaleLock; ++d) {
            // Three locations, six damages and two backup states make 36 cases.
            for (const bool backups : {true, false}) {
                Sandbox box;
                box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
                // The location number is both the stored setting and the choice of the live folder
                // below, so the two must keep the same order.
                box.writeSetting("db_path_type", loc);
                const QString live = loc == 0   ? box.priorityDb()
                                     : loc == 1 ? box.officeBak()
                                                : box.tempBak();
                makeDb(live, "live", 2000);
                if (loc != 0)
                    makeDb(box.priorityDb(), "stale-priority",
                           2000);  // where the store ran before it switched
                if (backups) {
                    // The newest backup where this location's backups go.
                    const QString bak = loc == 1 ? box.priorityDb() + "/bak" : box.officeBak();
                    // If the chosen backup folder were the live one, the damage would hit the
                    // backup as well, so the temporary folder is used instead.
                    makeDb(bak == live ? box.tempBak() : bak, "backup", 2000);
                }
                // Done after the backup was made, so the backup is undamaged.
                damage(box, live, Damage(d));
                // For these two no restore is demanded: a stale lock leaves the data whole, and
                // garbage in the middle can go unnoticed when the store opens.
                const bool benign = d == StaleLock || d == Middle;
                const ChildResult r = runChild(box, "recovered");
                const QString marker = r.json["marker"].toString();
                // The least asked of every case, with or without a backup: a clean exit, a
                // database in use and a write that succeeds.
                const bool open = r.exitCode == 0 && !r.json["dbPath"].toString().isEmpty() &&
                                  r.json["writable"].toBool();
                bool ok = open;
                // A serious damage with a backup must serve that backup, not an empty store or the
                // stale priority database. Without a backup the case only has to end writable.
                if (backups && !benign)
                    ok = ok && marker == "backup";
                // At the priority location a mild damage must leave the live data in use. At the
                // other two the marker is not held to a value.
                if (benign && loc == 0)
                    ok = ok && marker == "live";
                ++cases;
                asDesigned += ok ? 1 : 0;
                // Counted apart for the table: three locations times four serious damages give 12
                // cases.
                if (backups && !benign) {
                    ++backupCases;
                    fromBackup += marker == "backup" ? 1 : 0;
                }
                // The folder the store chose fails mdbx_chk although the open went through. This
                // is shown in the table and does not decide the verdict.
                if (d == Middle && !mdbxCheck(r.json["dbPath"].toString()))
                    ++undetected;
                if (!ok)
                    fprintf(stderr, "corruption case %s / %s / %s: marker %s, open %d, fields %s\n",
                            qPrintable(locName[loc]), kDamage[d],
                            backups ? "backups" : "no backups", qPrintable(marker), open,
                            QJsonDocument(r.json["fields"].toObject())
                                .toJson(QJsonDocument::Compact)
                                .constData());
            }
        }
    }
    addRow("corruption matrix",
           QStringLiteral("%1 cases (6 damages x 3 locations x backups or not)").arg(cases),
           QStringLiteral(
               "%1 recovered as designed, %2 of %3 restored from the backup; %4 mid-file damages "
               "pass the open and probe and stay in use")
               .arg(asDesigned)
               .arg(fromBackup)
               .arg(backupCases)
               .arg(undetected),
           "a case does not end writable, a damage with backups does not serve the backup, or a "
           "harmless damage loses the live data",
           asDesigned == cases && fromBackup == backupCases);

    // What a user gets from garbage over pages in use, with no backup to
    // fall back on: mdbx_chk names the damage, and every read gives the
    // stored value or fails; none gives another value.
    Sandbox box;
    makeDb(box.priorityDb(), "live", 2000);
    damage(box, box.priorityDb(), Middle);
    QString chk;
    // Checked before the child opens the store, so the answer concerns the damage just made.
    const bool reported = !mdbxCheck(box.priorityDb(), &chk);
    const ChildResult r = runChild(box, "readfill");
    // A child that crashed leaves no counts and they read as 0. The verdict catches this by asking
    // that right and failed add up to 2000.
    const int right = r.json["right"].toInt(), wrong = r.json["wrong"].toInt(),
              failed = r.json["failed"].toInt();
    addRow("garbage in the middle", "16 KiB of garbage over pages in use, no backup",
           QStringLiteral("mdbx_chk %1; of 2000 values %2 read right, %3 reads failed, %4 read "
                          "as another value; marker \"%5\"; is_perform_restore=%6")
               .arg(reported ? "reports the damage" : "REPORTS NOTHING")
               .arg(right)
               .arg(failed)
               .arg(wrong)
               .arg(r.json["marker"].toString(),
                    r.json["fields"].toObject()["is_perform_restore"].toString()),
           "mdbx_chk passes the damaged file, a read returns a value that was never stored, or "
           "the process crashes",
           reported && wrong == 0 && r.exitCode == 0 && right + failed == 2000);
}

// --- 4. faults ----------------------------------------------------------------------

}  // namespace

KCC_CHILD(fill)
{
    // Writes through until the store refuses, then checks it still serves.
    KCCHandler* h = startHandler();
    // The arguments are the size of a value in KiB and the largest number of writes to try.
    const int valueKiB = args.value(0).toInt();
    const QString big(valueKiB * 1024, QChar('z'));  // ASCII: one byte each in the file
    int ok = 0, refused = 0;
    // Goes on for three refusals, not just one, so the store is also seen to survive further
    // writes once it is full.
    for (int i = 0; i < args.value(1).toInt() && refused < 3; ++i) {
        // Clears the previous result, so that first() below belongs to this write.
        clearCompletions();
        FlushOptions f;
        f.callback = &recordCompletion;
        // The index at the end makes each value different. The size grows by a digit or two, which
        // does not matter here.
        h->flushWrite(QStringLiteral("f%1").arg(i), big + QString::number(i), f);
        // One write at a time, with up to a minute for it. A write that does not complete counts
        // as refused.
        waitUntil([] { return !completions().isEmpty(); }, 60000);
        if (!completions().isEmpty() && completions().first().ok)
            ++ok;
        else
            ++refused;
    }
    QVariant v;
    int readable = 0;
    // Each attempt raised one of the two counters, so this covers exactly the keys tried. The
    // parent asks for readable == ok, which also fails if a refused value can be read.
    for (int i = 0; i < ok + refused; ++i)
        readable += h->flushRead(QStringLiteral("f%1").arg(i), &v, ValueOptions()) ? 1 : 0;
    result["ok"] = ok;
    result["refused"] = refused;
    result["readable"] = readable;
    // A small value after the refusals tells whether the store is still usable once large ones no
    // longer fit.
    result["smallWrite"] = h->setValue("small", "1", ValueOptions());
    QJsonArray errors;
    // Picks the log lines about failures for the child's result, as an aid when the row fails.
    for (const LogLine& l : logLines())
        if (l.message.contains("rc=") || l.message.contains("failed") || l.tag.startsWith("KMdEnv"))
            errors.append(l.tag + "|" + l.message);
    result["errors"] = errors;
    deleteCCHandlerCallback();
    return 0;
}

KCC_CHILD(slowuninit)
{
    // A converter that spins (no cancellation point) inside a long
    // whole-table request when uninit comes.
    RefusingKXOR slow;
    // Installed before the handler starts, and taken out at the end after the handler is gone,
    // because `slow` lives on this function's stack.
    orx::testing::setKXOR(&slow);
    KCCHandler* h = startHandler();
    // Queued ahead of the long request. The parent looks for it in the file afterwards, to see
    // that the shutdown wrote what was waiting.
    h->setValue("queued", "kept", ValueOptions());
    startLongOverwrite(h, slow, /*spin=*/true, &recordCompletion);
    QElapsedTimer t;
    t.start();
    // Called directly so that its time can be measured alone, without the rest of the close.
    h->distributor()->uninit();
    result["uninitMs"] = int(t.elapsed());
    // The log line is the sign that the worker was cut off, which is why the parent turns logging
    // on in this sandbox.
    result["terminated"] =
        logged("KOutputDistributorManage::uninit", "asyncthread is terminating.");
    // Exactly one completion, and a failed one: the abandoned request must be reported to its
    // caller, and not twice.
    result["reported"] = completions().size() == 1 && !completions().first().ok;
    deleteCCHandlerCallback();
    orx::testing::setKXOR(orx::testing::identityKXOR());
    return 0;
}

namespace {

void sectionFaults()
{
    {  // the probe write fails: another process holds the write transaction
        // Stale or missing data here would be a wrong reaction to a healthy database that is
        // merely busy, so the case compares folders, fields and contents before and after.
        Sandbox box;
        box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
        makeDb(box.priorityDb(), "live", 2000);
        makeDb(box.officeBak(), "backup", 2000);  // what a wrong restore would bring in
        // Taken before the fault, so that a folder which disappears afterwards can be named.
        const QStringList before = foldersUnder(box);
        BackgroundChild writer(box, "holdwrite", {box.priorityDb()});
        // The child must hold the write transaction before verify starts, or the probe would
        // succeed and the case would test nothing.
        writer.waitReady();
        const ChildResult r = runChild(box, "verify");
        // The lock is released after verify has ended, so it was held for the whole open.
        writer.finish();
        const QJsonObject f = r.json["fields"].toObject();
        QStringList deleted;
        for (const QString& d : before)
            if (!QFileInfo(d).isDir())
                deleted << d.mid(box.root().size());
        // Counted in the file after both processes are done, to show that the values written
        // earlier survived along with the marker.
        const int fill = fillIntact(box.priorityDb());
        const bool fieldsOk =
            f["is_perform_restore"].toString() == "0" && f["is_switch"].toString() == "0";
        // The marker is read twice, through the plug-in and from the file in the live folder.
        // Together they show that the store served the right database and left it in place.
        const bool dataOk =
            r.json["marker"].toString() == "live" &&
            rawRead(box.priorityDb(), "maintable", "marker").value_or("") == "live" && fill == 2000;
        addRow("fault: probe write fails", "second process holds the write transaction",
               QStringLiteral("probe failed %1 (is_write_db_ok=%2); is_perform_restore=%3, "
                              "is_switch=%4; marker read \"%5\", %6 of 2000 values intact, in %7; "
                              "%8 folders deleted%9")
                   .arg(f["is_write_db_ok"].toString().toInt() >= 1 ? "yes" : "NO")
                   .arg(f["is_write_db_ok"].toString(), f["is_perform_restore"].toString(),
                        f["is_switch"].toString(), r.json["marker"].toString())
                   .arg(fill)
                   .arg(r.json["dbPath"].toString() == box.priorityDb() ? "the live folder"
                                                                        : "ANOTHER folder")
                   .arg(deleted.size())
                   .arg(deleted.isEmpty() ? QString() : " (" + deleted.join(", ") + ")"),
               "the probe did not fail, is_perform_restore or is_switch is not \"0\", the "
               "marker or a value written before is not read back from the live folder, or a "
               "folder is gone",
               r.exitCode == 0 && f["is_write_db_ok"].toString().toInt() >= 1 && fieldsOk &&
                   dataOk && r.json["dbPath"].toString() == box.priorityDb() && deleted.isEmpty());
    }
    {  // the map full past 224 MiB
        // 80 values of 4 MiB are 320 MiB, well above the 224 MiB map, so refusals come before the
        // attempts run out.
        Sandbox box;
        const ChildResult r = runChild(box, "fill", {"4096", "80"}, 300000);
        const QJsonObject j = r.json;
        addRow("fault: map full", "4 MiB values until the 224 MiB map is full",
               QStringLiteral("%1 written, %2 refused, %3 readable, later small write %4")
                   .arg(j["ok"].toInt())
                   .arg(j["refused"].toInt())
                   .arg(j["readable"].toInt())
                   .arg(j["smallWrite"].toBool() ? "ok" : "failed"),
               "nothing is refused, a written value cannot be read back, or a small write fails "
               "afterwards",
               r.exitCode == 0 && j["refused"].toInt() > 0 &&
                   j["readable"].toInt() == j["ok"].toInt() && j["smallWrite"].toBool());
    }
    {  // the disk full: a small tmpfs under the database root
        Sandbox box;
        // The mount point has to exist before the mount.
        QDir().mkpath(box.tarselHome());
        // Mounting needs privileges. Where it is not allowed the case is reported as skipped and
        // counts as held, so the suite can still pass on such a machine.
        if (::mount("kcc-full", QFile::encodeName(box.tarselHome()).constData(), "tmpfs", 0,
                    "size=4m") != 0) {
            addRow("fault: disk full", "4 MiB tmpfs",
                   "skipped: this machine does not allow mounting",
                   "mounting works and the run below fails", true);
        } else {
            // 40 values of 256 KiB are 10 MiB for a file system of 4 MiB. It is unmounted after
            // the row is made; MNT_DETACH works even if something still uses it, and the sandbox
            // goes away afterwards.
            const ChildResult r = runChild(box, "fill", {"256", "40"}, 300000);
            const QJsonObject j = r.json;
            addRow("fault: disk full", "256 KiB values into a 4 MiB tmpfs",
                   QStringLiteral("%1 written, %2 refused, %3 readable, no crash")
                       .arg(j["ok"].toInt())
                       .arg(j["refused"].toInt())
                       .arg(j["readable"].toInt()),
                   "the process crashes or a written value cannot be read back",
                   r.exitCode == 0 && !r.crashed && j["readable"].toInt() == j["ok"].toInt());
            ::umount2(QFile::encodeName(box.tarselHome()).constData(), MNT_DETACH);
        }
    }
    {  // the worker does not end in time
        Sandbox box;
        box.writeSetting("vtlkitlog", true);
        const ChildResult r = runChild(box, "slowuninit", {}, 60000);
        // Read from the file after the child has ended, so a value held in memory cannot count.
        const bool kept = rawRead(box.priorityDb(), "maintable", "queued").value_or("") == "kept";
        // The longest the shutdown may take: the time to drain plus the time to cancel. The
        // constants come from the class itself, so the test follows when they change.
        const int bound = KOutputDistributorManage::drainMs + KOutputDistributorManage::cancelMs;
        const int ms = r.json["uninitMs"].toInt();
        // Staying under the bound is not enough. The worker has to end by itself, the failure must
        // be reported and the queued write must be in the file.
        addRow("fault: worker does not end",
               "uninit during a long whole-table request (busy host code)",
               QStringLiteral("uninit %1 ms (bound %2), cut off %3, request reported failed %4, "
                              "queued write kept %5, database sound %6, exit clean %7")
                   .arg(ms)
                   .arg(bound)
                   .arg(r.json["terminated"].toBool() ? "yes" : "no",
                        r.json["reported"].toBool() ? "yes" : "no", kept ? "yes" : "no",
                        mdbxCheck(box.priorityDb()) ? "yes" : "no",
                        r.exitCode == 0 && !r.crashed ? "yes" : "no"),
               "uninit overruns its bound, the worker is cut off, the request goes unreported, "
               "the queued write is lost or the process does not exit cleanly",
               r.exitCode == 0 && !r.crashed && !r.json["terminated"].toBool() &&
                   r.json["reported"].toBool() && kept && ms < bound);
    }
}

// --- 6. security -------------------------------------------------------------------

void sectionSecurity()
{
    // A normal run with logging on is inspected first: the modes of what it created, leftover
    // files and its output. Two prepared sandboxes then test folders that do not belong to the
    // user.
    Sandbox box;
    box.writeSetting("vtlkitlog", true);
    box.writeSetting("backuptime", 0);
    const ChildResult r = runChild(box, "recovered");
    int writable = 0, files = 0;
    QStringList strays;
    for (const QString& top :
         {box.tarselHome(), box.officeHome(), box.tmp(), box.root() + "/runtime"}) {
        QDirIterator it(top, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            struct stat st;
            // lstat looks at a link itself and does not follow it. On Linux links show as writable
            // by everyone, so a link made by the store would count. An entry that has vanished
            // meanwhile is skipped.
            if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
                continue;
            ++files;
            if (st.st_mode & S_IWOTH)
                ++writable;
            // Expected regular files are the data file, the lock file and names with the given
            // prefix. Other regular files are listed as strays; folders and sockets are not.
            const QString name = it.fileName();
            if (S_ISREG(st.st_mode) && name != "mdbx.dat" && name != "mdbx.lck" &&
                !name.startsWith("__#_VTLKIT"))
                strays << path;
        }
    }
    addRow("security: file modes",
           QStringLiteral("%1 files and folders the store created").arg(files),
           QStringLiteral("%1 writable by other users").arg(writable),
           "a file or folder the store created is writable by other users",
           r.exitCode == 0 && writable == 0);
    // One newline at most on standard output means the child's result line and nothing more, and
    // standard error has to be empty, so the log must not leak into the host's output.
    addRow("security: logs", "a run with logging on",
           QStringLiteral("%1 stray files; standard output %2")
               .arg(strays.size())
               .arg(r.out.count('\n') <= 1 ? "holds only the result" : "holds more"),
           "a stray file is left, or standard output or error holds more than the result",
           strays.isEmpty() && r.out.count('\n') <= 1 && r.err.isEmpty());

    // Prepares a backup folder owned by another user before the store starts. The store must leave
    // it empty.
    Sandbox foreign;
    QDir().mkpath(foreign.tmp() + "/vtlkitbak");
    // Giving a folder away needs privileges. If it fails, this half is shown as not tried and does
    // not fail the row.
    const bool chowned =
        ::chown(QFile::encodeName(foreign.tmp() + "/vtlkitbak").constData(), 65534, 65534) == 0;
    Sandbox linked;
    QDir().mkpath(linked.root() + "/elsewhere");
    QFile::link(linked.root() + "/elsewhere", linked.tmp() + "/vtlkitbak");
    // The existing folder is removed first because QFile::link() does not replace something that
    // already has the name.
    QDir(linked.root() + "/runtime").removeRecursively();
    QFile::link(linked.root() + "/elsewhere", linked.root() + "/runtime");
    runChild(linked, "recovered");
    // Both links lead to this one folder, so a single file or folder in it shows that one of them
    // was followed.
    const bool nothingFollowed = QDir(linked.root() + "/elsewhere")
                                     .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                                     .isEmpty();
    // Stays true when the ownership could not be changed, so that the verdict then rests on the
    // symlinks.
    bool foreignRefused = true;
    if (chowned) {
        runChild(foreign, "recovered");
        foreignRefused = QDir(foreign.tmp() + "/vtlkitbak")
                             .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                             .isEmpty();
    }
    addRow("security: shared folders", "temporary root and token folder: symlink, another user's",
           QStringLiteral("symlinks followed: %1; another user's root used: %2")
               .arg(nothingFollowed ? "no" : "YES",
                    chowned ? (foreignRefused ? "no" : "YES") : "not tried (no chown)"),
           "a symlink is followed or another user's folder is used",
           nothingFollowed && foreignRefused);
}

// --- 5. fuzzing ----------------------------------------------------------------------

// Fuzzing starts from the checked-in corpus (tests/fuzz/corpus/TARGET).
// Bounded runs (runs > 0) use a fixed seed and a fixed number of inputs;
// runs == 0 fuzzes for `seconds`. New inputs go to a scratch folder; an
// input that crashes a target is kept under `artifacts` and printed.
struct FuzzPlan {
    QString dir;        // the fuzz targets
    QString corpus;     // tests/fuzz/corpus
    QString artifacts;  // where crashing inputs are kept
    // In a bounded run this is still the upper limit of the time, so a large `runs` may need a
    // larger value here.
    int seconds = 120;
    qint64 runs = 0;
    quint32 seed = 1;
};

void sectionFuzz(const FuzzPlan& plan)
{
    // The process is created in the first loop and deleted in the second. The scratch folder
    // removes itself when the array goes out of scope, so inputs worth keeping must be in the
    // artifacts folder.
    struct Target {
        const char* name;
        const char* what;
        QProcess* process = nullptr;
        QTemporaryDir scratch;
    } targets[] = {{"fuzz_handler", "the handler's eighteen operations", nullptr, {}},
                   {"fuzz_import", "kcc's JSON import", nullptr, {}}};
    // Created up front, as the fuzzers need the folder to be there when they save a crashing
    // input.
    QDir().mkpath(plan.artifacts);
    const QString bound = plan.runs > 0 ? QStringLiteral("%1 inputs").arg(plan.runs)
                                        : QStringLiteral("%1 s").arg(plan.seconds);
    // Started in one loop and awaited in the next, so both targets run at the same time and the
    // section takes about as long as one.
    for (Target& t : targets) {
        t.process = new QProcess;
        // libFuzzer's statistics and the sanitizers' reports go to standard error, so the channels
        // are merged and the text is searched as one.
        t.process->setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (QByteArray(t.name) == "fuzz_import") {
            // Full stacks, so that the suppression of Qt's own JSON leak
            // (tests/lsan.supp) finds our frame above Qt's.
            env.insert("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0");
            env.insert("LSAN_OPTIONS", "suppressions=" + plan.corpus + "/../../lsan.supp");
        } else {
            env.insert("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0");
        }
        env.insert("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1");
        t.process->setProcessEnvironment(env);
        // Whatever a target writes by relative path ends up in its scratch folder.
        t.process->setWorkingDirectory(t.scratch.path());
        // The artifact prefix ends in the target's name and a dash, so inputs of the two targets
        // can share a folder and still be told apart.
        QStringList args{QStringLiteral("-seed=%1").arg(plan.seed), "-rss_limit_mb=4096",
                         "-print_final_stats=1",
                         QStringLiteral("-artifact_prefix=%1/%2-").arg(plan.artifacts, t.name)};
        // A bounded run still stops at the time limit on a slow machine.
        args << QStringLiteral("-max_total_time=%1").arg(plan.seconds);
        if (plan.runs > 0)
            args << QStringLiteral("-runs=%1").arg(plan.runs);
        // libFuzzer writes new inputs to the first folder it is given and reads the others. The
        // scratch folder must come first, or the checked-in corpus would grow with every run.
        args << t.scratch.path() << plan.corpus + "/" + t.name;
        fprintf(stderr, "fuzz: %s %s\n", t.name, qPrintable(args.join(' ')));
        t.process->start(plan.dir + "/" + t.name, args);
    }
    for (Target& t : targets) {
        // Three minutes beyond the time limit, for reading the corpus at the start and the leak
        // check at the end.
        t.process->waitForFinished((plan.seconds + 180) * 1000);
        const QString out = QString::fromUtf8(t.process->readAll());
        qint64 runs = 0;
        // From "stat::number_of_executed_units: 5000" the part after the last colon is taken,
        // giving 5000. Without the line the count stays 0 and the row fails, which catches a
        // target that could not start.
        for (const QString& line : out.split('\n'))
            if (line.startsWith("stat::number_of_executed_units:"))
                runs = line.section(':', -1).trimmed().toLongLong();
        // Looked for first, because a leak also ends the process with an error code and would
        // otherwise be counted as a crash.
        const bool leak = out.contains("ERROR: LeakSanitizer");
        const bool crash =
            !leak && (t.process->exitCode() != 0 || out.contains("ERROR: AddressSanitizer") ||
                      out.contains("runtime error"));
        QStringList kept;
        for (const QString& line : out.split('\n'))
            if (line.contains("Test unit written to "))
                kept << line.section("Test unit written to ", 1).trimmed();
        // The last 6000 characters are printed, since the report and the saved file's name come at
        // the end of the output.
        if (leak || crash)
            fprintf(stderr, "%s\nfuzz: the input is kept as %s; add it to tests/fuzz/corpus/%s/\n",
                    qPrintable(out.right(6000)), qPrintable(kept.join(", ")), t.name);
        addRow(QStringLiteral("fuzz: %1").arg(t.name),
               QStringLiteral("%1, seed %2, %3 under ASan+UBSan, from the corpus")
                   .arg(t.what)
                   .arg(plan.seed)
                   .arg(bound),
               QStringLiteral("%1 executions, %2 crashes, %3 leaks")
                   .arg(runs)
                   .arg(crash ? 1 : 0)
                   .arg(leak ? 1 : 0),
               "an input crashes the target or leaks, or nothing was executed",
               runs > 0 && !crash && !leak);
        // Deleting a QProcess that is still running kills it, so a target that overran the wait
        // does not outlive the section.
        delete t.process;
    }
}

}  // namespace

// Exit code 0 means every row held. The sections run one after another, each adding its rows, and
// the table is printed at the end.
int main(int argc, char** argv)
{
    // The suite starts its own binary again for the children. A result of 0 or more means this
    // process was such a child and is done; it must be settled before the options are read.
    const int childResult = kcctest::childMain(argc, argv);
    if (childResult >= 0)
        return childResult;
    // Static, so it lasts until the process ends. It is applied before the application object is
    // created and before a section runs, so the parent itself works inside the sandbox too.
    static Sandbox processBox;
    processBox.applyToThisProcess();
    QCoreApplication app(argc, argv);
    int kills = 30, seconds = 20;
    FuzzPlan fuzz;
    crashimages::Plan images;
    // Between 1 and 4 at once: a machine with 16 threads uses 4, one with 2 uses 2.
    images.jobs = std::max(1, std::min(4, QThread::idealThreadCount()));
    QStringList only;
    // An option takes the following argument as its value. Unknown options and a last option
    // without a value are passed over, leaving the defaults.
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a == "--kills" && i + 1 < argc)
            kills = atoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = atoi(argv[++i]);
        else if (a == "--fuzz-dir" && i + 1 < argc)
            fuzz.dir = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--fuzz-corpus" && i + 1 < argc)
            fuzz.corpus = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--fuzz-artifacts" && i + 1 < argc)
            fuzz.artifacts = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--fuzz-seconds" && i + 1 < argc)
            fuzz.seconds = atoi(argv[++i]);
        else if (a == "--fuzz-runs" && i + 1 < argc)
            fuzz.runs = atoll(argv[++i]);
        else if (a == "--fuzz-seed" && i + 1 < argc)
            fuzz.seed = quint32(strtoul(argv[++i], nullptr, 10));
        else if (a == "--images" && i + 1 < argc)
            images.images = atoi(argv[++i]);
        else if (a == "--crash-seed" && i + 1 < argc)
            images.seed = quint32(strtoul(argv[++i], nullptr, 10));
        else if (a == "--crash-keep" && i + 1 < argc)
            images.keepDir = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--crash-shim" && i + 1 < argc)
            images.shim = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            only = QString(argv[++i]).split(',');
    }
    // Without --only everything is wanted. With "crash,faults" just those two sections run,
    // matched by exact name.
    auto want = [&](const char* s) { return only.isEmpty() || only.contains(s); };
    QElapsedTimer t;
    t.start();
    if (want("crash"))
        sectionCrash(kills);
    // Needs the path given with --crash-shim. Without it the section is left out and adds no row.
    if (want("images") && !images.shim.isEmpty()) {
        fprintf(stderr, "crash images: seed %u, %d images, %d at once\n", images.seed,
                images.images, images.jobs);
        // The crash image code has a row type of its own, so its rows are copied field by field
        // into the shared table.
        for (const crashimages::Row& r : crashimages::run(images))
            addRow(r.section, r.tried, r.held, r.failsWhen, r.ok);
    }
    if (want("processes")) {
        sectionLoad(seconds);
        sectionProcesses(seconds);
    }
    if (want("corruption"))
        sectionCorruption();
    if (want("faults"))
        sectionFaults();
    if (want("security"))
        sectionSecurity();
    // Runs only when --fuzz-dir names the folder with the built targets.
    if (want("fuzz") && !fuzz.dir.isEmpty())
        sectionFuzz(fuzz);

    int failed = 0;
    // The table goes to standard output and the progress to standard error, so the table can be
    // saved on its own.
    printf("%-28s | %-60s | %s\n", "what", "tried", "what held");
    for (const Row& r : qAsConst(g_rows)) {
        printf("%-28s | %-60s | %s%s\n", qPrintable(r.section), qPrintable(r.tried),
               r.ok ? "" : "FAILED: ", qPrintable(r.held));
        printf("%-28s   fails when: %s\n", "", qPrintable(r.failsWhen));
        failed += r.ok ? 0 : 1;
    }
    // Skipped cases were added as held and are part of the passed count.
    printf("reliability: %d passed, %d failed (%.0f s)\n", int(g_rows.size()) - failed, failed,
           t.elapsed() / 1000.0);
    return failed ? 1 : 0;
}
