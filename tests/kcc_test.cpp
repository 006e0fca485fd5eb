// The kcc command as a user and a script meet it, each run in a sandbox
// (--home) of its own.
#include "kcctestsupport.h"

#include <gtest/gtest.h>
#include <mdbx.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <random>

using namespace kcctest;

namespace {

struct KccRun {
    int code = -1;
    QByteArray out;
    QString err;
};

QString kccPath() { return binDir() + "/kcc"; }

KccRun run(const QString& program, const QStringList& args, const QByteArray& input = {},
           const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForStarted();
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            QString::fromUtf8(p.readAllStandardError())};
}

KccRun kcc(const QString& home, const QStringList& args, const QByteArray& input = {})
{
    return run(kccPath(), home.isEmpty() ? args : QStringList{"--home", home} + args, input);
}

// A database written with libmdbx alone, as another tool might leave it:
// `tables` of name to key/value pairs, any bytes.
using RawTables = QMap<QByteArray, QMap<QByteArray, QByteArray>>;

bool writeRaw(const QString& folder, const RawTables& tables)
{
    QDir().mkpath(folder);
    MDBX_env* env = nullptr;
    if (mdbx_env_create(&env) != MDBX_SUCCESS)
        return false;
    mdbx_env_set_option(env, MDBX_opt_max_db, 1000);
    mdbx_env_set_option(env, MDBX_opt_max_readers, 256);
    mdbx_env_set_geometry(env, -1, -1, 64 << 20, -1, -1, -1);
    bool ok = mdbx_env_open(env, QFile::encodeName(folder).constData(), MDBX_ACCEDE, 0640) ==
              MDBX_SUCCESS;
    MDBX_txn* txn = nullptr;
    ok = ok && mdbx_txn_begin(env, nullptr, MDBX_TXN_READWRITE, &txn) == MDBX_SUCCESS;
    for (auto t = tables.constBegin(); ok && t != tables.constEnd(); ++t) {
        MDBX_dbi dbi;
        MDBX_val name{const_cast<char*>(t.key().constData()), size_t(t.key().size())};
        ok = mdbx_dbi_open2(txn, &name, MDBX_CREATE, &dbi) == MDBX_SUCCESS;
        for (auto it = t.value().constBegin(); ok && it != t.value().constEnd(); ++it) {
            MDBX_val k{const_cast<char*>(it.key().constData()), size_t(it.key().size())};
            MDBX_val v{const_cast<char*>(it.value().constData()), size_t(it.value().size())};
            ok = mdbx_put(txn, dbi, &k, &v, MDBX_UPSERT) == MDBX_SUCCESS;
        }
    }
    ok = ok && mdbx_txn_commit(txn) == MDBX_SUCCESS;
    mdbx_env_close(env);
    return ok;
}

// The folder layout of `kcc --home DIR` is the test sandbox's.
struct Home {
    Sandbox box;
    QString path() const { return box.root(); }
};

QString modeOf(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return "missing";
    return QString::number(st.st_mode & 07777, 8);
}

}  // namespace

