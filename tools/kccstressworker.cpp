// One stress worker process: a mixed load for --seconds, then it lists what
// the store acknowledged (--ack) and prints a JSON summary line.
#include "kcccommands.h"
#include "kccstresshist.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

namespace {

// Puts a random mix of reads, queued writes, write-throughs and whole-table overwrites on the
// store from several threads, then records what the store accepted. The load threads issue
// requests and keep their own histograms and refusal counts; onAck receives the answers to
// write-throughs and overwrites and files them in globals. g_pending links the two sides: it
// limits the requests in flight and tells the final drain when to end. The order at the end
// matters: join the threads, drain, write the acknowledgement list, close the store, print the
// summary.
qint64 nowNs()
{
    // The steady clock never runs backwards, so a change of the system time cannot distort a
    // latency. Only differences between two readings have a meaning.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Callbacks run on this (the init) thread or on the store's worker thread.
std::mutex g_mutex;
QList<QByteArray> g_acked;  // "TABLE\tKEY\tVALUE"
int g_lastOverwrite = -1;   // the number of the last acknowledged overwrite
KccHistogram g_through[2];  // write_through, overwrite_through
// Requests with a callback still to come. A write-through waiting for its retry timer stays
// counted, so the drain waits for it too.
std::atomic<int> g_pending{0};
std::atomic<int> g_busy{0};
std::atomic<int> g_refusedCallbacks{0};
std::atomic<int> g_flushes{0};
orx::kcc::IConfigHandler* g_handler = nullptr;  // for retries, on the init thread
int g_id = 0;

// Answers both kinds of callback request, told apart by "kind" in the user data. A refused flush
// is sent again with the same key, value and t0, so its measured latency includes every wait.
// After 100 retries, or at once for a refused overwrite, the refusal is final and counted.
void onAck(bool ok, const QString& key, const QVariant& value, const QVariantMap& userData)
{
    const bool flush = userData.value("kind").toString() == QLatin1String("flush");
    const int retry = userData.value("retry").toInt();
    if (!ok && flush && retry < 100 && g_handler) {
        // Another process held the write lock: a host tries again a little
        // later (write starts never wait inside the store).
        ++g_busy;
        QVariantMap again = userData;
        again.insert("retry", retry + 1);
        // The delay grows by 1 ms per try: 1 ms after the first refusal, 2 ms after the second,
        // 100 ms before the last, about 5 s in all. The callback is onAck again, so the chain
        // continues from there.
        QTimer::singleShot(1 + retry, [key, value, again] {
            orx::kcc::FlushOptions f;
            f.callback = &onAck;
            f.valueOptions.subDbName = QStringLiteral("stress");
            f.userData = again;
            if (!g_handler || !g_handler->flushWrite(key, value, f)) {
                ++g_refusedCallbacks;
                --g_pending;
            }
        });
        return;
    }
    {
        std::lock_guard<std::mutex> l(g_mutex);
        if (!ok) {
            ++g_refusedCallbacks;
        } else if (flush) {
            ++g_flushes;
            g_through[0].add(nowNs() - userData.value("t0").toLongLong());
            g_acked << "stress\t" + key.toUtf8() + '\t' + value.toString().toUtf8();
        } else {
            g_through[1].add(nowNs() - userData.value("t0").toLongLong());
            // Whole-table requests run and call back in order on the store's
            // worker thread: the last acknowledged one is what the file holds.
            g_lastOverwrite = userData.value("n").toInt();
        }
    }
    // Comes after the result is recorded: when the drain sees zero, every answer is already in
    // g_acked, g_lastOverwrite and g_through.
    --g_pending;
}

}  // namespace

int kccStressWorker(KccSession& s)
{
    // The worker ends with its parent, however the parent ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int seconds = s.args.number(Opt::Seconds, 5);
    const int threadCount = s.args.number(Opt::Threads, 2);
    g_id = s.args.number(Opt::Id, 0);
    if (const int rc = s.start())
        return rc;
    orx::kcc::IConfigHandler* h = s.host.handler();
    orx::kcc::ValueOptions vo;
    vo.subDbName = QStringLiteral("stress");
    QJsonObject summary{{"id", g_id}, {"folder", s.folder}};
    // Without a database the store refuses everything: a worker would only
    // collect refusals.
    if (!s.hasDatabase) {
        summary.insert("opened", false);
        s.stop();
        printf("%s\n", QJsonDocument(summary).toJson(QJsonDocument::Compact).constData());
        return kccFail(kExitFailed,
                       QStringLiteral("worker %1: the store opened no database").arg(g_id));
    }
    g_handler = h;
    std::atomic<bool> stop{false};
    // One flat array, indexed by thread * kStressCalls + kind: thread 1, kind 3 is element 8. Each
    // thread writes only its own elements, so no lock is needed, and they are read after the join.
    std::vector<KccHistogram> hist(size_t(threadCount) * kStressCalls);
    auto refused = std::vector<std::array<int, kStressCalls>>(size_t(threadCount));
    auto queued =
        std::vector<QMap<QString, int>>(size_t(threadCount));  // last queued value per key
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        refused[size_t(t)].fill(0);
        threads.emplace_back([&, t] {
            std::mt19937 rng(unsigned(g_id * 1000 + t));
            int n = 0;
            while (!stop.load()) {
                const int op = int(rng() % 100);
                // Shares of the load: 40% cached reads, 15% uncached reads, 25% queued writes, 18%
                // write-throughs and 2% overwrites. For example, 97 is a write-through and 98 an
                // overwrite.
                int kind = op < 40 ? 0 : op < 55 ? 1 : op < 80 ? 2 : op < 98 ? 3 : 4;
                // A bounded number of write-throughs in flight, as a host
                // that waits for its callbacks keeps.
                if (kind >= 3 && g_pending.load() >= 16 * threadCount)
                    kind = 0;
                const QString key = QStringLiteral("p%1/t%2/k%3").arg(g_id).arg(t).arg(n % 500);
                const qint64 begin = nowNs();
                QVariant v;
                bool accepted = true;
                switch (kind) {
                case 0:
                    h->getValue(key, &v, vo);
                    break;
                case 1:
                    h->flushRead(key, &v, vo);
                    break;
                case 2:
                    accepted = h->setValue(key, QString::number(n), vo);
                    if (accepted)
                        queued[size_t(t)][key] = n;
                    break;
                case 3: {
                    orx::kcc::FlushOptions f;
                    f.callback = &onAck;
                    f.valueOptions = vo;
                    f.userData = {{"kind", "flush"}, {"t0", begin}};
                    // Counted before the call, because the callback may run before flushWrite
                    // returns; counting afterwards could let g_pending drop below zero. A refused
                    // call takes the count back.
                    ++g_pending;
                    accepted = h->flushWrite(QStringLiteral("p%1/t%2/w%3").arg(g_id).arg(t).arg(n),
                                             QString::number(n), f);
                    if (!accepted)
                        --g_pending;
                    break;
                }
                default: {
                    orx::kcc::BatchOptions b;
                    b.subDbName = QStringLiteral("stress_p%1").arg(g_id);
                    b.callback = &onAck;
                    // Shared by all load threads of this process, so each overwrite has its own
                    // number, starting at 1. All 20 items carry it, which lets one number describe
                    // the whole table.
                    static std::atomic<int> counter{0};
                    const int seq = ++counter;
                    b.userData = {{"kind", "overwrite"}, {"t0", begin}, {"n", seq}};
                    QList<orx::kcc::VantorelBatchData> items;
                    for (int i = 0; i < 20; ++i)
                        items.append({QStringLiteral("o%1").arg(i), QString::number(seq), 1});
                    ++g_pending;
                    accepted = h->overwrite(items, b);
                    if (!accepted)
                        --g_pending;
                }
                }
                if (accepted)
                    hist[size_t(t) * kStressCalls + size_t(kind)].add(nowNs() - begin);
                else
                    ++refused[size_t(t)][size_t(kind)];
                ++n;
            }
        });
    }
    // This thread has to keep processing events while the others work: callbacks and retry timers
    // that belong to it run inside processEvents.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < seconds * 1000LL)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    stop = true;
    for (auto& t : threads)
        t.join();
    // Taken after the join, so the time covers the last call of each thread, but not the drain.
    const qint64 loadMs = timer.elapsed();
    QElapsedTimer drain;
    drain.start();
    while (g_pending.load() > 0 && drain.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // A retry timer that fires after this point finds no handler and counts as refused instead of
    // calling the store.
    g_handler = nullptr;

    QByteArray ack;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        for (const QByteArray& line : qAsConst(g_acked))
            ack += line + '\n';
        if (g_lastOverwrite >= 0)
            for (int i = 0; i < 20; ++i)
                ack += QStringLiteral("stress_p%1\to%2\t%3\n")
                           .arg(g_id)
                           .arg(i)
                           .arg(g_lastOverwrite)
                           .toUtf8();
    }
    // Each key belongs to one thread, so that thread's last accepted value is the final one. These
    // values are listed before the store is closed, so the list can be checked against the file
    // only once this process has stopped the store.
    for (const QMap<QString, int>& m : queued)
        for (auto it = m.constBegin(); it != m.constEnd(); ++it)
            ack += "stress\t" + it.key().toUtf8() + '\t' + QByteArray::number(it.value()) + '\n';
    QFile f(s.args.value(Opt::Ack));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(ack) != ack.size())
        return kccFail(kExitFailed, QStringLiteral("cannot write %1").arg(f.fileName()));
    f.close();

    summary.insert("opened", true);
    summary.insert("elapsed_ms", double(loadMs));
    summary.insert("flushes", g_flushes.load());
    summary.insert("busy", g_busy.load());
    summary.insert("refused_callbacks", g_refusedCallbacks.load());
    summary.insert("unanswered", g_pending.load());
    // The first five operations are merged over all threads; the last two come from g_through and
    // have no refused calls of their own, so that count stays 0.
    for (int k = 0; k < kStressOpCount; ++k) {
        KccHistogram merged;
        int refusedCalls = 0;
        if (k < kStressCalls) {
            for (int t = 0; t < threadCount; ++t) {
                merged.merge(hist[size_t(t) * kStressCalls + size_t(k)]);
                refusedCalls += refused[size_t(t)][size_t(k)];
            }
        } else {
            std::lock_guard<std::mutex> l(g_mutex);
            merged = g_through[k - kStressCalls];
        }
        summary.insert(kStressOps[k], merged.toJson());
        summary.insert(QStringLiteral("refused_") + kStressOps[k], refusedCalls);
    }
    // Queued writes reach the file at this close.
    s.stop();
    printf("%s\n", QJsonDocument(summary).toJson(QJsonDocument::Compact).constData());
    return kExitOk;
}
