// watch: changes made by any process, found by polling the database's last
// transaction id (a poll when nothing changed reads only that number), then
// comparing what is watched with what it held before.
#include "kcccommands.h"

#include <signal.h>
#include <QMap>
#include <QThread>
#include <atomic>

namespace {

// Shared between the signal handler and the polling loop. The handler does nothing but set it,
// because little else is allowed in a signal handler.
std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop = true; }

using Snapshot = QMap<QByteArray, QMap<QByteArray, QByteArray>>;  // table -> key -> value

struct Watched {
    QByteArray table;  // empty: every table
    QByteArray key;    // empty: every key of the table(s)
};

// A table gets into the result only with its first visible entry, so an empty table and an absent
// one look the same to printChanges. The old content of `out` is dropped first.
bool snapshot(const KccOfflineDb& db, const Watched& w, Snapshot* out, QString* error)
{
    out->clear();
    QList<QByteArray> names;
    if (w.table.isEmpty()) {
        if (!db.tables(&names, error))
            return false;
    } else {
        names << w.table;
    }
    for (const QByteArray& name : qAsConst(names)) {
        // A watched key is looked up directly instead of reading the whole table. The
        // internal-record filter below does not apply to it.
        if (!w.key.isEmpty()) {
            QByteArray v;
            bool found = false;
            if (!db.value(name, w.key, &v, &found, error))
                return false;
            if (found)
                (*out)[name].insert(w.key, v);
            continue;
        }
        QList<KccEntry> entries;
        bool exists = false;
        if (!db.entries(name, &entries, &exists, error))
            return false;
        for (const KccEntry& e : qAsConst(entries))
            if (!KccOfflineDb::isInternal(name, e.key))
                (*out)[name].insert(e.key, e.value);
    }
    return true;
}

// One change in the chosen form; false when -z meets a field with a NUL.
bool line(KccMode mode, const QByteArray& op, const QByteArray& table, const QByteArray& key,
          const QByteArray* value, QByteArray* out)
{
    if (mode == KccMode::Json) {
        *out += "{\"op\":\"" + op + "\",\"table\":" + kccJsonText(table) +
                ",\"key\":" + kccJsonText(key) +
                (value ? ",\"value\":" + kccJsonText(*value) : QByteArray()) + "}\n";
        return true;
    }
    // The number of fields depends on the operation: `set` has four, `rm` has three. In NUL mode
    // each field ends with a NUL and nothing else marks the end of a change, so a reader must go
    // by the first field.
    QList<QByteArray> fields{op, table, key};
    if (value)
        fields << *value;
    for (int i = 0; i < fields.size(); ++i) {
        QByteArray f;
        if (!kccField(mode, fields[i], &f))
            return false;
        *out += mode == KccMode::Zero ? f + '\0' : f + (i + 1 < fields.size() ? '\t' : '\n');
    }
    return true;
}

// Prints what changed from `before` to `after`; returns how many changes,
// or -1 when a change cannot be printed NUL-separated.
int printChanges(KccMode mode, const Snapshot& before, const Snapshot& after)
{
    int n = 0;
    bool ok = true;
    QByteArray out;
    // New and changed keys both count as `set`. Going from {a:1, b:2} to {a:3} prints `set` for
    // `a` with 3, then `rm` for `b` from the second loop, and returns 2.
    for (auto t = after.constBegin(); t != after.constEnd(); ++t) {
        const QMap<QByteArray, QByteArray> old = before.value(t.key());
        for (auto it = t.value().constBegin(); it != t.value().constEnd(); ++it) {
            const auto was = old.constFind(it.key());
            if (was == old.constEnd() || was.value() != it.value()) {
                ok = ok && line(mode, "set", t.key(), it.key(), &it.value(), &out);
                ++n;
            }
        }
    }
    for (auto t = before.constBegin(); t != before.constEnd(); ++t) {
        // For a table that is gone, `value()` gives an empty map, so each of its former keys is
        // printed as removed.
        const QMap<QByteArray, QByteArray> now = after.value(t.key());
        for (auto it = t.value().constBegin(); it != t.value().constEnd(); ++it) {
            if (!now.contains(it.key())) {
                ok = ok && line(mode, "rm", t.key(), it.key(), nullptr, &out);
                ++n;
            }
        }
    }
    kccPrint(out);
    return ok ? n : -1;
}

}  // namespace

int kccWatch(KccSession& s)
{
    Watched w;
    // Naming a key also fixes the table, so snapshot is not asked for one key across all tables.
    if (s.args.has(Opt::Sub) || s.args.has(Opt::Scope) || !s.args.args.isEmpty())
        w.table = s.args.table().toUtf8();
    if (!s.args.args.isEmpty())
        w.key = s.args.args[0].toUtf8();
    const int interval = s.args.number(Opt::Interval, 250);
    const int count = s.args.number(Opt::Count, 0);

    // Installed before the start: a signal that comes while the store opens is kept in `g_stop`,
    // and the loop below then does not begin.
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (const int rc = s.start())
        return rc;
    s.stop();
    KccOfflineDb db;
    if (const int rc = s.openStore(db))
        return rc;
    Snapshot seen;
    QString error;
    // This first state is only the baseline; what the database already holds is not printed.
    if (!snapshot(db, w, &seen, &error))
        return kccFail(kExitFailed, error);
    // The snapshot lacks an empty table as well as an absent one, so the database is asked which
    // it is before the note is given.
    if (!w.table.isEmpty() && w.key.isEmpty() && !seen.contains(w.table)) {
        QList<KccEntry> entries;
        bool exists = false;
        if (db.entries(w.table, &entries, &exists, &error) && !exists)
            kccNote(QStringLiteral("there is no sub-database \"%1\" yet; watching for it")
                        .arg(kccFromUtf8(kccEscaped(w.table))));
    }
    kccNote(QStringLiteral("watching %1 (every %2 ms)").arg(db.folder()).arg(interval));
    uint64_t txn = db.lastTxnId();
    int changes = 0;
    // A count of 0 means no limit. It is tested between polls and a batch is printed whole: with a
    // count of 3, batches of 2 and 4 print 6 changes.
    while (!g_stop && (count == 0 || changes < count)) {
        QThread::msleep(ulong(interval));
        const uint64_t now = db.lastTxnId();
        if (now == txn)
            continue;
        // The id was read before the snapshot. A commit that falls between the two may already
        // show in `next`, and the newer id makes the following poll compare again.
        txn = now;
        Snapshot next;
        if (!snapshot(db, w, &next, &error))
            return kccFail(kExitFailed, error);
        // Only the two states are compared: a key set and put back between polls prints nothing,
        // and 0 is a normal result when the transaction touched something not watched.
        const int n = printChanges(s.mode(), seen, next);
        if (n < 0)
            return kccFail(kExitFailed, QStringLiteral("a change holds a NUL byte and cannot be "
                                                       "written NUL-separated; use --json"));
        changes += n;
        seen = next;
        // Flushed after each batch, so that a reader on a pipe gets the changes while the watch
        // goes on.
        if (!kccFlush(&error))
            return kccFail(kExitFailed, error);  // no one reads what watch prints
    }
    return kExitOk;
}
