// Backups, restore and switch, and database initialisation with its
// fallbacks; every scenario in a fresh sandboxed process, with real second
// processes where another process must run.
#include "distributor/kasyncoutputevent.h"
#include "distributor/koutputdistributormanage.h"
#include "env/kccenv.h"
#include "kccrecoveryfixture.h"
#include "kcctestsupport.h"
#include "mdb/kmddb.h"
#include "mdb/kmdenv.h"
#include "mdb/kmdfolder.h"
#include "mdb/kmdtxn.h"
#include "platform/kcclock.h"
#include "platform/kccpresence.h"
#include "recovery/kccbackup.h"
#include "recovery/kccmishapmgr.h"
#include "recovery/kccprocessmutex.h"
#include "recovery/kccrestore.h"
#include "sdk/kcchandler.h"
#include "sdk/kccinitreport.h"
#include "sdk/kcclog.h"
#include "sdk/kccnames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mdbx.h>
#include <sys/file.h>
#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>

using namespace kcctest;
using orx::kcc::FlushOptions;
using orx::kcc::ValueOptions;

// --- backup ----------------------------------------------------------------------

KCC_CHILD(due)
{
    result["due"] = KCCBackup::isBackupDue();
    result["stamp"] =
        KCCEnv::readSetting(KCCEnv::isVeloApp() ? "tempbackuptime" : "backuptime", -7).toLongLong();
    result["dueAgain"] = KCCBackup::isBackupDue();
    return 0;
}

TEST(Backup, DueTable)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const struct {
        QVariant stamp;
        bool due, dueAgain;
        qint64 stampAfter;  // -7: unchanged/absent marker
    } table[] = {
        {QVariant(), true, true, -7},
        {0, true, true, 0},
        {now - 1190000, false, false, now - 1190000},  // 10 s short: room for slow children
        {now - 1200000, true, true, now - 1200000},
        {now + 3600000, false, true, 0},  // in the future: rewritten as 0
    };
    for (const auto& c : table) {
        Sandbox box;
        if (c.stamp.isValid())
            box.writeSetting("backuptime", c.stamp);
        const QJsonObject j = runChild(box, "due").json;
        SCOPED_TRACE(c.stamp.toLongLong() - now);
        EXPECT_EQ(j["due"].toBool(), c.due);
        EXPECT_EQ(j["dueAgain"].toBool(), c.dueAgain);
        EXPECT_EQ(static_cast<qint64>(j["stamp"].toDouble()), c.stampAfter);
    }
    Sandbox velo;
    velo.setApp("velo");
    velo.writeSetting("backuptime", now);  // not velo's key
    EXPECT_TRUE(runChild(velo, "due").json["due"].toBool());
    velo.writeSetting("tempbackuptime", now - 1000);
    EXPECT_FALSE(runChild(velo, "due").json["due"].toBool());
}

KCC_CHILD(cycles)
{
    KCCHandler* h = startHandler();
    KCCMishapMgr* mgr = h->distributor()->mishapMgr();
    result["backupPath"] = mgr->backupPathForTesting();
    const int cycles = args.value(0).toInt();
    for (int i = 0; i < cycles; ++i) {
        KCCEnv::writeSetting(KCCEnv::isVeloApp() ? "tempbackuptime" : "backuptime", 0);
        h->setValue("cycle", i, ValueOptions());
        h->distributor()->flushDb();
        if (mgr->needBackup())
            mgr->doBackup();
    }
    result["logs"] = logsJson("KCCBackup::");
    deleteCCHandlerCallback();
    return 0;
}

TEST(Backup, FirstCycleRotatesOnceThenOnlyTheNewestIsRewritten)
{
    Sandbox box;
    box.writeSetting("vtlkitlog", true);
    makeDb(box.officeBak(), "newest-before");
    makeDb(box.officePrev(), "previous-before");
    box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());  // no backup at exit
    const ChildResult r = runChild(box, "cycles", {"2"});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_EQ(r.json["backupPath"].toString(), box.officeHome() + "/vtlkitbak");
    const QStringList logs = strings(r.json["logs"]);
    EXPECT_EQ(logs.filter("KCCBackup::firstBackup|start, from=").size(), 1);
    EXPECT_TRUE(logs.contains("KCCBackup::firstBackup|end, result=1"));
    EXPECT_EQ(logs.filter("KCCBackup::dbBackup|end, result=1").size(), 2);
    EXPECT_EQ(markerOf(box.officePrev()), QString("newest-before"));
    EXPECT_EQ(rawRead(box.officeBak(), "maintable", "cycle").value_or("?"), QByteArray("1"));
    EXPECT_TRUE(mdbxCheck(box.officeBak()));
}

TEST(Backup, NewestThatCannotBeReplacedKeepsEveryGeneration)
{
    Sandbox box;
    box.writeSetting("vtlkitlog", true);
    // Folders where the files belong: no rotation or replacement can succeed.
    QDir().mkpath(box.officeBak() + "/mdbx.dat/blocker");
    QDir().mkpath(box.officePrev() + "/mdbx.dat/blocker");
    box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
    ChildResult r = runChild(box, "cycles", {"1"});
    QStringList logs = strings(r.json["logs"]);
    EXPECT_TRUE(logs.contains("KCCBackup::firstBackup|end, result=0"));
    EXPECT_TRUE(logs.contains(
        QStringLiteral("KCCBackup::dbBackup|the newest backup cannot be replaced, kept, "
                       "backupFile=%1/mdbx.dat")
            .arg(box.officeBak())));
    EXPECT_TRUE(logs.contains("KCCBackup::dbBackup|end, result=0"));
    EXPECT_TRUE(QFileInfo::exists(box.officeBak() + "/mdbx.dat/blocker"));
    EXPECT_TRUE(QFileInfo::exists(box.officePrev() + "/mdbx.dat/blocker"));
    EXPECT_FALSE(QFileInfo::exists(box.officeBak() + "/mdbx.dat.copy"));

    // A temporary copy left by an interrupted cycle that cannot be removed
    // stops the cycle before anything is copied.
    QDir().mkpath(box.officeBak() + "/mdbx.dat.copy/blocker");
    r = runChild(box, "cycles", {"1"});
    logs = strings(r.json["logs"]);
    EXPECT_TRUE(logs.contains(
        QStringLiteral("KCCBackup::deleteBackupFile|result=0, removefile=%1/mdbx.dat.copy")
            .arg(box.officeBak())));
    EXPECT_TRUE(logs.filter("KCCBackup::dbBackup").isEmpty());
}

