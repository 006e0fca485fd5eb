// The libmdbx binding: record format, queues and flushes, batches,
// transactions, cursors, map sizes, lock-file modes, and the folder
// utilities and process mutex, with real second processes where another
// process must hold something.
#include "env/kccenv.h"
#include "kcctestsupport.h"
#include "mdb/kmdbxext.h"
#include "mdb/kmdcursor.h"
#include "mdb/kmddb.h"
#include "mdb/kmddbsubdatabase.h"
#include "mdb/kmdenv.h"
#include "mdb/kmdtxn.h"
#include "platform/kccpresence.h"
#include "recovery/kccprocessmutex.h"
#include "recovery/kccutils.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mdbx.h>
#include <sys/mount.h>
#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>
#include <QMetaType>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace kcctest;
using orx::kcc::BatchOptions;
using orx::kcc::MultiBatchOptions;
using orx::kcc::VantorelBatchData;

// Counts whole-file writes to lock files: the lock-file mode 1 header write.
namespace {
// Atomic because the hook counts on whatever thread does the write. The count runs on for the life
// of the process, so a test sets it to 0 just before the open it wants to measure.
std::atomic<int> g_lckWrites{0};
// Turns the descriptor back into a path through /proc/self/fd, so it needs no record of who opened
// the file or how. When the link cannot be read the answer is no, and the write is then passed on
// uncounted.
bool isLockFile(int fd)
{
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not terminate the text it returns. One byte is held back so that the
    // terminator added below still fits: at most 4095 bytes are read and target[4095] becomes the
    // 0.
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = 0;
    return QByteArray(target).endsWith("mdbx.lck");
}
}  // namespace

// Has the C library's name and signature, so that calls bound to this symbol pass through here. It
// counts and then hands on the same arguments and result, which leaves the writer's behaviour
// unchanged.
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset)
{
    using Fn = ssize_t (*)(int, const void*, size_t, off64_t);
    // RTLD_NEXT finds the definition after this one; an ordinary lookup could return this
    // function, and it would call itself without end. The static makes the lookup happen once, and
    // its initialisation is safe when several threads arrive together.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pwrite64"));
    // Only a write at offset 0 can be a header write. Writes further into a lock file, and writes
    // to other files, go through without being counted.
    if (offset == 0 && isLockFile(fd))
        ++g_lckWrites;
    return real(fd, buf, count, offset);
}

// Forwards to the hook above instead of counting for itself, so a write through either name adds
// 1, not 2.
extern "C" ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset)
{
    return pwrite64(fd, buf, count, offset);
}

namespace {

// Builds the path and creates nothing. Tests that need the folder to exist beforehand call mkpath
// themselves; the others leave its creation to openDb. A second database in one sandbox needs a
// name of its own.
QString freshFolder(const Sandbox& box, const QString& name = "db")
{
    return box.root() + "/" + name;
}

// A database that is open for the length of a scope. The constructor uses EXPECT because ASSERT
// returns from the function, which a constructor does not allow; a failed open is reported and the
// test goes on. Tests that look at the raw file put this object in an inner block, or close it,
// before they read.
struct OpenDb {
    KMdDb db;
    explicit OpenDb(const QString& folder) { EXPECT_TRUE(db.openDb(folder)); }
};

// 2100 bytes, over the 2022 that the refusal message names. The letters are ASCII, so the length
// is the same in Latin-1, UTF-16 units and UTF-8.
QByteArray longKey() { return QByteArray(2100, 'k'); }

}  // namespace

// --- record format, queue, flush ---------------------------------------------

TEST(Records, BytesAreUtf8KeyAndTextValue)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    {
        OpenDb o(folder);
        EXPECT_TRUE(o.db.setValue("cfg", "key", "abc", true));
        EXPECT_TRUE(o.db.setValue("cfg", "int", 42, true));
        EXPECT_TRUE(o.db.setValue("cfg", "bool", true, true));
        // An invalid variant must produce a record with an empty value, not a missing record. The
        // raw read below tells the two apart, since a missing record would come back as "?".
        EXPECT_TRUE(o.db.setValue("cfg", "none", QVariant(), true));
        EXPECT_TRUE(o.db.setValue("ünï", "ключ", "✓", true));
        QVariant v;
        EXPECT_TRUE(o.db.getValue("cfg", "int", v));
        EXPECT_EQ(v.userType(), QMetaType::QString);
        EXPECT_EQ(v.toString(), QString("42"));
        // Later reads of the table hand their text into whatever the
        // variant held: it reads as the stored text alone, and a copy of
        // what it held keeps its own value.
        const QVariant copy = v;
        QVariant nullString(QVariant::String);
        QVariant number(7);
        // Three starting states: a text "42" whose data is shared with copy, a null text, and a
        // number. Reading into the first must not write through to copy, and reading into the
        // second must clear its null state.
        for (QVariant* into : {&v, &nullString, &number}) {
            EXPECT_TRUE(o.db.getValue("cfg", "key", *into));
            EXPECT_EQ(into->userType(), QMetaType::QString);
            EXPECT_FALSE(into->isNull());
            EXPECT_EQ(into->toString(), QString("abc"));
        }
        EXPECT_EQ(copy.toString(), QString("42"));
    }
    // Three bytes and nothing else: no terminator, no type tag and no length in front of the text.
    EXPECT_EQ(rawRead(folder, "cfg", "key").value_or("?"), QByteArray("\x61\x62\x63"));
    EXPECT_EQ(rawRead(folder, "cfg", "int").value_or("?"), QByteArray("42"));
    EXPECT_EQ(rawRead(folder, "cfg", "bool").value_or("?"), QByteArray("true"));
    EXPECT_EQ(rawRead(folder, "cfg", "none").value_or("?"), QByteArray());
    EXPECT_EQ(rawRead(folder, "ünï", "ключ").value_or("?"), QString("✓").toUtf8());
    // The unnamed main database only holds the catalogue of named ones.
    const auto catalogue = rawDump(folder, "");
    EXPECT_TRUE(catalogue.contains("cfg"));
    EXPECT_TRUE(catalogue.contains("ünï"));
    // Five records went in, but four of them share the table "cfg", so the catalogue holds two
    // names.
    EXPECT_EQ(catalogue.size(), 2);
}

// What the file holds, past the queue: a read transaction of its own.
static std::optional<QString> fileValue(KMdDb& db, const QByteArray& table, const QByteArray& key)
{
    // Goes round the queue by asking the environment for a transaction directly. The calling
    // thread must have no read transaction open at that moment, because a second one on the same
    // thread does not open.
    std::unique_ptr<KMdReadOnlyTxn> txn(db.envForTesting()->newReadOnlyTxn());
    KMdVal out;
    // A missing table and a missing key both come back as nullopt, so callers cannot tell them
    // apart.
    if (!txn->openTable(table, 0) || !txn->value(KMdVal(key), out))
        return std::nullopt;
    // The text is built while the transaction is still alive. libmdbx guarantees a value's memory
    // only until its transaction ends, and txn is destroyed after the return value has been made.
    return QString::fromUtf8(out.toByteArray());
}

// A value is stored as its text (Qt's toString). Only a value whose empty
// text would lose what it holds is refused; every other type keeps the text
// it always had, a null value included (stored as empty text).
TEST(Records, AValueIsStoredAsItsTextAndRefusedOnlyWhenThatLosesIt)
{
    // The stored column is the answer expected from setValue, and text is the exact bytes expected
    // in the file, left empty where the value is refused. The list {"a"} has the text "a" and is
    // kept, while {"a", "b"} has no single text and is refused.
    const struct {
        const char* name;
        QVariant value;
        bool stored;
        QByteArray text;
    } cases[] = {
        {"unsigned char", QVariant::fromValue(quint8(65)), true, "A"},
        {"date", QDate(2026, 12, 24), true, "2026-12-24"},
        {"failed parse (a null date)", QVariant("no date").value<QDate>(), true, ""},
        {"typed null url", QVariant(QVariant::Url), true, ""},
        {"typed null char", QVariant(QVariant::Char), true, QByteArray(1, '\0')},
        {"one string", QStringList{"a"}, true, "a"},
        {"no strings", QStringList{}, true, ""},
        {"empty map", QVariantMap{}, true, ""},
        {"several strings", QStringList{"a", "b"}, false, {}},
        {"map", QVariantMap{{"a", 1}}, false, {}},
        {"list", QVariantList{1}, false, {}},
        {"json number", QJsonValue(42), false, {}},
        {"json text", QJsonValue(QStringLiteral("j")), true, "j"},
        {"one byte array in a list", QVariant::fromValue(QByteArrayList{"abc"}), false, {}},
    };
    Sandbox box;
    const QString folder = freshFolder(box);
    {
        OpenDb o(folder);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Queued, not written at once: the refusal has to come when the change is handed in,
            // while the caller can still act on it. What was accepted reaches the file when the
            // block ends.
            EXPECT_EQ(o.db.setValue("v", c.name, c.value, false), c.stored);
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QByteArray> inFile = rawRead(folder, "v", c.name);
        // A refused value must leave no record at all. An empty record would look just like a
        // stored null value.
        EXPECT_EQ(inFile.has_value(), c.stored);
        if (inFile) {
            EXPECT_EQ(*inFile, c.text);
        }
    }
}

TEST(Records, QueuedChangesAreReadAsTheFileWillHoldThemAndReachItWhenFlushed)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    OpenDb o(folder);
    // Two immediate writes give the file known contents, against which the queued changes can be
    // told apart.
    ASSERT_TRUE(o.db.setValue("t", "k", "old", true));
    ASSERT_TRUE(o.db.setValue("t", "gone", "here", true));
    EXPECT_TRUE(o.db.setValue("t", "k", "new", false));
    EXPECT_TRUE(o.db.setValue("t", "n", 42, false));
    EXPECT_TRUE(o.db.remove("t", "gone", false));
    QVariant v;
    ASSERT_TRUE(o.db.getValue("t", "k", v));
    EXPECT_EQ(v, QVariant(QString("new")));
    ASSERT_TRUE(o.db.getValue("t", "n", v));
    EXPECT_EQ(v, QVariant(QString("42")));  // as the file will hold it: text
    EXPECT_FALSE(o.db.getValue("t", "gone", v));
    // Reads through the database already give "new" and no "gone", yet a transaction on the file
    // still sees both old records. This separates the queue's view from the file's.
    EXPECT_EQ(fileValue(o.db, "t", "k").value_or("?"), QString("old"));
    EXPECT_EQ(fileValue(o.db, "t", "gone").value_or("?"), QString("here"));
    // Three changes for three keys: "k" and "n" set, "gone" removed. A queued removal counts like
    // a queued value.
    EXPECT_EQ(o.db.pendingCount(), 3);
    o.db.flush("t");
    EXPECT_EQ(o.db.pendingCount(), 0);
    EXPECT_EQ(fileValue(o.db, "t", "k").value_or("?"), QString("new"));
    EXPECT_FALSE(fileValue(o.db, "t", "gone"));
    ASSERT_TRUE(o.db.getValue("t", "k", v));
    EXPECT_EQ(v.toString(), QString("new"));
    // Only the newest change of a key is written; an immediate write
    // supersedes a change queued before it.
    o.db.setValue("t", "c", "1", false);
    o.db.remove("t", "c", false);
    o.db.setValue("t", "c", "3", false);
    o.db.setValue("t", "i", "queued", false);
    ASSERT_TRUE(o.db.setValue("t", "i", "now", true));
    // The three changes of "c" have become one entry, and the immediate write of "i" has removed
    // the queued one, so 1 is left of four queued changes.
    EXPECT_EQ(o.db.pendingCount(), 1);
    o.db.flush("t");
    EXPECT_EQ(fileValue(o.db, "t", "c").value_or("?"), QString("3"));
    EXPECT_EQ(fileValue(o.db, "t", "i").value_or("?"), QString("now"));
    // Closing flushes too.
    o.db.setValue("t", "late", "1", false);
    o.db.closeDb();
    // Read raw after the close and without a flush in between, so the record can only have come
    // from the close.
    EXPECT_EQ(rawRead(folder, "t", "late").value_or("?"), QByteArray("1"));
}

