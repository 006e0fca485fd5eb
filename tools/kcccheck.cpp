// check: libmdbx's checker on the files before anything opens them, and
// what the store will do about them at its next start. No plug-in is loaded.
#include "kcccommands.h"
#include "kccplaces.h"

#include "env/kcclayout.h"
#include "platform/kccpresence.h"
#include "sdk/kccnames.h"

#include <unistd.h>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>

namespace {

// Runs mdbx_chk on the store's folders and foretells from the results what the store does at its
// next start. kccCheck picks the folders and reports on them, while predict() follows the store's
// choice of location step by step. Both ask the same Checker, which runs the tool once per folder
// and remembers the answer, so report and prediction agree. predict() may check folders that the
// report does not list, and for that reason a failure of the tool is looked at only after it
// returns. The exit code then follows from the damage in the listed folders and from whether a
// database will be usable.
enum class State { Missing, Empty, NotAFile, Sound, Damaged };

// The defaults describe a folder without a database file, so run() can return early with only the
// state changed.
struct Checked {
    QString folder;
    State state = State::Missing;
    // The exit code of mdbx_chk; 0 also when the state was settled without running it, and -1 when
    // it did not finish.
    int exitCode = 0;
    QString detail;
};

// A copy beside the program is preferred to one on PATH. The result is empty when neither exists.
// applicationDirPath() needs the QCoreApplication, which main creates before any command runs.
QString checker()
{
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/mdbx_chk");
    return QFileInfo(beside).isExecutable()
               ? beside
               : QStandardPaths::findExecutable(QStringLiteral("mdbx_chk"));
}

// Remembers one result per folder. A check can take minutes, and a second run could see a file
// that has changed since and contradict the first.
class Checker {
public:
    explicit Checker(QString tool) : m_tool(std::move(tool)) {}

    // Checks each folder once; the results are kept for the prediction.
    const Checked& check(const QString& folder)
    {
        auto it = m_done.find(folder);
        if (it == m_done.end())
            it = m_done.insert(folder, run(folder));
        // The reference must outlive later calls: predict() holds one while it checks further
        // folders. QMap leaves its entries in place on insert; a container that moves them would
        // break this.
        return it.value();
    }
    // Stays true once any run failed, whichever folder it was.
    bool failed() const { return m_failed; }

private:
    // The cases that need no tool come first, so mdbx_chk is started only on a regular file with
    // content.
    Checked run(const QString& folder)
    {
        Checked c;
        c.folder = folder;
        const QFileInfo file(kcclayout::dbFilePath(folder));
        if (!file.exists())
            return c;
        if (!file.isFile()) {
            c.state = State::NotAFile;
            return c;
        }
        if (file.size() == 0) {
            c.state = State::Empty;
            return c;
        }
        // The checker sets up a lock file where there is none; one that
        // nobody set up (still empty) is removed again.
        const QString lock = kcclayout::lockFilePath(folder);
        // Must be read before the tool starts; afterwards a lock file the tool made looks like one
        // that was there already.
        const bool hadLock = QFileInfo::exists(lock);
        QProcess p;
        // Findings may come on either output stream, and readAll() below is to see both.
        p.setProcessChannelMode(QProcess::MergedChannels);
        // -c: cooperative, so that processes opening the database meanwhile
        // are never locked out.
        p.start(m_tool, {QStringLiteral("-c"), folder});
        // The limit is ten minutes (600000 ms). A tool that cannot start also lands here, as does
        // one ended by a signal. The state set here is never reported, since kccCheck stops on
        // failed().
        if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit) {
            p.kill();
            p.waitForFinished();
            m_failed = true;
            c.state = State::Damaged;
            c.exitCode = -1;
            c.detail = QStringLiteral("mdbx_chk did not finish");
            return c;
        }
        // The size is also 0 when no lock file was made, and the removal then has no effect. A
        // lock file with content is left, as it may be in use by another process.
        if (!hadLock && QFileInfo(lock).size() == 0)
            QFile::remove(lock);
        c.exitCode = p.exitCode();
        // Any exit code but 0 counts as damage; the code itself is kept for the report.
        c.state = c.exitCode == 0 ? State::Sound : State::Damaged;
        // Its findings: the lines it marks with "!" and its total.
        QStringList lines;
        // At most three "!" lines are kept, so a badly damaged file does not flood the report, but
        // a "Total" line is taken at any point. Four "!" lines and then a total give three
        // findings and the total, joined by "; ".
        for (const QString& l : QString::fromLocal8Bit(p.readAll()).split('\n')) {
            const QString t = l.trimmed();
            if ((t.startsWith('!') && lines.size() < 3) || t.startsWith(QLatin1String("Total ")))
                lines << (t.startsWith('!') ? t.mid(1).trimmed() : t);
        }
        c.detail = lines.join(QStringLiteral("; "));
        return c;
    }

