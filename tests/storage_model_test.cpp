// The queue against a reference model: random histories of queued changes,
// write-throughs, whole-table requests and flushes on a few tables and keys,
// carried out in the worker's order (write-throughs and requests in the
// order accepted), with another process holding the write lock for
// stretches. Every key is read after every step and the file is dumped at
// the end; both must show the accepted order with each write-through and
// request counted only when it was reported done.
#include <mdbx.h>
#include "kcctestsupport.h"
#include "mdb/kmddb.h"
#include "mdb/kmdenv.h"

#include <gtest/gtest.h>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <vector>

using namespace kcctest;
using orx::kcc::BatchOptions;
using orx::kcc::MultiBatchOptions;
using orx::kcc::VantorelBatchData;
using orx::kcc::VantorelMultiBatchData;

namespace {

const QStringList kTables = {"t0", "t1", "t2"};
const QStringList kKeys = {"a", "b", "c"};

struct Queued final : KDataBaseQueuedHook {
    void queued(quint64 t, const QString&, uint) override { ticket = t; }
    bool writeThrough() const override { return true; }
    quint64 ticket = 0;
};

struct Withdrawn final : KDataBaseWithdrawHook {
    void withdrawn() override { ran = true; }
    bool ran = false;
};

enum class Status { Pending, Ok, Failed };
enum class Kind { Change, Overwrite, Empty, Drop, Multi };

// One accepted operation, in acceptance order.
struct Event {
    Kind kind = Kind::Change;
    Status status = Status::Ok;
    // A change: a removal has no value.
    int table = 0;
    QString key;
    std::optional<QString> value;
    bool through = false;
    quint64 ticket = 0;
    bool written = false;  // in the file, so a later withdrawal cannot take it back
    // A request.
    QList<VantorelMultiBatchData> lists;
    bool emptyFirst = false;
    KDataBaseMarks marks;
};

using Contents = QVector<QMap<QString, QString>>;

class Model {
public:
    std::vector<Event> events;
    std::deque<size_t> worker;  // pending write-throughs and requests, oldest first

    // What every table holds when the accepted operations are replayed in
    // order: changes unless failed, requests only once done.
    Contents contents() const
    {
        Contents c(kTables.size());
        for (const Event& e : events) {
            if (e.kind == Kind::Change) {
                if (e.status == Status::Failed)
                    continue;
                if (e.value)
                    c[e.table][e.key] = *e.value;
                else
                    c[e.table].remove(e.key);
                continue;
            }
            if (e.status != Status::Ok)
                continue;
            for (const VantorelMultiBatchData& l : e.lists) {
                QMap<QString, QString>& t = c[kTables.indexOf(l.subDbName)];
                if (e.kind == Kind::Drop || e.emptyFirst)
                    t.clear();
                for (const VantorelBatchData& item : l.items) {
                    if (item.op == 1)
                        t[item.key] = item.value.toString();
                    else
                        t.remove(item.key);
                }
            }
        }
        return c;
    }

    // The first request on `table` not yet carried out: a flush writes no
    // change accepted after it.
    size_t firstPendingRequest(int table) const
    {
        for (size_t i : worker) {
            const Event& e = events[i];
            if (e.kind != Kind::Change && e.marks.contains(kTables[table]))
                return i;
        }
        return events.size();
    }

    // The key's newest change that still counts (what the queue holds).
    Event* newest(int table, const QString& key)
    {
        for (size_t i = events.size(); i-- > 0;) {
            Event& e = events[i];
            if (e.kind == Kind::Change && e.table == table && e.key == key &&
                e.status != Status::Failed)
                return &e;
        }
        return nullptr;
    }

