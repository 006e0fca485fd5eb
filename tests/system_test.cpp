// The whole system: handler, distributor and worker thread on a real
// database, each scenario in a fresh sandboxed process.
#include "distributor/kasyncoutputevent.h"
#include "distributor/koutputdistributormanage.h"
#include "env/kccenv.h"
#include "host/orxtesting.h"
#include "kcctestsupport.h"
#include "mdb/kdatabase.h"
#include "platform/kcclock.h"
#include "sdk/kcchandler.h"
#include "sdk/kccinitreport.h"
#include "sdk/kccnames.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QJsonArray>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <thread>

using namespace kcctest;
using orx::kcc::BatchOptions;
using orx::kcc::FlushOptions;
using orx::kcc::ValueOptions;

namespace {

// The write probe keeps its last time in seconds under this key in "maintable"; the probe scenario
// plants and reads back values there.
const char* const kProbeKey = kccnames::kProbeKey;

// Hands out the worker object itself, so that its slots can be invoked on its own thread. The
// pointer is only good while the distributor is initialised; workergone watches it being destroyed
// by uninit.
KAsyncOutputEvent* worker(KCCHandler* h) { return h->distributor()->workerForTesting(); }

// Runs a worker slot by name and returns only once it has finished, so the caller can check its
// effects straight away. It must not be called from the worker's own thread: a blocking queued
// call to the current thread deadlocks.
void invokeOnWorker(KCCHandler* h, const char* slot)
{
    kccHandoffRelease();
    QMetaObject::invokeMethod(worker(h), slot, Qt::BlockingQueuedConnection);
}

}  // namespace

// --- write-behind through the worker ---------------------------------------

KCC_CHILD(writebehind)
{
    // Walks one value through each stage, pausing at SET and FLUSHED so the parent can look into
    // the file while this process still holds the cache.
    KCCHandler* h = startHandler();
    QVariant v;
    result["set"] = h->setValue("k", "v1", ValueOptions());
    result["cached"] = h->getValue("k", &v, ValueOptions()) && v.toString() == "v1";
    say("SET");
    nextLine();
    invokeOnWorker(h, "onFlushTimeout");
    // Set after the flush has returned, so no flush requested here covers it and only the close
    // below can bring it to the file.
    h->setValue("late", "v2", ValueOptions());
    say("FLUSHED");
    nextLine();
    deleteCCHandlerCallback();
    return 0;
}

KCC_CHILD(readback)
{
    KCCHandler* h = startHandler();
    QVariant v;
    for (const QString& key : args)
        result[key] = h->getValue(key, &v, ValueOptions()) ? v.toString() : QString("<none>");
    deleteCCHandlerCallback();
    return 0;
}

// Checks the file from outside at three points: before the flush k is absent, after it k is there
// but late is not, and after the close both are. Each waitFor has to come before the raw read that
// depends on it, or the read races with the child.
TEST(WriteBehind, CacheFirstFileAfterFlushOrClose)
{
    Sandbox box;
    BackgroundChild host(box, "writebehind");
    ASSERT_TRUE(host.waitFor("SET"));
    EXPECT_FALSE(rawRead(box.priorityDb(), "maintable", "k").has_value());
    host.send("go");
    ASSERT_TRUE(host.waitFor("FLUSHED"));
    // A missing value turns into "?", which matches no expected value, so absence shows up as an
    // ordinary mismatch.
    EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "k").value_or("?"), QByteArray("v1"));
    EXPECT_FALSE(rawRead(box.priorityDb(), "maintable", "late").has_value());
    host.send("go");
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "late").value_or("?"), QByteArray("v2"));
    const QJsonObject j = runChild(box, "readback", {"k", "late", "absent"}).json;
    EXPECT_EQ(j["k"].toString(), QString("v1"));
    EXPECT_EQ(j["late"].toString(), QString("v2"));
    EXPECT_EQ(j["absent"].toString(), QString("<none>"));
}

// Sends three writes, then a removal, then a write without a callback, and reports every
// completion along with what can be read afterwards.
KCC_CHILD(flushwrite)
{
    KCCHandler* h = startHandler();
    FlushOptions f;
    f.callback = &recordCompletion;
    // One options object is changed and reused for all three keys. The parent expects tag "B" on
    // the second completion, so a request that shared the object instead of keeping its own user
    // data would show a later tag.
    for (const char* k : {"a", "b", "c"}) {
        f.userData = {{"tag", QString(k).toUpper()}};
        h->flushWrite(k, QString(k) + "-value", f);
    }
    // The removal is sent only after all three writes have called back, which fixes completion 3
    // as the removal of "a".
    const bool three = waitUntil([] { return completions().size() == 3; });
    FlushOptions r;
    r.callback = &recordCompletion;
    r.isRemove = true;
    // A removal carries an invalid QVariant, and its completion is expected to carry an invalid
    // value too, shown as "<invalid>".
    h->flushWrite("a", QVariant(), r);
    const bool four = waitUntil([] { return completions().size() == 4; });
    FlushOptions silent;  // no callback: still written
    h->flushWrite("d", "quiet", silent);
    // A request without a callback gives nothing to wait on, so a fixed pause leaves the worker
    // time to write "d" before it is read.
    QThread::msleep(300);
    QJsonArray calls;
    // This body runs on the thread that started the handler, so its QThread pointer is what each
    // completion's thread is compared with.
    const quintptr mainThread = reinterpret_cast<quintptr>(QThread::currentThread());
    for (const Completion& c : completions())
        calls.append(QJsonObject{{"ok", c.ok},
                                 {"key", c.key},
                                 {"value", c.value.isValid() ? c.value.toString() : "<invalid>"},
                                 {"tag", c.userData.value("tag").toString()},
                                 {"onInitThread", c.thread == mainThread}});
    result["calls"] = calls;
    result["done"] = three && four;
    QVariant v;
    result["aAfterRemove"] = h->flushRead("a", &v, ValueOptions());
    result["b"] = h->flushRead("b", &v, ValueOptions()) ? v.toString() : QString();
    result["d"] = h->flushRead("d", &v, ValueOptions()) ? v.toString() : QString();
    deleteCCHandlerCallback();
    return 0;
}