    QString m_tool;
    QMap<QString, Checked> m_done;
    bool m_failed = false;
};

QString stateText(const Checked& c)
{
    switch (c.state) {
    case State::Missing:
        return QStringLiteral("no database file");
    case State::Empty:
        return QStringLiteral("empty file (not used)");
    case State::NotAFile:
        return QStringLiteral("DAMAGED: mdbx.dat is not a regular file");
    case State::Sound:
        return QStringLiteral("sound");
    case State::Damaged:
        return QStringLiteral("DAMAGED (mdbx_chk exit %1): %2").arg(c.exitCode).arg(c.detail);
    }
    // Reached by no State. The switch has no default, so a compiler can warn when a new state
    // lacks a text.
    return QString();
}

// A missing or empty file is not damage: the store fills or creates a database there.
bool bad(const Checked& c) { return c.state == State::Damaged || c.state == State::NotAFile; }

// Why the store cannot make a database in `dir` (empty when it can): the
// nearest part of the path that exists must be a folder it may write in.
QString uncreatable(const QString& dir)
{
    QString at = dir;
    // Climbs to the nearest existing parent: for /a/b/c with only /a present it ends at /a. A
    // dangling link does not "exist" but stops the climb too, and is then reported as not a
    // folder.
    while (!QFileInfo::exists(at) && !QFileInfo(at).isSymLink()) {
        const QString up = QFileInfo(at).absolutePath();
        // The root is its own parent; without this the loop would not end there.
        if (up == at)
            break;
        at = up;
    }
    if (!QFileInfo(at).isDir())
        return QStringLiteral("%1 is not a folder").arg(at);
    // Making an entry in a folder takes both write and search permission on it.
    if (::access(QFile::encodeName(at).constData(), W_OK | X_OK) != 0)
        return QStringLiteral("%1 is not writable").arg(at);
    return QString();
}

