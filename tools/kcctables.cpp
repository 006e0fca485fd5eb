// list, tables, export, drop: what a database holds, read with libmdbx after
// the plug-in closed it, and the removal of a whole sub-database.
#include "kcccommands.h"

#include "sdk/kccnames.h"

namespace {

// For messages only: the bytes are escaped, decoded and quoted here, while the data the commands
// print is formatted separately.
QString shown(const QByteArray& b) { return '"' + kccFromUtf8(kccEscaped(b)) + '"'; }

// Starts and stops the plug-in (which opens, and if need be repairs, the
// database it uses), then opens that database read-only.
int openClosedStore(KccSession& s, KccOfflineDb& db)
{
    // A nonzero result is an exit code, which the commands hand on unchanged; `db` may be read
    // only after this function returned 0.
    if (const int rc = s.start())
        return rc;
    // The session must end before the offline open, so that the file is read in the state the
    // plug-in left at its close.
    s.stop();
    return s.openStore(db);
}

// The entries of a table without the store's own records.
bool visibleEntries(const KccOfflineDb& db, const QByteArray& table, QList<KccEntry>* out,
                    bool* exists, QString* error)
{
    QList<KccEntry> all;
    if (!db.entries(table, &all, exists, error))
        return false;
    // The filter leaves `*exists` as the database reported it, so a table that holds nothing but
    // the store's own records comes out as existing with no entries. Matches are appended to `out`
    // without clearing it, so callers pass a fresh list for each table.
    for (const KccEntry& e : qAsConst(all))
        if (!KccOfflineDb::isInternal(table, e.key))
            out->append(e);
    return true;
}

// The tables an export or list covers: -s/--scope, else every one.
int selectedTables(const KccSession& s, const KccOfflineDb& db, QList<QByteArray>* names)
{
    QString error;
    // Either option narrows the choice to one table. Its name is not looked up here; kccExport
    // finds out whether it exists when it reads the entries.
    if (!s.args.has(Opt::Sub) && !s.args.has(Opt::Scope))
        return db.tables(names, &error) ? kExitOk : kccFail(kExitFailed, error);
    names->append(s.args.table().toUtf8());
    return kExitOk;
}

int nulRefused(const QByteArray& what)
{
    return kccFail(kExitFailed,
                   QStringLiteral("%1 holds a NUL byte and cannot be written NUL-separated; use "
                                  "--json")
                       .arg(shown(what)));
}

}  // namespace

int kccList(KccSession& s)
{
    KccOfflineDb db;
    if (const int rc = openClosedStore(s, db))
        return rc;
    const QByteArray table = s.args.table().toUtf8();
    QList<KccEntry> entries;
    bool exists = false;
    QString error;
    if (!visibleEntries(db, table, &entries, &exists, &error))
        return kccFail(kExitFailed, error);
    // An existing table without visible keys is no error: it prints `[]` in JSON mode and nothing
    // in the other modes.
    if (!exists)
        return kccFail(kExitNotFound,
                       QStringLiteral("there is no sub-database %1").arg(shown(table)));
    QByteArray out = s.mode() == KccMode::Json ? "[" : "";
    for (int i = 0; i < entries.size(); ++i) {
        QByteArray field;
        // The output is collected in `out` and printed only after the loop, so a refused key
        // leaves nothing half printed.
        if (!kccField(s.mode(), entries[i].key, &field))
            return nulRefused(entries[i].key);
        // JSON puts a comma before each element but the first, while the other modes end each key
        // with its own terminator: two keys in NUL mode give two NUL bytes, the last one included.
        if (s.mode() == KccMode::Json)
            out += (i ? "," : "") + field;
        else
            out += field + (s.mode() == KccMode::Zero ? '\0' : '\n');
    }
    kccPrint(s.mode() == KccMode::Json ? out + "]\n" : out);
    return kExitOk;
}

int kccTables(KccSession& s)
{
    KccOfflineDb db;
    if (const int rc = openClosedStore(s, db))
        return rc;
    QList<QByteArray> names;
    QString error;
    if (!db.tables(&names, &error))
        return kccFail(kExitFailed, error);
    QByteArray out = s.mode() == KccMode::Json ? "[" : "";
    for (int i = 0; i < names.size(); ++i) {
        // Only JSON mode reads the tables' contents, to count them; the other modes need just the
        // names. The count leaves out the store's own records: a table with three records, one of
        // them internal, shows `"keys":2`.
        if (s.mode() == KccMode::Json) {
            QList<KccEntry> entries;
            bool exists = false;
            if (!visibleEntries(db, names[i], &entries, &exists, &error))
                return kccFail(kExitFailed, error);
            // The QByteArray around the comma is needed, since the two string literals beside each
            // other could not be joined with `+`.
            out += QByteArray(i ? "," : "") + "{\"name\":" + kccJsonText(names[i]) +
                   ",\"keys\":" + QByteArray::number(entries.size()) + "}";
            continue;
        }
        QByteArray field;
        if (!kccField(s.mode(), names[i], &field))
            return nulRefused(names[i]);
        out += field + (s.mode() == KccMode::Zero ? '\0' : '\n');
    }
    kccPrint(s.mode() == KccMode::Json ? out + "]\n" : out);
    return kExitOk;
}

