// Read your own writes: every read path of a process (getValue, flushRead,
// batchRead in both modes) agrees with what the process was told it wrote
// or removed, whether that change is queued, being written or written; the
// file holds the last of them at close. Random histories from several host
// threads are checked for linearizability key by key, and each fault found
// has its own small test.
#include "distributor/kasyncoutputevent.h"
#include "distributor/koutputdistributormanage.h"
#include "host/orxtesting.h"
#include "kcchistory.h"
#include "kcctestsupport.h"
#include "mdb/kdatabase.h"
#include "mdb/kmddb.h"
#include "mdb/kmdenv.h"
#include "platform/kcclock.h"
#include "sdk/kcchandler.h"

#include <gtest/gtest.h>
#include <mdbx.h>
#include <signal.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

using namespace kcctest;
using orx::kcc::BatchOptions;
using orx::kcc::FlushOptions;
using orx::kcc::MultiBatchOptions;
using orx::kcc::ValueOptions;
using orx::kcc::VantorelMultiBatchData;
using Kind = HistoryOp::Kind;
using Effect = HistoryOp::Effect;

namespace {

HistoryOp op(Kind kind, const char* key, std::optional<QString> value, qint64 start, qint64 end,
             Effect effect = Effect::Done)
{
    HistoryOp o;
    o.kind = kind;
    o.key = QString::fromLatin1(key);
    o.value = std::move(value);
    o.start = start;
    o.end = end;
    o.effect = effect;
    return o;
}
HistoryOp write(const char* key, const char* v, qint64 s, qint64 e, Effect effect = Effect::Done)
{
    return op(Kind::Write, key, QString::fromLatin1(v), s, e, effect);
}
HistoryOp read(const char* key, std::optional<QString> v, qint64 s, qint64 e)
{
    return op(Kind::Read, key, std::move(v), s, e);
}
std::optional<QString> none() { return std::nullopt; }
QString str(const char* s) { return QString::fromLatin1(s); }

}  // namespace

// --- the checker itself -----------------------------------------------------

