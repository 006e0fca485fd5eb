// get, set, rm, put, batch-get. Every write is read back from the file
// after the store closed it: exit 0 means the file holds what was asked.
#include "kcccommands.h"

#include <QVariant>
#include <optional>

namespace {

// The handler gets the scope number and the sub-database name as two separate options, while the
// reads of the file in these commands use `s.args.table()`. Both must lead to the same table, or a
// write would be checked in the wrong place.
orx::kcc::ValueOptions valueOptions(const KccArgs& a)
{
    orx::kcc::ValueOptions v;
    v.scope = a.number(Opt::Scope, 0);
    v.subDbName = a.value(Opt::Sub);
    return v;
}

QString fromBytes(const QByteArray& b) { return kccFromUtf8(b); }

QString quoted(const QString& key) { return '"' + kccFromUtf8(kccEscaped(key.toUtf8())) + '"'; }

// The store's probe record is its own: a write of it would be undone (or
// fail) at the close, so it is refused before the store starts.
int refuseInternal(const KccSession& s, const QString& key)
{
    // The result works as a go-ahead: kExitOk is zero, so the callers' `if (const int rc = ...)`
    // passes on, and the refusal's nonzero code ends the command.
    if (!KccOfflineDb::isInternal(s.args.table().toUtf8(), key.toUtf8()))
        return kExitOk;
    return kccFail(kExitUsage, QStringLiteral("%1 in %2 is the store's own record; kcc does not "
                                              "write it (nothing was written)")
                                   .arg(quoted(key), quoted(s.args.table())));
}

// Limits libmdbx sets for every database this store creates.
int checkLimits(const QByteArray& key, const QByteArray* value)
{
    // Sizes are in bytes of UTF-8, and a size equal to the limit passes. These are the limits of a
    // newly created database; an existing one may have its own, which is why verify asks the
    // opened file again.
    const int maxKey = KccOfflineDb::defaultMaxKeySize();
    if (key.size() > maxKey)
        return kccFail(kExitFailed, QStringLiteral("the key is %1 bytes long; the store holds keys "
                                                   "of at most %2 bytes (nothing was written)")
                                        .arg(key.size())
                                        .arg(maxKey));
    const int maxValue = KccOfflineDb::defaultMaxValueSize();
    // A removal passes null, as it has no value to measure.
    if (value && value->size() > maxValue)
        return kccFail(kExitFailed, QStringLiteral("the value is %1 bytes long; the store holds "
                                                   "values of at most %2 bytes (nothing was "
                                                   "written)")
                                        .arg(value->size())
                                        .arg(maxValue));
    return kExitOk;
}

// The value of a write: the argument, or standard input (UTF-8 text).
int valueOf(const KccSession& s, QByteArray* value)
{
    // Standard input is chosen by the option or by the second argument. Otherwise that argument is
    // the value, so it must be present.
    if (!s.args.has(Opt::Stdin) && !s.args.isStdin(1)) {
        *value = s.args.args[1].toUtf8();
        return kExitOk;
    }
    QString error;
    if (!kccReadStdin(value, &error))
        return kccFail(kExitBadInput, error);
    // The value goes to the handler as a QString, which cannot carry arbitrary bytes. Input that
    // is not UTF-8 would change on the way, and verify, which compares bytes, would then not find
    // what was asked. Nothing is trimmed here: a final newline is part of the value.
    if (!kccIsUtf8(*value))
        return kccFail(kExitBadInput, QStringLiteral("standard input is not UTF-8 text; the store "
                                                     "keeps text only (nothing was written)"));
    return kExitOk;
}

// Why the plug-in refused or missed: no usable database, or `otherwise`.
int explain(KccSession& s, const QString& otherwise)
{
    // Run after `s.stop()`. Opening the store first lets a missing or unusable database be
    // reported with its own code and message; only if it opens does the caller's message apply.
    // The callers return the result as their exit code, and both paths are failures.
    KccOfflineDb db;
    if (const int rc = s.openStore(db))
        return rc;
    return kccFail(kExitFailed, otherwise);
}

// After the store closed: the file holds `expected` for the key (or, with
// null, no value). `before`, when known, is what the key held before a
// queued write: a file that still holds it never got the write.
int verify(KccSession& s, const QString& key, const QByteArray* expected,
           const std::optional<QByteArray>* before = nullptr)
{
    KccOfflineDb db;
    QString error;
    // A failed open is reported as a failed read-back, since by now the command has handed its
    // write to the store.
    if (!s.openOffline(db, &error))
        return kccFail(kExitFailed, QStringLiteral("cannot read the database back: %1").arg(error));
    QByteArray stored;
    bool found = false;
    const QByteArray keyBytes = key.toUtf8();
    if (!db.value(s.args.table().toUtf8(), keyBytes, &stored, &found, &error))
        return kccFail(kExitFailed, QStringLiteral("cannot read the database back: %1").arg(error));
    // Only the key's absence counts, so a key that was not there before the removal passes as
    // well.
    if (!expected) {
        if (!found)
            return kExitOk;
        return kccFail(kExitFailed, QStringLiteral("%1 is still in %2: the store did not write the "
                                                   "removal (another process may have held the "
                                                   "write lock; -v shows the store's log)")
                                        .arg(quoted(key), db.folder()));
    }
    // An exact match comes first. When the new value equals the old one, the command therefore
    // succeeds and does not take the unchanged file for a lost write.
    if (found && stored == *expected)
        return kExitOk;
    // Example: the key held `a` and `b` was asked for. If the file still has `a`, the queued write
    // never arrived; if it has `c`, the next case applies. An empty optional equals no stored
    // value, so a key without a known earlier value also goes on to the next case.
    if (found && before && *before == stored)
        return kccFail(kExitFailed, QStringLiteral("%1 still holds its earlier value in %2: the "
                                                   "store's close could not write the queued "
                                                   "change (another process held the write lock "
                                                   "past the close; -v shows the store's log)")
                                        .arg(quoted(key), db.folder()));
    if (found)
        return kccFail(kExitFailed, QStringLiteral("%1 holds another value in %2 (another process "
                                                   "may have written it since)")
                                        .arg(quoted(key), db.folder()));
    // From here the key is not in the file. The limit is that of the opened database, which can be
    // lower than the default used by checkLimits: with a limit of 500 bytes, a key of 600 gets
    // this message instead of the one about the lock.
    if (keyBytes.size() > db.maxKeySize())
        return kccFail(kExitFailed, QStringLiteral("%1 was not written: it is %2 bytes long and "
                                                   "this database holds keys of at most %3 bytes")
                                        .arg(quoted(key))
                                        .arg(keyBytes.size())
                                        .arg(db.maxKeySize()));
    return kccFail(kExitFailed, QStringLiteral("%1 was not written to %2: the store's close could "
                                               "not write it (another process may have held the "
                                               "write lock; -v shows the store's log)")
                                    .arg(quoted(key), db.folder()));
}

int printValue(const KccSession& s, const QString& key, const QByteArray& value)
{
    switch (s.mode()) {
    case KccMode::Json:
        kccPrint("{" + kccJsonText(key.toUtf8()) + ":" + kccJsonText(value) + "}\n");
        return kExitOk;
    case KccMode::Zero:
        // In this mode a NUL ends the value, so one inside it would make a reader see two values.
        if (value.contains('\0'))
            return kccFail(kExitFailed, QStringLiteral("the value holds a NUL byte; use --json"));
        kccPrint(value + '\0');
        return kExitOk;
    case KccMode::Text:
        // The value goes out as it is, with one newline added: `ab` gives three bytes. Batch-get
        // differs, passing its fields through kccField.
        kccPrint(value + '\n');
        return kExitOk;
    }
    return kExitOk;
}

// The store hands bytes that are not UTF-8 text (written by another tool)
// back decoded, each bad sequence as U+FFFD: what is shown is then the
// file's own bytes, as export shows them. Read after the store's session.
QByteArray asInFile(KccSession& s, const QString& key, const QByteArray& decoded)
{
    static const QByteArray kReplacement("\xef\xbf\xbd");
    // The cheap test comes first: the database is opened again only when the decoded text has a
    // U+FFFD in it, which may stand for a bad sequence.
    if (!decoded.contains(kReplacement))
        return decoded;
    KccOfflineDb db;
    QString error;
    if (!s.openOffline(db, &error))
        return decoded;
    QByteArray stored;
    bool found = false;
    // If the stored bytes are valid UTF-8, the U+FFFD is a real character of the value and the
    // decoded text is right. If the read fails or the key is gone by now, the decoded text is the
    // best there is.
    if (!db.value(s.args.table().toUtf8(), key.toUtf8(), &stored, &found, &error) || !found ||
        kccIsUtf8(stored))
        return decoded;
    return stored;
}

}  // namespace

