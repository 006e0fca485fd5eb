// Shutdown keeps every promise and no thread can crash another: requests
// accepted before uninit are carried out (or reported failed), a worker busy
// in host code is never raced, the worker's thread always ends, and the
// database's data operations are safe against concurrent flushes, closes and
// drops.
#include "distributor/kasyncoutputevent.h"
#include "distributor/koutputdistributormanage.h"
#include "host/orxtesting.h"
#include "kcctestsupport.h"
#include "mdb/kmddb.h"
#include "sdk/kcchandler.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSemaphore>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

using namespace kcctest;
using orx::kcc::BatchOptions;
using orx::kcc::FlushOptions;
using orx::kcc::MultiBatchOptions;
using orx::kcc::ValueOptions;
using orx::kcc::VantorelBatchData;
using orx::kcc::VantorelMultiBatchData;

namespace {
int threadsOfThisProcess()
{
    return int(QDir("/proc/self/task").entryList(QDir::NoDotAndDotDot | QDir::Dirs).size());
}

// What uninit may take at most: the drain, then the cancel.
constexpr int kUninitBoundMs =
    KOutputDistributorManage::drainMs + KOutputDistributorManage::cancelMs;

// A child that ran to its end: no crash and exit 0 (its stderr shown if not).
#define ASSERT_CHILD_RAN(r)                                            \
    do {                                                               \
        ASSERT_FALSE((r).crashed) << qPrintable((r).err.right(3000));  \
        ASSERT_EQ((r).exitCode, 0) << qPrintable((r).err.right(3000)); \
    } while (0)

// uninit, its time recorded as the child's "uninitMs".
void timedUninit(orx::kcc::IConfigHandler* h, QJsonObject& result)
{
    QElapsedTimer t;
    t.start();
    h->uninit();
    result["uninitMs"] = int(t.elapsed());
}
}  // namespace

KCC_CHILD(flushwrites)
{
    orx::kcc::IConfigHandler* h = startHandler();
    FlushOptions f;
    f.callback = &recordCompletion;
    int accepted = 0;
    for (int i = 0; i < 200; ++i)
        accepted += h->flushWrite(QStringLiteral("w%1").arg(i), i, f) ? 1 : 0;
    h->uninit();  // every accepted request is carried out before this returns
    int ok = 0;
    for (const Completion& c : completions())
        ok += c.ok ? 1 : 0;
    result["accepted"] = accepted;
    result["called"] = int(completions().size());
    result["ok"] = ok;
    // After uninit nothing more is accepted: false, and no callback follows.
    BatchOptions b;
    b.subDbName = "t";
    b.callback = &recordCompletion;
    MultiBatchOptions m;
    m.callback = &recordCompletion;
    result["afterUninit"] = h->flushWrite("late", 1, f) || h->dropSubDb(b) ||
                            h->overwrite({{"k", 1, 1}}, b) ||
                            h->multiOverwrite({VantorelMultiBatchData{{{"k", 1, 1}}, "t"}}, m);
    QCoreApplication::processEvents();
    result["calledAfter"] = int(completions().size());
    deleteCCHandlerCallback();
    return 0;
}

TEST(Shutdown, EveryAcceptedWriteThroughIsDoneBeforeUninitReturns)
{
    Sandbox box;
    const ChildResult r = runChild(box, "flushwrites");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_EQ(r.json["accepted"].toInt(), 200);
    EXPECT_EQ(r.json["called"].toInt(), 200) << "each callback delivered within uninit";
    EXPECT_EQ(r.json["ok"].toInt(), 200);
    EXPECT_FALSE(r.json["afterUninit"].toBool());
    EXPECT_EQ(r.json["calledAfter"].toInt(), 200);
    const QMap<QString, QString> stored = rawDump(box.priorityDb(), "maintable");
    int present = 0;
    for (int i = 0; i < 200; ++i)
        present += stored.value(QStringLiteral("w%1").arg(i)) == QString::number(i) ? 1 : 0;
    EXPECT_EQ(present, 200);
}

KCC_CHILD(busyconverter)
{
    RefusingKXOR busy;
    orx::testing::setKXOR(&busy);
    orx::kcc::IConfigHandler* h = startHandler();
    h->setValue("queued", "kept", ValueOptions());
    startLongOverwrite(h, busy, /*spin=*/true, &recordCompletion);
    timedUninit(h, result);
    result["called"] = int(completions().size());
    result["overwriteOk"] = !completions().isEmpty() && completions().first().ok;
    if (args.contains("keeprunning")) {
        // The host goes on with its event loop for a while, then exits.
        QElapsedTimer loop;
        loop.start();
        while (loop.elapsed() < 500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    } else {
        deleteCCHandlerCallback();
    }
    orx::testing::setKXOR(orx::testing::identityKXOR());
    return 0;
}

TEST(Shutdown, WorkerBusyInHostCodeIsAskedToStopNeverCutOff)
{
    for (const char* mode : {"keeprunning", "deletehandler"}) {
        SCOPED_TRACE(mode);
        Sandbox box;
        const ChildResult r = runChild(box, "busyconverter", {mode}, 60000);
        ASSERT_FALSE(r.crashed) << qPrintable(r.err);
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
        EXPECT_LT(r.json["uninitMs"].toInt(), kUninitBoundMs);
        EXPECT_EQ(r.json["called"].toInt(), 1) << "the overwrite reports its outcome";
        EXPECT_FALSE(r.json["overwriteOk"].toBool()) << "cancelled part-way: nothing written";
        EXPECT_EQ(markerOf(box.priorityDb()), QString("<none>"));
        EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "queued").value_or("?"),
                  QByteArray("kept"));
        EXPECT_TRUE(rawDump(box.priorityDb(), "long").isEmpty());
        EXPECT_TRUE(mdbxCheck(box.priorityDb()));
    }
}

