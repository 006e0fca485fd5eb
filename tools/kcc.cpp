// kcc: the command-line host of the configuration store. It loads the
// plug-in exactly as the suite's configuration service does and gives
// people and scripts get/set/rm, write-through, batches, import/export,
// status and checks.
#include "env/kccenv.h"
#include "kcchost.h"
#include "kccimport.h"
#include "kccstress.h"
#include "mdb/kmdcursor.h"
#include "mdb/kmdenv.h"
#include "mdb/kmdtxn.h"
#include "platform/kccplatform.h"
#include "sdk/kccnames.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTextStream>
#include <QThread>
#include <cstdio>

namespace {

enum Exit { Ok = 0, NotFound = 1, Usage = 2, Failed = 3, NoPlugin = 4, BadData = 5 };

const char kUsage[] =
    "usage: kcc [options] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  get KEY                 print the value of KEY (exit 1 when there is none)\n"
    "  set KEY VALUE           queue a write; it reaches the file when kcc exits\n"
    "  rm KEY                  queue a removal\n"
    "  put KEY VALUE           write through now and wait for the result\n"
    "  put --remove KEY        remove through now and wait for the result\n"
    "  batch-get KEY...        read several keys [--all-or-nothing]\n"
    "  import FILE             replace a sub-database from a JSON object of key to value\n"
    "                          (null removes a key) [--multi] [--empty-first]\n"
    "                          [--all-or-nothing]; '-' reads standard input\n"
    "  export                  print every key and value as JSON [--lines]\n"
    "  drop NAME               drop the sub-database NAME\n"
    "  status                  where the database is and what it holds [--report]\n"
    "  check                   run mdbx_chk on the database in use\n"
    "  stress                  a bounded mixed load of real kcc processes, then a check\n"
    "                          that every acknowledged value is readable\n"
    "                          [--procs N] [--threads M] [--seconds S]\n"
    "\n"
    "options:\n"
    "  -s, --sub NAME          sub-database name (default: \"maintable\")\n"
    "      --scope N           scope of the name (1 adds the prefix \"knc_\")\n"
    "      --home DIR          keep every folder and setting under DIR (a sandbox)\n"
    "      --app NAME          host application name (default quireoffice)\n"
    "      --plugin PATH       the plug-in to load (default: next to kcc)\n"
    "  -v                      print the plug-in's log lines (needs --home)\n"
    "      --json              machine-readable output\n"
    "  -h, --help              this text\n";

struct Options {
    QString command;
    QStringList args;
    QString sub;
    bool subGiven = false;
    int scope = 0;
    QString home;
    QString app;
    QString plugin;
    bool verbose = false;
    bool json = false;
    bool remove = false;
    bool allOrNothing = false;
    bool multi = false;
    bool emptyFirst = false;
    bool lines = false;
    bool report = false;
    int procs = 2;
    int threads = 2;
    int seconds = 5;
    int id = 0;
    QString ack;
};

QTextStream& out()
{
    static QTextStream s(stdout);
    return s;
}

int fail(int code, const QString& message)
{
    out().flush();
    fprintf(stderr, "kcc: %s\n", qPrintable(message));
    return code;
}

bool parse(int argc, char** argv, Options& o, QString* error)
{
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        auto next = [&](QString* target) {
            if (i + 1 >= argc) {
                *error = a + " needs a value";
                return false;
            }
            *target = QString::fromLocal8Bit(argv[++i]);
            return true;
        };
        if (a == "-h" || a == "--help") {
            o.command = "help";
            return true;
        } else if (a == "-s" || a == "--sub") {
            if (!next(&o.sub))
                return false;
            o.subGiven = true;
        } else if (a == "--scope") {
            QString v;
            if (!next(&v))
                return false;
            bool ok = false;
            o.scope = v.toInt(&ok);
            if (!ok) {
                *error = "--scope needs a number";
                return false;
            }
        } else if (a == "--procs" || a == "--threads" || a == "--seconds" || a == "--id") {
            QString v;
            if (!next(&v))
                return false;
            bool ok = false;
            const int n = v.toInt(&ok);
            if (!ok || n < (a == "--id" ? 0 : 1) || n > 100000) {
                *error = a + " needs a positive number";
                return false;
            }
            (a == "--procs"     ? o.procs
             : a == "--threads" ? o.threads
             : a == "--seconds" ? o.seconds
                                : o.id) = n;
        } else if (a == "--ack") {
            if (!next(&o.ack))
                return false;
        } else if (a == "--home") {
            if (!next(&o.home))
                return false;
        } else if (a == "--app") {
            if (!next(&o.app))
                return false;
        } else if (a == "--plugin") {
            if (!next(&o.plugin))
                return false;
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--remove") {
            o.remove = true;
        } else if (a == "--all-or-nothing") {
            o.allOrNothing = true;
        } else if (a == "--multi") {
            o.multi = true;
        } else if (a == "--empty-first") {
            o.emptyFirst = true;
        } else if (a == "--lines") {
            o.lines = true;
        } else if (a == "--report") {
            o.report = true;
        } else if (a.startsWith("-") && a != "-") {
            *error = "unknown option " + a;
            return false;
        } else if (o.command.isEmpty()) {
            o.command = a;
        } else {
            o.args << a;
        }
    }
    return true;
}

