// Names the store shares with other processes and tools: the presence
// token, the probe record and the files of a database folder.
// Header-only, shared by the plug-in and kcc; never rename them.
#pragma once

namespace kccnames {

// The cross-process presence token every process holds while its database
// is open.
inline constexpr wchar_t kPresenceTokenW[] = L"__#_VTLKIT_QUIRE_PROCESS_EXIST_KEY_#__";
inline constexpr char kPresenceToken[] = "__#_VTLKIT_QUIRE_PROCESS_EXIST_KEY_#__";

// The write probe's record, in the default sub-database.
inline constexpr char kProbeKey[] = "quireoffice/plugins/vantorelsdk/mdbx_open_timestamp";
#define KCC_DEFAULT_SUBDB "maintable"  // a literal, for QStringLiteral
inline constexpr char kDefaultSubDb[] = KCC_DEFAULT_SUBDB;
// The prefix scope 1 gives a sub-database name.
inline constexpr char kScopePrefix[] = "knc_";

// The named databases one environment of the plug-in can hold (libmdbx's
// handle table, MDBX_opt_max_db), maintable included.
inline constexpr int kMaxSubDatabases = 256;

// Files of a database folder (libmdbx's own names).
inline constexpr char kDataFile[] = "mdbx.dat";
inline constexpr char kLockFile[] = "mdbx.lck";

// Backup layout: <root>/vtlkitbak/bak (newest), <office>/vtlkitbak/bak~
// (previous generation).
inline constexpr char kBackupRoot[] = "vtlkitbak";
inline constexpr char kNewestBackup[] = "bak";
inline constexpr char kPreviousBackup[] = "bak~";

}  // namespace kccnames
