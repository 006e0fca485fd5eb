// What a failed open or write probe says about a database folder. Only
// damage may lead to a restore (which replaces the folder's data file);
// a busy writer or a probe that could not be formed is no evidence at all;
// a full disk, a read-only or forbidden folder and other errors are not
// damage, and may at most make the store switch to another location, which
// leaves the original in place.
// Header-only, pure: shared by the distributor and recovery.
#pragma once

#include <mdbx.h>
#include <cerrno>

enum class KCCOutcome {
    Ok,         // written and read back (or a recent probe is on record)
    Busy,       // another writer held the write lock past the retries
    NotFormed,  // no probe record could be formed (no service, empty key, failed conversion)
    Full,       // the disk or the map is full past growth
    ReadOnly,   // read-only file system, permission denied
    Failed,     // another error that does not prove damage
    Damaged,    // a damage code, a damaged data file, or a read-back mismatch
};

namespace kccoutcome {

// The outcome a libmdbx (or system) result code stands for.
constexpr KCCOutcome ofCode(int rc)
{
    switch (rc) {
    case MDBX_SUCCESS:
        return KCCOutcome::Ok;
    case MDBX_BUSY:
    case EAGAIN:
        return KCCOutcome::Busy;
    case MDBX_MAP_FULL:
    case MDBX_UNABLE_EXTEND_MAPSIZE:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return KCCOutcome::Full;
    case EROFS:
    case EACCES:
    case EPERM:
        return KCCOutcome::ReadOnly;
    case MDBX_CORRUPTED:
    case MDBX_PANIC:
    case MDBX_INVALID:
    case MDBX_VERSION_MISMATCH:
    case MDBX_PAGE_NOTFOUND:
    case MDBX_WANNA_RECOVERY:
    case MDBX_PROBLEM:
        return KCCOutcome::Damaged;
    default:
        return KCCOutcome::Failed;
    }
}

constexpr bool isDamage(KCCOutcome o) { return o == KCCOutcome::Damaged; }
// Busy and not formed prove nothing: nothing may be moved, deleted or
// switched for them.
constexpr bool isNoEvidence(KCCOutcome o)
{
    return o == KCCOutcome::Busy || o == KCCOutcome::NotFormed;
}

constexpr const char* name(KCCOutcome o)
{
    switch (o) {
    case KCCOutcome::Ok:
        return "ok";
    case KCCOutcome::Busy:
        return "busy";
    case KCCOutcome::NotFormed:
        return "probe not formed";
    case KCCOutcome::Full:
        return "full";
    case KCCOutcome::ReadOnly:
        return "read-only";
    case KCCOutcome::Failed:
        return "failed";
    case KCCOutcome::Damaged:
        return "damaged";
    }
    return "";
}

}  // namespace kccoutcome