TEST(HistoryChecker, AcceptsWhatSomeOrderExplainsAndRejectsTheRest)
{
    const struct {
        const char* name;
        QVector<HistoryOp> ops;
        bool linearizable;
    } cases[] = {
        {"read after a finished write sees it",
         {write("k", "a", 0, 10), read("k", str("a"), 20, 30)},
         true},
        {"read after a finished write sees the old value",
         {write("k", "a", 0, 10), read("k", none(), 20, 30)},
         false},
        {"read during a write may see either",
         {write("k", "a", 0, 50), read("k", none(), 10, 20), read("k", str("a"), 30, 40)},
         true},
        {"new then old while the write is still running",
         {write("k", "a", 0, 100), read("k", str("a"), 10, 20), read("k", none(), 30, 40)},
         false},
        {"a value nobody wrote", {write("k", "a", 0, 10), read("k", str("b"), 20, 30)}, false},
        {"concurrent writes: the later read fixes their order",
         {write("k", "a", 0, 50), write("k", "b", 0, 50), read("k", str("a"), 60, 70),
          read("k", str("a"), 80, 90)},
         true},
        {"concurrent writes, reads that disagree after both ended",
         {write("k", "a", 0, 50), write("k", "b", 0, 50), read("k", str("a"), 60, 70),
          read("k", str("b"), 80, 90)},
         false},
        {"a removal after a write",
         {write("k", "a", 0, 10), op(Kind::Remove, "k", none(), 20, 30), read("k", none(), 40, 50)},
         true},
        {"a refused write never shows",
         {write("k", "a", 0, 10, Effect::None), read("k", str("a"), 20, 30)},
         false},
        {"an unsettled write may show late",
         {write("k", "a", 0, 10, Effect::Unknown), read("k", none(), 20, 30),
          read("k", str("a"), 40, 50)},
         true},
        {"an unsettled write may never show",
         {write("k", "a", 0, 10, Effect::Unknown), read("k", none(), 20, 30)},
         true},
        {"keys are separate registers",
         {write("k", "a", 0, 10), read("j", none(), 20, 30), read("k", str("a"), 20, 30)},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HistoryVerdict v = checkLinearizable(c.ops);
        EXPECT_EQ(v.ok, c.linearizable) << qPrintable(v.report);
    }
    // The initial value counts as written before everything.
    EXPECT_TRUE(checkLinearizable({read("k", str("v0"), 0, 10)}, {{"k", str("v0")}}).ok);
    EXPECT_FALSE(checkLinearizable({read("k", none(), 0, 10)}, {{"k", str("v0")}}).ok);
}

// --- random histories through the handler -------------------------------------

namespace {

// One host thread's next history: a fixed list of calls.
struct Call {
    enum What {
        Set,
        Remove,
        FlushWrite,
        FlushRemove,
        Get,
        FlushRead,
        BatchRead,
        BatchReadAll,
        WorkerFlush
    };
    What what;
    int key;
};

constexpr int kThreads = 4;
constexpr int kKeys = 3;
constexpr int kCallsPerThread = 6;

std::atomic<int> g_callbacks{0};
std::atomic<int> g_failedCallbacks{0};
void countCallback(bool ok, const QString&, const QVariant&, const QVariantMap&)
{
    g_failedCallbacks += ok ? 0 : 1;
    ++g_callbacks;
}

}  // namespace

KCC_CHILD(histories)
{
    const quint64 seed = args.value(0).toULongLong();
    const int count = args.value(1).toInt();
    QRandomGenerator random(seed);
    KCCHandler* h = startHandler();
    KDataBase* db = h->distributor()->database(0);
    History history;
    QHash<QString, std::optional<QString>> initial;
    const ValueOptions o;
    BatchOptions whole;
    whole.subDbName = QStringLiteral("maintable");

    std::vector<std::vector<Call>> plans(kThreads);
    QStringList keys;
    std::atomic<int> generation{0};
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::atomic<int> accepted{0};  // write-throughs, each with a callback to come

    auto run = [&](int t) {
        int seen = 0;
        while (true) {
            while (generation.load(std::memory_order_acquire) == seen && !stop.load())
                std::this_thread::yield();
            if (stop.load())
                return;
            seen = generation.load(std::memory_order_acquire);
            for (const Call& c : plans[size_t(t)]) {
                const QString& key = keys[c.key];
                HistoryOp rec;
                rec.key = key;
                rec.thread = t;
                QVariant v;
                const QString value = QStringLiteral("t%1-%2").arg(t).arg(written++);
                rec.start = historyClock();
                switch (c.what) {
                case Call::Set:
                case Call::FlushWrite: {
                    const bool through = c.what == Call::FlushWrite;
                    const bool ok =
                        through
                            ? h->flushWrite(key, value, FlushOptions{&countCallback, false, {}, o})
                            : h->setValue(key, value, o);
                    rec.end = historyClock();
                    rec.kind = Kind::Write;
                    rec.value = value;
                    rec.effect = ok ? Effect::Done : Effect::None;
                    rec.call = through ? "flushWrite" : "setValue";
                    accepted += through && ok ? 1 : 0;
                    history.add(rec);
                    break;
                }
                case Call::Remove:
                case Call::FlushRemove: {
                    const bool through = c.what == Call::FlushRemove;
                    const bool ok =
                        through
                            ? h->flushWrite(key, value, FlushOptions{&countCallback, true, {}, o})
                            : h->remove(key, o);
                    rec.end = historyClock();
                    rec.kind = Kind::Remove;
                    rec.effect = ok ? Effect::Done : Effect::None;
                    rec.call = through ? "flushWrite(remove)" : "remove";
                    accepted += through && ok ? 1 : 0;
                    history.add(rec);
                    break;
                }
                case Call::Get:
                case Call::FlushRead: {
                    const bool fresh = c.what == Call::FlushRead;
                    const bool ok = fresh ? h->flushRead(key, &v, o) : h->getValue(key, &v, o);
                    rec.end = historyClock();
                    rec.kind = Kind::Read;
                    if (ok)
                        rec.value = v.toString();
                    rec.call = fresh ? "flushRead" : "getValue";
                    history.add(rec);
                    break;
                }
                case Call::BatchRead:
                case Call::BatchReadAll: {
                    BatchOptions b = whole;
                    b.batchMode = c.what == Call::BatchReadAll ? 1 : 0;
                    const QStringList asked{key, keys[(c.key + 1) % kKeys]};
                    QVariantMap out;
                    const bool ok = h->batchRead(asked, b, &out);
                    rec.end = historyClock();
                    if (!ok)
                        break;  // mode 1: some key has no value; which one is not said
                    for (const QString& k : asked) {
                        HistoryOp r = rec;
                        r.key = k;
                        r.kind = Kind::Read;
                        const QVariant got = out.value(k);
                        if (got.isValid())
                            r.value = got.toString();
                        r.call = QStringLiteral("batchRead/%1").arg(b.batchMode);
                        history.add(r);
                    }
                    break;
                }
                case Call::WorkerFlush:
                    kccHandoffRelease();
                    QMetaObject::invokeMethod(h->distributor()->workerForTesting(),
                                              "onFlushTimeout", Qt::QueuedConnection);
                    break;
                }
            }
            finished.fetch_add(1, std::memory_order_acq_rel);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(run, t);

    // Weights: mostly reads and queued writes; write-through and flushes
    // (the worker's, as its timer runs them) often enough to meet every
    // state of a change.
    const struct {
        Call::What what;
        int weight;
    } mix[] = {{Call::Set, 6},         {Call::Remove, 2},       {Call::FlushWrite, 2},
               {Call::FlushRemove, 1}, {Call::Get, 8},          {Call::FlushRead, 5},
               {Call::BatchRead, 2},   {Call::BatchReadAll, 2}, {Call::WorkerFlush, 2}};
    int total = 0;
    for (const auto& m : mix)
        total += m.weight;
    for (int n = 0; n < count; ++n) {
        // The worker idle (every write-through reported) before this thread
        // writes the next keys' first values: two writers would refuse each
        // other (one write transaction per process).
        while (g_callbacks.load() < accepted.load())
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        keys.clear();
        for (int k = 0; k < kKeys; ++k) {
            const QString key = QStringLiteral("h%1/k%2").arg(n).arg(k);
            keys << key;
            // Some keys start in the file and not in the cache: the first
            // read of them misses while others write.
            if (random.bounded(2)) {
                // An immediate write is refused while the worker writes (one
                // write transaction per process): tried until it is in.
                const QString v0 = QStringLiteral("v0-%1-%2").arg(n).arg(k);
                bool written = false;
                for (int attempt = 0; attempt < 1000 && !written; ++attempt)
                    written = db->setValue(QStringLiteral("maintable"), key, v0, true) ||
                              (QThread::usleep(100), false);
                if (written)
                    initial.insert(key, v0);
            }
        }
        for (auto& plan : plans) {
            plan.clear();
            for (int i = 0; i < kCallsPerThread; ++i) {
                int pick = int(random.bounded(total));
                size_t m = 0;
                while (pick >= mix[m].weight)
                    pick -= mix[m++].weight;
                plan.push_back({mix[m].what, int(random.bounded(kKeys))});
            }
        }
        finished.store(0);
        generation.fetch_add(1, std::memory_order_acq_rel);
        while (finished.load(std::memory_order_acquire) < kThreads)
            QCoreApplication::processEvents(QEventLoop::AllEvents);  // callbacks run here
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    const QString folder = db->dbPath();
    h->uninit();  // every write-through done and reported, every queue written
    result["callbacks"] = g_callbacks.load();
    result["failedWriteThroughs"] = g_failedCallbacks.load();
    deleteCCHandlerCallback();

    // What the file holds at close: a read after everything.
    QVector<HistoryOp> ops = history.ops();
    const QMap<QString, QString> file = rawDump(folder, "maintable");
    qint64 last = 0;
    QSet<QString> touched;
    for (const HistoryOp& op : qAsConst(ops)) {
        last = qMax(last, op.end);
        touched.insert(op.key);
    }
    for (const QString& key : qAsConst(touched)) {
        HistoryOp r;
        r.kind = Kind::Read;
        r.key = key;
        r.start = last + 1;
        r.end = last + 2;
        r.thread = -1;
        r.call = QStringLiteral("the file at close");
        if (file.contains(key))
            r.value = file.value(key);
        ops.append(r);
    }
    int writeThroughs = 0;
    for (const HistoryOp& op : qAsConst(ops))
        writeThroughs += op.call.startsWith("flushWrite") && op.effect == Effect::Done ? 1 : 0;
    const HistoryVerdict verdict = checkLinearizable(ops, initial);
    result["ops"] = int(ops.size());
    result["flushWrites"] = writeThroughs;
    result["ok"] = verdict.ok;
    result["key"] = verdict.key;
    result["report"] = verdict.report;
    return 0;
}

TEST(ReadYourWrites, RandomHistoriesOfSeveralThreadsAreLinearizablePerKey)
{
    // A fixed seed keeps the calls of each history the same from run to
    // run (the interleaving is the machine's); KCC_HISTORY_SEED picks others.
    const QByteArray chosen = qgetenv("KCC_HISTORY_SEED");
    const quint64 seed = chosen.isEmpty() ? 20261223 : chosen.toULongLong();
    const int histories = 1500;
    Sandbox box;
    const ChildResult r =
        runChild(box, "histories", {QString::number(seed), QString::number(histories)}, 120000);
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.json["ok"].toBool()) << "seed " << seed << " (KCC_HISTORY_SEED), key "
                                       << qPrintable(r.json["key"].toString()) << ":\n"
                                       << qPrintable(r.json["report"].toString());
    EXPECT_GT(r.json["ops"].toInt(), histories * kThreads * kCallsPerThread / 2);
    EXPECT_EQ(r.json["callbacks"].toInt(), r.json["flushWrites"].toInt())
        << "every write-through reported";
    // Nothing else writes the file: a failed one (taken back after reads saw
    // it) would be a fault here.
    EXPECT_EQ(r.json["failedWriteThroughs"].toInt(), 0);
}

// --- one test per fault found -------------------------------------------------

namespace {
QString folderOf(KCCHandler* h) { return h->distributor()->database(0)->dbPath(); }

// A host service that holds the first conversion of one kind after arm()
// until release(). Of a stored value: a read that missed the cache waits
// between its database read and its cache fill. Of a key: a request that
// converts its keys on the worker holds the worker there.
class HoldingService : public orx::kcc::IConfigService {
public:
    enum Holds { StoredValue, Key };
    explicit HoldingService(Holds holds = StoredValue) : m_holds(holds) {}
    QString serviceName() const override { return "holding"; }
    int serviceVersion() const override { return 1; }
    void toStorageKey(const QString& key, QString* out, int) override
    {
        holdIf(Key);
        *out = key;
    }
    void toStoredValue(const QVariant& value, QVariant* out, int) override { *out = value; }
    void fromStoredValue(const QVariant& stored, QVariant* out, int) override
    {
        holdIf(StoredValue);
        *out = stored;
    }
    void arm() { m_armed = true; }
    void release() { m_release.release(); }
    QSemaphore entered;

private:
    void holdIf(Holds kind)
    {
        if (kind == m_holds && m_armed.exchange(false)) {
            entered.release();
            m_release.acquire();
        }
    }
    const Holds m_holds;
    std::atomic<bool> m_armed{false};
    QSemaphore m_release;
};
}  // namespace

// setValue, then flushRead: the database read used to miss the queued
// change, and its miss replaced the cached value for good.
KCC_CHILD(flushreadqueued)
{
    KCCHandler* h = startHandler();
    const QString folder = folderOf(h);
    const ValueOptions o;
    QVariant v;
    result["set"] = h->setValue("k", "v1", o);
    result["flushRead"] = h->flushRead("k", &v, o) ? v.toString() : QString("<none>");
    v = QVariant();
    result["getValue"] = h->getValue("k", &v, o) ? v.toString() : QString("<none>");
    deleteCCHandlerCallback();
    result["file"] = QString::fromUtf8(rawRead(folder, "maintable", "k").value_or("<none>"));
    return 0;
}

TEST(ReadYourWrites, FlushReadSeesAQueuedWriteAndLeavesTheCacheRight)
{
    Sandbox box;
    const ChildResult r = runChild(box, "flushreadqueued");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.json["set"].toBool());
    EXPECT_EQ(r.json["flushRead"].toString(), QString("v1"));
    EXPECT_EQ(r.json["getValue"].toString(), QString("v1"));
    EXPECT_EQ(r.json["file"].toString(), QString("v1"));
}

namespace {
// Maps every key to one the file never holds: only the cache can answer.
class ElsewhereService : public PrefixService {
public:
    void toStorageKey(const QString& key, QString* out, int) override { *out = "elsewhere/" + key; }
};
}  // namespace

// A write's cache entry is found by the host's key whatever its stored form:
// the queue hands the stored key's hash on to the cache only for the same
// text (a stored key's hash under the host's key would be an entry no
// lookup finds).
KCC_CHILD(cachedunderhostkey)
{
    KCCHandler* h = startHandler();
    PrefixService prefix;
    ElsewhereService elsewhere;
    QJsonArray found;
    for (orx::kcc::IConfigService* writer :
         {static_cast<orx::kcc::IConfigService*>(&prefix), orx::testing::identityService()}) {
        orx::testing::setService(writer);
        ValueOptions o;
        o.subDbName = writer == &prefix ? "converted" : "asgiven";
        const bool set = h->setValue("k", "v1", o);
        orx::testing::setService(&elsewhere);
        QVariant v;
        found.append(set && h->getValue("k", &v, o) ? v.toString() : QString("<none>"));
    }
    result["found"] = found;
    orx::testing::setService(orx::testing::identityService());
    deleteCCHandlerCallback();
    return 0;
}

TEST(ReadYourWrites, AWritesCacheEntryIsFoundByTheHostsKeyWhateverItsStoredForm)
{
    Sandbox box;
    const ChildResult r = runChild(box, "cachedunderhostkey");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_EQ(QJsonDocument(r.json["found"].toArray()).toJson(QJsonDocument::Compact).toStdString(),
              R"(["v1","v1"])");
}

// Two host keys the host stores as one: "a" is cached from the file, then
// "b" is written. flushRead("a") answers the queued change, and the cache
// takes it, though the entry it replaces came from a read of the file (a
// queued change is newer than any state of the file so far).
KCC_CHILD(queuedreadrefreshes)
{
    PrefixService prefix;
    prefix.colliding = QStringList{"a", "b"};
    orx::testing::setService(&prefix);
    KCCHandler* h = startHandler();
    KDataBase* db = h->distributor()->database(0);
    const ValueOptions o;
    auto shown = [](bool ok, const QVariant& v) { return ok ? v.toString() : QString("<none>"); };
    db->setValue("maintable", "same", "A", true);  // file only
    QVariant v;
    result["get1"] = shown(h->getValue("a", &v, o), v);
    result["set"] = h->setValue("b", "B", o);
    result["flushRead"] = shown(h->flushRead("a", &v, o), v);
    result["get2"] = shown(h->getValue("a", &v, o), v);
    db->flushAll();
    result["get3"] = shown(h->getValue("a", &v, o), v);
    orx::testing::setService(orx::testing::identityService());
    deleteCCHandlerCallback();
    return 0;
}

TEST(ReadYourWrites, AFlushReadOfAQueuedChangeRefreshesTheCache)
{
    Sandbox box;
    const ChildResult r = runChild(box, "queuedreadrefreshes");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_EQ(r.json["get1"].toString(), QString("A"));
    EXPECT_TRUE(r.json["set"].toBool());
    EXPECT_EQ(r.json["flushRead"].toString(), QString("B"));
    EXPECT_EQ(r.json["get2"].toString(), QString("B")) << "older than the flushRead before it";
    EXPECT_EQ(r.json["get3"].toString(), QString("B")) << "the file holds B";
}

// A read that reads nothing (every slot of the reader table taken by other
// readers) remembers no miss: the value read from the file before, and this
// process's own write, are still read once the slots are free. Such a read
// used to cache a miss over both.
KCC_CHILD(readofnothing)
{
    KCCHandler* h = startHandler();
    KDataBase* db = h->distributor()->database(0);
    MDBX_env* env = static_cast<KMdDb*>(db)->envForTesting()->mdbxEnv();
    const ValueOptions o;
    auto shown = [](bool ok, const QVariant& v) { return ok ? v.toString() : QString("<none>"); };
    db->setValue("maintable", "f", "fromfile", true);
    QVariant v;
    result["get1"] = shown(h->getValue("f", &v, o), v);  // cached from the file
    result["set"] = h->setValue("own", "mine", o);
    db->flushAll();
    std::atomic<bool> stop{false};
    std::atomic<int> held{0}, full{0};
    std::vector<std::thread> readers;  // other readers take every slot
    for (int i = 0; i < 3000 && full == 0; ++i) {
        readers.emplace_back([&] {
            MDBX_txn* t = nullptr;
            if (mdbx_txn_begin(env, nullptr, MDBX_TXN_RDONLY, &t) != MDBX_SUCCESS) {
                ++full;
                return;
            }
            ++held;
            while (!stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            mdbx_txn_abort(t);
        });
        waitUntil([&] { return held + full == int(readers.size()); });
    }
    result["full"] = full > 0;
    std::thread([&] {
        QVariant x;
        result["readF"] = h->flushRead("f", &x, o);
        result["readOwn"] = h->flushRead("own", &x, o);
    }).join();
    stop = true;
    for (std::thread& t : readers)
        t.join();
    result["getF"] = shown(h->getValue("f", &v, o), v);
    result["getOwn"] = shown(h->getValue("own", &v, o), v);
    deleteCCHandlerCallback();
    return 0;
}

TEST(ReadYourWrites, AReadThatReadsNothingRemembersNoMiss)
{
    Sandbox box;
    const ChildResult r = runChild(box, "readofnothing");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err.right(2000));
    ASSERT_TRUE(r.json["full"].toBool()) << "the reader table never filled";
    EXPECT_FALSE(r.json["readF"].toBool());
    EXPECT_FALSE(r.json["readOwn"].toBool());
    EXPECT_EQ(r.json["getF"].toString(), QString("fromfile")) << "the file holds it";
    EXPECT_EQ(r.json["getOwn"].toString(), QString("mine")) << "this process wrote it";
}

// A reader misses k and reads "v0" from the file; before it fills the cache,
// k becomes "v1": by this process's setValue ("write"), or in the file alone
// (as another process writes it) and read by a second reader that fills
// first ("read"). The older read's fill must cover neither: it used to
// cover the newer write, and a fill always covered another fill.
KCC_CHILD(stalefill)
{
    const bool write = args.value(0) == "write";
    KCCHandler* h = startHandler();
    KDataBase* db = h->distributor()->database(0);
    const ValueOptions o;
    db->setValue("maintable", "k", "v0", true);  // file only
    HoldingService holding;
    orx::testing::setService(&holding);
    holding.arm();
    QVariant first;
    std::thread reader([&] { h->getValue("k", &first, o); });
    holding.entered.acquire();  // the reader has read "v0" from the file
    QVariant v;
    if (write) {
        result["set"] = h->setValue("k", "v1", o);
    } else {
        result["set"] = db->setValue("maintable", "k", "v1", true);
        result["secondRead"] = h->getValue("k", &v, o) ? v.toString() : QString("<none>");
    }
    holding.release();
    reader.join();
    result["concurrentRead"] = first.toString();
    result["getValue"] = h->getValue("k", &v, o) ? v.toString() : QString("<none>");
    result["flushRead"] = h->flushRead("k", &v, o) ? v.toString() : QString("<none>");
    orx::testing::setService(orx::testing::identityService());
    deleteCCHandlerCallback();
    return 0;
}

TEST(ReadYourWrites, AFillFromAnOlderReadNeverCoversANewerValue)
{
    for (const char* newer : {"write", "read"}) {
        SCOPED_TRACE(newer);
        Sandbox box;
        const ChildResult r = runChild(box, "stalefill", {newer});
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
        EXPECT_TRUE(r.json["set"].toBool());
        if (r.json.contains("secondRead")) {
            EXPECT_EQ(r.json["secondRead"].toString(), QString("v1"));
        }
        EXPECT_EQ(r.json["concurrentRead"].toString(), QString("v0"));  // it overlapped the change
        EXPECT_EQ(r.json["getValue"].toString(), QString("v1"));
        EXPECT_EQ(r.json["flushRead"].toString(), QString("v1"));
    }
}

// Whole-table requests (overwrite, multiOverwrite, dropSubDb) used to leave
// the cache as it was: getValue kept returning what they had replaced or
// removed, and a read that overlapped one could put the old value back.
KCC_CHILD(wholetable)
{
    KCCHandler* h = startHandler();
    KDataBase* db = h->distributor()->database(0);
    const ValueOptions o;
    auto get = [&](const QString& key, const ValueOptions& opts) {
        QVariant v;
        return h->getValue(key, &v, opts) ? v.toString() : QString("<none>");
    };
    auto done = [&](int n) {
        return waitUntil([n] { return completions().size() == n; }) && completions().last().ok;
    };
    db->setValue("maintable", "k", "old", true);
    db->setValue("maintable", "gone", "old", true);
    db->setValue("maintable", "m", "old", true);
    for (const char* key : {"k", "gone", "miss", "m"})
        get(key, o);  // cached, the miss remembered

    BatchOptions b;
    b.emptyFirst = true;
    b.batchMode = 1;
    b.callback = &recordCompletion;
    h->overwrite({{"k", "new", 1}, {"miss", "born", 1}}, b);
    result["overwrite"] = done(1);
    result["k"] = get("k", o);
    result["gone"] = get("gone", o);
    result["miss"] = get("miss", o);

    MultiBatchOptions mb;
    mb.callback = &recordCompletion;
    h->multiOverwrite({VantorelMultiBatchData{{{"m", "new", 1}}, "maintable"}}, mb);
    result["multiOverwrite"] = done(2);
    result["m"] = get("m", o);

    ValueOptions abc;
    abc.scope = 1;
    abc.subDbName = "abc";
    h->setValue("d", "v", abc);
    db->flushAll();
    get("d", abc);
    BatchOptions drop;
    drop.subDbName = "knc_abc";
    drop.callback = &recordCompletion;
    h->dropSubDb(drop);
    result["drop"] = done(3);
    result["d"] = get("d", abc);

    // A read that found "old" in the file before an overwrite committed
    // fills the cache after it.
    db->setValue("maintable", "r", "old", true);
    HoldingService holding;
    orx::testing::setService(&holding);
    holding.arm();
    QVariant first;
    std::thread reader([&] { h->getValue("r", &first, o); });
    holding.entered.acquire();
    BatchOptions ow;
    ow.callback = &recordCompletion;
    h->overwrite({{"r", "new", 1}}, ow);
    result["raced"] = done(4);
    holding.release();
    reader.join();
    result["concurrentRead"] = first.toString();
    result["r"] = get("r", o);
    orx::testing::setService(orx::testing::identityService());
    deleteCCHandlerCallback();
    return 0;
}

TEST(ReadYourWrites, WholeTableRequestsLeaveNoOlderValueInTheCache)
{
    Sandbox box;
    const ChildResult r = runChild(box, "wholetable");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    for (const char* request : {"overwrite", "multiOverwrite", "drop", "raced"})
        EXPECT_TRUE(r.json[request].toBool()) << request;
    const struct {
        const char* key;
        const char* expected;
    } rows[] = {{"k", "new"},    {"gone", "<none>"},        {"miss", "born"}, {"m", "new"},
                {"d", "<none>"}, {"concurrentRead", "old"}, {"r", "new"}};
    for (const auto& row : rows)
        EXPECT_EQ(r.json[row.key].toString(), QString(row.expected)) << row.key;
}

// An empty host key that the host converts to a storage key: setValue and
// remove returned false (the cache refuses it) after queuing the change, so
// the file changed all the same.
KCC_CHILD(emptyhostkey)
{
    PrefixService prefix;
    orx::testing::setService(&prefix);
    KCCHandler* h = startHandler();
    const QString folder = folderOf(h);
    const ValueOptions o;
    h->distributor()->database(0)->setValue("maintable", "p0/", "kept", true);
    result["set"] = h->setValue("", "v", o);
    result["removed"] = h->remove("", o);
    deleteCCHandlerCallback();
    result["file"] = QString::fromUtf8(rawRead(folder, "maintable", "p0/").value_or("<none>"));
    orx::testing::setService(orx::testing::identityService());
    return 0;
}

TEST(ReadYourWrites, AnEmptyHostKeyIsRefusedBeforeAnythingIsQueued)
{
    Sandbox box;
    const ChildResult r = runChild(box, "emptyhostkey");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_FALSE(r.json["set"].toBool());
    EXPECT_FALSE(r.json["removed"].toBool());
    EXPECT_EQ(r.json["file"].toString().toStdString(), "kept");
}

// A whole-table request used to leave the table's queue alone: a change
// queued before the request was written after it, over what its ok callback
// reported (an overwritten key came back, a dropped or emptied table got
// its old records again). It now comes after exactly the changes queued
// before it was made; those queued while it waits for the worker stay.
KCC_CHILD(wholetableorder)
{
    HoldingService holding(HoldingService::Key);
    orx::testing::setService(&holding);
    KCCHandler* h = startHandler();
    const QString folder = folderOf(h);
    auto opts = [](const char* name) {
        ValueOptions o;
        o.subDbName = name;
        return o;
    };
    auto batch = [](const char* name) {
        BatchOptions b;
        b.subDbName = name;
        b.callback = &recordCompletion;
        return b;
    };
    h->setValue("k", "before", opts("t"));
    h->setValue("x", "before", opts("e"));
    h->setValue("j", "before", opts("d"));
    h->setValue("k", "before", opts("m"));
    h->setValue("k", "before", opts("r"));
    h->remove("gone", opts("r"));
    // The worker holds in the first request's conversion (not all or
    // nothing: its keys are converted there only).
    holding.arm();
    BatchOptions t = batch("t");
    t.batchMode = 0;
    h->overwrite({{"k", "overwritten", 1}, {"w", "overwritten", 1}}, t);
    holding.entered.acquire();
    BatchOptions e = batch("e");
    e.emptyFirst = true;
    h->overwrite({{"y", "overwritten", 1}}, e);
    h->dropSubDb(batch("d"));
    MultiBatchOptions mb;
    mb.callback = &recordCompletion;
    h->multiOverwrite({VantorelMultiBatchData{{{"k", "overwritten", 1}}, "m"}}, mb);
    h->overwrite({{"gone", "back", 1}}, batch("r"));
    // A write-through before a drop and one after it: the first used to
    // write the second's value, which the drop then removed.
    FlushOptions f{&recordCompletion, false, {}, opts("f")};
    h->flushWrite("k", "first", f);
    h->dropSubDb(batch("f"));
    h->flushWrite("k", "second", f);
    // Queued after the requests were made: written after them.
    h->setValue("w", "later", opts("t"));
    h->setValue("z", "later", opts("d"));
    h->setValue("k", "later", opts("m"));
    holding.release();
    const bool done = waitUntil([] { return completions().size() == 8; });
    bool allOk = done;
    for (const auto& c : completions())
        allOk = allOk && c.ok;
    result["ok"] = allOk;
    const struct {
        const char* table;
        const char* key;
    } keys[] = {{"t", "k"}, {"t", "w"}, {"e", "x"}, {"e", "y"},    {"d", "j"},
                {"d", "z"}, {"m", "k"}, {"r", "k"}, {"r", "gone"}, {"f", "k"}};
    QJsonObject read, file;
    for (const auto& k : keys) {
        QVariant v;
        read[QString("%1/%2").arg(k.table, k.key)] =
            h->getValue(k.key, &v, opts(k.table)) ? v.toString() : QString("<none>");
    }
    deleteCCHandlerCallback();
    for (const auto& k : keys)
        file[QString("%1/%2").arg(k.table, k.key)] =
            QString::fromUtf8(rawRead(folder, k.table, k.key).value_or("<none>"));
    result["read"] = read;
    result["file"] = file;
    orx::testing::setService(orx::testing::identityService());
    return 0;
}

TEST(ReadYourWrites, WholeTableRequestsComeAfterTheChangesQueuedBeforeThem)
{
    Sandbox box;
    const ChildResult r = runChild(box, "wholetableorder");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.json["ok"].toBool());
    const struct {
        const char* key;
        const char* expected;
    } rows[] = {
        {"t/k", "overwritten"}, {"t/w", "later"},  {"e/x", "<none>"}, {"e/y", "overwritten"},
        {"d/j", "<none>"},      {"d/z", "later"},  {"m/k", "later"},  {"r/k", "before"},
        {"r/gone", "back"},     {"f/k", "second"},
    };
    for (const char* where : {"read", "file"})
        for (const auto& row : rows)
            EXPECT_EQ(r.json[where].toObject()[row.key].toString().toStdString(), row.expected)
                << where << " " << row.key;
}

// A write-through removal used to cache the host's value: getValue kept
// returning what the callback reported removed.
KCC_CHILD(flushremove)
{
    KCCHandler* h = startHandler();
    const QString folder = folderOf(h);
    const ValueOptions o;
    h->setValue("k", "v", o);
    result["accepted"] = h->flushWrite("k", "v", FlushOptions{&recordCompletion, true, {}, o});
    QVariant v;
    result["getRightAway"] = h->getValue("k", &v, o);
    waitUntil([] { return completions().size() == 1; });
    result["callback"] = completions().value(0).ok;
    result["flushRead"] = h->flushRead("k", &v, o);
    result["getValue"] = h->getValue("k", &v, o);
    deleteCCHandlerCallback();
    result["inFile"] = rawRead(folder, "maintable", "k").has_value();
    return 0;
}

TEST(ReadYourWrites, AWriteThroughRemovalIsARemovalForEveryRead)
{
    Sandbox box;
    const ChildResult r = runChild(box, "flushremove");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.json["accepted"].toBool());
    EXPECT_FALSE(r.json["getRightAway"].toBool());
    EXPECT_TRUE(r.json["callback"].toBool());
    EXPECT_FALSE(r.json["flushRead"].toBool());
    EXPECT_FALSE(r.json["getValue"].toBool());
    EXPECT_FALSE(r.json["inFile"].toBool());
}