// What the next start does, by the store's order of locations and backups;
// `failure` says why it will have no database at all.
QStringList predict(const KccPlaces& p, Checker& chk, bool others, QString* failure)
{
    // Works in three steps: a move back to the preferred folder, the change to that folder when
    // the current one has no data file, and last the fate of the database at the place reached.
    // `dir` carries that place from step to step, and each step adds its sentence to `says`.
    QStringList says;
    QString dir = p.used;
    QString judged;  // whose files `dir` will hold, when a copy replaces them
    const QStringList order = p.restoreOrder();
    // The first of `among` other than `skip` whose database passes the check.
    auto firstSoundIn = [&](const QStringList& among, const QString& skip) -> QString {
        // Checks on demand and stops at the first sound one, so folders later in the list may stay
        // unchecked. Locations that are not set are empty and are skipped.
        for (const QString& f : among)
            if (!f.isEmpty() && f != skip && chk.check(f).state == State::Sound)
                return f;
        return QString();
    };
    auto firstSound = [&](const QString& skip) { return firstSoundIn(order, skip); };
    auto named = [&](const QString& f) { return QStringLiteral("%1 (%2)").arg(f, p.describe(f)); };

    // The move back takes the recorded location's database or nothing, and
    // only a copy sound in every page that takes the write probe goes in.
    if (dir != p.priority) {
        if (others) {
            says << QStringLiteral("it stays at %1: other processes of the suite are running")
                        .arg(named(dir));
        } else if (kccHoldsDbFiles(p.priority)) {
            QString first;
            // Finds the first location with a usable file besides the preferred one. The move back
            // is foretold only when that is the folder in use; otherwise `dir` stays as it is.
            for (const QString& f : order)
                if (first.isEmpty() && f != p.priority && kccHasUsableFile(f))
                    first = f;
            // `dir` is not changed in this case, because the copy may be refused. The sentences
            // that follow then describe the case where the store stays.
            if (first == dir && bad(chk.check(dir))) {
                // The store's own test of the copy (its pages, then the probe)
                // is narrower than the checker's: it may still move back.
                says << QStringLiteral(
                            "its database fails the check: the move back to the preferred "
                            "folder %1 takes a copy only when every page of it is sound and "
                            "it takes the store's write probe; damage those do not meet "
                            "(a wrong count, say) goes with the copy. If it stays at %2:")
                            .arg(p.priority, named(dir));
            } else if (first == dir) {
                says << QStringLiteral(
                            "it moves back to the preferred folder %1, copying %2 (a copy "
                            "goes in only once it opens and takes the store's write probe; "
                            "otherwise it stays there)")
                            .arg(p.priority, named(dir));
                judged = dir;  // the preferred folder then holds this copy
                // With `dir` now the preferred folder, the next step is skipped, and `judged`
                // makes the last step look at the files copied in, not at those they replace.
                dir = p.priority;
            }
        }
    }
    // No data file where the store is: the preferred folder serves, its own
    // database as it is unless a copy at least as new as it passes.
    const auto noFile = [&](const QString& f) {
        // A damaged file still counts as a data file here and is dealt with in the last step.
        const State s = chk.check(f).state;
        return s == State::Missing || s == State::Empty || s == State::NotAFile;
    };
    if (dir != p.priority && noFile(dir)) {
        says << QStringLiteral("there is no database in %1: it uses the preferred folder %2")
                    .arg(named(dir), p.priority);
        dir = p.priority;
        // Without a usable file in the preferred folder the last step takes over and tells whether
        // it is filled from a backup or created.
        if (kccHasUsableFile(dir)) {
            // The last transaction id serves as the age of a database, and 0 stands for one that
            // cannot be opened.
            const auto txnOf = [](const QString& f) -> quint64 {
                KccOfflineDb db;
                QString error;
                return db.open(f, &error) ? db.lastTxnId() : 0;
            };
            const quint64 own = txnOf(dir);
            QString newer;
            // Takes the first match in restore order, not the newest. With 120 in the preferred
            // folder, a copy at 118 is passed over and one at 120 or 125 is taken. The test for 0
            // is needed because every id is at least 0, so a preferred database that cannot be
            // read would let any sound copy pass as not older.
            for (const QString& f : order)
                if (newer.isEmpty() && f != dir && chk.check(f).state == State::Sound && own != 0 &&
                    txnOf(f) >= own)
                    newer = f;
            if (!newer.isEmpty()) {
                says << QStringLiteral(
                            "it replaces the preferred folder's database with %1, which is "
                            "not older (the one it replaces is kept as %2.replaced-<time>), "
                            "and opens it; should that copy not take the store's write "
                            "probe, it opens %2 as it is")
                            .arg(named(newer), dir);
                return says;
            }
            // If the preferred database is not sound either, nothing is said here and the last
            // step describes its damage.
            if (chk.check(dir).state == State::Sound) {
                says << QStringLiteral("it opens %1 as it is").arg(named(dir));
                return says;
            }
        }
    }
    const Checked& live = chk.check(judged.isEmpty() ? dir : judged);
    switch (live.state) {
    case State::Sound:
        says << QStringLiteral("it opens %1").arg(named(dir));
        return says;
    case State::Missing:
    case State::Empty: {
        // Asked before looking for a backup, because filling the folder from one needs the same
        // right to write there as creating a new database.
        const QString why = uncreatable(dir);
        if (!why.isEmpty()) {
            // The open fails; with no other process running the store then
            // switches to the first location whose database opens.
            const QString to =
                others ? QString() : firstSoundIn({p.priority, p.officeBak, p.tempBak}, dir);
            // `to` is empty while other processes run, since the store does not switch then. The
            // candidates have their own fixed order here, and the folder that just failed is left
            // out.
            if (!to.isEmpty()) {
                says << QStringLiteral(
                            "there is no database in %1 and the store cannot make one "
                            "there (%2): it switches to %3")
                            .arg(dir, why, named(to));
                return says;
            }
            *failure = why;
            says << QStringLiteral(
                        "there is no database in %1 and the store cannot make one "
                        "there (%2): it opens no database")
                        .arg(dir, why);
            return says;
        }
        const QString from = firstSound(dir);
        says << (from.isEmpty()
                     ? QStringLiteral("there is no database in %1: it creates a new, empty one")
                           .arg(dir)
                     : QStringLiteral("there is no database in %1: it fills it from %2 (files "
                                      "it replaces are kept as %1.replaced-<time>)")
                           .arg(dir, named(from)));
        return says;
    }
    // Damaged files and a mdbx.dat that is no regular file go on below, where it matters whether
    // others hold the database and whether it still opens.
    default:
        break;
    }
    if (others) {
        says << QStringLiteral(
            "other processes of the suite have the database open: no process "
            "restores or moves it while they run");
        return says;
    }
    // The checker is stricter than an open, so a file it faults may still be used. That is why
    // this sentence can stand together with the next one, which covers the case where the open
    // fails.
    if (live.state == State::Damaged) {
        KccOfflineDb db;
        QString error;
        if (db.open(dir, &error))
            says << QStringLiteral(
                "libmdbx still opens this file, so the store keeps using it "
                "unless its first write fails");
    }
    // The folder itself is left out, so a database is never named as its own backup.
    const QString from = firstSound(dir);
    says << (from.isEmpty()
                 ? QStringLiteral("when it cannot open it, it restores from no backup (none "
                                  "exists that passes the check): it keeps the damaged files "
                                  "aside as %1.damaged-<time> and starts a new, empty database")
                       .arg(dir)
                 : QStringLiteral("when it cannot open it, it restores it from %1, which passes "
                                  "the check, and keeps the damaged files aside as "
                                  "%2.damaged-<time>")
                       .arg(named(from), dir));
    return says;
}

}  // namespace

