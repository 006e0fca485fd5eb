// import: the whole file is checked first, written in one request, then
// read back from the database after the store closed it.
#include "kcccommands.h"
#include "kccimport.h"
#include "sdk/kccnames.h"

#include <QFile>
#include <QMap>
#include <QSet>
#include <optional>

using orx::kcc::VantorelBatchData;
using orx::kcc::VantorelMultiBatchData;

namespace {

// Puts a name or key in quotes for a message. Escaping works on the UTF-8 bytes, so the text is
// converted there and back.
QString shown(const QString& s) { return '"' + kccFromUtf8(kccEscaped(s.toUtf8())) + '"'; }

// Fills text from standard input or from the named file and returns an exit code. The caller takes
// a nonzero code as failure and passes it on unchanged, the message having gone through kccFail
// here.
int readInput(const KccArgs& args, QByteArray* text)
{
    QString error;
    if (args.isStdin(0)) {
        if (!kccReadStdin(text, &error))
            return kccFail(kExitBadInput, error + QStringLiteral("; nothing was written"));
        return kExitOk;
    }
    QFile f(args.args[0]);
    if (!f.open(QIODevice::ReadOnly))
        return kccFail(kExitBadInput, QStringLiteral("cannot read %1: %2; nothing was written")
                                          .arg(args.args[0], f.errorString()));
    *text = f.readAll();
    // readAll() has no failure result of its own: it returns whatever it got. Without this check a
    // read that broke off halfway would be parsed as if it were the complete file.
    if (f.error() != QFileDevice::NoError)
        return kccFail(kExitBadInput, QStringLiteral("cannot read %1: %2; nothing was written")
                                          .arg(args.args[0], f.errorString()));
    return kExitOk;
}

// What the store can never hold, found before anything is written.
int checkLimits(const QList<VantorelMultiBatchData>& tables, const QString& file)
{
    const int maxKey = KccOfflineDb::defaultMaxKeySize();
    const int maxName = KccOfflineDb::defaultMaxNameSize();
    const int maxValue = KccOfflineDb::defaultMaxValueSize();
    for (const VantorelMultiBatchData& t : tables) {
        // Limits count UTF-8 bytes, not QString's UTF-16 units: "é" has size 1 as a QString but
        // takes 2 bytes here.
        if (t.subDbName.toUtf8().size() > maxName)
            return kccFail(kExitBadInput,
                           QStringLiteral("%1: the sub-database name %2 is longer than the %3 "
                                          "bytes the store holds; nothing was written")
                               .arg(file, shown(t.subDbName))
                               .arg(maxName));
        for (const VantorelBatchData& item : t.items) {
            // Tested before the op is looked at, so an import can neither write nor remove this
            // record.
            if (KccOfflineDb::isInternal(t.subDbName.toUtf8(), item.key.toUtf8()))
                return kccFail(kExitBadInput,
                               QStringLiteral("%1: %2 in %3 is the store's own record; kcc does "
                                              "not write it; nothing was written")
                                   .arg(file, shown(item.key), shown(t.subDbName)));
            const int k = item.key.toUtf8().size();
            // Op 1 writes a value. Any other op is taken as a removal, here and in verify(), and
            // has no value to measure, so only its key can be too long.
            const int v = item.op == 1 ? item.value.toString().toUtf8().size() : 0;
            if (k <= maxKey && v <= maxValue)
                continue;
            // When both key and value are too long, the key is the one reported: each choice below
            // tests k > maxKey first, so word, size and limit stay in step.
            return kccFail(kExitBadInput,
                           QStringLiteral("%1: in %2 the key %3 has a %4 of %5 bytes; the store "
                                          "holds at most %6; nothing was written")
                               .arg(file, shown(t.subDbName), shown(item.key),
                                    k > maxKey ? QStringLiteral("key") : QStringLiteral("value"))
                               .arg(k > maxKey ? k : v)
                               .arg(k > maxKey ? maxKey : maxValue));
        }
    }
    // Every database of the store holds maintable (its probe record).
    QSet<QString> names{QString::fromLatin1(kccnames::kDefaultSubDb)};
    // The set counts repeated names once: importing "a" and "b" needs 3 sub-databases, importing
    // "maintable" and "a" needs 2. What the database already holds is not known yet; kccImport()
    // counts that in after a refused write.
    for (const VantorelMultiBatchData& t : tables)
        names.insert(t.subDbName);
    if (names.size() > kccnames::kMaxSubDatabases)
        return kccFail(kExitFailed,
                       QStringLiteral("%1 needs %2 sub-databases with maintable; one database "
                                      "holds at most %3; nothing was written")
                           .arg(file)
                           .arg(names.size())
                           .arg(kccnames::kMaxSubDatabases));
    return kExitOk;
}

// The file holds what the import asked for: with emptyFirst exactly the
// written keys, otherwise those keys with their values and no removed key.
int verify(KccSession& s, const QList<VantorelMultiBatchData>& tables, bool emptyFirst)
{
    KccOfflineDb db;
    QString error;
    if (!s.openOffline(db, &error))
        return kccFail(kExitFailed, QStringLiteral("cannot read the database back: %1").arg(error));
    int differ = 0;
    QString first;
    for (const VantorelMultiBatchData& t : tables) {
        // Keyed by the stored bytes, with an empty optional for a key that must be absent. A key
        // that comes twice in the items keeps its last entry: "k" as "1" and then "2" expects "2".
        QMap<QByteArray, std::optional<QByteArray>> wanted;
        for (const VantorelBatchData& item : t.items)
            wanted[item.key.toUtf8()] =
                item.op == 1 ? std::optional<QByteArray>(item.value.toString().toUtf8())
                             : std::nullopt;
        QList<KccEntry> entries;
        bool exists = false;
        const QByteArray name = t.subDbName.toUtf8();
        if (!db.entries(name, &entries, &exists, &error))
            return kccFail(kExitFailed, error);
        // The store's own record is left out, since checkLimits() keeps it out of every import and
        // it would count as a surplus key under emptyFirst.
        QMap<QByteArray, QByteArray> stored;
        for (const KccEntry& e : qAsConst(entries))
            if (!KccOfflineDb::isInternal(name, e.key))
                stored.insert(e.key, e.value);
        // Counts each difference but keeps only the first one's text, which is enough for a single
        // message line.
        auto note = [&](const QByteArray& key) {
            if (differ++ == 0)
                first = QStringLiteral("%1 in %2").arg(shown(kccFromUtf8(key)), shown(t.subDbName));
        };
        // An absent sub-database is a difference by itself, noted with an empty key. Otherwise an
        // import of an empty one would pass without its having been created.
        if (!exists)
            note(QByteArray());
        for (auto it = wanted.constBegin(); it != wanted.constEnd(); ++it) {
            const auto found = stored.constFind(it.key());
            // A wanted value differs when the key is missing or holds other bytes; a removal
            // differs when the key is still there.
            if (it.value() ? found == stored.constEnd() || found.value() != *it.value()
                           : found != stored.constEnd())
                note(it.key());
        }
        // Without emptyFirst, surplus keys are simply those the sub-database held before, so they
        // are no difference.
        if (emptyFirst)
            for (auto it = stored.constBegin(); it != stored.constEnd(); ++it)
                if (!wanted.contains(it.key()))
                    note(it.key());
    }
    if (differ == 0)
        return kExitOk;
    return kccFail(kExitFailed, QStringLiteral("the database does not hold what was imported: %1 "
                                               "keys differ, the first %2 (another process may "
                                               "have written since)")
                                    .arg(differ)
                                    .arg(first));
}

}  // namespace

