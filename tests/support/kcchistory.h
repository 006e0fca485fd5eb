// Histories of operations on a key/value store and a check that they are
// linearizable, key by key: every read returns the value of a write that
// took effect before or during it (or the key's initial value), and no
// write that finished before the read began had been overwritten by then.
// Operations are recorded with the monotonic clock before the call and
// after its answer; the check searches for an order of the operations that
// respects those intervals (Wing and Gong's search, with the states already
// tried remembered, as Lowe refined it), on bounded histories.
#pragma once

#include <QHash>
#include <QString>
#include <QVector>
#include <mutex>
#include <optional>

namespace kcctest {

// Monotonic nanoseconds; the clock of every recorded interval. It is the
// machine's monotonic clock, the same in every process, so histories that
// several processes recorded can be merged and checked as one.
qint64 historyClock();

struct HistoryOp {
    enum class Kind { Write, Remove, Read };
    // A write took effect within its interval (Done), did not take effect
    // (None: refused), or may take effect at any time after its start, or
    // never (Unknown: no answer that settles it).
    enum class Effect { Done, None, Unknown };

    Kind kind = Kind::Read;
    QString key;
    std::optional<QString> value;  // written, or read (nullopt: no value)
    qint64 start = 0;
    qint64 end = 0;
    Effect effect = Effect::Done;
    int thread = 0;
    QString call;  // what was called, for the report ("flushWrite", ...)
};

// Collects operations from any thread.
class History {
public:
    void add(const HistoryOp& op);
    QVector<HistoryOp> ops() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    QVector<HistoryOp> m_ops;
};

struct HistoryVerdict {
    bool ok = true;
    QString key;     // the first key for which no order exists
    QString report;  // that key's operations, one a line, by start time
};

// Every key's operations on their own register, starting from `initial`
// (a key missing there starts without a value). At most 64 operations per
// key: longer histories are reported as not checked.
HistoryVerdict checkLinearizable(const QVector<HistoryOp>& ops,
                                 const QHash<QString, std::optional<QString>>& initial = {});

// One operation as a line of a report.
QString describe(const HistoryOp& op, qint64 origin);

}  // namespace kcctest
