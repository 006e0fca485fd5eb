#include "kccstress.h"

#include "kcchost.h"

#include <unistd.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

// Latency histogram: 8 buckets per power of two of nanoseconds.
struct Histogram {
    static constexpr int kBuckets = 8 * 40;
    std::vector<quint64> counts = std::vector<quint64>(kBuckets, 0);
    void add(qint64 ns)
    {
        const double l = std::log2(double(std::max<qint64>(ns, 1))) * 8;
        counts[std::min(kBuckets - 1, int(l))] += 1;
    }
    void merge(const Histogram& o)
    {
        for (int i = 0; i < kBuckets; ++i)
            counts[i] += o.counts[i];
    }
    quint64 total() const
    {
        quint64 t = 0;
        for (quint64 c : counts)
            t += c;
        return t;
    }
    double percentileUs(double p) const
    {
        const quint64 n = total();
        if (!n)
            return 0;
        const quint64 want = quint64(std::ceil(p * double(n)));
        quint64 seen = 0;
        for (int i = 0; i < kBuckets; ++i) {
            seen += counts[i];
            if (seen >= want)
                return std::exp2((i + 1) / 8.0) / 1000.0;
        }
        return 0;
    }
    QJsonArray toJson() const
    {
        QJsonArray a;
        for (quint64 c : counts)
            a.append(double(c));
        return a;
    }
    static Histogram fromJson(const QJsonArray& a)
    {
        Histogram h;
        for (int i = 0; i < kBuckets && i < a.size(); ++i)
            h.counts[i] = quint64(a[i].toDouble());
        return h;
    }
};

const char* const kOps[] = {"cached_read", "uncached_read", "queued_write", "flush_write",
                            "overwrite"};
constexpr int kOpCount = 5;

std::mutex g_ackMutex;
std::vector<std::pair<QString, QString>> g_acked;
std::atomic<int> g_pendingCallbacks{0};
std::atomic<int> g_busy{0};
std::atomic<int> g_flushes{0};
orx::kcc::IConfigHandler* g_handler = nullptr;  // the worker's handler, for retries

void onAck(bool ok, const QString& key, const QVariant& value, const QVariantMap& userData)
{
    const int retry = userData.value("retry").toInt();
    if (!ok && userData.value("kind").toString() == "flush" && retry < 100 && g_handler) {
        // Another process held the write lock: the host tries again a
        // little later (write starts never wait inside the store).
        ++g_busy;
        QTimer::singleShot(1 + retry, [key, value, retry] {
            if (!g_handler) {
                --g_pendingCallbacks;
                return;
            }
            orx::kcc::FlushOptions f;
            f.callback = &onAck;
            f.valueOptions.subDbName = QStringLiteral("stress");
            f.userData = {{"kind", "flush"}, {"retry", retry + 1}};
            g_handler->flushWrite(key, value, f);
        });
        return;
    }
    if (ok) {
        ++g_flushes;
        if (!key.isEmpty()) {
            std::lock_guard<std::mutex> l(g_ackMutex);
            g_acked.emplace_back(key, value.toString());
        }
    }
    --g_pendingCallbacks;
}

}  // namespace

