// Recovery never destroys what it cannot replace: probe outcomes and what
// recovery does with them, damaged files in the live folder and in backups,
// a restore killed at random moments, busy writers, full disks and closing
// processes. Scenarios with settings or other processes run in fresh
// sandboxed child processes; the rest in the test process's own sandbox.
#include "distributor/koutputdistributormanage.h"
#include "env/kccenv.h"
#include "host/orxtesting.h"
#include "kccrecoveryfixture.h"
#include "kcctestsupport.h"
#include "mdb/kmddb.h"
#include "mdb/kmdenv.h"
#include "mdb/kmdfolder.h"
#include "mdb/kmdtxn.h"
#include "recovery/kccbackup.h"
#include "recovery/kccmishapmgr.h"
#include "recovery/kccoutcome.h"
#include "recovery/kccprocessmutex.h"
#include "sdk/kcchandler.h"
#include "sdk/kccinitreport.h"
#include "sdk/kcclog.h"
#include "sdk/kccnames.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>
#include <atomic>
#include <random>
#include <thread>

using namespace kcctest;
using orx::kcc::ValueOptions;

namespace {

// A service that maps every key to an empty storage key.
class EmptyKeyService : public orx::kcc::IConfigService {
public:
    QString serviceName() const override { return "emptykey"; }
    void toStorageKey(const QString&, QString* out, int) override { out->clear(); }
    int serviceVersion() const override { return 1; }
    void toStoredValue(const QVariant& value, QVariant* out, int) override { *out = value; }
    void fromStoredValue(const QVariant& stored, QVariant* out, int) override { *out = stored; }
};

// Prints a line the parent waits for when the restore begins.
void traceLog(const char* function, int line, const QString& message)
{
    recordLog(function, line, message);
    if (QLatin1String(function) == QLatin1String("KCCRestore::performRestore") &&
        message.startsWith(QLatin1String("start to restore")))
        say(QStringLiteral("RESTORING"));
}

void truncateFile(const QString& path, qint64 size)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.resize(size));
}

// The folders beside `dir` whose names start with `dir` + `suffix`.
QStringList siblings(const QString& dir, const QString& suffix)
{
    const QFileInfo fi(dir);
    QStringList out;
    for (const QString& n : QDir(fi.path()).entryList({fi.fileName() + suffix + "*"},
                                                      QDir::Dirs | QDir::NoDotAndDotDot))
        out << fi.path() + "/" + n;
    return out;
}

// Nothing left of a replacement in progress.
bool noReplacementLeft(const QString& dir)
{
    return !QFileInfo::exists(KMdFolder::stagingDir(dir)) &&
           !QFileInfo::exists(KMdFolder::readyDir(dir)) &&
           !QFileInfo::exists(KMdFolder::replacedDir(dir));
}

}  // namespace

// A start of the store: init, what it serves, then shutdown.
// Arguments: "nullservice" / "emptykey" (the host's conversion), "prio=DIR"
// (the preferred folder), "trace" (announce the restore), "hold" (wait for
// the parent before shutting down).
KCC_CHILD(start)
{
    EmptyKeyService emptyKey;
    if (args.contains("nullservice"))
        orx::testing::setService(nullptr);
    if (args.contains("emptykey"))
        orx::testing::setService(&emptyKey);
    QString prio;
    for (const QString& a : args)
        if (a.startsWith("prio="))
            prio = a.mid(5);
    QVariantMap options = recordingOptions(prio);
    if (args.contains("trace"))
        options.insert("ccSdkLogFunc", QVariant::fromValue(reinterpret_cast<void*>(&traceLog)));
    auto* h = static_cast<KCCHandler*>(createCCHandlerCallback());
    h->init(options);
    result["fields"] = reportJson(h->initReport()->fields());
    result["dbPath"] = h->dbPath(ValueOptions());
    QVariant v;
    result["marker"] = h->getValue("marker", &v, ValueOptions()) ? v.toString() : QString("<none>");
    KDataBase* db = h->distributor()->database(0);
    result["valid"] = db && db->isValid();
    result["keptAside"] = h->distributor()->mishapMgr()->keptAsidePath();
    result["keptAsideAll"] =
        QJsonArray::fromStringList(h->distributor()->mishapMgr()->keptAsidePaths());
    result["logs"] = logsJson();
    if (args.contains("writelate")) {
        // Every kind of write; none may be taken, or called back, when the
        // store takes no write on this run.
        static int callbacks = 0;
        const auto count = [](bool, const QString&, const QVariant&, const QVariantMap&) {
            ++callbacks;
        };
        orx::kcc::FlushOptions through;
        through.callback = count;
        orx::kcc::BatchOptions table;
        table.subDbName = "maintable";
        table.callback = count;
        orx::kcc::MultiBatchOptions tables;
        tables.callback = count;
        orx::kcc::VantorelBatchData item;
        item.key = "late";
        item.value = "x";
        item.op = 1;
        orx::kcc::VantorelMultiBatchData one;
        one.subDbName = "maintable";
        one.items = {item};
        const QString at = h->dbPath(ValueOptions());
        quint64 before = 0, after = 0;
        KMdFolder::inspect(at, &before);
        QJsonObject taken;
        taken["setValue"] = h->setValue("late", "written", ValueOptions());
        taken["remove"] = h->remove("marker", ValueOptions());
        taken["flushWrite"] = h->flushWrite("late", "x", through);
        taken["overwrite"] = h->overwrite({item}, table);
        taken["multiOverwrite"] = h->multiOverwrite({one}, tables);
        taken["dropSubDb"] = h->dropSubDb(table);
        result["lateAccepted"] = taken["setValue"];
        result["taken"] = taken;
        deleteCCHandlerCallback();  // whatever was taken is written or called back by now
        result["callbacks"] = callbacks;
        KMdFolder::inspect(at, &after);
        result["commitsAfterStart"] = double(after - before);
        return 0;
    }
    if (args.contains("hold")) {
        signalReady();
        waitForParent();
    }
    deleteCCHandlerCallback();
    return 0;
}