int kccCheck(const KccArgs& args)
{
    const QString tool = checker();
    if (tool.isEmpty())
        return kccFail(kExitFailed, QStringLiteral("mdbx_chk is neither beside kcc nor on PATH"));
    // Read once, so that the prediction and the "other_processes_running" field cannot disagree.
    const bool others =
        kccplatform::presenceHeldElsewhere(QString::fromLatin1(kccnames::kPresenceToken));
    const KccPlaces p = kccPlaces();
    Checker chk(tool);
    // The folder in use must stay first: both outputs label index 0 as "in use".
    QStringList folders{p.used};
    if (args.has(Opt::All))
        for (const QString& f : {p.priority, p.officeBak, p.officePrev, p.tempBak, p.priorityBak})
            if (!f.isEmpty() && !folders.contains(f))
                folders << f;
    QList<Checked> results;
    for (const QString& f : folders)
        results << chk.check(f);
    QString failure;
    const QStringList next = predict(p, chk, others, &failure);
    // Must come after predict(), which may run the tool on more folders. No report is printed in
    // this case, as its states would not be reliable.
    if (chk.failed())
        return kccFail(kExitFailed,
                       QStringLiteral("mdbx_chk (%1) did not run to its end").arg(tool));
    // Counts only the listed folders. Without --all, a damaged backup that predict() came across
    // does not change the exit code.
    bool damaged = false;
    for (const Checked& c : results)
        damaged = damaged || bad(c);

    if (args.has(Opt::Json)) {
        QByteArray out = "{\"files\":[";
        for (int i = 0; i < results.size(); ++i) {
            const Checked& c = results[i];
            // Indexed by State, so the order must match the enum: State::Sound is 3 and names[3]
            // is "sound".
            static const char* const names[] = {"missing", "empty", "not_a_file", "sound",
                                                "damaged"};
            out +=
                QByteArray(i ? "," : "") + "{\"folder\":" + kccJsonText(c.folder.toUtf8()) +
                ",\"role\":" +
                kccJsonText((i == 0 ? QStringLiteral("in use") : p.describe(c.folder)).toUtf8()) +
                ",\"state\":\"" + names[int(c.state)] +
                "\",\"mdbx_chk_exit\":" + QByteArray::number(c.exitCode) +
                ",\"detail\":" + kccJsonText(c.detail.toUtf8()) + "}";
        }
        out += "],\"other_processes_running\":" + QByteArray(others ? "true" : "false") +
               ",\"next_start\":[";
        for (int i = 0; i < next.size(); ++i)
            out += QByteArray(i ? "," : "") + kccJsonText(next[i].toUtf8());
        // The two flags are independent: a damaged database that can be restored or still opens
        // gives "damaged" true and "usable" true.
        out += "],\"damaged\":" + QByteArray(damaged ? "true" : "false") +
               ",\"usable\":" + QByteArray(failure.isEmpty() ? "true" : "false") + "}\n";
        kccPrint(out);
    } else {
        QByteArray out;
        for (int i = 0; i < results.size(); ++i) {
            const Checked& c = results[i];
            out +=
                kcclayout::dbFilePath(c.folder).toUtf8() + "\n  " +
                (i == 0 ? QStringLiteral("in use, ") + p.describe(c.folder) : p.describe(c.folder))
                    .toUtf8() +
                ": " + stateText(c).toUtf8() + "\n";
        }
        out += "next start:\n";
        for (const QString& line : next)
            out += "  " + line.toUtf8() + "\n";
        kccPrint(out);
    }
    // Damage takes precedence over an unusable store. The report is already printed by then, so
    // its "next start" part still tells that no database will open.
    if (damaged)
        return kExitDamaged;
    if (!failure.isEmpty())
        return kccFail(kExitFailed,
                       QStringLiteral("the store has no usable database: %1").arg(failure));
    return kExitOk;
}