// Exit codes and output of every command, on success and on each kind of
// failure, run in order on one home (later rows see what earlier rows did).
TEST(Kcc, ExitCodesAndOutput)
{
    Home h;
    const QString bigKey(3000, 'k');
    struct Case {
        QStringList args;
        int code;
        QByteArray out;      // exact standard output, unless `contains`
        QString err = {};    // a text standard error holds
        QByteArray in = {};  // standard input
        bool contains = false;
    };
    const QList<Case> cases{
        {{"set", "app/theme", "dark"}, 0, ""},
        {{"get", "app/theme"}, 0, "dark\n"},
        {{"get", "--json", "app/theme"}, 0, "{\"app/theme\":\"dark\"}\n"},
        {{"get", "-z", "app/theme"}, 0, QByteArray("dark\0", 5)},
        {{"get", "--json", "-z", "app/theme"}, 2, "", "exclude each other"},
        {{"set", "volume", "-5"}, 0, ""},
        {{"get", "volume"}, 0, "-5\n"},
        {{"set", "flag", "--", "--json"}, 0, ""},
        {{"get", "flag"}, 0, "--json\n"},
        {{"set", "dash", "--", "-"}, 0, ""},
        {{"get", "dash"}, 0, "-\n"},
        {{"set", "empty", ""}, 0, ""},
        {{"get", "empty"}, 0, "\n"},
        {{"set", "long", "-"}, 0, "", "", QByteArray("line 1\nline\t2\0end\n", 18)},
        {{"get", "--json", "long"}, 0, "{\"long\":\"line 1\\nline\\t2\\u0000end\\n\"}\n"},
        {{"get", "-z", "long"}, 3, "", "NUL byte"},
        {{"set", "bad", "--stdin"}, 5, "", "not UTF-8", "\xff\xfe"},
        {{"get", "bad"}, 1, "", "no value"},
        {{"-s", "ui", "--scope", "1", "set", "k", "in knc_ui"}, 0, ""},
        {{"-s", "knc_ui", "get", "k"}, 0, "in knc_ui\n"},
        {{"get", "-s", "ui", "--scope", "1", "k"}, 0, "in knc_ui\n"},
        {{"get", "--scope", "2", "-s", "ui", "k"}, 2, "", "from 0 to 1"},
        {{"get", "--scope", "1", "k"}, 2, "", "needs -s NAME"},
        {{"get", "-s", "", "k"}, 2, "", "not an empty text"},
        {{"get", ""}, 2, "", "is empty"},
        {{"get"}, 2, "", "usage: kcc get KEY"},
        {{"get", "a", "b"}, 2, "", "too many arguments"},
        {{"set", "k"}, 2, "", "usage: kcc set KEY VALUE"},
        {{"set", "k", "-v"}, 2, "", "usage: kcc set"},
        {{"get", "--all", "k"}, 2, "", "does not apply to kcc get"},
        {{"frobnicate"}, 2, "", "unknown command"},
        {{"--bogus", "get", "x"}, 2, "", "unknown option --bogus"},
        {{"get", "missing"}, 1, "", "no value for \"missing\" in \"maintable\""},
        {{"set", bigKey, "v"}, 3, "", "holds keys of at most"},
        {{"rm", "app/theme"}, 0, ""},
        {{"get", "app/theme"}, 1, ""},
        {{"put", "now", "-1"}, 0, ""},
        {{"get", "now"}, 0, "-1\n"},
        {{"put", "--remove", "now"}, 0, ""},
        {{"get", "now"}, 1, ""},
        {{"put", "--remove", "now", "x"}, 2, "", "too many"},
        {{"batch-get", "volume", "dash"}, 0, "volume\t-5\ndash\t-\n"},
        {{"batch-get", "volume", "missing"}, 1, "volume\t-5\n", "no value for \"missing\""},
        {{"batch-get", "--json", "volume", "missing"}, 1, "{\"volume\":\"-5\",\"missing\":null}\n"},
        {{"batch-get", "--all-or-nothing", "volume", "missing"}, 1, ""},
        {{"batch-get", "-z", "volume"}, 0, QByteArray("volume\0-5\0", 10)},
        {{"batch-get", "long"}, 0, "long\tline 1\\nline\\t2\\0end\\n\n"},
        {{"list"}, 0, "dash\nempty\nflag\nlong\nvolume\n"},
        {{"list", "--json", "-s", "knc_ui"}, 0, "[\"k\"]\n"},
        {{"list", "-s", "nothing"}, 1, "", "no sub-database"},
        {{"tables"}, 0, "knc_ui\nmaintable\n"},
        {{"tables", "--json"},
         0,
         "[{\"name\":\"knc_ui\",\"keys\":1},{\"name\":\"maintable\",\"keys\":5}]\n"},
        {{"export", "--lines", "-s", "knc_ui"}, 0, "knc_ui\tk\tin knc_ui\n"},
        {{"export", "--lines", "--json-lines"}, 2, "", "exclude each other"},
        {{"export", "-s", "nothing"}, 1, "", "no sub-database"},
        {{"drop", "knc_ui"}, 0, ""},
        {{"tables"}, 0, "maintable\n"},
        {{"import", h.path() + "/nothing.json"}, 5, "", "cannot read"},
        {{"import", "-"}, 5, "", "not JSON", "{not json"},
        {{"import", "-"}, 5, "", "line 2, column 6", "{\"a\": 1,\n\"b\" 2}"},
        {{"import", "-"}, 5, "", "expected [NAME, KEY, VALUE]", "[1,2]"},
        {{"import", "-"}, 5, "", "key \"nested\": not a string", "{\"nested\": {\"a\": 1}}"},
        {{"import", "-"}, 5, "", "lone surrogate", "{\"a\": \"\\ud800\"}"},
        {{"import", "-"}, 5, "", "an empty key", "{\"\": \"x\"}"},
        {{"import", "-"},
         5,
         "",
         "not UTF-8 text",
         "{\"format\": \"kcc-export\", \"version\": 1, \"tables\": [{\"name\": \"t\", "
         "\"entries\": [[{\"base64\": \"/w==\"}, \"v\"]]}]}"},
        {{"import", "-"}, 5, "", "has a key of 3000 bytes", "{\"" + bigKey.toUtf8() + "\": \"v\"}"},
        // What QJsonDocument would silently change: a number, a repeated name.
        {{"import", "-"},
         5,
         "",
         "12345678901234567890 is not held",
         "{\"d\": 12345678901234567890}"},
        {{"import", "-"}, 5, "", "9007199254740993 is not held", "{\"d\": 9007199254740993}"},
        {{"import", "-"}, 5, "", "stored as 0.3", "{\"d\": 0.30000000000000001}"},
        {{"import", "-"}, 5, "", "\"a\" appears twice", "{\"a\": \"1\", \"\\u0061\": \"2\"}"},
        // Escapes JSON does not have, which QJsonDocument would take as the
        // character itself; a raw U+FEFF after an unpaired backslash too.
        {{"import", "-"}, 5, "", "an escape JSON does not have", "{\"a\": \"x\\q\"}"},
        {{"import", "-"}, 5, "", "an escape JSON does not have", "[\"t\", \"k\", \"\\x\"]"},
        {{"import", "-"}, 5, "", "not JSON", "{\"k\": \"a\\\xef\xbb\xbf\"}"},
        {{"import", "-"}, 5, "", "an escape JSON does not have", "{\"k\": \"\\u12\"}"},
        // A name the store cannot hold, found before anything is asked.
        {{"import", "--multi", "-"},
         5,
         "",
         "is longer than the 1980 bytes",
         "{\"" + QByteArray(1990, 'n') + "\": {\"k\": \"v\"}}"},
        // A document that says it is an export is one or is refused.
        {{"import", "-"},
         5,
         "",
         "without its \"tables\" array",
         "{\"format\": \"kcc-export\", \"version\": 1, \"tables\": null}"},
        {{"import", "-"},
         5,
         "",
         "this kcc reads version 1",
         "{\"format\": \"kcc-export\", \"version\": 2}"},
        {{"import", "--multi", "-"}, 5, "", "\"T\" appears twice", "{\"T\": {}, \"T\": {}}"},
        {{"import", "-"},
         5,
         "",
         "\"base64\" appears twice",
         "[\"t\", \"k\", {\"base64\": \"dg==\", \"base64\": \"dw==\"}]\n"},
        {{"import", "-"},
         5,
         "",
         "line 2, column 1 (byte 16): the key \"a\" appears twice",
         "[\"T\", \"a\", \"1\"]\n[\"T\", \"a\", \"2\"]"},
        {{"import", "-"},
         5,
         "",
         "entries[1]: the key \"a\" appears twice",
         "{\"format\": \"kcc-export\", \"version\": 1, \"tables\": [{\"name\": \"t\", "
         "\"entries\": [[\"a\", \"1\"], [\"a\", \"2\"]]}]}"},
        {{"import", "-"},
         5,
         "",
         "the store's own record",
         "{\"z\": \"1\", \"quireoffice/plugins/vantorelsdk/mdbx_open_timestamp\": \"1\"}"},
        {{"import", "--empty-first", "-"},
         5,
         "",
         "nothing was written",
         "{\"keep\": \"x\", \"nested\": {\"a\": 1}}"},
        {{"list"}, 0, "dash\nempty\nflag\nlong\nvolume\n"},  // untouched by the refusals
        {{"import", "-s", "x", "-"},
         2,
         "",
         "names its sub-databases",
         "{\"format\": \"kcc-export\", \"version\": 1, \"tables\": []}"},
        // --multi names its tables too: -s or --scope would be dropped, and
        // --empty-first would empty a table the user did not name.
        {{"import", "--multi", "--empty-first", "-s", "cfg", "-"},
         2,
         "",
         "names its sub-databases",
         "{\"cfg\": {\"k\": \"v\"}}"},
        {{"import", "--multi", "--scope", "1", "-s", "cfg", "-"},
         2,
         "",
         "names its sub-databases",
         "{\"cfg\": {}}"},
        {{"import", "-s", "cfg", "-"}, 0, "", "", "{\"a\": \"1\", \"n\": 2, \"t\": true}"},
        {{"export", "--json-lines", "-s", "cfg"},
         0,
         "[\"cfg\", \"a\", \"1\"]\n[\"cfg\", \"n\", \"2\"]\n[\"cfg\", \"t\", \"true\"]\n"},
        {{"import", "-s", "cfg", "-"}, 0, "", "", "{\"a\": null, \"b\": \"new\"}"},
        {{"export", "--lines", "-s", "cfg"}, 0, "cfg\tb\tnew\ncfg\tn\t2\ncfg\tt\ttrue\n"},
        {{"import", "--empty-first", "-s", "cfg", "-"}, 0, "", "", "{\"only\": \"one\"}"},
        {{"export", "--lines", "-s", "cfg"}, 0, "cfg\tonly\tone\n"},
        {{"import", "--multi", "-"}, 0, "", "", "{\"m1\": {\"x\": \"1\"}, \"m2\": {}}"},
        {{"tables"}, 0, "cfg\nm1\nm2\nmaintable\n"},
        {{"status"}, 0, "lock-file mode  0 (the lock file's header is flushed", "", "", true},
        {{"status", "--all"}, 2, "", "does not apply"},
        {{"check"}, 0, "sound", "", "", true},
        {{"check", "-v"}, 2, "", "does not apply to kcc check"},
        {{"help", "get"}, 0, "usage: kcc get KEY", "", "", true},
        {{"get", "--help"}, 0, "usage: kcc get KEY", "", "", true},
        {{"help", "nothing"}, 2, "", "unknown command"},
        {{"--help"}, 0, "exit codes:", "", "", true},
        {{"--version"}, 0, "kcc 1.0.0 (libmdbx 0.12.", "", "", true},
        {{"--plugin", h.path() + "/nowhere.so", "get", "x"}, 4, "", "plug-in not found"},
        {{"--plugin", "", "get", "x"}, 2, "", "not an empty text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').left(120).toStdString());
        const KccRun r = kcc(h.path(), c.args, c.in);
        EXPECT_EQ(r.code, c.code) << qPrintable(r.err);
        if (c.contains)
            EXPECT_TRUE(r.out.contains(c.out)) << r.out.constData();
        else
            EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.err.contains(c.err)) << qPrintable(r.err);
    }
    // status counts what a user stored, not the store's probe record.
    const KccRun status = kcc(h.path(), {"status", "--json"});
    EXPECT_TRUE(status.out.endsWith("}\n"));
    const QJsonObject st = QJsonDocument::fromJson(status.out).object();
    EXPECT_EQ(st["location_type"].toString(), QString("preferred folder"));
    EXPECT_TRUE(st["usable"].toBool());
    EXPECT_FALSE(st["other_processes_running"].toBool());
    EXPECT_EQ(st["lockfile_mode"].toInt(), 0);
    EXPECT_EQ(st["sub_databases"].toObject()["maintable"].toInt(), 5);
    EXPECT_EQ(st["sub_databases"].toObject()["m1"].toInt(), 1);
    EXPECT_GE(st["backups"].toArray().size(), 1);
    EXPECT_FALSE(st["last_backup"].toString().isEmpty());
    // Without --home: an empty home and an empty command line are usage errors.
    EXPECT_EQ(kcc(QString(), {"--home", "", "get", "x"}).code, 2);
    EXPECT_EQ(kcc(QString(), {}).code, 2);
    // Invalid UTF-8 never reaches the store (it would turn into U+FFFD and
    // meet another key).
    const KccRun bad =
        run("/bin/sh",
            {"-c", "exec \"$0\" --home \"$1\" set \"$(printf 'x\\377')\" A", kccPath(), h.path()});
    EXPECT_EQ(bad.code, 2);
    EXPECT_TRUE(bad.err.contains("not valid UTF-8")) << qPrintable(bad.err);
}