// Opens the database in args[0] and keeps it open until the parent
// finishes; then tells whether its data is still there.
KCC_CHILD(holdopen)
{
    KMdDb db;
    if (!db.openDb(args.value(0)))
        return 2;
    signalReady();
    waitForParent();
    QVariant v;
    result["intact"] = db.getValue("maintable", "marker", v) && v.toString() == "live" &&
                       db.setValue("maintable", "after", "1", true);
    return 0;
}

// Another process committing in a tight loop: every commit puts an old time
// under the probe key, so each start's probe must write.
KCC_CHILD(committer)
{
    KMdDb db;
    if (!db.openDb(args.value(0)))
        return 2;
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread loop([&] {
        while (!stop.load()) {
            if (db.setValue("maintable", QLatin1String(kccnames::kProbeKey), "1", true))
                ++commits;
            QThread::usleep(500);
        }
    });
    signalReady();
    waitForParent();
    stop = true;
    loop.join();
    result["commits"] = commits.load();
    return 0;
}

// A closing process whose last flush is slow (its write lock held 1.5 s, as
// fsyncs on a slow disk would): it has released its presence token already,
// as shutdown does before the final flush.
KCC_CHILD(slowclose)
{
    KCCHandler* h = startHandler();
    h->setValue("a", "1", ValueOptions());
    h->setValue("b", "2", ValueOptions());
    h->distributor()->mishapMgr()->releaseProcessMutex();
    auto* db = static_cast<KMdDb*>(h->distributor()->database(0));
    // An old probe record: the next start's probe must write.
    db->setValue("maintable", QLatin1String(kccnames::kProbeKey), "1", true);
    {
        std::unique_ptr<KMdReadWriteTxn> w(db->envForTesting()->newReadWriteTxn());
        if (!w->isOpen() || !w->openTable("slow", MDBX_CREATE))
            return 3;
        say("HOLDING");
        QThread::msleep(1500);
        w->commit();
    }
    deleteCCHandlerCallback();
    return 0;
}

// Holds the presence token: another process of the suite runs.
KCC_CHILD(holdtoken)
{
    KCCProcessMutex m(kccnames::kPresenceTokenW);
    signalReady();
    waitForParent();
    return 0;
}

// --- the probe's outcomes and what recovery does ------------------------------------

class RecoveryInProcess : public RecoveryFixture {
protected:
    QStringList logs(const QString& tagPrefix = QString()) const
    {
        return strings(logsJson(tagPrefix));
    }
};

TEST_F(RecoveryInProcess, ProbeOutcomeDecidesWhatRecoveryDoes)
{
    const struct {
        const char* name;
        std::optional<KCCOutcome> probe;  // unset: the data file is damaged for real
        const char* restore;              // "is_perform_restore", null: not written
        const char* switched;             // "is_switch", null: not written
        bool atBackupFolder;              // the database ends at the office backup
        const char* served;
    } rows[] = {
        {"busy writer", KCCOutcome::Busy, nullptr, nullptr, false, "live"},
        {"no service", KCCOutcome::NotFormed, nullptr, nullptr, false, "live"},
        // A switch away from a sound database takes its values along.
        {"disk full", KCCOutcome::Full, nullptr, "2", true, "live"},
        {"read-only", KCCOutcome::ReadOnly, nullptr, "2", true, "live"},
        {"damaged file", std::nullopt, "2", nullptr, false, "backup"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clean();
        makeDb(box.priorityDb(), "live", 200);
        makeDb(box.officeBak(), "backup");
        const QByteArray before = fileBytes(box.priorityDb() + "/mdbx.dat");
        if (row.probe)
            host.outcomeFor.insert(box.priorityDb(), *row.probe);
        else
            truncateFile(box.priorityDb() + "/mdbx.dat", 8192);
        KMdDb db;
        const bool opened = db.openDb(box.priorityDb());
        ASSERT_EQ(opened, row.probe.has_value());
        KCCMishapMgr mgr(&host);
        EXPECT_TRUE(mgr.retryOpenDb(&db)) << "every row ends with a database open";
        EXPECT_EQ(db.dbPath(), row.atBackupFolder ? box.officeBak() : box.priorityDb());
        QVariant v;
        EXPECT_TRUE(db.getValue("maintable", "marker", v));
        EXPECT_EQ(v.toString(), QString(row.served));
        EXPECT_EQ(host.fields.value("is_perform_restore"), QString(row.restore ? row.restore : ""));
        EXPECT_EQ(host.fields.value("is_switch"), QString(row.switched ? row.switched : ""));
        if (row.atBackupFolder) {
            EXPECT_TRUE(db.getValue("fill", "k00199", v)) << "every value came along";
        }
        db.closeDb();
        if (row.atBackupFolder) {
            // The older backup of the same database is replaced by the copy,
            // as a backup cycle replaces it.
            EXPECT_TRUE(siblings(box.officeBak(), ".replaced-").isEmpty());
            EXPECT_EQ(markerOf(box.officeBak()), QString("live"));
        } else {
            EXPECT_EQ(markerOf(box.officeBak()), QString("backup")) << "the backup is never spent";
        }
        if (row.probe) {
            EXPECT_EQ(fileBytes(box.priorityDb() + "/mdbx.dat"), before)
                << "not damage: the live file is left as it was";
        } else {
            const QStringList kept = siblings(box.priorityDb(), ".damaged-");
            ASSERT_EQ(kept.size(), 1);
            EXPECT_EQ(QFileInfo(kept[0] + "/mdbx.dat").size(), 8192) << "kept for salvage";
        }
        EXPECT_TRUE(noReplacementLeft(box.priorityDb()));
    }
}

// A switch away from a database another process has open, by a start that
// does not see that process's presence token (it looks for it in another
// runtime folder): that process would go on writing where the store no
// longer is. No switch; the database stays where the other process is. A
// file the check cannot open as it is named (a lock file that is a link) is
// no reason to stay.
TEST_F(RecoveryInProcess, NoSwitchAwayFromADatabaseAnotherProcessHasOpen)
{
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "another process has it open" : "its lock file is a link, not held");
        clean();
        makeDb(box.priorityDb(), "live");
        makeDb(box.officeBak(), "backup");
        host.outcomeFor.insert(box.priorityDb(), KCCOutcome::Full);
        if (!held) {
            const QString lck = box.priorityDb() + "/mdbx.lck";
            const QString target = box.root() + "/elsewhere.lck";
            QFile::remove(target);
            ASSERT_TRUE(QFile::rename(lck, target) || QFile(target).open(QIODevice::WriteOnly));
            ASSERT_TRUE(QFile::link(target, lck));
        }
        std::unique_ptr<BackgroundChild> other;
        if (held) {
            other =
                std::make_unique<BackgroundChild>(box, "holdopen", QStringList{box.priorityDb()});
            ASSERT_TRUE(other->waitReady());
        }
        {
            KMdDb db;
            ASSERT_TRUE(db.openDb(box.priorityDb()));
            KCCMishapMgr mgr(&host);
            mgr.createProcessMutex();
            ASSERT_FALSE(mgr.isAnotherProcessRunning()) << "no token is held here";
            EXPECT_TRUE(mgr.retryOpenDb(&db));
            EXPECT_EQ(db.dbPath(), held ? box.priorityDb() : box.officeBak());
            EXPECT_EQ(host.fields.value("is_switch"), QString(held ? "1" : "2"));
            EXPECT_EQ(logs("KCCRestore::switchDb").filter("in use by another process").isEmpty(),
                      !held);
        }
        if (!held) {
            EXPECT_EQ(markerOf(box.officeBak()), QString("live")) << "the values came along";
            continue;
        }
        ASSERT_EQ(other->finish(), 0);
        EXPECT_TRUE(other->json()["intact"].toBool());
        EXPECT_EQ(markerOf(box.officeBak()), QString("backup"));
        EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "after").value_or("<none>"),
                  QByteArray("1"));
    }
}