// The sandbox layout of --home; set before Qt reads any path.
void applyHome(const Options& o)
{
    if (!o.home.isEmpty()) {
        const QString h = QDir(o.home).absolutePath();
        const QStringList subs{"config", "data",   "cache",  "runtime",
                               "tmp",    "tarsel", "office", "frameworks"};
        for (const QString& s : subs)
            kccplatform::makePath(h + "/" + s);
        auto set = [](const char* name, const QString& v) { qputenv(name, QFile::encodeName(v)); };
        set("XDG_CONFIG_HOME", h + "/config");
        set("XDG_DATA_HOME", h + "/data");
        set("XDG_CACHE_HOME", h + "/cache");
        set("XDG_RUNTIME_DIR", h + "/runtime");
        set("TMPDIR", h + "/tmp");
        set("ORX_TARSEL_HOME", h + "/tarsel");
        set("ORX_OFFICE_HOME", h + "/office");
        set("ORX_FRAMEWORKS_DIR", h + "/frameworks");
    }
    if (!o.app.isEmpty())
        qputenv("ORX_APP_NAME", o.app.toLocal8Bit());
}

orx::kcc::ValueOptions valueOptions(const Options& o)
{
    orx::kcc::ValueOptions v;
    v.scope = o.scope;
    v.subDbName = o.sub;
    return v;
}

QString printable(const QVariant& v) { return v.toString(); }

// Another process holds the presence token (looked at without taking it).
bool othersRunning()
{
    return kccplatform::presenceHeldElsewhere(QString::fromLatin1(kccnames::kPresenceToken));
}

// Walks a closed database folder with the project's cursor classes.
bool walk(const QString& folder, const QString& only, QMap<QString, QMap<QString, QString>>& out,
          QString* error)
{
    KMdEnv env;
    env.setLockFileMode(KCCEnv::setupMode());
    if (!env.openEnvW(QFile::encodeName(folder).constData())) {
        *error = QStringLiteral("cannot open the database in %1 (%2)")
                     .arg(folder, QString::fromUtf8(mdbx_strerror(env.lastResult())));
        return false;
    }
    QStringList names;
    {
        std::unique_ptr<KMdReadOnlyTxn> txn(env.newReadOnlyTxn());
        if (!txn->openTable(QByteArray(), 0)) {
            *error = "cannot read the catalogue of sub-databases";
            return false;
        }
        std::unique_ptr<KMdCursor> c(txn->createCursor());
        KMdVal k, d;
        for (int rc = c->first(k, d); rc == MDBX_SUCCESS; rc = c->next(k, d))
            names << QString::fromUtf8(k.toByteArray());
    }
    for (const QString& name : qAsConst(names)) {
        if (!only.isNull() && name != only)
            continue;
        std::unique_ptr<KMdReadOnlyTxn> txn(env.newReadOnlyTxn());
        if (!txn->openTable(name.toUtf8(), 0))
            continue;
        std::unique_ptr<KMdCursor> c(txn->createCursor());
        QMap<QString, QString>& table = out[name];
        KMdVal k, d;
        for (int rc = c->first(k, d); rc == MDBX_SUCCESS; rc = c->next(k, d))
            table.insert(QString::fromUtf8(k.toByteArray()), QString::fromUtf8(d.toByteArray()));
    }
    return true;
}