// Another process in the middle of its own cycle: it holds the temporary
// copy as a cycle does and has written part of it.
KCC_CHILD(holdcopy)
{
    KMdStagingFile copy(KCCBackup::temporaryFile(KCCEnv::backupRootPath(false)));
    result["held"] = copy.take() == KMdStagingFile::State::Held;
    const QByteArray part("half of another process's copy");
    result["written"] = ::write(copy.fd(), part.constData(), size_t(part.size())) == part.size();
    signalReady();
    waitForParent();
    return 0;  // the copy is left behind, as by a process killed in its cycle
}

// Two processes whose cycles fall due together: the one that finds the
// temporary copy held leaves it and every generation alone; the next cycle
// after the holder is gone replaces what it left.
TEST(Backup, ACycleLeavesACopyInProgressInAnotherProcessAlone)
{
    Sandbox box;
    box.writeSetting("vtlkitlog", true);
    makeDb(box.officeBak(), "newest-before");
    makeDb(box.officePrev(), "previous-before");
    box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
    const QString tmp = box.officeBak() + "/mdbx.dat.copy";
    BackgroundChild holder(box, "holdcopy");
    ASSERT_TRUE(holder.waitReady());
    const ino_t held = inodeOf(tmp);

    ChildResult r = runChild(box, "cycles", {"1"});
    QStringList logs = strings(r.json["logs"]);
    EXPECT_TRUE(logs.contains(
        QStringLiteral("KCCBackup::dbBackup|another process is taking a backup, this cycle is "
                       "left to it, backupFile=%1/mdbx.dat")
            .arg(box.officeBak())))
        << qPrintable(logs.join("\n"));
    EXPECT_EQ(inodeOf(tmp), held) << "the copy in progress was removed";
    EXPECT_EQ(fileBytes(tmp), QByteArray("half of another process's copy"));
    EXPECT_EQ(markerOf(box.officeBak()), QString("newest-before"));
    EXPECT_EQ(markerOf(box.officePrev()), QString("previous-before"));

    ASSERT_EQ(holder.finish(), 0);
    EXPECT_TRUE(holder.json()["held"].toBool());
    EXPECT_TRUE(holder.json()["written"].toBool());
    r = runChild(box, "cycles", {"1"});
    logs = strings(r.json["logs"]);
    EXPECT_TRUE(logs.contains(
        QStringLiteral("KCCBackup::deleteBackupFile|result=1, removefile=%1").arg(tmp)))
        << qPrintable(logs.join("\n"));
    EXPECT_TRUE(logs.contains("KCCBackup::dbBackup|end, result=1"));
    EXPECT_EQ(rawRead(box.officeBak(), "maintable", "cycle").value_or("?"), QByteArray("0"));
    EXPECT_EQ(markerOf(box.officePrev()), QString("newest-before"));
    EXPECT_FALSE(QFileInfo::exists(tmp));
    EXPECT_TRUE(mdbxCheck(box.officeBak()));
}

// What an interrupted cycle can leave at the temporary copy's name is
// removed by name before the copy, never emptied or written in place: a
// file larger than the copy leaves no tail behind it, and a second name of
// the newest backup leaves that backup whole for the rotation.
TEST(Backup, WhatAnInterruptedCycleLeftIsRemovedNotWrittenOver)
{
    for (const bool secondName : {false, true}) {
        SCOPED_TRACE(secondName ? "a second name of the newest backup" : "a larger file");
        Sandbox box;
        box.writeSetting("vtlkitlog", true);
        makeDb(box.officeBak(), "newest-before");
        const QString tmp = box.officeBak() + "/mdbx.dat.copy";
        if (secondName)
            ASSERT_EQ(::link(QFile::encodeName(box.officeBak() + "/mdbx.dat").constData(),
                             QFile::encodeName(tmp).constData()),
                      0);
        else
            writeFile(tmp, QByteArray(8 << 20, '\xab'));
        box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
        const QStringList logs = strings(runChild(box, "cycles", {"1"}).json["logs"]);
        EXPECT_TRUE(logs.contains("KCCBackup::dbBackup|end, result=1"))
            << qPrintable(logs.join("\n"));
        EXPECT_EQ(markerOf(box.officePrev()), QString("newest-before"));
        EXPECT_TRUE(mdbxCheck(box.officePrev()));
        EXPECT_EQ(rawRead(box.officeBak(), "maintable", "cycle").value_or("?"), QByteArray("0"));
        EXPECT_LT(QFileInfo(box.officeBak() + "/mdbx.dat").size(), 8 << 20);
        EXPECT_TRUE(mdbxCheck(box.officeBak()));
        EXPECT_FALSE(QFileInfo::exists(tmp));
    }
}

TEST(Backup, VeloKeepsNoPreviousGenerationAndUsesTheTemporaryRoot)
{
    Sandbox box;
    box.setApp("velo");
    box.writeSetting("vtlkitlog", true);
    makeDb(box.tempBak(), "newest-before");
    box.writeSetting("tempbackuptime", QDateTime::currentMSecsSinceEpoch());
    const ChildResult r = runChild(box, "cycles", {"2"});
    EXPECT_EQ(r.json["backupPath"].toString(), box.tmp() + "/vtlkitbak");
    EXPECT_FALSE(QFileInfo::exists(box.officePrev() + "/mdbx.dat"));
    EXPECT_EQ(rawRead(box.tempBak(), "maintable", "cycle").value_or("?"), QByteArray("1"));
    EXPECT_GT(box.readSetting("tempbackuptime").toLongLong(), 0);
    EXPECT_FALSE(box.readSetting("backuptime").isValid());
}

KCC_CHILD(nodbbackup)
{
    KOutputDistributorManage* d = nullptr;
    auto* h = static_cast<KCCHandler*>(createCCHandlerCallback());
    h->init(recordingOptions());
    d = h->distributor();
    d->uninit();  // the database is closed now
    installLogFunction(reinterpret_cast<void*>(&recordLog));
    clearLog();
    KCCBackup b(d);
    b.dbBackup(KCCEnv::backupRootPath(false));
    result["logs"] = logsJson();
    deleteCCHandlerCallback();
    return 0;
}

