// What a stress worker measures and hands to the parent: latency
// histograms (8 buckets per power of two of nanoseconds) per operation.
#pragma once

#include <QJsonArray>
#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <vector>

struct KccHistogram {
    static constexpr int kBuckets = 8 * 40;
    std::vector<quint64> counts = std::vector<quint64>(kBuckets, 0);

    void add(qint64 ns)
    {
        const double l = std::log2(double(std::max<qint64>(ns, 1))) * 8;
        counts[size_t(std::min(kBuckets - 1, int(l)))] += 1;
    }
    void merge(const KccHistogram& o)
    {
        for (int i = 0; i < kBuckets; ++i)
            counts[size_t(i)] += o.counts[size_t(i)];
    }
    quint64 total() const
    {
        quint64 t = 0;
        for (quint64 c : counts)
            t += c;
        return t;
    }
    double percentileUs(double p) const
    {
        const quint64 n = total();
        if (!n)
            return 0;
        const quint64 want = quint64(std::ceil(p * double(n)));
        quint64 seen = 0;
        for (int i = 0; i < kBuckets; ++i) {
            seen += counts[size_t(i)];
            if (seen >= want)
                return std::exp2((i + 1) / 8.0) / 1000.0;
        }
        return 0;
    }
    QJsonArray toJson() const
    {
        QJsonArray a;
        for (quint64 c : counts)
            a.append(double(c));
        return a;
    }
    static KccHistogram fromJson(const QJsonArray& a)
    {
        KccHistogram h;
        for (int i = 0; i < kBuckets && i < a.size(); ++i)
            h.counts[size_t(i)] = quint64(a[i].toDouble());
        return h;
    }
};

// The operations of the mixed load; "write_through" and
// "overwrite_through" time a request from its call to its callback.
inline const char* const kStressOps[] = {"cached_read",      "uncached_read", "queued_write",
                                         "flush_write",      "overwrite",     "write_through",
                                         "overwrite_through"};
constexpr int kStressOpCount = 7;
constexpr int kStressCalls = 5;  // the first five are timed calls