// Arguments and files are taken byte for byte: a leading U+FEFF is part of
// a key, value or name (Qt 5 drops it as a byte-order mark), and where a
// value is expected, what looks like an option of kcc is the value.
TEST(Kcc, ArgumentsAndBytesAreTakenAsGiven)
{
    Home h;
    const QString bom = QString(QChar(0xFEFF));
    const QString probe = "quireoffice/plugins/vantorelsdk/mdbx_open_timestamp";
    struct Case {
        QStringList args;
        int code;
        QByteArray out;
        QString err = {};
        QByteArray in = {};
    };
    const QList<Case> cases{
        {{"set", "a", "keep"}, 0, ""},
        {{"rm", bom + "a"}, 0, ""},
        {{"get", "a"}, 0, "keep\n"},
        {{"set", bom + "a", bom + "v"}, 0, ""},
        {{"set", "b", bom + bom + "v"}, 0, ""},
        {{"list"},
         0,
         "a\nb\n\xef\xbb\xbf"
         "a\n"},
        // Read back through the plug-in, which decodes the stored bytes.
        {{"batch-get", bom + "a", "b"},
         0,
         "\xef\xbb\xbf"
         "a\t\xef\xbb\xbfv\nb\t\xef\xbb\xbf\xef\xbb\xbfv\n"},
        {{"get", "--json", bom + "a"},
         0,
         "{\"\xef\xbb\xbf"
         "a\":\"\xef\xbb\xbfv\"}\n"},
        {{"-s", "T", "set", "k", "1"}, 0, ""},
        {{"-s", bom + "T", "set", "k", "2"}, 0, ""},
        {{"drop", bom + "T"}, 0, ""},
        {{"tables"}, 0, "T\nmaintable\n"},
        {{"-s", "T", "get", "k"}, 0, "1\n"},
        {{"import", "-s", "f", "-"},
         0,
         "",
         "",
         "\xef\xbb\xbf{\"\xef\xbb\xbf\": \"\xef\xbb\xbfv\", "
         "\"\\ufeffk\": \"\\ufeff\"}"},
        {{"export", "--lines", "-s", "f"},
         0,
         "f\t\xef\xbb\xbf\t\xef\xbb\xbfv\nf\t\xef\xbb\xbfk\t\xef\xbb\xbf\n"},
        // Numbers the store keeps as written.
        {{"import", "-s", "n", "-"},
         0,
         "",
         "",
         "{\"big\": -9007199254740992, \"frac\": -2.50e-3, \"one\": 1.0}"},
        {{"export", "--lines", "-s", "n"},
         0,
         "n\tbig\t-9007199254740992\nn\tfrac\t-0.0025\nn\tone\t1\n"},
        // The value position takes what kcc would read as a request.
        {{"set", "h1", "-h"}, 0, ""},
        {{"set", "h2", "--help"}, 0, ""},
        {{"set", "h3", "--version"}, 0, ""},
        {{"set", "h4", "--help-man"}, 0, ""},
        {{"set", "h5", "--json"}, 0, ""},
        {{"put", "h6", "--help-bash"}, 0, ""},
        {{"batch-get", "h1", "h2", "h3", "h4", "h5", "h6"},
         0,
         "h1\t-h\nh2\t--help\nh3\t--version\nh4\t--help-man\nh5\t--json\nh6\t--help-bash\n"},
        {{"set", "k", "-s"}, 2, "", "needs NAME"},
        // The probe record is the store's own.
        {{"set", probe, "x"}, 2, "", "the store's own record"},
        {{"rm", probe}, 2, "", "the store's own record"},
        {{"put", "--remove", probe}, 2, "", "the store's own record"},
        // maintable stays, emptied of the user's keys.
        {{"drop", "maintable"}, 0, ""},
        {{"list"}, 0, ""},
        {{"tables"}, 0, "T\nf\nmaintable\nn\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const KccRun r = kcc(h.path(), c.args, c.in);
        EXPECT_EQ(r.code, c.code) << qPrintable(r.err);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.err.contains(c.err)) << qPrintable(r.err);
    }
}