// Writes of values the file cannot hold as they are. An invalid value is
// kept as empty text, and every read path (this process's, queued and
// written, and another's) reads that text through the host's conversion:
// getValue used to answer "no value" while every other read said "". A valid
// value that would be stored as text it never was (its conversion gave
// nothing, or it has no text form, like a map) is refused at the call.
namespace {
// Values go to text; the value "unconvertible" is left without a stored
// form, as a conversion that fails leaves it. With `emptyIsNothing` the
// host reads empty text as no value.
class OddService : public orx::kcc::IConfigService {
public:
    QString serviceName() const override { return "odd"; }
    void toStorageKey(const QString& key, QString* out, int) override { *out = key; }
    int serviceVersion() const override { return 1; }
    void toStoredValue(const QVariant& value, QVariant* out, int) override
    {
        if (value.toString() == "unconvertible")
            return;
        *out = toText && value.userType() != QMetaType::QVariantMap ? QVariant(value.toString())
                                                                    : value;
    }
    void fromStoredValue(const QVariant& stored, QVariant* out, int) override
    {
        if (!(emptyIsNothing && stored.toString().isEmpty()))
            *out = stored;
    }
    bool toText = false;
    bool emptyIsNothing = false;
};

QString readShown(bool ok, const QVariant& v)
{
    return !ok ? QString("<none>") : !v.isValid() ? QString("<invalid>") : "[" + v.toString() + "]";
}

const struct {
    const char* key;
    bool toText;
    bool emptyIsNothing;
    QVariant value;
    bool accepted;
    const char* reads;  // getValue, batchRead mode 0 and 1, flushRead, getValue
} kNoTextCases[] = {
    {"invalid", false, false, QVariant(), true, "[] [] [] [] []"},
    {"invalid-as-null-text", true, false, QVariant(), true, "[] [] [] [] []"},
    // batchRead converts with the KXOR, not with the host's service.
    {"invalid-read-as-nothing", false, true, QVariant(), true, "<none> [] [] <none> <none>"},
    {"failed", false, false, QVariant("unconvertible"), false,
     "<none> <invalid> <false> <none> <none>"},
    {"map", false, false, QVariantMap{{"a", 1}}, false, "<none> <invalid> <false> <none> <none>"},
};
}  // namespace