// A restore whose only good copy fails for now (a full disk under the copy)
// gives up nothing: no new empty database whose backups would rotate the
// good copy away. The next start restores from it.
TEST_F(RecoveryInProcess, ABackupThatFailsOnlyForNowKeepsTheDamagedFilesForTheNextStart)
{
    for (const bool opens : {false, true}) {
        SCOPED_TRACE(opens ? "damage the probe found" : "a data file cut short");
        clean();
        makeDb(box.priorityDb(), "live");
        makeDb(box.officeBak(), "backup");
        if (opens)
            host.outcomeFor.insert(box.priorityDb(), KCCOutcome::Damaged);
        else
            truncateFile(box.priorityDb() + "/mdbx.dat", 8192);
        const QByteArray live = fileBytes(box.priorityDb() + "/mdbx.dat");
        host.outcomeFor.insert(KMdFolder::stagingDir(box.priorityDb()), KCCOutcome::Full);
        BackgroundChild other(box, "holdtoken");  // so no switch either
        ASSERT_TRUE(other.waitReady());
        {
            KMdDb db;
            ASSERT_EQ(db.openDb(box.priorityDb()), opens);
            KCCMishapMgr mgr(&host);
            mgr.createProcessMutex();
            ASSERT_TRUE(mgr.isAnotherProcessRunning());
            EXPECT_FALSE(mgr.retryOpenDb(&db)) << "no database on this run";
            QVariant v;
            EXPECT_FALSE(db.getValue("maintable", "marker", v)) << "the damaged one is not used";
            EXPECT_EQ(host.fields.value("is_perform_restore"), QString("1"));
            EXPECT_EQ(host.fields.value("is_switch"), QString());
            EXPECT_EQ(fileBytes(box.priorityDb() + "/mdbx.dat"), live);
            EXPECT_TRUE(siblings(box.priorityDb(), ".damaged-").isEmpty());
            EXPECT_EQ(markerOf(box.officeBak()), QString("backup"));
            EXPECT_FALSE(logs("KCCMishapMgr::retryOpenDb").filter("restore deferred").isEmpty());
        }
        other.finish();
        if (opens)
            continue;
        host.outcomeFor.clear();
        KMdDb db;
        ASSERT_FALSE(db.openDb(box.priorityDb()));
        KCCMishapMgr next(&host);
        EXPECT_TRUE(next.retryOpenDb(&db));
        QVariant v;
        EXPECT_TRUE(db.getValue("maintable", "marker", v));
        EXPECT_EQ(v.toString(), QString("backup"));
    }
}

// A damaged database at the location in use, with no backup but the
// preferred folder's own database (the state it was carried from): that
// one comes back, not a new empty database that a move back would later
// copy over it.
TEST_F(RecoveryInProcess, ADamagedSwitchLocationComesBackFromThePreferredFolder)
{
    KCCEnv::writeSetting("db_path_type", 1);
    makeDb(box.priorityDb(), "home");
    makeDb(box.officeBak(), "current");
    truncateFile(box.officeBak() + "/mdbx.dat", 8192);
    KMdDb db;
    ASSERT_FALSE(db.openDb(box.officeBak()));
    KCCMishapMgr mgr(&host);
    EXPECT_TRUE(mgr.retryOpenDb(&db));
    EXPECT_EQ(db.dbPath(), box.officeBak());
    QVariant v;
    EXPECT_TRUE(db.getValue("maintable", "marker", v));
    EXPECT_EQ(v.toString(), QString("home"));
    db.closeDb();
    EXPECT_EQ(markerOf(box.priorityDb()), QString("home"));
    EXPECT_EQ(siblings(box.officeBak(), ".damaged-").size(), 1);
}

// A copy that fails only for now stops the restore: no older copy (here the
// preferred folder's own, the last candidate) takes the place of the newest,
// and no other location is opened instead.
TEST_F(RecoveryInProcess, ACopyThatFailsForNowStopsTheRestoreBeforeOlderCopies)
{
    KCCEnv::writeSetting("db_path_type", 1);
    makeDb(box.priorityDb(), "stale");
    makeDb(box.priorityDb() + "/bak", "newest");
    makeDb(box.officeBak(), "current");
    truncateFile(box.officeBak() + "/mdbx.dat", 8192);
    host.outcomeForMarker.insert("newest", KCCOutcome::Full);  // its copy cannot be written now
    KMdDb db;
    ASSERT_FALSE(db.openDb(box.officeBak()));
    KCCMishapMgr mgr(&host);
    EXPECT_FALSE(mgr.retryOpenDb(&db));
    EXPECT_EQ(host.fields.value("is_switch"), QString()) << "no other location either";
    EXPECT_EQ(QFileInfo(box.officeBak() + "/mdbx.dat").size(), 8192);
    EXPECT_EQ(markerOf(box.priorityDb()), QString("stale"));
    EXPECT_EQ(markerOf(box.priorityDb() + "/bak"), QString("newest"));
}

