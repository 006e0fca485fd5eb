// Cache, request builders, settings and locations, diagnostics and the
// handler's own sequences.
#include "cache/kcccache.h"
#include "cache/kinputprocessor.h"
#include "env/kccenv.h"
#include "host/orxtesting.h"
#include "kcctestsupport.h"
#include "platform/kcckeymap.h"
#include "platform/kccplatform.h"
#include "sdk/kcchandler.h"
#include "sdk/kcclog.h"

#include <gtest/gtest.h>
#include <mdbx.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QThread>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

using namespace kcctest;
using orx::kcc::ValueOptions;

TEST(Libmdbx, LinkedLibraryIs012)
{
    // mdbx_version is a variable exported by the library, so this checks what was really linked
    // and not only which header was compiled against.
    EXPECT_EQ(mdbx_version.major, 0);
    EXPECT_EQ(mdbx_version.minor, 12);
}

// --- cache -----------------------------------------------------------------

TEST(Cache, TablesAreSeparatePerName)
{
    KCCCacheGroup g;
    QVariant v;
    EXPECT_TRUE(g.setValue("a", "k", 1));
    EXPECT_TRUE(g.getValue("a", "k", &v));
    EXPECT_EQ(v.toInt(), 1);
    EXPECT_FALSE(g.getValue("b", "k", &v));
    // The empty name is its own table, not "maintable".
    EXPECT_TRUE(g.setValue("", "k", 2));
    EXPECT_FALSE(g.getValue("maintable", "k", &v));
    EXPECT_TRUE(g.getValue("", "k", &v));
    EXPECT_EQ(v.toInt(), 2);
}

TEST(Cache, InvalidVariantIsAnEntryAndEmptyKeyIsRefused)
{
    KCCCacheGroup g;
    // Starts out valid, so that finding it invalid below proves getValue overwrote it. A stored
    // invalid variant counts as a hit: the call returns true and hands back "no value".
    QVariant v = 7;
    EXPECT_TRUE(g.setValue("t", "miss", QVariant()));
    EXPECT_TRUE(g.getValue("t", "miss", &v));
    EXPECT_FALSE(v.isValid());
    EXPECT_FALSE(g.setValue("t2", "", 1));
    EXPECT_FALSE(g.getValue("t2", "", &v));
    const auto t2 = g.table("t2");
    EXPECT_EQ(t2, g.table("t2"));  // created by the refused call already
}

// Every kind of value replaces every other in one entry, and reads back as
// it was given: type, null state and value.
TEST(Cache, EntriesKeepTheKindOfEveryValueThatReplacesAnother)
{
    // Entries two and three are null strings made in two ways, and the fifth is invalid. The loops
    // run all 49 ordered pairs on one key, so the first value of a pair also replaces the last
    // value of the pair before.
    const QVariant kinds[] = {QVariant(QString("text")),
                              QVariant(QVariant::String),
                              QVariant(QString()),
                              QVariant(42),
                              QVariant(),
                              QVariant(QByteArray("bytes")),
                              QVariant(QString("other"))};
    KCCCacheGroup g;
    for (const QVariant& first : kinds)
        for (const QVariant& then : kinds) {
            for (const QVariant& value : {first, then}) {
                ASSERT_TRUE(g.setValue("t", "k", value));
                // A fresh, non-null start value makes a getValue that returns true without writing
                // its output show up as a mismatch.
                QVariant v(QString("stale"));
                ASSERT_TRUE(g.getValue("t", "k", &v));
                // Type and null state are compared on their own because QVariant's equality is too
                // lenient: a null string and an empty one compare equal.
                EXPECT_EQ(v.userType(), value.userType()) << value.typeName();
                EXPECT_EQ(v.isNull(), value.isNull()) << value.typeName();
                EXPECT_EQ(v, value);
            }
        }
}

TEST(Cache, ClearEmptiesButKeepsTables)
{
    KCCCacheGroup g;
    g.setValue("t", "k", 1);
    // Holding this pointer keeps the old table alive, so a table created anew after clear() could
    // not reuse its address and pass the comparison by chance.
    const auto before = g.table("t");
    g.clear();
    QVariant v;
    EXPECT_FALSE(g.getValue("t", "k", &v));
    EXPECT_EQ(before, g.table("t"));
}

TEST(Cache, InvalidateRefusesOlderFillsAndKeepsWithdrawalsOut)
{
    KCCCache t;
    quint64 written = 0;
    ASSERT_TRUE(t.setValue("k", "old", &written));
    // The stamp stands for the moment a read began. A fill hands it back so the cache can tell
    // whether something happened to the key while the read was under way.
    const quint64 before = t.writeStamp();
    t.invalidate();
    QVariant v;
    EXPECT_FALSE(t.getValue("k", &v));
    EXPECT_FALSE(t.fillValue("k", "old", before)) << "read before the invalidation";
    // A write-through whose entry the invalidation dropped is withdrawn
    // while a read that began after the invalidation holds its value.
    const quint64 after = t.writeStamp();
    // The entry is already gone, yet the withdrawal must still count: the fill below carries a
    // stamp taken after the invalidation but before this call, and has to be refused.
    t.withdraw("k", written);
    EXPECT_FALSE(t.fillValue("k", "old", after));
    EXPECT_FALSE(t.getValue("k", &v));
    // Reads that begin later fill again.
    EXPECT_TRUE(t.fillValue("k", "file", t.writeStamp()));
    EXPECT_TRUE(t.getValue("k", &v) && v.toString() == "file");
}

