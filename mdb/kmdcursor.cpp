/*
 * Wraps a libmdbx cursor so that each read ends in position(), which makes the one mdbx_cursor_get
 * call and logs failures under its caller's tag. init() has to succeed before a read or write can
 * work, and after close() it may be called again. put() and del() ask the virtual isReadOnly()
 * first, so the subclass decides whether a write reaches libmdbx.
 */
#include "kmdcursor.h"

#include "mdb/kmdenv.h"
#include "sdk/kcclog.h"

// In a destructor the virtual call resolves to this class's close(), so a subclass override would
// not run here.
KMdCursor::~KMdCursor() { close(); }

bool KMdCursor::init(MDBX_txn* txn, int dbi)
{
    if (!txn)
        return false;
    // An open cursor is kept and the new txn and dbi are ignored; close() first to bind to another
    // table.
    if (m_cursor)
        return true;
    const int rc = mdbx_cursor_open(txn, static_cast<MDBX_dbi>(dbi), &m_cursor);
    if (rc != MDBX_SUCCESS) {
        m_cursor = nullptr;
        KCC_LOG("KMdCursor::init", mdbxErrorText("mdbx_cursor_open failed: rc=", rc));
        return false;
    }
    return true;
}

bool KMdCursor::isReadOnly() const { return false; }

int KMdCursor::position(KMdVal& key, KMdVal& data, MDBX_cursor_op op, const char* tag,
                        const char* prefix)
{
    if (!m_cursor)
        return MDBX_EINVAL;
    const int rc = mdbx_cursor_get(m_cursor, &key.val, &data.val, op);
    if (rc != MDBX_SUCCESS && rc != MDBX_NOTFOUND)
        KCC_LOG(tag, mdbxErrorText(prefix, rc));
    return rc;
}

int KMdCursor::get(KMdVal& key, KMdVal& data, MDBX_cursor_op op)
{
    return position(key, data, op, "KMdCursor::get", "Unable to get from cursor: rc=");
}

int KMdCursor::find(const KMdVal& key, KMdVal& foundKey, KMdVal& data)
{
    // Tested before position() does so, to leave foundKey untouched when there is no cursor.
    if (!m_cursor)
        return MDBX_EINVAL;
    foundKey.val = key.val;
    return position(foundKey, data, MDBX_SET, "KMdCursor::find", "Unable to find from cursor: rc=");
}

int KMdCursor::lowerBound(const KMdVal& key, KMdVal& foundKey, KMdVal& data)
{
    if (!m_cursor)
        return MDBX_EINVAL;
    // The search key goes in through foundKey, which libmdbx overwrites: with keys "a" and "c",
    // asking for "b" returns "c", and "d" gives MDBX_NOTFOUND.
    foundKey.val = key.val;
    return position(foundKey, data, MDBX_SET_RANGE, "KMdCursor::lowerBound",
                    "Unable to lower_bound from cursor: rc=");
}

int KMdCursor::nextprev(KMdVal& key, KMdVal& data, MDBX_cursor_op op)
{
    return position(key, data, op, "KMdCursor::nextprev", "Unable to prevnext from cursor: rc=");
}

int KMdCursor::next(KMdVal& key, KMdVal& data) { return nextprev(key, data, MDBX_NEXT); }

int KMdCursor::prev(KMdVal& key, KMdVal& data) { return nextprev(key, data, MDBX_PREV); }

int KMdCursor::currentlast(KMdVal& key, KMdVal& data, MDBX_cursor_op op)
{
    return position(key, data, op, "KMdCursor::currentlast", "Unable to next from cursor: rc=");
}

int KMdCursor::current(KMdVal& key, KMdVal& data)
{
    return currentlast(key, data, MDBX_GET_CURRENT);
}

int KMdCursor::last(KMdVal& key, KMdVal& data) { return currentlast(key, data, MDBX_LAST); }

int KMdCursor::first(KMdVal& key, KMdVal& data) { return currentlast(key, data, MDBX_FIRST); }

void KMdCursor::close()
{
    if (m_cursor) {
        mdbx_cursor_close(m_cursor);
        m_cursor = nullptr;
    }
}

int KMdCursor::put(const KMdVal& key, KMdVal& data, unsigned putFlags)
{
    if (!m_cursor || isReadOnly())
        return MDBX_EINVAL;
    const int rc =
        mdbx_cursor_put(m_cursor, &key.val, &data.val, static_cast<MDBX_put_flags_t>(putFlags));
    if (rc != MDBX_SUCCESS)
        KCC_LOG("KMdCursor::put", mdbxErrorText("mdbx_cursor_put: rc=", rc));
    return rc;
}

int KMdCursor::put(KMdVal& key, KMdVal& data, unsigned putFlags)
{
    // The cast selects the const overload; without it this call would recurse forever.
    return put(static_cast<const KMdVal&>(key), data, putFlags);
}

int KMdCursor::del(unsigned delFlags)
{
    if (!m_cursor || isReadOnly())
        return MDBX_EINVAL;
    const int rc = mdbx_cursor_del(m_cursor, static_cast<MDBX_put_flags_t>(delFlags));
    if (rc != MDBX_SUCCESS)
        KCC_LOG("KMdCursor::del", mdbxErrorText("mdbx_cursor_del: rc=", rc));
    return rc;
}

// A missing cursor counts as the end, while an error code from libmdbx reads as not at the end.
bool KMdCursor::eof() { return !m_cursor || mdbx_cursor_eof(m_cursor) == MDBX_RESULT_TRUE; }

bool KMdReadOnlyCursor::isReadOnly() const { return true; }

bool KMdReadWriteCursor::isReadOnly() const { return false; }