// A switch carries the live database into a location whose backup is newer
// than it (a higher transaction of the same database): that backup is kept
// aside, not replaced as an older one would be.
TEST_F(RecoveryInProcess, ASwitchKeepsABackupNewerThanTheCarriedDatabase)
{
    makeDb(box.priorityDb(), "live");
    QDir().mkpath(box.officeBak());
    ASSERT_TRUE(QFile::copy(box.priorityDb() + "/mdbx.dat", box.officeBak() + "/mdbx.dat"));
    makeDb(box.officeBak(), "newer");
    host.outcomeFor.insert(box.priorityDb(), KCCOutcome::ReadOnly);
    KMdDb db;
    ASSERT_TRUE(db.openDb(box.priorityDb()));
    KCCMishapMgr mgr(&host);
    EXPECT_TRUE(mgr.retryOpenDb(&db));
    EXPECT_EQ(db.dbPath(), box.officeBak());
    db.closeDb();
    EXPECT_EQ(markerOf(box.officeBak()), QString("live"));
    const QStringList kept = siblings(box.officeBak(), ".replaced-");
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(markerOf(kept[0]), QString("newer"));
}

// Moving back to the preferred folder takes the recorded location's
// database or nothing: an older generation would lose what was written
// there since the switch.
TEST_F(RecoveryInProcess, TheMoveBackTakesOnlyTheRecordedLocation)
{
    KCCEnv::writeSetting("db_path_type", 1);
    makeDb(box.priorityDb(), "home");
    makeDb(box.officeBak(), "current");
    makeDb(box.officePrev(), "older");
    makeDb(box.tempBak(), "other");
    truncateFile(box.officeBak() + "/mdbx.dat", 8192);  // its copy cannot pass
    KCCMishapMgr mgr(&host);
    KMdDb check;
    EXPECT_FALSE(mgr.restoreDbFile(box.priorityDb(), &check));
    EXPECT_EQ(markerOf(box.priorityDb()), QString("home"));
    EXPECT_TRUE(siblings(box.priorityDb(), ".replaced-").isEmpty());
    // Refilling a folder that lost its data file still tries every copy.
    QDir(box.priorityDb()).removeRecursively();
    EXPECT_TRUE(mgr.restoreDbFile(box.priorityDb(), &check, true));
    EXPECT_NE(markerOf(box.priorityDb()), QString("<none>"));
}

// A copy that would replace the preferred folder's database (the move back,
// or a newer backup refreshing it) goes in only once it opened and took the
// probe: sound meta pages over a damaged tree prove nothing.
TEST_F(RecoveryInProcess, ACopyThatFailsTheProbeNeverReplacesThePreferredDatabase)
{
    for (const bool moveBack : {true, false}) {
        SCOPED_TRACE(moveBack ? "the move back" : "the refresh from a newer copy");
        clean();
        makeDb(box.priorityDb(), "home");
        const QString source = moveBack ? box.officeBak() : box.priorityDb() + "/bak";
        if (moveBack) {
            KCCEnv::writeSetting("db_path_type", 1);
            makeDb(source, "damaged");
        } else {
            QDir().mkpath(source);
            ASSERT_TRUE(QFile::copy(box.priorityDb() + "/mdbx.dat", source + "/mdbx.dat"));
            makeDb(source, "damaged");  // one transaction more: newer
        }
        host.outcomeForMarker.insert("damaged", KCCOutcome::Damaged);
        KCCMishapMgr mgr(&host);
        KMdDb check;
        quint64 own = 0;
        ASSERT_EQ(KMdFolder::inspect(box.priorityDb(), &own), KMdFolder::DataFile::Usable);
        EXPECT_FALSE(moveBack ? mgr.restoreDbFile(box.priorityDb(), &check)
                              : mgr.refreshFromNewer(box.priorityDb(), own, &check));
        EXPECT_EQ(markerOf(box.priorityDb()), QString("home"));
        EXPECT_TRUE(siblings(box.priorityDb(), ".replaced-").isEmpty());
        EXPECT_EQ(markerOf(source), QString("damaged")) << "the source is left as it is";
        EXPECT_TRUE(logs("KCCMishapMgr::restoreDbFile")
                        .filter("copy not proven, not used, reason=damaged")
                        .size() == 1)
            << qPrintable(logs().join("\n"));
    }
}

TEST_F(RecoveryInProcess, RestoreIntoAFolderAnotherProcessHoldsOpenKeepsTheDatabase)
{
    makeDb(box.priorityDb(), "live");
    makeDb(box.officeBak(), "backup");
    const ino_t inode = inodeOf(box.priorityDb() + "/mdbx.dat");
    BackgroundChild other(box, "holdopen", {box.priorityDb()});
    ASSERT_TRUE(other.waitReady());
    KMdDb db;
    ASSERT_TRUE(db.openDb(box.priorityDb()));
    host.outcomeFor.insert(box.priorityDb(), KCCOutcome::Damaged);  // the probe read back wrong
    KCCMishapMgr mgr(&host);
    EXPECT_TRUE(mgr.retryOpenDb(&db, KCCOutcome::Damaged));
    EXPECT_EQ(db.dbPath(), box.priorityDb()) << "no switch away from the open database";
    QVariant v;
    EXPECT_TRUE(db.getValue("maintable", "marker", v)) << "the database that was open is open";
    EXPECT_EQ(v.toString(), QString("live"));
    EXPECT_EQ(host.fields.value("is_perform_restore"), QString("1"));
    EXPECT_FALSE(host.fields.contains("is_switch"));
    EXPECT_TRUE(logs("KCCUtils::restoreDb")
                    .contains(QStringLiteral("KCCUtils::restoreDb|restore db, cleanupDb failed, "
                                             "path=%1")
                                  .arg(box.priorityDb())));
    db.closeDb();
    EXPECT_EQ(inodeOf(box.priorityDb() + "/mdbx.dat"), inode) << "the file was not replaced";
    EXPECT_TRUE(noReplacementLeft(box.priorityDb()));
    EXPECT_EQ(other.finish(), 0);
    EXPECT_TRUE(other.json()["intact"].toBool());
    EXPECT_EQ(markerOf(box.officeBak()), QString("backup"));
}