TEST(Cache, ConcurrentFirstUseGivesOneTable)
{
    // Each round uses a new group and a new name, because the race exists only while the table has
    // not been created yet.
    for (int round = 0; round < 20; ++round) {
        KCCCacheGroup g;
        const QString name = QStringLiteral("fresh%1").arg(round);
        std::vector<QSharedPointer<KCCCache>> seen(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                // Each thread writes its own element of a vector that is already sized, and the
                // main thread reads them after the joins, so no lock is needed.
                seen[i] = g.table(name);
                g.setValue(name, QStringLiteral("k%1").arg(i), i);
            });
        for (auto& t : threads)
            t.join();
        for (int i = 0; i < 8; ++i) {
            // If two threads had each created a table, the pointers would differ and the value
            // stored in the losing table would be missing below.
            ASSERT_EQ(seen[i], seen[0]);
            QVariant v;
            ASSERT_TRUE(g.getValue(name, QStringLiteral("k%1").arg(i), &v));
            EXPECT_EQ(v.toInt(), i);
        }
    }
}

TEST(Cache, LockFreeReadersDuringWritesGrowthAndClearSeeOnlyWrittenValues)
{
    // Readers copy entries while writers replace them, the array grows and
    // the table is cleared: a reader must see no value but one written for
    // its key (a freed or torn entry would show another, or crash a
    // sanitizer build), and fills never cover a newer write.
    KCCCache t;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> seen{0};
    auto key = [](int k) { return QStringLiteral("key-%1").arg(k); };
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&, r] {
            // The four readers start at different keys and walk round the 3000 keys until the
            // writers are done.
            for (int i = r; !stop.load(); ++i) {
                QVariant v;
                const int k = i % 3000;
                if (t.getValue(key(k), &v)) {
                    ++seen;
                    // The "=" belongs to the check: without it a value of key-50 would pass for
                    // key-5. Invalid values are not counted as wrong.
                    if (v.isValid() && !v.toString().startsWith(key(k) + "="))
                        ++wrong;
                }
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 60000; ++i) {
                // 7 and 3000 share no factor, so each writer reaches all 3000 keys in 3000 rounds
                // and makes 20 passes in 60000. In the same round writer 1 is one key ahead of
                // writer 0, which is the key writer 0 fills, so fills and writes meet on the same
                // entries.
                const int k = (i * 7 + w) % 3000;
                t.setValue(key(k), QStringLiteral("%1=%2").arg(key(k)).arg(i));
                if (i % 5 == 0)
                    t.fillValue(key(k + 1), QStringLiteral("%1=fill").arg(key(k + 1)),
                                t.writeStamp());
                // Only one writer clears, at rounds 19999, 39999 and 59999, so the table has to
                // grow again twice while readers are active.
                if (w == 0 && i % 20000 == 19999)
                    t.clear();
            }
        });
    for (auto& w : writers)
        w.join();
    // The readers are stopped only after the writers have finished, so they overlap with the whole
    // run of writes.
    stop = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(wrong.load(), 0);
    // Without a single hit the check for wrong values would pass without having tested anything.
    EXPECT_GT(seen.load(), 0);
    // A fill taken before a write does not cover it.
    const quint64 before = t.writeStamp();
    t.setValue("k", "new");
    EXPECT_FALSE(t.fillValue("k", "stale", before));
    QVariant v;
    ASSERT_TRUE(t.getValue("k", &v));
    EXPECT_EQ(v.toString(), QString("new"));
    // A stamp taken after the write is accepted although the key already has an entry: a fill may
    // replace a value, as long as nothing newer was written since its read began.
    EXPECT_TRUE(t.fillValue("k", "fresh", t.writeStamp()));
    ASSERT_TRUE(t.getValue("k", &v));
    EXPECT_EQ(v.toString(), QString("fresh"));
}

TEST(KeyMap, WalksInInsertionOrderAcrossErasesAndGrowth)
{
    // A flush writes keys in the order they came (sorted input stays sorted).
    KccKeyMap<int> map;
    QStringList expected;
    for (int i = 0; i < 500; ++i) {
        // Padded to four digits, as in "k0007", so that the order of insertion is also the sorted
        // order.
        const QString k = QStringLiteral("k%1").arg(i, 4, 10, QChar('0'));
        map.upsert(k) = i;
        expected << k;
    }
    for (int i = 0; i < 500; i += 3) {
        map.erase(expected[i]);
        // Blanked instead of removed, so that expected[i] still matches key number i for the rest
        // of the loop. The blanks are taken out together afterwards.
        expected[i].clear();
    }
    // 1 is not a multiple of 3, so this key survived the erasing loop. The upsert must change its
    // value without moving it to the end of the walk.
    map.upsert("k0001") = -1;  // there already: keeps its place
    expected.removeAll(QString());
    QStringList walked;
    map.forEach([&](const QString& k, int) { walked << k; });
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(*map.find("k0001"), -1);
}