// Output that cannot be written is a failure, whatever the command printed.
TEST(Kcc, AWriteErrorOfStandardOutputFails)
{
    if (!QFileInfo::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    Home h;
    ASSERT_EQ(kcc(h.path(), {"set", "a", QString(5000, 'v')}).code, 0);
    const QList<QStringList> commands{{"export"}, {"list"}, {"get", "a"}, {"--help"}};
    for (const QStringList& c : commands) {
        SCOPED_TRACE(c.join(' ').toStdString());
        const KccRun r = run(
            "/bin/sh",
            QStringList{"-c", "exec \"$0\" \"$@\" >/dev/full", kccPath(), "--home", h.path()} + c);
        EXPECT_EQ(r.code, 3);
        EXPECT_TRUE(r.err.contains("cannot write standard output: No space left"))
            << qPrintable(r.err);
    }
}

// With a folder where mdbx.dat should be, no command claims "absent" or
// "done": each says the store has no usable database.
TEST(Kcc, NoUsableDatabaseIsAFailureNotAnAbsence)
{
    Home h;
    // A file where the database root's folders belong: no folder, no database.
    writeFile(h.box.tarselHome() + "/quire", "x");
    const QStringList home{"--home", h.path()};
    const QList<QStringList> commands{
        {"get", "a"}, {"set", "a", "1"}, {"rm", "a"}, {"put", "a", "1"}, {"batch-get", "a"},
        {"list"},     {"tables"},        {"export"},  {"status"},        {"import", "-"}};
    for (const QStringList& c : commands) {
        SCOPED_TRACE(c.join(' ').toStdString());
        const KccRun r = run(kccPath(), home + c, "{\"a\": \"1\"}");
        EXPECT_EQ(r.code, 3);
        EXPECT_TRUE(r.err.contains("no database file")) << qPrintable(r.err);
    }
    const KccRun status = run(kccPath(), home + QStringList{"status", "--json"}, {});
    const QJsonObject j = QJsonDocument::fromJson(status.out).object();
    EXPECT_FALSE(j["usable"].toBool());
    EXPECT_TRUE(status.out.endsWith("}\n"));
    // check promises no new database where none can be made.
    const KccRun check = run(kccPath(), home + QStringList{"check"}, {});
    EXPECT_EQ(check.code, 3);
    EXPECT_TRUE(check.err.contains("quire is not a folder")) << qPrintable(check.err);
    EXPECT_FALSE(check.out.contains("creates a new, empty one")) << check.out.constData();
}

TEST(Kcc, CheckForeseesTheSwitchWhenThePreferredFolderCannotBeMade)
{
    Home h;
    ASSERT_EQ(kcc(h.path(), {"set", "a", "b"}).code, 0);  // the database and its office backup
    const QString parent = QFileInfo(h.box.priorityDb()).path();
    ASSERT_TRUE(QDir(parent).removeRecursively());
    writeFile(parent, "x");  // a file where the preferred folder's parent belongs
    const KccRun check = kcc(h.path(), {"check"});
    EXPECT_EQ(check.code, 0) << qPrintable(check.err);
    EXPECT_TRUE(check.out.contains("it switches to")) << check.out.constData();
    EXPECT_EQ(kcc(h.path(), {"get", "a"}).out, QByteArray("b\n"));
    EXPECT_EQ(kcc(h.path(), {"set", "c", "d"}).code, 0);
}

TEST(Kcc, AFolderWhereTheDataFileBelongsIsReportedThenKeptAside)
{
    Home h;
    QDir().mkpath(h.box.priorityDb() + "/mdbx.dat");
    const KccRun check = kcc(h.path(), {"check"});
    EXPECT_EQ(check.code, 6);
    EXPECT_TRUE(check.out.contains("not a regular file")) << check.out.constData();
    EXPECT_TRUE(check.out.contains(".damaged-<time>")) << check.out.constData();
    EXPECT_FALSE(check.out.contains("restores it from")) << "no backup exists to restore from";
    // The store keeps the damaged files aside and starts beside them.
    EXPECT_EQ(kcc(h.path(), {"set", "a", "1"}).code, 0);
    EXPECT_EQ(kcc(h.path(), {"get", "a"}).out, QByteArray("1\n"));
    const QStringList aside = QDir(QFileInfo(h.box.priorityDb()).path())
                                  .entryList({"vtlkitpriortydb.damaged-*"}, QDir::Dirs);
    ASSERT_EQ(aside.size(), 1);
    const KccRun status = kcc(h.path(), {"status"});
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(status.out.contains("kept aside")) << status.out.constData();
    EXPECT_TRUE(status.out.contains(aside.first().toUtf8())) << status.out.constData();
}

// A damaged newest backup may hold the only copy of the newest value: a
// restore passes it by to the previous generation and keeps it aside as it
// was; later backup cycles and restores run beside the kept folder.
TEST(Kcc, ADamagedBackupIsKeptAsideAndLaterBackupsAndRestoresPassItBy)
{
    Home h;
    const auto cut = [&](const QString& dir) {
        QFile f(dir + "/mdbx.dat");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite) && f.resize(100));
    };
    // Each start below takes a backup at exit: bak~ ends with a, b; bak with a, b, c.
    for (const auto& kv : {QStringList{"a", "1"}, {"b", "B"}, {"c", "NEWEST_ONLY_HERE"}}) {
        h.box.writeSetting("backuptime", 1);
        ASSERT_EQ(kcc(h.path(), QStringList{"set"} + kv).code, 0);
    }
    cut(h.box.priorityDb());
    {
        QFile f(h.box.officeBak() + "/mdbx.dat");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.write(QByteArray(3 * 4096, '\0'));  // zeroed meta pages, values still there
    }
    const QByteArray damaged = fileBytes(h.box.officeBak() + "/mdbx.dat");
    ASSERT_TRUE(damaged.contains("NEWEST_ONLY_HERE"));

    EXPECT_EQ(kcc(h.path(), {"get", "b"}).out, QByteArray("B\n")) << "served from bak~";
    EXPECT_NE(kcc(h.path(), {"get", "c"}).code, 0);
    const QDir root(QFileInfo(h.box.officeBak()).path());
    const auto keptBackups = [&] { return root.entryList({"bak.damaged-*"}, QDir::Dirs); };
    const QStringList aside = keptBackups();
    ASSERT_EQ(aside.size(), 1);
    const QString kept = root.filePath(aside[0]);
    EXPECT_EQ(fileBytes(kept + "/mdbx.dat"), damaged) << "kept for salvage, as it was";
    const KccRun status = kcc(h.path(), {"status"});
    EXPECT_TRUE(status.out.contains(kept.toUtf8())) << status.out.constData();

    // A later cycle writes a new newest backup beside the kept folder and
    // leaves the previous generation as it was (nothing newer to rotate).
    h.box.writeSetting("backuptime", 1);
    ASSERT_EQ(kcc(h.path(), {"set", "d", "D"}).code, 0);
    EXPECT_EQ(rawRead(h.box.officeBak(), "maintable", "d").value_or("?"), QByteArray("D"));
    EXPECT_FALSE(rawRead(h.box.officePrev(), "maintable", "d").has_value());
    EXPECT_EQ(rawRead(h.box.officePrev(), "maintable", "b").value_or("?"), QByteArray("B"));
    // A later restore takes that new backup.
    cut(h.box.priorityDb());
    EXPECT_EQ(kcc(h.path(), {"get", "d"}).out, QByteArray("D\n"));
    EXPECT_EQ(keptBackups(), aside);
    EXPECT_EQ(fileBytes(kept + "/mdbx.dat"), damaged);
}