// A worker stuck in host code longer than the drain and the cancel: one
// write-through whose key conversion spins (no cancellation point) on the
// worker's thread.
class StuckKeyService : public orx::kcc::IConfigService {
public:
    QThread* host = nullptr;
    QString serviceName() const override { return "stuck"; }
    void toStorageKey(const QString& key, QString* out, int) override
    {
        if (key == QLatin1String("stuck") && QThread::currentThread() != host) {
            QElapsedTimer t;
            t.start();
            const qint64 spinMs =
                KOutputDistributorManage::drainMs + KOutputDistributorManage::cancelMs + 1000;
            while (t.elapsed() < spinMs) {
            }
        }
        *out = key;
    }
    int serviceVersion() const override { return 1; }
    void toStoredValue(const QVariant& value, QVariant* out, int) override
    {
        *out = value.toString();
    }
    void fromStoredValue(const QVariant& stored, QVariant* out, int) override { *out = stored; }
};

KCC_CHILD(stuckworker)
{
    static StuckKeyService service;
    service.host = QThread::currentThread();
    orx::testing::setService(&service);
    KCCHandler* h = startHandler();
    h->setValue("queued", "kept", ValueOptions());
    FlushOptions f;
    f.callback = &recordCompletion;
    result["accepted"] = h->flushWrite("stuck", "v", f);
    // One more behind it, which the shutdown reports without a try; with
    // "flushed", a flush writes it before that.
    result["behindAccepted"] = h->flushWrite("behind", "w", f);
    if (args.contains("flushed"))
        h->distributor()->flushDb();
    h->uninit();
    result["behindOk"] = completions().size() == 1 && completions().first().key == "behind" &&
                         completions().first().ok;
    deleteCCHandlerCallback();
    // The host's event loop goes on while the worker comes back and writes
    // through what it was converting, using the parts it was left.
    QElapsedTimer loop;
    loop.start();
    while (completions().size() < 2 && loop.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    result["called"] = int(completions().size());
    result["ok"] = completions().size() == 2 && completions().last().ok;
    return 0;
}

// The worker stuck past the drain and the cancel: what callers queued is
// written, the write-through it is in reports its outcome when it comes
// back, and one behind it is reported at once: failed and taken back, or
// done when a flush had written it already (it cannot be taken back then).
TEST(Shutdown, WorkerLeftRunningStillGetsTheQueueWrittenAndItsPartsKept)
{
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "written by a flush before the shutdown" : "only queued");
        Sandbox box;
        const ChildResult r =
            runChild(box, "stuckworker", flushed ? QStringList{"flushed"} : QStringList{}, 60000);
        ASSERT_FALSE(r.crashed) << qPrintable(r.err.right(3000));
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err.right(3000));
        EXPECT_TRUE(r.json["accepted"].toBool());
        EXPECT_TRUE(r.json["behindAccepted"].toBool());
        EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "queued").value_or("<missing>"),
                  QByteArray("kept"))
            << "a queued write that returned true is written although the worker is left running";
        ASSERT_EQ(r.json["called"].toInt(), 2) << "each write-through reports its outcome";
        EXPECT_EQ(r.json["behindOk"].toBool(), flushed);
        EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "behind").value_or("<missing>"),
                  QByteArray(flushed ? "w" : "<missing>"));
        if (r.json["ok"].toBool()) {
            EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "stuck").value_or("<missing>"),
                      QByteArray("v"));
        }
    }
}

// An overwrite left converting past the drain and the cancel, then changes
// of its table accepted after it: the close writes those (it no longer
// waits), so the overwrite must not land over them later.
KCC_CHILD(stuckoverwrite)
{
    static StuckKeyService service;
    service.host = QThread::currentThread();
    orx::testing::setService(&service);
    orx::kcc::IConfigHandler* h = startHandler();
    BatchOptions b;
    b.subDbName = "t";
    b.emptyFirst = true;
    b.callback = &recordCompletion;
    if (args.contains("multi")) {
        orx::kcc::MultiBatchOptions m;
        m.emptyFirst = true;
        m.callback = &recordCompletion;
        result["accepted"] = h->multiOverwrite({{{{"stuck", "old", 1}}, "t"}}, m);
    } else {
        result["accepted"] = h->overwrite({{"stuck", "old", 1}}, b);
    }
    ValueOptions t;
    t.subDbName = "t";
    result["set"] = h->setValue("stuck", "newer", t) && h->setValue("later", "x", t);
    h->uninit();
    deleteCCHandlerCallback();
    QElapsedTimer loop;
    loop.start();
    while (completions().isEmpty() && loop.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(200);  // anything the worker would still write
    result["called"] = int(completions().size());
    result["ok"] = !completions().isEmpty() && completions().first().ok;
    return 0;
}

TEST(Shutdown, AnOverwriteLeftRunningDoesNotUndoChangesAcceptedAfterIt)
{
    for (const char* kind : {"single", "multi"}) {
        SCOPED_TRACE(kind);
        Sandbox box;
        const ChildResult r = runChild(box, "stuckoverwrite", {kind}, 60000);
        ASSERT_FALSE(r.crashed) << qPrintable(r.err.right(3000));
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err.right(3000));
        EXPECT_TRUE(r.json["accepted"].toBool());
        EXPECT_TRUE(r.json["set"].toBool());
        EXPECT_EQ(r.json["called"].toInt(), 1);
        EXPECT_FALSE(r.json["ok"].toBool()) << "given up on: reported failed";
        EXPECT_EQ(rawDump(box.priorityDb(), "t"),
                  (QMap<QString, QString>{{"stuck", "newer"}, {"later", "x"}}));
    }
}