TEST(KeyMap, InsertsAndErasesAgreeWithAReferenceMap)
{
    // Erasing shifts later entries of a probe run back; every key left must
    // still be found, and none erased.
    KccKeyMap<int> map;
    std::map<QString, int> reference;
    // A fixed seed makes the sequence the same on each run, so a failure can be repeated. The
    // unsigned arithmetic wraps at 32 bits by definition.
    quint32 x = 12345;
    for (int i = 0; i < 20000; ++i) {
        x = x * 1103515245u + 12345u;
        // Only 700 different keys over 20000 steps, so keys are erased and inserted again many
        // times. About one step in three erases, and some of those erases name a key that is not
        // there.
        const QString k = QString::number((x >> 8) % 700);
        if ((x >> 4) % 3 == 0) {
            map.erase(k);
            reference.erase(k);
        } else {
            map.upsert(k) = i;
            reference[k] = i;
        }
        // The full comparison is costly, so it runs at steps 0, 997, 1994 and so on, 21 times in
        // all. It asks for all 700 possible keys, which also catches an erased key that can still
        // be found.
        if (i % 997 == 0) {
            ASSERT_EQ(map.size(), int(reference.size()));
            for (int j = 0; j < 700; ++j) {
                const QString q = QString::number(j);
                const int* got = map.find(q);
                const auto it = reference.find(q);
                ASSERT_EQ(got != nullptr, it != reference.end()) << qPrintable(q);
                if (got) {
                    ASSERT_EQ(*got, it->second);
                }
            }
        }
    }
}

// --- request builders ------------------------------------------------------

TEST(InputProcessor, NamingRule)
{
    // In scope 1 a name gets the prefix, but an empty name stays empty and does not become a bare
    // "knc_". The default "maintable" appears for an empty name in scope 0, and not in scope 1 or
    // -1.
    struct Case {
        int scope;
        const char* name;
        const char* expected;
    } cases[] = {{1, "abc", "knc_abc"}, {2, "abc", "abc"}, {0, "abc", "abc"},
                 {0, "", "maintable"},  {1, "", ""},       {-1, "", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(subDbNameFor(c.scope, c.name), QString(c.expected))
            << "scope " << c.scope << " name '" << c.name << "'";
}

// The service is installed for the whole process, while the PrefixService member dies with the
// fixture. TearDown therefore puts the identity versions back after each test, before the member
// is destroyed, so that no later test runs against a dangling pointer.
class WithService : public ::testing::Test {
protected:
    void TearDown() override
    {
        orx::testing::setService(orx::testing::identityService());
        orx::testing::setKXOR(orx::testing::identityKXOR());
    }
    PrefixService service;
};

TEST_F(WithService, BatchRequestKeepsLaterOfCollidingKeys)
{
    // Both keys convert to the storage key "same". The map runs from storage key to the caller's
    // key, so three requested keys leave two entries, and "b", which comes later in the list,
    // replaces "a".
    service.colliding = QStringList{"a", "b"};
    orx::testing::setService(&service);
    ValueOptions o;
    // The argument shows up in the converted key: 3 turns "x" into "p3/x".
    o.transformArg = 3;
    const KBatchInputRequest r = buildBatchReadRequest({"a", "x", "b"}, o);
    EXPECT_EQ(r.keyMap.size(), 2);
    EXPECT_EQ(r.keyMap.value("same"), QString("b"));
    EXPECT_EQ(r.keyMap.value("p3/x"), QString("x"));
}

TEST_F(WithService, NoServiceGivesEmptyRequests)
{
    orx::testing::setService(nullptr);
    EXPECT_TRUE(buildBatchReadRequest({"a"}, ValueOptions()).keyMap.isEmpty());
    // Without a service the key and the value stay empty, but the sub-database name is still
    // worked out: default options give "maintable".
    const KInputRequest w = buildWriteRequest("k", "v", ValueOptions());
    EXPECT_TRUE(w.storageKey.isEmpty());
    EXPECT_FALSE(w.storedValue.isValid());
    EXPECT_EQ(w.subDbName, QString("maintable"));
}

TEST_F(WithService, RequestsCarryConvertedKeyAndNoValueForRemoval)
{
    orx::testing::setService(&service);
    KInputProcessorHolder holder;
    ValueOptions o;
    o.scope = 1;
    o.subDbName = "abc";
    o.transformArg = 2;
    const KInputRequest w = holder.writeRequest("k", "v", o);
    EXPECT_EQ(w.subDbName, QString("knc_abc"));
    EXPECT_EQ(w.storageKey, QString("p2/k"));
    EXPECT_EQ(w.storedValue.toString(), QString("v"));
    EXPECT_FALSE(w.immediate);
    const KInputRequest r = holder.removeRequest("k", o);
    EXPECT_FALSE(r.storedValue.isValid());
    // After reset() the sub-database name is empty as well, unlike a request built with no service
    // installed, which still names its sub-database.
    holder.reset();
    const KInputRequest empty = holder.writeRequest("k", "v", o);
    EXPECT_TRUE(empty.storageKey.isEmpty() && empty.subDbName.isEmpty());
}

TEST_F(WithService, StorageItemsKeepOps1And2InOrder)
{
    orx::testing::setService(&service);
    // The fields are key, value and op. "b" has op 3 and is left out. "c" has op 2 and keeps its
    // key but loses its value "3", so the receiver sees an invalid variant there.
    QList<orx::kcc::VantorelBatchData> items{{"a", "1", 1}, {"b", "2", 3}, {"c", "3", 2}};
    QList<orx::kcc::VantorelBatchData> out;
    toStorageItems(items, out);
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0].op, 1);
    EXPECT_EQ(out[0].key, QString("p0/a"));  // transform argument 0
    EXPECT_EQ(out[0].value.toString(), QString("1"));
    EXPECT_EQ(out[1].op, 2);
    EXPECT_EQ(out[1].key, QString("p0/c"));
    EXPECT_FALSE(out[1].value.isValid());
}