struct Session {
    KccHost host;
    bool started = false;
};

int startHost(Session& s, const Options& o)
{
    QString error;
    if (!s.host.load(o.plugin, &error))
        return fail(NoPlugin, error);
    if (!s.host.start(o.verbose))
        return fail(Failed, "the plug-in did not initialise; run with --home DIR -v to see why");
    s.started = true;
    return Ok;
}

int cmdGet(Session& s, const Options& o)
{
    if (o.args.size() != 1)
        return fail(Usage, "usage: kcc get KEY");
    QVariant v;
    if (!s.host.handler()->getValue(o.args[0], &v, valueOptions(o)))
        return fail(NotFound, QStringLiteral("no value for \"%1\"").arg(o.args[0]));
    if (o.json)
        out()
            << QJsonDocument(QJsonObject{{o.args[0], printable(v)}}).toJson(QJsonDocument::Compact);
    else
        out() << printable(v) << "\n";
    return Ok;
}

int cmdSet(Session& s, const Options& o)
{
    if (o.args.size() != 2)
        return fail(Usage, "usage: kcc set KEY VALUE");
    if (!s.host.handler()->setValue(o.args[0], o.args[1], valueOptions(o)))
        return fail(
            Failed,
            QStringLiteral("cannot queue \"%1\" (empty key or no database)").arg(o.args[0]));
    return Ok;
}

int cmdRm(Session& s, const Options& o)
{
    if (o.args.size() != 1)
        return fail(Usage, "usage: kcc rm KEY");
    if (!s.host.handler()->remove(o.args[0], valueOptions(o)))
        return fail(Failed, QStringLiteral("cannot queue the removal of \"%1\"").arg(o.args[0]));
    return Ok;
}

int cmdPut(Session& s, const Options& o)
{
    if ((o.remove && o.args.size() != 1) || (!o.remove && o.args.size() != 2))
        return fail(Usage, "usage: kcc put KEY VALUE | kcc put --remove KEY");
    orx::kcc::FlushOptions f;
    f.callback = KccHost::callback();
    f.isRemove = o.remove;
    f.valueOptions = valueOptions(o);
    if (!s.host.handler()->flushWrite(o.args[0], o.remove ? QVariant() : QVariant(o.args[1]), f))
        return fail(Failed, "the write was refused (empty key or no database)");
    if (!s.host.waitForCompletions(1, 30000))
        return fail(Failed, "no result within 30 s");
    if (!s.host.completions().first().ok)
        return fail(
            Failed,
            "the database refused the write (another writer busy, or disk full); try again");
    return Ok;
}

int cmdBatchGet(Session& s, const Options& o)
{
    if (o.args.isEmpty())
        return fail(Usage, "usage: kcc batch-get KEY...");
    orx::kcc::BatchOptions b;
    b.subDbName = o.subGiven ? o.sub : QStringLiteral("maintable");
    b.scope = o.scope;
    b.batchMode = o.allOrNothing ? 1 : 0;
    QVariantMap result;
    if (!s.host.handler()->batchRead(o.args, b, &result))
        return fail(o.allOrNothing ? NotFound : Failed, "batch read failed (a key is missing?)");
    if (o.json) {
        QJsonObject j;
        for (auto it = result.constBegin(); it != result.constEnd(); ++it)
            j.insert(it.key(),
                     it.value().isValid() ? QJsonValue(printable(it.value())) : QJsonValue());
        out() << QJsonDocument(j).toJson(QJsonDocument::Compact);
    } else {
        for (auto it = result.constBegin(); it != result.constEnd(); ++it)
            out() << it.key() << "\t" << (it.value().isValid() ? printable(it.value()) : QString())
                  << "\n";
    }
    int missing = 0;
    for (const QVariant& v : qAsConst(result))
        missing += v.isValid() ? 0 : 1;
    return missing ? NotFound : Ok;
}