TEST(Backup, NoOpenDatabaseCopiesNothing)
{
    Sandbox box;
    box.writeSetting("vtlkitlog", true);
    const QStringList logs = strings(runChild(box, "nodbbackup").json["logs"]);
    EXPECT_TRUE(logs.contains("KCCBackup::dbBackup|end, result=0"));
}

KCC_CHILD(finalbackup)
{
    KCCHandler* h = startHandler();
    if (args.contains("periodic")) {
        for (int i = 0; i < 4; ++i)
            kccHandoffRelease(),
                QMetaObject::invokeMethod(h->distributor()->workerForTesting(), "onFlushTimeout",
                                          Qt::BlockingQueuedConnection);
    }
    result["periodic"] = logsJson("KCCBackup::dbBackup").size();
    h->distributor()->uninit();
    result["total"] = logsJson("KCCBackup::dbBackup").size();
    deleteCCHandlerCallback();
    return 0;
}

TEST(Backup, FinalBackupOnlyWhenNoneWasTakenAndOneIsDue)
{
    Sandbox box;
    box.writeSetting("vtlkitlog", true);
    QJsonObject j = runChild(box, "finalbackup", {"periodic"}).json;
    EXPECT_EQ(j["periodic"].toInt(), 2);  // start + end lines
    EXPECT_EQ(j["total"].toInt(), 2);
    box.writeSetting("backuptime", 0);
    j = runChild(box, "finalbackup").json;
    EXPECT_EQ(j["periodic"].toInt(), 0);
    EXPECT_EQ(j["total"].toInt(), 2);
    j = runChild(box, "finalbackup").json;  // just backed up: not due
    EXPECT_EQ(j["total"].toInt(), 0);
}

// Qt's settings write waits for its lock file without end. With something
// at the lock's name that can never be taken (a folder here; a hung writer
// holds it the same way), a start used to hang holding the start gate, and
// a stop to wait for a worker stuck in the backup's time stamp. Each write
// now gives up after a bounded wait, and the store goes on without it.
KCC_CHILD(settingslocked)
{
    KCCHandler* h = startHandler();
    result["writable"] = h->setValue("k", "v", ValueOptions());
    result["dbPath"] = h->dbPath(ValueOptions());
    KCCEnv::writeSetting(QStringLiteral("backuptime"), 0);  // a backup is due at the next check
    QDir().mkpath(QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + "/Tarsel/Office.conf.lock");
    for (int i = 0; i < 4; ++i)  // the fourth tick checks the backup
        kccHandoffRelease(), QMetaObject::invokeMethod(h->distributor()->workerForTesting(),
                                                       "onFlushTimeout", Qt::QueuedConnection);
    QElapsedTimer t;
    t.start();
    deleteCCHandlerCallback();
    result["stopMs"] = double(t.elapsed());
    result["skipped"] = logsJson("KCCEnv::writeSetting").size();
    return 0;
}

TEST(Settings, ALockThatCannotBeTakenDelaysAWriteButNeverHangsAStartOrAStop)
{
    Sandbox box;
    box.writeSetting("vtlkitlog", true);
    ASSERT_EQ(runChild(box, "initstate").exitCode, 0);  // the first start records its place
    ASSERT_TRUE(QDir().mkpath(box.configFile() + ".lock"));
    QElapsedTimer t;
    t.start();
    const ChildResult start = runChild(box, "initstate");
    ASSERT_FALSE(start.crashed) << qPrintable(start.err);
    EXPECT_EQ(start.json["dbPath"].toString(), box.priorityDb());
    EXPECT_TRUE(start.json["writable"].toBool());
    QDir().rmdir(box.configFile() + ".lock");
    const ChildResult stop = runChild(box, "settingslocked");
    ASSERT_FALSE(stop.crashed) << qPrintable(stop.err.right(3000));
    EXPECT_TRUE(stop.json["writable"].toBool());
    EXPECT_LT(stop.json["stopMs"].toDouble(), 30000.0);
    EXPECT_GE(stop.json["skipped"].toInt(), 1) << "the skipped write says so";
    QDir().rmdir(box.configFile() + ".lock");
    EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "k").value_or("<none>"), QByteArray("v"));
}

// --- restore candidates and switch ---------------------------------------------------

// The restore worker in this process, with a fake host.
class RestoreInProcess : public RecoveryFixture {
protected:
    QStringList restoreLogs() const { return strings(logsJson("KCCRestore::")); }
};

TEST_F(RestoreInProcess, CandidateOrderPerUsedLocation)
{
    const QString priorityBak = box.priorityDb() + "/bak";
    for (const QString& d : {box.officeBak(), box.tempBak(), box.officePrev(), priorityBak})
        makeDb(d, d);
    makeDb(box.priorityDb(), "live");
    const struct {
        int type;
        QStringList order;
    } rows[] = {
        {0, {box.priorityDb(), box.officeBak(), box.tempBak(), box.officePrev(), priorityBak}},
        // Away from the preferred folder, its own database comes last.
        {1, {box.officeBak(), priorityBak, box.tempBak(), box.officePrev(), box.priorityDb()}},
        {2, {box.tempBak(), box.officeBak(), priorityBak, box.officePrev(), box.priorityDb()}},
    };
    for (const auto& row : rows) {
        KCCEnv::writeSetting("db_path_type", row.type);
        EXPECT_EQ(KCCRestore(&host).restoreCandidates(), row.order) << row.type;
    }
    KCCEnv::writeSetting("db_path_type", 0);
    KCCRestore restore(&host);
    restore.addFailedPath(box.officeBak());
    EXPECT_EQ(restore.restoreCandidates(),
              QStringList({box.priorityDb(), box.tempBak(), box.officePrev(), priorityBak}));
    EXPECT_EQ(restore.switchCandidates(), QStringList({box.priorityDb(), box.tempBak()}));
}

