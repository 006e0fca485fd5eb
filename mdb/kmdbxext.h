#pragma once

// The process-wide lock-file mode added to libmdbx in the build tree.
// Mode 1: the process that initialises a fresh lock file writes its header
// with one ordinary write instead of flushing the mapping.
extern "C" {
void mdbx_kcc_set_lockfile_mode(int mode);
int mdbx_kcc_lockfile_mode(void);
}