// Completions must come in request order, a, b, c and then the removal of a, and every one on the
// thread that started the handler, unlike the whole-table requests, which call back on the worker.
TEST(WriteBehind, FlushWriteCompletesInOrderOnTheInitThread)
{
    Sandbox box;
    const ChildResult r = runChild(box, "flushwrite");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    const QJsonObject j = r.json;
    ASSERT_TRUE(j["done"].toBool());
    const QJsonArray calls = j["calls"].toArray();
    ASSERT_EQ(calls.size(), 4);
    const char* keys[] = {"a", "b", "c", "a"};
    for (int i = 0; i < 4; ++i) {
        const QJsonObject c = calls[i].toObject();
        EXPECT_TRUE(c["ok"].toBool()) << i;
        EXPECT_EQ(c["key"].toString(), QString(keys[i])) << i;
        EXPECT_TRUE(c["onInitThread"].toBool()) << i;
    }
    EXPECT_EQ(calls[1].toObject()["value"].toString(), QString("b-value"));
    EXPECT_EQ(calls[1].toObject()["tag"].toString(), QString("B"));
    EXPECT_EQ(calls[3].toObject()["value"].toString(), QString("<invalid>"));
    EXPECT_FALSE(j["aAfterRemove"].toBool());
    EXPECT_EQ(j["b"].toString(), QString("b-value"));
    EXPECT_EQ(j["d"].toString(), QString("quiet"));
}

// --- whole-table requests ----------------------------------------------------

KCC_CHILD(tables)
{
    KCCHandler* h = startHandler();
    const quintptr mainThread = reinterpret_cast<quintptr>(QThread::currentThread());
    BatchOptions ow;
    ow.scope = 1;
    ow.subDbName = "abc";
    ow.callback = &recordCompletion;
    ow.userData = {{"req", "overwrite"}};
    // The third number of an item decides its fate: x and z are passed with 1, y with 3. The
    // parent expects x to read back as "1" and y not to be found.
    h->overwrite({{"x", "1", 1}, {"y", "2", 3}, {"z", "3", 1}}, ow);
    orx::kcc::MultiBatchOptions mo;
    mo.callback = &recordCompletion;
    mo.userData = {{"req", "multi"}};
    h->multiOverwrite({{{{"m", "1", 1}}, "raw"}}, mo);
    // The options are reused with a new tag, so that a callback for the refused request would be
    // recognised by its name.
    mo.userData = {{"req", "multi-empty-name"}};
    // The empty name is not "maintable": refused at the call, no callback.
    result["multiEmptyName"] = h->multiOverwrite({{{{"m", "1", 1}}, ""}}, mo);
    BatchOptions drop;
    drop.scope = 1;
    drop.subDbName = "gone";
    drop.callback = &recordCompletion;
    drop.userData = {{"req", "drop"}};
    // Nothing in this scenario creates "gone", and the parent still expects the drop to report
    // success.
    h->dropSubDb(drop);
    // Three completions are due: overwrite, multi and drop. The refused request adds none.
    waitUntil([] { return completions().size() == 3; });
    QJsonArray calls;
    // Both an empty QString and an invalid QVariant give an empty toString(), so the type is
    // checked as well to prove that a real empty string was passed.
    for (const Completion& c : completions())
        calls.append(QJsonObject{{"ok", c.ok},
                                 {"req", c.userData.value("req").toString()},
                                 {"key", c.key},
                                 {"valueIsEmptyString", c.value.userType() == QMetaType::QString &&
                                                            c.value.toString().isEmpty()},
                                 {"onWorker", c.thread != mainThread}});
    result["calls"] = calls;
    QVariant v;
    // Reads need the same scope and name as the overwrite to reach its table; the table written by
    // multiOverwrite is read below by its plain name with the default scope.
    ValueOptions knc;
    knc.scope = 1;
    knc.subDbName = "abc";
    result["x"] = h->flushRead("x", &v, knc) ? v.toString() : QString();
    result["y"] = h->flushRead("y", &v, knc);
    ValueOptions raw;
    raw.subDbName = "raw";
    result["m"] = h->flushRead("m", &v, raw) ? v.toString() : QString();
    deleteCCHandlerCallback();
    return 0;
}

