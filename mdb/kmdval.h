#pragma once

#include <mdbx.h>
#include <QByteArray>

// A view of one key or value; never copies. Built from a byte string, it
// must not outlive that string. After a read it points into the database
// map and is valid only until its transaction ends: copy the bytes first.
struct KMdVal {
    KMdVal() : val{nullptr, 0} {}
    explicit KMdVal(const QByteArray& bytes)
        : val{const_cast<char*>(bytes.constData()), static_cast<size_t>(bytes.size())}
    {}
    KMdVal(const char* bytes, size_t size) : val{const_cast<char*>(bytes), size} {}
    virtual ~KMdVal() = default;

    QByteArray toByteArray() const
    {
        return QByteArray(static_cast<const char*>(val.iov_base), static_cast<int>(val.iov_len));
    }

    MDBX_val val;
};
