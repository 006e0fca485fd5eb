// What can never be stored is refused at the call by every operation, and
// whole-table requests are all or nothing: one table of inputs against every
// operation through the handler, the named-database limit across processes,
// and overwrites whose write transaction fails (a busy writer, a disk that
// refuses the commit, an item libmdbx refuses) in both batch modes.
#include "distributor/koutputdistributormanage.h"
#include "kcctestsupport.h"
#include "mdb/kmdcursor.h"
#include "mdb/kmddb.h"
#include "mdb/kmddbsubdatabase.h"
#include "mdb/kmdenv.h"
#include "mdb/kmdtxn.h"
#include "platform/kccutf8.h"
#include "sdk/kcchandler.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <atomic>
#include <cerrno>
#include <cstring>

using namespace kcctest;
using orx::kcc::BatchOptions;
using orx::kcc::FlushOptions;
using orx::kcc::MultiBatchOptions;
using orx::kcc::ValueOptions;
using orx::kcc::VantorelBatchData;
using orx::kcc::VantorelMultiBatchData;

// A disk that refuses to write any page holding the poison text while armed
// (as a full disk refuses the pages of a commit with ENOSPC).
namespace {
// The text travels as an ordinary record value, so it passes the checks at the call and matters
// once the page holding it goes to disk.
constexpr char kPoison[] = "kcc-poison-7f3a9c1e";
// Atomic because the write may come from another thread than the one that arms it. While it is
// false the write functions below pass straight through, so the other tests of this program are
// not affected.
std::atomic<bool> g_poisonArmed{false};

// Looks for the text anywhere in the buffer, since a page holds it among other records. The armed
// flag is tested first, so unarmed writes skip the search. The length is sizeof minus 1 because
// the terminating NUL is not part of the stored value.
bool poisoned(const void* buf, size_t count)
{
    return g_poisonArmed.load() && memmem(buf, count, kPoison, sizeof kPoison - 1) != nullptr;
}
}  // namespace

// Defined in the test program, this function takes the place of the one in libc for calls resolved
// in this process, and hands on what it does not refuse.
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset)
{
    using Fn = ssize_t (*)(int, const void*, size_t, off64_t);
    // RTLD_NEXT finds the definition after this one; a plain lookup by name could return this
    // function again and recurse without end. Being static, the pointer is looked up once.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pwrite64"));
    if (poisoned(buf, count)) {
        // Nothing is written before the refusal: the caller sees -1 with errno set, as from a full
        // disk.
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, count, offset);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset)
{
    // Goes through the override above, so the check and the lookup of the real function exist once
    // for both names.
    return pwrite64(fd, buf, count, offset);
}