// Results are looked up by request name, so the order of the three completions is not part of what
// is checked.
TEST(WholeTables, RequestsRunOnTheWorkerWithTheirNames)
{
    Sandbox box;
    const ChildResult r = runChild(box, "tables");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    const QJsonArray calls = r.json["calls"].toArray();
    ASSERT_EQ(calls.size(), 3);
    QMap<QString, bool> ok;
    for (const auto& c : calls) {
        const QJsonObject o = c.toObject();
        ok[o["req"].toString()] = o["ok"].toBool();
        EXPECT_TRUE(o["onWorker"].toBool());
        EXPECT_TRUE(o["key"].toString().isEmpty());
        EXPECT_TRUE(o["valueIsEmptyString"].toBool());
    }
    EXPECT_TRUE(ok["overwrite"]);
    EXPECT_TRUE(ok["multi"]);
    EXPECT_FALSE(r.json["multiEmptyName"].toBool());
    // Absence is tested with contains because operator[] would insert a false entry for a missing
    // name, and a callback that failed would then look the same as no callback.
    EXPECT_FALSE(ok.contains("multi-empty-name"));
    EXPECT_TRUE(ok["drop"]);
    EXPECT_EQ(r.json["x"].toString(), QString("1"));
    EXPECT_FALSE(r.json["y"].toBool());
    EXPECT_EQ(r.json["m"].toString(), QString("1"));
}

// Opens table "t" (written and read), waits while another process drops
// it, then writes it one way (args[0]): that write is the first after the
// drop.
KCC_CHILD(writeafterdrop)
{
    KCCHandler* h = startHandler();
    ValueOptions t;
    t.subDbName = "t";
    FlushOptions f;
    f.callback = &recordCompletion;
    f.valueOptions = t;
    // The write has to be complete before the parent is told to go on, so that the table exists in
    // the file when the other process drops it.
    h->flushWrite("k1", "v1", f);
    waitUntil([] { return completions().size() == 1; });
    QVariant v;
    h->flushRead("k1", &v, t);  // a read keeps the table's handle too
    // Forgets the completion of k1, so that the later wait for exactly one completion counts only
    // the write made after the drop.
    clearCompletions();
    say("DROP NOW");
    nextLine();
    // Exactly one branch runs, since a second write would no longer be the first after the drop.
    // An unknown name takes no branch and leaves accepted false.
    const QString path = args.value(0);
    BatchOptions b;
    b.subDbName = "t";
    b.batchMode = 0;
    b.callback = &recordCompletion;
    bool accepted = false;
    if (path == "set") {
        // A cached write has no completion to wait for, so ok is reported as true for this path
        // and the parent's look into the file decides.
        accepted = h->setValue("k2", "v2", t);  // written by the close
    } else if (path == "flushwrite") {
        accepted = h->flushWrite("k2", "v2", f);
    } else if (path == "overwrite") {
        accepted = h->overwrite({{"k2", "v2", 1}}, b);
    } else if (path == "multioverwrite") {
        orx::kcc::MultiBatchOptions m;
        m.callback = &recordCompletion;
        accepted = h->multiOverwrite({{{{"k2", "v2", 1}}, "t"}}, m);
    } else if (path == "drop") {
        accepted = h->dropSubDb(b);
    }
    result["accepted"] = accepted;
    if (path != "set")
        waitUntil([] { return completions().size() == 1; });
    result["ok"] = path == "set" || (completions().size() == 1 && completions()[0].ok);
    deleteCCHandlerCallback();
    return 0;
}

// Plays the other process: opens the same sandboxed database, drops "t" and returns only after the
// drop has called back, so the parent can release the writer at once.
KCC_CHILD(droptable)
{
    KCCHandler* h = startHandler();
    BatchOptions b;
    b.callback = &recordCompletion;
    b.subDbName = "t";
    h->dropSubDb(b);
    waitUntil([] { return completions().size() == 1; });
    result["ok"] = completions()[0].ok;
    deleteCCHandlerCallback();
    return 0;
}