KCC_CHILD(initcycles)
{
    // One cycle first: Qt's own helper threads, if any, exist from then on.
    auto cycle = [] {
        orx::kcc::IConfigHandler* h = createCCHandlerCallback();
        h->init(recordingOptions());
        h->uninit();  // at once: the worker may not have started yet
        deleteCCHandlerCallback();
    };
    cycle();
    const int before = threadsOfThisProcess();
    for (int i = 0; i < 50; ++i)
        cycle();
    // The distributor alone: its worker's thread has hardly begun when
    // uninit comes.
    for (int i = 0; i < 50; ++i) {
        KOutputDistributorManage d;
        d.initAsyncOutputEvent();
        d.uninit();
    }
    // A joined thread may still be leaving the kernel's task list for a moment.
    int after = threadsOfThisProcess();
    for (int waited = 0; after > before && waited < 2000; waited += 20) {
        QThread::msleep(20);
        after = threadsOfThisProcess();
    }
    result["before"] = before;
    result["after"] = after;
    return 0;
}

TEST(Shutdown, UninitRightAfterInitLeavesNoThreadBehind)
{
    Sandbox box;
    const ChildResult r = runChild(box, "initcycles", {}, 120000);
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    // Each cycle that left its thread would add one; a sanitizer's runtime
    // may start one helper thread of its own meanwhile.
    EXPECT_LE(r.json["after"].toInt(), r.json["before"].toInt() + 1);
    EXPECT_FALSE(r.err.contains("QEventLoop")) << qPrintable(r.err);
}

// A drop's callback runs on the worker; there the host asks for another
// drop, then stays in its own code. The second request must wait for the
// first to end (one request at a time), and the first is still running: an
// uninit meanwhile is bounded and leaves the worker running.
namespace {
orx::kcc::IConfigHandler* g_chainHandler = nullptr;
std::atomic<bool> g_innerCalled{false};
std::atomic<int> g_innerCalledInOuter{-1};
std::atomic<int> g_outerHoldMs{0};
QSemaphore g_outerAsked, g_outerRelease;
void innerDropDone(bool, const QString&, const QVariant&, const QVariantMap&)
{
    g_innerCalled = true;
}
void outerDropDone(bool, const QString&, const QVariant&, const QVariantMap&)
{
    BatchOptions d;
    d.subDbName = "inner";
    d.callback = &innerDropDone;
    g_chainHandler->dropSubDb(d);
    g_innerCalledInOuter = g_innerCalled ? 1 : 0;
    g_outerAsked.release();
    g_outerRelease.tryAcquire(1, g_outerHoldMs.load());  // host code that does not return
}
}  // namespace

KCC_CHILD(requestfromcallback)
{
    KCCHandler* h = startHandler();
    g_chainHandler = h;
    g_outerHoldMs = KOutputDistributorManage::drainMs + KOutputDistributorManage::cancelMs + 3000;
    BatchOptions d;
    d.subDbName = "outer";
    d.callback = &outerDropDone;
    result["accepted"] = h->dropSubDb(d);
    result["asked"] = g_outerAsked.tryAcquire(1, 10000);  // (a deadlock would stop here)
    result["innerInOuter"] = g_innerCalledInOuter.load();
    timedUninit(h, result);  // the worker is inside the outer drop's callback
    result["workerKept"] = h->distributor() == nullptr;  // its parts kept for it
    g_outerRelease.release();
    waitUntil([] { return g_innerCalled.load(); }, 3000);
    result["innerCalled"] = g_innerCalled.load();
    deleteCCHandlerCallback();
    return 0;
}

TEST(Shutdown, ARequestMadeInACallbackOnTheWorkerWaitsForTheRequestItIsIn)
{
    Sandbox box;
    const ChildResult r = runChild(box, "requestfromcallback", {}, 60000);
    ASSERT_CHILD_RAN(r);
    ASSERT_TRUE(r.json["accepted"].toBool());
    ASSERT_TRUE(r.json["asked"].toBool()) << "the callback's request returned";
    EXPECT_EQ(r.json["innerInOuter"].toInt(), 0)
        << "the second request ran inside the first one's callback, before its call returned";
    EXPECT_LT(r.json["uninitMs"].toInt(), kUninitBoundMs + 1000)
        << "uninit waited for host code on the worker";
    EXPECT_TRUE(r.json["workerKept"].toBool()) << "the worker is still in host code";
}

namespace {
std::atomic<int> g_chainLeft{0};
std::atomic<int> g_chainDone{0};
void chainDone(bool, const QString&, const QVariant&, const QVariantMap&)
{
    ++g_chainDone;
    if (--g_chainLeft > 0) {
        BatchOptions d;
        d.subDbName = "chain";
        d.callback = &chainDone;
        g_chainHandler->dropSubDb(d);
    }
}
}  // namespace

// A host that asks for its next drop from the callback of the one before:
// each runs after the one before it ended, however long the chain.
KCC_CHILD(chainfromcallbacks)
{
    KCCHandler* h = startHandler();
    g_chainHandler = h;
    g_chainLeft = args.value(0).toInt();
    BatchOptions d;
    d.subDbName = "chain";
    d.callback = &chainDone;
    h->dropSubDb(d);
    waitUntil([] { return g_chainLeft.load() <= 0; }, 30000);
    result["done"] = g_chainDone.load();
    deleteCCHandlerCallback();
    return 0;
}