KCC_CHILD(nostoredform)
{
    KCCHandler* h = startHandler();
    OddService service;
    orx::testing::setService(&service);
    const ValueOptions o;
    const auto reads = [&](const QString& key) {
        QVariant v;
        QStringList seen{readShown(h->getValue(key, &v, o), v)};
        for (int mode : {0, 1}) {
            BatchOptions b;
            b.subDbName = "maintable";
            b.batchMode = mode;
            QVariantMap out;
            seen << (h->batchRead({key}, b, &out) ? readShown(out.contains(key), out.value(key))
                                                  : QString("<false>"));
        }
        seen << readShown(h->flushRead(key, &v, o), v);
        seen << readShown(h->getValue(key, &v, o), v);
        return seen.join(' ');
    };
    for (const auto& c : kNoTextCases) {
        service.toText = c.toText;
        service.emptyIsNothing = c.emptyIsNothing;
        const QString key = c.key;
        result[key + ".set"] = h->setValue(key, c.value, o);
        result[key + ".through"] =
            h->flushWrite(key + "-through", c.value, FlushOptions{&recordCompletion, false, {}, o});
        result[key + ".queued"] = reads(key);
        waitUntil([&] { return completions().size() == (c.accepted ? 1 : 0); }, 2000);
        result[key + ".callbacks"] = int(completions().size());
        clearCompletions();
        result[key + ".throughReads"] = reads(key + "-through");
        deleteCCHandlerCallback();  // a start anew forgets the cache
        h = startHandler();
        orx::testing::setService(&service);
        result[key + ".written"] = reads(key);
    }
    orx::testing::setService(orx::testing::identityService());
    deleteCCHandlerCallback();
    return 0;
}