// --- settings and locations (fresh processes) --------------------------------

KCC_CHILD(paths)
{
    // The first argument picks the priority folder: missing or "-" leaves the option out, "empty"
    // passes an empty string, and other text is passed as the path. The second, if given, is the
    // path whose location type is to be recorded.
    QVariantMap options;
    if (!args.isEmpty() && args[0] != "-")
        options.insert("priorityDbName", args[0] == "empty" ? QString() : args[0]);
    KCCEnv env(options);
    result["used"] = env.usedDbPath();
    result["priority"] = env.priorityDbPath();
    result["backup"] = KCCEnv::backupDbPath();
    result["tempBackup"] = KCCEnv::tempBackupDbPath();
    result["previous"] = KCCEnv::previousBackupFile();
    result["root"] = KCCEnv::dbRootPath();
    result["suite"] = KCCEnv::isSuiteApp();
    result["velo"] = KCCEnv::isVeloApp();
    result["component"] = KCCEnv::isComponentApp();
    result["backupEnabled"] = KCCEnv::isBackupEnabledApp();
    result["restoreEnabled"] = KCCEnv::isRestoreEnabledApp();
    result["setupMode"] = KCCEnv::setupMode();
    // Written after the first read on purpose: reading again shows whether this process keeps its
    // first answer. The stored 1 is meant for the next process in the same sandbox.
    KCCEnv::setSetupMode(1);
    result["setupModeAfterWrite"] = KCCEnv::setupMode();
    if (args.size() > 1) {
        // The parent can pass "backup" or "backup/" and have it resolved here, where the child's
        // own environment decides the folder. The second form differs from the real path only by
        // its trailing slash.
        const QString p = args[1] == "backup"    ? KCCEnv::backupDbPath()
                          : args[1] == "backup/" ? KCCEnv::backupDbPath() + "/"
                                                 : args[1];
        result["type"] = env.setUsedDbPathType(p);
    }
    return 0;
}

TEST(Locations, DbPathTypeSelectsTheUsedLocation)
{
    struct Case {
        QVariant stored;  // invalid: absent
        int expected;     // 0 priority, 1 office backup, 2 temp backup
    } cases[] = {{QVariant(), 0}, {0, 0}, {1, 1}, {2, 2}, {7, 0}, {QString("2"), 2}};
    // Each case gets a sandbox of its own, so an absent setting is really absent. A number outside
    // the range, such as 7, falls back to the priority folder, and the text "2" counts as the
    // number 2.
    for (const Case& c : cases) {
        Sandbox box;
        if (c.stored.isValid())
            box.writeSetting("db_path_type", c.stored);
        const ChildResult r = runChild(box, "paths");
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
        const QString want = c.expected == 1   ? box.officeBak()
                             : c.expected == 2 ? box.tempBak()
                                               : box.priorityDb();
        EXPECT_EQ(r.json["used"].toString(), want) << qPrintable(c.stored.toString());
    }
}

TEST(Locations, PriorityFolderFromOptionOrDefault)
{
    Sandbox box;
    EXPECT_EQ(runChild(box, "paths", {"-"}).json["priority"].toString(), box.priorityDb());
    // An empty option is treated like a missing one, while a folder that is given is used exactly
    // as written.
    EXPECT_EQ(runChild(box, "paths", {"empty"}).json["priority"].toString(), box.priorityDb());
    EXPECT_EQ(runChild(box, "paths", {box.root() + "/mine"}).json["priority"].toString(),
              box.root() + "/mine");
    EXPECT_EQ(runChild(box, "paths").json["root"].toString(), box.dbRoot());
}