int runStressWorker(KccHost& host, const StressOptions& o)
{
    orx::kcc::IConfigHandler* h = host.handler();
    g_handler = h;
    std::atomic<bool> stop{false};
    std::vector<Histogram> hist(size_t(o.threads) * kOpCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(unsigned(o.id * 1000 + t));
            orx::kcc::ValueOptions vo;
            vo.subDbName = QStringLiteral("stress");
            int n = 0;
            while (!stop.load()) {
                const int op = int(rng() % 100);
                int kind = op < 40 ? 0 : op < 55 ? 1 : op < 80 ? 2 : op < 98 ? 3 : 4;
                // Keep a bounded number of write-throughs in flight, as a
                // host waiting for its callbacks would.
                if (kind >= 3 && g_pendingCallbacks.load() >= 16 * o.threads)
                    kind = 0;
                const QString key = QStringLiteral("p%1/t%2/k%3").arg(o.id).arg(t).arg(n % 500);
                const auto begin = std::chrono::steady_clock::now();
                QVariant v;
                switch (kind) {
                case 0:
                    h->getValue(key, &v, vo);
                    break;
                case 1:
                    h->flushRead(key, &v, vo);
                    break;
                case 2:
                    h->setValue(key, n, vo);
                    break;
                case 3: {
                    orx::kcc::FlushOptions f;
                    f.callback = &onAck;
                    f.valueOptions = vo;
                    f.userData = {{"kind", "flush"}};
                    ++g_pendingCallbacks;
                    h->flushWrite(QStringLiteral("p%1/t%2/w%3").arg(o.id).arg(t).arg(n), n, f);
                    break;
                }
                default: {
                    QList<orx::kcc::VantorelBatchData> items;
                    for (int i = 0; i < 20; ++i)
                        items.append({QStringLiteral("o%1").arg(i), n, 1});
                    orx::kcc::BatchOptions b;
                    b.subDbName = QStringLiteral("stress_p%1").arg(o.id);
                    b.callback = &onAck;
                    b.userData = {{"kind", "overwrite"}};
                    ++g_pendingCallbacks;
                    h->overwrite(items, b);
                }
                }
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - begin)
                                    .count();
                hist[size_t(t) * kOpCount + size_t(kind)].add(ns);
                ++n;
            }
        });
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < o.seconds * 1000LL)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    stop = true;
    for (auto& t : threads)
        t.join();
    const qint64 loadMs = timer.elapsed();
    QElapsedTimer drain;
    drain.start();
    while (g_pendingCallbacks.load() > 0 && drain.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    QFile ack(o.ackFile);
    if (ack.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::lock_guard<std::mutex> l(g_ackMutex);
        for (const auto& kv : g_acked)
            ack.write((kv.first + '\t' + kv.second + '\n').toUtf8());
    }
    QJsonObject summary{{"elapsed_ms", double(loadMs)},
                        {"flushes", g_flushes.load()},
                        {"busy", g_busy.load()},
                        {"unanswered", g_pendingCallbacks.load()}};
    for (int k = 0; k < kOpCount; ++k) {
        Histogram merged;
        for (int t = 0; t < o.threads; ++t)
            merged.merge(hist[size_t(t) * kOpCount + size_t(k)]);
        summary.insert(kOps[k], merged.toJson());
    }
    g_handler = nullptr;
    host.stop();
    printf("%s\n", QJsonDocument(summary).toJson(QJsonDocument::Compact).constData());
    return 0;
}

int verifyAcknowledged(KccHost& host, const QStringList& ackFiles, int* checked)
{
    int missing = 0;
    *checked = 0;
    orx::kcc::ValueOptions vo;
    vo.subDbName = QStringLiteral("stress");
    for (const QString& file : ackFiles) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        while (!f.atEnd()) {
            const QStringList kv = QString::fromUtf8(f.readLine()).trimmed().split('\t');
            if (kv.size() != 2)
                continue;
            ++*checked;
            QVariant v;
            if (!host.handler()->flushRead(kv[0], &v, vo) || v.toString() != kv[1]) {
                ++missing;
                fprintf(stderr, "kcc: acknowledged value missing: %s=%s\n", qPrintable(kv[0]),
                        qPrintable(kv[1]));
            }
        }
    }
    return missing;
}

