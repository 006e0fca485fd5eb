/*
 * Records timed operations on a key/value store and decides whether some sequential order explains
 * what was read. Threads append to a History under its mutex; checkLinearizable takes such a list,
 * splits it by key, turns a key's operations into steps on a numbered register and lets KeyCheck
 * search for an order by backtracking. The first key, in sorted order, that has no order or too
 * many operations ends the check, and describe writes its operations into the report. Start and
 * end times must come from one clock, because the search compares them directly.
 */
#include "kcchistory.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace kcctest {

qint64 historyClock()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void History::add(const HistoryOp& op)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_ops.append(op);
}

QVector<HistoryOp> History::ops() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_ops;
}

void History::clear()
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_ops.clear();
}

// Times are shown in microseconds after origin: a start 1500 ns after it prints as 1.5.
QString describe(const HistoryOp& op, qint64 origin)
{
    const bool read = op.kind == HistoryOp::Kind::Read;
    const QString call = !op.call.isEmpty()                  ? op.call
                         : read                              ? QStringLiteral("read")
                         : op.kind == HistoryOp::Kind::Write ? QStringLiteral("write")
                                                             : QStringLiteral("remove");
    const QString value =
        op.value ? QStringLiteral("\"%1\"").arg(*op.value) : QStringLiteral("<none>");
    QString effect;
    if (!read && op.effect == HistoryOp::Effect::None)
        effect = QStringLiteral(" (refused)");
    else if (!read && op.effect == HistoryOp::Effect::Unknown)
        effect = QStringLiteral(" (may take effect later)");
    // The last four strings go in through one arg call, which fills them in a single pass, so a
    // percent sign and digit inside a recorded value are not taken for a place marker.
    return QStringLiteral("t%1 [%2 .. %3 us] %4 %5%6%7")
        .arg(op.thread)
        .arg(double(op.start - origin) / 1000.0, 0, 'f', 1)
        .arg(double(op.end - origin) / 1000.0, 0, 'f', 1)
        .arg(call, read ? QStringLiteral("-> ") : QString(),
             op.kind == HistoryOp::Kind::Remove ? QString() : value, effect);
}

namespace {

// The largest qint64: as a horizon it excludes no start time.
constexpr qint64 kNever = std::numeric_limits<qint64>::max();

// One key: the register's values are numbered (0: no value).
struct KeyCheck {
    struct Op {
        qint64 start;
        qint64 end;     // kNever for a write that may take effect later
        bool read;      // otherwise a write or removal
        int value;      // read: expected; write: written (0 for a removal)
        bool required;  // must be in the order (all but Unknown writes)
    };
    std::vector<Op> ops;
    // Bit i stands for ops[i], which limits a key to 64 operations.
    uint64_t requiredMask = 0;
    // Sets of placed operations with the value they left. Two orders of the same set that end in
    // the same value can go on in the same ways, so the second is cut off.
    std::set<std::pair<uint64_t, int>> tried;

    // Depth-first search: done holds the operations placed so far and state the register's value
    // after them. It succeeds once the required ones are placed, so a write that may never have
    // taken effect can be left out.
    bool search(uint64_t done, int state)
    {
        if ((done & requiredMask) == requiredMask)
            return true;
        if (!tried.insert({done, state}).second)
            return false;
        // The earliest end of what is still open: anything that starts
        // after it cannot come next.
        qint64 horizon = kNever;
        for (size_t i = 0; i < ops.size(); ++i)
            if (!(done & (uint64_t(1) << i)) && ops[i].required)
                horizon = std::min(horizon, ops[i].end);
        for (size_t i = 0; i < ops.size(); ++i) {
            const uint64_t bit = uint64_t(1) << i;
            // With A at 0..10 and B at 20..30 both open and required, the horizon is 10 and B has
            // to wait until A is placed; then it rises to 30. A start equal to the horizon still
            // counts as overlapping.
            if ((done & bit) || ops[i].start > horizon)
                continue;
            const Op& op = ops[i];
            if (op.read) {
                // A read fits only where the register already holds its value, and it leaves that
                // value unchanged.
                if (op.value == state && search(done | bit, state))
                    return true;
            } else if (search(done | bit, op.value)) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace

HistoryVerdict checkLinearizable(const QVector<HistoryOp>& ops,
                                 const QHash<QString, std::optional<QString>>& initial)
{
    QHash<QString, QVector<const HistoryOp*>> byKey;
    for (const HistoryOp& op : ops)
        byKey[op.key].append(&op);
    QStringList keys = byKey.keys();
    // QHash has no fixed order; sorting makes a history with several bad keys report the same one
    // on every run.
    keys.sort();
    for (const QString& key : qAsConst(keys)) {
        QVector<const HistoryOp*> list = byKey.value(key);
        std::sort(list.begin(), list.end(),
                  [](const HistoryOp* a, const HistoryOp* b) { return a->start < b->start; });
        // Lists all of the key's operations, including refused writes that the search leaves out.
        // The list is sorted by start, so its first entry serves as time zero.
        auto fail = [&](const QString& why) {
            HistoryVerdict v;
            v.ok = false;
            v.key = key;
            const std::optional<QString> first = initial.value(key);
            v.report = QStringLiteral("%1; initial value %2\n")
                           .arg(why, first ? QStringLiteral("\"%1\"").arg(*first)
                                           : QStringLiteral("<none>"));
            const qint64 origin = list.isEmpty() ? 0 : list.first()->start;
            for (const HistoryOp* op : qAsConst(list))
                v.report += describe(*op, origin) + QLatin1Char('\n');
            return v;
        };
        KeyCheck check;
        QHash<QString, int> numbers;
        // Numbers distinct values from 1 in the order they are met, so the search compares ints
        // instead of strings. No initial value followed by writes of "a", "b" and "a" gives 0, 1,
        // 2, 1.
        auto number = [&](const std::optional<QString>& v) {
            if (!v)
                return 0;
            const auto it = numbers.constFind(*v);
            if (it != numbers.constEnd())
                return it.value();
            const int n = numbers.size() + 1;
            numbers.insert(*v, n);
            return n;
        };
        const int start = number(initial.value(key));
        for (const HistoryOp* op : qAsConst(list)) {
            // A refused write cannot have changed the register, so it takes no part in the search
            // and does not count towards the limit of 64.
            if (op->kind != HistoryOp::Kind::Read && op->effect == HistoryOp::Effect::None)
                continue;
            KeyCheck::Op o;
            o.start = op->start;
            o.read = op->kind == HistoryOp::Kind::Read;
            o.value = op->kind == HistoryOp::Kind::Remove ? 0 : number(op->value);
            // A read is required whatever its effect field says; the effect matters only for
            // writes and removals.
            o.required = o.read || op->effect == HistoryOp::Effect::Done;
            o.end = o.required ? op->end : kNever;
            check.ops.push_back(o);
        }
        // Must come before the masks are built: shifting a 64-bit one by 64 or more is undefined.
        if (check.ops.size() > 64)
            return fail(QStringLiteral("too many operations to check (%1)").arg(check.ops.size()));
        for (size_t i = 0; i < check.ops.size(); ++i)
            if (check.ops[i].required)
                check.requiredMask |= uint64_t(1) << i;
        if (!check.search(0, start))
            return fail(QStringLiteral("no order of the operations explains what was read"));
    }
    return HistoryVerdict();
}

}  // namespace kcctest