// A queued change replaced by every kind of value reads, and is written, as
// the same value written at once.
TEST(Records, AQueuedChangeReplacedByAnyKindOfValueReadsAndFlushesAsAnImmediateWrite)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    // Nine kinds of value, with null, empty and invalid ones listed apart because each could be
    // mistaken for another when a queued entry is overwritten in place. Paired with one another
    // they make 81 keys, k0 to k80.
    const QVariant kinds[] = {QVariant(QString("text")),
                              QVariant(QVariant::String),
                              QVariant(QString()),
                              QVariant(42),
                              QVariant(true),
                              QVariant(),
                              QVariant(QByteArray("\xEF\xBB\xBFv")),  // a leading byte-order mark
                              QVariant(QByteArray()),
                              QVariant(QString("other"))};
    int n = 0;
    {
        OpenDb o(folder);
        for (const QVariant& first : kinds)
            for (const QVariant& then : kinds) {
                const QString key = QString("k%1").arg(n++);
                ASSERT_TRUE(o.db.setValue("q", key, first, false));
                ASSERT_TRUE(o.db.setValue("q", key, then, false));
                // The table "now" is the yardstick: the second value written there directly, under
                // the same key, with no queued value before it.
                ASSERT_TRUE(o.db.setValue("now", key, then, true));
                // Both variants start from the same number, so a difference after the reads can
                // only come from the two tables. A read that failed to replace the held type would
                // show in the comparisons below.
                QVariant queued(7), now(7);
                ASSERT_TRUE(o.db.getValue("q", key, queued));
                ASSERT_TRUE(o.db.getValue("now", key, now));
                EXPECT_EQ(queued.userType(), now.userType()) << qPrintable(key);
                EXPECT_EQ(queued.isNull(), now.isNull()) << qPrintable(key);
                EXPECT_EQ(queued.toString(), now.toString()) << qPrintable(key);
            }
        // Only "q" has anything waiting; the records in "now" were written as they were set.
        o.db.flush("q");
    }
    for (int k = 0; k < n; ++k) {
        const QString key = QString("k%1").arg(k);
        // The two fallbacks differ on purpose. If a record were missing on both sides, "?" against
        // "!" would fail, where equal fallbacks would pass.
        EXPECT_EQ(rawRead(folder, "q", key).value_or("?"),
                  rawRead(folder, "now", key).value_or("!"))
            << qPrintable(key);
    }
}

TEST(Records, WhatCanNeverBeWrittenIsNeverQueued)
{
    Sandbox box;
    OpenDb o(freshFolder(box));
    clearLog();
    EXPECT_TRUE(o.db.setValue("t", "a", "1", false));
    EXPECT_FALSE(o.db.setValue("t", QString::fromLatin1(longKey()), "x", false));
    EXPECT_TRUE(
        logged("KMdDb::setValue",
               QString("refused, key longer than 2022 bytes, key=%1").arg(longKey().data())));
    EXPECT_TRUE(o.db.setValue("t", "b", "2", false));
    // Only "a" and "b" are waiting. The long key between them was turned away before it reached
    // the queue and did not disturb its neighbours.
    EXPECT_EQ(o.db.pendingCount(), 2);
    o.db.flushAll();
    EXPECT_EQ(o.db.pendingCount(), 0);
    QVariant v;
    EXPECT_TRUE(o.db.getValue("t", "a", v));
    EXPECT_TRUE(o.db.getValue("t", "b", v));
    // A line with this tag would mean that the record got as far as a transaction. Its absence
    // shows that the check in front of the queue decided.
    for (const LogLine& l : logLines())
        EXPECT_NE(l.tag, QString("KMdTxn::setValue")) << "libmdbx never sees a refused record";
}

TEST(Records, BadInputIsRefusedWithoutTouchingOthers)
{
    Sandbox box;
    OpenDb o(freshFolder(box));
    clearLog();
    EXPECT_FALSE(o.db.setValue("t", QString::fromLatin1(longKey()), "x", true));
    // Must be checked before the next refusal, since the log has been cleared just once, at the
    // top. An immediate write passes several layers, and only one of them may report.
    EXPECT_EQ(logLines().size(), 1) << "one line for one refusal";
    // 0xD800 is the first half of a surrogate pair with no second half after it. Such text has no
    // valid UTF-8 form, so it could not be read back as it was.
    const QString lone = QString("a") + QChar(0xD800);
    EXPECT_FALSE(o.db.setValue("t", lone, "x", false));
    EXPECT_TRUE(logged("KMdDb::setValue", "refused, key is not valid UTF-16, key=" + lone));
    EXPECT_FALSE(o.db.setValue("t", "k", lone, false));
    EXPECT_TRUE(logged("KMdDb::setValue", "refused, value is not valid UTF-16, key=k"));
    EXPECT_FALSE(o.db.remove("t", lone, false));
    // None of the refused delayed changes, the removal included, may leave an entry behind, or
    // later flushes would meet it again.
    EXPECT_EQ(o.db.pendingCount(), 0);
    EXPECT_FALSE(o.db.setValue("", "k", "v", true));
    EXPECT_TRUE(logged("KMdDb::setValue", "refused, empty sub-database name"));
    EXPECT_FALSE(o.db.setValue("t", "", "v", false));
    EXPECT_TRUE(logged("KMdDb::setValue", "refused, empty key"));
    EXPECT_FALSE(o.db.remove("", "k", true));
    EXPECT_FALSE(o.db.dropSubDb(""));
    // A NUL cannot be part of a table name: refused, never aliased or crashed on.
    const QString withNul = QString("t") + QChar(0) + "x";
    // Taken as a C string, this name would end at the NUL and mean the table "t", so the write
    // would land in the wrong table.
    EXPECT_FALSE(o.db.setValue(withNul, "k", "v", true));
    EXPECT_FALSE(o.db.dropSubDb(withNul));
    // Here the NUL comes first, so as a C string the name would be empty. The overwrite below
    // covers the same case with a letter after the NUL.
    EXPECT_FALSE(o.db.dropSubDb(QString(QChar(0))));
    EXPECT_FALSE(o.db.overwrite(QString(QChar(0)) + "a", {{"k", "v", 1}}, BatchOptions()));
    QVariant v;
    EXPECT_FALSE(o.db.getValue("t", "", v));
    // A proper write to the same table still succeeds after all the refusals, which shows that
    // they left no lasting state.
    EXPECT_TRUE(o.db.setValue("t", "ok", "1", true));
    o.db.closeDb();
    // After the close a write and a read both return false, even for the record that was stored a
    // moment ago.
    EXPECT_FALSE(o.db.setValue("t", "k", "v", true));
    EXPECT_FALSE(o.db.getValue("t", "ok", v));
}

// A drop takes the changes queued before it was asked for with the table
// (they used to come back at the next flush); later ones create it again.
TEST(Records, DropOfANeverWrittenNameAndOfTheChangesQueuedBeforeIt)
{
    Sandbox box;
    OpenDb o(freshFolder(box));
    // Dropping a table that was never created counts as success: the wanted state, no such table,
    // is already there.
    EXPECT_TRUE(o.db.dropSubDb("never"));
    o.db.setValue("d", "k", "1", true);
    o.db.setValue("d", "q", "2", false);
    // The marks record how far the queue of "d" had come when the drop was asked for. "q" lies
    // before that point and "later" after it, and this decides which of them the drop takes along.
    const KDataBaseMarks asked = o.db.holdMarks({"d"});
    o.db.setValue("d", "later", "3", false);
    o.db.flushAll();  // holds back what came after the request
    EXPECT_TRUE(o.db.dropSubDb("d", &asked));
    // Marks are released only after the request has run. While they are held, flushes keep back
    // the changes queued after them, so marks that stayed held would leave "later" waiting.
    o.db.releaseMarks(asked);
    o.db.setValue("e", "q", "4", false);
    EXPECT_TRUE(o.db.dropSubDb("e"));  // asked for now: after everything queued
    o.db.flushAll();                   // nothing left queued: reads below are the file's
    QVariant v;
    EXPECT_FALSE(o.db.getValue("d", "k", v));
    EXPECT_FALSE(o.db.getValue("d", "q", v));
    EXPECT_TRUE(o.db.getValue("d", "later", v));
    EXPECT_EQ(v.toString(), QString("3"));
    // "e" was dropped without marks, so its queued "q" went with the table, and the flush
    // afterwards had nothing to bring back.
    EXPECT_FALSE(o.db.getValue("e", "q", v));
}