// --- backups -------------------------------------------------------------------------

TEST_F(RecoveryInProcess, BackupCopyThatFailsHalfWayLeavesBothGenerations)
{
    makeDb(box.officeBak(), "newest-before");
    makeDb(box.officePrev(), "previous-before");
    const QString root = KCCEnv::backupRootPath(false);
    host.backupFailsAfter = 8192;  // half a file written, then the copy fails
    KCCBackup backup(&host);
    backup.backup(root);
    EXPECT_EQ(markerOf(box.officeBak()), QString("newest-before"));
    EXPECT_EQ(markerOf(box.officePrev()), QString("previous-before"));
    EXPECT_FALSE(QFileInfo::exists(box.officeBak() + "/mdbx.dat.copy"));
    EXPECT_TRUE(logs("KCCBackup::dbBackup").contains("KCCBackup::dbBackup|end, result=0"));

    // The next cycle of the process works and rotates then, once.
    host.backupFailsAfter.reset();
    makeDb(box.priorityDb(), "now");
    KMdDb live;
    ASSERT_TRUE(live.openDb(box.priorityDb()));
    host.backupSource = &live;
    backup.backup(root);
    backup.backup(root);
    live.closeDb();
    EXPECT_EQ(markerOf(box.officeBak()), QString("now"));
    EXPECT_EQ(markerOf(box.officePrev()), QString("newest-before"));
}

TEST_F(RecoveryInProcess, DatabaseWhoseCompactingCopyMeetsDamageIsNotBackedUp)
{
    makeDb(box.priorityDb(), "live", 4000);
    makeDb(box.officeBak(), "newest-before");
    makeDb(box.officePrev(), "previous-before");
    {
        // Garbage over the tree pages in the middle of the file; the meta
        // pages are intact, so the database still opens.
        QFile f(box.priorityDb() + "/mdbx.dat");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(f.size() / 3);
        f.write(QByteArray(f.size() / 3, '\xa5'));
    }
    KMdDb live;
    ASSERT_TRUE(live.openDb(box.priorityDb()));
    host.backupSource = &live;
    KCCBackup backup(&host);
    backup.backup(KCCEnv::backupRootPath(false));
    live.closeDb();
    EXPECT_TRUE(logs("KCCBackup::dbBackup").contains("KCCBackup::dbBackup|end, result=0"));
    EXPECT_EQ(markerOf(box.officeBak()), QString("newest-before"));
    EXPECT_EQ(markerOf(box.officePrev()), QString("previous-before"));
}

// --- the conversion service and busy writers ------------------------------------------

TEST(ProbeNotFormed, NoServiceOrEmptyKeyKeepTheLiveDatabaseAndItsBackup)
{
    for (const char* service : {"nullservice", "emptykey"}) {
        SCOPED_TRACE(service);
        Sandbox box;
        box.writeSetting("vtlkitlog", true);
        makeDb(box.officeBak(), "backup");
        makeDb(box.priorityDb(), "live");  // newer than its backup
        box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
        const ChildResult r = runChild(box, "start", {service});
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
        const QJsonObject f = r.json["fields"].toObject();
        EXPECT_EQ(r.json["dbPath"].toString(), box.priorityDb());
        EXPECT_EQ(f["is_perform_restore"].toString(), QString("0"));
        EXPECT_EQ(f["is_switch"].toString(), QString("0"));
        EXPECT_EQ(f["final_error_type"].toString(), QString("0"));
        EXPECT_TRUE(strings(r.json["logs"])
                        .contains("KOutputDistributorManage::tryWriteData|tryWriteData skipped, "
                                  "the probe record cannot be formed"));
        EXPECT_EQ(markerOf(box.priorityDb()), QString("live"));
        EXPECT_EQ(markerOf(box.officeBak()), QString("backup"));

        // Real damage is still repaired: the copy's open is its check then.
        truncateFile(box.priorityDb() + "/mdbx.dat", 4096);
        const ChildResult damaged = runChild(box, "start", {service});
        EXPECT_EQ(damaged.json["fields"].toObject()["is_perform_restore"].toString(), QString("2"));
        EXPECT_EQ(markerOf(box.priorityDb()), QString("backup"));
        EXPECT_EQ(markerOf(box.officeBak()), QString("backup"));
    }
}

TEST(BusyWriter, FiftyStartsBesideAProcessCommittingInATightLoop)
{
    Sandbox box;
    makeDb(box.priorityDb(), "live");
    makeDb(box.officeBak(), "backup");
    box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
    const ino_t inode = inodeOf(box.priorityDb() + "/mdbx.dat");
    BackgroundChild writer(box, "committer", {box.priorityDb()});
    ASSERT_TRUE(writer.waitReady());
    int bad = 0;
    for (int i = 0; i < 50; ++i) {
        const ChildResult r = runChild(box, "start");
        const QJsonObject f = r.json["fields"].toObject();
        const bool ok = r.exitCode == 0 && r.json["dbPath"].toString() == box.priorityDb() &&
                        r.json["marker"].toString() == "live" &&
                        f["is_perform_restore"].toString() == "0" &&
                        f["is_switch"].toString() == "0" && f["path_type"].toString() == "0";
        if (!ok) {
            ++bad;
            ADD_FAILURE() << "start " << i << ": " << qPrintable(r.out.right(2000));
        }
    }
    EXPECT_EQ(writer.finish(), 0);
    EXPECT_GT(writer.json()["commits"].toInt(), 50) << "the other process kept committing";
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(inodeOf(box.priorityDb() + "/mdbx.dat"), inode) << "never replaced";
    EXPECT_EQ(box.readSetting("db_path_type").toInt(), 0);
    EXPECT_EQ(markerOf(box.officeBak()), QString("backup"));
    EXPECT_TRUE(siblings(box.priorityDb(), ".").isEmpty());
    EXPECT_TRUE(mdbxCheck(box.priorityDb()));
}