TEST(ReadYourWrites, AValueTheFileCannotHoldAsItIsReadsAlikeEverywhereOrIsRefused)
{
    Sandbox box;
    const ChildResult r = runChild(box, "nostoredform");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    for (const auto& c : kNoTextCases) {
        SCOPED_TRACE(c.key);
        const QString key = c.key;
        EXPECT_EQ(r.json[key + ".set"].toBool(), c.accepted);
        EXPECT_EQ(r.json[key + ".through"].toBool(), c.accepted);
        EXPECT_EQ(r.json[key + ".callbacks"].toInt(), c.accepted ? 1 : 0);
        EXPECT_EQ(r.json[key + ".queued"].toString(), QString(c.reads));
        EXPECT_EQ(r.json[key + ".throughReads"].toString(), QString(c.reads));
        EXPECT_EQ(r.json[key + ".written"].toString(), QString(c.reads)) << "after a new start";
    }
}

// batchRead used to ignore queued writes and removals until the next flush.
KCC_CHILD(batchqueued)
{
    KCCHandler* h = startHandler();
    const ValueOptions o;
    BatchOptions b;
    b.subDbName = "maintable";
    h->setValue("k", "new", o);
    h->setValue("other", "x", o);
    QVariantMap out;
    result["strictAfterSet"] =
        h->batchRead({"k", "other"}, b, &out) ? out.value("k").toString() : QString("<failed>");
    b.batchMode = 0;
    out.clear();
    result["lenientAfterSet"] = h->batchRead({"k"}, b, &out) && out.value("k").isValid()
                                    ? out.value("k").toString()
                                    : QString("<invalid>");
    h->distributor()->flushDb();
    h->remove("k", o);
    out.clear();
    result["lenientAfterRemove"] =
        h->batchRead({"k"}, b, &out) && out.contains("k") && !out.value("k").isValid();
    b.batchMode = 1;
    out = {{"kept", 1}};
    result["strictAfterRemove"] = h->batchRead({"k", "other"}, b, &out);
    result["strictOut"] = int(out.size());
    deleteCCHandlerCallback();
    return 0;
}