// A change queued after a whole-table request was made is written after
// it, even when a flush runs while the request waits: the flush used to
// write it first, and the request then overwrote or dropped it. The same
// table twice in one all-or-nothing request: its earlier changes go first,
// not between its two batches.
TEST(Records, AWholeTableRequestNeitherUndoesALaterChangeNorMeetsAnEarlierOneTwice)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    OpenDb o(folder);
    // "k" collides with the changes queued around the request, while "other" gives the request
    // something of its own to write.
    const QList<VantorelBatchData> items = {{"k", "from-request", 1}, {"other", "x", 1}};
    // Each row's name doubles as its table name, so the four requests cannot influence one
    // another. The marks are passed in, as they would be for a request that was made earlier and
    // runs now.
    const struct {
        const char* request;
        std::function<bool(KMdDb&, const KDataBaseMarks&)> run;
    } rows[] = {
        {"overwrite",
         [&](KMdDb& db, const KDataBaseMarks& m) {
             BatchOptions b;
             b.subDbName = "overwrite";
             return db.overwrite("overwrite", items, b, &m);
         }},
        {"emptyFirst",
         [&](KMdDb& db, const KDataBaseMarks& m) {
             BatchOptions b;
             b.subDbName = "emptyFirst";
             b.emptyFirst = true;
             return db.overwrite("emptyFirst", items, b, &m);
         }},
        {"drop", [](KMdDb& db, const KDataBaseMarks& m) { return db.dropSubDb("drop", &m); }},
        {"multiOverwrite",
         [&](KMdDb& db, const KDataBaseMarks& m) {
             return db.multiOverwrite({{items, "multiOverwrite"}}, MultiBatchOptions(), &m);
         }},
    };
    for (const auto& row : rows) {
        // For each row the order asked for is "before", the request, "later". Whatever the flushes
        // in between do, the key must end as "later".
        o.db.setValue(row.request, "k", "before", false);
        const KDataBaseMarks asked = o.db.holdMarks({row.request});
        o.db.setValue(row.request, "k", "later", false);
        o.db.flushAll();  // while the request waits, as an earlier write-through
        // Succeeds although "later" is still held back behind the waiting request. The change is
        // not lost: it is written by the flush after the marks are released.
        EXPECT_TRUE(o.db.flushKey(row.request, "k", 0)) << row.request;
        EXPECT_TRUE(row.run(o.db, asked)) << row.request;
        o.db.releaseMarks(asked);
        o.db.flushAll();
        QVariant v;
        EXPECT_TRUE(o.db.getValue(row.request, "k", v)) << row.request;
        EXPECT_EQ(v.toString().toStdString(), "later") << row.request;
    }

    o.db.setValue("twice", "k", "before", false);
    MultiBatchOptions all;
    all.batchMode = 1;
    // Both batches go to one table in one transaction. If "before" were written between them,
    // after the first batch had set "k", the key would end as "before" and not "from-request".
    EXPECT_TRUE(o.db.multiOverwrite(
        {{{{"k", "from-request", 1}}, "twice"}, {{{"j", "x", 1}}, "twice"}}, all));
    o.db.flushAll();
    QVariant v;
    EXPECT_TRUE(o.db.getValue("twice", "k", v));
    EXPECT_EQ(v.toString().toStdString(), "from-request");

    // Reopened while the request waits: its marks are older than every
    // change queued in the reopened tables.
    for (const char* key : {"a", "b", "k"})
        o.db.setValue("reopened", key, "before", false);  // written by the close
    // Three changes come before these marks, and one follows the reopening. If positions started
    // again from 1 with each open, that one would look older than a mark at 3 and would be written
    // before the request, which would then overwrite it.
    const KDataBaseMarks old = o.db.holdMarks({"reopened"});
    o.db.closeDb();
    ASSERT_TRUE(o.db.openDb(folder));
    o.db.setValue("reopened", "k", "later", false);
    // Runs with marks taken before the close. "later" was queued in the reopened table, so it must
    // still count as newer than the request and survive it.
    EXPECT_TRUE(o.db.overwrite("reopened", {{"k", "from-request", 1}}, BatchOptions(), &old));
    o.db.releaseMarks(old);
    o.db.flushAll();
    EXPECT_TRUE(o.db.getValue("reopened", "k", v));
    EXPECT_EQ(v.toString().toStdString(), "later");
}

// --- overwrite, multiOverwrite, batchRead -----------------------------------------

TEST(Batches, OverwriteAllOrNothingAndSkipping)
{
    Sandbox box;
    OpenDb o(freshFolder(box));
    o.db.setValue("s", "old", "1", true);
    o.db.setValue("s", "kept", "1", true);
    // The third field says what to do with the key: 1 stores the value, 2 removes the key. The
    // second entry can never be stored, and it stands between good ones so that a batch which
    // stops halfway would show.
    const QList<VantorelBatchData> items{
        {"a", "1", 1}, {QString::fromLatin1(longKey()), "2", 1}, {"c", "3", 1}, {"old", {}, 2}};
    // batchMode is left at its default here, which is all-or-nothing: one bad entry fails the call
    // and undoes the emptying as well.
    BatchOptions all;
    all.emptyFirst = true;
    EXPECT_FALSE(o.db.overwrite("s", items, all));
    QVariant v;
    EXPECT_TRUE(o.db.getValue("s", "old", v));  // the emptying is part of what failed
    EXPECT_TRUE(o.db.getValue("s", "kept", v));
    EXPECT_FALSE(o.db.getValue("s", "a", v));  // nothing of the batch

    BatchOptions skip;
    skip.batchMode = 0;
    skip.emptyFirst = true;
    // In mode 0 the unusable entry is passed over and the call still succeeds. "a" and "c", on
    // either side of it, are both written.
    EXPECT_TRUE(o.db.overwrite("s", items, skip));
    EXPECT_TRUE(o.db.getValue("s", "a", v));
    EXPECT_TRUE(o.db.getValue("s", "c", v));
    EXPECT_FALSE(o.db.getValue("s", "old", v));
    EXPECT_FALSE(o.db.getValue("s", "kept", v));  // emptied first
}

TEST(Batches, MultiOverwriteIsAllOrNothingAndRefusesAnUnholdableNameFirst)
{
    Sandbox box;
    OpenDb o(freshFolder(box));
    MultiBatchOptions mo;
    // An empty request is refused; it does not count as a success with nothing to do.
    EXPECT_FALSE(o.db.multiOverwrite({}, mo));
    const QList<orx::kcc::VantorelMultiBatchData> lists{
        {{{"a", "1", 1}}, "one"}, {{{"b", "2", 1}}, ""}, {{{"c", "3", 1}}, "three"}};
    QVariant v;
    // The empty table name in the middle refuses the request in both modes. "one" stands before it
    // in the list and still gets nothing, so the names are checked before the first write.
    for (const int mode : {1, 0}) {
        mo.batchMode = mode;
        EXPECT_FALSE(o.db.multiOverwrite(lists, mo)) << mode;
        EXPECT_FALSE(o.db.getValue("one", "a", v)) << mode;
        EXPECT_FALSE(o.db.getValue("three", "c", v)) << mode;
    }
    // A key that can never be stored: mode 1 writes nothing, mode 0 skips it.
    const QList<orx::kcc::VantorelMultiBatchData> badKey{
        {{{"a", "1", 1}}, "one"}, {{{QString(), "2", 1}, {"c", "3", 1}}, "three"}};
    mo.batchMode = 1;
    EXPECT_FALSE(o.db.multiOverwrite(badKey, mo));
    EXPECT_FALSE(o.db.getValue("one", "a", v));
    mo.batchMode = 0;
    // Only the entry with the null key is dropped. Its neighbour "c" in the same table and the
    // whole batch for "one" are written.
    EXPECT_TRUE(o.db.multiOverwrite(badKey, mo));
    EXPECT_TRUE(o.db.getValue("one", "a", v));
    EXPECT_TRUE(o.db.getValue("three", "c", v));
}

TEST(Batches, BatchReadModes)
{
    Sandbox box;
    OpenDb o(freshFolder(box));
    o.db.setValue("b", "k1", "v1", true);
    o.db.setValue("b", "k2", "v2", true);
    // Maps each stored key to the name its value gets in the result, so "k1" is looked up and
    // comes back as "r1". "nope" is not in the table.
    QHash<QString, QString> keys{{"k1", "r1"}, {"k2", "r2"}, {"nope", "r3"}};
    BatchOptions opts;
    opts.subDbName = "b";
    QVariantMap out{{"keep", 1}};
    // In the default mode one missing key fails the whole read. The result is emptied too,
    // including the "keep" that was there before, so a caller cannot mistake leftovers for an
    // answer.
    EXPECT_FALSE(o.db.batchRead(keys, opts, out));
    EXPECT_TRUE(out.isEmpty());
    opts.batchMode = 0;
    out = {{"keep", 1}};
    // In mode 0 the missing key still gets its entry, "r3", holding an invalid variant. What the
    // caller had in the map stays, and the found values are added to it.
    EXPECT_TRUE(o.db.batchRead(keys, opts, out));
    EXPECT_EQ(out.value("r1").toString(), QString("v1"));
    EXPECT_EQ(out.value("r2").toString(), QString("v2"));
    EXPECT_TRUE(out.contains("r3"));
    EXPECT_FALSE(out.value("r3").isValid());
    EXPECT_TRUE(out.contains("keep"));
    opts.subDbName.clear();
    // Without a table name there is nothing to read from, so the call fails even in the lenient
    // mode.
    EXPECT_FALSE(o.db.batchRead(keys, opts, out));
}

// --- transactions --------------------------------------------------------------

TEST(Transactions, OneReaderPerThreadOneWriterPerProcess)
{
    Sandbox box;
    OpenDb o(freshFolder(box));
    KMdEnv* env = o.db.envForTesting();
    clearLog();
    std::unique_ptr<KMdReadOnlyTxn> r1(env->newReadOnlyTxn());
    // The second transaction on this thread comes back as an object that is not open. Callers have
    // to ask isOpen() instead of testing the pointer.
    std::unique_ptr<KMdReadOnlyTxn> r2(env->newReadOnlyTxn());
    EXPECT_TRUE(r1->isOpen());
    EXPECT_FALSE(r2->isOpen());
    EXPECT_TRUE(logged("KMdReadOnlyTxn::openTxn", "Duplicate transaction"));
    r1.reset();
    r2.reset();

    std::unique_ptr<KMdReadWriteTxn> w1(env->newReadWriteTxn());
    ASSERT_TRUE(w1->isOpen());
    // Starts as true so that the false expected below must have been set by the thread.
    bool otherOpen = true;
    // The second writer is tried from another thread while the first is open. It has to give up at
    // once; if it waited for the first, the join here would never return.
    std::thread([&] {
        std::unique_ptr<KMdReadWriteTxn> w2(env->newReadWriteTxn());
        otherOpen = w2->isOpen();
    }).join();
    EXPECT_FALSE(otherOpen);
    EXPECT_TRUE(logged("KMdReadWriteTxn::openTxn", "Duplicate transaction"));
    EXPECT_TRUE(w1->commit());
    // A transaction can be ended once. After the commit, both a second commit and an abort report
    // false and change nothing.
    EXPECT_FALSE(w1->commit());
    EXPECT_FALSE(w1->abort());
    w1.reset();
    EXPECT_TRUE(env->noWriteTxnOpen());
    // The same attempt again, now that the first writer is gone. otherOpen is false at this point,
    // so true can only come from this thread.
    std::thread([&] {
        std::unique_ptr<KMdReadWriteTxn> w2(env->newReadWriteTxn());
        otherOpen = w2->isOpen();
    }).join();
    EXPECT_TRUE(otherOpen);
}

TEST(Transactions, DataOperationsAndTheirLogs)
{
    Sandbox box;
    OpenDb o(freshFolder(box));
    KMdEnv* env = o.db.envForTesting();
    clearLog();
    {
        std::unique_ptr<KMdReadOnlyTxn> r(env->newReadOnlyTxn());
        // Flags of 0 mean open only, without creating, so an unknown table is an error and gets
        // logged.
        EXPECT_FALSE(r->openTable("never", 0));
        EXPECT_TRUE(logLines().last().message.startsWith("Unable to open named database: rc="));
        EXPECT_EQ(logLines().last().tag, QString("KMdTable::createTable"));
    }
    {
        std::unique_ptr<KMdReadWriteTxn> w(env->newReadWriteTxn());
        ASSERT_TRUE(w->openTable("t", MDBX_CREATE));
        const QByteArray k("missing");
        // Cleared after the table was opened, so that the lines checked below belong to the
        // removal and the read alone.
        clearLog();
        // Removing a key that is not there succeeds silently, while reading it fails and is
        // logged. The queue can therefore write a removal without first checking that the key
        // exists.
        EXPECT_TRUE(w->remove(KMdVal(k)));
        EXPECT_TRUE(logLines().isEmpty());
        KMdVal out;
        EXPECT_FALSE(w->value(KMdVal(k), out));
        ASSERT_FALSE(logLines().isEmpty());
        EXPECT_EQ(logLines().last().message,
                  QString::fromStdString(mdbxErrorText("getting data: rc=", MDBX_NOTFOUND)));
        const QByteArray v("1");
        KMdVal data(v);
        // No commit is called here, yet the next block reads this value: destroying an open write
        // transaction commits it. Work that must be thrown away needs an explicit abort.
        EXPECT_TRUE(w->setValue(KMdVal(k), data, 0));
    }
    {
        std::unique_ptr<KMdReadOnlyTxn> r(env->newReadOnlyTxn());
        ASSERT_TRUE(r->openTable("t", 0));
        const QByteArray k("missing"), v("2");
        KMdVal data(v);
        clearLog();
        // A write through a read-only transaction returns false without a log line. The read after
        // it still gives "1", not the "2" that was offered.
        EXPECT_FALSE(r->setValue(KMdVal(k), data, 0));
        EXPECT_TRUE(logLines().isEmpty());
        KMdVal out;
        ASSERT_TRUE(r->value(KMdVal(k), out));
        EXPECT_EQ(out.toByteArray(), QByteArray("1"));
    }
}