// A table another process dropped while this one had it open is created
// again by this process's next write, whichever way it writes, and every
// promise holds.
TEST(WholeTables, WritesAfterAnotherProcessDroppedTheTableLand)
{
    // A null k2 means the key must be absent at the end, which is the case when the first
    // operation after the drop is itself a drop.
    const struct {
        const char* path;
        bool byKcc;
        const char* k2;  // in the file at the end
    } table[] = {
        {"set", false, "v2"},       {"flushwrite", false, "v2"},
        {"overwrite", false, "v2"}, {"multioverwrite", false, "v2"},
        {"drop", false, nullptr},   {"set", true, "v2"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(QStringLiteral("%1, dropped by %2")
                         .arg(c.path, c.byKcc ? "kcc" : "another handler")
                         .toStdString());
        Sandbox box;
        BackgroundChild writer(box, "writeafterdrop", {c.path});
        ASSERT_TRUE(writer.waitFor("DROP NOW"));
        // Drops the table with the command line tool instead of a handler. The parent waits for
        // its exit before releasing the writer; otherwise the write might come before the drop.
        if (c.byKcc) {
            QProcess kcc;
            kcc.setProcessEnvironment(box.environment());
            kcc.start(QStringLiteral(KCC_TOOLS_DIR "/kcc"), {"--home", box.root(), "drop", "t"});
            ASSERT_TRUE(kcc.waitForFinished(60000));
            ASSERT_EQ(kcc.exitCode(), 0) << kcc.readAllStandardError().constData();
        } else {
            ASSERT_TRUE(runChild(box, "droptable").json["ok"].toBool());
        }
        writer.send("go");
        ASSERT_EQ(writer.finish(), 0);
        EXPECT_TRUE(writer.json()["accepted"].toBool());
        EXPECT_TRUE(writer.json()["ok"].toBool());
        // k1 was in the table before the drop, so finding it would mean the old contents came
        // back. k2 shows that the new write reached a table that exists again.
        EXPECT_FALSE(rawRead(box.priorityDb(), "t", "k1").has_value());
        // Both sides are optionals, so one comparison covers both cases: "v2" must match exactly,
        // and nullopt matches only a missing value.
        EXPECT_EQ(rawRead(box.priorityDb(), "t", "k2"),
                  c.k2 ? std::optional<QByteArray>(c.k2) : std::nullopt);
    }
}

// Uses a distributor that was never given a database. Each refused request still owes its caller
// one callback with ok false, while reads simply return false.
TEST(WholeTables, NoDatabaseCallsBackOnceWithFalse)
{
    KOutputDistributorManage d;
    // The recorded completions are shared by the whole process and this test runs in no child, so
    // leftovers have to go before counting.
    clearCompletions();
    BatchOptions b;
    b.callback = &recordCompletion;
    d.dropSubDb(b);
    d.overwrite({{"k", "v", 1}}, b);
    orx::kcc::MultiBatchOptions m;
    m.callback = &recordCompletion;
    // Even an empty list of tables owes its callback, which makes this the third after dropSubDb
    // and overwrite.
    d.multiOverwrite({}, m);
    b.callback = nullptr;
    d.dropSubDb(b);  // no callback: nothing to call
    // Read without any wait: with no database the callbacks must have come before the calls
    // returned.
    const auto calls = completions();
    ASSERT_EQ(calls.size(), 3);
    for (const Completion& c : calls)
        EXPECT_FALSE(c.ok);
    QVariantMap out;
    EXPECT_FALSE(d.batchRead(KBatchInputRequest(), b, out));
    EXPECT_FALSE(d.isDbWriteOk());
    KInputRequest req;
    QVariant v;
    EXPECT_FALSE(d.distributRead("k", v, req));
}

// --- batch read through the handler --------------------------------------------

KCC_CHILD(batchread)
{
    // The converter is installed by address before the handler starts and lives on this stack
    // frame, so the handler is deleted before the function returns.
    RefusingKXOR kxor;
    kxor.refused = "bad";
    orx::testing::setKXOR(&kxor);
    KCCHandler* h = startHandler();
    ValueOptions o;
    o.subDbName = "b";
    h->flushWrite("k1", "good", FlushOptions{&recordCompletion, false, {}, o});
    h->flushWrite("k2", "bad", FlushOptions{&recordCompletion, false, {}, o});
    // Waits for both writes to call back, whatever their outcome, so that the batch reads below do
    // not race with them.
    waitUntil([] { return completions().size() == 2; });
    BatchOptions b;
    b.subDbName = "b";
    // The map starts with an entry of its own to show what a read does to earlier contents: the
    // strict read that fails leaves it empty, the lenient one keeps the entry.
    QVariantMap out{{"before", 1}};
    result["strict"] = h->batchRead({"k1", "k2"}, b, &out);
    result["strictSize"] = out.size();
    b.batchMode = 0;
    out = {{"before", 1}};
    result["lenient"] = h->batchRead({"k1", "k2"}, b, &out);
    result["lenientK1"] = out.value("k1").toString();
    result["lenientSize"] = out.size();
    b.scope = 1;  // the batch read uses the name as given
    // Emptied first, so that "good" can only come from this read and not from the one before.
    out.clear();
    result["scopeIgnored"] = h->batchRead({"k1"}, b, &out) && out.value("k1").toString() == "good";
    out = {{"keep", 1}};
    result["emptyResult"] = h->batchRead({}, b, &out);
    result["emptyKept"] = out.size();
    deleteCCHandlerCallback();
    return 0;
}

TEST(Handler, BatchReadModesWithAConverterThatFails)
{
    Sandbox box;
    const QJsonObject j = runChild(box, "batchread").json;
    EXPECT_FALSE(j["strict"].toBool());
    EXPECT_EQ(j["strictSize"].toInt(), 0);
    EXPECT_TRUE(j["lenient"].toBool());
    EXPECT_EQ(j["lenientK1"].toString(), QString("good"));
    // The three entries are "before", which was there already, k1, and one for k2 although its
    // conversion fails.
    EXPECT_EQ(j["lenientSize"].toInt(), 3);
    EXPECT_TRUE(j["scopeIgnored"].toBool());
    EXPECT_FALSE(j["emptyResult"].toBool());  // no keys: the database refuses
}

// --- write probe and open check ---------------------------------------------------

KCC_CHILD(probe)
{
    // For each offset, plants a probe time that many seconds from now, runs tryWriteData and notes
    // whether the record changed. With -29 it must stay, with -30 it must be replaced, and with 5,
    // a time in the future, it must be replaced as well.
    KCCHandler* h = startHandler();
    KOutputDistributorManage* d = h->distributor();
    KDataBase* db = d->database(0);
    QJsonObject cases;
    for (const int offset : {-10, -29, -30, -45, 5}) {
        // The probe compares whole seconds: a case whose second turned over while it ran
        // measured a different offset, so it runs again.
        qint64 recorded = 0;
        QVariant v;
        // Starting from -1 guarantees a first pass. The loop ends once the second read at the
        // start is still the current one at the end, so the planted offset was exact throughout.
        for (qint64 before = -1; before != QDateTime::currentSecsSinceEpoch();) {
            before = QDateTime::currentSecsSinceEpoch();
            recorded = before + offset;
            db->setValue("maintable", kProbeKey, recorded, true);
            // The flag is cleared first, so that finding it set afterwards proves tryWriteData set
            // it, also for -10 and -29, where nothing is written.
            db->setWritable(false);
            d->tryWriteData();
            db->getValue("maintable", kProbeKey, v);
        }
        // No offset is 0, so a probe that stores the current second always differs from the
        // planted value and counts as written.
        cases[QString::number(offset)] =
            QJsonObject{{"wrote", v.toLongLong() != recorded}, {"writable", db->isWritable()}};
    }
    result["cases"] = cases;
    result["failCount"] = d->writeFailCountForTesting();
    deleteCCHandlerCallback();
    return 0;
}

TEST(WriteProbe, WritesUnlessAProbeOfTheLast30SecondsIsOnRecord)
{
    Sandbox box;
    const QJsonObject cases = runChild(box, "probe").json["cases"].toObject();
    // The offsets are spelled as QString::number prints them, because they serve as JSON keys. A
    // key that did not match would read as false.
    const struct {
        const char* offset;
        bool wrote;
    } table[] = {{"-10", false}, {"-29", false}, {"-30", true}, {"-45", true}, {"5", true}};
    for (const auto& c : table) {
        EXPECT_EQ(cases[c.offset].toObject()["wrote"].toBool(), c.wrote) << c.offset;
        EXPECT_TRUE(cases[c.offset].toObject()["writable"].toBool()) << c.offset;
    }
}

TEST(OpenCheck, TimeoutTable)
{
    // A start of 0 never counts as blocked, whatever the end. An end of 0 after a real start does,
    // as does an end before the start. The limit itself still passes: 61000 - 1000 is 60000, while
    // 61001 gives 60001 and is blocked.
    const struct {
        qint64 start, end;
        bool blocked;
    } table[] = {{0, 0, false},       {0, 100000, false}, {1000, 0, true},    {1000, 61000, false},
                 {1000, 61001, true}, {5000, 4000, true}, {1000, 2000, false}};
    for (const auto& c : table) {
        // Reset before every row, because a blocked row leaves the setting at 1 and the next row
        // would inherit it.
        KCCEnv::writeSetting("kmdbx_setup_mode", 0);
        KOutputDistributorManage d;
        d.setOpenTimesForTesting(c.start, c.end);
        d.checkOpenTimeout(60000);
        EXPECT_EQ(KCCEnv::readSetting("kmdbx_setup_mode", 0).toInt(), c.blocked ? 1 : 0)
            << c.start << " " << c.end;
    }
    // The setting outlives this test within the process, so the value of a blocked row must not be
    // left for later tests.
    KCCEnv::writeSetting("kmdbx_setup_mode", 0);
}

// Runs the open check twice on the worker, once with the report as the start left it and once with
// once_error_type set to "-1", to show how that field changes the sample base.
KCC_CHILD(report)
{
    KCCHandler* h = startHandler();
    invokeOnWorker(h, "onCheckOpenIsBlock");
    h->initReport()->setField("once_error_type", "-1");
    invokeOnWorker(h, "onCheckOpenIsBlock");
    QJsonArray posts;
    for (const PostedEvent& e : posted())
        posts.append(QJsonObject{
            {"event", e.event}, {"base", e.sampleBase}, {"fields", reportJson(e.fields)}});
    result["posts"] = posts;
    result["setupMode"] = KCCEnv::readSetting("kmdbx_setup_mode", 0).toInt();
    deleteCCHandlerCallback();
    // Without a distributor the worker's check posts nothing.
    KAsyncOutputEvent orphan(nullptr);
    // Called directly on an object without a distributor; the total must stay at the two posts
    // made before.
    orphan.onCheckOpenIsBlock();
    result["postsAfterDelete"] = posted().size();
    return 0;
}

TEST(InitReport, PostedByTheOpenCheckWithTwelveFields)
{
    Sandbox box;
    const QJsonObject j = runChild(box, "report").json;
    const QJsonArray posts = j["posts"].toArray();
    ASSERT_EQ(posts.size(), 2);
    const QJsonObject first = posts[0].toObject();
    EXPECT_EQ(first["event"].toString(), QString("vantorel_database_bak"));
    EXPECT_EQ(first["base"].toInt(), 1000);
    const QJsonObject f = first["fields"].toObject();
    const QStringList names{"once_error_type",
                            "final_error_type",
                            "path_type",
                            "is_reset_default",
                            "is_switch",
                            "is_perform_restore",
                            "is_another_processrun",
                            "lockfile_mode",
                            "is_write_db_ok",
                            "pb",
                            "process_name",
                            "is_shellless_mode"};
    // An equal count together with every name being present means the report has exactly these
    // fields and no others.
    EXPECT_EQ(f.keys().size(), names.size());
    for (const QString& n : names)
        EXPECT_TRUE(f.contains(n)) << qPrintable(n);
    EXPECT_EQ(f["pb"].toString(), QString("1000"));
    EXPECT_EQ(f["process_name"].toString(), QString("quireoffice"));
    EXPECT_EQ(f["is_shellless_mode"].toString(), QString("0"));
    EXPECT_EQ(f["once_error_type"].toString(), QString("0"));
    // With once_error_type "0" the base is 1000, with "-1" it is 1, and the field "pb" repeats the
    // base as text in both posts.
    EXPECT_EQ(posts[1].toObject()["base"].toInt(), 1);
    EXPECT_EQ(posts[1].toObject()["fields"].toObject()["pb"].toString(), QString("1"));
    EXPECT_EQ(j["setupMode"].toInt(), 0);  // the open was quick
    EXPECT_EQ(j["postsAfterDelete"].toInt(), 2);
}

// --- initialisation without recovery --------------------------------------------------

KCC_CHILD(initfields)
{
    KCCHandler* h = startHandler();
    result["fields"] = reportJson(h->initReport()->fields());
    // Matches the whole message, path and lock file mode included, so opens of other files or in
    // another mode are not counted. It depends on the log, which the test reading this count turns
    // on through vtlkitlog.
    result["opens"] = loggedCount(
        "KMdDb::openDb",
        QStringLiteral("open env, openLockFileMode=0, dbName=%1").arg(h->env()->priorityDbPath()));
    result["dbPath"] = h->dbPath(ValueOptions());
    if (args.contains("hold")) {
        signalReady();
        waitForParent();
    }
    deleteCCHandlerCallback();
    return 0;
}

TEST(Initialisation, RecordedPriorityFolderWithItsFile)
{
    Sandbox box;
    box.writeSetting("vtlkitlog", true);
    // The first run creates the folder record and the file. Only the second run, whose fields are
    // checked, starts with both in place.
    ASSERT_EQ(runChild(box, "initfields").exitCode, 0);  // creates the database
    const QJsonObject j = runChild(box, "initfields").json;
    const QJsonObject f = j["fields"].toObject();
    // One open means the start succeeded at the first try, without a second open in the same mode.
    EXPECT_EQ(j["opens"].toInt(), 1);
    EXPECT_EQ(j["dbPath"].toString(), box.priorityDb());
    EXPECT_EQ(f["is_reset_default"].toString(), QString("0"));
    EXPECT_EQ(f["once_error_type"].toString(), QString("0"));
    EXPECT_EQ(f["final_error_type"].toString(), QString("0"));
    EXPECT_EQ(f["path_type"].toString(), QString("0"));
    EXPECT_EQ(f["is_write_db_ok"].toString(), QString("0"));
    EXPECT_EQ(f["is_another_processrun"].toString(), QString("0"));
    EXPECT_EQ(f["lockfile_mode"].toString(), QString("0"));
    EXPECT_EQ(box.readSetting("db_path_type").toInt(), 0);
}

TEST(Initialisation, SecondProcessRunning)
{
    Sandbox box;
    BackgroundChild first(box, "initfields", {"hold"});
    // The first process must have its handler running before the second starts, or the second
    // could find itself alone.
    ASSERT_TRUE(first.waitReady());
    const QJsonObject f = runChild(box, "initfields").json["fields"].toObject();
    EXPECT_EQ(f["is_another_processrun"].toString(), QString("1"));
    EXPECT_EQ(f["once_error_type"].toString(), QString("0"));
    EXPECT_EQ(first.finish(), 0);
}

TEST(Initialisation, LockFileModeIsReported)
{
    Sandbox box;
    // Written before the child starts, as the value is expected to show in the fields of its
    // initialisation.
    box.writeSetting("kmdbx_setup_mode", 1);
    const QJsonObject f = runChild(box, "initfields").json["fields"].toObject();
    EXPECT_EQ(f["lockfile_mode"].toString(), QString("1"));
    EXPECT_EQ(f["once_error_type"].toString(), QString("0"));
}

// --- shutdown -----------------------------------------------------------------------

KCC_CHILD(shutdownlog)
{
    RefusingKXOR slow;
    orx::testing::setKXOR(&slow);
    KCCHandler* h = startHandler();
    h->setValue("queued", "still-written", ValueOptions());
    // Gives the worker a long request through the slow converter, so that uninit finds it busy and
    // its wait of 5000 ms runs out.
    if (args.contains("slow"))
        startLongOverwrite(h, slow);
    // The log function is cleared by uninit: keep a copy of what it saw.
    h->distributor()->uninit();
    auto lines = [] {
        QJsonArray a;
        for (const LogLine& l : logLines())
            a.append(l.tag + "|" + l.message);
        return a;
    };
    result["lines"] = lines();
    // Emptied so that the second set of lines holds only what the second uninit logged.
    clearLog();
    h->distributor()->uninit();
    result["second"] = lines();
    deleteCCHandlerCallback();
    return 0;
}

TEST(Shutdown, DrainOrCancelThenQueuedWritesStillReachTheFile)
{
    // The quick run must drain within the time limit and the slow run must hit it, yet the value
    // queued in the cache has to reach the file in both.
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow worker" : "quick worker");
        Sandbox box;
        box.writeSetting("vtlkitlog", true);
        const ChildResult r =
            runChild(box, "shutdownlog", slow ? QStringList{"slow"} : QStringList{});
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
        QStringList lines;
        for (const auto& l : r.json["lines"].toArray())
            lines << l.toString();
        EXPECT_TRUE(lines.contains("KOutputDistributorManage::uninit|asyncthread uninit."));
        EXPECT_TRUE(lines.contains("KOutputDistributorManage::uninit|asyncthread is quiting."));
        // A worker inside a long request is asked to stop at its next item,
        // never cut off.
        EXPECT_FALSE(
            lines.contains("KOutputDistributorManage::uninit|asyncthread is terminating."));
        EXPECT_EQ(lines.contains("KOutputDistributorManage::uninit|asyncthread did not finish its "
                                 "requests within 5000 ms, cancelling the rest"),
                  slow);
        // The message ends with a handle that differs from run to run, so only its beginning is
        // compared.
        bool exists = false;
        for (const QString& l : lines)
            exists =
                exists ||
                l.startsWith("KAsyncOutputEvent::myThreadExist|asyncthread is exist, handle is ");
        EXPECT_TRUE(exists);
        EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "queued").value_or("?"),
                  QByteArray("still-written"));
        EXPECT_TRUE(mdbxCheck(box.priorityDb()));
        QStringList second;
        for (const auto& l : r.json["second"].toArray())
            second << l.toString();
        EXPECT_TRUE(second.contains("KOutputDistributorManage::uninit|asyncthread uninit."));
        // The second call still logs its entry line but must not try to stop a thread that has
        // already ended.
        EXPECT_FALSE(second.contains("KOutputDistributorManage::uninit|asyncthread is quiting."));
    }
}