TEST(Locations, UsedTypeIsRecordedOnExactMatchOnly)
{
    Sandbox box;
    // The slash alone makes the path differ from the backup folder. Paths are not normalised
    // before the comparison, so the type is 0, and that 0 is what gets stored.
    ChildResult r = runChild(box, "paths", {"-", "backup/"});
    EXPECT_EQ(r.json["type"].toInt(), 0);
    EXPECT_EQ(box.readSetting("db_path_type").toInt(), 0);
    r = runChild(box, "paths", {"-", "backup"});
    EXPECT_EQ(r.json["type"].toInt(), 1);
    EXPECT_EQ(box.readSetting("db_path_type").toInt(), 1);
    // Case counts too: the folder in capitals is not recognised and gives 0, although the run
    // before it recorded 1 in the same sandbox.
    r = runChild(box, "paths", {"-", box.officeBak().toUpper()});
    EXPECT_EQ(r.json["type"].toInt(), 0);
}

TEST(Locations, SetupModeIsReadOncePerProcess)
{
    Sandbox box;
    ChildResult r = runChild(box, "paths");
    EXPECT_EQ(r.json["setupMode"].toInt(), 0);
    EXPECT_EQ(r.json["setupModeAfterWrite"].toInt(), 0);
    // A second process in the same sandbox reads the 1 that the first one wrote but did not see
    // itself.
    r = runChild(box, "paths");
    EXPECT_EQ(r.json["setupMode"].toInt(), 1);
}

TEST(Locations, BackupFoldersAreCreatedPrivateOnDemand)
{
    Sandbox box;
    const ChildResult r = runChild(box, "paths");
    EXPECT_EQ(r.json["backup"].toString(), box.officeBak());
    EXPECT_EQ(r.json["previous"].toString(), box.officePrev() + "/mdbx.dat");
    for (const QString& dir : {box.officeBak(), box.officePrev(), box.tempBak()}) {
        const QFileInfo fi(dir);
        EXPECT_TRUE(fi.isDir()) << qPrintable(dir);
        // Only the write bits for group and others are checked; the test makes no claim about who
        // may read the folders.
        EXPECT_FALSE(fi.permissions() & (QFile::WriteOther | QFile::WriteGroup)) << qPrintable(dir);
    }
}

TEST(Locations, ForeignTemporaryRootIsNeverUsed)
{
    Sandbox box;
    QDir().mkpath(box.root() + "/elsewhere");
    // The temporary root is a link to a folder elsewhere. The location must come back empty, and
    // no "bak" folder may be created through the link.
    ASSERT_TRUE(QFile::link(box.root() + "/elsewhere", box.tmp() + "/vtlkitbak"));
    ChildResult r = runChild(box, "paths");
    EXPECT_TRUE(r.json["tempBackup"].toString().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(box.root() + "/elsewhere/bak"));

    Sandbox open;
    QDir().mkpath(open.tmp() + "/vtlkitbak");
    // Qt's flags use one hex digit each for owner, user, group and others, so 0x7777 lets everyone
    // read, write and enter. This root is a real folder, not a link, so its permissions alone must
    // cause the refusal.
    QFile::setPermissions(open.tmp() + "/vtlkitbak", QFile::Permissions(0x7777));
    r = runChild(open, "paths");
    EXPECT_TRUE(r.json["tempBackup"].toString().isEmpty()) << "world-writable root accepted";
}