TEST(Transactions, BusyWriterElsewhereKeepsTheQueue)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    OpenDb o(folder);
    o.db.setValue("q", "seed", "0", true);
    // The child process holds the write transaction of the same folder from its ready signal until
    // finish() is called, so in between nothing here can be written.
    BackgroundChild holder(box, "holdwrite", {folder});
    ASSERT_TRUE(holder.waitReady());
    clearLog();
    for (int i = 0; i < 5; ++i)
        o.db.setValue("q", QStringLiteral("k%1").arg(i), i, false);
    o.db.flushAll();
    // The flush could not begin its transaction, so all five changes must still be queued.
    EXPECT_EQ(o.db.pendingCount(), 5);
    // The whole log is searched, because the order of the lines and what else was logged are not
    // part of what is checked here.
    bool busyLogged = false;
    for (const LogLine& l : logLines())
        busyLogged =
            busyLogged || l.message == QString::fromStdString(mdbxErrorText(
                                           "Unable to start openReadOnlyTxn: rc=", MDBX_BUSY));
    EXPECT_TRUE(busyLogged);
    // An immediate write has no queue to fall back on: it fails now, and the caller is told.
    EXPECT_FALSE(o.db.setValue("q", "now", "1", true));
    EXPECT_EQ(holder.finish(), 0);
    o.db.flushAll();
    EXPECT_EQ(o.db.pendingCount(), 0);
    QVariant v;
    EXPECT_TRUE(o.db.getValue("q", "k4", v));
    EXPECT_EQ(v.toString(), QString("4"));
}

namespace {
// A write-through's hook: the change's ticket, and whether it was withdrawn.
struct ThroughHooks : KDataBaseQueuedHook, KDataBaseWithdrawHook {
    // Keeps the ticket handed out when the change is queued. flushKey and withdraw need that
    // number to tell this change from later ones of the same key. The same object is passed to
    // setValue and then again to flushKey or withdraw.
    void queued(quint64 t, const QString&, uint) override { ticket = t; }
    bool writeThrough() const override { return true; }
    void withdrawn() override { taken = true; }
    quint64 ticket = 0;
    bool taken = false;
};
}  // namespace

TEST(Transactions, AWriteThroughThatCannotBeWrittenIsTakenBack)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    OpenDb o(folder);
    // These two go to the file before the holder starts, since no write succeeds while it runs.
    // They are the values the keys must fall back to.
    ASSERT_TRUE(o.db.setValue("w", "file", "X", true));
    ASSERT_TRUE(o.db.setValue("w", "chain", "X", true));
    BackgroundChild holder(box, "holdwrite", {folder});
    ASSERT_TRUE(holder.waitReady());
    auto read = [&](const char* key) {
        QVariant v;
        return o.db.getValue("w", key, v) ? v.toString() : QString("<none>");
    };
    // Over a queued change: that change is queued again.
    o.db.setValue("w", "queued", "A", false);
    ThroughHooks overQueued;
    ASSERT_TRUE(o.db.setValue("w", "queued", "B", false, &overQueued));
    EXPECT_EQ(read("queued"), QString("B"));
    // The write fails because the holder has the write transaction. The change is then withdrawn,
    // and the hook is told through taken.
    EXPECT_FALSE(o.db.flushKey("w", "queued", overQueued.ticket, &overQueued));
    EXPECT_TRUE(overQueued.taken);
    EXPECT_EQ(read("queued"), QString("A"));
    // Over the file's value: the key reads the file's again.
    ThroughHooks overFile;
    o.db.setValue("w", "file", "B", false, &overFile);
    EXPECT_FALSE(o.db.flushKey("w", "file", overFile.ticket, &overFile));
    EXPECT_EQ(read("file"), QString("X"));
    // Two in flight: the first that fails leaves the newer one; when that
    // fails too the key goes back past both.
    ThroughHooks first, second;
    o.db.setValue("w", "chain", "A", false, &first);
    o.db.setValue("w", "chain", "B", false, &second);
    EXPECT_FALSE(o.db.flushKey("w", "chain", first.ticket, &first));
    // "B" has already replaced "A" in the queue, so there is nothing of the first to withdraw. It
    // fails, but the key goes on reading "B".
    EXPECT_FALSE(first.taken);
    EXPECT_EQ(read("chain"), QString("B"));
    o.db.withdraw("w", "chain", second.ticket, &second);  // reported failed without a try
    EXPECT_TRUE(second.taken);
    // Not "A": that change was reported failed as well, so the last value that still holds is the
    // file's "X".
    EXPECT_EQ(read("chain"), QString("X"));
    // A plain change after a write-through is not taken back with it.
    ThroughHooks overtaken;
    o.db.setValue("w", "plain", "B", false, &overtaken);
    o.db.setValue("w", "plain", "C", false);
    EXPECT_FALSE(o.db.flushKey("w", "plain", overtaken.ticket, &overtaken));
    EXPECT_FALSE(overtaken.taken);
    EXPECT_EQ(read("plain"), QString("C"));
    // From here on writes succeed again. "queued" and "plain" are still waiting at this point and
    // are written by the close below.
    EXPECT_EQ(holder.finish(), 0);
    // Written: it stays; the flush writes what was queued again.
    ThroughHooks written;
    o.db.setValue("w", "file", "D", false, &written);
    EXPECT_TRUE(o.db.flushKey("w", "file", written.ticket, &written));
    EXPECT_FALSE(written.taken);
    o.db.closeDb();
    const QMap<QString, QString> stored = rawDump(folder, "w");
    EXPECT_EQ(stored.value("queued"), QString("A"));
    EXPECT_EQ(stored.value("file"), QString("D"));
    EXPECT_EQ(stored.value("chain"), QString("X"));
    EXPECT_EQ(stored.value("plain"), QString("C"));
}

// A change queued before a whole-table request, replaced in the queue by a
// write-through accepted after it: the request takes the change in (writes
// it first, or empties it away), so when the write-through then fails, the
// key goes back to what the request left, never to that older change.
TEST(Transactions, AWriteThroughTakenBackAfterAWholeTableRequestKeepsWhatTheRequestLeft)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    OpenDb o(folder);
    // Each row names the value "k" must have once the write-through is gone. The file starts with
    // "before", "A" is queued ahead of the request and "B" after it. "overwritten" ends as "C",
    // "untouched" as "A", and the last two without a value.
    const struct {
        const char* table;
        std::function<bool(const KDataBaseMarks&)> run;
        const char* expected;  // "<none>": no value
    } rows[] = {
        {"overwritten",
         [&](const KDataBaseMarks& m) {
             return o.db.overwrite("overwritten", {{"k", "C", 1}}, BatchOptions(), &m);
         },
         "C"},
        {"untouched",
         [&](const KDataBaseMarks& m) {
             return o.db.overwrite("untouched", {{"other", "x", 1}}, BatchOptions(), &m);
         },
         "A"},
        {"emptied",
         [&](const KDataBaseMarks& m) {
             BatchOptions b;
             b.emptyFirst = true;
             return o.db.overwrite("emptied", {{"other", "x", 1}}, b, &m);
         },
         "<none>"},
        {"dropped", [&](const KDataBaseMarks& m) { return o.db.dropSubDb("dropped", &m); },
         "<none>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.table);
        auto read = [&] {
            QVariant v;
            return o.db.getValue(row.table, "k", v) ? v.toString() : QString("<none>");
        };
        ASSERT_TRUE(o.db.setValue(row.table, "k", "before", true));
        ASSERT_TRUE(o.db.setValue(row.table, "k", "A", false));
        // Placed between "A" and "B", so "A" belongs to what the request takes in and "B" must
        // outlive it.
        const KDataBaseMarks marks = o.db.holdMarks({row.table});
        ThroughHooks through;
        ASSERT_TRUE(o.db.setValue(row.table, "k", "B", false, &through));
        EXPECT_TRUE(row.run(marks));
        o.db.releaseMarks(marks);
        // While the write-through waits, the key reads its value whatever the request did to the
        // table underneath.
        EXPECT_EQ(read(), QString("B"));
        {
            // Started only now because the request itself had to be able to write. The block ends
            // the holder before the flush below, which needs the write transaction again.
            BackgroundChild holder(box, "holdwrite", {folder});
            ASSERT_TRUE(holder.waitReady());
            EXPECT_FALSE(o.db.flushKey(row.table, "k", through.ticket, &through));
            EXPECT_TRUE(through.taken);
            EXPECT_EQ(holder.finish(), 0);
        }
        EXPECT_EQ(read(), QString(row.expected)) << "read after the write-through was taken back";
        o.db.flushAll();
        // Read again after a flush, to catch an older "A" that was hidden in the queue and would
        // only come back when written.
        EXPECT_EQ(read(), QString(row.expected)) << "read after the flush";
    }
    o.db.closeDb();
    for (const auto& row : rows)
        EXPECT_EQ(rawDump(folder, row.table).value("k", "<none>"), QString(row.expected))
            << row.table;
}

// A write-through replaced by a newer one accepted after a whole-table
// request is reported done when the older one's turn comes (the newer one
// follows the request). When the newer one is then taken back, the key
// must read as the older one left it, not as before it.
TEST(Transactions, AWriteThroughReportedDoneSurvivesTheTakingBackOfTheNextOne)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    OpenDb o(folder);
    ThroughHooks older, newer;
    ASSERT_TRUE(o.db.setValue("t", "k", "B", false, &older));
    const KDataBaseMarks marks = o.db.holdMarks({"t"});
    ASSERT_TRUE(o.db.setValue("t", "k", "C", false, &newer));
    // The older change's turn comes while the newer one waits behind the request. It is reported
    // as done, which from then on promises that "B" will not be lost.
    EXPECT_TRUE(o.db.flushKey("t", "k", older.ticket, &older));
    // Touches only "other", so the value of "k" has to come from the two write-throughs and not
    // from the request.
    EXPECT_TRUE(o.db.overwrite("t", {{"other", "x", 1}}, BatchOptions(), &marks));
    o.db.releaseMarks(marks);
    // Takes the newer change back without trying to write it. The key must fall to "B", which has
    // been reported done, and not to the missing value from before both.
    o.db.withdraw("t", "k", newer.ticket, &newer);
    EXPECT_TRUE(newer.taken);
    QVariant v;
    EXPECT_TRUE(o.db.getValue("t", "k", v));
    EXPECT_EQ(v.toString().toStdString(), "B");
    o.db.closeDb();
    EXPECT_EQ(rawDump(folder, "t").value("k", "<none>").toStdString(), "B");
}