// --- many host threads while the worker flushes ------------------------------------------

KCC_CHILD(concurrent)
{
    KCCHandler* h = startHandler();
    constexpr int kThreads = 8;
    constexpr int kKeys = 300;
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ValueOptions o;
            // Eight threads share three tables: threads 0, 3 and 6 use t0, threads 1, 4 and 7 use
            // t1, and threads 2 and 5 use t2. The thread number in every key keeps them from
            // overwriting each other, so each knows the value to expect.
            o.subDbName = QStringLiteral("t%1").arg(t % 3);
            for (int i = 0; i < kKeys; ++i) {
                const QString key = QStringLiteral("k%1_%2").arg(t).arg(i);
                if (!h->setValue(key, i, o))
                    ++wrong;
                QVariant v;
                if (!h->getValue(key, &v, o) || v.toInt() != i)
                    ++wrong;
                // Every tenth key also goes through the worker, 30 per thread, under a name of its
                // own ending in "_w".
                if (i % 10 == 0) {
                    FlushOptions f;
                    f.valueOptions = o;
                    f.callback = &recordCompletion;
                    h->flushWrite(key + "_w", i, f);
                    // Reads an earlier key, for i = 20 that of 10, to mix reads into the flushes.
                    // Its result is not judged.
                    h->flushRead(QStringLiteral("k%1_%2").arg(t).arg(i / 2), &v, o);
                }
            }
        });
    // Each pass waits for the flush to finish before asking for the next, so requests do not pile
    // up on the worker.
    std::thread flusher([&] {
        while (!stop) {
            kccHandoffRelease();
            QMetaObject::invokeMethod(worker(h), "onFlushTimeout", Qt::BlockingQueuedConnection);
        }
    });
    for (auto& t : threads)
        t.join();
    // Stopped only after all writers are done, so flushes overlap their whole run, and joined
    // before the handler is deleted, because the loop uses its worker.
    stop = true;
    flusher.join();
    // Acknowledged means called back; wait for every write-through.
    result["acknowledged"] =
        waitUntil([&] { return completions().size() == kThreads * kKeys / 10; }, 60000);
    for (const Completion& c : completions())
        wrong += c.ok ? 0 : 1;
    result["wrong"] = wrong.load();
    deleteCCHandlerCallback();
    return 0;
}