TEST(Shutdown, RequestsChainedFromCallbacksOnTheWorkerDoNotNest)
{
    Sandbox box;
    const ChildResult r = runChild(box, "chainfromcallbacks", {"20000"}, 60000);
    ASSERT_FALSE(r.crashed) << "the worker's stack overflowed: each request ran inside the "
                               "callback of the one before";
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err.right(3000));
    EXPECT_EQ(r.json["done"].toInt(), 20000);
}

// A host whose write-through callback shuts the store down (it closes once
// its first write is in the file). The callback runs from the event loop
// with a second outcome behind it ("loop"): its uninit delivers that one
// before it returns. Or it runs inside the host's own uninit ("during": the
// drain delivers it): its uninit returns at once and the host's delivers
// the rest. Either way nothing crashes and no callback comes after the
// uninit that does the shutdown returned.
namespace {
KCCHandler* g_closingHandler = nullptr;
std::atomic<int> g_closingCalls{0};
std::atomic<bool> g_shutdownReturned{false};
std::atomic<bool> g_insideHostUninit{false};
std::atomic<int> g_calledAfterShutdown{0};
void closeOnCompletion(bool ok, const QString& key, const QVariant& value, const QVariantMap& d)
{
    recordCompletion(ok, key, value, d);
    if (g_shutdownReturned)
        ++g_calledAfterShutdown;
    if (g_closingCalls++ == 0) {
        g_closingHandler->uninit();
        if (!g_insideHostUninit)
            g_shutdownReturned = true;
    }
}
QSemaphore g_workerIdle;
void releaseWorkerIdle(bool, const QString&, const QVariant&, const QVariantMap&)
{
    g_workerIdle.release();
}

// Two write-throughs accepted: both outcomes are in before the event loop
// delivers the first (a drop accepted after them ends after them), then the
// loop delivers them.
void deliverBothFromTheLoop(orx::kcc::IConfigHandler* h, QJsonObject& result)
{
    BatchOptions d;
    d.subDbName = "idle";
    d.callback = &releaseWorkerIdle;
    h->dropSubDb(d);
    result["idle"] = g_workerIdle.tryAcquire(1, 10000);
    waitUntil([] { return completions().size() == 2; }, 3000);
}
}  // namespace

KCC_CHILD(uninitfromcallback)
{
    KCCHandler* h = startHandler();
    g_closingHandler = h;
    FlushOptions f;
    f.callback = &closeOnCompletion;
    result["accepted"] = h->flushWrite("a", "1", f) && h->flushWrite("b", "2", f);
    if (args.contains("during")) {
        g_insideHostUninit = true;
        h->uninit();  // the outcomes are delivered in here
        g_shutdownReturned = true;
    } else {
        deliverBothFromTheLoop(h, result);
    }
    result["called"] = int(completions().size());
    result["calledAfterUninit"] = g_calledAfterShutdown.load();
    deleteCCHandlerCallback();
    return 0;
}

TEST(Shutdown, UninitFromAWriteThroughCallbackIsSafe)
{
    for (const char* mode : {"during", "loop"}) {
        SCOPED_TRACE(mode);
        Sandbox box;
        const ChildResult r = runChild(box, "uninitfromcallback", {mode}, 60000);
        if (r.crashed || r.exitCode != 0) {
            ADD_FAILURE() << "crashed or failed: " << qPrintable(r.err.right(3000));
            continue;
        }
        ASSERT_TRUE(r.json["accepted"].toBool());
        EXPECT_EQ(r.json["called"].toInt(), 2);
        EXPECT_EQ(r.json["calledAfterUninit"].toInt(), 0)
            << "a callback came after the uninit that shut the store down returned";
        EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "a").value_or("<missing>"),
                  QByteArray("1"));
        EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "b").value_or("<missing>"),
                  QByteArray("2"));
    }
}

// A drop's callback on the worker asks for another drop, then runs a local
// event loop (host code waiting for something of its own), then stays in
// its own code. The second drop must not run inside the first, and an
// uninit meanwhile stays bounded (the worker is still in the first one).
namespace {
std::atomic<int> g_loopInnerInOuter{-1};
QSemaphore g_loopOuterAsked, g_loopOuterRelease;
std::atomic<bool> g_loopInnerCalled{false};
void loopInnerDone(bool, const QString&, const QVariant&, const QVariantMap&)
{
    g_loopInnerCalled = true;
}
void loopOuterDone(bool, const QString&, const QVariant&, const QVariantMap&)
{
    BatchOptions d;
    d.subDbName = "inner";
    d.callback = &loopInnerDone;
    g_chainHandler->dropSubDb(d);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    g_loopInnerInOuter = g_loopInnerCalled ? 1 : 0;
    g_loopOuterAsked.release();
    g_loopOuterRelease.tryAcquire(
        1, KOutputDistributorManage::drainMs + KOutputDistributorManage::cancelMs + 3000);
}
}  // namespace

KCC_CHILD(eventloopincallback)
{
    KCCHandler* h = startHandler();
    g_chainHandler = h;
    BatchOptions d;
    d.subDbName = "outer";
    d.callback = &loopOuterDone;
    result["accepted"] = h->dropSubDb(d);
    result["asked"] = g_loopOuterAsked.tryAcquire(1, 10000);
    result["innerInOuter"] = g_loopInnerInOuter.load();
    timedUninit(h, result);  // the worker is inside the outer drop's callback
    result["workerKept"] = h->distributor() == nullptr;
    g_loopOuterRelease.release();
    deleteCCHandlerCallback();
    return 0;
}