TEST(BusyWriter, AStartWhileAClosingProcessFlushesSlowlyNeitherSwitchesNorLoses)
{
    Sandbox box;
    makeDb(box.officeBak(), "stale");
    box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
    ASSERT_EQ(runChild(box, "start").exitCode, 0);  // the priority database exists
    BackgroundChild closer(box, "slowclose");
    ASSERT_TRUE(closer.waitFor("HOLDING"));
    QThread::msleep(250);
    const ChildResult starter = runChild(box, "start");
    EXPECT_EQ(closer.finish(), 0);
    const QJsonObject f = starter.json["fields"].toObject();
    EXPECT_EQ(starter.json["dbPath"].toString(), box.priorityDb());
    EXPECT_EQ(f["is_switch"].toString(), QString("0"));
    EXPECT_EQ(f["is_perform_restore"].toString(), QString("0"));
    EXPECT_EQ(box.readSetting("db_path_type").toInt(), 0);
    EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "a").value_or("?"), QByteArray("1"));
    EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "b").value_or("?"), QByteArray("2"));
    // The next start still serves the priority folder with both values.
    const ChildResult next = runChild(box, "start");
    EXPECT_EQ(next.json["dbPath"].toString(), box.priorityDb());
    EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "a").value_or("?"), QByteArray("1"));
    EXPECT_EQ(markerOf(box.officeBak()), QString("stale"));
}

// --- locations --------------------------------------------------------------------------

TEST(Locations, RecordedTemporaryRootThatIsNotPrivateFallsBackToThePriorityFolder)
{
    Sandbox box;
    makeDb(box.priorityDb(), "priority-data");
    const QString foreign = box.tmp() + "/vtlkitbak";
    QDir().mkpath(foreign + "/bak");
    QFile::setPermissions(foreign, QFileDevice::Permissions(0x7777));  // writable by anyone
    box.writeSetting("db_path_type", 2);
    const ChildResult r = runChild(box, "start");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_EQ(r.json["dbPath"].toString(), box.priorityDb());
    EXPECT_EQ(r.json["marker"].toString(), QString("priority-data"));
    EXPECT_EQ(r.json["fields"].toObject()["path_type"].toString(), QString("0"));
    EXPECT_TRUE(QDir(foreign + "/bak").isEmpty()) << "nothing written into a foreign folder";
    EXPECT_EQ(box.readSetting("db_path_type").toInt(), 0);
}

// --- damaged live files ------------------------------------------------------------------

TEST(DamagedLive, TruncatedDataFileIsRestoredFromTheBackupAndKeptAside)
{
    const qint64 half = -1;
    for (const qint64 size :
         {qint64(1), qint64(100), qint64(512), qint64(4095), qint64(4096), qint64(8192), half}) {
        SCOPED_TRACE(size);
        Sandbox box;
        makeDb(box.priorityDb(), "live", 300);
        makeDb(box.officeBak(), "backup");
        box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
        const QString file = box.priorityDb() + "/mdbx.dat";
        const qint64 full = QFileInfo(file).size();
        ASSERT_GE(full, 65536);
        truncateFile(file, size == half ? full / 2 : size);
        ASSERT_EQ(KMdFolder::inspect(box.priorityDb()), KMdFolder::DataFile::Damaged)
            << "the cut reaches pages in use";
        const QByteArray damaged = fileBytes(file);
        const ChildResult r = runChild(box, "start");
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
        EXPECT_EQ(r.json["dbPath"].toString(), box.priorityDb());
        EXPECT_EQ(r.json["marker"].toString(), QString("backup"));
        EXPECT_TRUE(r.json["valid"].toBool());
        EXPECT_EQ(r.json["fields"].toObject()["is_perform_restore"].toString(), QString("2"));
        const QStringList kept = siblings(box.priorityDb(), ".damaged-");
        ASSERT_EQ(kept.size(), 1);
        EXPECT_EQ(fileBytes(kept[0] + "/mdbx.dat"), damaged) << "the truncated file, as it was";
        EXPECT_EQ(markerOf(box.officeBak()), QString("backup"));
        EXPECT_TRUE(noReplacementLeft(box.priorityDb()));
    }
}

TEST(DamagedLive, MissingDataFilesOrFolderAreRestoredFromTheBackup)
{
    for (const bool wholeFolder : {false, true}) {
        SCOPED_TRACE(wholeFolder ? "folder gone" : "mdbx.dat and mdbx.lck gone");
        Sandbox box;
        makeDb(box.priorityDb(), "live");
        QDir().mkpath(box.priorityDb() + "/bak");  // something else stays in the folder
        makeDb(box.officeBak(), "backup");
        box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
        if (wholeFolder) {
            QDir(box.priorityDb()).removeRecursively();
        } else {
            QFile::remove(box.priorityDb() + "/mdbx.dat");
            QFile::remove(box.priorityDb() + "/mdbx.lck");
        }
        const ChildResult r = runChild(box, "start");
        EXPECT_EQ(r.json["dbPath"].toString(), box.priorityDb());
        EXPECT_EQ(r.json["marker"].toString(), QString("backup"));
        EXPECT_EQ(markerOf(box.officeBak()), QString("backup"));
    }
}

TEST(DamagedLive, WithoutABackupTheDamagedFilesAreKeptAsideAndNamed)
{
    enum Kind { ZeroedMetas, FolderInPlace };
    for (const Kind kind : {ZeroedMetas, FolderInPlace}) {
        SCOPED_TRACE(kind == ZeroedMetas ? "zeroed meta pages" : "a folder named mdbx.dat");
        Sandbox box;
        box.writeSetting("vtlkitlog", true);
        const QString file = box.priorityDb() + "/mdbx.dat";
        if (kind == ZeroedMetas) {
            makeDb(box.priorityDb(), "live", 300);  // 300 values still in it
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            f.write(QByteArray(3 * 4096, '\0'));
        } else {
            QDir().mkpath(file);
            writeFile(file + "/notes.txt", "mine");
        }
        const QByteArray damaged = kind == ZeroedMetas ? fileBytes(file) : QByteArray();
        const ChildResult r = runChild(box, "start");
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
        EXPECT_EQ(r.json["dbPath"].toString(), box.priorityDb());
        EXPECT_TRUE(r.json["valid"].toBool()) << "an empty, writable database beside them";
        EXPECT_EQ(r.json["fields"].toObject()["is_perform_restore"].toString(), QString("1"));
        const QString aside = r.json["keptAside"].toString();
        ASSERT_TRUE(aside.startsWith(box.priorityDb() + ".damaged-")) << qPrintable(aside);
        EXPECT_TRUE(strings(r.json["logs"])
                        .contains(QStringLiteral("KCCRestore::keepDamagedAside|no usable backup, "
                                                 "damaged db kept aside, path=%1, new db path=%2")
                                      .arg(aside, box.priorityDb())));
        if (kind == ZeroedMetas)
            EXPECT_EQ(fileBytes(aside + "/mdbx.dat"), damaged);
        else
            EXPECT_EQ(fileBytes(aside + "/mdbx.dat/notes.txt"), QByteArray("mine"));
        // The next start finds the new database as it was left.
        const ChildResult next = runChild(box, "start");
        EXPECT_EQ(next.json["fields"].toObject()["is_perform_restore"].toString(), QString("0"));
        EXPECT_EQ(siblings(box.priorityDb(), ".damaged-"), QStringList{aside});
    }
}