TEST(Locations, ApplicationKinds)
{
    // The first two fields are the input, the rest the expected answers. Backup and restore
    // differ: the suite in shell-less mode may restore but not back up, and of the two components
    // the one with a shell does not back up while the shell-less one does. The suite's name is
    // matched whatever its case.
    struct Case {
        const char* app;
        bool shellless;
        bool suite, velo, component, backup, restore;
    } cases[] = {
        {"quireoffice", false, true, false, false, true, true},
        {"QuireOffice", false, true, false, false, true, true},
        {"quireoffice", true, true, false, false, false, true},
        {"velo", false, false, true, false, true, true},
        {"Slyde", false, false, false, true, false, true},
        {"tabla", true, false, false, true, true, true},
        {"notepad", false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        Sandbox box;
        box.setApp(c.app);
        box.setShellless(c.shellless);
        const QJsonObject j = runChild(box, "paths").json;
        // Names the row in a failure message, since all rows share the same checks.
        SCOPED_TRACE(std::string(c.app) + (c.shellless ? " shell-less" : ""));
        EXPECT_EQ(j["suite"].toBool(), c.suite);
        EXPECT_EQ(j["velo"].toBool(), c.velo);
        EXPECT_EQ(j["component"].toBool(), c.component);
        EXPECT_EQ(j["backupEnabled"].toBool(), c.backup);
        EXPECT_EQ(j["restoreEnabled"].toBool(), c.restore);
    }
}

TEST(Locations, DataFileNeedsANonEmptyRegularFile)
{
    Sandbox box;
    const QString dir = box.root() + "/db";
    // The folder does not exist yet. With true the file on disk is examined and the answer is
    // empty; with false the path is only put together.
    EXPECT_TRUE(KCCEnv::dbFilePath(dir, true).isEmpty());
    EXPECT_EQ(KCCEnv::dbFilePath(dir, false), dir + "/mdbx.dat");
    QDir().mkpath(dir);
    QFile f(dir + "/mdbx.dat");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Opening for writing and closing leaves a file of zero bytes, which must still count as no
    // database.
    f.close();
    EXPECT_TRUE(KCCEnv::dbFilePath(dir, true).isEmpty());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    EXPECT_EQ(KCCEnv::dbFilePath(dir, true), dir + "/mdbx.dat");
    // Two empty paths are not the same path, so a location that could not be determined does not
    // match another one.
    EXPECT_FALSE(KCCEnv::samePath("", ""));
    EXPECT_TRUE(KCCEnv::samePath(dir, dir));
}

// --- the handler's sequences -----------------------------------------------

KCC_CHILD(handler)
{
    const bool badLogFunc = args.contains("badlog");
    orx::kcc::IConfigHandler* h = createCCHandlerCallback();
    ValueOptions o;
    // True if either call succeeds, so the parent needs one check to know that both were refused
    // before init.
    result["beforeInit"] = h->getValue("k", nullptr, o) || h->setValue("k", "v", o);
    QVariantMap options = recordingOptions();
    // Text has no conversion to void*, so this option cannot yield a log function.
    if (badLogFunc)
        options["ccSdkLogFunc"] = QStringLiteral("not a pointer");
    result["init"] = h->init(options);
    // The cast reaches distributor() on the concrete class. Comparing it around the second init
    // shows whether that init kept the existing object or built a new one.
    auto* handler = static_cast<KCCHandler*>(h);
    auto* firstDistributor = handler->distributor();
    result["init2"] = h->init(options);
    result["sameDistributor"] = firstDistributor == handler->distributor();
    result["isInited"] = h->isInited();
    result["supported"] = h->isSupported("anything", QVariant());
    result["type"] = h->handlerType();
    // Counted before the log is cleared, so the list handed to the parent later starts with the
    // first setValue.
    const int initLines = logLines().size();
    result["initLogged"] = logged("KCCHandler::init", "init");
    clearLog();

    QVariant v;
    result["set"] = h->setValue("k1", "v1", o);
    result["getHit"] = h->getValue("k1", &v, o) && v.toString() == "v1";
    // The first miss logs "value empty" and the second does not, though both return false.
    // flushRead for the same key logs that line again.
    result["missFirst"] = h->getValue("missing", &v, o);
    result["missAgain"] = h->getValue("missing", &v, o);
    result["flushReadMiss"] = h->flushRead("missing", &v, o);
    result["removed"] = h->remove("k1", o);
    result["getAfterRemove"] = h->getValue("k1", &v, o);
    result["emptyKeySet"] = h->setValue("", "x", o);
    h->setOption("custom", 5, 0);
    result["option"] = h->option("custom", 0).toInt();
    result["nonAscii"] = h->setValue("ключ/鍵", "значение ✓", o) && h->getValue("ключ/鍵", &v, o) &&
                         v.toString() == "значение ✓";
    // Placeholders in user data are text like any other.
    result["percent"] = h->setValue("a%1b", "%2x", o);
    // Taken before uninit, so the refused calls further down leave no trace in the list the parent
    // compares.
    result["logs"] = logsJson();
    result["initLines"] = initLines;
    h->uninit();
    result["afterUninit"] = h->getValue("k1", &v, o) || h->setValue("k", "v", o) ||
                            h->flushWrite("k", "v", orx::kcc::FlushOptions());
    // Options outlive uninit: the 5 set above must still be readable, while reads and writes are
    // already refused.
    result["optionAfterUninit"] = h->option("custom", 0).toInt();
    deleteCCHandlerCallback();
    return 0;
}

TEST(Handler, SequencesAndTheirLogLines)
{
    Sandbox box;
    // Must be in the settings before the child starts, because the switch is read once per
    // process.
    box.writeSetting("vtlkitlog", true);
    const ChildResult r = runChild(box, "handler");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    const QJsonObject j = r.json;
    EXPECT_FALSE(j["beforeInit"].toBool());
    EXPECT_TRUE(j["init"].toBool());
    EXPECT_TRUE(j["init2"].toBool());
    EXPECT_TRUE(j["sameDistributor"].toBool());
    EXPECT_TRUE(j["isInited"].toBool());
    EXPECT_TRUE(j["supported"].toBool());
    EXPECT_EQ(j["type"].toInt(), 0);
    EXPECT_TRUE(j["initLogged"].toBool());
    EXPECT_TRUE(j["set"].toBool());
    EXPECT_TRUE(j["getHit"].toBool());
    EXPECT_FALSE(j["missFirst"].toBool());
    EXPECT_FALSE(j["missAgain"].toBool());
    EXPECT_FALSE(j["flushReadMiss"].toBool());
    EXPECT_TRUE(j["removed"].toBool());
    EXPECT_FALSE(j["getAfterRemove"].toBool());
    EXPECT_FALSE(j["emptyKeySet"].toBool());
    EXPECT_EQ(j["option"].toInt(), 5);
    EXPECT_TRUE(j["nonAscii"].toBool());
    EXPECT_FALSE(j["afterUninit"].toBool());
    EXPECT_EQ(j["optionAfterUninit"].toInt(), 5);

    QStringList logs;
    for (const auto& l : j["logs"].toArray())
        logs << l.toString();
    // The handler's own lines, in order; other classes' lines may sit between.
    const QStringList expected = {
        "KCCHandler::setValue|init=1, key=k1, value=v1",
        "KCCHandler::getValue|init=1, key=k1",
        "KCCHandler::getValue|key=k1, value=v1, hit cache",
        "KCCHandler::getValue|init=1, key=missing",
        "KCCHandler::getValue|key=missing, value empty",
        "KCCHandler::getValue|init=1, key=missing",
        "KCCHandler::flushRead|init=1, key=missing",
        "KCCHandler::flushRead|key=missing, value empty",
        "KCCHandler::remove|init=1, key=k1",
        "KCCHandler::getValue|init=1, key=k1",
        "KCCHandler::setValue|init=1, key=, value=x",
        "KCCHandler::setValue|key=, distributWrite failed",
        "KCCHandler::setValue|init=1, key=a%1b, value=%2x",
    };
    // Lines of other classes are skipped, and so are the handler's lines for the key "ключ/鍵",
    // whose result is checked through nonAscii. The rest must match in order and in number, so one
    // extra line fails the test too.
    QStringList handlerLines;
    for (const QString& l : logs) {
        if (l.startsWith("KCCHandler::") && !l.contains("ключ"))
            handlerLines << l;
    }
    EXPECT_EQ(handlerLines, expected);
}

TEST(Handler, LogSwitchOffInstallsNothing)
{
    Sandbox box;
    // The same child without the setting: the switch defaults to off, so the operations must work
    // while neither init nor the later calls deliver a line.
    const ChildResult r = runChild(box, "handler");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.json["getHit"].toBool());
    EXPECT_EQ(r.json["logs"].toArray().size(), 0);
    EXPECT_EQ(r.json["initLines"].toInt(), 0);
}