TEST(Shutdown, ALocalEventLoopInACallbackOnTheWorkerNeitherNestsRequestsNorUnboundsUninit)
{
    Sandbox box;
    const ChildResult r = runChild(box, "eventloopincallback", {}, 60000);
    ASSERT_CHILD_RAN(r);
    ASSERT_TRUE(r.json["accepted"].toBool());
    ASSERT_TRUE(r.json["asked"].toBool());
    EXPECT_EQ(r.json["innerInOuter"].toInt(), 0)
        << "the second request ran inside the first one's callback";
    EXPECT_LT(r.json["uninitMs"].toInt(), kUninitBoundMs + 1000)
        << "uninit waited for host code on the worker";
    EXPECT_TRUE(r.json["workerKept"].toBool()) << "the worker is still in host code";
}

// --- the database under concurrent use ---------------------------------------

TEST(Concurrency, FlushesOfOneTableFromManyThreadsWriteEachRecordOnce)
{
    Sandbox box;
    KMdDb db;
    ASSERT_TRUE(db.openDb(box.root() + "/db"));
    constexpr int kRecords = 4000;
    std::atomic<bool> appending{true};
    std::vector<std::thread> flushers;
    for (int t = 0; t < 4; ++t)
        flushers.emplace_back([&] {
            while (appending.load())
                db.flush("t");
        });
    for (int i = 0; i < kRecords; ++i)
        ASSERT_TRUE(db.setValue("t", QStringLiteral("k%1").arg(i), i, false));
    appending = false;
    for (auto& f : flushers)
        f.join();
    for (int attempt = 0; attempt < 10 && db.pendingCount() > 0; ++attempt)
        db.flush("t");
    EXPECT_EQ(db.pendingCount(), 0);
    db.closeDb();
    const QMap<QString, QString> stored = rawDump(box.root() + "/db", "t");
    EXPECT_EQ(stored.size(), kRecords);
    int right = 0;
    for (int i = 0; i < kRecords; ++i)
        right += stored.value(QStringLiteral("k%1").arg(i)) == QString::number(i) ? 1 : 0;
    EXPECT_EQ(right, kRecords);
}

TEST(Concurrency, ReadsDuringCloseAndReopenCompleteOrFailCleanly)
{
    Sandbox box;
    const QString folder = box.root() + "/db";
    KMdDb db;
    ASSERT_TRUE(db.openDb(folder));
    ASSERT_TRUE(db.setValue("t", "k", "v", true));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> served{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                QVariant v;
                if (db.getValue("t", "k", v)) {
                    ++served;
                    wrong += v.toString() == "v" ? 0 : 1;
                }
            }
        });
    for (int i = 0; i < 50; ++i) {
        db.closeDb();
        ASSERT_TRUE(db.reopenDb() || db.openDb(folder));
    }
    stop = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(served.load(), 0);
}

TEST(Concurrency, ReadersNeverSeeAnotherTableThroughAHandleADropClosed)
{
    // Tables are dropped and re-created while other threads read them; the
    // freed handle slots are taken by other tables at once. A reader that
    // kept a closed handle would read those tables' values.
    Sandbox box;
    KMdDb db;
    ASSERT_TRUE(db.openDb(box.root() + "/db"));
    for (int t = 0; t < 4; ++t)
        ASSERT_TRUE(db.setValue(QStringLiteral("read%1").arg(t), "k",
                                QStringLiteral("read%1").arg(t), true));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            const QString table = QStringLiteral("read%1").arg(t);
            while (!stop.load()) {
                QVariant v;
                if (db.getValue(table, "k", v) && v.toString() != table)
                    ++wrong;
            }
        });
    for (int round = 0; round < 60; ++round) {
        const QString victim = QStringLiteral("read%1").arg(round % 4);
        db.dropSubDb(victim);
        // Other tables take the freed slot.
        db.setValue(QStringLiteral("other%1").arg(round), "k", QStringLiteral("other%1").arg(round),
                    true);
        db.setValue(victim, "k", victim, true);
    }
    stop = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(wrong.load(), 0);
}

// --- the handler's life cycle as a host drives it ----------------------------

// init, uninit and init again on one handler: what the first run promised is
// in the file and read back by the second, the second run keeps its own
// promises, and calls between the two (or after a second uninit) refuse
// cleanly with no callback.
namespace {
int g_lateCallbacks = 0;
void countLate(bool, const QString&, const QVariant&, const QVariantMap&) { ++g_lateCallbacks; }
}  // namespace