TEST(DamagedLive, SigkillAtRandomMomentsOfARestoreLosesNothing)
{
    // A kill tests the order of the steps, not their durability: where a
    // small file system can be mounted, the sandboxes live on one, so that
    // two hundred starts do not wait for the disk.
    const QString fast = processSandbox().root() + "/killtest";
    QDir().mkpath(fast);
    const bool mounted =
        ::mount("kcctest", QFile::encodeName(fast).constData(), "tmpfs", 0, "size=256m") == 0;
    const QByteArray oldTmp = qgetenv("TMPDIR");
    if (mounted)
        qputenv("TMPDIR", QFile::encodeName(fast));
    struct Restore {
        bool mounted;
        QByteArray tmp;
        QString fast;
        ~Restore()
        {
            qputenv("TMPDIR", tmp);
            if (mounted)
                ::umount2(QFile::encodeName(fast).constData(), MNT_DETACH);
        }
    } restoreTmp{mounted, oldTmp, fast};
    // A template: a damaged live file and a backup large enough that the
    // copy takes a while.
    Sandbox templ;
    makeDb(templ.priorityDb(), "live");
    truncateFile(templ.priorityDb() + "/mdbx.dat", 4096);
    makeDb(templ.officeBak(), "backup", 20000);
    const QByteArray damaged = fileBytes(templ.priorityDb() + "/mdbx.dat");
    const QByteArray backupBytes = fileBytes(templ.officeBak() + "/mdbx.dat");
    auto prepare = [&](const Sandbox& box) {
        writeFile(box.priorityDb() + "/mdbx.dat", damaged);
        writeFile(box.officeBak() + "/mdbx.dat", backupBytes);
        box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
        box.writeSetting("vtlkitlog", true);
    };
    // How long a restore takes here, from its first log line to the exit.
    qint64 window = 0;
    {
        Sandbox box;
        prepare(box);
        BackgroundChild c(box, "start", {"trace"});
        ASSERT_TRUE(c.waitFor("RESTORING"));
        QElapsedTimer t;
        t.start();
        ASSERT_EQ(c.finish(), 0);
        window = qMax<qint64>(t.elapsed(), 5);
    }
    std::mt19937 random(20240612);  // fixed: the same moments every run
    std::uniform_int_distribution<int> moment(0, int(window));
    int failures = 0, interrupted = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        Sandbox box;
        prepare(box);
        {
            BackgroundChild c(box, "start", {"trace"});
            if (!c.waitFor("RESTORING")) {
                ADD_FAILURE() << "attempt " << attempt << ": no restore started";
                ++failures;
                continue;
            }
            QThread::usleep(unsigned(moment(random)) * 1000);
            c.kill();
        }
        interrupted += QFileInfo::exists(KMdFolder::stagingDir(box.priorityDb())) ||
                       QFileInfo::exists(KMdFolder::readyDir(box.priorityDb())) ||
                       QFileInfo::exists(KMdFolder::replacedDir(box.priorityDb()));
        const ChildResult r = runChild(box, "start");
        const bool ok = r.exitCode == 0 && r.json["marker"].toString() == "backup" &&
                        r.json["dbPath"].toString() == box.priorityDb() &&
                        fileBytes(box.officeBak() + "/mdbx.dat") == backupBytes &&
                        noReplacementLeft(box.priorityDb());
        if (!ok) {
            ++failures;
            ADD_FAILURE() << "attempt " << attempt << ": " << qPrintable(r.out.right(3000));
        }
    }
    EXPECT_EQ(failures, 0);
    RecordProperty("kills_mid_replacement", interrupted);
}

// --- bad input in every generation --------------------------------------------------------

