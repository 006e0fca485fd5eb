// Test support: sandboxes, child scenario processes, and recording fakes of
// the host's functions. Shared by every test executable.
#pragma once

#include "host/orxkcc.h"
#include "host/orxruntime.h"
#include "recovery/kccrecoveryhost.h"

#include <sys/types.h>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class KCCHandler;
class KCCEnv;

// The plug-in's entry points, linked in from the core library.
extern "C" orx::kcc::IConfigHandler* createCCHandlerCallback();
extern "C" void deleteCCHandlerCallback();

namespace kcctest {

// A folder of its own for every place the system touches: HOME, the XDG
// folders, the temporary folder and the host folders.
class Sandbox {
public:
    Sandbox();
    QString root() const { return m_dir.path(); }
    QProcessEnvironment environment() const;
    // Makes this process use the sandbox (before any Qt settings use).
    void applyToThisProcess() const;

    QString tarselHome() const { return root() + "/tarsel"; }
    QString officeHome() const { return root() + "/office"; }
    QString frameworks() const { return root() + "/frameworks"; }
    QString tmp() const { return root() + "/tmp"; }
    QString configFile() const { return root() + "/config/Tarsel/Office.conf"; }
    QString dbRoot() const;
    QString priorityDb() const { return dbRoot() + "vtlkitpriortydb"; }
    QString officeBak() const { return officeHome() + "/vtlkitbak/bak"; }
    QString officePrev() const { return officeHome() + "/vtlkitbak/bak~"; }
    QString tempBak() const { return tmp() + "/vtlkitbak/bak"; }