int cmdImport(Session& s, const Options& o)
{
    if (o.args.size() != 1)
        return fail(Usage, "usage: kcc import FILE");
    QFile f(o.args[0]);
    const bool opened =
        o.args[0] == "-" ? f.open(stdin, QIODevice::ReadOnly) : f.open(QIODevice::ReadOnly);
    if (!opened)
        return fail(BadData, QStringLiteral("cannot read %1").arg(o.args[0]));
    KccImport data;
    QString error;
    if (!parseImport(f.readAll(), o.multi, data, &error))
        return fail(BadData, QStringLiteral("%1: %2; nothing was written").arg(o.args[0], error));
    if (o.multi) {
        orx::kcc::MultiBatchOptions m;
        m.batchMode = o.allOrNothing ? 1 : 0;
        m.emptyFirst = o.emptyFirst;
        m.callback = KccHost::callback();
        if (!s.host.handler()->multiOverwrite(data.tables, m))
            return fail(Failed, "the request was refused");
    } else {
        orx::kcc::BatchOptions b;
        b.subDbName = o.sub;
        b.scope = o.scope;
        b.batchMode = o.allOrNothing ? 1 : 0;
        b.emptyFirst = o.emptyFirst;
        b.callback = KccHost::callback();
        if (!s.host.handler()->overwrite(data.items, b))
            return fail(Failed, "the request was refused");
    }
    if (!s.host.waitForCompletions(1, 120000))
        return fail(Failed, "no result within 120 s");
    if (!s.host.completions().first().ok)
        return fail(Failed, "the import failed; with --all-or-nothing nothing of it was written");
    return Ok;
}

int cmdDrop(Session& s, const Options& o)
{
    if (o.args.size() != 1)
        return fail(Usage, "usage: kcc drop NAME");
    orx::kcc::BatchOptions b;
    b.subDbName = o.args[0];
    b.callback = KccHost::callback();
    if (!s.host.handler()->dropSubDb(b))
        return fail(Failed, "the request was refused");
    if (!s.host.waitForCompletions(1, 30000) || !s.host.completions().first().ok)
        return fail(Failed, QStringLiteral("cannot drop \"%1\"").arg(o.args[0]));
    return Ok;
}

QString dbFolder(Session& s) { return s.host.handler()->dbPath(orx::kcc::ValueOptions()); }

int cmdExport(Session& s, const Options& o)
{
    const QString folder = dbFolder(s);
    if (folder.isEmpty())
        return fail(Failed, "no database is open");
    s.host.stop();  // flush and close: one process opens a folder once
    QMap<QString, QMap<QString, QString>> data;
    QString error;
    const QString only = o.subGiven || o.scope != 0
                             ? (o.sub.isEmpty() && o.scope == 0 ? QStringLiteral("maintable")
                                : o.scope == 1                  ? "knc_" + o.sub
                                                                : o.sub)
                             : QString();
    if (!walk(folder, only, data, &error))
        return fail(Failed, error);
    if (o.lines) {
        for (auto t = data.constBegin(); t != data.constEnd(); ++t)
            for (auto it = t.value().constBegin(); it != t.value().constEnd(); ++it)
                out() << t.key() << "\t" << it.key() << "\t" << it.value() << "\n";
        return Ok;
    }
    auto tableJson = [](const QMap<QString, QString>& t) {
        QJsonObject j;
        for (auto it = t.constBegin(); it != t.constEnd(); ++it)
            j.insert(it.key(), it.value());
        return j;
    };
    QJsonObject root;
    if (!only.isNull()) {
        root = tableJson(data.value(only));
    } else {
        for (auto t = data.constBegin(); t != data.constEnd(); ++t)
            root.insert(t.key(), tableJson(t.value()));
    }
    out() << QJsonDocument(root).toJson(QJsonDocument::Indented);
    return Ok;
}

QString typeName(int type)
{
    switch (type) {
    case 1:
        return "office backup";
    case 2:
        return "temporary backup";
    default:
        return "priority";
    }
}