int kccExport(KccSession& s)
{
    KccOfflineDb db;
    if (const int rc = openClosedStore(s, db))
        return rc;
    QList<QByteArray> names;
    if (const int rc = selectedTables(s, db, &names))
        return rc;
    // With both options set, `lines` wins, as it is tested first both for the name and for the
    // layout.
    const bool lines = s.args.has(Opt::Lines);
    const bool jsonLines = s.args.has(Opt::JsonLines);
    // The document's head goes out with its first table, once that was read:
    // a sub-database that is not there prints nothing.
    bool begun = false;
    // Can be called repeatedly: `begun` lets the head out once, and the two line formats have
    // none.
    auto begin = [&] {
        if (!begun && !lines && !jsonLines)
            kccPrint("{\"format\": \"kcc-export\", \"version\": 1, \"tables\": [");
        begun = true;
    };
    for (int t = 0; t < names.size(); ++t) {
        QList<KccEntry> entries;
        bool exists = false;
        QString error;
        if (!visibleEntries(db, names[t], &entries, &exists, &error))
            return kccFail(kExitFailed, error);
        if (!exists)
            return kccFail(kExitNotFound,
                           QStringLiteral("there is no sub-database %1").arg(shown(names[t])));
        const QByteArray name = lines ? kccEscaped(names[t]) : kccJsonText(names[t]);
        QByteArray out;
        if (lines) {
            for (const KccEntry& e : qAsConst(entries))
                out += name + '\t' + kccEscaped(e.key) + '\t' + kccEscaped(e.value) + '\n';
        } else if (jsonLines) {
            // A table without entries would leave no trace in this format, so it gets a line with
            // its name alone: `["t"]`, against `["t", "k", "v"]` for an entry.
            if (entries.isEmpty())
                out += '[' + name + "]\n";
            for (const KccEntry& e : qAsConst(entries))
                out += '[' + name + ", " + kccJsonText(e.key) + ", " + kccJsonText(e.value) + "]\n";
        } else {
            // The separator depends on the table's index: the first table starts with a newline,
            // later ones with a comma and a newline. The entries below follow the same scheme.
            out += QByteArray(t ? ",\n" : "\n") + "  {\"name\": " + name + ", \"entries\": [";
            for (int i = 0; i < entries.size(); ++i)
                out += QByteArray(i ? ",\n    " : "\n    ") + '[' + kccJsonText(entries[i].key) +
                       ", " + kccJsonText(entries[i].value) + ']';
            out += "]}";
        }
        begin();
        kccPrint(out);
    }
    // Does nothing after a table was printed. With no tables at all it still writes the head, so
    // that the closing brackets below complete a valid document.
    begin();
    if (!lines && !jsonLines)
        kccPrint("]}\n");
    return kExitOk;
}

int kccDrop(KccSession& s)
{
    const QString name = s.args.args[0];
    // The limit counts UTF-8 bytes, not characters: a name of 10 letters "é" takes 20. It is
    // tested before the start, so a refused name opens nothing.
    if (name.toUtf8().size() > KccOfflineDb::defaultMaxNameSize())
        return kccFail(kExitFailed, QStringLiteral("the name is longer than the store holds"));
    if (const int rc = s.start())
        return rc;
    if (const int rc = s.requireDatabase())
        return rc;
    orx::kcc::BatchOptions b;
    b.subDbName = name;
    b.callback = KccHost::callback();
    // Each attempt clears the earlier completions, so that `first()` belongs to this attempt. The
    // order of the `&&` terms matters too: `first()` needs a non-empty list and is reached only
    // once the wait has succeeded.
    const bool done = kccRetryBusy([&] {
        s.host.clearCompletions();
        return s.host.handler()->dropSubDb(b) && s.host.waitForCompletions(1, 60000) &&
               s.host.completions().first().ok;
    });
    s.stop();
    KccOfflineDb db;
    if (const int rc = s.openStore(db))
        return rc;
    // The store keeps maintable (it writes its probe record there again at
    // the close): dropping it leaves it without the user's keys.
    const QByteArray table = name.toUtf8();
    const bool kept = table == kccnames::kDefaultSubDb;
    QList<KccEntry> entries;
    bool exists = false;
    QString error;
    if (!visibleEntries(db, table, &entries, &exists, &error))
        return kccFail(kExitFailed, error);
    // The test differs by table. The default one passes when it has no visible entries left, even
    // though it exists; another one must be gone, and fails if it exists, even empty.
    if (kept ? !entries.isEmpty() : exists)
        return kccFail(kExitFailed, QStringLiteral("the store did not drop %1 within 5 s (another "
                                                   "process kept the database busy?)")
                                        .arg(shown(table)));
    // The file decides, not the completion: a drop that was reported as failed but is seen in the
    // file gives a note and still exits 0.
    if (!done)
        kccNote(QStringLiteral("the store reported a failure, but %1 is %2")
                    .arg(shown(table), kept ? QStringLiteral("empty") : QStringLiteral("gone")));
    return kExitOk;
}