TEST(Handler, UnconvertibleLogFunctionStaysSilent)
{
    Sandbox box;
    box.writeSetting("vtlkitlog", true);
    const ChildResult r = runChild(box, "handler", {"badlog"});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    // A log function that cannot be used is no reason to fail: init succeeds and the handler just
    // runs without log lines.
    EXPECT_TRUE(r.json["init"].toBool());
    EXPECT_EQ(r.json["logs"].toArray().size(), 0);
}

// --- performance markers -----------------------------------------------------

TEST(LogMessages, UserDataIsSubstitutedOnce)
{
    // Text put in for one placeholder is never scanned for the next.
    EXPECT_EQ(kccMessage("isRemove=%1, key=%2, value=%3, result=%4", 0, QString("a%1b"),
                         QString("%3"), true),
              QString("isRemove=0, key=a%1b, value=%3, result=1"));
    EXPECT_EQ(kccMessage("dbPath=%1, dbType=%2", QString("/x/%1/y"), 2),
              QString("dbPath=/x/%1/y, dbType=2"));
    // 4000000000 is above the largest int, 2147483647, so it must take the unsigned overload or it
    // would print as a negative number.
    EXPECT_EQ(kccMessage("handle is %1.", 4000000000u), QString("handle is 4000000000."));
    EXPECT_EQ(kccMessage("rc=%1", -30798), QString("rc=-30798"));
}

KCC_CHILD(perf)
{
    // This flag is separate from the tool's presence on disk: markers need both, while starting
    // and ending the environment depends on presence alone.
    PerfProxy::g_perfToolEnabled = !args.contains("disabled");
    orx::testing::resetCounts();
    orx::kcc::IConfigHandler* h = createCCHandlerCallback();
    // Created twice and deleted twice, so that the counts show whether the environment is started
    // and ended per call or once per process.
    createCCHandlerCallback();
    h->init(QVariantMap());
    QVariant v;
    for (int i = 0; i < 3; ++i) {
        h->setValue("k", i, ValueOptions());
        h->getValue("k", &v, ValueOptions());
    }
    deleteCCHandlerCallback();
    deleteCCHandlerCallback();
    // Read after the second delete, so that the calls made while the handler is being torn down
    // are counted too.
    const auto c = orx::testing::counts();
    result["lookups"] = c.frameworksLookups;
    result["envInit"] = c.envInit;
    result["envTerm"] = c.envTerm;
    result["begin"] = c.logBegin;
    result["end"] = c.logEnd;
    return 0;
}

TEST(PerfMarkers, AbsentToolMeansNoCallsAndOneLookup)
{
    Sandbox box;
    const QJsonObject j = runChild(box, "perf").json;
    // The single lookup is the cached presence check. The second lookup in perfEnvInit, for the
    // folder it passes on, sits behind that check and is not reached.
    EXPECT_EQ(j["lookups"].toInt(), 1);
    EXPECT_EQ(j["envInit"].toInt(), 0);
    EXPECT_EQ(j["envTerm"].toInt(), 0);
    EXPECT_EQ(j["begin"].toInt(), 0);
}

