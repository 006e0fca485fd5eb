// The database-initialisation report: its event, its fields and their codes.
// Everything here reaches the host's telemetry: names and codes are frozen,
// never renamed or renumbered. Header-only, shared by the plug-in and kcc.
#pragma once

namespace kccreport {

inline constexpr char kEvent[] = "vantorel_database_bak";

// The fields initialisation fills. A report holds exactly these, plus the
// three that posting adds.
enum class Field {
    OnceErrorType,        // libmdbx code of the first open (-1: not reached)
    FinalErrorType,       // libmdbx code after recovery (-1: not reached)
    PathType,             // location type of the open database (0, 1, 2)
    IsResetDefault,       // moved back to the preferred folder
    IsSwitch,             // recovery switched location
    IsPerformRestore,     // recovery restored from a backup
    IsAnotherProcessRun,  // another process held the presence token
    LockfileMode,         // lock-file mode of this process
    IsWriteDbOk,          // number of failed write probes
};
inline constexpr Field kFields[] = {
    Field::OnceErrorType,       Field::FinalErrorType, Field::PathType,
    Field::IsResetDefault,      Field::IsSwitch,       Field::IsPerformRestore,
    Field::IsAnotherProcessRun, Field::LockfileMode,   Field::IsWriteDbOk,
};

constexpr const char* name(Field f)
{
    switch (f) {
    case Field::OnceErrorType:
        return "once_error_type";
    case Field::FinalErrorType:
        return "final_error_type";
    case Field::PathType:
        return "path_type";
    case Field::IsResetDefault:
        return "is_reset_default";
    case Field::IsSwitch:
        return "is_switch";
    case Field::IsPerformRestore:
        return "is_perform_restore";
    case Field::IsAnotherProcessRun:
        return "is_another_processrun";
    case Field::LockfileMode:
        return "lockfile_mode";
    case Field::IsWriteDbOk:
        return "is_write_db_ok";
    }
    return "";
}

// The value a field holds until initialisation writes it.
constexpr const char* defaultValue(Field f)
{
    return f == Field::OnceErrorType || f == Field::FinalErrorType ? "-1" : "0";
}

// Fields added when the report is posted.
inline constexpr char kSampleBase[] = "pb";
inline constexpr char kProcessName[] = "process_name";
inline constexpr char kShelllessMode[] = "is_shellless_mode";

// Codes of the attempt fields (is_reset_default, is_switch,
// is_perform_restore): 0 not tried, 1 tried and failed, 2 succeeded.
inline constexpr char kNotTried[] = "0";
inline constexpr char kFailed[] = "1";
inline constexpr char kSucceeded[] = "2";

// Sampling bases: a clean first open is sampled, anything else always sent.
inline constexpr int kSampleBaseClean = 1000;
inline constexpr int kSampleBaseOther = 1;

}  // namespace kccreport