int kccGet(KccSession& s)
{
    const QString key = s.args.args[0];
    if (const int rc = s.start())
        return rc;
    QVariant v;
    const bool found = s.host.handler()->getValue(key, &v, valueOptions(s.args));
    // Stopped on both paths before the file is opened, by asInFile for a value that was found and
    // by openStore for a miss.
    s.stop();
    if (found)
        return printValue(s, key, asInFile(s, key, v.toString().toUtf8()));
    KccOfflineDb db;
    // A miss alone does not say why. This open separates an unusable database from a key that is
    // not there.
    if (const int rc = s.openStore(db))
        return rc;
    QByteArray stored;
    bool inFile = false;
    QString error;
    if (!db.value(s.args.table().toUtf8(), key.toUtf8(), &stored, &inFile, &error))
        return kccFail(kExitFailed, error);
    // A value that the file has but the store did not return is a failure, not a "not found", so
    // scripts can tell the two exit codes apart.
    if (inFile)
        return kccFail(kExitFailed, QStringLiteral("the store returned no value for %1, although "
                                                   "%2 holds one")
                                        .arg(quoted(key), db.folder()));
    return kccFail(
        kExitNotFound,
        QStringLiteral("no value for %1 in %2").arg(quoted(key), quoted(s.args.table())));
}