KCC_CHILD(reinit)
{
    KCCHandler* h = startHandler();
    FlushOptions f;
    f.callback = &recordCompletion;
    result["first"] = h->setValue("a", "1", ValueOptions()) && h->flushWrite("b", "2", f);
    h->uninit();
    result["firstCalled"] = int(completions().size());
    result["firstOk"] = completions().size() == 1 && completions().first().ok;
    // How many of the calls a handler that is not initialised accepted.
    auto acceptedCalls = [h] {
        FlushOptions late;
        late.callback = &countLate;
        BatchOptions b;
        b.subDbName = "t";
        b.callback = &countLate;
        QVariant v;
        return int(h->setValue("x", "1", ValueOptions())) + int(h->remove("a", ValueOptions())) +
               int(h->flushWrite("x", "1", late)) + int(h->getValue("a", &v, ValueOptions())) +
               int(h->dropSubDb(b)) + int(h->overwrite({VantorelBatchData{"k", 1, 1}}, b));
    };
    result["acceptedBetween"] = acceptedCalls();
    result["reinit"] = h->init(recordingOptions());
    QVariant a, b;
    result["a"] = h->getValue("a", &a, ValueOptions()) ? a.toString() : QString("<none>");
    result["b"] = h->getValue("b", &b, ValueOptions()) ? b.toString() : QString("<none>");
    BatchOptions o;
    o.subDbName = "t";
    o.callback = &recordCompletion;
    result["second"] = h->flushWrite("c", "3", f) && h->setValue("d", "4", ValueOptions()) &&
                       h->overwrite({{"k", "v", 1}}, o);
    waitUntil([] { return completions().size() == 3; }, 10000);
    h->uninit();
    h->uninit();
    result["acceptedAfter"] = acceptedCalls();
    QCoreApplication::processEvents();
    result["called"] = int(completions().size());
    int ok = 0;
    for (const Completion& c : completions())
        ok += c.ok ? 1 : 0;
    result["ok"] = ok;
    result["late"] = g_lateCallbacks;
    deleteCCHandlerCallback();
    return 0;
}

TEST(Lifecycle, InitAgainAfterUninitKeepsBothRunsPromises)
{
    Sandbox box;
    const ChildResult r = runChild(box, "reinit", {}, 60000);
    ASSERT_CHILD_RAN(r);
    EXPECT_TRUE(r.json["first"].toBool());
    EXPECT_EQ(r.json["firstCalled"].toInt(), 1);
    EXPECT_TRUE(r.json["firstOk"].toBool());
    EXPECT_EQ(r.json["acceptedBetween"].toInt(), 0);
    EXPECT_TRUE(r.json["reinit"].toBool());
    EXPECT_EQ(r.json["a"].toString(), QString("1"));
    EXPECT_EQ(r.json["b"].toString(), QString("2"));
    EXPECT_TRUE(r.json["second"].toBool());
    EXPECT_EQ(r.json["acceptedAfter"].toInt(), 0);
    EXPECT_EQ(r.json["called"].toInt(), 3);
    EXPECT_EQ(r.json["ok"].toInt(), 3);
    EXPECT_EQ(r.json["late"].toInt(), 0);
    const QMap<QString, QString> stored = rawDump(box.priorityDb(), "maintable");
    for (const char* k : {"a", "b", "c", "d"})
        EXPECT_TRUE(stored.contains(k)) << k;
    EXPECT_EQ(rawDump(box.priorityDb(), "t"), (QMap<QString, QString>{{"k", "v"}}));
    EXPECT_TRUE(mdbxCheck(box.priorityDb()));
}

// A host whose write-through callback deletes the handler or initialises it
// again, from the event loop ("loop", a second outcome behind it) or from
// inside the host's own uninit ("during"). Nothing may crash, each accepted
// write-through is called back, and what was promised is in the file. Freed
// memory is filled in the child, so that a use after free shows without a
// sanitizer.
namespace {
KCCHandler* g_reenteredHandler = nullptr;
std::atomic<int> g_reenteringCalls{0};
void reenterOnCompletion(bool ok, const QString& key, const QVariant& value, const QVariantMap& d)
{
    recordCompletion(ok, key, value, d);
    if (g_reenteringCalls++ != 0)
        return;
    if (d.value("call").toString() == "delete")
        deleteCCHandlerCallback();
    else
        g_reenteredHandler->init(recordingOptions());
}
}  // namespace

KCC_CHILD(reenterfromcallback)
{
    KCCHandler* h = startHandler();
    g_reenteredHandler = h;
    FlushOptions f;
    f.callback = &reenterOnCompletion;
    f.userData["call"] = args.value(0);
    result["accepted"] = h->setValue("q", "queued", ValueOptions()) && h->flushWrite("a", "1", f) &&
                         h->flushWrite("b", "2", f);
    if (args.contains("during")) {
        h->uninit();
    } else {
        deliverBothFromTheLoop(h, result);
    }
    result["called"] = int(completions().size());
    // Initialised again by the callback: a handler that says so keeps its
    // promises.
    if (KCCHandler::instance() && h->isInited())
        result["setAfter"] = h->setValue("c", "3", ValueOptions());
    deleteCCHandlerCallback();
    return 0;
}

TEST(Lifecycle, DeleteOrInitFromAWriteThroughCallbackBreaksNoPromise)
{
    qputenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0");
    qputenv("MALLOC_PERTURB_", "165");
    struct Unset {
        ~Unset()
        {
            qunsetenv("GLIBC_TUNABLES");
            qunsetenv("MALLOC_PERTURB_");
        }
    } unset;
    const QStringList cases[] = {{"delete", "loop"}, {"delete", "during"}, {"init", "during"}};
    for (const QStringList& args : cases) {
        SCOPED_TRACE(qPrintable(args.join(' ')));
        Sandbox box;
        const ChildResult r = runChild(box, "reenterfromcallback", args, 60000);
        if (r.crashed || r.exitCode != 0) {
            ADD_FAILURE() << "crashed (" << r.crashed << ") or exit " << r.exitCode << ": "
                          << qPrintable(r.err.right(3000));
            continue;
        }
        EXPECT_TRUE(r.json["accepted"].toBool());
        EXPECT_EQ(r.json["called"].toInt(), 2) << "an accepted write-through was never called back";
        const QMap<QString, QString> stored = rawDump(box.priorityDb(), "maintable");
        EXPECT_EQ(stored.value("q"), QString("queued"));
        EXPECT_EQ(stored.value("a"), QString("1"));
        EXPECT_EQ(stored.value("b"), QString("2"));
        if (r.json.contains("setAfter")) {
            EXPECT_TRUE(r.json["setAfter"].toBool()) << "initialised, yet refuses every write";
            if (r.json["setAfter"].toBool()) {
                EXPECT_EQ(stored.value("c"), QString("3"));
            }
        }
    }
}