TEST(ReadYourWrites, BatchReadsSeeQueuedWritesAndRemovalsInBothModes)
{
    Sandbox box;
    const ChildResult r = runChild(box, "batchqueued");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_EQ(r.json["strictAfterSet"].toString(), QString("new"));
    EXPECT_EQ(r.json["lenientAfterSet"].toString(), QString("new"));
    EXPECT_TRUE(r.json["lenientAfterRemove"].toBool());
    EXPECT_FALSE(r.json["strictAfterRemove"].toBool());
    EXPECT_EQ(r.json["strictOut"].toInt(), 1) << "a failed read leaves the output as it was";
}

// Without a KXOR instance no stored value can be converted: a strict batch
// read used to return true with every value invalid.
KCC_CHILD(batchnokxor)
{
    KCCHandler* h = startHandler();
    h->setValue("k", "v", ValueOptions());
    orx::testing::setKXOR(nullptr);
    BatchOptions b;
    b.subDbName = "maintable";
    QVariantMap out{{"before", 1}};
    result["strict"] = h->batchRead({"k"}, b, &out);
    result["strictOut"] = int(out.size());
    b.batchMode = 0;
    out.clear();
    result["lenient"] = h->batchRead({"k"}, b, &out);
    result["lenientInvalid"] = out.contains("k") && !out.value("k").isValid();
    orx::testing::setKXOR(orx::testing::identityKXOR());
    deleteCCHandlerCallback();
    return 0;
}

TEST(ReadYourWrites, BatchReadWithoutAConverterFailsInStrictMode)
{
    Sandbox box;
    const ChildResult r = runChild(box, "batchnokxor");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_FALSE(r.json["strict"].toBool());
    EXPECT_EQ(r.json["strictOut"].toInt(), 0);
    EXPECT_TRUE(r.json["lenient"].toBool());
    EXPECT_TRUE(r.json["lenientInvalid"].toBool());
}

// The same for whole-table writes: without a KXOR no value has a stored
// form, and an overwrite used to write every value as empty text and report
// ok. It is refused as a record the store cannot hold is: all of it in mode
// 1, the value alone in mode 0 (removals still apply).
KCC_CHILD(overwritenokxor)
{
    KCCHandler* h = startHandler();
    const auto inFile = [h](const QString& key) {
        QVariant v;
        return h->flushRead(key, &v, ValueOptions()) ? v.toString() : QString("<none>");
    };
    h->setValue("a", "old", ValueOptions());
    h->setValue("gone", "x", ValueOptions());
    h->distributor()->flushDb();
    orx::testing::setKXOR(nullptr);
    BatchOptions b;
    b.callback = &recordCompletion;
    h->overwrite({{"a", "1", 1}, {"gone", QVariant(), 2}}, b);
    MultiBatchOptions m;
    m.callback = &recordCompletion;
    h->multiOverwrite({VantorelMultiBatchData{{{"a", "2", 1}}, "maintable"}}, m);
    waitUntil([] { return completions().size() == 2; });
    result["strict"] = completions().value(0).ok;
    result["multiStrict"] = completions().value(1).ok;
    result["afterStrict"] = inFile("a");
    result["goneAfterStrict"] = inFile("gone") != "<none>";
    b.batchMode = 0;
    h->overwrite({{"a", "1", 1}, {"gone", QVariant(), 2}}, b);
    waitUntil([] { return completions().size() == 3; });
    result["lenient"] = completions().value(2).ok;
    result["afterLenient"] = inFile("a");
    result["goneAfterLenient"] = inFile("gone") != "<none>";
    orx::testing::setKXOR(orx::testing::identityKXOR());
    deleteCCHandlerCallback();
    return 0;
}

TEST(ReadYourWrites, WholeTableWritesWithoutAConverterAreRefusedByTheirMode)
{
    Sandbox box;
    const ChildResult r = runChild(box, "overwritenokxor");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_FALSE(r.json["strict"].toBool());
    EXPECT_FALSE(r.json["multiStrict"].toBool());
    EXPECT_EQ(r.json["afterStrict"].toString(), QString("old"));
    EXPECT_TRUE(r.json["goneAfterStrict"].toBool()) << "nothing of a refused request is written";
    EXPECT_TRUE(r.json["lenient"].toBool());
    EXPECT_EQ(r.json["afterLenient"].toString(), QString("old"));
    EXPECT_FALSE(r.json["goneAfterLenient"].toBool());
}

// A write-through of a key with an older change still queued: the queued
// change used to be written after it, at the next flush or at close, so the
// file ended with the older value while every read said the newer one.
// A write-through another process keeps from writing is taken back: its
// callback says false and every read, and the file, keep what was there.
// Runs child `name`, which says "BUSY?" when another process is to take the
// write lock and "FREE?" when it is to let go: a real second process holds it
// in between. The child's result; empty when a step failed.
static QJsonObject runBesideABusyWriter(const Sandbox& box, const char* name,
                                        const QStringList& args = {})
{
    BackgroundChild child(box, name, args);
    if (!child.waitFor("BUSY?"))
        return {};
    BackgroundChild holder(box, kHoldWriteChild, {box.priorityDb()});
    if (!holder.waitReady())
        return {};
    child.send("go");
    const bool freed = child.waitFor("FREE?") && holder.finish() == 0;
    child.send("go");
    if (child.finish(60000) != 0 || !freed)
        return {};
    return child.json();
}

KCC_CHILD(writethroughorder)
{
    KCCHandler* h = startHandler();
    const QString folder = folderOf(h);
    const ValueOptions o;
    h->setValue("k", "A", o);
    h->flushWrite("k", "B", FlushOptions{&recordCompletion, false, {}, o});
    waitUntil([] { return completions().size() == 1; });
    result["firstOk"] = completions().value(0).ok;
    h->setValue("j", "before", o);
    say("BUSY?");  // the parent makes another process hold the write lock
    nextLine();
    h->flushWrite("j", "C", FlushOptions{&recordCompletion, false, {}, o});
    waitUntil([] { return completions().size() == 2; });
    result["busyOk"] = completions().value(1).ok;
    QVariant v;
    result["busyGet"] = h->getValue("j", &v, o) ? v.toString() : QString("<none>");
    result["busyRead"] = h->flushRead("j", &v, o) ? v.toString() : QString("<none>");
    say("FREE?");
    nextLine();
    deleteCCHandlerCallback();
    result["k"] = QString::fromUtf8(rawRead(folder, "maintable", "k").value_or("<none>"));
    result["j"] = QString::fromUtf8(rawRead(folder, "maintable", "j").value_or("<none>"));
    return 0;
}

TEST(ReadYourWrites, WriteThroughsAreWrittenInOrderWithQueuedChanges)
{
    Sandbox box;
    const QJsonObject j = runBesideABusyWriter(box, "writethroughorder");
    ASSERT_FALSE(j.isEmpty());
    EXPECT_TRUE(j["firstOk"].toBool());
    EXPECT_EQ(j["k"].toString(), QString("B"));
    EXPECT_FALSE(j["busyOk"].toBool()) << "another process held the write lock";
    EXPECT_EQ(j["busyGet"].toString(), QString("before"));
    EXPECT_EQ(j["busyRead"].toString(), QString("before"));
    EXPECT_EQ(j["j"].toString(), QString("before")) << "taken back, the queued value written";
}

// A whole-table request of t (an overwrite of k with C, or a drop) is
// accepted, then flushWrite(k, B), which fails because another process
// writes: k goes back to what the request left, not to A, which came before
// it. In the rows with "read", another read of k runs between the request
// (which emptied t's cache) and the write-through's failure, and caches B:
// that entry goes with the write-through too.
namespace {
QSemaphore g_inOverwriteCallback, g_writerHeld;
std::atomic<int> g_overwriteOk{-1};
void overwriteDoneThenWait(bool ok, const QString&, const QVariant&, const QVariantMap&)
{
    g_overwriteOk = ok ? 1 : 0;
    g_inOverwriteCallback.release();
    g_writerHeld.acquire();  // on the worker: the write-through comes next
}
}  // namespace

