// status: where the database is, what it holds, whether the store can use it.
#include "kcccommands.h"
#include "kccplaces.h"

#include "env/kcclayout.h"
#include "env/kccsettingkeys.h"
#include "platform/kccpresence.h"
#include "sdk/kccnames.h"

#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

namespace {

// For text that is already a QString; stored bytes go to kccJsonText directly.
QByteArray json(const QString& s) { return kccJsonText(s.toUtf8()); }

// Only 1 has its own wording. Any other value, including the 0 used when the setting is absent, is
// shown with the text of the normal mode.
QString modeText(int mode)
{
    return mode == 1 ? QStringLiteral(
                           "1 (the lock file's header is written with a plain write: "
                           "an earlier open blocked)")
                     : QStringLiteral(
                           "%1 (the lock file's header is flushed through its "
                           "mapping, the normal mode)")
                           .arg(mode);
}

// One backup file as found on disk: size and time come from the file itself, not from the
// settings.
struct Backup {
    QString file;
    QString role;
    qint64 size;
    QDateTime time;
};

// Files the store set aside instead of deleting them: damaged database files
// ("<folder>.damaged-<time>") and folders a restore replaced
// ("<folder>.replaced-<time>"), beside each place a database can live.
QStringList keptAside(const KccPlaces& p)
{
    QStringList out;
    for (const QString& f : {p.priority, p.officeBak, p.officePrev, p.tempBak, p.priorityBak}) {
        if (f.isEmpty())
            continue;
        // The search runs in the parent, since the copies lie beside the folder: for /x/db it
        // lists /x for db.damaged-* and db.replaced-*. Only directories are taken.
        const QFileInfo fi(f);
        const QDir parent = fi.dir();
        for (const QString& n :
             parent.entryList({fi.fileName() + ".damaged-*", fi.fileName() + ".replaced-*"},
                              QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
            out << parent.filePath(n);
    }
    // Two of the places can be the same folder, which would list its copies twice.
    out.removeDuplicates();
    return out;
}

// One folder, however it is written (links and dots resolved where it
// exists).
bool samePlace(const QString& a, const QString& b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    // canonicalFilePath is empty for a path that does not exist. Links are therefore resolved only
    // when both exist; otherwise the cleaned spellings are compared, so /x/./db still equals
    // /x/db.
    const QString ca = QFileInfo(a).canonicalFilePath();
    const QString cb = QFileInfo(b).canonicalFilePath();
    return !ca.isEmpty() && !cb.isEmpty() ? ca == cb : QDir::cleanPath(a) == QDir::cleanPath(b);
}

}  // namespace

// Gathers everything first and prints it afterwards, in two stages. While the plug-in runs it
// takes the write decision and the open report; after stop it reads the settings, the file and the
// backups. The order matters, because the direct read needs the plug-in's database closed, and the
// close can change what the folders hold. The status is printed in full even when the database is
// unusable, and only then does the call fail.
int kccStatus(KccSession& s)
{
    // Looked at before this process takes the token itself.
    const bool others =
        kccplatform::presenceHeldElsewhere(QString::fromLatin1(kccnames::kPresenceToken));
    if (const int rc = s.start())
        return rc;
    // Whether this start takes writes, as the store decided it after its
    // open: a start whose location the settings could not record, while the
    // next start opens another one, reads there but takes no write. Asked
    // before the close, whose backup may give the recorded location a file.
    const KccPlaces atStart = kccPlaces();
    // The folder the next start would open: the recorded one if it has a non-empty data file, else
    // the preferred one. If the store now runs from officeBak but the settings still name the
    // preferred folder, next differs from the session's folder and takesWrites is false.
    const QString next = kccHasUsableFile(atStart.used) ? atStart.used : atStart.priority;
    const bool takesWrites = samePlace(next, s.folder);
    // The report may arrive well after the open, so waiting is done only on request. There are at
    // most 62 rounds with a limit of 1000 ms each, and the test before each round ends the wait
    // once the report is there.
    if (s.args.has(Opt::Report) && !s.host.reportPosted()) {
        const bool tty = isatty(STDERR_FILENO);
        for (int left = 62; left > 0 && !s.host.reportPosted(); --left) {
            // The countdown rewrites its own line, which makes sense only on a terminal; in a log
            // it would leave 62 fragments.
            if (tty)
                fprintf(stderr, "\rwaiting for the store's open check: %2d s ", left);
            s.host.waitForCompletions(1 << 30, 1000);
        }
        // Overwrites the countdown with 50 spaces and returns to the start of the line, so that
        // the next message begins on an empty one.
        if (tty)
            fprintf(stderr, "\r%50s\r", "");
    }
    // Copied while the host still runs, for use after the stop below.
    const QMap<QString, QString> report = s.host.report();
    const bool posted = s.host.reportPosted();
    // Ends the plug-in's use of the database. Opening it below before this call would put the same
    // database open twice in one process.
    const QString folder = s.stop();

    // Computed afresh, since the close may have made a backup or changed the settings since
    // atStart.
    const KccPlaces p = kccPlaces();
    const int mode = kccReadSetting(kccsettings::kSetupMode, 0).toInt();
    // Two kinds of backup record their times separately, and the later one counts. When neither is
    // recorded the maximum is 0 and the text stays empty, shown as never.
    const qint64 backupMs = qMax(kccReadSetting(kccsettings::kBackupTime, 0).toLongLong(),
                                 kccReadSetting(kccsettings::kTempBackupTime, 0).toLongLong());
    const QString lastBackup =
        backupMs > 0 ? QDateTime::fromMSecsSinceEpoch(backupMs).toString(Qt::ISODate) : QString();
    const QFileInfo dataFile(kcclayout::dbFilePath(folder));
    // The empty folder is tested first, because a path built from it would say nothing about a
    // database. Existence comes before the file type, so that a directory of that name is told
    // apart from a missing file.
    const QString fileText = folder.isEmpty()     ? QStringLiteral("none")
                             : !dataFile.exists() ? QStringLiteral("missing")
                             : !dataFile.isFile() ? QStringLiteral("not a regular file")
                                                  : QStringLiteral("%1 bytes").arg(dataFile.size());

    KccOfflineDb db;
    QString error;
    const bool readable = db.open(folder, &error);
    // A file libmdbx reads is not enough: the store's start must have opened
    // it, and take writes there.
    const bool usable = readable && s.hasDatabase && takesWrites;
    // The reasons go from the more basic to the less: when the file is unreadable the message from
    // open stays, then comes a store without a database, then one that takes no writes.
    if (readable && !s.hasDatabase)
        error = QStringLiteral("the store opened no database in %1 (-v with --home shows its log)")
                    .arg(folder);
    else if (readable && !takesWrites)
        error = QStringLiteral(
                    "the store reads %1 but takes no write there: the settings could "
                    "not record it, and the next start opens %2")
                    .arg(folder, next);
    QList<QPair<QByteArray, int>> tables;
    if (readable) {
        QList<QByteArray> names;
        if (db.tables(&names, &error)) {
            for (const QByteArray& n : qAsConst(names)) {
                QList<KccEntry> entries;
                bool exists = false;
                int count = 0;
                // Counts what a user would see: the store's internal records are left out, so a
                // sub-database holding nothing else appears with 0 keys.
                if (db.entries(n, &entries, &exists, &error))
                    for (const KccEntry& e : qAsConst(entries))
                        count += KccOfflineDb::isInternal(n, e.key) ? 0 : 1;
                tables.append({n, count});
            }
        }
    }
    db.close();
    QList<Backup> backups;
    for (const QString& f : {p.officeBak, p.officePrev, p.tempBak, p.priorityBak}) {
        const QFileInfo fi(kcclayout::dbFilePath(f));
        // The folder in use is skipped: when the store runs from officeBak, the file there is the
        // live database and not a backup of it. Empty places, such as a temporary folder that is
        // not private, drop out too.
        if (!f.isEmpty() && f != folder && fi.isFile())
            backups.append({fi.filePath(), p.describe(f), fi.size(), fi.lastModified()});
    }

    const QStringList aside = keptAside(p);

    // The object is put together by hand, which keeps the members in this order; QJsonObject would
    // sort them by name.
    if (s.args.has(Opt::Json)) {
        QByteArray out =
            "{\"location\":" + json(folder) + ",\"location_type\":" + json(p.describe(folder)) +
            ",\"" + kccsettings::kDbPathType + "\":" + QByteArray::number(p.usedType) +
            ",\"data_file\":" + json(fileText) +
            ",\"file_size\":" + QByteArray::number(dataFile.isFile() ? dataFile.size() : 0) +
            ",\"usable\":" + (usable ? "true" : "false") +
            ",\"problem\":" + json(usable ? QString() : error) +
            ",\"lockfile_mode\":" + QByteArray::number(mode) +
            ",\"other_processes_running\":" + (others ? "true" : "false") +
            ",\"last_backup\":" + json(lastBackup) + ",\"backups\":[";
        for (int i = 0; i < backups.size(); ++i)
            out += QByteArray(i ? "," : "") + "{\"path\":" + json(backups[i].file) +
                   ",\"role\":" + json(backups[i].role) +
                   ",\"size\":" + QByteArray::number(backups[i].size) +
                   ",\"time\":" + json(backups[i].time.toString(Qt::ISODate)) + "}";
        out += "],\"kept_aside\":[";
        for (int i = 0; i < aside.size(); ++i)
            out += QByteArray(i ? "," : "") + json(aside[i]);
        out += "],\"sub_databases\":{";
        for (int i = 0; i < tables.size(); ++i)
            out += QByteArray(i ? "," : "") + kccJsonText(tables[i].first) + ":" +
                   QByteArray::number(tables[i].second);
        out += "}";
        // Here the report appears whenever it was posted, even without the option, and is absent
        // otherwise. The text form shows it only on request and says so when it was not posted.
        if (posted) {
            out += ",\"report\":{";
            int i = 0;
            for (auto it = report.constBegin(); it != report.constEnd(); ++it, ++i)
                out += QByteArray(i ? "," : "") + json(it.key()) + ":" + json(it.value());
            out += "}";
        }
        kccPrint(out + "}\n");
    } else {
        QString t;
        t += QStringLiteral("location        %1 (%2)\n")
                 .arg(folder.isEmpty() ? QStringLiteral("none") : folder, p.describe(folder));
        t += QStringLiteral("data file       %1\n").arg(fileText);
        t += QStringLiteral("database        %1\n")
                 .arg(usable ? QStringLiteral("usable") : QStringLiteral("NOT USABLE: ") + error);
        t += QStringLiteral("lock-file mode  %1\n").arg(modeText(mode));
        t += QStringLiteral("other processes %1\n")
                 .arg(others ? QStringLiteral("running") : QStringLiteral("none"));
        t += QStringLiteral("last backup     %1\n")
                 .arg(lastBackup.isEmpty() ? QStringLiteral("never") : lastBackup);
        t += backups.isEmpty() ? QStringLiteral("backups         none\n")
                               : QStringLiteral("backups\n");
        for (const Backup& b : qAsConst(backups))
            t += QStringLiteral("  %1  %2 bytes  %3  (%4)\n")
                     .arg(b.file)
                     .arg(b.size)
                     .arg(b.time.toString(Qt::ISODate), b.role);
        if (!aside.isEmpty()) {
            t += QStringLiteral(
                "kept aside      (damaged or replaced files the store did not "
                "delete; remove them when no longer needed)\n");
            for (const QString& a : aside)
                t += QStringLiteral("  %1\n").arg(a);
        }
        t += tables.isEmpty() ? QStringLiteral("sub-databases   none\n")
                              : QStringLiteral("sub-databases\n");
        // Names may hold any bytes. The escaped form is valid UTF-8, so it can go through a
        // QString without loss.
        for (const auto& table : qAsConst(tables))
            t += QStringLiteral("  %1  %2 %3\n")
                     .arg(kccFromUtf8(kccEscaped(table.first)))
                     .arg(table.second)
                     .arg(table.second == 1 ? QStringLiteral("key") : QStringLiteral("keys"));
        if (s.args.has(Opt::Report)) {
            t += posted ? QStringLiteral("initialisation report\n")
                        : QStringLiteral("initialisation report  (not posted)\n");
            for (auto it = report.constBegin(); it != report.constEnd(); ++it)
                t += QStringLiteral("  %1 = %2\n").arg(it.key(), it.value());
        }
        kccPrint(t.toUtf8());
    }
    // Comes after the printing, so a script gets the complete status as well as the failing exit
    // code. The same reason stands in the problem member or the database line.
    if (!usable)
        return kccFail(kExitFailed,
                       QStringLiteral("the store cannot use its database: %1").arg(error));
    return kExitOk;
}