extern "C" ssize_t pwritev64(int fd, const struct iovec* iov, int n, off64_t offset)
{
    using Fn = ssize_t (*)(int, const struct iovec*, int, off64_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pwritev64"));
    // All the buffers are checked before anything is written, so one poisoned page refuses the
    // whole gathered write and not just the part from that page on.
    for (int i = 0; i < n; ++i)
        if (poisoned(iov[i].iov_base, iov[i].iov_len)) {
            errno = ENOSPC;
            return -1;
        }
    return real(fd, iov, n, offset);
}

extern "C" ssize_t pwritev(int fd, const struct iovec* iov, int n, off_t offset)
{
    return pwritev64(fd, iov, n, offset);
}

namespace {

// Every named database of the environment with its records.
using Snapshot = QMap<QByteArray, QMap<QByteArray, QByteArray>>;

// Returns the keys in cursor order and, if asked, the values at the same indexes. An empty name
// reads the catalogue, whose keys are the names of the tables. A table that cannot be opened gives
// an empty list, just as an empty table does, so callers that must tell them apart have to look at
// the catalogue.
QList<QByteArray> walk(KMdEnv* env, const QByteArray& table, QList<QByteArray>* values = nullptr)
{
    QList<QByteArray> keys;
    KMdReadOnlyTxn txn;
    // The flags are 0, without MDBX_CREATE, in a read-only transaction: looking at a table must
    // never bring it into being, or the comparisons of the file would see it.
    if (!txn.begin(env, nullptr, MDBX_TXN_RDONLY) || !txn.openTable(table, 0))
        return keys;
    // Declared after the transaction, so it is destroyed before the transaction it reads through.
    std::unique_ptr<KMdCursor> c(txn.createCursor());
    KMdVal k, d;
    // The loop ends on any code other than success, which includes MDBX_NOTFOUND after the last
    // record.
    for (int rc = c->first(k, d); rc == MDBX_SUCCESS; rc = c->next(k, d)) {
        keys << k.toByteArray();
        if (values)
            *values << d.toByteArray();
    }
    return keys;
}

// The names and each table are read in separate transactions, so the result is one consistent
// picture only while nobody writes. TableRun::run therefore drains the worker and flushes the
// queue before it takes the second one.
Snapshot snapshot(KMdEnv* env)
{
    Snapshot s;
    for (const QByteArray& name : walk(env, QByteArray())) {
        QList<QByteArray> values;
        const QList<QByteArray> keys = walk(env, name, &values);
        // The entry is created before the records are inserted, so a table without records still
        // appears. That makes an empty table and a missing one compare as different.
        auto& table = s[name];
        for (int i = 0; i < keys.size(); ++i)
            table.insert(keys[i], values[i]);
    }
    return s;
}

// A short form for failure messages: names are cut to 24 bytes, because some tested names are
// about 2000 bytes long, and each is followed by its record count, as in "t(2)". Two states that
// differ just in a value look the same here.
QString describe(const Snapshot& s)
{
    QStringList out;
    for (auto t = s.constBegin(); t != s.constEnd(); ++t)
        out << QString::fromUtf8(t.key().left(24)) + "(" + QString::number(t.value().size()) + ")";
    return out.join(' ');
}

// The cast is unchecked: it relies on database 0 of the distributor being a KMdDb.
KMdDb* mdDb(KCCHandler* h) { return static_cast<KMdDb*>(h->distributor()->database(0)); }

// --- the table of inputs and operations ----------------------------------------

// What an input is wrong in (if anything); each operation looks only at the
// parts it uses.
enum Defect { None = 0, BadName = 1, BadKey = 2, BadValue = 4, NoRoom = 8 };

// One row of the table. The label goes into the failure messages; the rest is passed to the
// operations after variant() has changed the first character of the name and the key.
struct Input {
    QString label;
    QString name;
    QString key;
    QString value;
    // Defect flags joined with |, hence an int. NoRoom is not a fault of the name itself: it means
    // the name would need one more table than the limit allows.
    int defects;
    bool fixedName;  // the name must stay as it is (an existing table)
};

// The order carries meaning. TableRun::run tests ranges (from Overwrite1 on, requests report
// through a callback; Overwrite1 to Multi0 are the overwrites), kOpNames is indexed by it, and
// variant() turns the number into a letter, 'A' for SetValue up to 'L' for Drop. A new operation
// has to fit all of these.
enum Op {
    SetValue,
    Remove,
    FlushWrite,
    FlushRemove,
    GetValue,
    FlushRead,
    BatchRead,
    Overwrite1,
    Overwrite0,
    Multi1,
    Multi0,
    Drop,
    OpCount
};
// Indexed by Op, so the entries must keep the order of that enum.
const char* const kOpNames[] = {"setValue",    "remove",       "flushWrite",   "flushWrite remove",
                                "getValue",    "flushRead",    "batchRead",    "overwrite mode 1",
                                "overwrite 0", "multi mode 1", "multi mode 0", "dropSubDb"};

// What an operation is expected to do with an input.
enum Outcome { Accepted, RefusedAtCall, CallbackFalse, Skipped };

// The rules of the table, kept apart from the code that runs the operations. For example, a bad
// key gives RefusedAtCall for Overwrite1 but Skipped for Overwrite0, and a bad value gives
// RefusedAtCall for SetValue but CallbackFalse for Overwrite1.
Outcome expected(Op op, int defects)
{
    const bool name = defects & BadName, key = defects & BadKey, value = defects & BadValue,
               room = defects & NoRoom;
    switch (op) {
    case SetValue:
    case FlushWrite:
        // The conditional operator binds more loosely than ||, so the whole chain of defects is
        // the condition.
        return name || key || value || room ? RefusedAtCall : Accepted;
    case Remove:
    case FlushRemove:
        // The value is left out on purpose: FlushRemove passes it along, but a removal stores
        // nothing, so a bad value is no reason to refuse.
        return name || key || room ? RefusedAtCall : Accepted;
    case GetValue:
    case FlushRead:
    case BatchRead:
        return name || key || room ? RefusedAtCall : Accepted;  // a miss
    case Overwrite1:
    case Multi1:
        // Values are converted, and so checked, on the worker.
        return name || key || room ? RefusedAtCall : value ? CallbackFalse : Accepted;
    case Overwrite0:
    case Multi0:
        // Mode 0 leaves a bad item out and carries on, so a bad key or value does not refuse the
        // request. The table itself cannot be left out, so a bad name or a missing slot still
        // does.
        return name || room ? RefusedAtCall : key || value ? Skipped : Accepted;
    case Drop:
        // Dropping needs no free slot and no key, so the name alone decides.
        return name ? RefusedAtCall : Accepted;
    default:
        return Accepted;
    }
}

// The input made distinct for one operation (so that no cached entry or
// earlier table of another operation answers), its length in bytes kept.
QString variant(const QString& s, int op)
{
    if (s.isEmpty())
        return s;
    // Replacing the first character keeps the byte length, which the inputs at a limit depend on.
    // An ASCII character becomes one letter: "key" for FlushWrite (2) becomes "Cey". A two-byte
    // character becomes two letters: 1011 of them, 2022 bytes, become "Cc" and 1010 of them, still
    // 2022 bytes. The surrogates in the inputs stand after the first character and so survive.
    QString out = s;
    const QChar first = s.at(0);
    if (first.unicode() < 0x80 && first.unicode() > 0x20)
        out[0] = QChar('A' + op);
    else if (first.unicode() < 0x800 && !first.isSurrogate())
        out.replace(0, 1, QString("%1%2").arg(QChar('A' + op)).arg(QChar('a' + op)));
    return out;
}

// Runs one input against one operation through the handler, and judges the effect by reading the
// environment of the database underneath. One object serves the whole table, so its barrier
// numbers keep rising.
class TableRun {
public:
    explicit TableRun(KCCHandler* h) : m_h(h), m_db(mdDb(h)) {}

    // Runs `op` on `in`; returns what happened, with a note when the
    // database changed in any other way than the operation asked.
    QJsonObject run(const Input& in, Op op)
    {
        // An existing table must be reached under its own name: "fill255" turned into "Aill255"
        // would be a new table. The key is varied in either case.
        const QString name = in.fixedName ? in.name : variant(in.name, op);
        const QString key = variant(in.key, op);
        const QByteArray n = name.toUtf8(), k = key.toUtf8();
        const bool removes = op == Remove || op == FlushRemove || op == Drop;
        const bool reads = op == GetValue || op == FlushRead || op == BatchRead;
        // A removal needs something to remove and a read something to find; otherwise an operation
        // that does nothing would pass. The seed is written at once and directly to the database,
        // not through the handler.
        if (removes || reads)
            m_db->setValue(name, key, "seed", true);  // refused along with the input
        // Taken after the seed, so the seed belongs to the starting state and a removal shows up
        // as a change.
        const Snapshot before = snapshot(m_db->envForTesting());
        // Emptied so that the completions collected later belong to this operation.
        clearCompletions();
        ValueOptions vo;
        vo.scope = 2;  // the name as given
        vo.subDbName = name;
        BatchOptions bo;
        bo.scope = 2;
        bo.subDbName = name;
        bo.callback = &recordCompletion;
        MultiBatchOptions mo;
        mo.callback = &recordCompletion;
        QVariant out;
        QVariantMap map;
        bool call = false, read = false;
        switch (op) {
        case SetValue:
            call = m_h->setValue(key, in.value, vo);
            break;
        case Remove:
            call = m_h->remove(key, vo);
            break;
        case FlushWrite:
        case FlushRemove:
            // The same call writes or removes; the flag in the options decides which.
            call = m_h->flushWrite(key, in.value,
                                   FlushOptions{&recordCompletion, op == FlushRemove, {}, vo});
            break;
        case GetValue:
            call = m_h->getValue(key, &out, vo);
            read = out.toString() == "seed";
            break;
        case FlushRead:
            call = m_h->flushRead(key, &out, vo);
            read = out.toString() == "seed";
            break;
        case BatchRead:
            call = m_h->batchRead({key}, bo, &map);
            read = map.value(key).toString() == "seed";
            break;
        case Overwrite1:
        case Overwrite0:
            // The two overwrites differ in the batch mode alone: 1 fails as a whole, 0 leaves bad
            // items out.
            bo.batchMode = op == Overwrite1 ? 1 : 0;
            call = m_h->overwrite({{key, in.value, 1}}, bo);
            break;
        case Multi1:
        case Multi0:
            mo.batchMode = op == Multi1 ? 1 : 0;
            // The same single item as in the plain overwrite, wrapped in a list with one table, so
            // both calls can be held to the same expectations.
            call = m_h->multiOverwrite({{{{key, in.value, 1}}, name}}, mo);
            break;
        case Drop:
            call = m_h->dropSubDb(bo);
            break;
        default:
            break;
        }
        // First the worker has to finish, then the queue is written. Records that setValue or
        // remove may only have queued would otherwise be missing from the snapshot below.
        const QList<Completion> done = barrier();
        m_db->flushAll();

        Outcome got;
        // These operations report through the callback, so a true return is not enough for them.
        // Drop is covered too, as the last value of the enum.
        const bool async = op == FlushWrite || op == FlushRemove || op >= Overwrite1;
        // An accepted request must produce exactly one callback, and that one must report success;
        // none or two count as CallbackFalse like a failed one.
        if (!call)
            got = RefusedAtCall;
        else if (async && (done.size() != 1 || !done.first().ok))
            got = CallbackFalse;
        else
            got = Accepted;
        QStringList notes;
        if (!call && !done.isEmpty())
            notes << "a callback after false";
        if (reads && call && !read)
            notes << "the read did not return the stored value";

        // The only change allowed is the one asked for.
        Snapshot want = before;
        // The expected state starts from the state before and is changed by hand below. Overwrites
        // are expected to keep the other records of the table, because the options here do not ask
        // for it to be emptied first.
        const bool writes = op == SetValue || op == FlushWrite || op == Overwrite1 ||
                            op == Overwrite0 || op == Multi1 || op == Multi0;
        // An item with a bad key or value must not appear even when the request was accepted,
        // which is how mode 0 is shown to have skipped it. Indexing creates the table if it is
        // new.
        if (got == Accepted && writes && !(in.defects & (BadKey | BadValue)))
            want[n].insert(k, in.value.toUtf8());
        // Indexing alone is enough: it adds an empty table if there is none and leaves an existing
        // one as it is.
        if (got == Accepted && op >= Overwrite1 && op <= Multi0)
            want[n];  // the replaced table exists, even with every item left out
        // The name is looked up before indexing, since indexing would add an empty table to the
        // expectation. Removing the last record leaves the table itself in place.
        if (got == Accepted && (op == Remove || op == FlushRemove) && want.contains(n))
            want[n].remove(k);
        // A drop takes the name out of the catalogue, unlike a removal, which may leave an empty
        // table.
        if (got == Accepted && op == Drop)
            want.remove(n);
        // Every table is compared, not just the one addressed, so a write that lands under another
        // name is found too.
        const Snapshot after = snapshot(m_db->envForTesting());
        if (after != want)
            notes << "database " + describe(after) + " instead of " + describe(want);
        // After flushAll a remaining record is one that was accepted but could not be written.
        if (const int left = m_db->pendingCount())
            notes << QString("%1 records still queued").arg(left);
        // Applied after the comparison, which relies on the plain Accepted, and just for rows that
        // expect a skip; a refusal or a failed callback keeps its own outcome.
        if (got == Accepted && expected(op, in.defects) == Skipped)
            got = Skipped;  // accepted, the bad item left out (checked above)
        return QJsonObject{{"input", in.label},
                           {"op", kOpNames[op]},
                           {"want", int(expected(op, in.defects))},
                           {"got", int(got)},
                           {"notes", notes.join("; ")}};
    }

    // Counts what the file holds, so tables that exist only in the write queue are not included.
    int tableCount() { return walk(m_db->envForTesting(), QByteArray()).size(); }

private:
    // Whole-table requests and their callbacks run on the worker in order;
    // a drop of a name that exists nowhere comes back after all of them.
    QList<Completion> barrier()
    {
        BatchOptions b;
        b.subDbName = "barrier-never-written";
        b.callback = &recordCompletion;
        // Each barrier gets a new number, so a completion of an earlier one cannot end this wait.
        // Counting starts at 1, and a completion without the entry reads as 0, so it never
        // matches.
        b.userData = {{"barrier", ++m_barriers}};
        m_h->dropSubDb(b);
        const int mine = m_barriers;
        waitUntil([&] {
            for (const Completion& c : completions())
                if (c.userData.value("barrier").toInt() == mine)
                    return true;
            return false;
        });
        QCoreApplication::processEvents();  // completions of flushWrite posted before
        QList<Completion> others;
        // The barrier's own completion is taken out, so callers can count what remains as the
        // callbacks of the operation.
        for (const Completion& c : completions())
            if (!c.userData.contains("barrier"))
                others << c;
        return others;
    }

    KCCHandler* m_h;
    KMdDb* m_db;
    int m_barriers = 0;
};

}  // namespace

// Runs the table in its own process and returns one row per input and operation as JSON; the test
// below judges them. The order matters: inputs that need free table slots come first, then the
// file is filled, then the inputs that need it full.
KCC_CHILD(inputtable)
{
    KCCHandler* h = startHandler();
    KMdDb* db = mdDb(h);
    // Both limits are in bytes and are asked of the database, so the rows at and one over a limit
    // follow it.
    const int K = db->keyLimit(), N = db->nameLimit();
    // Half a surrogate pair fits in a QString but has no UTF-8 form, so it cannot be stored as it
    // is.
    const QString lone = QString(QChar(0xD800)), loneLow = QString(QChar(0xDC01));
    // One character outside the basic plane: two QChars, but a valid four-byte sequence. It shows
    // that surrogates are refused only when they stand alone.
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");
    const QString e2 = QString::fromUtf8("\xC3\xA9");  // two bytes in UTF-8
    // The two-byte rows show that bytes are counted and not characters: with a limit of 2022, 1011
    // characters are exactly 2022 bytes and pass, while 1012 characters are 2024 bytes and are
    // refused.
    QList<Input> inputs{
        {"plain", "plain", "key", "value", None, false},
        {"empty key", "t", "", "v", BadKey, false},
        {"key at the limit", "t", QString(K, 'k'), "v", None, false},
        {"key one byte over", "t", QString(K + 1, 'k'), "v", BadKey, false},
        {"two-byte key at the limit", "t", QString(K / 2, e2[0]), "v", None, false},
        {"two-byte key two bytes over", "t", QString(K / 2 + 1, e2[0]), "v", BadKey, false},
        {"lone high surrogate in a key", "t", "a" + lone, "v", BadKey, false},
        {"lone low surrogate in a key", "t", "a" + loneLow, "v", BadKey, false},
        {"surrogate pair in a key", "t", "a" + pair, "v", None, false},
        {"lone surrogate in a value", "t", "kv", "x" + lone, BadValue, false},
        {"empty name", "", "k", "v", BadName, false},
        {"NUL in a name", QString("t") + QChar(0) + "x", "k", "v", BadName, false},
        {"lone high surrogate in a name", "n" + lone, "k", "v", BadName, false},
        {"lone low surrogate in a name", "n" + loneLow, "k", "v", BadName, false},
        {"name at the limit", QString(N, 'n'), "k", "v", None, false},
        {"name one byte over", QString(N + 1, 'n'), "k", "v", BadName, false},
        {"3000-character name", QString(3000, 'n'), "k", "v", BadName, false},
    };
    TableRun run(h);
    QJsonArray rows;
    for (const Input& in : inputs)
        for (int op = 0; op < OpCount; ++op)
            rows.append(run.run(in, Op(op)));
    // Fill the file up to the limit of named databases.
    for (int i = run.tableCount(); i < db->tableLimit(); ++i)
        db->setValue(QString("fill%1").arg(i, 3, 10, QChar('0')), "k", "1", true);
    // The filling starts at the number of tables present, so with a limit of 256 the last name is
    // "fill255", the one the rows below use as an existing table. The count is reported so that
    // the test can see the limit was really reached.
    result["tables"] = run.tableCount();
    const Input full{"a new table past the limit", "zzz-new", "k", "v", NoRoom, false};
    const Input existing{"an existing table at the limit", "fill255", "k", "v", None, true};
    // Each operation runs on a new name and on an existing one, so a full file is shown to stop
    // new tables without stopping writes to those it has.
    for (int op = 0; op < OpCount; ++op) {
        if (op == Drop)
            continue;  // would make room
        rows.append(run.run(full, Op(op)));
        rows.append(run.run(existing, Op(op)));
    }
    // Run last, because it frees a slot and the file would no longer be full for further rows.
    rows.append(run.run(existing, Drop));
    result["rows"] = rows;
    result["keyLimit"] = K;
    result["nameLimit"] = N;
    result["tableLimit"] = db->tableLimit();
    deleteCCHandlerCallback();
    return 0;
}

TEST(Validation, EveryOperationRefusesWhatCanNeverBeStoredAndChangesNothingElse)
{
    Sandbox box;
    const ChildResult r = runChild(box, "inputtable", {}, 120000);
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_EQ(r.json["keyLimit"].toInt(), 2022);  // 4 KiB pages
    EXPECT_EQ(r.json["tableLimit"].toInt(), 256);
    EXPECT_EQ(r.json["tables"].toInt(), 256);
    // Indexed by the numbers the child reports, so the order must match Outcome.
    const char* const outcome[] = {"accepted", "refused at the call", "callback false",
                                   "accepted, the item skipped"};
    const QJsonArray rows = r.json["rows"].toArray();
    // Guards against a loop that passes because it has nothing to look at: 17 inputs times 12
    // operations are 204 rows, and the full file adds 11 times 2 plus 1, 227 in all.
    ASSERT_GT(rows.size(), 200);
    for (const auto& row : rows) {
        const QJsonObject o = row.toObject();
        const QString what = o["input"].toString() + " / " + o["op"].toString();
        // One side is a std::string, so the texts are compared and not the pointers, and a failure
        // prints words in place of numbers.
        EXPECT_EQ(outcome[o["got"].toInt()], std::string(outcome[o["want"].toInt()]))
            << qPrintable(what);
        EXPECT_TRUE(o["notes"].toString().isEmpty())
            << qPrintable(what) << ": " << qPrintable(o["notes"].toString());
    }
}

// --- libmdbx's limits are the ones the checks use ------------------------------------

// Byte values are text only when they are well-formed UTF-8; they are stored
// as they are, a leading U+FEFF too (text through QString would drop it).
TEST(Validation, ByteValuesAreStoredAsTheyAreOrRefused)
{
    Sandbox box;
    const QString folder = box.root() + "/db";
    const QByteArray bom("\xEF\xBB\xBFv"), accent("\xC3\xA9t\xC3\xA9");
    // The four refused rows are each ill-formed in another way: a byte that never occurs in UTF-8,
    // a lead byte without its continuation, the three-byte form of U+D800, and a two-byte form of
    // '/'. The 'b' is written as \x62 because a plain b after \xFF would be read as another hex
    // digit.
    const struct {
        const char* key;
        QByteArray bytes;
        bool accepted;
    } rows[] = {
        {"bom", bom, true},
        {"accent", accent, true},
        {"invalid", QByteArray("a\xFF\x62"), false},  // 'a', 0xFF, 'b'
        {"cut short", QByteArray("a\xC3"), false},
        {"encoded surrogate", QByteArray("\xED\xA0\x80"), false},
        {"overlong", QByteArray("\xC0\xAF"), false},
    };
    {
        KMdDb db;
        ASSERT_TRUE(db.openDb(folder));
        for (const auto& row : rows) {
            for (const bool immediate : {false, true}) {
                SCOPED_TRACE(std::string(row.key) + (immediate ? ", immediate" : ", queued"));
                clearLog();
                // The two ways of writing use separate keys, so neither can hide the result of the
                // other.
                const QString key = QString(row.key) + (immediate ? "-now" : "");
                EXPECT_EQ(db.setValue("t", key, row.bytes, immediate), row.accepted);
                if (!row.accepted) {
                    EXPECT_TRUE(
                        logged("KMdDb::setValue", "refused, value is not valid UTF-8, key=" + key));
                    continue;
                }
                QVariant v;
                ASSERT_TRUE(db.getValue("t", key, v));  // queued or written: the same text
                EXPECT_EQ(v.toString(), kccFromUtf8(row.bytes));
            }
        }
        // The two well-formed rows written without the immediate flag; the immediate ones are
        // already in the file, and refused values must not enter the queue.
        EXPECT_EQ(db.pendingCount(), 2);  // the accepted queued ones only
        // Closing writes the two queued records, so the reads of the file below must find four
        // values, two for each accepted row.
        db.closeDb();
    }
    for (const auto& row : rows) {
        for (const char* suffix : {"", "-now"}) {
            const auto stored = rawRead(folder, "t", QString(row.key) + suffix);
            if (row.accepted)
                EXPECT_EQ(stored.value_or("<none>"), row.bytes) << row.key << suffix;
            else
                EXPECT_FALSE(stored.has_value()) << row.key << suffix;
        }
    }
    // A fresh open, so this value comes from the file and not from anything the first object still
    // held.
    KMdDb again;
    ASSERT_TRUE(again.openDb(folder));
    QVariant v;
    ASSERT_TRUE(again.getValue("t", "bom", v));
    EXPECT_EQ(v.toString(), QString(QChar(0xFEFF)) + "v");
}

TEST(Validation, LimitsAreLibmdbxsOwn)
{
    Sandbox box;
    KMdDb db;
    ASSERT_TRUE(db.openDb(box.root() + "/db"));
    MDBX_env* env = db.envForTesting()->mdbxEnv();
    EXPECT_EQ(db.keyLimit(), mdbx_env_get_maxkeysize_ex(env, MDBX_DB_DEFAULTS));
    EXPECT_EQ(db.keyLimit(), 2022);
    // Works directly on a write transaction, below the checks of KMdDb, so the answers at and over
    // each limit come from libmdbx itself.
    std::unique_ptr<KMdReadWriteTxn> w(db.envForTesting()->newReadWriteTxn());
    ASSERT_TRUE(w->isOpen());
    // The longest name libmdbx takes is the one the checks allow.
    {
        const QByteArray atLimit(db.nameLimit(), 'n'), over(db.nameLimit() + 1, 'n');
        EXPECT_EQ(db.nameLimit(), 1980);
        EXPECT_TRUE(w->reopenTable(atLimit, MDBX_CREATE));
        // Cleared so that the message found below stems from the name that is one byte too long.
        clearLog();
        EXPECT_FALSE(w->reopenTable(over, MDBX_CREATE));
        EXPECT_TRUE(logged("KMdTable::createTable",
                           QString::fromStdString(
                               mdbxErrorText("Unable to open named database: rc=", MDBX_EINVAL))));
    }
    // And the longest key.
    {
        ASSERT_TRUE(w->reopenTable("keys", MDBX_CREATE));
        const QByteArray atLimit(db.keyLimit(), 'k'), over(db.keyLimit() + 1, 'k'), v("1");
        KMdVal d(v);
        EXPECT_TRUE(w->setValue(KMdVal(atLimit), d, 0));
        EXPECT_FALSE(w->setValue(KMdVal(over), d, 0));
        EXPECT_EQ(w->lastResult(), MDBX_BAD_VALSIZE);
    }
    // Drops the tables and the record created for the probes; none of them reaches the file.
    w->abort();
    MDBX_dbi maxdbs = 0;
    ASSERT_EQ(mdbx_env_get_maxdbs(env, &maxdbs), MDBX_SUCCESS);
    EXPECT_EQ(db.tableLimit(), int(maxdbs));
}

// --- values near the largest map -------------------------------------------------------

TEST(Validation, EveryValueThatFitsIsWrittenAndOneThatNeverFitsIsRefused)
{
    Sandbox box;
    const QString folder = box.root() + "/db";
    KMdDb db;
    ASSERT_TRUE(db.openDb(folder));
    const qint64 limit = db.valueLimit();
    // A value shares the file with the pages that organise it, so the limit has to be below the
    // largest map; the next check keeps the gap under 1 MiB.
    ASSERT_LT(limit, KMdEnv::maxDbSize());
    EXPECT_GT(limit, KMdEnv::maxDbSize() - 1024 * 1024) << "the headroom is a few pages";
    // ASCII text, so characters and bytes are the same count, and one character is exactly one
    // byte over.
    QString text(int(limit) + 1, QChar('x'));
    for (const bool immediate : {false, true}) {
        clearLog();
        EXPECT_FALSE(db.setValue("t", "over", text, immediate)) << immediate;
        // One line for the refusal and no more: it is decided at the call, without a failed
        // attempt to write.
        EXPECT_EQ(logLines().size(), 1) << immediate;
        EXPECT_EQ(db.pendingCount(), 0) << immediate;
    }
    text.chop(1);  // at the limit (shared by the queue from here on)
    // Each fits the file alone, not together: the flush writes what fits.
    const QString mid(1024 * 1024, QChar('m'));
    // The limit is less than 1 MiB below the largest map, so "big" and the 1 MiB "mid" can never
    // be in the file together, while "small" needs next to nothing.
    ASSERT_TRUE(db.setValue("t", "big", text, false));
    ASSERT_TRUE(db.setValue("t", "mid", mid, false));
    ASSERT_TRUE(db.setValue("t", "small", "s", false));
    db.flushAll();
    // The bytes the file holds under `key` (-1: none).
    const auto stored = [&](const char* key) -> qint64 {
        std::unique_ptr<KMdReadOnlyTxn> r(db.envForTesting()->newReadOnlyTxn());
        KMdVal data;
        const QByteArray k(key);
        // The value is asked for only when the table opens, and the size alone is returned, so the
        // large value is not turned into a QByteArray just to be measured.
        return r->openTable("t", 0) && r->value(KMdVal(k), data) ? qint64(data.val.iov_len) : -1;
    };
    EXPECT_EQ(stored("big"), limit) << "at the limit a value writes into a fresh database";
    EXPECT_EQ(stored("small"), 1);
    EXPECT_EQ(stored("mid"), -1);
    EXPECT_EQ(db.pendingCount(), 1) << "mid stays queued";
    QVariant v;
    // A queued value is readable although the file has no record of it yet.
    EXPECT_TRUE(db.getValue("t", "mid", v) && v.toString() == mid);
    // A removal makes room: the queued value is written by the next flush.
    ASSERT_TRUE(db.remove("t", "big", true));
    db.flushAll();
    EXPECT_EQ(db.pendingCount(), 0);
    // What never fits beside the rest is the only thing a close drops, at once.
    ASSERT_TRUE(db.setValue("t", "big", text, false));
    ASSERT_TRUE(db.setValue("t", "small", "s2", false));
    clearLog();
    db.closeDb();
    // One pass of the close's flush meets the full map a few times (each
    // part, and once more after growing it); retries, which a value that can
    // never fit must not get, would meet it again and again for seconds.
    int metFull = 0;
    for (const LogLine& l : logLines())
        metFull += l.tag == "KMdTxn::setValue" && l.message.contains("MDBX_MAP_FULL") ? 1 : 0;
    // At least one meeting proves the close did try to write the value before giving it up.
    EXPECT_GE(metFull, 1);
    EXPECT_LE(metFull, 3) << "no retries for a value that cannot fit";
    EXPECT_TRUE(logged("KMdDb::closeDb", "close with 1 queued records not written"));
    EXPECT_EQ(rawRead(folder, "t", "small").value_or(""), "s2");
    EXPECT_EQ(rawRead(folder, "t", "mid").value_or("").size(), mid.size());
    EXPECT_FALSE(rawRead(folder, "t", "big").has_value());

    // Room made within one flush: the queued overwrite of a large value with
    // a short one commits in a part after the value that needs its room.
    KMdDb fresh;
    // A new database whose large value leaves about 512 KiB plus the few pages of headroom, too
    // little for the 1 MiB value queued next. The key "a-mid" also sorts before "z-big", so the
    // value that needs the room comes first in key order.
    ASSERT_TRUE(fresh.openDb(box.root() + "/fresh"));
    ASSERT_TRUE(fresh.setValue("t", "z-big", text.left(int(limit) - 512 * 1024), true));
    ASSERT_TRUE(fresh.setValue("t", "a-mid", mid, false));
    ASSERT_TRUE(fresh.setValue("t", "z-big", "tiny", false));
    fresh.flushAll();
    EXPECT_EQ(fresh.pendingCount(), 0) << "a later round writes what the room made fits";
    fresh.closeDb();
    EXPECT_EQ(rawRead(box.root() + "/fresh", "t", "a-mid").value_or("").size(), mid.size());
    EXPECT_EQ(rawRead(box.root() + "/fresh", "t", "z-big").value_or(""), "tiny");
}

// --- the named-database limit ----------------------------------------------------

KCC_CHILD(newtables)
{
    // Opens the full file as a second process that has written none of its tables, so it must
    // learn the count from the file. The sequence is one cycle at the limit: a new table is
    // refused, an existing one takes a write, a drop frees a slot, and the same new table is then
    // accepted.
    KMdDb db;
    if (!db.openDb(args.value(0)))
        return 2;
    result["new"] = db.setValue("second-process-new", "k", "v", false);
    result["existing"] = db.setValue("t007", "k", "second", false);
    result["dropped"] = db.dropSubDb("t008");
    result["newAfterDrop"] = db.setValue("second-process-new", "k", "v", false);
    db.flushAll();
    result["queued"] = db.pendingCount();
    return 0;
}

TEST(Validation, Writes257thTableAreRefusedAtTheCallAndTheFileHoldsNoMore)
{
    Sandbox box;
    const QString folder = box.root() + "/db";
    {
        // 300 queued writes to 300 new tables: those past the limit are
        // refused at once, the others all reach the file.
        KMdDb db;
        ASSERT_TRUE(db.openDb(folder));
        int accepted = 0;
        for (int i = 0; i < 300; ++i)
            accepted += db.setValue(QString("t%1").arg(i, 3, 10, QChar('0')), "k", i, false);
        // t000 to t255 are accepted and the other 44 refused before anything is flushed, so tables
        // that exist only in the queue have to count towards the limit.
        EXPECT_EQ(accepted, 256);
        clearLog();
        db.flushAll();
        EXPECT_EQ(db.pendingCount(), 0);
        QVariant v;
        for (int i = 0; i < 256; ++i)
            EXPECT_TRUE(db.getValue(QString("t%1").arg(i, 3, 10, QChar('0')), "k", v)) << i;
        EXPECT_FALSE(db.setValue("t300", "k", 1, true));
        // A removal from a table that does not exist is refused as well once the file is full,
        // while the drop below succeeds because the wanted state already holds.
        EXPECT_FALSE(db.remove("t300", "k", false));
        EXPECT_TRUE(db.dropSubDb("t300")) << "nothing to drop";
        EXPECT_TRUE(db.setValue("t255", "k2", 1, false)) << "an existing table takes writes";
        clearLog();
        db.closeDb();
        // closeDb logs under this tag when it leaves queued records behind, so no such line means
        // the queued write to t255 was not lost.
        for (const LogLine& l : logLines())
            EXPECT_NE(l.tag, QString("KMdDb::closeDb")) << qPrintable(l.message);
    }
    EXPECT_EQ(rawDump(folder, "").size(), 256);
    // Another process counts what the file holds.
    const ChildResult r = runChild(box, "newtables", {folder});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_FALSE(r.json["new"].toBool());
    EXPECT_TRUE(r.json["existing"].toBool());
    EXPECT_TRUE(r.json["dropped"].toBool());
    EXPECT_TRUE(r.json["newAfterDrop"].toBool());
    EXPECT_EQ(r.json["queued"].toInt(), 0);
    const auto catalogue = rawDump(folder, "");
    // 256 tables, less the dropped t008, plus the new one: 256 again.
    EXPECT_EQ(catalogue.size(), 256);
    EXPECT_TRUE(catalogue.contains("second-process-new"));
    EXPECT_FALSE(catalogue.contains("t008"));
}

// --- whole-table requests whose write transaction fails --------------------------

namespace {

// Three points at which a transaction can fail: it cannot begin because another process is
// writing, its commit cannot reach the disk, or one item inside it is refused.
enum class Failure { BusyWriter, DiskRefusesCommit, ItemRefusedByLibmdbx };

struct Tables {
    // Three tables with old contents; the request replaces all three.
    static void seed(KMdDb& db)
    {
        // ASSERT_TRUE returns from this function only, so a failed seed is reported but the
        // calling test runs on.
        for (const char* t : {"one", "two", "three"})
            for (const char* k : {"old1", "old2"})
                ASSERT_TRUE(db.setValue(t, k, QString(t) + "-" + k, true));
    }
    static QList<VantorelBatchData> items(const QString& table, Failure f, bool failing)
    {
        // An item with 1 writes its value and one with 2 removes its key. The failing item goes
        // between new1 and new3, so the result shows both whether earlier items were undone and
        // whether later ones still ran.
        QList<VantorelBatchData> list{{"new1", table + "-new1", 1}, {"old1", {}, 2}};
        // A perfectly valid item: it passes the checks and enters the transaction, and fails only
        // when its page is written.
        if (failing && f == Failure::DiskRefusesCommit)
            list.append({"new2", QString(kPoison), 1});
        // 3000 bytes is over the key limit of 2022.
        if (failing && f == Failure::ItemRefusedByLibmdbx)
            list.append({QString(3000, 'k'), "x", 1});
        list.append({"new3", table + "-new3", 1});
        return list;
    }
};

// The records of one table as text, for comparison with the expected maps. A missing table gives
// an empty map.
QMap<QString, QString> contents(KMdDb& db, const QString& table)
{
    QMap<QString, QString> out;
    QList<QByteArray> values;
    const QList<QByteArray> keys = walk(db.envForTesting(), table.toUtf8(), &values);
    for (int i = 0; i < keys.size(); ++i)
        out.insert(QString::fromUtf8(keys[i]), QString::fromUtf8(values[i]));
    return out;
}

}  // namespace

TEST(Validation, OverwritesWhoseTransactionFailsLeaveTheTablesAsTheyWere)
{
    const QMap<QString, QString> untouched{{"old1", "%1-old1"}, {"old2", "%1-old2"}};
    // Fills the table name into the patterns: for "one" the value of old1 is "one-old1".
    auto old = [&](const QString& t) {
        QMap<QString, QString> m;
        for (auto it = untouched.constBegin(); it != untouched.constEnd(); ++it)
            m.insert(it.key(), it.value().arg(t));
        return m;
    };
    // The table after a successful request without the failing item: old1 is gone because an item
    // removes it, and old2, which no item names, stays unless the table was emptied first.
    auto replaced = [&](const QString& t, bool emptied) {
        QMap<QString, QString> m{{"new1", t + "-new1"}, {"new3", t + "-new3"}};
        if (!emptied)
            m.insert("old2", t + "-old2");
        return m;
    };
    // 24 combinations, each with its own folder and database, so nothing left by one failure
    // reaches the next.
    for (const Failure f :
         {Failure::BusyWriter, Failure::DiskRefusesCommit, Failure::ItemRefusedByLibmdbx})
        for (const int mode : {1, 0})
            for (const bool emptyFirst : {false, true})
                for (const bool multi : {false, true}) {
                    const QString what = QString("failure %1, batchMode %2, emptyFirst %3, %4")
                                             .arg(int(f))
                                             .arg(mode)
                                             .arg(emptyFirst)
                                             .arg(multi ? "multiOverwrite of one, two, three"
                                                        : "overwrite of three");
                    SCOPED_TRACE(qPrintable(what));
                    Sandbox box;
                    const QString folder = box.root() + "/db";
                    KMdDb db;
                    ASSERT_TRUE(db.openDb(folder));
                    Tables::seed(db);
                    std::unique_ptr<BackgroundChild> holder;
                    if (f == Failure::BusyWriter) {
                        holder = std::make_unique<BackgroundChild>(box, kHoldWriteChild,
                                                                   QStringList{folder});
                        // Waits until the other process reports ready, so that its write
                        // transaction is in the way before the request starts.
                        ASSERT_TRUE(holder->waitReady());
                    }
                    // Armed after the seed, so that just the request under test can be refused.
                    g_poisonArmed = f == Failure::DiskRefusesCommit;
                    bool ok = false;
                    if (f == Failure::ItemRefusedByLibmdbx) {
                        // Straight to the transaction, below the checks that
                        // would refuse the key first.
                        QVector<KMdDbSubDatabase::Batch> batches;
                        KMdDbSubDatabase one("one"), two("two"), three("three");
                        if (multi) {
                            batches.append({&one, Tables::items("one", f, false)});
                            batches.append({&two, Tables::items("two", f, false)});
                        }
                        batches.append({&three, Tables::items("three", f, true)});
                        // Mode 0 gets one call, and so one transaction, for each table, as
                        // multiOverwrite does it. In mode 1 all the batches go into a single call
                        // and stand or fall together.
                        if (multi && mode != 1) {
                            ok = true;
                            for (const auto& b : qAsConst(batches))
                                ok = ok && KMdDbSubDatabase::overwrite(db.envForTesting(), {b},
                                                                       mode, emptyFirst);
                        } else {
                            ok = KMdDbSubDatabase::overwrite(db.envForTesting(), batches, mode,
                                                             emptyFirst);
                        }
                    } else if (multi) {
                        MultiBatchOptions mo;
                        mo.batchMode = mode;
                        mo.emptyFirst = emptyFirst;
                        // The table with the failing item comes last, so the first two have
                        // already been handled when it fails.
                        ok = db.multiOverwrite({{Tables::items("one", f, false), "one"},
                                                {Tables::items("two", f, false), "two"},
                                                {Tables::items("three", f, true), "three"}},
                                               mo);
                    } else {
                        BatchOptions bo;
                        bo.batchMode = mode;
                        bo.emptyFirst = emptyFirst;
                        ok = db.overwrite("three", Tables::items("three", f, true), bo);
                    }
                    // Both causes end before the contents are read and the request repeated: the
                    // disk takes writes again, and finish() makes the other process let go. With
                    // the writer still busy the repeated request would fail for the old reason.
                    g_poisonArmed = false;
                    if (holder) {
                        EXPECT_EQ(holder->finish(), 0);
                    }

                    // A refused item in mode 0 is skipped; every other failure
                    // leaves the request unwritten. multiOverwrite in mode 0
                    // writes table by table: those before the failing one stay.
                    const bool skipped = f == Failure::ItemRefusedByLibmdbx && mode != 1;
                    // Example: a refused commit with multiOverwrite in mode 0 leaves "one" and
                    // "two" replaced, "three" old and the result false. A busy writer lets no
                    // table through, so it is left out here.
                    const bool earlierWritten = multi && mode != 1 && f != Failure::BusyWriter;
                    EXPECT_EQ(ok, skipped);
                    for (const char* t : {"one", "two"})
                        EXPECT_EQ(contents(db, t), earlierWritten || (skipped && multi)
                                                       ? replaced(t, emptyFirst)
                                                       : old(t))
                            << t;
                    EXPECT_EQ(contents(db, "three"),
                              skipped ? replaced("three", emptyFirst) : old("three"));
                    // The database takes the same request once the failure is gone.
                    if (f != Failure::ItemRefusedByLibmdbx) {
                        // The repeat leaves out the failing item. Since "three" is still in its
                        // old state, it must end just as a first success would. A key over the
                        // limit does not go away, so that case has no repeat.
                        BatchOptions bo;
                        bo.batchMode = mode;
                        bo.emptyFirst = emptyFirst;
                        EXPECT_TRUE(db.overwrite("three", Tables::items("three", f, false), bo));
                        EXPECT_EQ(contents(db, "three"), replaced("three", emptyFirst));
                    }
                }
}

// --- requests refused at the call get no callback --------------------------------

KCC_CHILD(refusedrequests)
{
    // Makes the refused requests first and an accepted one last, so that the callbacks seen at the
    // end can only belong to the last or be wrong.
    KCCHandler* h = startHandler();
    clearCompletions();
    BatchOptions bad;
    bad.scope = 2;
    bad.subDbName = QString("n") + QChar(0xD800);
    bad.callback = &recordCompletion;
    result["drop"] = h->dropSubDb(bad);
    result["overwrite"] = h->overwrite({{"k", "v", 1}}, bad);
    MultiBatchOptions mo;
    mo.callback = &recordCompletion;
    result["multiEmpty"] = h->multiOverwrite({}, mo);
    // The first table is fine and the second has an empty name: one bad part refuses the request
    // as a whole.
    result["multiBadName"] =
        h->multiOverwrite({{{{"k", "v", 1}}, "ok"}, {{{"k", "v", 1}}, ""}}, mo);
    BatchOptions strict;
    strict.subDbName = "s";
    strict.callback = &recordCompletion;
    // The batch mode is left at its default, which treats a bad key as mode 1 does: the good first
    // item does not save the request, where mode 0 would skip the bad one.
    result["strictBadKey"] =
        h->overwrite({{"fine", "v", 1}, {"a" + QString(QChar(0xD800)), "v", 1}}, strict);
    result["flushWriteBadKey"] =
        h->flushWrite(QString(3000, 'k'), "v", FlushOptions{&recordCompletion, false, {}, {}});
    QVariant v;
    // A refused flushWrite must not leave its value behind for later reads, so getValue has to
    // miss.
    result["flushWriteNotCached"] = !h->getValue(QString(3000, 'k'), &v, ValueOptions());
    // A request accepted after them: its callback is the only one.
    strict.userData = {{"last", true}};
    result["accepted"] = h->overwrite({{"fine", "v", 1}}, strict);
    // The worker runs requests in order: a callback of an earlier one would
    // come before this one's.
    waitUntil([] { return !completions().isEmpty(); });
    // The flag was set after the refused calls, so a callback from one of them would add a false
    // entry to the list.
    QJsonArray calls;
    for (const Completion& c : completions())
        calls.append(c.userData.value("last").toBool());
    result["calls"] = calls;
    // The same name and default scope as the accepted overwrite, so the read goes to the table
    // that request wrote.
    ValueOptions s;
    s.subDbName = "s";
    result["written"] = h->flushRead("fine", &v, s) && v.toString() == "v";
    deleteCCHandlerCallback();
    return 0;
}

TEST(Validation, RequestsThatCanNeverSucceedAreRefusedAtTheCallWithoutACallback)
{
    Sandbox box;
    const ChildResult r = runChild(box, "refusedrequests");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    for (const char* call :
         {"drop", "overwrite", "multiEmpty", "multiBadName", "strictBadKey", "flushWriteBadKey"})
        EXPECT_FALSE(r.json[call].toBool()) << call;
    EXPECT_TRUE(r.json["flushWriteNotCached"].toBool());
    EXPECT_TRUE(r.json["accepted"].toBool());
    // Compares the whole list, so an extra callback, a missing one or one from a refused request
    // each fails here.
    EXPECT_EQ(r.json["calls"].toArray(), QJsonArray{true});
    EXPECT_TRUE(r.json["written"].toBool());
}