int cmdStatus(Session& s, const Options& o, bool others)
{
    const QString folder = dbFolder(s);
    if (o.report && !s.host.reportPosted()) {
        const bool tty = isatty(STDERR_FILENO);
        for (int left = 62; left > 0 && !s.host.reportPosted(); --left) {
            if (tty)
                fprintf(stderr, "\rwaiting for the open check: %2d s ", left);
            s.host.waitForCompletions(1 << 30, 1000);
        }
        if (tty)
            fprintf(stderr, "\r%40s\r", "");
    }
    const QMap<QString, QString> report = s.host.report();
    const bool posted = s.host.reportPosted();
    s.host.stop();

    const int type = KCCEnv::readSetting("db_path_type", 0).toInt();
    const int mode = KCCEnv::readSetting("kmdbx_setup_mode", 0).toInt();
    const qint64 backupMs =
        KCCEnv::readSetting(KCCEnv::isVeloApp() ? "tempbackuptime" : "backuptime", 0).toLongLong();
    const QFileInfo dataFile(folder + "/mdbx.dat");
    QMap<QString, QMap<QString, QString>> data;
    QString error;
    if (!folder.isEmpty())
        walk(folder, QString(), data, &error);
    struct Backup {
        QString path;
        qint64 size;
        QDateTime time;
    };
    QList<Backup> backups;
    for (const QString& f :
         {KCCEnv::dbFilePath(KCCEnv::backupDbPath(), false), KCCEnv::previousBackupFile(),
          KCCEnv::dbFilePath(KCCEnv::tempBackupDbPath(), false),
          KCCEnv::dbFilePath(KCCEnv::backupSubDir(folder, false), false)}) {
        const QFileInfo fi(f);
        if (!f.isEmpty() && fi.isFile() && f != dataFile.filePath())
            backups.append({f, fi.size(), fi.lastModified()});
    }
    const QString lastBackup =
        backupMs > 0 ? QDateTime::fromMSecsSinceEpoch(backupMs).toString(Qt::ISODate) : QString();

    if (o.json) {
        QJsonObject j{{"location", folder},
                      {"location_type", typeName(type)},
                      {"file_size", dataFile.exists() ? dataFile.size() : 0},
                      {"lockfile_mode", mode},
                      {"other_processes_running", others},
                      {"last_backup", lastBackup}};
        QJsonArray b;
        for (const Backup& x : backups)
            b.append(QJsonObject{
                {"path", x.path}, {"size", x.size}, {"time", x.time.toString(Qt::ISODate)}});
        j.insert("backups", b);
        QJsonObject subs;
        for (auto t = data.constBegin(); t != data.constEnd(); ++t)
            subs.insert(t.key(), t.value().size());
        j.insert("sub_databases", subs);
        if (posted) {
            QJsonObject r;
            for (auto it = report.constBegin(); it != report.constEnd(); ++it)
                r.insert(it.key(), it.value());
            j.insert("report", r);
        }
        out() << QJsonDocument(j).toJson(QJsonDocument::Compact) << "\n";
        return Ok;
    }
    out() << "location        " << (folder.isEmpty() ? "(none)" : folder) << " (" << typeName(type)
          << ")\n";
    out() << "data file       "
          << (dataFile.exists() ? QString::number(dataFile.size()) + " bytes" : "missing") << "\n";
    out() << "lock-file mode  " << mode << "\n";
    out() << "other processes " << (others ? "running" : "none") << "\n";
    out() << "last backup     " << (lastBackup.isEmpty() ? "never" : lastBackup) << "\n";
    out() << "backups         " << (backups.isEmpty() ? "none" : "") << "\n";
    for (const Backup& x : backups)
        out() << "  " << x.path << "  " << x.size << " bytes  " << x.time.toString(Qt::ISODate)
              << "\n";
    out() << "sub-databases   " << (data.isEmpty() ? "none" : "") << "\n";
    for (auto t = data.constBegin(); t != data.constEnd(); ++t)
        out() << "  " << t.key() << "  " << t.value().size()
              << (t.value().size() == 1 ? " key" : " keys") << "\n";
    if (o.report) {
        out() << "initialisation report" << (posted ? "" : "  (not posted)") << "\n";
        for (auto it = report.constBegin(); it != report.constEnd(); ++it)
            out() << "  " << it.key() << " = " << it.value() << "\n";
    }
    return Ok;
}