int kccSet(KccSession& s)
{
    const QString key = s.args.args[0];
    QByteArray value;
    // The input and the checks come before the start, so a bad value, an internal key or an
    // oversized one ends the command without opening the store.
    if (const int rc = valueOf(s, &value))
        return rc;
    if (const int rc = refuseInternal(s, key))
        return rc;
    if (const int rc = checkLimits(key.toUtf8(), &value))
        return rc;
    if (const int rc = s.start())
        return rc;
    if (const int rc = s.requireDatabase())
        return rc;
    // What the key holds before the write, to tell at the end a write the
    // close did not make from one another process made.
    QVariant old;
    std::optional<QByteArray> before;
    // If the read finds nothing, `before` stays empty and verify cannot mistake another process's
    // value for the earlier one.
    if (s.host.handler()->getValue(key, &old, valueOptions(s.args)))
        before = old.toString().toUtf8();
    // True means only that the write was accepted into the queue. The close in `s.stop()` has to
    // bring it to the file, so verify must come after that.
    const bool queued = s.host.handler()->setValue(key, fromBytes(value), valueOptions(s.args));
    s.stop();
    if (!queued)
        return explain(s, QStringLiteral("the store refused to write %1").arg(quoted(key)));
    return verify(s, key, &value, &before);
}

int kccRemove(KccSession& s)
{
    const QString key = s.args.args[0];
    if (const int rc = refuseInternal(s, key))
        return rc;
    if (const int rc = checkLimits(key.toUtf8(), nullptr))
        return rc;
    if (const int rc = s.start())
        return rc;
    if (const int rc = s.requireDatabase())
        return rc;
    const bool queued = s.host.handler()->remove(key, valueOptions(s.args));
    s.stop();
    if (!queued)
        return explain(s, QStringLiteral("the store refused to remove %1").arg(quoted(key)));
    // No earlier value is needed here: for a removal, verify asks only whether the key is still
    // there.
    return verify(s, key, nullptr);
}