// Reads everything back in a new process, so only what reached the file counts. The 8, 300, 3 and
// 10 here repeat the numbers and key names of the concurrent scenario and must change along with
// them.
KCC_CHILD(verifyall)
{
    KCCHandler* h = startHandler();
    int missing = 0;
    for (int t = 0; t < 8; ++t) {
        ValueOptions o;
        o.subDbName = QStringLiteral("t%1").arg(t % 3);
        for (int i = 0; i < 300; ++i) {
            QVariant v;
            if (!h->getValue(QStringLiteral("k%1_%2").arg(t).arg(i), &v, o) || v.toInt() != i)
                ++missing;
            if (i % 10 == 0 &&
                (!h->getValue(QStringLiteral("k%1_%2_w").arg(t).arg(i), &v, o) || v.toInt() != i))
                ++missing;
        }
    }
    result["missing"] = missing;
    deleteCCHandlerCallback();
    return 0;
}

TEST(Concurrency, HostThreadsAndFlushesLoseNothing)
{
    Sandbox box;
    // The child may spend up to 60000 ms waiting for its completions alone, so it is given 120000.
    const ChildResult r = runChild(box, "concurrent", {}, 120000);
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    ASSERT_FALSE(r.crashed);
    EXPECT_EQ(r.json["wrong"].toInt(), 0);
    EXPECT_TRUE(r.json["acknowledged"].toBool());
    const ChildResult v = runChild(box, "verifyall");
    EXPECT_EQ(v.json["missing"].toInt(), 0) << qPrintable(v.err);
    EXPECT_TRUE(mdbxCheck(box.priorityDb()));
}