TEST_F(RestoreInProcess, EmptyFilesAreNeverCandidates)
{
    makeDb(box.priorityDb(), "live");
    writeFile(box.officeBak() + "/mdbx.dat", QByteArray());
    EXPECT_EQ(KCCRestore(&host).restoreCandidates(), QStringList({box.priorityDb()}));
}

TEST_F(RestoreInProcess, NoEnvNoCandidates)
{
    makeDb(box.priorityDb(), "live");
    FakeRecoveryHost bare(nullptr);
    EXPECT_TRUE(KCCRestore(&bare).restoreCandidates().isEmpty());
    EXPECT_TRUE(KCCRestore(&bare).switchCandidates().isEmpty());
}

TEST_F(RestoreInProcess, FailedCandidatesLeaveTheLiveDatabaseAndDamagedOnesAreKeptAside)
{
    makeDb(box.priorityDb(), "live");
    const QByteArray garbage(1 << 20, '\x5a');
    writeFile(box.officeBak() + "/mdbx.dat", garbage);  // damaged
    makeDb(box.tempBak(), "temp");                      // usable, but its copy meets a full disk
    KMdDb db;
    ASSERT_TRUE(db.openDb(box.priorityDb()));
    KCCRestore restore(&host);
    restore.addFailedPath(db.dbPath());
    host.outcomeFor.insert(box.priorityDb() + ".restoring", KCCOutcome::Full);
    // The garbage is refused at the open of its copy; the temporary backup's
    // copy opens but its probe meets a full disk.
    EXPECT_FALSE(restore.performRestore(&db));
    EXPECT_FALSE(restore.performRestore(&db)) << "once per process";
    EXPECT_EQ(db.dbPath(), box.priorityDb());
    QVariant v;
    EXPECT_TRUE(db.getValue("maintable", "marker", v)) << "the live database is open again";
    EXPECT_EQ(v.toString(), QString("live"));
    db.closeDb();
    // The damaged backup is moved aside whole, never deleted, and is no
    // candidate any more.
    const QStringList aside = restore.keptAsidePaths();
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(aside[0].startsWith(box.officeBak() + ".damaged-")) << qPrintable(aside[0]);
    QFile kept(aside[0] + "/mdbx.dat");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), garbage);
    EXPECT_FALSE(QFileInfo::exists(box.officeBak() + "/mdbx.dat"));
    EXPECT_TRUE(restore.keptAsidePath().isEmpty()) << "the live files were not moved";
    EXPECT_FALSE(KCCRestore(&host).restoreCandidates().contains(box.officeBak()));
    EXPECT_EQ(markerOf(box.tempBak()), QString("temp")) << "not damaged: kept";
    EXPECT_EQ(markerOf(box.priorityDb()), QString("live"));
    EXPECT_FALSE(QFileInfo::exists(box.priorityDb() + ".restoring"));
    const QStringList logs = restoreLogs();
    EXPECT_TRUE(logs.contains(QStringLiteral("KCCRestore::performRestore|restore candidate "
                                             "damaged, kept aside, path=%1, restore db path=%2")
                                  .arg(aside[0], box.officeBak())));
    EXPECT_EQ(logs.filter("restore candidate not usable now, kept, reason=full").size(), 1);
    EXPECT_EQ(logs.filter("end to restore, dest db path=").size(), 1);
    EXPECT_TRUE(mdbxCheck(box.priorityDb()));
}

TEST_F(RestoreInProcess, NewestBackupIsCopiedIn)
{
    makeDb(box.priorityDb(), "live");
    makeDb(box.officeBak(), "from-office");
    makeDb(box.tempBak(), "from-temp");
    KMdDb db;
    ASSERT_TRUE(db.openDb(box.priorityDb()));
    KCCRestore restore(&host);
    restore.addFailedPath(db.dbPath());
    EXPECT_TRUE(restore.performRestore(&db));
    QVariant v;
    EXPECT_TRUE(db.getValue("maintable", "marker", v));
    EXPECT_EQ(v.toString(), QString("from-office"));
    EXPECT_TRUE(restoreLogs().contains(
        QStringLiteral("KCCRestore::performRestore|reopen and write success, "
                       "db path=%1, from restore db path=%2")
            .arg(box.priorityDb(), box.officeBak())));
}

TEST_F(RestoreInProcess, SwitchToTheOnlyLocationWithAUsableFile)
{
    makeDb(box.priorityDb(), "live");
    makeDb(box.tempBak(), "temp-only");
    KMdDb db;
    ASSERT_TRUE(db.openDb(box.priorityDb()));
    KCCRestore restore(&host);
    restore.addFailedPath(db.dbPath());
    EXPECT_TRUE(restore.switchDb(&db));
    EXPECT_EQ(db.dbPath(), box.tempBak());
    QVariant v;
    EXPECT_TRUE(db.getValue("maintable", "marker", v));
    EXPECT_EQ(v.toString(), QString("temp-only"));
}

KCC_CHILD(restore)
{
    KCCHandler* h = startHandler();
    KDataBase* db = h->distributor()->database(0);
    KCCRestore restore(h->distributor());
    restore.addFailedPath(db->dbPath());
    db->setWritable(false);
    result["performed"] = restore.performRestore(db);
    result["switched"] = restore.switchDb(db);
    QVariant v;
    result["marker"] = db->getValue("maintable", "marker", v) ? v.toString() : QString("<none>");
    deleteCCHandlerCallback();
    return 0;
}

TEST(Restore, AppThatMayNotRestoreDoesNothing)
{
    Sandbox box;
    box.setApp("notepad");
    makeDb(box.priorityDb(), "live");
    makeDb(box.officeBak(), "office");
    const QJsonObject j = runChild(box, "restore").json;
    EXPECT_FALSE(j["performed"].toBool());
    EXPECT_FALSE(j["switched"].toBool());
    EXPECT_EQ(j["marker"].toString(), QString("live"));
}

// --- initialisation with its fallbacks ---------------------------------------------------

