# Adds the process-wide lock-file mode to a copy of libmdbx's mdbx.c.
# Mode 1: after the process that seized the lock file exclusively has
# initialised its header, the whole mapped lock region is written with one
# ordinary pwrite() from offset 0 instead of msync(). A failed or short write
# ends the open with the OS error, as a failed msync does.
# Stops loudly when the statement it replaces is not found.
file(READ "${SRC}" text)

set(anchor "    err = osal_msync(&env->me_lck_mmap, 0, (size_t)size,
                     MDBX_SYNC_DATA | MDBX_SYNC_SIZE);
    if (unlikely(err != MDBX_SUCCESS)) {
      ERROR(\"initial-%s for lck-file failed, err %d\", \"msync/fsync\", err);")
string(FIND "${text}" "${anchor}" pos)
if(pos EQUAL -1)
  message(FATAL_ERROR "patch-libmdbx: the lock-header flush statement was not found in ${SRC}")
endif()

set(replacement "    if (mdbx_kcc_lockfile_mode_value == 1) {
      const ssize_t written = pwrite(env->me_lck_mmap.fd, lck, (size_t)size, 0);
      err = (written == (ssize_t)size) ? MDBX_SUCCESS
                                        : (written < 0 ? errno : EIO);
    } else
      err = osal_msync(&env->me_lck_mmap, 0, (size_t)size,
                       MDBX_SYNC_DATA | MDBX_SYNC_SIZE);
    if (unlikely(err != MDBX_SUCCESS)) {
      ERROR(\"initial-%s for lck-file failed, err %d\", \"msync/fsync\", err);")
string(REPLACE "${anchor}" "${replacement}" text "${text}")

set(prologue "/* kcc: process-wide lock-file mode, see mdbx_kcc_set_lockfile_mode(). */
static volatile int mdbx_kcc_lockfile_mode_value = 0;
")
set(epilogue "
/* kcc: lock-file mode accessors. */
__attribute__((visibility(\"default\"))) void mdbx_kcc_set_lockfile_mode(int mode) {
  mdbx_kcc_lockfile_mode_value = mode;
}
__attribute__((visibility(\"default\"))) int mdbx_kcc_lockfile_mode(void) {
  return mdbx_kcc_lockfile_mode_value;
}
")
file(WRITE "${DST}" "${prologue}${text}${epilogue}")
