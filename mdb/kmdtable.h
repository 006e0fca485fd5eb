#pragma once

#include <mdbx.h>
#include <QByteArray>

// One named-database handle. Destruction does not close the handle: libmdbx
// keeps it open in the environment and hands the same one out again.
class KMdTable {
public:
    static constexpr int invalidDbi = -1;
    static bool isValidDbi(int d) { return d >= 0; }

    bool isValid() const { return isValidDbi(m_dbi); }
    // Opens `name` (an empty name is libmdbx's main database) in `txn`.
    bool createTable(MDBX_env* env, MDBX_txn* txn, const QByteArray& name, unsigned flags);
    void closeTable(MDBX_env* env);
    int dbi() const { return m_dbi; }
    void setDbi(int d) { m_dbi = d; }
    // libmdbx result of the last createTable (0 before any).
    int lastResult() const { return m_lastResult; }

private:
    int m_dbi = invalidDbi;
    int m_lastResult = 0;
};