// The report goes to the host's post function on the worker: host code
// there that does not return must leave uninit bounded, as a request's
// callback does.
namespace {
QSemaphore g_postEntered, g_postRelease;
void blockingPost(const QString&, const QMap<QString, QString>&, int, int, int)
{
    g_postEntered.release();
    g_postRelease.tryAcquire(
        1, KOutputDistributorManage::drainMs + KOutputDistributorManage::cancelMs + 5000);
}
}  // namespace

KCC_CHILD(blockingpost)
{
    auto* h = static_cast<KCCHandler*>(createCCHandlerCallback());
    QVariantMap o = recordingOptions();
    o.insert("ccSdkPostFunc", QVariant::fromValue(reinterpret_cast<void*>(&blockingPost)));
    h->init(o);
    h->setValue("q", "queued", ValueOptions());
    // The open check's timer, without its minute: its slot on the worker.
    kccHandoffRelease();
    QMetaObject::invokeMethod(h->distributor()->workerForTesting(), "onCheckOpenIsBlock",
                              Qt::QueuedConnection);
    result["entered"] = g_postEntered.tryAcquire(1, 10000);
    timedUninit(h, result);
    g_postRelease.release();
    deleteCCHandlerCallback();
    return 0;
}

TEST(Lifecycle, UninitIsBoundedWhileThePostFunctionRunsOnTheWorker)
{
    Sandbox box;
    const ChildResult r = runChild(box, "blockingpost", {}, 60000);
    ASSERT_CHILD_RAN(r);
    ASSERT_TRUE(r.json["entered"].toBool());
    EXPECT_LT(r.json["uninitMs"].toInt(), kUninitBoundMs + 1000)
        << "uninit waited for the host's post function on the worker";
    EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "q").value_or("<missing>"),
              QByteArray("queued"));
}

// The worker's timers keep running until its thread is stopped: one that
// fires once the drain has found the worker idle (here from a write-through
// callback that the drain delivers, in place of the timer's minute) would run
// the post function while uninit waits for the thread. Its work does not
// begin, and uninit stays bounded by the drain and the cancel wait.
namespace {
QObject* g_lateTimerWorker = nullptr;
std::atomic<bool> g_lateTimerEntered{false};
void fireTimerOnCompletion(bool ok, const QString& key, const QVariant& value, const QVariantMap& d)
{
    recordCompletion(ok, key, value, d);
    kccHandoffRelease();
    QMetaObject::invokeMethod(g_lateTimerWorker, "onCheckOpenIsBlock", Qt::QueuedConnection);
    g_lateTimerEntered = g_postEntered.tryAcquire(1, 3000);
}
}  // namespace

KCC_CHILD(timerafterdrain)
{
    auto* h = static_cast<KCCHandler*>(createCCHandlerCallback());
    QVariantMap o = recordingOptions();
    o.insert("ccSdkPostFunc", QVariant::fromValue(reinterpret_cast<void*>(&blockingPost)));
    h->init(o);
    g_lateTimerWorker = h->distributor()->workerForTesting();
    FlushOptions f;
    f.callback = &fireTimerOnCompletion;
    result["accepted"] = h->flushWrite("a", "1", f);
    QElapsedTimer t;
    t.start();
    h->uninit();  // the outcome is delivered in here, after the drain
    result["uninitMs"] = int(t.elapsed());
    result["entered"] = g_lateTimerEntered.load();
    g_postRelease.release();
    deleteCCHandlerCallback();
    return 0;
}

TEST(Lifecycle, UninitIsBoundedWhenATimerSlotStartsAfterTheDrain)
{
    Sandbox box;
    const ChildResult r = runChild(box, "timerafterdrain", {}, 60000);
    ASSERT_CHILD_RAN(r);
    ASSERT_TRUE(r.json["accepted"].toBool());
    EXPECT_FALSE(r.json["entered"].toBool())
        << "the timer's work began after the shutdown's last look at the worker";
    const int bound = KOutputDistributorManage::drainMs + KOutputDistributorManage::cancelMs;
    EXPECT_LT(r.json["uninitMs"].toInt(), bound + 1000)
        << "uninit waited, unbounded, for a timer slot begun after the drain";
}

// A host whose write-through callback replaces the handler: it deletes it
// and creates and initialises the next one, from the event loop ("loop") or
// from inside the host's uninit ("during": that init is refused while the
// first handler's shutdown holds the database, and made again after it),
// or does the same once the callbacks are done ("after"). The new handler
// is the process's store from then on: its post function gets the report,
// it opens the preferred database and what it is given reaches the file.
namespace {
std::atomic<int> g_replacingCalls{0};
KCCHandler* g_replacement = nullptr;
bool g_replacementInited = false;
void replaceOnCompletion(bool ok, const QString& key, const QVariant& value, const QVariantMap& d)
{
    recordCompletion(ok, key, value, d);
    if (g_replacingCalls++ != 0)
        return;
    if (d.value("after").toBool())
        return;
    deleteCCHandlerCallback();
    g_replacement = static_cast<KCCHandler*>(createCCHandlerCallback());
    g_replacementInited = g_replacement->init(recordingOptions());
}
}  // namespace