// A flush wrote a write-through's change before its turn came; a newer
// change of the key cannot be written then. The older change is in the file
// and stays there, so it must not be reported failed: once the newer one is
// taken back too, the key reads the older one's value.
TEST(Transactions, AWriteThroughAFlushWroteIsNotReportedFailed)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    OpenDb o(folder);
    ThroughHooks older, newer;
    ASSERT_TRUE(o.db.setValue("t", "k", "B", false, &older));
    // Puts "B" in the file before flushKey is called for it, so its later turn finds nothing left
    // to write.
    o.db.flushAll();
    ASSERT_TRUE(o.db.setValue("t", "k", "C", false, &newer));
    BackgroundChild holder(box, kHoldWriteChild, {folder});
    ASSERT_TRUE(holder.waitReady());
    // Kept for the end of the test, where it is judged against what the key then reads. The two
    // must agree: a value that stays in the file may not have been reported as failed.
    const bool olderDone = o.db.flushKey("t", "k", older.ticket, &older);
    EXPECT_FALSE(o.db.flushKey("t", "k", newer.ticket, &newer));
    EXPECT_TRUE(newer.taken);
    EXPECT_EQ(holder.finish(), 0);
    QVariant v;
    const QString now = o.db.getValue("t", "k", v) ? v.toString() : QString("<none>");
    EXPECT_EQ(now.toStdString(), "B");
    EXPECT_TRUE(olderDone) << "reported failed, yet the key reads " << now.toStdString();
}

namespace {
// A value that counts its copies; stored inside the variant, so every copy
// of a queued change copies it.
struct Counted {
    Counted() = default;
    // There is nothing to copy, so counting is all it does. Declaring a copy constructor also
    // means no move constructor is generated, so moves of the value are counted too.
    Counted(const Counted&) { ++copies; }
    Counted& operator=(const Counted&)
    {
        ++copies;
        return *this;
    }
    // Shared by all instances and reset by the test right before the part it measures, since
    // building the first variant already makes copies.
    static inline long copies = 0;
};
}  // namespace

// Qt 5 keeps a small custom type inside the variant only if it is declared movable. Otherwise the
// value would sit in a shared block, copying a variant would just raise a reference count, and the
// counter would not notice.
Q_DECLARE_TYPEINFO(Counted, Q_MOVABLE_TYPE);
Q_DECLARE_METATYPE(Counted)

// A flush, or a write-through's turn, writes "P" and is held inside its
// transaction; meanwhile a plain "D" and then a write-through "F" of the same
// key are accepted. "F" is then taken back: the key must read "D", and the
// file must get "D" (the write of "P" used to make "F" put back the file's
// value).
TEST(Transactions, APlainChangeAcceptedDuringAWriteSurvivesTheTakingBackOfTheNextWriteThrough)
{
    // Values are stored as text, so the gated type needs a registered conversion before it can be
    // queued at all.
    ASSERT_TRUE(registerGatedText());
    // The same sequence twice: "P" is written once by an ordinary flush and once by the turn of
    // its own write-through.
    for (const bool firstThrough : {false, true}) {
        SCOPED_TRACE(firstThrough ? "a write-through's turn" : "a flush");
        Sandbox box;
        const QString folder = freshFolder(box);
        OpenDb o(folder);
        ThroughHooks first;
        ASSERT_TRUE(o.db.setValue("t", "k", QVariant::fromValue(Gated{"P"}), false,
                                  firstThrough ? &first : nullptr));
        Gate gate;
        setGate(&gate);
        bool firstOk = false;
        std::thread writer([&] {
            // Armed from inside the writer with that thread's own id, so the gate concerns this
            // thread and not the main one, which reads and queues values of its own meanwhile.
            gate.arm(std::this_thread::get_id());
            if (firstThrough)
                firstOk = o.db.flushKey("t", "k", first.ticket, &first);
            else
                o.db.flushAll();
        });
        // Returns once the writer is held at the gate. Only then are "D" and "F" queued, so they
        // are certain to arrive during the write and the test does not depend on timing.
        gate.waitReached();
        ASSERT_TRUE(o.db.setValue("t", "k", "D", false));
        ThroughHooks last;
        ASSERT_TRUE(o.db.setValue("t", "k", "F", false, &last));
        gate.release();
        writer.join();
        // The gate is a local of this loop pass, so it is unhooked before it is destroyed, and
        // only after the writer has been joined and no longer uses it.
        setGate(nullptr);
        // In the flush case nothing assigns firstOk, so it stays false and equals firstThrough. In
        // the other case the write of "P" has to be reported as done.
        EXPECT_EQ(firstOk, firstThrough);
        EXPECT_FALSE(o.db.withdraw("t", "k", last.ticket, &last));
        QVariant v;
        EXPECT_EQ(o.db.getValue("t", "k", v) ? v.toString() : QString("<none>"), QString("D"));
        o.db.closeDb();
        EXPECT_EQ(rawDump(folder, "t").value("k", "<none>"), QString("D"));
    }
}

// Write-throughs of one key accepted faster than their turns come: each is
// queued in constant work (under the table's queue lock, which every read of
// the table waits for), not in work that grows with the number waiting.
TEST(Transactions, QueuingAWriteThroughCostsTheSameHoweverManyOfTheKeyWait)
{
    // Qt accepts one converter for each pair of types, and a second registration returns false.
    // The static keeps the first answer if the test is run again in the same process.
    static const bool hasText =
        QMetaType::registerConverter<Counted, QString>([](const Counted&) { return QString("c"); });
    ASSERT_TRUE(hasText);
    Sandbox box;
    OpenDb o(freshFolder(box));
    const QVariant value = QVariant::fromValue(Counted());
    constexpr int n = 2000;
    // Sized in full beforehand, so the address given with each change stays valid; a vector that
    // grew would move the hooks.
    std::vector<ThroughHooks> hooks(n);
    // Reset after the value was wrapped in its variant, so only the copies made by queuing count.
    Counted::copies = 0;
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(o.db.setValue("t", "k", value, false, &hooks[size_t(i)]));
    // Allows 20 copies for each change, 40,000 for 2000. Copying everything that waits on each
    // call would come to about 2000 x 2000 / 2, or two million, so the limit separates the two
    // without fixing an exact number.
    EXPECT_LT(Counted::copies, 20L * n)
        << "copies of queued values for " << n << " write-throughs of one key";
}

// --- map size ------------------------------------------------------------------------

TEST(MapSize, ChosenFromTheFileAndClamped)
{
    // Pairs on either side of each step. Up to 16 MiB, or with no file, the map may grow to 32
    // MiB; from 16 MiB to 64 MiB; from 32 MiB to 128 MiB; from 64 MiB on to the ceiling of 224
    // MiB. 16777215 is one byte under the first step and 16777216 is on it.
    const struct {
        qint64 file, upper;
    } table[] = {{-1, 0x2000000},       {0, 0x2000000},        {16777215, 0x2000000},
                 {16777216, 0x4000000}, {33554431, 0x4000000}, {33554432, 0x8000000},
                 {67108863, 0x8000000}, {67108864, 0xE000000}, {500000000, 0xE000000}};
    for (const auto& c : table)
        EXPECT_EQ(KMdDb::mapSizeForFile(c.file), c.upper) << c.file;

    // Zero and negative requests become 32 MiB, and anything above 224 MiB is cut to that. 80 MiB
    // lies between and is kept. 4294967296 is 2 to the power 32: cut to 32 bits it would be 0 and
    // get the lower limit instead.
    const struct {
        qint64 request, stored;
    } clamp[] = {{0, 33554432},
                 {-1, 33554432},
                 {4294967296LL, 234881024},
                 {234881025, 234881024},
                 {83886080, 83886080}};
    for (const auto& c : clamp) {
        KMdEnv env;
        EXPECT_TRUE(env.setDbSize(c.request));  // no handle yet: only stored
        EXPECT_EQ(env.dbSizeUpper(), c.stored) << c.request;
    }
}

TEST(MapSize, OpenAsksForTheSizeOfTheExistingFile)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    QDir().mkpath(folder);
    QFile f(folder + "/mdbx.dat");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Exactly 16 MiB, the smallest size that selects a 64 MiB map. With a smaller file the result
    // could not be told from the default of 32 MiB.
    f.resize(16777216);
    f.close();
    KMdDb db;
    EXPECT_FALSE(db.openDb(folder));  // not a database
    EXPECT_NE(db.lastError(), 0);
    // The environment object outlives the failed open, so the size that was asked for can still be
    // inspected although nothing is open.
    ASSERT_TRUE(db.envForTesting());
    EXPECT_EQ(db.envForTesting()->dbSizeUpper(), 0x4000000);
    EXPECT_FALSE(db.envForTesting()->isOpen());
}

TEST(MapSize, GrowsPast32MiBAndFailsCleanlyPast224MiB)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    OpenDb o(folder);
    const QString big(256 * 1024, QChar('x'));  // 256 KiB of text per value
    for (int i = 0; i < 160; ++i)               // 40 MiB through the queue
        o.db.setValue("big", QStringLiteral("q%1").arg(i), big, false);
    o.db.flushAll();
    EXPECT_EQ(o.db.pendingCount(), 0);
    // Another 2 MiB as immediate writes, which go through a different path than the queue and must
    // work on the grown map as well.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(o.db.setValue("big", QStringLiteral("i%1").arg(i), big, true)) << i;
    EXPECT_GT(QFileInfo(folder + "/mdbx.dat").size(), 32 * 1024 * 1024);

    // Beyond the ceiling the values that fit are written, the others stay
    // queued (none is dropped) and the database stays usable.
    const QString huge(4 * 1024 * 1024, QChar('y'));  // 4 MiB values
    // 50 values of 4 MiB are 200 MiB on top of the 42 MiB already stored, more than the 224 MiB
    // ceiling can hold.
    for (int i = 0; i < 50; ++i)
        o.db.setValue("huge", QStringLiteral("h%1").arg(i), huge, false);
    o.db.flush("huge");
    // Some must have been written and some left over. 0 would mean that the ceiling was not
    // reached, and 50 that one value too many had failed all the others.
    const int left = o.db.pendingCount();
    EXPECT_GT(left, 0);
    EXPECT_LT(left, 50);
    QVariant v;
    // All 50 must be readable at full size, whether they come from the file or are still in the
    // queue.
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(o.db.getValue("huge", QStringLiteral("h%1").arg(i), v) &&
                    v.toString().size() == huge.size())
            << i;
    // A small write still fits after the failure, and an old record from the first part is still
    // there.
    EXPECT_TRUE(o.db.setValue("small", "k", "v", true));
    EXPECT_TRUE(o.db.getValue("big", "q159", v));
}

// --- cursors ---------------------------------------------------------------------------