KCC_CHILD(workergone)
{
    KCCHandler* h = startHandler();
    // Atomic because the lambda is connected without a context object and so runs on whichever
    // thread destroys the worker, while this thread polls the flag.
    std::atomic<bool> destroyed{false};
    QObject::connect(worker(h), &QObject::destroyed, [&destroyed] { destroyed = true; });
    h->uninit();
    waitUntil([&] { return destroyed.load(); }, 3000);
    // Recorded before the handler is deleted, so it shows that uninit alone got rid of the worker.
    result["destroyed"] = destroyed.load();
    deleteCCHandlerCallback();
    return 0;
}

TEST(Shutdown, TheWorkerIsDeletedWithItsThread)
{
    // A deferred delete posted after the worker's thread finished would never
    // run: each init and uninit would leave a worker and its pending requests.
    Sandbox box;
    const ChildResult r = runChild(box, "workergone");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.json["destroyed"].toBool());
}

KCC_CHILD(exitdelete)
{
    KCCHandler* h = startHandler();
    QVariant v;
    h->flushRead("k", &v, ValueOptions());  // this thread now has transaction counts
    h->setValue("k", "at-exit", ValueOptions());
    // Write-throughs still on their way: their callbacks come during the
    // delete, after the application object is gone.
    FlushOptions f;
    f.callback = &recordCompletion;
    int accepted = 0;
    for (int i = 0; i < 20; ++i)
        accepted += h->flushWrite(QStringLiteral("w%1").arg(i), i, f) ? 1 : 0;
    result["accepted"] = accepted;
    // atexit takes a plain function pointer, so the lambda can capture nothing and works from the
    // process-wide completions. The callbacks come after the body has returned, so the counts go
    // to stderr, where the parent looks for them.
    std::atexit([] {
        deleteCCHandlerCallback();
        int ok = 0;
        for (const Completion& c : completions())
            ok += c.ok ? 1 : 0;
        std::fprintf(stderr, "at exit: %d callbacks, %d ok\n", int(completions().size()), ok);
    });
    return 0;  // the handler goes down in an exit handler, after thread-locals
}

TEST(Shutdown, HandlerDeletedFromAnExitHandler)
{
    // Hosts may delete the handler while the process exits; nothing the
    // database layer keeps per thread may be gone by then (AddressSanitizer
    // reports a use after free if it is).
    Sandbox box;
    const ChildResult r = runChild(box, "exitdelete");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "k").value_or("?"), QByteArray("at-exit"));
    // Counts what is really in the file, to be compared with the ok callbacks. If 18 of the 20 had
    // been written, the child would have to print "20 callbacks, 18 ok".
    int stored = 0;
    for (int i = 0; i < 20; ++i)
        stored += rawRead(box.priorityDb(), "maintable", QStringLiteral("w%1").arg(i)) ? 1 : 0;
    // Each accepted write-through is called back once, ok exactly when written.
    EXPECT_EQ(r.json["accepted"].toInt(), 20);
    EXPECT_TRUE(r.err.contains(QStringLiteral("at exit: 20 callbacks, %1 ok").arg(stored)))
        << qPrintable(r.err.right(2000)) << "\nwritten: " << stored;
}