KCC_CHILD(throughafterwholetable)
{
    const bool drop = args.value(0) == "drop";
    const bool readBetween = args.value(1) == "read";
    HoldingService holding(HoldingService::Key);
    orx::testing::setService(&holding);
    KCCHandler* h = startHandler();
    const QString folder = folderOf(h);
    ValueOptions o;
    o.subDbName = "t";
    h->setValue("k", "A", o);
    BatchOptions b;
    b.batchMode = 0;  // its keys are converted on the worker, which holds there
    if (drop) {
        h->flushWrite("k", "A", FlushOptions{&recordCompletion, false, {}, o});  // t in the file
        waitUntil([] { return completions().size() == 1; });
        clearCompletions();
        holding.arm();
        b.subDbName = "u";  // only holds the worker
        h->overwrite({{"x", "x", 1}}, b);
        holding.entered.acquire();
        BatchOptions d;
        d.subDbName = "t";
        d.callback = &overwriteDoneThenWait;
        result["requestAccepted"] = h->dropSubDb(d);
    } else {
        holding.arm();
        b.subDbName = "t";
        b.callback = &overwriteDoneThenWait;
        result["requestAccepted"] = h->overwrite({{"k", "C", 1}}, b);
        holding.entered.acquire();  // the write-through is accepted after the overwrite
    }
    result["throughAccepted"] =
        h->flushWrite("k", "B", FlushOptions{&recordCompletion, false, {}, o});
    holding.release();
    g_inOverwriteCallback.acquire();  // the request is written, t's cache emptied
    QVariant v;
    if (readBetween)
        result["between"] = h->getValue("k", &v, o) ? v.toString() : QString("<none>");
    say("BUSY?");  // the parent makes another process hold the write lock
    nextLine();
    g_writerHeld.release();
    waitUntil([] { return completions().size() == 1; });
    result["requestOk"] = g_overwriteOk.load() == 1;
    result["throughOk"] = completions().value(0).ok;
    result["get"] = h->getValue("k", &v, o) ? v.toString() : QString("<none>");
    result["read"] = h->flushRead("k", &v, o) ? v.toString() : QString("<none>");
    say("FREE?");
    nextLine();
    deleteCCHandlerCallback();
    result["file"] = QString::fromUtf8(rawRead(folder, "t", "k").value_or("<none>"));
    orx::testing::setService(orx::testing::identityService());
    return 0;
}

TEST(ReadYourWrites, AFailedWriteThroughAfterAWholeTableRequestLeavesWhatTheRequestLeft)
{
    const struct {
        const char* request;
        const char* read;
        const char* after;
    } cases[] = {{"overwrite", "", "C"}, {"overwrite", "read", "C"}, {"drop", "read", "<none>"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + c.read);
        Sandbox box;
        const QJsonObject j =
            runBesideABusyWriter(box, "throughafterwholetable", {c.request, c.read});
        ASSERT_FALSE(j.isEmpty());
        EXPECT_TRUE(j["requestAccepted"].toBool());
        EXPECT_TRUE(j["throughAccepted"].toBool());
        EXPECT_TRUE(j["requestOk"].toBool());
        if (*c.read) {
            EXPECT_EQ(j["between"].toString(), QString("B")) << "the write-through's value, queued";
        }
        EXPECT_FALSE(j["throughOk"].toBool()) << "another process held the write lock";
        for (const char* where : {"get", "read", "file"})
            EXPECT_EQ(j[where].toString(), QString(c.after)) << where;
    }
}

// Host thread B asks for a multiOverwrite of [X, Y] with emptying; while B
// is inside the call, between X's mark and Y's, thread C queues setValue(k2)
// and flushWrite(k) on X. Both come after the request in the order they
// were accepted, so both must survive its emptying; the write-through's turn
// used to come first (it registered before the request) and be undone.
namespace {
// The file's record, read through the process's own environment.
std::optional<QString> fileValue(KMdEnv* env, const char* table, const char* key)
{
    MDBX_txn* txn = nullptr;
    if (mdbx_txn_begin(env->mdbxEnv(), nullptr, MDBX_TXN_RDONLY, &txn) != MDBX_SUCCESS)
        return std::nullopt;
    std::optional<QString> out;
    MDBX_dbi dbi;
    if (mdbx_dbi_open(txn, table, MDBX_DB_ACCEDE, &dbi) == MDBX_SUCCESS) {
        MDBX_val k{const_cast<char*>(key), strlen(key)}, v{nullptr, 0};
        if (mdbx_get(txn, dbi, &k, &v) == MDBX_SUCCESS)
            out = QString::fromUtf8(static_cast<const char*>(v.iov_base), int(v.iov_len));
    }
    mdbx_txn_abort(txn);
    return out;
}
}  // namespace

KCC_CHILD(throughbeforewholetable)
{
    registerGatedText();
    KCCHandler* h = startHandler();
    KDataBase* db = h->distributor()->database(0);
    KMdEnv* env = static_cast<KMdDb*>(db)->envForTesting();
    ValueOptions x;
    x.subDbName = "X";
    // A reader of Y is held inside Y's queue lock (converting a queued
    // value): the request takes X's mark, then waits for Y's.
    db->setValue("Y", "g", QVariant::fromValue(Gated{"v"}), false);
    Gate gate;
    setGate(&gate);
    std::thread reader([&] {
        gate.arm(std::this_thread::get_id());
        QVariant v;
        db->getValue("Y", "g", v);
    });
    gate.waitReached();
    bool plain = false;
    std::atomic<bool> throughAccepted{false};
    std::atomic<bool> returned{false};
    std::thread other([&] {
        // X's mark is held once a flush of X no longer writes a new probe.
        for (int i = 0;; ++i) {
            const QString n = QString::number(i);
            db->setValue("X", "probe", n, false);
            db->flush("X");
            if (fileValue(env, "X", "probe") != n)
                break;
        }
        plain = h->setValue("k2", "p", x);
        std::thread through([&] {
            throughAccepted =
                h->flushWrite("k", "a", FlushOptions{&recordCompletion, false, {}, x});
            returned = true;
        });
        QVariant v;
        while (!(db->getValue("X", "k", v) && v.toString() == "a"))
            std::this_thread::yield();
        // Queued: let its registration go first if nothing holds it back.
        QElapsedTimer t;
        t.start();
        while (!returned && t.elapsed() < 2000)
            std::this_thread::yield();
        gate.release();
        through.join();
    });
    MultiBatchOptions mb;
    mb.emptyFirst = true;
    mb.callback = &recordCompletion;
    const bool multi = h->multiOverwrite({VantorelMultiBatchData{{{"o", "o", 1}}, "X"},
                                          VantorelMultiBatchData{{{"y", "y", 1}}, "Y"}},
                                         mb);
    other.join();
    reader.join();
    setGate(nullptr);
    // Every call returned true and both callbacks said ok.
    bool ok =
        multi && plain && throughAccepted && waitUntil([] { return completions().size() == 2; });
    for (const auto& c : completions())
        ok = ok && c.ok;
    result["ok"] = ok;
    QJsonObject read;
    for (const char* key : {"k", "k2", "o"}) {
        QVariant v;
        read[key] = h->getValue(key, &v, x) ? v.toString() : QString("<none>");
    }
    const QString folder = db->dbPath();
    deleteCCHandlerCallback();
    result["read"] = read;
    result["file"] = QJsonObject::fromVariantMap(QVariantMap([&] {
        QVariantMap m;
        const QMap<QString, QString> d = rawDump(folder, "X");
        for (auto it = d.begin(); it != d.end(); ++it)
            m.insert(it.key(), it.value());
        return m;
    }()));
    return 0;
}