KCC_CHILD(initstate)
{
    if (args.contains("noruntime"))
        qunsetenv("XDG_RUNTIME_DIR");  // a start from cron or su: the token is looked for elsewhere
    KCCHandler* h = startHandler();
    result["fields"] = reportJson(h->initReport()->fields());
    result["dbPath"] = h->dbPath(ValueOptions());
    QVariant v;
    result["marker"] = h->getValue("marker", &v, ValueOptions()) ? v.toString() : QString("<none>");
    result["writable"] = h->setValue("probe-by-test", "1", ValueOptions());
    result["backupPath"] = h->distributor()->mishapMgr()->backupPathForTesting();
    result["logs"] = logsJson("KOutputDistributorManage::initPriorityDb");
    if (args.contains("hold")) {
        signalReady();
        waitForParent();
    }
    deleteCCHandlerCallback();
    return 0;
}

KCC_CHILD(holdmutex)
{
    KCCProcessMutex m(L"__#_VTLKIT_QUIRE_PROCESS_EXIST_KEY_#__");
    signalReady();
    waitForParent();
    return 0;
}

// A start that is choosing where the database is: it holds the start gate.
KCC_CHILD(holdgate)
{
    KCCStartGate gate(KCCEnv::startGateFile(), 0);
    result["held"] = gate.held();
    signalReady();
    waitForParent();
    return 0;
}

KCC_CHILD(mutexstate)
{
    KCCProcessMutex m(L"__#_VTLKIT_QUIRE_PROCESS_EXIST_KEY_#__");
    result["running"] = m.isAnotherProcessRunning();
    return 0;
}

TEST(Initialisation, BackToThePriorityFolderRefilledFromTheRecordedLocation)
{
    Sandbox box;
    makeDb(box.priorityDb(), "stale");
    makeDb(box.officeBak(), "current");
    box.writeSetting("db_path_type", 1);
    const QJsonObject j = runChild(box, "initstate").json;
    const QJsonObject f = j["fields"].toObject();
    EXPECT_EQ(f["is_reset_default"].toString(), QString("2"));
    EXPECT_EQ(f["path_type"].toString(), QString("0"));
    EXPECT_EQ(j["dbPath"].toString(), box.priorityDb());
    EXPECT_EQ(j["marker"].toString(), QString("current"));
    EXPECT_EQ(j["backupPath"].toString(), box.officeHome() + "/vtlkitbak");
    EXPECT_EQ(box.readSetting("db_path_type").toInt(), 0);
    EXPECT_TRUE(mdbxCheck(box.priorityDb()));
}

// A process running from the recorded location, then a start that does not
// see its presence token (no runtime folder: it looks elsewhere). The start
// used to move the store back under the running process, whose later
// acknowledged writes went to a file the store had left. A source another
// process has open is not copied: the start stays where that process is.
KCC_CHILD(writesatrecorded)
{
    KCCHandler* h = startHandler();
    result["dbPath"] = h->dbPath(ValueOptions());
    say("OPEN");
    nextLine();
    FlushOptions f;
    f.callback = &recordCompletion;
    h->flushWrite("late", "written", f);
    waitUntil([] { return completions().size() == 1; });
    result["lateOk"] = completions().value(0).ok;
    deleteCCHandlerCallback();
    return 0;
}

TEST(Initialisation, AStartThatMissesAnotherProcessesTokenStillLeavesItsDatabaseAlone)
{
    Sandbox box;
    makeDb(box.priorityDb(), "stale");
    makeDb(box.officeBak(), "current");
    box.writeSetting("db_path_type", 1);
    BackgroundChild holder(box, "holdmutex");  // keeps the first start at the recorded location
    ASSERT_TRUE(holder.waitReady());
    BackgroundChild running(box, "writesatrecorded");
    ASSERT_TRUE(running.waitFor("OPEN"));
    EXPECT_EQ(holder.finish(), 0);
    const QJsonObject second = runChild(box, "initstate", {"noruntime"}).json;
    running.send("go");
    ASSERT_EQ(running.finish(), 0);
    EXPECT_EQ(running.json()["dbPath"].toString(), box.officeBak());
    EXPECT_TRUE(running.json()["lateOk"].toBool());
    EXPECT_EQ(second["dbPath"].toString(), box.officeBak())
        << qPrintable(strings(second["logs"]).join("\n"));
    EXPECT_EQ(second["marker"].toString(), QString("current"));
    EXPECT_EQ(markerOf(box.priorityDb()), QString("stale"));
    // The running process's write is where the next start reads.
    EXPECT_EQ(runChild(box, "initstate").json["dbPath"].toString(), box.priorityDb());
    EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "late").value_or("<none>"),
              QByteArray("written"));
}

// A move back whose new location the settings cannot take (their lock
// cannot be had): the next start would read the old location and move back
// again, over what this process wrote in the preferred folder. Such a move
// back is not made; the start stays where the settings say, and the
// preferred folder is left as it is (no copy, nothing set aside).
TEST(Initialisation, AMoveBackTheSettingsCannotRecordIsNotMade)
{
    Sandbox box;
    makeDb(box.priorityDb(), "stale");
    makeDb(box.officeBak(), "current");
    box.writeSetting("db_path_type", 1);
    // Not due: no backup at the stop carries the write across.
    box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
    ASSERT_TRUE(QDir().mkpath(box.configFile() + ".lock"));
    BackgroundChild first(box, "writesatrecorded");
    ASSERT_TRUE(first.waitFor("OPEN", 60000));
    first.send("go");
    ASSERT_EQ(first.finish(), 0);
    EXPECT_TRUE(first.json()["lateOk"].toBool());
    EXPECT_EQ(first.json()["dbPath"].toString(), box.officeBak());
    EXPECT_EQ(markerOf(box.priorityDb()), QString("stale"));
    const QDir parent = QFileInfo(box.priorityDb()).dir();
    EXPECT_TRUE(parent.entryList({"*.replaced-*"}, QDir::AllEntries).isEmpty());
    QDir().rmdir(box.configFile() + ".lock");
    const QJsonObject next = runChild(box, "initstate").json;
    EXPECT_EQ(next["dbPath"].toString(), box.priorityDb());
    EXPECT_EQ(box.readSetting("db_path_type").toInt(), 0);
    EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "late").value_or("<none>"),
              QByteArray("written"))
        << qPrintable(strings(next["logs"]).join("\n"));
}

