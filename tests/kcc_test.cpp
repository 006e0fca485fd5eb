// The kcc command as a user types it, each run in a sandbox (--home).
#include "kcctestsupport.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

using namespace kcctest;

namespace {

struct KccRun {
    int code = -1;
    QString out, err;
};

KccRun kcc(const QString& home, const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    QStringList all = args;
    if (!home.isEmpty())
        all = QStringList{"--home", home} + args;
    p.start(binDir() + "/kcc", all);
    p.waitForStarted();
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

QString writeJson(const QString& dir, const QByteArray& text)
{
    const QString path = dir + "/in.json";
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text);
    return path;
}

}  // namespace

TEST(Kcc, SetGetRemoveAcrossInvocations)
{
    QTemporaryDir home;
    EXPECT_EQ(kcc(home.path(), {"set", "app/theme", "dark"}).code, 0);
    KccRun r = kcc(home.path(), {"get", "app/theme"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, QString("dark\n"));
    EXPECT_EQ(kcc(home.path(), {"-s", "ui", "--scope", "1", "set", "k", "in knc_ui"}).code, 0);
    EXPECT_EQ(kcc(home.path(), {"-s", "ui", "--scope", "1", "get", "k"}).out,
              QString("in knc_ui\n"));
    EXPECT_EQ(kcc(home.path(), {"-s", "knc_ui", "get", "k"}).out, QString("in knc_ui\n"));
    EXPECT_EQ(kcc(home.path(), {"rm", "app/theme"}).code, 0);
    r = kcc(home.path(), {"get", "app/theme"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("no value"));
}

TEST(Kcc, PutWaitsForTheCallback)
{
    QTemporaryDir home;
    EXPECT_EQ(kcc(home.path(), {"put", "now", "1"}).code, 0);
    EXPECT_EQ(kcc(home.path(), {"get", "now"}).out, QString("1\n"));
    EXPECT_EQ(kcc(home.path(), {"put", "--remove", "now"}).code, 0);
    EXPECT_EQ(kcc(home.path(), {"get", "now"}).code, 1);
    const KccRun r = kcc(home.path(), {"batch-get", "--json", "now", "missing"});
    EXPECT_EQ(r.code, 1);
}

TEST(Kcc, ImportThenExportGivesTheSameData)
{
    QTemporaryDir home;
    const QString file = writeJson(home.path(), R"({"a": "1", "b": 2, "c": true, "ünï": "✓"})");
    ASSERT_EQ(kcc(home.path(), {"import", "-s", "cfg", file}).code, 0);
    KccRun r = kcc(home.path(), {"export", "-s", "cfg"});
    ASSERT_EQ(r.code, 0) << qPrintable(r.err);
    const QJsonObject exported = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(exported.value("a").toString(), QString("1"));
    EXPECT_EQ(exported.value("b").toString(), QString("2"));
    EXPECT_EQ(exported.value("c").toString(), QString("true"));
    EXPECT_EQ(exported.value("ünï").toString(), QString("✓"));

    r = kcc(home.path(), {"export"});
    QTemporaryDir other;
    ASSERT_EQ(
        kcc(other.path(), {"import", "--multi", writeJson(other.path(), r.out.toUtf8())}).code, 0);
    const KccRun again = kcc(other.path(), {"export", "-s", "cfg"});
    EXPECT_EQ(QJsonDocument::fromJson(again.out.toUtf8()).object(), exported);
}

TEST(Kcc, BadJsonLeavesTheDatabaseUntouched)
{
    QTemporaryDir home;
    ASSERT_EQ(kcc(home.path(), {"set", "keep", "me"}).code, 0);
    for (const QByteArray& bad : {QByteArray("{not json"), QByteArray("[1,2]"),
                                  QByteArray(R"({"keep": "x", "nested": {"a": 1}})")}) {
        const KccRun r = kcc(home.path(), {"import", "--empty-first", writeJson(home.path(), bad)});
        EXPECT_EQ(r.code, 5) << bad.constData();
        EXPECT_TRUE(r.err.contains("nothing was written")) << qPrintable(r.err);
    }
    EXPECT_EQ(kcc(home.path(), {"get", "keep"}).out, QString("me\n"));
}

TEST(Kcc, StatusOfAFreshAndAUsedSandbox)
{
    QTemporaryDir home;
    KccRun r = kcc(home.path(), {"status", "--json"});
    ASSERT_EQ(r.code, 0) << qPrintable(r.err);
    QJsonObject j = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(j["location_type"].toString(), QString("priority"));
    EXPECT_FALSE(j["other_processes_running"].toBool());
    EXPECT_EQ(j["lockfile_mode"].toInt(), 0);
    kcc(home.path(), {"set", "a", "1"});
    kcc(home.path(), {"-s", "two", "set", "b", "2"});
    r = kcc(home.path(), {"status", "--json"});
    j = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_GE(j["sub_databases"].toObject()["maintable"].toInt(), 1);
    EXPECT_EQ(j["sub_databases"].toObject()["two"].toInt(), 1);
    EXPECT_GE(j["backups"].toArray().size(), 1);
    EXPECT_FALSE(j["last_backup"].toString().isEmpty());
    r = kcc(home.path(), {"status"});
    EXPECT_TRUE(r.out.contains("lock-file mode  0"));
    EXPECT_EQ(kcc(home.path(), {"check"}).code, 0);
}

TEST(Kcc, ExitCodesAndMessages)
{
    QTemporaryDir home;
    KccRun r = kcc(home.path(), {"frobnicate"});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains("unknown command"));
    r = kcc(home.path(), {"get"});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains("usage: kcc get KEY"));
    r = kcc(home.path(), {"--bogus", "get", "x"});
    EXPECT_EQ(r.code, 2);
    r = kcc(home.path(), {"--plugin", home.path() + "/nowhere.so", "get", "x"});
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(r.err.contains("plug-in not found"));
    r = kcc(QString(), {"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.contains("usage: kcc"));
    EXPECT_EQ(kcc(QString(), {}).code, 2);
}

TEST(Kcc, StressWithTwoProcessesLosesNothing)
{
    QTemporaryDir home;
    const KccRun r =
        kcc(home.path(), {"stress", "--procs", "2", "--threads", "2", "--seconds", "3", "--json"});
    ASSERT_EQ(r.code, 0) << qPrintable(r.out + r.err);
    const QJsonObject j = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(j["missing"].toInt(), 0);
    EXPECT_EQ(j["failed_processes"].toInt(), 0);
    EXPECT_GT(j["checked"].toInt(), 0);
    EXPECT_GT(j["cached_read"].toObject()["ops"].toDouble(), 0);
    EXPECT_EQ(kcc(home.path(), {"check"}).code, 0);
}
