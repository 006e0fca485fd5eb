// Where the SDK's persisted settings live and their keys. Header-only,
// shared by the plug-in and kcc. Keys are read by other processes of the
// user: never rename them.
#pragma once

namespace kccsettings {

// QSettings organisation and application, and the group of the SDK.
inline constexpr char kOrganization[] = "Tarsel";
inline constexpr char kApplication[] = "Office";
inline constexpr char kGroups[][16] = {"6.0", "plugins", "vantorelsdk"};

// int: 0 preferred folder, 1 office backup folder, 2 temporary backup folder.
inline constexpr char kDbPathType[] = "db_path_type";
// int: the lock-file mode later processes open the database with.
inline constexpr char kSetupMode[] = "kmdbx_setup_mode";
// 64-bit ms since the epoch: last backup attempt (kTempBackupTime in "velo").
inline constexpr char kBackupTime[] = "backuptime";
inline constexpr char kTempBackupTime[] = "tempbackuptime";
// bool: whether log lines reach the host.
inline constexpr char kLogSwitch[] = "vtlkitlog";

}  // namespace kccsettings