    // What a write-through's turn writes when it commits: its own change
    // when that is the key's newest, or when only write-throughs not yet
    // settled replaced it; when a plain change replaced it, the plain change
    // those write-throughs replaced (or, with none, the newest change);
    // nothing when it was settled already.
    Event* writtenFor(Event& e)
    {
        Event* n = newest(e.table, e.key);
        if (!n || n == &e)
            return n;
        if (!(n->through && n->status == Status::Pending))
            return n;  // the newest is plain (or settled): written for it
        // Back from the newest over the write-throughs not yet settled.
        for (size_t i = size_t(n - events.data()); i-- > 0;) {
            Event& b = events[i];
            if (b.kind != Kind::Change || b.table != e.table || b.key != e.key ||
                b.status == Status::Failed)
                continue;
            if (&b == &e)
                return &e;
            if (b.through && b.status == Status::Pending)
                continue;
            // The change before them: a plain one newer than this call's is
            // written for it; a settled write-through, or one older, is not.
            return !b.through && i > size_t(&e - events.data()) ? &b : nullptr;
        }
        return nullptr;
    }

    // A flush of `table` that committed.
    void flushed(int table)
    {
        const size_t upTo = firstPendingRequest(table);
        for (const QString& key : kKeys)
            if (Event* e = newest(table, key); e && size_t(e - events.data()) < upTo)
                e->written = true;
    }
};

QString describe(const Event& e)
{
    auto marks = [&] {
        QStringList s;
        for (auto it = e.marks.begin(); it != e.marks.end(); ++it)
            s << it.key();
        return s.join(',');
    };
    if (e.kind == Kind::Change)
        return QStringLiteral("%1 %2/%3=%4")
            .arg(e.through ? "through" : "queue", kTables[e.table], e.key,
                 e.value.value_or("<removed>"));
    QStringList items;
    for (const VantorelMultiBatchData& l : e.lists)
        for (const VantorelBatchData& i : l.items)
            items << QStringLiteral("%1/%2%3").arg(l.subDbName, i.key,
                                                   i.op == 1 ? "=" + i.value.toString() : "-");
    static const char* const names[] = {"", "overwrite", "overwrite(emptyFirst)", "drop",
                                        "multiOverwrite"};
    return QStringLiteral("request %1 [%2] {%3}%4")
        .arg(names[int(e.kind)], marks(), items.join(' '),
             e.emptyFirst && e.kind == Kind::Multi ? " emptyFirst" : "");
}

class History {
public:
    History(const QString& folder, const Sandbox& box, quint32 seed)
        : m_folder(folder), m_box(box), m_rng(seed)
    {}

    // Runs `steps` random steps, then carries out what is left, flushes and
    // closes; false at the first difference from the model.
    bool run(int steps)
    {
        if (!m_db.openDb(m_folder)) {
            ADD_FAILURE() << "open failed";
            return false;
        }
        for (m_step = 0; m_step < steps; ++m_step) {
            step();
            if (!matches())
                return false;
        }
        setHeld(false);
        while (!m_model.worker.empty()) {
            carryOut(true);
            if (!matches())
                return false;
        }
        m_db.flushAll();
        log("flushAll");
        if (!matches())
            return false;
        m_db.closeDb();
        const Contents want = m_model.contents();
        bool same = true;
        for (int t = 0; t < kTables.size(); ++t) {
            const QMap<QString, QString> stored = rawDump(m_folder, kTables[t]);
            if (stored != want[t]) {
                same = false;
                ADD_FAILURE() << "file of " << kTables[t].toStdString() << ": "
                              << show(stored).toStdString() << ", model "
                              << show(want[t]).toStdString() << trace();
            }
        }
        return same;
    }

private:
    int pick(int n) { return int(m_rng() % quint32(n)); }
    QString value() { return QStringLiteral("v%1").arg(m_step); }
    void log(const QString& line) { m_log << QStringLiteral("%1: %2").arg(m_step).arg(line); }

    static QString show(const QMap<QString, QString>& m)
    {
        QStringList s;
        for (auto it = m.begin(); it != m.end(); ++it)
            s << it.key() + "=" + it.value();
        return "{" + s.join(' ') + "}";
    }
    std::string trace() const { return "\nhistory:\n" + m_log.join('\n').toStdString(); }

    void setHeld(bool held)
    {
        if (held == bool(m_holder))
            return;
        if (held) {
            m_holder =
                std::make_unique<BackgroundChild>(m_box, kHoldWriteChild, QStringList{m_folder});
            EXPECT_TRUE(m_holder->waitReady());
        } else {
            EXPECT_EQ(m_holder->finish(), 0);
            m_holder.reset();
        }
        log(held ? "another process takes the write lock" : "the other process lets go");
    }

