#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

class KCCCache;

// Where the database and its backups live, which location is in use, which
// kind of host application runs, and the host's init options.
// Values that do not change during a process are computed once (thread-safe)
// and kept until the process ends; usedDbPath() reads the settings each call.
// Any thread may call it.
class KCCEnv {
public:
    enum DbPathType { PriorityPath = 0, BackupPath = 1, TempBackupPath = 2 };

    explicit KCCEnv(const QVariantMap& options);
    ~KCCEnv();
    KCCEnv(const KCCEnv&) = delete;
    KCCEnv& operator=(const KCCEnv&) = delete;

    // Init options.
    QVariant option(const QString& key) const;
    bool option(const QString& key, QVariant& out) const;
    void setOption(const QString& key, const QVariant& value);

    // The preferred folder: option "priorityDbName", else the default under
    // dbRootPath(). The option is read once per process.
    QString priorityDbPath() const;
    // The location recorded by the last successful open ("db_path_type").
    QString usedDbPath() const;
    bool isPriorityDbPath(const QString& path) const;
    // Records the type of `path` (exact comparison) and returns it;
    // `recorded`, when given, tells whether the settings took it.
    int setUsedDbPathType(const QString& path, bool* recorded = nullptr) const;

    static QString dbRootPath();
    // Office home + "/vtlkitbak", or the temporary root when useTemp; the
    // temporary root is empty unless it is a private directory of this user.
    static QString backupRootPath(bool useTemp);
    static QString backupSubDir(const QString& dir, bool previous);
    static QString backupDbPath();
    static QString tempBackupDbPath();
    static QString previousBackupFile();
    // dir + "/mdbx.dat"; with mustExist, empty unless that is a non-empty
    // regular file in an existing folder.
    static QString dbFilePath(const QString& dir, bool mustExist);
    static QString backupFilePath(const QString& root, bool previous);

    static bool samePath(const QString& a, const QString& b);
    static bool isBackupDbPath(const QString& path);
    static bool isTempBackupDbPath(const QString& path);

    static QString appName();
    static bool isSuiteApp();
    static bool isVeloApp();
    static bool isComponentApp();
    static bool isBackupEnabledApp();
    static bool isRestoreEnabledApp();

    // The lock-file mode "kmdbx_setup_mode", read once per process.
    static int setupMode();
    // Writes the setting; this process keeps the mode it read.
    static void setSetupMode(int mode);

    static QVariant readSetting(const QString& key, const QVariant& defaultValue);
    // False when the settings did not take the value (left out behind a
    // lock, or the file could not be written).
    static bool writeSetting(const QString& key, const QVariant& value);
    // True when a settings write could be made now: the file (or its
    // folder) is writable and the settings' lock is free within its wait.
    static bool settingsWritable();
    // The start gate's file: beside the settings, so that every start that
    // reads the recorded location takes turns with every other, whatever
    // its runtime folder. Its folder is made private first.
    static QString startGateFile();

private:
    // The DbPathType of `path` (exact comparison; PriorityPath for any
    // other folder).
    int pathType(const QString& path) const;

    KCCCache* m_options = nullptr;
};
