// What the store holds at most, from libmdbx's limits at a page size: the
// store checks every request against these, and kcc checks its input
// against them before it asks. Header-only, pure.
#pragma once

#include <QtGlobal>

namespace kmdlimits {

// The largest map the store sets.
constexpr qint64 kMaxDbSize = 0xE000000;

// A named database's entry in libmdbx's catalogue is its name plus the
// 48-byte tree record of the on-disk format; the pair must fit one leaf
// node (libmdbx refuses a longer name with MDBX_EINVAL).
constexpr int kTreeRecordBytes = 48;

// The longest sub-database name, from libmdbx's key and pair limits.
constexpr int nameLimit(int keyLimit, int pairLimit)
{
    return qBound(0, pairLimit - kTreeRecordBytes, qMax(keyLimit, 0));
}

// The largest value the checks accept: the largest map less what an otherwise
// empty file needs beside the value, so that it can be written and removed
// again. Removing it lists every page it frees in the free list (a 32-bit
// page number each), which needs pages of its own; the rest is the three
// meta pages, the leaves on the way to the record, the free-list tree and
// pages of earlier transactions not freed yet. Measured at 4 KiB pages: a
// fresh file writes a value of the map less 5 pages; writing and removing it
// after 30 small transactions needs 66 pages, 56 of them the list.
constexpr qint64 valueLimitFor(qint64 page)
{
    constexpr qint64 kOtherPages = 32;
    const qint64 mapPages = kMaxDbSize / page;
    const qint64 listPages = (mapPages * qint64(sizeof(quint32)) + page - 1) / page;
    return kMaxDbSize - (listPages + kOtherPages) * page;
}

}  // namespace kmdlimits