    void step()
    {
        const int r = pick(100);
        if (r < 30)
            change(false);
        else if (r < 45)
            change(true);
        else if (r < 55)
            request();
        else if (r < 80) {
            if (!m_model.worker.empty())
                carryOut(false);
        } else if (r < 88) {
            m_db.flushAll();
            log("flushAll");
            if (!m_holder)
                for (int t = 0; t < kTables.size(); ++t)
                    m_model.flushed(t);
        } else if (r < 94) {
            const int t = pick(kTables.size());
            m_db.flush(kTables[t]);
            log("flush " + kTables[t]);
            if (!m_holder)
                m_model.flushed(t);
        } else if (r < 97) {
            setHeld(!m_holder);
        }
    }

    void change(bool through)
    {
        Event e;
        e.table = pick(kTables.size());
        e.key = kKeys[pick(kKeys.size())];
        if (pick(4) != 0)
            e.value = value();
        e.through = through;
        Queued hook;
        const QString& t = kTables[e.table];
        const bool ok = e.value
                            ? m_db.setValue(t, e.key, *e.value, false, through ? &hook : nullptr)
                            : m_db.remove(t, e.key, false, through ? &hook : nullptr);
        EXPECT_TRUE(ok);
        e.ticket = hook.ticket;
        if (through) {
            e.status = Status::Pending;
            m_model.worker.push_back(m_model.events.size());
        }
        log(describe(e));
        m_model.events.push_back(e);
    }

    void request()
    {
        Event e;
        e.status = Status::Pending;
        e.kind = Kind(1 + pick(4));
        const int first = pick(kTables.size());
        QStringList names{kTables[first]};
        if (e.kind == Kind::Multi)
            names << kTables[(first + 1 + pick(kTables.size() - 1)) % kTables.size()];
        e.emptyFirst = e.kind == Kind::Empty || (e.kind == Kind::Multi && pick(2));
        for (const QString& name : names) {
            VantorelMultiBatchData l;
            l.subDbName = name;
            if (e.kind != Kind::Drop)
                for (int n = 1 + pick(2); n > 0; --n) {
                    const QString key = kKeys[pick(kKeys.size())];
                    l.items.append(pick(4) ? VantorelBatchData{key, value(), 1}
                                           : VantorelBatchData{key, QVariant(), 2});
                }
            e.lists << l;
        }
        e.marks = m_db.holdMarks(names);
        m_model.worker.push_back(m_model.events.size());
        log("accept " + describe(e));
        m_model.events.push_back(e);
    }

    // The worker's next request or write-through; `run` false lets some be
    // reported failed without a try (a shutdown that gives up).
    void carryOut(bool run)
    {
        const size_t at = m_model.worker.front();
        m_model.worker.pop_front();
        Event& e = m_model.events[at];
        const bool tryIt = run || pick(5) != 0;
        if (e.kind == Kind::Change) {
            const QString& t = kTables[e.table];
            Withdrawn hook;
            bool ok = false;
            if (tryIt) {
                ok = m_db.flushKey(t, e.key, e.ticket, &hook);
                if (!m_holder) {
                    EXPECT_TRUE(ok) << "flushKey with the writer free";
                    Event* w = m_model.writtenFor(e);
                    if (w && (w == &e || size_t(w - m_model.events.data()) <
                                             m_model.firstPendingRequest(e.table)))
                        w->written = true;
                }
            } else {
                // A change in the file stays, and is reported so.
                ok = m_db.withdraw(t, e.key, e.ticket, &hook);
                EXPECT_TRUE(ok || !e.written) << "a change in the file reported taken back";
            }
            e.status = ok ? Status::Ok : Status::Failed;
            log(QStringLiteral("%1 of [%2]: %3")
                    .arg(tryIt ? "flushKey" : "withdraw", describe(e), ok ? "ok" : "failed"));
            checkFileAfter(at, ok);
            return;
        }
        bool ok = false;
        if (tryIt) {
            MultiBatchOptions multi;
            multi.emptyFirst = e.emptyFirst;
            BatchOptions one;
            one.subDbName = e.lists[0].subDbName;
            one.emptyFirst = e.emptyFirst;
            switch (e.kind) {
            case Kind::Drop:
                ok = m_db.dropSubDb(one.subDbName, &e.marks);
                break;
            case Kind::Multi:
                ok = m_db.multiOverwrite(e.lists, multi, &e.marks);
                break;
            default:
                ok = m_db.overwrite(one.subDbName, e.lists[0].items, one, &e.marks);
            }
            if (!m_holder) {
                EXPECT_TRUE(ok) << "request with the writer free";
            }
        }
        m_db.releaseMarks(e.marks);
        e.status = ok ? Status::Ok : Status::Failed;
        log(QStringLiteral("%1 %2: %3")
                .arg(tryIt ? "run" : "cancel", describe(e), ok ? "ok" : "failed"));
    }