TEST(Initialisation, AnotherProcessKeepsTheRecordedLocation)
{
    Sandbox box;
    makeDb(box.priorityDb(), "stale");
    makeDb(box.officeBak(), "current");
    box.writeSetting("db_path_type", 1);
    BackgroundChild other(box, "holdmutex");
    ASSERT_TRUE(other.waitReady());
    const QJsonObject j = runChild(box, "initstate").json;
    const QJsonObject f = j["fields"].toObject();
    EXPECT_EQ(f["is_reset_default"].toString(), QString("0"));
    EXPECT_EQ(f["is_another_processrun"].toString(), QString("1"));
    EXPECT_EQ(f["path_type"].toString(), QString("1"));
    EXPECT_EQ(j["dbPath"].toString(), box.officeBak());
    EXPECT_EQ(j["marker"].toString(), QString("current"));
    EXPECT_EQ(j["backupPath"].toString(), box.priorityDb());
    EXPECT_EQ(markerOf(box.priorityDb()), QString("stale"));
    other.finish();
}

// The gate's two ways of not being held: another start keeps it past the
// wait (then the start opens no database), or it cannot be used at all (a
// folder planted at its place: the start goes on, as without it).
TEST(Initialisation, StartGateTimesOutOnlyBehindAnotherStart)
{
    const Sandbox& box = processSandbox();  // the child and this process share the gate
    {
        BackgroundChild first(box, "holdgate");
        ASSERT_TRUE(first.waitReady());
        QElapsedTimer t;
        t.start();
        const KCCStartGate waited(KCCEnv::startGateFile(), 200);
        EXPECT_GE(t.elapsed(), 200);
        EXPECT_FALSE(waited.held());
        EXPECT_TRUE(waited.timedOut());
        EXPECT_EQ(first.finish(), 0);
    }
    {
        const KCCStartGate next(KCCEnv::startGateFile(), 0);
        EXPECT_TRUE(next.held()) << "a start that ended left nothing held";
    }
    const QString gateFile = KCCEnv::startGateFile();
    QFile::remove(gateFile);
    ASSERT_TRUE(QDir().mkpath(gateFile));
    const KCCStartGate planted(gateFile, 200);
    EXPECT_FALSE(planted.held());
    EXPECT_FALSE(planted.timedOut());
    QDir(gateFile).removeRecursively();
}

// Two starts at once while the recorded location is the office backup: the
// second waits for the first to move back and record it, then follows it
// there, instead of writing into the location the first one left. Also when
// the two do not share a runtime folder (one started from cron or su): they
// share the settings that record the location, and the gate is beside them.
TEST(Initialisation, AStartWaitsForAnotherStartToRecordWhereTheDatabaseWent)
{
    for (const bool sameRuntime : {true, false}) {
        SCOPED_TRACE(sameRuntime ? "one runtime folder" : "the second start without one");
        Sandbox box;
        makeDb(box.priorityDb(), "stale");
        makeDb(box.officeBak(), "current");
        box.writeSetting("db_path_type", 1);
        BackgroundChild first(box, "holdgate");
        ASSERT_TRUE(first.waitReady());
        BackgroundChild second(box, "initstate",
                               sameRuntime ? QStringList() : QStringList{"noruntime"});
        // Bounded: a start that does not wait at this gate fails below.
        EXPECT_TRUE(second.waitUntilOpen(box.configFile() + ".start", 10000))
            << "the second start is at the gate";
        // What the first start does before it lets go: moves back, records it.
        makeDb(box.priorityDb(), "moved back");
        box.writeSetting("db_path_type", 0);
        EXPECT_EQ(first.finish(), 0);
        EXPECT_TRUE(first.json()["held"].toBool());
        ASSERT_EQ(second.finish(), 0);
        const QJsonObject j = second.json();
        EXPECT_EQ(j["dbPath"].toString(), box.priorityDb());
        EXPECT_EQ(j["marker"].toString(), QString("moved back"))
            << qPrintable(strings(j["logs"]).join("\n"));
        EXPECT_EQ(j["fields"].toObject()["is_reset_default"].toString(), QString("0"));
    }
}

// The recorded location lost its file (a temporary root cleared at boot,
// say): the preferred folder serves, its own database as it is when it has
// one that is newer than every backup, else refilled from a backup.
TEST(Initialisation, RecordedFolderWithoutAUsableFileFallsBackToPriority)
{
    for (const bool emptyFile : {false, true}) {
        for (const bool priorityHasDb : {true, false}) {
            SCOPED_TRACE(emptyFile ? "empty mdbx.dat" : "no mdbx.dat");
            SCOPED_TRACE(priorityHasDb ? "the preferred folder has its database" : "it has none");
            Sandbox box;
            if (priorityHasDb) {
                makeDb(box.priorityDb(), "earlier");
                makeDb(box.priorityDb(), "priority-data");  // newer than the backup
            }
            makeDb(box.tempBak(), "temp-backup");
            if (emptyFile)
                writeFile(box.officeBak() + "/mdbx.dat", QByteArray());
            box.writeSetting("db_path_type", 1);
            const QJsonObject j = runChild(box, "initstate").json;
            EXPECT_EQ(j["dbPath"].toString(), box.priorityDb());
            EXPECT_EQ(j["fields"].toObject()["path_type"].toString(), QString("0"));
            EXPECT_EQ(j["marker"].toString(),
                      QString(priorityHasDb ? "priority-data" : "temp-backup"));
            EXPECT_TRUE(j["writable"].toBool());
        }
    }
}

// The same, with a backup taken at the lost location ("bak" of the preferred
// folder, a later state of the database the preferred folder holds): that
// newer copy replaces it, the older one kept aside.
TEST(Initialisation, RecordedFolderLostItsFileAndANewerBackupOfItServes)
{
    Sandbox box;
    makeDb(box.priorityDb(), "as carried");
    const QString priorityBak = box.priorityDb() + "/bak";
    QDir().mkpath(priorityBak);
    ASSERT_TRUE(QFile::copy(box.priorityDb() + "/mdbx.dat", priorityBak + "/mdbx.dat"));
    makeDb(priorityBak, "written since");  // one transaction more
    box.writeSetting("db_path_type", 1);   // the office backup, gone
    const QJsonObject j = runChild(box, "initstate").json;
    EXPECT_EQ(j["dbPath"].toString(), box.priorityDb());
    EXPECT_EQ(j["marker"].toString(), QString("written since"));
    const QStringList kept =
        QDir(QFileInfo(box.priorityDb()).path())
            .entryList({QFileInfo(box.priorityDb()).fileName() + ".replaced-*"}, QDir::Dirs);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(markerOf(QFileInfo(box.priorityDb()).path() + "/" + kept[0]), QString("as carried"));
}