// Runs the import in a fixed order: read, parse, check limits, start the store, write, stop it,
// read back. Each step returns its exit code at once on failure, so nothing reaches the store
// until the whole input has passed.
int kccImport(KccSession& s)
{
    const QString file = s.args.isStdin(0) ? QStringLiteral("standard input") : s.args.args[0];
    QByteArray text;
    if (const int rc = readInput(s.args, &text))
        return rc;
    KccImport data;
    QString error;
    if (!parseImport(text, s.args.has(Opt::Multi), data, &error))
        return kccFail(kExitBadInput,
                       QStringLiteral("%1: %2; nothing was written").arg(file, error));
    QList<VantorelMultiBatchData> tables = data.tables;
    // Can only be decided after parsing, because namesTables depends on what the file turned out
    // to be.
    if ((data.namesTables || s.args.has(Opt::Multi)) &&
        (s.args.has(Opt::Sub) || s.args.has(Opt::Scope)))
        return kccFail(kExitUsage, QStringLiteral("%1 names its sub-databases; -s and --scope "
                                                  "apply to a plain object of keys")
                                       .arg(file));
    // A plain object becomes a list of one table under the chosen sub-database, so that the
    // checks, the write and the read-back deal with one shape only.
    if (!s.args.has(Opt::Multi) && !data.namesTables)
        tables = {VantorelMultiBatchData{data.items, s.args.table()}};
    if (const int rc = checkLimits(tables, file))
        return rc;
    // An export without tables succeeds without starting the store. A plain object without keys
    // still makes one table with no items and goes on.
    if (tables.isEmpty())
        return kExitOk;
    if (const int rc = s.start())
        return rc;
    if (const int rc = s.requireDatabase())
        return rc;
    orx::kcc::MultiBatchOptions m;
    m.batchMode = 1;
    m.emptyFirst = s.args.has(Opt::EmptyFirst);
    m.callback = KccHost::callback();
    // Each attempt clears the old completions first, or first() could return the result of an
    // earlier try. The order of the && chain matters too: first() is valid only once the wait has
    // reported a completion.
    const bool done = kccRetryBusy([&] {
        s.host.clearCompletions();
        return s.host.handler()->multiOverwrite(tables, m) &&
               s.host.waitForCompletions(1, 600000) && s.host.completions().first().ok;
    });
    // Comes before both outcomes, as each of them opens the database file directly.
    s.stop();
    if (!done) {
        KccOfflineDb db;
        if (const int rc = s.openStore(db))
            return rc;
        QList<QByteArray> existing;
        // Looks for the cause of the refusal by joining the names on disk with those imported: "a"
        // and "b" stored plus "b" and "c" imported make 3. If the names can't be listed, the
        // general message below is used.
        if (db.tables(&existing, &error)) {
            QSet<QByteArray> all(existing.begin(), existing.end());
            for (const VantorelMultiBatchData& t : qAsConst(tables))
                all.insert(t.subDbName.toUtf8());
            if (all.size() > kccnames::kMaxSubDatabases)
                return kccFail(kExitFailed,
                               QStringLiteral("the store refused the import: the database would "
                                              "need %1 sub-databases and holds at most %2")
                                   .arg(all.size())
                                   .arg(kccnames::kMaxSubDatabases));
        }
        return kccFail(kExitFailed, QStringLiteral("the store refused the import within 5 s "
                                                   "(another process kept the database busy, or "
                                                   "the disk is full)"));
    }
    return verify(s, tables, m.emptyFirst);
}