TEST(BadInput, DamageInTheLiveFolderAndItsBackupsServesTheNewestUsableData)
{
    enum Kind { Garbage, Truncated, Zero, FolderInPlace };
    const char* kindName[] = {"garbage", "truncated", "zero length", "a folder in place"};
    // The live folder is damaged; so are the first `damagedBackups` backup
    // generations, newest first.
    for (int kind = Garbage; kind <= FolderInPlace; ++kind) {
        for (int damagedBackups = 0; damagedBackups <= 2; ++damagedBackups) {
            SCOPED_TRACE(std::string(kindName[kind]) + ", damaged backups " +
                         std::to_string(damagedBackups));
            Sandbox box;
            box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
            const QString dirs[] = {box.priorityDb(), box.officeBak(), box.officePrev()};
            const char* markers[] = {"live", "newest", "previous"};
            for (int i = 0; i < 3; ++i)
                makeDb(dirs[i], markers[i], 200);
            QByteArray damaged[3];
            for (int i = 0; i <= damagedBackups; ++i) {
                const QString file = dirs[i] + "/mdbx.dat";
                switch (Kind(kind)) {
                case Garbage: {
                    QFile f(file);
                    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                    f.write(QByteArray(65536, '\xa5'));
                    break;
                }
                case Truncated:
                    truncateFile(file, 4096);
                    break;
                case Zero:
                    truncateFile(file, 0);
                    break;
                case FolderInPlace:
                    QFile::remove(file);
                    QDir().mkpath(file + "/inside");
                    break;
                }
                damaged[i] = fileBytes(file);
            }
            const ChildResult r = runChild(box, "start");
            ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
            EXPECT_EQ(r.json["dbPath"].toString(), box.priorityDb());
            EXPECT_TRUE(r.json["valid"].toBool());
            const char* served[] = {"newest", "previous", "<none>"};
            EXPECT_EQ(r.json["marker"].toString(), QString(served[damagedBackups]));
            for (int i = damagedBackups + 1; i < 3; ++i) {
                EXPECT_EQ(markerOf(dirs[i]), QString(markers[i])) << "usable before, usable now";
            }
            for (int i = 1; i <= damagedBackups; ++i) {
                // No backup is deleted: one proven damaged (garbage, a cut
                // file) is kept aside as it was, the others stay in place.
                const QFileInfo fi(dirs[i] + "/mdbx.dat");
                const QStringList aside = siblings(dirs[i], ".damaged-");
                if (kind == Zero) {
                    EXPECT_TRUE(fi.isFile() && fi.size() == 0);
                    EXPECT_TRUE(aside.isEmpty());
                } else if (kind == FolderInPlace) {
                    EXPECT_TRUE(QFileInfo(dirs[i] + "/mdbx.dat/inside").isDir());
                    EXPECT_TRUE(aside.isEmpty());
                } else {
                    ASSERT_EQ(aside.size(), 1) << qPrintable(dirs[i]);
                    EXPECT_EQ(fileBytes(aside[0] + "/mdbx.dat"), damaged[i]);
                    EXPECT_FALSE(fi.exists());
                    EXPECT_TRUE(strings(r.json["keptAsideAll"]).contains(aside[0]));
                }
            }
            if (kind != Zero) {
                // What was in the live folder is kept, named as damaged.
                EXPECT_EQ(siblings(box.priorityDb(), ".damaged-").size(), 1);
            }
        }
    }
}

// A switch the settings cannot record (their lock cannot be had): the next
// start opens the location that failed, which is fine again, and would not
// see what this process wrote where it switched to. The start reads what it
// carried there and takes no write, so nothing is accepted that the next
// start cannot find.
TEST(DiskFullAtStart, ASwitchTheSettingsCannotRecordReadsButTakesNoWrite)
{
    Sandbox box;
    box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
    const QString mountPoint = box.root() + "/small";
    QDir().mkpath(mountPoint);
    if (::mount("kcctest", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
    const QString prio = mountPoint + "/db";
    makeDb(prio, "live");
    makeDb(box.officeBak(), "backup");
    {
        QFile filler(mountPoint + "/filler");
        filler.open(QIODevice::WriteOnly);
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    ASSERT_TRUE(QDir().mkpath(box.configFile() + ".lock"));
    const ChildResult first = runChild(box, "start", {"prio=" + prio, "writelate"});
    QDir().rmdir(box.configFile() + ".lock");
    QFile::remove(mountPoint + "/filler");
    const ChildResult next = runChild(box, "start", {"prio=" + prio});
    const std::optional<QByteArray> late = rawRead(prio, "maintable", "late");
    ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
    ASSERT_EQ(first.exitCode, 0) << qPrintable(first.err.right(2000));
    ASSERT_EQ(next.exitCode, 0) << qPrintable(next.err.right(2000));
    EXPECT_EQ(first.json["fields"].toObject()["is_switch"].toString(), QString("2"));
    EXPECT_EQ(first.json["marker"].toString(), QString("live"));
    EXPECT_FALSE(first.json["lateAccepted"].toBool()) << "accepted, and the next start lost it";
    const QJsonObject taken = first.json["taken"].toObject();
    for (auto it = taken.begin(); it != taken.end(); ++it)
        EXPECT_FALSE(it.value().toBool()) << qPrintable(it.key());
    EXPECT_EQ(first.json["callbacks"].toInt(), 0);
    EXPECT_EQ(first.json["commitsAfterStart"].toDouble(), 0.0) << "not even a probe record";
    EXPECT_EQ(next.json["dbPath"].toString(), prio);
    EXPECT_EQ(next.json["marker"].toString(), QString("live"));
    EXPECT_FALSE(late.has_value());
}

// --- a full disk at start -------------------------------------------------------------------

TEST(DiskFullAtStart, FailedOpenWithALogLineThenTheSwitch)
{
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "database on the full disk" : "fresh folder on the full disk");
        Sandbox box;
        box.writeSetting("vtlkitlog", true);
        box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
        const QString mountPoint = box.root() + "/small";
        QDir().mkpath(mountPoint);
        if (::mount("kcctest", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=2m") !=
            0)
            GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
        const QString prio = mountPoint + "/db";
        if (existing)
            makeDb(prio, "live");
        makeDb(box.officeBak(), "backup");
        {
            QFile filler(mountPoint + "/filler");
            filler.open(QIODevice::WriteOnly);
            const QByteArray block(4096, 'f');
            while (filler.write(block) == block.size() && filler.flush()) {
            }
        }
        const ChildResult r = runChild(box, "start", {"prio=" + prio});
        const QByteArray liveAfter = existing ? fileBytes(prio + "/mdbx.dat") : QByteArray();
        ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
        ASSERT_FALSE(r.crashed) << "the process died: " << qPrintable(r.err.right(2000));
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
        const QStringList logs = strings(r.json["logs"]);
        EXPECT_FALSE(logs.filter("KMdEnv::openEnvW|lock file cannot be allocated: ").isEmpty())
            << qPrintable(logs.join('\n'));
        const QJsonObject f = r.json["fields"].toObject();
        EXPECT_EQ(f["once_error_type"].toString(), QString::number(ENOSPC));
        EXPECT_EQ(f["is_perform_restore"].toString(), QString("0")) << "a full disk is not damage";
        EXPECT_EQ(f["is_switch"].toString(), QString("2"));
        EXPECT_EQ(r.json["dbPath"].toString(), box.officeBak());
        // The database on the full disk came along; a fresh one had nothing.
        EXPECT_EQ(r.json["marker"].toString(), QString(existing ? "live" : "backup"));
        if (existing) {
            EXPECT_GT(liveAfter.size(), 0) << "the database on the full disk is left in place";
        }
    }
}