TEST(Initialisation, NothingToRefillFromKeepsThePriorityData)
{
    Sandbox box;
    makeDb(box.priorityDb(), "priority-data");
    box.writeSetting("db_path_type", 1);  // recorded: an office backup that is gone
    const QJsonObject j = runChild(box, "initstate").json;
    EXPECT_EQ(j["dbPath"].toString(), box.priorityDb());
    EXPECT_EQ(j["fields"].toObject()["is_reset_default"].toString(), QString("1"));
    EXPECT_EQ(j["marker"].toString(), QString("priority-data"));
}

// The recorded location's file has sound meta pages over a damaged tree, and
// the preferred folder holds the only sound copy. The move back does not
// install the damaged copy; the damage is found at the recorded location
// and mended from the preferred folder, whose data is what the store serves.
TEST(Initialisation, AMoveBackFromADamagedLocationKeepsThePreferredData)
{
    Sandbox box;
    makeDb(box.priorityDb(), "home");
    makeDb(box.officeBak(), "current");
    {
        QFile f(box.officeBak() + "/mdbx.dat");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const qint64 metas = 3 * 4096;
        ASSERT_GT(f.size(), metas);
        f.seek(metas);
        f.write(QByteArray(int(f.size() - metas), '\xa5'));  // every page after the meta pages
    }
    ASSERT_FALSE(mdbxCheck(box.officeBak()));
    box.writeSetting("db_path_type", 1);
    const QJsonObject j = runChild(box, "initstate").json;
    EXPECT_EQ(j["marker"].toString(), QString("home")) << qPrintable(strings(j["logs"]).join("\n"));
    EXPECT_TRUE(j["writable"].toBool());
    EXPECT_EQ(markerOf(box.priorityDb()), QString("home"));
    EXPECT_TRUE(QDir(QFileInfo(box.priorityDb()).path())
                    .entryList({QFileInfo(box.priorityDb()).fileName() + ".replaced-*"}, QDir::Dirs)
                    .isEmpty());
    EXPECT_FALSE(QDir(QFileInfo(box.officeBak()).path())
                     .entryList({QFileInfo(box.officeBak()).fileName() + ".damaged-*"}, QDir::Dirs)
                     .isEmpty())
        << "the damaged files are kept for salvage";
}

namespace {
// A database another tool made: its maintable has integer keys (libmdbx's
// checker finds nothing wrong; this store can never write it), after
// `commits` transactions.
void makeIntegerKeyDb(const QString& folder, int commits)
{
    QDir().mkpath(folder);
    MDBX_env* env = nullptr;
    ASSERT_EQ(mdbx_env_create(&env), MDBX_SUCCESS);
    ASSERT_EQ(mdbx_env_set_maxdbs(env, 8), MDBX_SUCCESS);
    ASSERT_EQ(mdbx_env_open(env, QFile::encodeName(folder).constData(), MDBX_ENV_DEFAULTS, 0644),
              MDBX_SUCCESS);
    for (int i = 0; i < commits; ++i) {
        MDBX_txn* txn = nullptr;
        MDBX_dbi dbi = 0;
        ASSERT_EQ(mdbx_txn_begin(env, nullptr, MDBX_TXN_READWRITE, &txn), MDBX_SUCCESS);
        ASSERT_EQ(mdbx_dbi_open(txn, "maintable", MDBX_CREATE | MDBX_INTEGERKEY, &dbi),
                  MDBX_SUCCESS);
        quint64 k = quint64(i);
        MDBX_val key{&k, sizeof k};
        MDBX_val val{const_cast<char*>("x"), 1};
        ASSERT_EQ(mdbx_put(txn, dbi, &key, &val, MDBX_UPSERT), MDBX_SUCCESS);
        ASSERT_EQ(mdbx_txn_commit(txn), MDBX_SUCCESS);
    }
    mdbx_env_close(env);
}

// One page after the meta pages that holds `needle` overwritten: that
// table's tree is damaged, the meta pages and the probe's table are not.
void breakPageHolding(const QString& folder, const QByteArray& needle)
{
    QFile f(folder + "/mdbx.dat");
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const QByteArray all = f.readAll();
    const int page = 4096;
    QList<int> pages;
    for (int p = 3; p < all.size() / page; ++p)
        if (all.mid(p * page, page).contains(needle))
            pages << p;
    ASSERT_FALSE(pages.isEmpty());
    f.seek(qint64(pages[pages.size() / 2]) * page);
    f.write(QByteArray(page, '\xa5'));
}
}  // namespace

// The recorded location lost its file and the preferred folder's sound
// database would be refreshed from a copy at least as new. A copy damaged
// where the probe does not reach, or one this store cannot write, is left
// out; the preferred database serves, and the report counts no failed write
// of it.
TEST(Initialisation, ARefreshTakesOnlyACopySoundInEveryPageThatTakesTheProbe)
{
    for (const bool damaged : {true, false}) {
        SCOPED_TRACE(damaged ? "a page of another table is broken" : "a table of integer keys");
        Sandbox box;
        makeDb(box.priorityDb(), "home", 400);
        if (damaged) {
            QDir().mkpath(box.tempBak());
            ASSERT_TRUE(QFile::copy(box.priorityDb() + "/mdbx.dat", box.tempBak() + "/mdbx.dat"));
            breakPageHolding(box.tempBak(), QByteArray(150, 'm'));
            ASSERT_FALSE(mdbxCheck(box.tempBak()));
        } else {
            quint64 own = 0;
            ASSERT_EQ(KMdFolder::inspect(box.priorityDb(), &own), KMdFolder::DataFile::Usable);
            makeIntegerKeyDb(box.tempBak(), int(own) + 2);
            ASSERT_TRUE(mdbxCheck(box.tempBak()));
        }
        box.writeSetting("db_path_type", 1);  // the office backup, which has no file
        const QJsonObject j = runChild(box, "initstate").json;
        const QJsonObject f = j["fields"].toObject();
        EXPECT_EQ(j["dbPath"].toString(), box.priorityDb());
        EXPECT_EQ(j["marker"].toString(), QString("home"))
            << qPrintable(strings(j["logs"]).join("\n"));
        EXPECT_TRUE(j["writable"].toBool());
        EXPECT_TRUE(mdbxCheck(box.priorityDb()));
        EXPECT_TRUE(
            QDir(QFileInfo(box.priorityDb()).path())
                .entryList({QFileInfo(box.priorityDb()).fileName() + ".replaced-*"}, QDir::Dirs)
                .isEmpty());
        EXPECT_EQ(f["is_write_db_ok"].toString(), QString("0"));
    }
}