TEST(PerfMarkers, PresentToolStartsEnvironmentPerCall)
{
    Sandbox box;
    // An empty folder is enough, because the presence check asks only whether the path exists.
    QDir().mkpath(box.frameworks() + "/perftool");
    QJsonObject j = runChild(box, "perf").json;
    EXPECT_EQ(j["envInit"].toInt(), 2);
    EXPECT_EQ(j["envTerm"].toInt(), 2);
    EXPECT_GT(j["begin"].toInt(), 0);
    // The child produces several markers, and each begin record must have its end record.
    EXPECT_EQ(j["begin"].toInt(), j["end"].toInt());
    // The tool is still present in this sandbox but its flag is off: the environment is started
    // twice as before, and no records are written.
    j = runChild(box, "perf", {"disabled"}).json;
    EXPECT_EQ(j["envInit"].toInt(), 2);
    EXPECT_EQ(j["begin"].toInt(), 0);
    EXPECT_EQ(j["end"].toInt(), 0);
}

// --- process identity helpers ------------------------------------------------

TEST(Platform, ThreadHandleTracksLiveness)
{
    std::shared_ptr<kccplatform::ThreadHandle> handle;
    std::thread t([&] { handle = kccplatform::ThreadHandle::current(); });
    // After the join the thread has ended and its assignment to handle is visible here. The shared
    // handle outlives the thread, so it can still be asked about it.
    t.join();
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->isAlive());
    EXPECT_TRUE(kccplatform::ThreadHandle::current()->isAlive());
}

// --- locks -------------------------------------------------------------------------------

namespace {
// A global, because a function given to atexit cannot capture anything. The lock is never deleted,
// so it still exists when exit handlers run.
KccReadWriteLock* g_exitLock = nullptr;

// A reader holds the lock while a writer asks for it, then both let go.
void contend(KccReadWriteLock* lock) KCC_NO_THREAD_SAFETY_ANALYSIS
{
    lock->lockForRead();
    // The writer has to wait, since the read lock is already held when its thread starts. This
    // drives the lock through its blocking path and not just the uncontended one.
    std::thread writer([lock]() KCC_NO_THREAD_SAFETY_ANALYSIS {
        lock->lockForWrite();
        lock->unlockWrite();
    });
    QThread::msleep(100);  // the writer waits meanwhile
    lock->unlockRead();
    writer.join();
}
}  // namespace

KCC_CHILD(lockatexit)
{
    // Registered before the lock is first contended, as a host that deletes
    // the handler at exit registers that at its start.
    g_exitLock = new KccReadWriteLock;
    // Exit handlers and the destructors of static objects run in reverse order of registration.
    // Anything static that the first contention sets up is therefore destroyed before this handler
    // runs, and the lock has to work without it.
    std::atexit([] {
        contend(g_exitLock);
        std::fputs("contended at exit\n", stderr);
    });
    contend(g_exitLock);
    return 0;
}

TEST(Locks, ReadWriteLockWorksInAnExitHandler)
{
    Sandbox box;
    const ChildResult r = runChild(box, "lockatexit", {}, 20000);
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(r.exitCode, 0);
    // The exit code alone would not show that the handler ran. The message is printed after
    // contend returns, so it also proves that the lock did not hang.
    EXPECT_TRUE(r.err.contains("contended at exit")) << qPrintable(r.err);
}

// Writers exclude everyone, readers only writers: readers check a pair a
// writer keeps equal, writers count under the lock without atomics.
TEST(Locks, ReadWriteLockExcludesWritersFromEveryoneElse)
{
    KccReadWriteLock lock;
    long long a = 0, b = 0;  // equal whenever no writer holds the lock
    std::atomic<int> readersInside{0};
    std::atomic<bool> broken{false};
    constexpr int kThreads = 8, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t]() KCC_NO_THREAD_SAFETY_ANALYSIS {
            for (int i = 0; i < kRounds; ++i) {
                // One round in four writes. Adding t shifts the pattern per thread, so that
                // writers and readers mix instead of all threads writing in the same rounds.
                if ((i + t) % 4 == 0) {
                    lock.lockForWrite();
                    if (readersInside.load() != 0)
                        broken = true;
                    ++a;
                    // Giving up the processor between the two increments holds the pair unequal
                    // for longer, so a reader wrongly let in is more likely to notice.
                    std::this_thread::yield();
                    ++b;
                    lock.unlockWrite();
                } else {
                    lock.lockForRead();
                    // Raised after the lock is taken and lowered before it is released, so a count
                    // other than 0 means that a reader really holds the lock.
                    readersInside.fetch_add(1);
                    if (a != b)
                        broken = true;
                    readersInside.fetch_sub(1);
                    lock.unlockRead();
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(broken.load());
    EXPECT_EQ(a, b);
    // 20000 is a multiple of 4, so each of the 8 threads writes 5000 times and the total is 40000.
    // The counters are not atomic, so two writers inside at once could lose an increment and leave
    // a smaller sum.
    EXPECT_EQ(a, kThreads * kRounds / 4);
}