int cmdCheck(Session& s, const Options&)
{
    const QString folder = dbFolder(s);
    if (folder.isEmpty())
        return fail(Failed, "no database is open");
    s.host.stop();
    const QString dir = QCoreApplication::applicationDirPath();
    QString chk = dir + "/mdbx_chk";
    if (!QFileInfo::exists(chk))
        chk = "mdbx_chk";
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(chk, {"-q", folder});
    if (!p.waitForFinished(120000))
        return fail(Failed, "mdbx_chk did not run (is it installed next to kcc?)");
    const QString text = QString::fromUtf8(p.readAll()).trimmed();
    if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0) {
        out() << "ok: " << folder << " is sound\n";
        return Ok;
    }
    out() << text << "\n";
    return fail(
        Failed,
        QStringLiteral("%1 has problems (mdbx_chk exit %2); a restart restores it from a backup")
            .arg(folder)
            .arg(p.exitCode()));
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    QString error;
    if (!parse(argc, argv, o, &error))
        return fail(Usage, error + " (see kcc --help)");
    if (o.command.isEmpty() || o.command == "help") {
        fputs(kUsage, o.command.isEmpty() ? stderr : stdout);
        return o.command.isEmpty() ? Usage : Ok;
    }
    static const QStringList known{"get",       "set",    "rm",     "put",
                                   "batch-get", "import", "export", "drop",
                                   "status",    "check",  "stress", "stress-worker"};
    if (!known.contains(o.command))
        return fail(Usage,
                    QStringLiteral("unknown command \"%1\" (see kcc --help)").arg(o.command));
    applyHome(o);
    QCoreApplication app(argc, argv);
    if (o.verbose) {
        if (!o.home.isEmpty())
            KCCEnv::writeSetting("vtlkitlog", true);
        else if (!KCCEnv::readSetting("vtlkitlog", false).toBool())
            fprintf(stderr,
                    "kcc: -v shows log lines only with --home (logging is off in your settings)\n");
    }
    if (o.command == "stress") {
        StressOptions so;
        so.procs = o.procs;
        so.threads = o.threads;
        so.seconds = o.seconds;
        so.json = o.json;
        so.self = QCoreApplication::applicationFilePath();
        so.plugin = o.plugin;
        if (!o.home.isEmpty())
            so.passOn << "--home" << o.home;
        if (!o.app.isEmpty())
            so.passOn << "--app" << o.app;
        if (!o.plugin.isEmpty())
            so.passOn << "--plugin" << o.plugin;
        return runStress(so);
    }
    // Looked at before this process takes the token itself.
    const bool others = o.command == "status" && othersRunning();
    Session s;
    if (const int rc = startHost(s, o))
        return rc;
    int rc = Ok;
    if (o.command == "get")
        rc = cmdGet(s, o);
    else if (o.command == "set")
        rc = cmdSet(s, o);
    else if (o.command == "rm")
        rc = cmdRm(s, o);
    else if (o.command == "put")
        rc = cmdPut(s, o);
    else if (o.command == "batch-get")
        rc = cmdBatchGet(s, o);
    else if (o.command == "import")
        rc = cmdImport(s, o);
    else if (o.command == "export")
        rc = cmdExport(s, o);
    else if (o.command == "drop")
        rc = cmdDrop(s, o);
    else if (o.command == "status")
        rc = cmdStatus(s, o, others);
    else if (o.command == "check")
        rc = cmdCheck(s, o);
    else if (o.command == "stress-worker") {
        StressOptions so;
        so.threads = o.threads;
        so.seconds = o.seconds;
        so.id = o.id;
        so.ackFile = o.ack;
        rc = runStressWorker(s.host, so);
    }
    out().flush();
    s.host.stop();
    return rc;
}