TEST(Initialisation, BusyWriterAtTheProbeChangesNothing)
{
    for (const bool backup : {true, false}) {
        SCOPED_TRACE(backup ? "with an office backup" : "without backups");
        Sandbox box;
        box.writeSetting("vtlkitlog", true);
        makeDb(box.priorityDb(), "held");
        if (backup)
            makeDb(box.officeBak(), "office");
        box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());  // none at exit
        BackgroundChild writer(box, "holdwrite", {box.priorityDb()});
        ASSERT_TRUE(writer.waitReady());
        BackgroundChild process(box, "initstate", {"hold"});
        ASSERT_TRUE(process.waitReady());
        const QJsonObject mutexNow = runChild(box, "mutexstate").json;
        writer.finish();  // the process's last flush then finds the lock free
        EXPECT_EQ(process.finish(), 0);
        const QJsonObject f = process.json()["fields"].toObject();
        EXPECT_EQ(f["once_error_type"].toString(), QString("0"));
        EXPECT_GE(f["is_write_db_ok"].toString().toInt(), 1);
        // Busy is no evidence: no restore, no switch, the database stays open.
        EXPECT_EQ(f["is_perform_restore"].toString(), QString("0"));
        EXPECT_EQ(f["is_switch"].toString(), QString("0"));
        EXPECT_EQ(f["path_type"].toString(), QString("0"));
        EXPECT_EQ(process.json()["marker"].toString(), QString("held"));
        const QStringList logs = strings(process.json()["logs"]);
        EXPECT_EQ(logs.filter(QStringLiteral("initDb end, bOpen=1,")).size(), 1);
        EXPECT_EQ(markerOf(box.priorityDb()), QString("held"));
        EXPECT_TRUE(mdbxCheck(box.priorityDb()));
        EXPECT_TRUE(mutexNow["running"].toBool()) << "the database is open: the mutex is held";
        EXPECT_EQ(box.readSetting("db_path_type").toInt(), 0);
        if (backup) {
            EXPECT_EQ(markerOf(box.officeBak()), QString("office"));
        }
    }
}

// --- corruption ------------------------------------------------------------------------

TEST(Corruption, DamagedDatabaseComesBackFromTheNewestBackup)
{
    enum Damage { Garbage, Middle, Half, Zero };
    const struct {
        Damage damage;
        const char* name;
        const char* performRestore;  // report field
    } cases[] = {{Garbage, "garbage at the start", "2"},
                 {Middle, "garbage in the middle", nullptr},
                 {Half, "truncated to half", "2"},
                 {Zero, "zero length", "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        makeDb(box.priorityDb(), "original", 4000);
        makeDb(box.officeBak(), "backup");
        box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
        QFile f(box.priorityDb() + "/mdbx.dat");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const qint64 size = f.size();
        switch (c.damage) {
        case Garbage:
            f.write(QByteArray(16384, '\xa5'));
            break;
        case Middle:
            f.seek(size / 2);
            f.write(QByteArray(16384, '\xa5'));
            break;
        case Half:
            f.resize(size / 2);
            break;
        case Zero:
            f.resize(0);
            break;
        }
        f.close();
        const ChildResult r = runChild(box, "initstate");
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
        const QJsonObject fields = r.json["fields"].toObject();
        EXPECT_EQ(r.json["dbPath"].toString(), box.priorityDb());
        EXPECT_TRUE(r.json["writable"].toBool());
        if (c.performRestore) {
            EXPECT_EQ(r.json["marker"].toString(), QString("backup"));
            EXPECT_EQ(fields["is_perform_restore"].toString(), QString(c.performRestore));
        }
        // Damage that leaves the meta pages intact opens and takes the probe
        // write: open plus probe is the health test, so it is not restored.
        QString chk;
        if (c.performRestore) {
            EXPECT_TRUE(mdbxCheck(box.priorityDb(), &chk)) << qPrintable(chk);
        }
        EXPECT_EQ(markerOf(box.officeBak()), QString("backup"));
    }
}

TEST(Initialisation, BackupRootPerOpenLocation)
{
    // (application, recorded location) -> where this process's backups go.
    struct Case {
        const char* app;
        int type;
        bool veloTempRoot;  // expect the temporary root
        bool none;          // expect no backups at all
        bool priority;      // expect the priority folder
    } cases[] = {
        {"quireoffice", 1, false, false, true},   // office backup -> priority folder
        {"quireoffice", 2, false, false, false},  // temporary backup -> office root
        {"velo", 1, true, false, false},          // office backup -> temporary root
        {"velo", 2, false, true, false},          // temporary backup -> none
    };
    for (const Case& c : cases) {
        Sandbox box;
        box.setApp(c.app);
        SCOPED_TRACE(std::string(c.app) + " type " + std::to_string(c.type));
        const QString live = c.type == 1 ? box.officeBak() : box.tempBak();
        makeDb(live, "live");  // the priority folder holds nothing: the process stays here
        box.writeSetting("db_path_type", c.type);
        const QJsonObject j = runChild(box, "initstate").json;
        ASSERT_EQ(j["dbPath"].toString(), live);
        const QString root = j["backupPath"].toString();
        if (c.none)
            EXPECT_TRUE(root.isEmpty());
        else if (c.priority)
            EXPECT_EQ(root, box.priorityDb());
        else if (c.veloTempRoot)
            EXPECT_EQ(root, box.tmp() + "/vtlkitbak");
        else
            EXPECT_EQ(root, box.officeHome() + "/vtlkitbak");
        EXPECT_EQ(j["fields"].toObject()["is_reset_default"].toString(), QString("1"));
    }
}