// export -> import into an empty home -> export gives the same bytes, for
// random names, keys and values with NUL, newlines, tabs, backslashes,
// quotes, emoji and other text; JSON lines read back the same way.
TEST(Kcc, ExportImportRoundTripIsLossless)
{
    std::mt19937 rng(20240611);        // fixed: CI never depends on luck
    const QString bom(QChar(0xFEFF));  // QString("\uFEFF") is empty in Qt 5
    const QStringList pieces{"a",      "Z",    "0",    " ", "\n", "\t", "\r", QString(QChar(0)),
                             "\\",     "\"",   "/",    "é", "ß",  "中", "😀",  "🏳️‍🌈",
                             "\u2028", "\x7f", "\x1b", "-", bom};
    auto text = [&](int maxLen, bool nonEmpty) {
        QString s;
        const int n = int(rng() % unsigned(maxLen)) + (nonEmpty ? 1 : 0);
        for (int i = 0; i < n; ++i)
            s += pieces[int(rng() % unsigned(pieces.size()))];
        return s;
    };
    QJsonArray tables;
    QMap<QString, QMap<QString, QString>> expected;
    // 254 tables, an empty one and maintable: the most one database holds.
    for (int t = 0; t < 254; ++t) {
        QString name = (t % 2 ? QString() : bom) + QStringLiteral("t%1").arg(t) + text(4, false);
        name.remove(QChar(0));
        QJsonArray entries;
        for (int k = 0; k < 1 + int(rng() % 8u); ++k) {
            const QString key = text(12, true), value = text(40, false);
            if (expected[name].contains(key))
                continue;  // a key given twice is refused
            entries.append(QJsonArray{key, value});
            expected[name][key] = value;
        }
        tables.append(QJsonObject{{"name", name}, {"entries", entries}});
    }
    tables.append(QJsonObject{{"name", "empty table"}, {"entries", QJsonArray()}});
    const QByteArray source = QJsonDocument(QJsonObject{
                                                {"format", "kcc-export"},
                                                {"version", 1},
                                                {"tables", tables},
                                            })
                                  .toJson();
    Home a, b, c;
    const KccRun imported = kcc(a.path(), {"import", "-"}, source);
    ASSERT_EQ(imported.code, 0) << qPrintable(imported.err);
    const KccRun first = kcc(a.path(), {"export"});
    ASSERT_EQ(first.code, 0) << qPrintable(first.err);

    // What the export says is what was generated, probe record left out
    // (read with U+FEFF escaped: Qt's parser drops one that starts a string).
    const QJsonObject doc =
        QJsonDocument::fromJson(QByteArray(first.out).replace("\xef\xbb\xbf", "\\ufeff")).object();
    QMap<QString, QMap<QString, QString>> got;
    for (const QJsonValue& t : doc["tables"].toArray()) {
        QMap<QString, QString>& table = got[t["name"].toString()];
        for (const QJsonValue& e : t["entries"].toArray())
            table[e[0].toString()] = e[1].toString();
    }
    EXPECT_EQ(got.size(), expected.size() + 2);  // with the empty table and maintable
    EXPECT_TRUE(got.contains("empty table"));
    EXPECT_TRUE(got.contains("maintable"));
    got.remove("empty table");
    got.remove("maintable");
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(first.out.contains("\"\xef\xbb\xbft0")) << "a name that starts with U+FEFF";
    EXPECT_FALSE(first.out.contains("mdbx_open_timestamp"));

    // One table more than a database holds: refused, nothing written.
    QJsonArray more = tables;
    more.append(QJsonObject{{"name", "one too many"}, {"entries", QJsonArray()}});
    Home full;
    const KccRun refused =
        kcc(full.path(), {"import", "-"},
            QJsonDocument(QJsonObject{{"format", "kcc-export"}, {"version", 1}, {"tables", more}})
                .toJson());
    EXPECT_EQ(refused.code, 3);
    EXPECT_TRUE(refused.err.contains("needs 257 sub-databases")) << qPrintable(refused.err);
    EXPECT_FALSE(QFileInfo::exists(full.box.priorityDb()));

    ASSERT_EQ(kcc(b.path(), {"import", "-"}, first.out).code, 0);
    EXPECT_EQ(kcc(b.path(), {"export"}).out, first.out);
    const KccRun lines = kcc(a.path(), {"export", "--json-lines"});
    ASSERT_EQ(kcc(c.path(), {"import", "-"}, lines.out).code, 0);
    EXPECT_EQ(kcc(c.path(), {"export"}).out, first.out);
    // --lines: one record per line, whatever the data holds.
    const KccRun text_ = kcc(a.path(), {"export", "--lines"});
    int records = 0;
    for (const auto& t : expected)
        records += t.size();
    EXPECT_EQ(text_.out.count('\n'), records);
    EXPECT_FALSE(text_.out.contains('\0'));
    EXPECT_FALSE(text_.out.contains('\r'));
}

// Files written by other tools: bytes that are not UTF-8 export as base64,
// 300 sub-databases all export, an import the store cannot hold fails
// before anything is written, and reads show such bytes as the file holds
// them.
TEST(Kcc, ExportOfForeignFilesAndImportBeyondTheTableLimit)
{
    Home h;
    RawTables raw;
    for (int t = 0; t < 300; ++t)
        raw[QByteArray("table") + QByteArray::number(t)]["k"] = QByteArray::number(t);
    raw["bytes"][QByteArray("\xff\x00k", 3)] = QByteArray("v\xfe", 2);
    ASSERT_TRUE(writeRaw(h.box.priorityDb(), raw));
    const KccRun e = kcc(h.path(), {"export"});
    ASSERT_EQ(e.code, 0) << qPrintable(e.err);
    const QJsonArray tables = QJsonDocument::fromJson(e.out).object()["tables"].toArray();
    EXPECT_EQ(tables.size(), 302);  // 300, "bytes" and maintable
    EXPECT_TRUE(e.out.contains("[{\"base64\":\"/wBr\"}, {\"base64\":\"dv4=\"}]"))
        << e.out.left(300).constData();
    EXPECT_TRUE(kcc(h.path(), {"export", "--lines", "-s", "bytes"}).out ==
                "bytes\t\\xff\\0k\tv\\xfe\n");

    // Everything but the bytes fits text: 300 tables are still too many.
    Home other;
    const QByteArray withoutBytes = QByteArray(e.out).replace(
        "  {\"name\": \"bytes\", \"entries\": [\n    [{\"base64\":\"/wBr\"}, "
        "{\"base64\":\"dv4=\"}]]},\n",
        "");
    ASSERT_NE(withoutBytes, e.out);
    const KccRun tooMany = kcc(other.path(), {"import", "-"}, withoutBytes);
    EXPECT_EQ(tooMany.code, 3);
    EXPECT_TRUE(tooMany.err.contains("needs 301 sub-databases with maintable"))
        << qPrintable(tooMany.err);
    EXPECT_EQ(kcc(other.path(), {"tables"}).out, "maintable\n");
    const KccRun bytes = kcc(other.path(), {"import", "-"}, e.out);
    EXPECT_EQ(bytes.code, 5);
    EXPECT_TRUE(bytes.err.contains("not UTF-8 text")) << qPrintable(bytes.err);

    Home odd;
    RawTables values;
    values["maintable"]["odd"] = QByteArray("\xff\x41", 2);
    values["maintable"]["real"] = QByteArray("\xef\xbf\xbd", 3);  // a U+FFFD of its own
    ASSERT_TRUE(writeRaw(odd.box.priorityDb(), values));
    // Reads show the file's bytes, not the store's decoding of them.
    EXPECT_EQ(kcc(odd.path(), {"get", "odd"}).out, QByteArray("\xff\x41\n", 3));
    EXPECT_EQ(kcc(odd.path(), {"get", "--json", "odd"}).out, "{\"odd\":{\"base64\":\"/0E=\"}}\n");
    EXPECT_EQ(kcc(odd.path(), {"get", "real"}).out, "\xef\xbf\xbd\n");
    EXPECT_EQ(kcc(odd.path(), {"batch-get", "odd", "real"}).out,
              "odd\t\\xffA\nreal\t\xef\xbf\xbd\n");
}

// Damage found before anything opens the file, with what the next start
// will do; the next start restores; then the check is clean.
TEST(Kcc, CheckReportsDamageAndWhatTheNextStartDoes)
{
    Home h;
    ASSERT_EQ(kcc(h.path(), {"put", "kept", "yes"}).code, 0);  // its exit took the first backup
    ASSERT_TRUE(QFileInfo(h.box.officeBak() + "/mdbx.dat").isFile());
    {
        QFile f(h.box.priorityDb() + "/mdbx.dat");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.write(QByteArray(3 * 4096, '\x5a'));  // the meta pages
    }
    KccRun r = kcc(h.path(), {"check"});
    EXPECT_EQ(r.code, 6);
    EXPECT_TRUE(r.out.contains("DAMAGED (mdbx_chk exit")) << r.out.constData();
    EXPECT_TRUE(r.out.contains("restores it from " + h.box.officeBak().toUtf8()))
        << r.out.constData();
    r = kcc(h.path(), {"check", "--json"});
    EXPECT_EQ(QJsonDocument::fromJson(r.out).object()["damaged"].toBool(), true);
    EXPECT_TRUE(r.out.endsWith("}\n"));
    r = kcc(h.path(), {"get", "kept"});
    EXPECT_EQ(r.code, 0) << qPrintable(r.err);
    EXPECT_EQ(r.out, "yes\n");
    r = kcc(h.path(), {"check", "--all"});
    EXPECT_EQ(r.code, 0) << r.out.constData();
    EXPECT_TRUE(r.out.contains("it opens")) << r.out.constData();

    // With no backup, no restore is promised.
    QFile::remove(h.box.officeBak() + "/mdbx.dat");
    QFile::remove(h.box.officeBak() + "/mdbx.lck");
    {
        QFile f(h.box.priorityDb() + "/mdbx.dat");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.write(QByteArray(3 * 4096, '\x5a'));
    }
    r = kcc(h.path(), {"check"});
    EXPECT_EQ(r.code, 6);
    EXPECT_TRUE(r.out.contains("restores from no backup")) << r.out.constData();
    EXPECT_FALSE(r.out.contains("restores it from")) << r.out.constData();
}