TEST(Cursors, WalkFindAndBounds)
{
    Sandbox box;
    OpenDb o(freshFolder(box));
    // Each value is its key in upper case, so a check on the value shows which record the cursor
    // stands on.
    for (const char* k : {"b", "d", "f"})
        o.db.setValue("c", k, QString(k).toUpper(), true);
    o.db.setValue("empty", "x", "1", true);
    o.db.dropSubDb("empty");
    // Leaves a table that exists but holds nothing: the drop removed it, and an overwrite without
    // entries creates it again. The cursor test further down needs to open it without the create
    // flag.
    o.db.overwrite("empty", {}, BatchOptions());
    KMdEnv* env = o.db.envForTesting();
    clearLog();
    {
        std::unique_ptr<KMdReadOnlyTxn> r(env->newReadOnlyTxn());
        ASSERT_TRUE(r->openTable("c", 0));
        std::unique_ptr<KMdCursor> c(r->createCursor());
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->isReadOnly());
        KMdVal k, d;
        QStringList walked;
        // The usual walk: first() places the cursor and next() moves it until a code other than
        // success ends the loop. Going on past the end, as the line after the walk does, keeps
        // answering MDBX_NOTFOUND.
        for (int rc = c->first(k, d); rc == MDBX_SUCCESS; rc = c->next(k, d))
            walked << QString::fromUtf8(k.toByteArray());
        EXPECT_EQ(walked, QStringList({"b", "d", "f"}));
        EXPECT_EQ(c->next(k, d), MDBX_NOTFOUND);
        EXPECT_EQ(c->last(k, d), MDBX_SUCCESS);
        EXPECT_EQ(k.toByteArray(), QByteArray("f"));
        const QByteArray probe("c");
        KMdVal want(probe), found;
        // "c" is not stored, so the search stops at the next key, "d". The key found goes to
        // found, and want keeps the key that was asked for.
        EXPECT_EQ(c->lowerBound(want, found, d), MDBX_SUCCESS);
        EXPECT_EQ(found.toByteArray(), QByteArray("d"));
        EXPECT_EQ(want.toByteArray(), QByteArray("c"));
        EXPECT_EQ(d.toByteArray(), QByteArray("D"));
        // find() takes exact matches only, so the same "c" that had a lower bound is not found
        // here.
        EXPECT_EQ(c->find(want, found, d), MDBX_NOTFOUND);
        const QByteArray exact("f");
        EXPECT_EQ(c->find(KMdVal(exact), found, d), MDBX_SUCCESS);
        // A cursor from a read-only transaction refuses to change anything and says so by its
        // return code alone; the log checked below stays empty.
        EXPECT_EQ(c->put(KMdVal(exact), d, 0), MDBX_EINVAL);
        EXPECT_EQ(c->del(0), MDBX_EINVAL);
        EXPECT_TRUE(logLines().isEmpty());
    }
    {
        std::unique_ptr<KMdReadOnlyTxn> r(env->newReadOnlyTxn());
        ASSERT_TRUE(r->openTable("empty", 0));
        std::unique_ptr<KMdCursor> c(r->createCursor());
        KMdVal k, d;
        EXPECT_EQ(c->first(k, d), MDBX_NOTFOUND);
        // In an empty table the cursor counts as being at the end after the failed first(), so
        // loops that test eof() do not run.
        EXPECT_TRUE(c->eof());
        EXPECT_TRUE(logLines().isEmpty());
    }
    {
        std::unique_ptr<KMdReadWriteTxn> w(env->newReadWriteTxn());
        ASSERT_TRUE(w->openTable("c", MDBX_CREATE));
        std::unique_ptr<KMdCursor> c(w->createCursor());
        EXPECT_FALSE(c->isReadOnly());
        const QByteArray k("z"), v("Z");
        KMdVal d(v);
        EXPECT_EQ(c->put(KMdVal(k), d, 0), MDBX_SUCCESS);
        KMdVal fk, fd;
        EXPECT_EQ(c->find(KMdVal(k), fk, fd), MDBX_SUCCESS);
        // Deletes the record the cursor stands on, which is the "z" that find() has just reached.
        // The position has to be set before the call.
        EXPECT_EQ(c->del(0), MDBX_SUCCESS);
    }
    // A cursor that belongs to no transaction. Its calls must answer with an error code and report
    // the end instead of using a missing handle.
    KMdCursor none;
    KMdVal k, d;
    EXPECT_EQ(none.first(k, d), MDBX_EINVAL);
    EXPECT_TRUE(none.eof());
    EXPECT_FALSE(none.init(nullptr, 0));
}

// --- lock-file mode ----------------------------------------------------------------------

KCC_CHILD(shareopen)
{
    // Runs in a second process with the folder and the lock-file mode as arguments. Exit code 2
    // means that the open failed and 3 that the write did, so the parent can tell them apart.
    KMdEnv env;
    // The mode takes effect when the environment is opened, so it has to be set first.
    env.setLockFileMode(args.value(1).toInt());
    if (!env.openEnvW(QFile::encodeName(args.value(0)).constData()))
        return 2;
    {
        std::unique_ptr<KMdReadWriteTxn> w(env.newReadWriteTxn());
        // Writes its own mode as the value, so what the parent reads proves which process wrote
        // it.
        const QByteArray k("child"), v = args.value(1).toUtf8();
        KMdVal d(v);
        if (!w->openTable("share", MDBX_CREATE) || !w->setValue(KMdVal(k), d, 0))
            return 3;
    }
    result["lockfileMode"] = mdbx_kcc_lockfile_mode();
    // Sent only after the block above has ended the write transaction, so the record is committed
    // by the time the parent looks. The environment stays open until the parent lets go, so both
    // processes have it open together.
    signalReady();
    waitForParent();
    return 0;
}

TEST(LockFileMode, Mode1WritesTheHeaderOnceAndBothModesShare)
{
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        Sandbox box;
        const QString folder = freshFolder(box);
        KMdEnv env;
        env.setLockFileMode(mode);
        // Reset directly before the open, so that lock-file writes from the previous pass or from
        // other tests do not count.
        g_lckWrites = 0;
        ASSERT_TRUE(env.openEnvW(QFile::encodeName(folder).constData()));
        EXPECT_EQ(g_lckWrites.load(), mode == 1 ? 1 : 0);
        EXPECT_EQ(mdbx_kcc_lockfile_mode(), mode);
        // A second process in the other mode joins the same environment.
        BackgroundChild other(box, "shareopen", {folder, QString::number(1 - mode)});
        // The child got 1 - mode, so each pass has one process in either mode, and the value read
        // back below is that other number.
        ASSERT_TRUE(other.waitReady());
        {
            std::unique_ptr<KMdReadOnlyTxn> r(env.newReadOnlyTxn());
            ASSERT_TRUE(r->openTable("share", 0));
            const QByteArray k("child");
            KMdVal d;
            ASSERT_TRUE(r->value(KMdVal(k), d));
            EXPECT_EQ(d.toByteArray(), QByteArray::number(1 - mode));
        }
        EXPECT_EQ(other.finish(), 0);
        env.closeEnv();
        // Opens the folder again with the files left by both processes, in the same mode as
        // before.
        KMdEnv again;
        again.setLockFileMode(mode);
        EXPECT_TRUE(again.openEnvW(QFile::encodeName(folder).constData()));
    }
    // The mode belongs to the process and not to one environment, so it is put back to 0 for the
    // tests that run afterwards.
    mdbx_kcc_set_lockfile_mode(0);
}

// --- process mutex -----------------------------------------------------------------------

KCC_CHILD(mutex)
{
    // Lives until the child returns, so the child is seen as running from its ready signal until
    // the parent calls finish().
    KCCProcessMutex m(L"__#_VTLKIT_QUIRE_PROCESS_EXIST_KEY_#__");
    printf("RUNNING=%d\n", m.isAnotherProcessRunning() ? 1 : 0);
    fflush(stdout);
    signalReady();
    waitForParent();
    // Asked again after the wait, so the result tells what holds when the parent lets the child
    // go, not what held at the start.
    result["running"] = m.isAnotherProcessRunning();
    return 0;
}

TEST(ProcessMutex, ExistenceAcrossThreeProcesses)
{
    Sandbox box;
    auto start = [&](std::unique_ptr<BackgroundChild>& c) {
        c = std::make_unique<BackgroundChild>(box, "mutex");
        return c->waitReady();
    };
    // Each call starts a short-lived child that takes the mutex, reports whether someone else has
    // it, and ends. It therefore does not count as a holder for the next call.
    auto running = [&]() { return runChild(box, "mutex").json["running"].toBool(); };
    std::unique_ptr<BackgroundChild> first, second, third;
    EXPECT_FALSE(running());  // nobody holds it
    ASSERT_TRUE(start(first));
    EXPECT_TRUE(running());
    ASSERT_TRUE(start(second));
    // The first holder leaves while the second stays. The state must depend on whether any holder
    // is left, not on who came first.
    first->finish();
    EXPECT_TRUE(running()) << "the second still holds it";
    second->finish();
    EXPECT_FALSE(running());
}

TEST(ProcessMutex, UnusableTokenCountsAsAnotherProcess)
{
    // A symlink planted where the token lives is never followed.
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    ASSERT_FALSE(runtime.isEmpty());
    const QString token = runtime + "/planted";
    // The link points at a file that does not exist. An open that followed it and created the file
    // would make "elsewhere" appear, which is what the check below looks for.
    ASSERT_TRUE(QFile::link(runtime + "/elsewhere", token));
    {
        KCCProcessMutex m(L"planted");
        EXPECT_TRUE(m.isAnotherProcessRunning());
    }
    EXPECT_FALSE(QFileInfo::exists(runtime + "/elsewhere"));
    QFile::remove(token);
}

// Two takers at once: the first converts its exclusive lock to a shared one.
// A conversion that drops the lock in between lets both see "alone".
TEST(ProcessMutex, TwoThreadsTakingAtOnceAreNeverBothAlone)
{
    // A shared counter used as a meeting point. Both threads add 1 and wait until it reaches the
    // total for that stop. With three stops in a round, round 0 waits for 2, 4 and 6, and round 1
    // for 8, 10 and 12.
    std::atomic<int> arrived{0};
    std::atomic<int> bothAlone{0};
    constexpr int rounds = 5000;
    auto taker = [&](bool* alone) {
        for (int round = 0; round < rounds; ++round) {
            // Both threads take the token in the same instant, hold it while
            // the other looks, then let go together.
            arrived.fetch_add(1);
            // Spins instead of sleeping, so both threads leave within a very short time of each
            // other. By this stop each has also released the token of the round before.
            while (arrived.load() < 2 * (3 * round + 1)) {
            }
            kccplatform::PresenceLock token(QStringLiteral("race"));
            // A token that could not be taken counts as not alone. Such a failure then shows up in
            // the count of rounds where neither was alone, instead of passing unnoticed.
            alone[round] = token.valid() && !token.othersHeld();
            arrived.fetch_add(1);
            // Both keep their token until both have looked. If one let go earlier, the slower one
            // could rightly find itself alone.
            while (arrived.load() < 2 * (3 * round + 2)) {
            }
            arrived.fetch_add(1);
            while (arrived.load() < 2 * (3 * round + 3)) {
            }
        }
    };
    // std::vector<bool> packs its entries into bits and has no array of bool to point into, so
    // char is used. Each thread writes to a vector of its own.
    std::vector<char> a(rounds), b(rounds);
    std::thread t1(taker, reinterpret_cast<bool*>(a.data()));
    std::thread t2(taker, reinterpret_cast<bool*>(b.data()));
    t1.join();
    t2.join();
    int neither = 0;
    for (int i = 0; i < rounds; ++i) {
        bothAlone += a[i] && b[i];
        neither += !a[i] && !b[i];
    }
    EXPECT_EQ(bothAlone.load(), 0);
    // Together with the check above this demands exactly one "alone" in each round.
    EXPECT_EQ(neither, 0) << "one of the two takes the token first";
}

