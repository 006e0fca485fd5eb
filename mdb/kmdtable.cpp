/*
 * Opens and closes one libmdbx table handle, kept as an int so that -1 can stand for no table.
 */
#include "kmdtable.h"

#include "mdb/kmdenv.h"
#include "sdk/kcclog.h"

bool KMdTable::createTable(MDBX_env*, MDBX_txn* txn, const QByteArray& name, unsigned flags)
{
    MDBX_dbi handle = 0;
    const int rc = mdbx_dbi_open(txn, name.isEmpty() ? nullptr : name.constData(),
                                 static_cast<MDBX_db_flags_t>(flags), &handle);
    // Stored on success too, so a good open replaces an earlier error code.
    m_lastResult = rc;
    if (rc != MDBX_SUCCESS) {
        KCC_LOG("KMdTable::createTable", mdbxErrorText("Unable to open named database: rc=", rc));
        return false;
    }
    m_dbi = static_cast<int>(handle);
    return true;
}

void KMdTable::closeTable(MDBX_env* env)
{
    if (isValid() && env) {
        const int rc = mdbx_dbi_close(env, static_cast<MDBX_dbi>(m_dbi));
        if (rc != MDBX_SUCCESS)
            KCC_LOG("KMdTable::closeTable",
                    mdbxErrorText("Unable to close named database: rc=", rc));
    }
    // Forgotten even when the close fails or env is null, so a second call closes nothing.
    m_dbi = invalidDbi;
}