    void setApp(const QString& name) { m_app = name; }
    void setShellless(bool on) { m_shellless = on; }
    void writeSetting(const QString& key, const QVariant& value) const;
    QVariant readSetting(const QString& key) const;

private:
    QTemporaryDir m_dir;
    QString m_app = QStringLiteral("quireoffice");
    bool m_shellless = false;
};

struct ChildResult {
    int exitCode = -1;
    bool crashed = false;
    QString out;
    QString err;
    QJsonObject json;  // the child's result object (last JSON line of stdout)
};

// Runs this test executable again as `--child name args...` in `box`.
ChildResult runChild(const Sandbox& box, const QString& name, const QStringList& args = {},
                     int timeoutMs = 60000);

// A child started in the background (for a second process that must hold
// something while the test goes on). It prints "READY" when set up.
class BackgroundChild {
public:
    BackgroundChild(const Sandbox& box, const QString& name, const QStringList& args = {});
    ~BackgroundChild();
    bool waitReady(int timeoutMs = 30000);
    // Waits until the child printed `token` on a line of its own.
    bool waitFor(const QString& token, int timeoutMs = 30000);
    // The child's next line of output (empty when it ended or time ran out).
    QString nextLine(int timeoutMs = 30000);
    // Sends one line to the child's standard input.
    void send(const QString& line);
    // Closes its stdin, which tells it to finish; returns its exit code.
    int finish(int timeoutMs = 30000);
    // The child's result object, after finish().
    QJsonObject json() const;
    void kill();
    qint64 pid() const;
    // Waits until the child has `file` open (it is blocked on a lock there,
    // say); false when time ran out.
    bool waitUntilOpen(const QString& file, int timeoutMs = 30000) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

using ChildFunction = std::function<int(const QStringList& args, QJsonObject& result)>;
struct ChildRegistrar {
    ChildRegistrar(const char* name, ChildFunction f);
};
#define KCC_CHILD(name)                                                           \
    static int kccChild_##name(const QStringList& args, QJsonObject& result);     \
    static ::kcctest::ChildRegistrar kccChildReg_##name(#name, &kccChild_##name); \
    static int kccChild_##name([[maybe_unused]] const QStringList& args,          \
                               [[maybe_unused]] QJsonObject& result)

// When argv asks for "--child NAME ARGS...", runs that scenario (with its
// own QCoreApplication) and returns its exit code; otherwise -1.
int childMain(int argc, char** argv);

// Child side helpers.
void signalReady();
// Blocks until the parent closes stdin.
void waitForParent();
// Prints `token` on a line of its own; reads the parent's next line.
void say(const QString& token);
QString nextLine();

// Recording log and post functions, usable as "ccSdkLogFunc"/"ccSdkPostFunc".
struct LogLine {
    QString tag;
    QString message;
};
void recordLog(const char* function, int line, const QString& message);
QList<LogLine> logLines();
void clearLog();
bool logged(const QString& tag, const QString& message);
int loggedCount(const QString& tag, const QString& message);

struct PostedEvent {
    QString event;
    QMap<QString, QString> fields;
    int sampleBase = 0;
};
void recordPost(const QString& event, const QMap<QString, QString>& fields, int sampleBase, int,
                int);
QList<PostedEvent> posted();

// Init options with the recording functions.
QVariantMap recordingOptions(const QString& priorityDbName = QString());

// The process's handler, created and initialised with recordingOptions().
KCCHandler* startHandler();

// A value whose text form is made by a converter that stops the first
// conversion on an armed thread until released: a write holds inside its
// transaction, or a read inside its queue lock, at a point fixed in order
// (no timing). registerGatedText() once per process; setGate() to use one.
struct Gated {
    QString text;
};
class Gate {
public:
    void arm(std::thread::id t);
    void waitReached();
    void release();
    void pass();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread::id m_armedFor;
    bool m_reached = false;
    bool m_released = false;
};
bool registerGatedText();
void setGate(Gate* gate);

// A completion-callback recorder.
struct Completion {
    bool ok = false;
    QString key;
    QVariant value;
    QVariantMap userData;
    quintptr thread = 0;
};
void recordCompletion(bool ok, const QString& key, const QVariant& value,
                      const QVariantMap& userData);
QList<Completion> completions();
void clearCompletions();

// Runs this thread's event loop until `done` holds or the time is up.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000);

// A host service that maps keys with a prefix and tags values, and a KXOR
// that fails for values it was told to refuse.
class PrefixService : public orx::kcc::IConfigService {
public:
    QString serviceName() const override { return "prefix"; }
    void toStorageKey(const QString& key, QString* out, int transformArg) override;
    int serviceVersion() const override { return 1; }
    void toStoredValue(const QVariant& value, QVariant* out, int) override { *out = value; }
    void fromStoredValue(const QVariant& stored, QVariant* out, int) override { *out = stored; }
    // Keys listed here all map to one storage key, "same".
    QStringList colliding;
};

class RefusingKXOR : public orx::KXOR {
public:
    void toStoredForm(const QVariant& value, QVariant* out) const override;
    bool fromStoredForm(const QVariant& stored, QVariant* out) const override;
    QString refused;         // stored text that fails to convert back
    int sleepMsPerItem = 0;  // slows toStoredForm down (a long whole-table request)
    int spinMsPerItem = 0;   // the same, with a busy loop (no cancellation point)
};

// Keeps the worker busy for about 10 s: a 200-item overwrite whose every
// item `slow` converts in 50 ms (slow must be the installed KXOR), sleeping
// or, with `spin`, in a busy loop. `callback` (optional) gets its result.
void startLongOverwrite(orx::kcc::IConfigHandler* h, RefusingKXOR& slow, bool spin = false,
                        orx::kcc::CompletionCallback callback = nullptr);

// Raw access to a database folder from a process that has not opened it.
// The stored bytes of key `key` in named database `table`, if present.
std::optional<QByteArray> rawRead(const QString& folder, const QString& table, const QString& key);
// All key/value pairs of `table`.
QMap<QString, QString> rawDump(const QString& folder, const QString& table);
// Runs libmdbx's mdbx_chk on the folder; true when it reports no problems.
bool mdbxCheck(const QString& folder, QString* output = nullptr);

// A real database in `folder` whose default sub-database holds
// marker=<marker>, plus `fill` records of 150 bytes in sub-database "fill"
// (so that every part of the file holds live pages).
void makeDb(const QString& folder, const QString& marker, int fill = 0);
// The marker of the database in `folder`, "<none>" when there is none.
QString markerOf(const QString& folder);
// Writes `bytes` as the whole file `path`, creating its folder.
void writeFile(const QString& path, const QByteArray& bytes);
// The whole file `path`; empty when it cannot be read.
QByteArray fileBytes(const QString& path);
// The inode of the file `path`, 0 when there is none.
ino_t inodeOf(const QString& path);

// A child that opens the database in args[0], begins a write transaction
// and holds it (another process's busy writer) until the parent finishes
// it. Prints READY when it holds the write lock.
inline constexpr char kHoldWriteChild[] = "holdwrite";

// The recorded log lines (tag|message), optionally only those whose tag
// starts with `tagPrefix`, as a JSON array for a child's result.
QJsonArray logsJson(const QString& tagPrefix = QString());
// A JSON array of strings back to a list.
QStringList strings(const QJsonValue& v);
// Report fields as a JSON object.
QJsonObject reportJson(const QMap<QString, QString>& fields);

// The sandbox the test process itself runs in (its settings and the
// locations that KCCEnv computes once per process point into it).
const Sandbox& processSandbox();
void setProcessSandbox(Sandbox* box);

// A recovery host for in-process tests: it answers with `env`, runs a
// probe write on the database it is asked about (or answers `probeResult`
// when set, or the outcome given for the database's marker in
// `outcomeForMarker` or for its folder in `outcomeFor`), makes backup copies of `backupSource` and
// records the report fields it is given.
class FakeRecoveryHost : public KCCRecoveryHost {
public:
    explicit FakeRecoveryHost(const KCCEnv* env) : m_env(env) {}
    const KCCEnv* env() const override { return m_env; }
    bool isDbWriteOk(KDataBase* db) override;
    KCCOutcome probeDb(KDataBase* db) override;
    bool backupDbInto(int fd, const QString& targetFile) override;
    void setReportField(kccreport::Field field, const QString& value) override;

    std::optional<bool> probeResult;  // set: every probe answers this
    QMap<QString, KCCOutcome> outcomeFor;
    // The outcome for a database whose "marker" record holds the key, first.
    QMap<QString, KCCOutcome> outcomeForMarker;
    KDataBase* backupSource = nullptr;
    // Set: a backup copy writes this many bytes of garbage, then fails.
    std::optional<int> backupFailsAfter;
    int probes = 0;
    QMap<QString, QString> fields;

private:
    const KCCEnv* m_env;
};

// The folder of the libmdbx tools and of the plug-in.
QString binDir();
QString pluginPath();

}  // namespace kcctest

Q_DECLARE_METATYPE(kcctest::Gated)