// The recorded location lost its file: the check's forecast is what the
// next start then does (the preferred folder as it is when no copy is as
// new, else filled from the first copy that passes).
TEST(Kcc, CheckForeseesWhereAStartGoesWhenTheRecordedLocationLostItsFile)
{
    const struct {
        const char* name;
        bool preferredNewer;  // else the preferred folder is gone, bak~ holds the data
        const char* says;
        const char* value;
    } cases[] = {
        {"the preferred folder is newer than its backup", true, "(preferred folder) as it is",
         "new\n"},
        {"only the previous generation is left", false, "it fills it from ", "old\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        ASSERT_EQ(kcc(h.path(), {"set", "a", "old"}).code, 0);
        if (c.preferredNewer) {
            QDir().mkpath(h.box.priorityDb() + "/bak");
            ASSERT_TRUE(QFile::copy(h.box.priorityDb() + "/mdbx.dat",
                                    h.box.priorityDb() + "/bak/mdbx.dat"));
            ASSERT_EQ(kcc(h.path(), {"set", "a", "new"}).code, 0);
            QDir(h.box.officeBak()).removeRecursively();
            QDir(h.box.officePrev()).removeRecursively();
        } else {
            QDir().mkpath(h.box.officePrev());
            ASSERT_TRUE(
                QFile::rename(h.box.officeBak() + "/mdbx.dat", h.box.officePrev() + "/mdbx.dat"));
            QDir(h.box.priorityDb()).removeRecursively();
        }
        h.box.writeSetting("db_path_type", 1);
        const KccRun check = kcc(h.path(), {"check"});
        EXPECT_EQ(check.code, 0) << qPrintable(check.err);
        EXPECT_TRUE(check.out.contains("it uses the preferred folder")) << check.out.constData();
        EXPECT_TRUE(check.out.contains(c.says)) << check.out.constData();
        if (!c.preferredNewer) {
            EXPECT_TRUE(check.out.contains(h.box.officePrev().toUtf8())) << check.out.constData();
        }
        EXPECT_FALSE(check.out.contains("moves back")) << check.out.constData();
        EXPECT_EQ(kcc(h.path(), {"get", "a"}).out, QByteArray(c.value));
        EXPECT_EQ(h.box.readSetting("db_path_type").toInt(), 0);
    }
}

// A move back replaces the preferred folder's file with the recorded
// location's copy: the forecast judges that copy, not the damaged file it
// replaces.
TEST(Kcc, CheckJudgesTheCopyAMoveBackBringsNotTheFileItReplaces)
{
    Home h;
    ASSERT_EQ(kcc(h.path(), {"set", "a", "current"}).code, 0);
    QDir(h.box.officeBak()).removeRecursively();
    QDir().mkpath(h.box.officeBak());
    ASSERT_TRUE(QFile::copy(h.box.priorityDb() + "/mdbx.dat", h.box.officeBak() + "/mdbx.dat"));
    {
        QFile f(h.box.priorityDb() + "/mdbx.dat");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const qint64 size = f.size();
        f.seek(3 * 4096);
        f.write(QByteArray(int(size - 3 * 4096), '\xa5'));  // every page after the meta pages
    }
    h.box.writeSetting("db_path_type", 1);
    const KccRun check = kcc(h.path(), {"check"});
    EXPECT_EQ(check.code, 0) << qPrintable(check.err);
    EXPECT_TRUE(check.out.contains("it moves back")) << check.out.constData();
    EXPECT_TRUE(check.out.contains("it opens " + h.box.priorityDb().toUtf8()))
        << check.out.constData();
    EXPECT_FALSE(check.out.contains("restores")) << check.out.constData();
    EXPECT_EQ(kcc(h.path(), {"get", "a"}).out, QByteArray("current\n"));
    EXPECT_EQ(h.box.readSetting("db_path_type").toInt(), 0);
}

KCC_CHILD(holdwrite)
{
    MDBX_env* env = nullptr;
    MDBX_txn* txn = nullptr;
    if (mdbx_env_create(&env) != MDBX_SUCCESS ||
        mdbx_env_set_option(env, MDBX_opt_max_db, 256) != MDBX_SUCCESS ||
        mdbx_env_open(env, QFile::encodeName(args.value(0)).constData(), MDBX_ACCEDE, 0640) !=
            MDBX_SUCCESS ||
        mdbx_txn_begin(env, nullptr, MDBX_TXN_READWRITE, &txn) != MDBX_SUCCESS)
        return 2;
    signalReady();
    waitForParent();
    mdbx_txn_abort(txn);
    mdbx_env_close(env);
    return 0;
}

// A queued write that the close cannot get into the file is a failure.
TEST(Kcc, SetFailsWhenTheCloseCannotWrite)
{
    Home h;
    ASSERT_EQ(kcc(h.path(), {"set", "old", "1"}).code, 0);
    // A probe record younger than 30 s (and older than 0 s) spares the next
    // start its probe write, so only the close meets the held lock.
    QThread::msleep(1100);
    BackgroundChild holder(h.box, "holdwrite", {h.box.priorityDb()});
    ASSERT_TRUE(holder.waitReady());
    KccRun r = kcc(h.path(), {"set", "k", "v"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.err.contains("was not written")) << qPrintable(r.err);
    // A key the file still holds unchanged: the close, not another writer.
    r = kcc(h.path(), {"set", "old", "2"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.err.contains("still holds its earlier value")) << qPrintable(r.err);
    EXPECT_FALSE(r.err.contains("may have written")) << qPrintable(r.err);
    EXPECT_EQ(holder.finish(), 0);
    EXPECT_EQ(kcc(h.path(), {"get", "k"}).code, 1);
    EXPECT_EQ(kcc(h.path(), {"get", "old"}).out, "1\n");
}

// Past the file size limit a write is a failure kcc reports, not a signal
// that ends it without a word; the file stays sound and unchanged.
TEST(Kcc, AWritePastTheFileSizeLimitFailsWithAMessage)
{
    Home h;
    ASSERT_EQ(kcc(h.path(), {"set", "a", "1"}).code, 0);
    const KccRun r = run("/bin/sh",
                         {"-c", "ulimit -f 1000; exec \"$0\" \"$@\"", kccPath(), "--home", h.path(),
                          "set", "big", "-"},
                         QByteArray(1500000, 'y'));
    EXPECT_EQ(r.code, 3) << qPrintable(r.err);
    EXPECT_FALSE(r.err.isEmpty());
    EXPECT_EQ(kcc(h.path(), {"get", "big"}).code, 1);
    EXPECT_EQ(kcc(h.path(), {"get", "a"}).out, "1\n");
    EXPECT_TRUE(mdbxCheck(h.box.priorityDb()));
}

namespace {
// A tmpfs of `size` ("size=3m") at `folder` (created first), or the one there
// remounted with `flags`; false where mounting is not allowed.
bool mountTmpfs(const QString& folder, const char* size, unsigned long flags = 0)
{
    QDir().mkpath(folder);
    return ::mount("kcctest", QFile::encodeName(folder).constData(), "tmpfs", flags, size) == 0;
}
void unmount(const QString& folder)
{
    ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
}
}  // namespace

// Everything on one small file system that fills up: each write fails
// with a message (reading the file back included, whose lock file cannot
// be allocated), nothing is lost, and once there is room again all is
// there.
TEST(Kcc, AFullDiskUnderEverythingFailsWithAMessage)
{
    Home h;
    const QString mountPoint = h.box.root() + "/small";
    if (!mountTmpfs(mountPoint, "size=3m"))
        GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
    const QString home = mountPoint + "/home";
    ASSERT_EQ(kcc(home, {"set", "a", "1"}).code, 0);
    ASSERT_EQ(kcc(home, {"set", "b", "2"}).code, 0);
    {
        QFile filler(mountPoint + "/filler");
        filler.open(QIODevice::WriteOnly);
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    const KccRun full = kcc(home, {"set", "c", "3"});
    QFile::remove(mountPoint + "/filler");
    const KccRun a = kcc(home, {"get", "a"});
    const KccRun b = kcc(home, {"get", "b"});
    unmount(mountPoint);
    EXPECT_EQ(full.code, 3) << "not a signal: " << qPrintable(full.err);
    EXPECT_FALSE(full.err.isEmpty());
    EXPECT_EQ(a.out, "1\n") << qPrintable(a.err);
    EXPECT_EQ(b.out, "2\n") << qPrintable(b.err);
}

// A location the store cannot use (a read-only file system: the write
// probe fails and the store opens no database) is reported as such by
// status, as every read and write fails there; it used to say "usable".
TEST(Kcc, StatusOfALocationTheStoreCannotUseSaysSo)
{
    Home h;
    const QString mountPoint = h.box.root() + "/ro";
    if (!mountTmpfs(mountPoint, "size=8m"))
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    const QString home = mountPoint + "/home";
    ASSERT_EQ(kcc(home, {"set", "a", "1"}).code, 0);
    ASSERT_TRUE(mountTmpfs(mountPoint, "size=8m", MS_REMOUNT | MS_RDONLY));
    const KccRun get = kcc(home, {"get", "a"});
    const KccRun set = kcc(home, {"set", "a", "2"});
    const KccRun status = kcc(home, {"status"});
    const KccRun json = kcc(home, {"status", "--json"});
    unmount(mountPoint);
    EXPECT_EQ(get.code, 3) << qPrintable(get.err);
    EXPECT_EQ(set.code, 3) << qPrintable(set.err);
    EXPECT_EQ(status.code, 3) << status.out.constData();
    EXPECT_TRUE(status.out.contains("database        NOT USABLE: the store opened no database"))
        << status.out.constData();
    const QJsonObject j = QJsonDocument::fromJson(json.out).object();
    EXPECT_FALSE(j["usable"].toBool()) << json.out.constData();
    EXPECT_TRUE(j["sub_databases"].toObject().contains("maintable")) << "the file is still read";
}

// A start that switched away from a read-only preferred folder while the
// settings cannot record the switch reads where it went and takes no write
// (the next start opens the preferred folder again): status says so.
TEST(Kcc, StatusOfARunThatTakesNoWriteSaysSo)
{
    Home h;
    const QString tarsel = h.path() + "/tarsel";
    if (!mountTmpfs(tarsel, "size=4m"))
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    ASSERT_EQ(kcc(h.path(), {"set", "a", "1"}).code, 0);
    ASSERT_TRUE(mountTmpfs(tarsel, "size=4m", MS_REMOUNT | MS_RDONLY));
    const QString lock = h.path() + "/config/Tarsel/Office.conf.lock";
    ASSERT_TRUE(QDir().mkpath(lock));  // the settings cannot be written
    const KccRun set = kcc(h.path(), {"set", "b", "2"});
    const KccRun get = kcc(h.path(), {"get", "a"});
    const KccRun status = kcc(h.path(), {"status", "--json"});
    QDir().rmdir(lock);
    unmount(tarsel);
    EXPECT_EQ(set.code, 3) << "the run refuses writes: " << qPrintable(set.err);
    EXPECT_EQ(get.out, "1\n") << qPrintable(get.err);
    const QJsonObject j = QJsonDocument::fromJson(status.out).object();
    EXPECT_FALSE(j["usable"].toBool()) << status.out.constData();
    EXPECT_TRUE(j["problem"].toString().contains("takes no write")) << status.out.constData();
    EXPECT_EQ(status.code, 3) << status.out.constData();
}

// The recorded location (the office backup) has no file and the settings
// cannot be written: the start opens the preferred folder, which the next
// start opens too, and takes writes. The close's backup then gives the
// recorded location a file; status still goes by what the start found.
TEST(Kcc, StatusOfARunThatTakesWritesWhileTheSettingsAreLockedSaysUsable)
{
    Home h;
    ASSERT_EQ(kcc(h.path(), {"set", "a", "1"}).code, 0);
    const QString lock = h.path() + "/config/Tarsel/Office.conf.lock";
    auto prepare = [&] {
        QDir().rmdir(lock);
        QDir(h.box.officeBak()).removeRecursively();
        QDir(h.box.officePrev()).removeRecursively();
        h.box.writeSetting("db_path_type", 1);
        h.box.writeSetting("backuptime", 1);  // a backup is due
        ASSERT_TRUE(QDir().mkpath(lock));     // the settings cannot be written
    };
    prepare();
    const KccRun status = kcc(h.path(), {"status", "--json"});
    prepare();
    const KccRun set = kcc(h.path(), {"set", "b", "2"});
    QDir().rmdir(lock);
    EXPECT_EQ(set.code, 0) << qPrintable(set.err);
    EXPECT_EQ(kcc(h.path(), {"get", "b"}).out, "2\n");
    const QJsonObject j = QJsonDocument::fromJson(status.out).object();
    EXPECT_TRUE(j["usable"].toBool()) << status.out.constData();
    EXPECT_EQ(status.code, 0) << status.out.constData();
}

// The settings decide the next start's location: private whatever the umask.
TEST(Kcc, SettingsArePrivateUnderAnyUmask)
{
    QTemporaryDir tmp;
    const QString home = tmp.path() + "/home";  // kcc and the store create every folder
    const mode_t old = ::umask(0);
    const KccRun r = kcc(home, {"set", "a", "1"});  // the store writes its settings
    ::umask(old);
    ASSERT_EQ(r.code, 0) << qPrintable(r.err);
    const QString file = home + "/config/Tarsel/Office.conf";
    EXPECT_EQ(modeOf(QFileInfo(file).absolutePath()), "700");
    EXPECT_EQ(modeOf(file), "600");
    // What an earlier version left open is narrowed at the next write.
    QFile::setPermissions(QFileInfo(file).absolutePath(), QFileDevice::Permissions(0x7755));
    QFile::setPermissions(file, QFileDevice::Permissions(0x6644));
    ASSERT_EQ(modeOf(file), "644");
    ASSERT_EQ(kcc(home, {"set", "b", "2"}).code, 0);
    EXPECT_EQ(modeOf(QFileInfo(file).absolutePath()), "700");
    EXPECT_EQ(modeOf(file), "600");
    // No folder lets anyone else in.
    EXPECT_EQ(modeOf(home), "700");
    QDirIterator it(home, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString d = it.next();
        EXPECT_EQ(modeOf(d), "700") << qPrintable(d);
    }
}

// Changes any process makes, seen by polling.
TEST(Kcc, WatchPrintsChangesOfOtherProcesses)
{
    Home h;
    ASSERT_EQ(kcc(h.path(), {"set", "w", "0"}).code, 0);
    QProcess watch;
    watch.start(kccPath(), {"--home", h.path(), "watch", "--count", "3", "--interval", "20"});
    QElapsedTimer t;
    t.start();
    QString err;
    while (!err.contains("watching") && t.elapsed() < 20000) {
        watch.waitForReadyRead(50);
        err += QString::fromUtf8(watch.readAllStandardError());
    }
    ASSERT_TRUE(err.contains("watching")) << qPrintable(err);
    // Each change once the watch printed the one before: the watch compares
    // what it sees between polls, and two changes inside one poll would be one.
    QByteArray seen;
    const auto printed = [&](const QByteArray& line) {
        QElapsedTimer waited;
        waited.start();
        while (!seen.contains(line) && waited.elapsed() < 20000) {
            watch.waitForReadyRead(50);
            seen += watch.readAllStandardOutput();
        }
        return seen.contains(line);
    };
    EXPECT_EQ(kcc(h.path(), {"set", "w", "line\nbreak"}).code, 0);
    EXPECT_TRUE(printed("set\tmaintable\tw\tline\\nbreak\n")) << seen.constData();
    EXPECT_EQ(kcc(h.path(), {"-s", "other", "set", "x", "1"}).code, 0);
    EXPECT_TRUE(printed("set\tother\tx\t1\n")) << seen.constData();
    EXPECT_EQ(kcc(h.path(), {"rm", "w"}).code, 0);
    ASSERT_TRUE(watch.waitForFinished(20000));
    EXPECT_EQ(watch.exitCode(), 0);
    seen += watch.readAllStandardOutput();
    EXPECT_EQ(seen, "set\tmaintable\tw\tline\\nbreak\nset\tother\tx\t1\nrm\tmaintable\tw\n");

    // One key, as JSON lines; SIGTERM ends it with 0.
    QProcess one;
    one.start(kccPath(), {"--home", h.path(), "watch", "--json", "--interval", "20", "k"});
    err.clear();
    t.restart();
    while (!err.contains("watching") && t.elapsed() < 20000) {
        one.waitForReadyRead(50);
        err += QString::fromUtf8(one.readAllStandardError());
    }
    EXPECT_EQ(kcc(h.path(), {"set", "unwatched", "1"}).code, 0);
    EXPECT_EQ(kcc(h.path(), {"set", "k", "2"}).code, 0);
    QByteArray out;
    t.restart();
    while (!out.contains('\n') && t.elapsed() < 20000) {
        one.waitForReadyRead(50);
        out += one.readAllStandardOutput();
    }
    one.terminate();
    ASSERT_TRUE(one.waitForFinished(10000));
    EXPECT_EQ(one.exitCode(), 0);
    EXPECT_EQ(out + one.readAllStandardOutput(),
              "{\"op\":\"set\",\"table\":\"maintable\",\"key\":\"k\",\"value\":\"2\"}\n");
}

TEST(Kcc, StressLosesNothingAndShowsWhatItMeasured)
{
    Home h;
    // The workers then skip their start's probe write (a young probe
    // record), whose clash with another writer is the store's own issue.
    ASSERT_EQ(kcc(h.path(), {"set", "warm", "1"}).code, 0);
    QThread::msleep(1100);
    const KccRun r =
        kcc(h.path(), {"stress", "--procs", "2", "--threads", "2", "--seconds", "2", "--json"});
    ASSERT_EQ(r.code, 0) << qPrintable(r.out + r.err);
    const QJsonObject j = QJsonDocument::fromJson(r.out).object();
    EXPECT_EQ(j["missing"].toInt(), 0);
    EXPECT_EQ(j["failed_processes"].toInt(), 0);
    EXPECT_EQ(j["unopened_processes"].toInt(), 0);
    EXPECT_GT(j["checked"].toInt(), 0);
    EXPECT_GT(j["write_through"].toObject()["ops"].toDouble(), 0);
    EXPECT_GT(j["write_through"].toObject()["p50_us"].toDouble(),
              j["flush_write"].toObject()["p50_us"].toDouble());
    EXPECT_TRUE(j.contains("refused"));
    EXPECT_EQ(kcc(h.path(), {"check"}).code, 0);
}

TEST(Kcc, StressFailsWhenAWorkerHasNoDatabase)
{
    Home h;
    writeFile(h.box.tarselHome() + "/quire", "x");
    const KccRun r = kcc(h.path(), {"stress", "--procs", "1", "--threads", "1", "--seconds", "1"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.err.contains("never opened a database")) << qPrintable(r.err);
}

// Without --home stress works in a temporary sandbox; SIGTERM stops its
// workers and removes it.
TEST(Kcc, StressStoppedBySigtermLeavesNoProcessAndNoFolder)
{
    QTemporaryDir tmp;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tmp.path());
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(kccPath(), {"stress", "--procs", "2", "--seconds", "60"});
    QString err;
    QElapsedTimer t;
    t.start();
    while (!err.contains("workers on") && t.elapsed() < 20000) {
        p.waitForReadyRead(50);
        err += QString::fromUtf8(p.readAllStandardError());
    }
    ASSERT_TRUE(err.contains(tmp.path())) << qPrintable(err);
    QThread::msleep(500);
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 128 + SIGTERM);
    EXPECT_TRUE(QDir(tmp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    QStringList left;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile cmd("/proc/" + pid + "/cmdline");
        if (cmd.open(QIODevice::ReadOnly) && cmd.readAll().contains(tmp.path().toUtf8()))
            left << pid;
    }
    EXPECT_TRUE(left.isEmpty()) << qPrintable(left.join(' '));
}

// cmake --install into a temporary prefix: kcc, the plug-in (which finds
// liborx by its RUNPATH), the man page and the bash completion.
TEST(Kcc, InstalledTreeWorks)
{
    QTemporaryDir prefix;
    const KccRun install =
        run(KCC_CMAKE_COMMAND, {"--install", KCC_BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(install.code, 0) << qPrintable(install.err);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("LD_LIBRARY_PATH");
    const QString bin = prefix.path() + "/bin/kcc";
    KccRun r = run(bin, {"--version"}, {}, env);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.startsWith("kcc 1.0.0")) << r.out.constData();
    Home h;
    EXPECT_EQ(run(bin, {"--home", h.path(), "set", "installed", "yes"}, {}, env).code, 0);
    r = run(bin, {"--home", h.path(), "get", "installed"}, {}, env);
    EXPECT_EQ(r.code, 0) << qPrintable(r.err);
    EXPECT_EQ(r.out, "yes\n");

    QString plugin;
    QDirIterator it(prefix.path(), {"libkccsdk.so"}, QDir::Files, QDirIterator::Subdirectories);
    if (it.hasNext())
        plugin = it.next();
    ASSERT_FALSE(plugin.isEmpty());
    r = run("ldd", {plugin}, {}, env);
    const QString orx = QFileInfo(plugin).absolutePath() + "/liborx.so";
    EXPECT_TRUE(r.out.contains("liborx.so => " + orx.toUtf8())) << r.out.constData();

    env.insert("MANPAGER", "cat");
    env.insert("MANWIDTH", "100");
    const QString page = prefix.path() + "/share/man/man1/kcc.1";
    r = run("man", {"--warnings", "-l", page}, {}, env);
    EXPECT_EQ(r.code, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.err.isEmpty()) << qPrintable(r.err);
    EXPECT_TRUE(r.out.contains("EXIT STATUS")) << r.out.left(400).constData();
    EXPECT_TRUE(r.out.contains("batch-get")) << r.out.left(400).constData();

    const QString completion = prefix.path() + "/share/bash-completion/completions/kcc";
    ASSERT_TRUE(QFileInfo(completion).isFile());
    r = run("bash", {"-c",
                     "source \"$0\"; COMP_WORDS=(kcc ba); COMP_CWORD=1; _kcc; echo "
                     "\"${COMPREPLY[*]}\"; COMP_WORDS=(kcc get --j); COMP_CWORD=2; _kcc; "
                     "echo \"${COMPREPLY[*]}\"",
                     completion});
    EXPECT_EQ(r.out, "batch-get\n--json\n") << qPrintable(r.err);
}