KCC_CHILD(presencepair)
{
    // Both children of a pair take the token at the same moment and hold it
    // until the parent has heard from both.
    const qint64 at = args.value(0).toLongLong();
    // The parent gives both children the same moment on the clock, and they spin until it comes. A
    // child that starts late finds the time already past and goes on at once.
    while (QDateTime::currentMSecsSinceEpoch() < at) {
    }
    kccplatform::PresenceLock token(args.value(1));
    say(token.valid() && !token.othersHeld() ? "ALONE" : "OTHERS");
    waitForParent();
    return 0;
}

TEST(ProcessMutex, TwoProcessesStartingAtOnceAreNeverBothAlone)
{
    Sandbox box;
    int bothAlone = 0;
    int neither = 0;
    // 200 pairs, ten at a time, each pair on a token of its own.
    for (int batch = 0; batch < 20; ++batch) {
        // 200 ms ahead, to give the 20 processes of a batch time to start before they all go for
        // their tokens.
        const QString at = QString::number(QDateTime::currentMSecsSinceEpoch() + 200);
        std::vector<std::unique_ptr<BackgroundChild>> children;
        for (int pair = 0; pair < 10; ++pair) {
            const QString name = QStringLiteral("pair%1").arg(pair);
            // The two sides of a pair are added one after the other, so positions i and i + 1 in
            // the answers below belong together.
            for (int side = 0; side < 2; ++side)
                children.push_back(
                    std::make_unique<BackgroundChild>(box, "presencepair", QStringList{at, name}));
        }
        std::vector<bool> alone;
        // All answers are collected before any child is finished. Ending one early would release
        // its token while its partner might still be looking.
        for (auto& c : children) {
            // A child says ALONE or OTHERS, then holds the token until finished.
            alone.push_back(c->nextLine(20000) == "ALONE");
        }
        for (auto& c : children)
            ASSERT_EQ(c->finish(), 0);
        for (size_t i = 0; i < alone.size(); i += 2) {
            bothAlone += alone[i] && alone[i + 1];
            neither += !alone[i] && !alone[i + 1];
        }
        // The pair names repeat in each batch, so the folder is made afresh to keep tokens of the
        // last batch from playing a part in the next.
        QDir(box.root() + "/runtime").removeRecursively();
        QDir().mkpath(box.root() + "/runtime");
        // 0x7000 is read, write and search for the owner and nothing for anyone else. A runtime
        // folder that others may write to is not used, so the new one must be as private as the
        // old.
        QFile::setPermissions(box.root() + "/runtime", QFileDevice::Permissions(0x7000));
    }
    EXPECT_EQ(bothAlone, 0);
    EXPECT_EQ(neither, 0);
}

namespace {
// Sets (or, with a null value, removes) an environment variable for a scope.
class ScopedEnv {
public:
    // Restores in its destructor, so it works through nested scopes and early returns from an
    // ASSERT. A null value removes the variable, while an empty one that is not null sets it to
    // empty text.
    ScopedEnv(const char* name, const QByteArray& value) : m_name(name), m_old(qgetenv(name))
    {
        // Asked before the variable is changed below. The old value alone would make a variable
        // that was set to nothing easy to confuse with one that was not set.
        m_had = qEnvironmentVariableIsSet(name);
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name has to outlive the object. The callers pass string
    // literals.
    const char* m_name;
    QByteArray m_old;
    bool m_had = false;
};
}  // namespace

TEST(ProcessMutex, TokenFolderIsAlwaysTheUsersOwn)
{
    Sandbox box;
    const QString cache = box.root() + "/cache";
    // Stays set for the whole test, while the runtime folder is changed block by block, so each
    // fallback ends up in the same place.
    ScopedEnv cacheHome("XDG_CACHE_HOME", QFile::encodeName(cache));
    const QString fallback = cache + "/kcc-runtime";
    {
        SCOPED_TRACE("no runtime folder: a private folder under the user's cache");
        ScopedEnv runtime("XDG_RUNTIME_DIR", QByteArray());
        kccplatform::PresenceLock token(QStringLiteral("t"));
        EXPECT_TRUE(token.valid());
        EXPECT_TRUE(QFileInfo::exists(fallback + "/t"));
        // The mask covers the group's and the others' permission bits; none of them may be set on
        // the folder.
        EXPECT_EQ(QFileInfo(fallback).permissions() & 0x0077, 0);
    }
    {
        SCOPED_TRACE("a runtime folder others may write is not used");
        const QString shared = box.root() + "/shared-runtime";
        QDir().mkpath(shared);
        // 0x7777 gives everyone full access, so another user could replace a token here. The
        // folder exists and is writable, so its permissions are the reason it is passed over.
        QFile::setPermissions(shared, QFileDevice::Permissions(0x7777));
        ScopedEnv runtime("XDG_RUNTIME_DIR", QFile::encodeName(shared));
        kccplatform::PresenceLock token(QStringLiteral("u"));
        EXPECT_TRUE(token.valid());
        EXPECT_FALSE(QFileInfo::exists(shared + "/u"));
        EXPECT_TRUE(QFileInfo::exists(fallback + "/u"));
    }
    {
        SCOPED_TRACE("a planted (symlinked) fallback folder is never used");
        // The blocks above created the real folder. It has to go before a link can take its path.
        QDir(fallback).removeRecursively();
        const QString elsewhere = box.root() + "/elsewhere";
        QDir().mkpath(elsewhere);
        ASSERT_TRUE(QFile::link(elsewhere, fallback));
        ScopedEnv runtime("XDG_RUNTIME_DIR", QByteArray());
        KCCProcessMutex m(L"v");
        EXPECT_TRUE(m.isAnotherProcessRunning()) << "a token that cannot be taken counts as held";
        // The target of the link is a usable folder, so a token would have appeared there had the
        // link been followed.
        EXPECT_FALSE(QFileInfo::exists(elsewhere + "/v"));
    }
    const QStringList inTmp = QDir(box.tmp()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    EXPECT_TRUE(inTmp.isEmpty()) << "nothing in the shared temporary folder: "
                                 << inTmp.join(' ').toStdString();
}

// --- folder utilities -----------------------------------------------------------------------

TEST(FolderUtils, CleanupOfTheThreeFolderKinds)
{
    Sandbox box;
    const QString withBak = freshFolder(box, "a");
    makeDb(withBak, "v");
    // With a "bak" folder inside, the cleanup takes the database files and leaves the folder and
    // its "bak" standing. Without one, as in the next case, the whole folder goes.
    QDir().mkpath(withBak + "/bak");
    EXPECT_TRUE(KCCUtils::cleanupDb(withBak));
    EXPECT_TRUE(QFileInfo(withBak + "/bak").isDir());
    EXPECT_FALSE(QFileInfo::exists(withBak + "/mdbx.dat"));

    const QString plain = freshFolder(box, "b");
    makeDb(plain, "v");
    clearLog();
    EXPECT_TRUE(KCCUtils::cleanupDb(plain));
    EXPECT_FALSE(QFileInfo::exists(plain));
    EXPECT_TRUE(
        logged("KCCUtils::cleanupDb", QStringLiteral("clean up db, rc=0, dbfile=%1").arg(plain)));

    const QString other = freshFolder(box, "c");
    QDir().mkpath(other);
    // A folder with a stranger's file and no database is refused and left as it is.
    QFile(other + "/notes.txt").open(QIODevice::WriteOnly);
    EXPECT_FALSE(KCCUtils::cleanupDb(other));
    EXPECT_TRUE(QFileInfo::exists(other + "/notes.txt"));
    EXPECT_FALSE(KCCUtils::cleanupDb(freshFolder(box, "missing")));
    EXPECT_FALSE(KCCUtils::cleanupDb(""));
}

TEST(FolderUtils, RestoreCases)
{
    Sandbox box;
    const QString src = freshFolder(box, "src");
    makeDb(src, "from-src");
    // Source and target are the same. The restore clears its target first, so going on would
    // destroy the only copy.
    EXPECT_FALSE(KCCUtils::restoreDb(src, src));
    // Neither the target nor the two folders above it exist yet; the restore has to create them.
    const QString target = freshFolder(box, "new/deep/target");
    EXPECT_TRUE(KCCUtils::restoreDb(src, target));
    EXPECT_EQ(markerOf(target), QString("from-src"));
    // The source still has its marker, so a restore copies and does not move.
    EXPECT_EQ(markerOf(src), QString("from-src"));

    const QString emptySrc = freshFolder(box, "empty");
    QDir().mkpath(emptySrc);
    // An empty data file is no database to restore from. The target must keep its contents, so the
    // source has to be judged before the target is cleared.
    QFile(emptySrc + "/mdbx.dat").open(QIODevice::WriteOnly);
    EXPECT_FALSE(KCCUtils::restoreDb(emptySrc, target));
    EXPECT_EQ(markerOf(target), QString("from-src"));
}

KCC_CHILD(keepopen)
{
    KMdDb db;
    if (!db.openDb(args.value(0)))
        return 2;
    signalReady();
    waitForParent();
    // Still usable after the parent tried to replace it.
    const bool wrote = db.setValue("t", "after", "1", true);
    QVariant v;
    result["intact"] = wrote && db.getValue("maintable", "marker", v) && v.toString() == "mine";
    return 0;
}

TEST(FolderUtils, DatabaseOpenElsewhereIsNeverReplacedOrDeleted)
{
    Sandbox box;
    const QString live = freshFolder(box, "live");
    makeDb(live, "mine");
    const QString src = freshFolder(box, "src");
    makeDb(src, "other");
    BackgroundChild owner(box, "keepopen", {live});
    ASSERT_TRUE(owner.waitReady());
    clearLog();
    // The restore has to clear the live folder before it can copy, and that step fails because
    // another process has the database open. The log line names that step as the cause.
    EXPECT_FALSE(KCCUtils::restoreDb(src, live));
    EXPECT_TRUE(logged("KCCUtils::restoreDb",
                       QStringLiteral("restore db, cleanupDb failed, path=%1").arg(live)));
    EXPECT_FALSE(KCCUtils::cleanupDb(live));
    EXPECT_TRUE(QFileInfo::exists(live + "/mdbx.dat"));
    EXPECT_EQ(owner.finish(), 0);
    // The first owner is gone by now. A new process opens the folder from scratch, which shows
    // that the files on disk are whole and not just the old open handle.
    const ChildResult after = runChild(box, "keepopen", {live});
    EXPECT_TRUE(after.json["intact"].toBool()) << qPrintable(after.err);
}

// --- database object ------------------------------------------------------------------------

TEST(Database, LifecycleAndCleanupRefusesAHealthyDatabase)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    KMdDb db;
    // Nothing has been opened yet, so there is no path to open again. The call fails without
    // setting an error code.
    EXPECT_FALSE(db.reopenDb());
    EXPECT_EQ(db.lastError(), 0);
    EXPECT_FALSE(db.backupDb(box.root() + "/copy.dat"));
    ASSERT_TRUE(db.openDb(folder));
    EXPECT_TRUE(QFileInfo::exists(folder + "/mdbx.dat"));
    EXPECT_TRUE(QFileInfo::exists(folder + "/mdbx.lck"));
    EXPECT_EQ(db.envForTesting()->dbSizeUpper(), 0x2000000);
    EXPECT_EQ(db.lastError(), 0);
    // An open database is not valid yet; it becomes so once setWritable(true) has been called.
    EXPECT_FALSE(db.isValid());
    db.setWritable(true);
    EXPECT_TRUE(db.isValid());
    // Refused while the database is marked writable, and the data file must still be there. The
    // same call succeeds further down, after the mark has been taken away.
    EXPECT_FALSE(db.cleanupDb());
    EXPECT_TRUE(QFileInfo::exists(folder + "/mdbx.dat"));
    EXPECT_FALSE(db.backupDb(""));
    // The target is an existing folder, not a new file, so the backup is refused.
    EXPECT_FALSE(db.backupDb(folder));
    ASSERT_TRUE(db.setValue("t", "k", "v", true));
    clearLog();
    EXPECT_TRUE(db.backupDb(box.root() + "/copy.dat"));
    EXPECT_FALSE(db.backupDb(box.root() + "/copy.dat"));  // never over an existing file
    // One line for the backup that worked and one for the one that was refused.
    EXPECT_EQ(logLines().size(), 2);
    EXPECT_TRUE(db.reopenDb());
    // Opening again resets the writable mark, so a caller has to set it again after a reopen.
    EXPECT_FALSE(db.isWritable());
    db.setWritable(false);
    EXPECT_TRUE(db.cleanupDb());
    EXPECT_FALSE(QFileInfo::exists(folder + "/mdbx.dat"));
    db.closeDb();
    // A second close must do no harm, and the path stays known afterwards.
    db.closeDb();
    EXPECT_EQ(db.dbPath(), folder);
}

// A file where the database's folder belongs, or a link there to a file, is
// refused: libmdbx would take it for the data file and write over it.
TEST(Database, AFileAtTheFolderPathIsRefusedAndLeftAsItWas)
{
    Sandbox box;
    const QByteArray text = "a small file of the user's\n";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to a file" : "a file");
        // In the first pass the folder path is the file itself, in the second a link that leads to
        // it. In both, file names the place where the user's bytes really are.
        const QString folder = box.root() + (link ? "/linked" : "/plain");
        const QString file = link ? box.root() + "/target.txt" : folder;
        writeFile(file, text);
        if (link) {
            ASSERT_TRUE(QFile::link(file, folder));
        }
        KMdDb db;
        EXPECT_FALSE(db.openDb(folder));
        EXPECT_EQ(db.lastError(), ENOTDIR);
        EXPECT_EQ(db.dbPath(), folder);
        EXPECT_EQ(fileBytes(file), text);
        // libmdbx puts a lock file with this ending beside a database that is opened as a single
        // file. Its absence shows that such an open was not even begun.
        EXPECT_FALSE(QFileInfo::exists(folder + "-lck"));
        EXPECT_FALSE(db.setValue("t", "k", "v", true));
    }
}