KCC_CHILD(replacefromcallback)
{
    KCCHandler* h = startHandler();
    FlushOptions f;
    f.callback = &replaceOnCompletion;
    f.userData["after"] = args.contains("after");
    result["accepted"] = h->flushWrite("a", "1", f) && h->flushWrite("b", "2", f);
    if (args.contains("during")) {
        h->uninit();
        // An init while the first handler's shutdown still held the
        // database was refused; once it is over the new handler initialises.
        result["refusedDuring"] = g_replacement && !g_replacementInited;
        if (g_replacement && !g_replacementInited)
            g_replacementInited = g_replacement->init(recordingOptions());
    } else {
        waitUntil([] { return completions().size() == 2; }, 10000);
    }
    QCoreApplication::processEvents();  // the first handler's deferred free, if any
    if (args.contains("after")) {       // the same replacement, once the callbacks are done
        deleteCCHandlerCallback();
        g_replacement = static_cast<KCCHandler*>(createCCHandlerCallback());
        g_replacementInited = g_replacement->init(recordingOptions());
    }
    result["called"] = int(completions().size());
    KCCHandler* next = KCCHandler::instance();
    result["replaced"] = next != nullptr && next == g_replacement && g_replacementInited;
    if (!next || next != g_replacement || !g_replacementInited)
        return 0;
    result["dbPath"] = next->dbPath(ValueOptions());
    result["setAfter"] = next->setValue("c", "3", ValueOptions());
    // The open check's timer, without its minute.
    kccHandoffRelease();
    QMetaObject::invokeMethod(next->distributor()->workerForTesting(), "onCheckOpenIsBlock",
                              Qt::QueuedConnection);
    result["posted"] = waitUntil([] { return !posted().isEmpty(); }, 3000);
    deleteCCHandlerCallback();
    return 0;
}

TEST(Lifecycle, AHandlerReplacedFromACallbackIsTheStoreFromThenOn)
{
    for (const char* mode : {"after", "loop", "during"}) {
        SCOPED_TRACE(mode);
        Sandbox box;
        const ChildResult r = runChild(box, "replacefromcallback", {mode}, 60000);
        if (r.crashed || r.exitCode != 0) {
            ADD_FAILURE() << "crashed or failed: " << qPrintable(r.err.right(3000));
            continue;
        }
        ASSERT_TRUE(r.json["accepted"].toBool());
        EXPECT_EQ(r.json["called"].toInt(), 2);
        if (QString(mode) == "during") {
            EXPECT_TRUE(r.json["refusedDuring"].toBool());
        }
        ASSERT_TRUE(r.json["replaced"].toBool());
        EXPECT_TRUE(r.json["posted"].toBool())
            << "the new handler's post function was unregistered by the old one's free";
        EXPECT_EQ(QDir(r.json["dbPath"].toString()).canonicalPath(),
                  QDir(box.priorityDb()).canonicalPath());
        EXPECT_TRUE(r.json["setAfter"].toBool()) << "initialised, yet refuses every write";
        const QMap<QString, QString> stored = rawDump(box.priorityDb(), "maintable");
        EXPECT_EQ(stored.value("a"), QString("1"));
        EXPECT_EQ(stored.value("b"), QString("2"));
        EXPECT_EQ(stored.value("c"), QString("3"));
    }
}

// The drops' callbacks run on the worker. One that deletes the handler
// there must neither wait for the worker it runs on (the whole drain and
// cancel wait, then a store left open) nor deliver the write-throughs'
// outcomes on the worker: they belong to the init thread.
namespace {
QSemaphore g_workerDeleteDone;
std::atomic<int> g_workerDeleteMs{-1};
void deleteOnWorker(bool, const QString&, const QVariant&, const QVariantMap&)
{
    QElapsedTimer t;
    t.start();
    deleteCCHandlerCallback();
    g_workerDeleteMs = int(t.elapsed());
    g_workerDeleteDone.release();
}
}  // namespace

KCC_CHILD(deleteonworker)
{
    KCCHandler* h = startHandler();
    const quintptr initThread = reinterpret_cast<quintptr>(QThread::currentThread());
    FlushOptions f;
    f.callback = &recordCompletion;
    BatchOptions d;
    d.subDbName = "t";
    d.callback = &deleteOnWorker;
    result["accepted"] = h->flushWrite("a", "1", f) && h->dropSubDb(d);
    // The init thread is busy with host code of its own meanwhile.
    result["deleted"] = g_workerDeleteDone.tryAcquire(1, 20000);
    result["deleteMs"] = g_workerDeleteMs.load();
    waitUntil([] { return !completions().isEmpty(); }, 3000);
    result["called"] = int(completions().size());
    result["onInitThread"] = !completions().isEmpty() && completions().first().thread == initThread;
    return 0;
}

TEST(Lifecycle, DeleteFromACallbackOnTheWorkerNeitherWaitsForItselfNorMovesCallbacks)
{
    Sandbox box;
    const ChildResult r = runChild(box, "deleteonworker", {}, 60000);
    ASSERT_CHILD_RAN(r);
    ASSERT_TRUE(r.json["accepted"].toBool());
    ASSERT_TRUE(r.json["deleted"].toBool());
    EXPECT_LT(r.json["deleteMs"].toInt(), 1000) << "the shutdown on the worker waited for itself";
    EXPECT_EQ(r.json["called"].toInt(), 1);
    EXPECT_TRUE(r.json["onInitThread"].toBool())
        << "a write-through's outcome was delivered on the worker thread";
}