TEST(ReadYourWrites, AWriteThroughQueuedWhileAWholeTableRequestTakesItsMarksComesAfterIt)
{
    const QJsonObject want{{"k", "a"}, {"k2", "p"}, {"o", "o"}};
    Sandbox box;
    const ChildResult r = runChild(box, "throughbeforewholetable");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.json["ok"].toBool());
    QJsonObject file = r.json["file"].toObject();
    file.remove("probe");  // the last probe was queued after the mark: it stays too
    auto text = [](const QJsonObject& o) {
        return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
    };
    EXPECT_EQ(text(r.json["read"].toObject()), text(want));
    EXPECT_EQ(text(file), text(want));
}

namespace {
// Starts the handler with `holding` as the host service and k = "old" in the
// file, then holds the worker inside a first request (converting its keys)
// until holding.release().
KCCHandler* startWithKOldAndTheWorkerHeld(HoldingService& holding)
{
    orx::testing::setService(&holding);
    KCCHandler* h = startHandler();
    h->setValue("k", "old", ValueOptions());
    h->distributor()->flushDb();
    holding.arm();
    BatchOptions busy;
    busy.subDbName = "busy";
    busy.batchMode = 0;  // converted on the worker, which holds there
    busy.callback = &recordCompletion;
    h->overwrite({{"z", "z", 1}}, busy);
    holding.entered.acquire();
    return h;
}

// Prints the child's result and dies at once (no close, no flush): what the
// file holds then is what was promised durable.
[[noreturn]] void dieWith(const QJsonObject& result)
{
    printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    fflush(stdout);
    raise(SIGKILL);
    abort();
}
}  // namespace

// flushWrite(k, v1), then an overwrite of k's table, then setValue(k, v2)
// (and, with "chain", flushWrite(k, v3)), all while the worker is held in an
// earlier request. The write-through's turn comes before the overwrite, and
// v2 after it: the write-through writes v1 and says so. The process is
// killed in the overwrite's callback (no close, no flush): the file must
// hold what the callback promised. v1 used to be reported written while the
// file kept the old value.
KCC_CHILD(throughreplacedafterrequest)
{
    HoldingService holding(HoldingService::Key);
    KCCHandler* h = startWithKOldAndTheWorkerHeld(holding);
    const ValueOptions o;
    result["through"] = h->flushWrite("k", "v1", FlushOptions{&recordCompletion, false, {}, o});
    BatchOptions main;
    main.batchMode = 1;
    main.callback = &overwriteDoneThenWait;  // holds the worker once it wrote
    result["request"] = h->overwrite({{"other", "x", 1}}, main);
    result["plain"] = h->setValue("k", "v2", o);
    if (args.contains("chain"))
        result["chained"] = h->flushWrite("k", "v3", FlushOptions{&recordCompletion, false, {}, o});
    holding.release();
    g_inOverwriteCallback.acquire();  // the overwrite (of another key) is written
    waitUntil([] { return completions().size() == 2; });  // delivered on this thread
    for (const Completion& c : completions())
        if (c.key == "k")
            result["throughOk"] = c.ok;
    result["calls"] = int(completions().size());
    dieWith(result);
}

TEST(ReadYourWrites, AWriteThroughReplacedAfterAWholeTableRequestIsWrittenInItsTurn)
{
    for (const char* row : {"plain", "chain"}) {
        SCOPED_TRACE(row);
        Sandbox box;
        const ChildResult r = runChild(box, "throughreplacedafterrequest", {row});
        ASSERT_TRUE(r.crashed) << "the child kills itself in the overwrite's callback";
        ASSERT_TRUE(r.json["through"].toBool() && r.json["request"].toBool() &&
                    r.json["plain"].toBool())
            << qPrintable(r.out) << qPrintable(r.err.right(2000));
        ASSERT_EQ(r.json["calls"].toInt(), 2) << "the earlier request and the write-through";
        EXPECT_TRUE(r.json["throughOk"].toBool());
        EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "k").value_or("<none>"), QByteArray("v1"))
            << "the callback said v1 is in the file";
    }
}

// flushWrite(k, v1), then setValue(k, v2), while the worker is busy past the
// shutdown's drain and another process holds the write lock through the
// close: neither value reaches the file, so the write-through given up on
// is reported failed. It used to be reported done (a plain change had
// replaced it, which counted as beyond taking back).
KCC_CHILD(givenupreplaced)
{
    RefusingKXOR slow;
    orx::testing::setKXOR(&slow);
    KCCHandler* h = startHandler();
    const QString folder = folderOf(h);
    const ValueOptions o;
    h->setValue("k", "old", o);
    h->distributor()->flushDb();
    startLongOverwrite(h, slow);  // the worker is busy past the drain
    result["through"] = h->flushWrite("k", "v1", FlushOptions{&recordCompletion, false, {}, o});
    result["plain"] = h->setValue("k", "v2", o);
    say("BUSY?");
    nextLine();
    h->uninit();
    QJsonArray calls;
    for (const Completion& c : completions())
        calls.append(QStringLiteral("%1=%2").arg(c.key.isEmpty() ? "request" : c.key).arg(c.ok));
    result["calls"] = calls;
    say("FREE?");
    nextLine();
    deleteCCHandlerCallback();
    result["file"] = QString::fromUtf8(rawRead(folder, "maintable", "k").value_or("<none>"));
    orx::testing::setKXOR(orx::testing::identityKXOR());
    return 0;
}

TEST(ReadYourWrites, AWriteThroughGivenUpOnAfterAPlainChangeReplacedItIsReportedFailed)
{
    Sandbox box;
    const QJsonObject j = runBesideABusyWriter(box, "givenupreplaced");
    ASSERT_FALSE(j.isEmpty());
    EXPECT_TRUE(j["through"].toBool());
    EXPECT_TRUE(j["plain"].toBool());
    EXPECT_TRUE(strings(j["calls"]).contains("k=0")) << qPrintable(strings(j["calls"]).join(", "));
    EXPECT_EQ(j["file"].toString(), QString("old")) << "another process held the write lock";
}

// flushWrite(k, v1) while the worker is held in an earlier request; the
// periodic flush writes v1 before the write-through's turn; then (row
// "plain") setValue(k, v2). At the turn another process holds the write
// lock. v1 is in the file and beyond taking back: the callback says done.
// With the plain change it used to try to write v2 for it, and report the
// failure of that as its own. Killed after the callback: the file holds v1.
KCC_CHILD(throughflushedthenreplaced)
{
    HoldingService holding(HoldingService::Key);
    KCCHandler* h = startWithKOldAndTheWorkerHeld(holding);
    const ValueOptions o;
    result["through"] = h->flushWrite("k", "v1", FlushOptions{&recordCompletion, false, {}, o});
    h->distributor()->flushDb();  // the five-minute flush, before the turn
    if (args.value(0) != "noplain")
        result["plain"] = h->setValue("k", "v2", o);
    say("BUSY?");
    nextLine();
    holding.release();
    waitUntil([] { return completions().size() == 2; });
    for (const Completion& c : completions())
        if (c.key == "k")
            result["throughOk"] = c.ok;
    dieWith(result);
}

TEST(ReadYourWrites, AWriteThroughAFlushWroteBeforeItsTurnIsReportedDone)
{
    for (const char* row : {"noplain", "plain"}) {
        SCOPED_TRACE(row);
        Sandbox box;
        BackgroundChild child(box, "throughflushedthenreplaced", {row});
        ASSERT_TRUE(child.waitFor("BUSY?"));
        BackgroundChild holder(box, kHoldWriteChild, {box.priorityDb()});
        ASSERT_TRUE(holder.waitReady());
        child.send("go");
        child.finish(60000);  // killed after the callback
        EXPECT_EQ(holder.finish(), 0);
        const QJsonObject j = child.json();
        ASSERT_TRUE(j["through"].toBool()) << qPrintable(QJsonDocument(j).toJson());
        ASSERT_TRUE(j.contains("throughOk"));
        const QByteArray file = rawRead(box.priorityDb(), "maintable", "k").value_or("<none>");
        EXPECT_EQ(file, QByteArray("v1"));
        EXPECT_TRUE(j["throughOk"].toBool())
            << "the callback said false; the file holds " << file.constData();
    }
}