// Run as a second process to replace a table while the parent still remembers its handle. The
// write is immediate, so the new table is in the file before the child ends.
KCC_CHILD(droprecreate)
{
    KMdDb db;
    if (!db.openDb(args.value(0)))
        return 2;
    result["dropped"] = db.dropSubDb("x");
    result["written"] = db.setValue("x", "k", "second", true);
    return 0;
}

// Tables another tool made with flags of its own take none of this store's
// writes: those are refused when asked (they used to be accepted, retried
// at every flush and given up at close), and reads still work. A table the
// tool made with the default flags takes writes as any other.
TEST(Records, ATableAnotherToolMadeWithOtherFlagsIsRefusedWhenAsked)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    QDir().mkpath(folder);
    {
        MDBX_env* env = nullptr;
        ASSERT_EQ(mdbx_env_create(&env), MDBX_SUCCESS);
        // Named tables need room set aside for them, and the limit has to be set before the
        // environment is opened.
        mdbx_env_set_maxdbs(env, 16);
        ASSERT_EQ(
            mdbx_env_open(env, QFile::encodeName(folder).constData(), MDBX_ENV_DEFAULTS, 0600),
            MDBX_SUCCESS);
        MDBX_txn* txn = nullptr;
        ASSERT_EQ(mdbx_txn_begin(env, nullptr, MDBX_TXN_READWRITE, &txn), MDBX_SUCCESS);
        // "emptydup" gets the flag but no record, so a refusal there cannot come from finding odd
        // data. "plain" is the control, with default flags.
        const struct {
            const char* name;
            unsigned flags;
            bool filled;
        } made[] = {{"dup", MDBX_DUPSORT, true},
                    {"rev", MDBX_REVERSEKEY, true},
                    {"emptydup", MDBX_DUPSORT, false},
                    {"plain", 0, true}};
        for (const auto& t : made) {
            MDBX_dbi dbi = 0;
            ASSERT_EQ(mdbx_dbi_open(txn, t.name, MDBX_db_flags_t(MDBX_CREATE | t.flags), &dbi),
                      MDBX_SUCCESS);
            MDBX_val k{const_cast<char*>("old"), 3}, v{const_cast<char*>("x"), 1};
            if (t.filled) {
                ASSERT_EQ(mdbx_put(txn, dbi, &k, &v, MDBX_UPSERT), MDBX_SUCCESS);
            }
        }
        // The new tables exist for others only after the commit. The environment is closed right
        // after it, because libmdbx does not allow one process to have the same database open
        // twice.
        ASSERT_EQ(mdbx_txn_commit(txn), MDBX_SUCCESS);
        mdbx_env_close(env);
    }
    OpenDb o(folder);
    // "rev" is written to before it is read: either comes first.
    for (const char* table : {"dup", "rev", "emptydup"}) {
        SCOPED_TRACE(table);
        const bool filled = QByteArray(table) != "emptydup";
        auto read = [&] {
            QVariant v;
            EXPECT_EQ(o.db.getValue(table, "old", v), filled);
            if (filled) {
                EXPECT_EQ(v.toString(), QString("x"));
            }
        };
        // Skipping the first read for "rev" makes a write the first use of that table, so the
        // refusal cannot rely on flags noticed by an earlier read.
        if (QByteArray(table) != "rev")
            read();
        // Queued write, immediate write and queued removal are all turned away when they are asked
        // for, and the read after them still finds the old record.
        EXPECT_FALSE(o.db.setValue(table, "k", "queued", false));
        EXPECT_FALSE(o.db.setValue(table, "k", "now", true));
        EXPECT_FALSE(o.db.remove(table, "old", false));
        read();
    }
    EXPECT_TRUE(o.db.setValue("plain", "k", "queued", false));
    EXPECT_TRUE(o.db.remove("plain", "old", false));
    o.db.closeDb();
    // In the control table both queued changes arrived: "old" is gone and "k" is there. The other
    // tables hold just what the tool had put in them.
    EXPECT_EQ(rawDump(folder, "plain"), (QMap<QString, QString>{{"k", "queued"}}));
    EXPECT_EQ(rawDump(folder, "dup"), (QMap<QString, QString>{{"old", "x"}}));
    EXPECT_EQ(rawDump(folder, "rev"), (QMap<QString, QString>{{"old", "x"}}));
    EXPECT_TRUE(rawDump(folder, "emptydup").isEmpty());
}

TEST(Records, ReadsFollowATableDroppedAndRecreatedElsewhere)
{
    Sandbox box;
    const QString folder = freshFolder(box);
    OpenDb o(folder);
    ASSERT_TRUE(o.db.setValue("x", "k", "first", true));
    QVariant v;
    ASSERT_TRUE(o.db.getValue("x", "k", v));
    ASSERT_TRUE(o.db.getValue("x", "k", v));  // now through the remembered handle
    // The other process drops the table and makes a new one of the same name. The handle
    // remembered here belongs to the old one, and the next read must notice that and find
    // "second".
    const ChildResult r = runChild(box, "droprecreate", {folder});
    ASSERT_TRUE(r.json["dropped"].toBool() && r.json["written"].toBool()) << qPrintable(r.err);
    ASSERT_TRUE(o.db.getValue("x", "k", v));
    EXPECT_EQ(v.toString(), QString("second"));
    // Dropped here: the next read finds nothing, then the new table.
    EXPECT_TRUE(o.db.dropSubDb("x"));
    EXPECT_FALSE(o.db.getValue("x", "k", v));
    EXPECT_TRUE(o.db.setValue("x", "k", "third", true));
    EXPECT_TRUE(o.db.getValue("x", "k", v));
    EXPECT_EQ(v.toString(), QString("third"));
}

KCC_CHILD(fillfolder)
{
    KMdDb db;
    if (!db.openDb(args.value(0)))
        return 2;
    const QString big(128 * 1024, QChar('z'));
    int written = 0, refused = 0;
    // Ends after three refusals, or after 200 values, which would be 25 MiB. On a small file
    // system the refusals come first; the limit keeps the loop finite elsewhere.
    for (int i = 0; i < 200 && refused < 3; ++i)
        (db.setValue("t", QStringLiteral("k%1").arg(i), big, true) ? written : refused) += 1;
    // 20 more values through the queue, to see what a flush does when there is no space. They have
    // keys of their own and must all still be queued afterwards.
    for (int i = 0; i < 20; ++i)
        db.setValue("q", QStringLiteral("q%1").arg(i), big, false);
    db.flushAll();
    result["written"] = written;
    result["refused"] = refused;
    result["queued"] = db.pendingCount();
    QVariant v;
    result["readable"] = db.getValue("t", "k0", v);
    return 0;
}

TEST(DiskFull, WritesAreRefusedInsteadOfKillingTheProcess)
{
    Sandbox box;
    const QString mountPoint = box.root() + "/small";
    QDir().mkpath(mountPoint);
    // Mounting needs rights that many machines do not grant, so the test is skipped there and not
    // failed.
    if (::mount("kcctest", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
    // Filled by a child process, because a signal raised by touching a page without disk space
    // would otherwise end the whole test run.
    const ChildResult r = runChild(box, "fillfolder", {mountPoint + "/db"});
    ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
    // Checked only after the unmount above, so that a failing ASSERT does not leave the small file
    // system mounted.
    ASSERT_FALSE(r.crashed) << "the process died (SIGBUS on the full map)";
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_GT(r.json["written"].toInt(), 0);
    EXPECT_GT(r.json["refused"].toInt(), 0);
    EXPECT_EQ(r.json["queued"].toInt(), 20) << "a flush that cannot be reserved keeps its records";
    EXPECT_TRUE(r.json["readable"].toBool());
}

TEST(MapSize, GrowsWhileOtherThreadsHoldReaderSlots)
{
    Sandbox box;
    OpenDb o(freshFolder(box));
    o.db.setValue("r", "k", "v", true);
    // Atomic because the readers look at it while this thread sets it.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // Three threads read without pause, so each time the map has to grow there are readers with
    // slots in use.
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            QVariant v;
            while (!stop.load())
                o.db.getValue("r", "k", v);  // keeps a reader slot of this thread
        });
    const QString big(1024 * 1024, QChar('x'));
    // Failures are counted and judged after the join. An ASSERT inside the loop would return while
    // the threads still run, and destroying a joinable std::thread ends the program.
    int failed = 0;
    for (int i = 0; i < 48; ++i)  // 48 MiB, past the 32 MiB the new file starts with
        failed += o.db.setValue("big", QStringLiteral("g%1").arg(i), big, true) ? 0 : 1;
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(failed, 0);
}