int kccPut(KccSession& s)
{
    const QString key = s.args.args[0];
    const bool remove = s.args.has(Opt::Remove);
    QByteArray value;
    // With the remove option no value is looked for: standard input is not read and a second
    // argument is not needed.
    if (!remove) {
        if (const int rc = valueOf(s, &value))
            return rc;
    }
    if (const int rc = refuseInternal(s, key))
        return rc;
    if (const int rc = checkLimits(key.toUtf8(), remove ? nullptr : &value))
        return rc;
    if (const int rc = s.start())
        return rc;
    if (const int rc = s.requireDatabase())
        return rc;
    orx::kcc::FlushOptions f;
    f.callback = KccHost::callback();
    f.isRemove = remove;
    f.valueOptions = valueOptions(s.args);
    const QVariant v = remove ? QVariant() : QVariant(fromBytes(value));
    // Unlike set, which queues, this waits for the completion of the write and tries again on
    // failure. Clearing the list first keeps a late result of an earlier attempt from being there
    // already when the wait begins.
    const bool done = kccRetryBusy([&] {
        s.host.clearCompletions();
        return s.host.handler()->flushWrite(key, v, f) && s.host.waitForCompletions(1, 30000) &&
               s.host.completions().first().ok;
    });
    s.stop();
    // The reported completion is required here, and the file is compared only after it. That is
    // why verify gets no earlier value: a write that stayed in the queue is not a case to explain.
    if (!done)
        return explain(s, QStringLiteral("the store did not write %1 within 5 s (another process "
                                         "kept the database busy, or the disk is full)")
                              .arg(quoted(key)));
    return verify(s, key, remove ? nullptr : &value);
}

int kccBatchGet(KccSession& s)
{
    const QStringList keys = s.args.args;
    if (const int rc = s.start())
        return rc;
    orx::kcc::BatchOptions b;
    b.subDbName = s.args.table();  // a batch read takes the name as it is
    b.batchMode = 0;               // kcc tells the missing keys itself
    QVariantMap result;
    const bool read = s.host.handler()->batchRead(keys, b, &result);
    s.stop();
    if (!read)
        return explain(s, QStringLiteral("the store could not read the keys"));
    QStringList missing;
    // A key given twice is noted once, in the order of first appearance: `a x x` with `x` absent
    // gives one note.
    for (const QString& k : keys)
        if (!result.value(k).isValid() && !missing.contains(k))
            missing << k;
    // The database is opened only if a key is missing, so that an unusable one is reported as such
    // and not as a list of absent keys.
    if (!missing.isEmpty()) {
        KccOfflineDb db;
        if (const int rc = s.openStore(db))
            return rc;
    }
    for (const QString& k : qAsConst(missing))
        kccNote(QStringLiteral("no value for %1 in %2").arg(quoted(k), quoted(s.args.table())));
    // Returns before anything is collected for output; the notes about the missing keys have
    // already been given.
    if (!missing.isEmpty() && s.args.has(Opt::AllOrNothing))
        return kExitNotFound;
    QByteArray out;
    QStringList done;
    for (const QString& k : keys) {
        // A repeated key is printed once, at its first place, which also keeps the JSON object
        // free of duplicate names.
        if (done.contains(k))
            continue;
        done << k;
        const QVariant v = result.value(k);
        const QByteArray value = asInFile(s, k, v.toString().toUtf8());
        if (s.mode() == KccMode::Json) {
            // The first key opens the object, as `out` is still empty then. Missing keys stay in
            // it as null: `{"a":"1","x":null}`. The other modes skip them.
            out += (out.isEmpty() ? "{" : ",") + kccJsonText(k.toUtf8()) + ":" +
                   (v.isValid() ? kccJsonText(value) : QByteArray("null"));
            continue;
        }
        if (!v.isValid())
            continue;
        QByteArray key, text;
        if (!kccField(s.mode(), k.toUtf8(), &key) || !kccField(s.mode(), value, &text))
            return kccFail(kExitFailed, QStringLiteral("the value of %1 holds a NUL byte; use "
                                                       "--json")
                                            .arg(quoted(k)));
        // In NUL mode both key and value are terminated, so a reader takes the fields in pairs; in
        // text mode a pair is one line with a tab between.
        out += s.mode() == KccMode::Zero ? key + '\0' + text + '\0' : key + '\t' + text + '\n';
    }
    if (s.mode() == KccMode::Json)
        out += out.isEmpty() ? "{}\n" : "}\n";
    kccPrint(out);
    // The values that were found are printed even when others are missing; the exit code alone
    // then tells that the answer is incomplete.
    return missing.isEmpty() ? kExitOk : kExitNotFound;
}