    // A write-through reported done: the file holds its change or a later
    // change of the key that still counts. One reported failed: the file
    // does not hold its value.
    void checkFileAfter(size_t at, bool ok)
    {
        const Event& e = m_model.events[at];
        std::optional<QString> file;
        {
            MDBX_env* env = m_db.envForTesting()->mdbxEnv();
            MDBX_txn* txn = nullptr;
            EXPECT_EQ(mdbx_txn_begin(env, nullptr, MDBX_TXN_RDONLY, &txn), MDBX_SUCCESS);
            MDBX_dbi dbi;
            const QByteArray t = kTables[e.table].toUtf8();
            if (mdbx_dbi_open(txn, t.constData(), MDBX_DB_ACCEDE, &dbi) == MDBX_SUCCESS) {
                const QByteArray k = e.key.toUtf8();
                MDBX_val kv{const_cast<char*>(k.constData()), size_t(k.size())};
                MDBX_val dv{nullptr, 0};
                if (mdbx_get(txn, dbi, &kv, &dv) == MDBX_SUCCESS)
                    file =
                        QString::fromUtf8(static_cast<const char*>(dv.iov_base), int(dv.iov_len));
            }
            mdbx_txn_abort(txn);
        }
        if (ok) {
            for (size_t i = at; i < m_model.events.size(); ++i) {
                const Event& l = m_model.events[i];
                if (l.kind == Kind::Change && l.table == e.table && l.key == e.key &&
                    l.status != Status::Failed && l.value == file)
                    return;
            }
            ADD_FAILURE() << "after step " << m_step << ": [" << describe(e).toStdString()
                          << "] reported done, the file holds "
                          << (file ? file->toStdString() : std::string("<none>")) << trace();
            m_bad = true;
        } else if (e.value && file == e.value) {
            ADD_FAILURE() << "after step " << m_step << ": [" << describe(e).toStdString()
                          << "] reported failed, the file holds it" << trace();
            m_bad = true;
        }
    }

    bool matches()
    {
        if (m_bad)
            return false;
        const Contents want = m_model.contents();
        QStringList wrong;
        for (int t = 0; t < kTables.size(); ++t)
            for (const QString& key : kKeys) {
                QVariant v;
                const QString got =
                    m_db.getValue(kTables[t], key, v) ? v.toString() : QString("<none>");
                const QString expected = want[t].value(key, "<none>");
                if (got != expected)
                    wrong << QStringLiteral("%1/%2 reads %3, model %4")
                                 .arg(kTables[t], key, got, expected);
            }
        if (wrong.isEmpty())
            return true;
        ADD_FAILURE() << "after step " << m_step << ": " << wrong.join("; ").toStdString()
                      << trace();
        return false;
    }

    const QString m_folder;
    const Sandbox& m_box;
    std::mt19937 m_rng;
    KMdDb m_db;
    Model m_model;
    std::unique_ptr<BackgroundChild> m_holder;
    QStringList m_log;
    int m_step = 0;
    bool m_bad = false;  // a write-through's report disagreed with the file
};

}  // namespace

// Fixed seeds: every run replays the same histories. Each history stops at
// its first difference, with the steps that led to it.
TEST(QueueModel, RandomHistoriesReadAndStoreAsTheAcceptedOrder)
{
    for (quint32 seed = 1; seed <= 48; ++seed) {
        SCOPED_TRACE(seed);
        Sandbox box;
        History h(box.root() + "/db", box, seed);
        h.run(250);
    }
}