int runStress(const StressOptions& o)
{
    QTemporaryDir work;
    QList<QProcess*> procs;
    QStringList ackFiles;
    for (int i = 0; i < o.procs; ++i) {
        auto* p = new QProcess;
        p->setProcessChannelMode(QProcess::SeparateChannels);
        const QString ack = work.path() + QStringLiteral("/ack%1").arg(i);
        ackFiles << ack;
        p->start(o.self,
                 o.passOn + QStringList{"stress-worker", "--id", QString::number(i), "--threads",
                                        QString::number(o.threads), "--seconds",
                                        QString::number(o.seconds), "--ack", ack});
        procs << p;
    }
    const bool tty = isatty(STDERR_FILENO);
    QElapsedTimer timer;
    timer.start();
    const qint64 bound = (o.seconds + 60) * 1000LL;
    bool allDone = false;
    while (!allDone && timer.elapsed() < bound) {
        allDone = true;
        for (QProcess* p : procs)
            allDone = p->waitForFinished(0) || p->state() == QProcess::NotRunning ? allDone : false;
        if (tty) {
            const int width = 30;
            const int filled = int(
                std::min<qint64>(width, timer.elapsed() * width / std::max(1, o.seconds * 1000)));
            fprintf(stderr, "\r[%s%s] %3llds", QByteArray(filled, '#').constData(),
                    QByteArray(width - filled, ' ').constData(),
                    static_cast<long long>(timer.elapsed() / 1000));
        }
        QThread::msleep(100);
    }
    if (tty)
        fprintf(stderr, "\r%50s\r", "");
    Histogram hist[kOpCount];
    int flushes = 0, busy = 0, unanswered = 0, failedProcs = 0;
    double elapsed = 0;
    for (QProcess* p : procs) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished();
            ++failedProcs;
            continue;
        }
        if (p->exitStatus() != QProcess::NormalExit || p->exitCode() != 0) {
            ++failedProcs;
            fprintf(stderr, "%s", p->readAllStandardError().constData());
        }
        const QList<QByteArray> lines = p->readAllStandardOutput().split('\n');
        for (const QByteArray& line : lines) {
            const QJsonObject j = QJsonDocument::fromJson(line).object();
            if (j.isEmpty())
                continue;
            for (int k = 0; k < kOpCount; ++k)
                hist[k].merge(Histogram::fromJson(j[kOps[k]].toArray()));
            flushes += j["flushes"].toInt();
            busy += j["busy"].toInt();
            unanswered += j["unanswered"].toInt();
            elapsed = std::max(elapsed, j["elapsed_ms"].toDouble());
        }
        delete p;
    }

    KccHost verifier;
    QString error;
    int checked = 0, missing = 0;
    if (verifier.load(o.plugin, &error) && verifier.start(false))
        missing = verifyAcknowledged(verifier, ackFiles, &checked);
    else
        missing = -1;
    verifier.stop();

    QTextStream out(stdout);
    const double seconds = std::max(elapsed / 1000.0, 0.001);
    if (o.json) {
        QJsonObject j{{"processes", o.procs}, {"threads", o.threads},
                      {"seconds", seconds},   {"flushes", flushes},
                      {"busy_retries", busy}, {"checked", checked},
                      {"missing", missing},   {"failed_processes", failedProcs}};
        for (int k = 0; k < kOpCount; ++k)
            j.insert(kOps[k], QJsonObject{{"ops", double(hist[k].total())},
                                          {"per_second", double(hist[k].total()) / seconds},
                                          {"p50_us", hist[k].percentileUs(0.5)},
                                          {"p99_us", hist[k].percentileUs(0.99)}});
        out << QJsonDocument(j).toJson(QJsonDocument::Compact) << "\n";
    } else {
        out << QString("%1 processes x %2 threads, %3 s\n")
                   .arg(o.procs)
                   .arg(o.threads)
                   .arg(seconds, 0, 'f', 1);
        out << QString("%1 %2 %3 %4 %5\n")
                   .arg("operation", -16)
                   .arg("ops", 10)
                   .arg("ops/s", 12)
                   .arg("p50 us", 10)
                   .arg("p99 us", 10);
        for (int k = 0; k < kOpCount; ++k)
            out << QString("%1 %2 %3 %4 %5\n")
                       .arg(kOps[k], -16)
                       .arg(hist[k].total(), 10)
                       .arg(double(hist[k].total()) / seconds, 12, 'f', 0)
                       .arg(hist[k].percentileUs(0.5), 10, 'f', 1)
                       .arg(hist[k].percentileUs(0.99), 10, 'f', 1);
        out << QString("write-through commits %1, busy (retried by the host) %2, unanswered %3\n")
                   .arg(flushes)
                   .arg(busy)
                   .arg(unanswered);
        out << QString("acknowledged values checked %1, missing %2\n").arg(checked).arg(missing);
    }
    out.flush();
    if (missing != 0 || failedProcs)
        return 3;
    return 0;
}
