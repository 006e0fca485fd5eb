/*
 * Runs test scenarios in sandboxed folders and child processes, and records what the code under
 * test logs, posts and completes. A parent starts its own executable with --child, childMain finds
 * the scenario in the registry, and the two exchange lines over stdin and stdout until the parent
 * closes the child's stdin. The recorders append to global lists under one mutex, and the
 * accessors hand out copies. Other helpers build and inspect databases, partly through libmdbx
 * directly, hold a chosen thread at a value conversion, and stand in for the recovery host with
 * forced or real probe results.
 */
#include "kcctestsupport.h"

#include "mdb/kmddb.h"
#include "mdb/kmdenv.h"
#include "mdb/kmdtxn.h"
#include "sdk/kcchandler.h"
#include "sdk/kccnames.h"

#include <gtest/gtest.h>
#include <mdbx.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMetaType>
#include <QProcess>
#include <QSettings>
#include <QThread>
#include <atomic>
#include <mutex>

namespace kcctest {

namespace {
// Guards the three lists below, which threads other than the test's may append to.
std::mutex g_mutex;
QList<LogLine> g_logs;
QList<PostedEvent> g_posts;
QList<Completion> g_completions;

// Built on first use, so a ChildRegistrar in another source file can register during static
// initialisation, whichever file is initialised first.
QMap<QString, ChildFunction>& registry()
{
    static QMap<QString, ChildFunction> r;
    return r;
}
}  // namespace

Sandbox::Sandbox()
{
    for (const char* sub :
         {"home", "config", "data", "runtime", "tmp", "tarsel", "office", "frameworks"})
        QDir().mkpath(root() + "/" + sub);
    // The XDG rules ask for a runtime folder that only its owner can access, and Qt checks the
    // permissions.
    QFile::setPermissions(root() + "/runtime",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString Sandbox::dbRoot() const
{
    return tarselHome() + "/quire/addons/data/win-i386/vantorel/vtlkitdb/";
}

// Starts from this process's own environment, so variables such as PATH still reach the child, and
// replaces the ones that lead to user or host folders.
QProcessEnvironment Sandbox::environment() const
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("HOME", root() + "/home");
    e.insert("XDG_CONFIG_HOME", root() + "/config");
    e.insert("XDG_DATA_HOME", root() + "/data");
    e.insert("XDG_CACHE_HOME", root() + "/cache");
    e.insert("XDG_RUNTIME_DIR", root() + "/runtime");
    e.insert("TMPDIR", tmp());
    e.insert("ORX_TARSEL_HOME", tarselHome());
    e.insert("ORX_OFFICE_HOME", officeHome());
    e.insert("ORX_FRAMEWORKS_DIR", frameworks());
    e.insert("ORX_APP_NAME", m_app);
    e.insert("ORX_SHELLLESS", m_shellless ? "1" : "0");
    return e;
}

void Sandbox::applyToThisProcess() const
{
    const QProcessEnvironment e = environment();
    for (const QString& k : e.keys())
        qputenv(k.toLocal8Bit().constData(), e.value(k).toLocal8Bit());
}

// The settings object lives for one call and is synced, so a process that opens the file
// afterwards finds the value on disk.
void Sandbox::writeSetting(const QString& key, const QVariant& value) const
{
    QSettings s(configFile(), QSettings::IniFormat);
    s.setValue("6.0/plugins/vantorelsdk/" + key, value);
    s.sync();
}

QVariant Sandbox::readSetting(const QString& key) const
{
    QSettings s(configFile(), QSettings::IniFormat);
    return s.value("6.0/plugins/vantorelsdk/" + key);
}

namespace {
// Searches from the end, so READY and other tokens printed before the result are passed over. Only
// the last line that begins with a brace is parsed; if that fails, the object is empty.
QJsonObject lastJson(const QString& out)
{
    const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->startsWith('{'))
            return QJsonDocument::fromJson(it->toUtf8()).object();
    }
    return {};
}
}  // namespace

// A child that cannot be started leaves the defaults, exitCode -1 with crashed false, so a test
// should look at the exit code too. One that overruns timeoutMs is killed and reported as crashed,
// with whatever output it had written.
ChildResult runChild(const Sandbox& box, const QString& name, const QStringList& args,
                     int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(box.environment());
    p.start(QCoreApplication::applicationFilePath(), QStringList{"--child", name} + args);
    ChildResult r;
    if (!p.waitForStarted(10000))
        return r;
    // The child sees end of input at once, so a scenario that calls waitForParent does not block
    // here.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.crashed = true;
    }
    r.crashed = r.crashed || p.exitStatus() != QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    r.json = lastJson(r.out);
    return r;
}

struct BackgroundChild::Impl {
    QProcess process;
    // Output read from the pipe but not yet consumed by waitFor or nextLine; json searches what
    // remains.
    QByteArray out;
};

BackgroundChild::BackgroundChild(const Sandbox& box, const QString& name, const QStringList& args)
    : d(new Impl)
{
    d->process.setProcessEnvironment(box.environment());
    d->process.setProcessChannelMode(
        QProcess::ForwardedErrorChannel);  // its complaints show in the test log
    d->process.start(QCoreApplication::applicationFilePath(), QStringList{"--child", name} + args);
    d->process.waitForStarted(10000);
}

// A child that is still running is killed, not asked to end; call finish first when its exit code
// or result matters.
BackgroundChild::~BackgroundChild()
{
    if (d->process.state() != QProcess::NotRunning)
        kill();
}

bool BackgroundChild::waitReady(int timeoutMs) { return waitFor("READY", timeoutMs); }

bool BackgroundChild::waitFor(const QString& token, int timeoutMs)
{
    const QByteArray line = token.toUtf8() + "\n";
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        d->out += d->process.readAllStandardOutput();
        const int at = d->out.indexOf(line);
        if (at >= 0 && (at == 0 || d->out[at - 1] == '\n')) {
            // Consumes everything up to and including the token's line, so earlier lines are lost
            // to nextLine. With "A\nREADY\nB\n" buffered, READY is found at 2, 2 + 6 bytes go, and
            // "B\n" stays.
            d->out.remove(0, at + line.size());
            return true;
        }
        if (d->process.state() == QProcess::NotRunning)
            return false;
        // Waits in short slices so that the deadline and the child's state are looked at again
        // even when no output comes.
        d->process.waitForReadyRead(50);
    }
    return false;
}

QString BackgroundChild::nextLine(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        d->out += d->process.readAllStandardOutput();
        const int end = d->out.indexOf('\n');
        if (end >= 0) {
            const QString line = QString::fromUtf8(d->out.left(end));
            d->out.remove(0, end + 1);
            return line;
        }
        if (d->process.state() == QProcess::NotRunning)
            return QString();
        d->process.waitForReadyRead(50);
    }
    return QString();
}

void BackgroundChild::send(const QString& line)
{
    d->process.write(line.toUtf8() + "\n");
    d->process.waitForBytesWritten(5000);
}

// Returns -1 both for a child killed after the timeout and for one that ended abnormally.
int BackgroundChild::finish(int timeoutMs)
{
    d->process.closeWriteChannel();
    if (!d->process.waitForFinished(timeoutMs)) {
        kill();
        return -1;
    }
    // Collects the output written since the last read, which is where the result object for json
    // usually is.
    d->out += d->process.readAllStandardOutput();
    return d->process.exitStatus() == QProcess::NormalExit ? d->process.exitCode() : -1;
}

QJsonObject BackgroundChild::json() const { return lastJson(QString::fromUtf8(d->out)); }

// Waits for the process to end, so the files and locks it held are normally released when this
// returns.
void BackgroundChild::kill()
{
    d->process.kill();
    d->process.waitForFinished(10000);
}

qint64 BackgroundChild::pid() const { return d->process.processId(); }

bool BackgroundChild::waitUntilOpen(const QString& file, int timeoutMs) const
{
    // The links under /proc show resolved paths, so the file's path is resolved as well. This
    // happens once, and a file that does not exist gives an empty path that matches nothing; it
    // must exist before the call.
    const QString target = QFileInfo(file).canonicalFilePath();
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid());
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System))
            if (!target.isEmpty() && QFileInfo(fds + '/' + fd).symLinkTarget() == target)
                return true;
        QThread::msleep(5);
    }
    return false;
}

ChildRegistrar::ChildRegistrar(const char* name, ChildFunction f)
{
    registry().insert(QString::fromLatin1(name), std::move(f));
}

// Returns the scenario's own code, or 99 for an unknown name. The result is printed after the
// scenario has returned, as compact JSON on one line, which is the form lastJson looks for.
int runChildMain(const QString& name, const QStringList& args)
{
    const auto it = registry().constFind(name);
    if (it == registry().constEnd()) {
        fprintf(stderr, "unknown child scenario %s\n", qPrintable(name));
        return 99;
    }
    QJsonObject result;
    const int rc = it.value()(args, result);
    if (!result.isEmpty())
        printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    fflush(stdout);
    return rc;
}

// A scenario must return zero or more, because the test main takes a negative result to mean that
// the tests should run.
int childMain(int argc, char** argv)
{
    if (argc < 3 || QByteArray(argv[1]) != "--child")
        return -1;
    QCoreApplication app(argc, argv);
    QStringList args;
    for (int i = 3; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return runChildMain(QString::fromLocal8Bit(argv[2]), args);
}

void signalReady()
{
    printf("READY\n");
    // Output to a pipe is buffered in blocks; without the flush the parent could wait for a token
    // that has not left this process.
    fflush(stdout);
}

void say(const QString& token)
{
    printf("%s\n", token.toUtf8().constData());
    fflush(stdout);
}

// Gives a null string at end of input. The buffer takes 4095 bytes, so a longer line arrives in
// pieces over several calls, and white space at both ends is removed.
QString nextLine()
{
    char buf[4096];
    if (!fgets(buf, sizeof buf, stdin))
        return QString();
    return QString::fromUtf8(buf).trimmed();
}

void waitForParent()
{
    char buf[64];
    // Discards what arrives until end of input, so lines the parent sends do not end the wait.
    while (fread(buf, 1, sizeof buf, stdin) > 0) {
    }
}

// The function name becomes the tag and the line number is dropped, so tests do not depend on
// where a log call stands.
void recordLog(const char* function, int, const QString& message)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_logs.append({QString::fromLatin1(function), message});
}

QList<LogLine> logLines()
{
    std::lock_guard<std::mutex> l(g_mutex);
    return g_logs;
}

void clearLog()
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_logs.clear();
}

// Counts exact matches of both tag and message, on a copy, so the mutex is not held while
// comparing.
int loggedCount(const QString& tag, const QString& message)
{
    int n = 0;
    for (const LogLine& line : logLines()) {
        if (line.tag == tag && line.message == message)
            ++n;
    }
    return n;
}

bool logged(const QString& tag, const QString& message) { return loggedCount(tag, message) > 0; }

void recordPost(const QString& event, const QMap<QString, QString>& fields, int sampleBase, int,
                int)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_posts.append({event, fields, sampleBase});
}

QList<PostedEvent> posted()
{
    std::lock_guard<std::mutex> l(g_mutex);
    return g_posts;
}

// The casts to void pointers drop the signatures, so the compiler cannot tell when recordLog or
// recordPost no longer fits the code that calls it.
QVariantMap recordingOptions(const QString& priorityDbName)
{
    QVariantMap o;
    o.insert("ccSdkLogFunc", QVariant::fromValue(reinterpret_cast<void*>(&recordLog)));
    o.insert("ccSdkPostFunc", QVariant::fromValue(reinterpret_cast<void*>(&recordPost)));
    if (!priorityDbName.isEmpty())
        o.insert("priorityDbName", priorityDbName);
    return o;
}

KCCHandler* startHandler()
{
    auto* h = static_cast<KCCHandler*>(createCCHandlerCallback());
    h->init(recordingOptions());
    return h;
}

void recordCompletion(bool ok, const QString& key, const QVariant& value,
                      const QVariantMap& userData)
{
    // The thread is kept as a number, so a test can compare it with another thread even after the
    // QThread object is gone.
    std::lock_guard<std::mutex> l(g_mutex);
    g_completions.append(
        {ok, key, value, userData, reinterpret_cast<quintptr>(QThread::currentThread())});
}

QList<Completion> completions()
{
    std::lock_guard<std::mutex> l(g_mutex);
    return g_completions;
}

void clearCompletions()
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_completions.clear();
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0. Handling events in between lets calls queued to this thread run; without that, a
// condition that depends on them would not come true.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// With transformArg 3, key "a" becomes "p3/a". The number is filled in before the key is appended,
// so a percent sign in the key stays as it is.
void PrefixService::toStorageKey(const QString& key, QString* out, int transformArg)
{
    *out = colliding.contains(key) ? QStringLiteral("same")
                                   : QStringLiteral("p%1/").arg(transformArg) + key;
}

void RefusingKXOR::toStoredForm(const QVariant& value, QVariant* out) const
{
    if (sleepMsPerItem > 0)
        QThread::msleep(static_cast<unsigned long>(sleepMsPerItem));
    if (spinMsPerItem > 0) {
        QElapsedTimer t;
        t.start();
        volatile unsigned spin = 0;
        while (t.elapsed() < spinMsPerItem)
            spin = spin + 1;
    }
    *out = value;
}

bool RefusingKXOR::fromStoredForm(const QVariant& stored, QVariant* out) const
{
    // Compares text forms, and an empty refused text turns refusal off. The output is set on
    // failure too, so a caller that ignores the false result is left with "unconverted".
    if (!refused.isEmpty() && stored.toString() == refused) {
        *out = QStringLiteral("unconverted");
        return false;
    }
    *out = stored;
    return true;
}

// The delay stays set on slow afterwards and slows later conversions as well until the caller
// resets it.
void startLongOverwrite(orx::kcc::IConfigHandler* h, RefusingKXOR& slow, bool spin,
                        orx::kcc::CompletionCallback callback)
{
    (spin ? slow.spinMsPerItem : slow.sleepMsPerItem) = 50;
    QList<orx::kcc::VantorelBatchData> items;
    for (int i = 0; i < 200; ++i)
        items.append({QStringLiteral("o%1").arg(i), i, 1});
    orx::kcc::BatchOptions b;
    b.subDbName = QStringLiteral("long");
    b.callback = callback;
    h->overwrite(items, b);
    QThread::msleep(200);  // the worker is inside the request now
}

namespace {
// A read-only view of a database folder for one lookup. txn stays null when a step fails, so
// callers test only that, and the destructor still closes an environment that was created.
struct RawEnv {
    MDBX_env* env = nullptr;
    MDBX_txn* txn = nullptr;
    explicit RawEnv(const QString& folder)
    {
        if (mdbx_env_create(&env) != MDBX_SUCCESS)
            return;
        // The limit on named tables has to be set before the environment is opened.
        mdbx_env_set_option(env, MDBX_opt_max_db, 256);
        const QByteArray f = QFile::encodeName(folder);
        // MDBX_ACCEDE accepts the mode in which another process already has the database open,
        // where differing flags could otherwise make the open fail.
        if (mdbx_env_open(env, f.constData(), MDBX_ACCEDE | MDBX_RDONLY, 0640) != MDBX_SUCCESS ||
            mdbx_txn_begin(env, nullptr, MDBX_TXN_RDONLY, &txn) != MDBX_SUCCESS)
            txn = nullptr;
    }
    ~RawEnv()
    {
        // The transaction must end before its environment is closed.
        if (txn)
            mdbx_txn_abort(txn);
        if (env)
            mdbx_env_close(env);
    }
};
}  // namespace

// An empty result covers an unreadable folder, an absent table and an absent key alike; a caller
// cannot tell them apart. A key stored with no bytes gives an empty array instead.
std::optional<QByteArray> rawRead(const QString& folder, const QString& table, const QString& key)
{
    RawEnv raw(folder);
    if (!raw.txn)
        return {};
    MDBX_dbi dbi;
    const QByteArray t = table.toUtf8();
    if (mdbx_dbi_open(raw.txn, t.constData(), MDBX_DB_ACCEDE, &dbi) != MDBX_SUCCESS)
        return {};
    const QByteArray k = key.toUtf8();
    MDBX_val kv{const_cast<char*>(k.constData()), static_cast<size_t>(k.size())};
    MDBX_val dv{nullptr, 0};
    if (mdbx_get(raw.txn, dbi, &kv, &dv) != MDBX_SUCCESS)
        return {};
    // The value points into the database's memory map and is valid only during the transaction, so
    // it is copied before raw goes out of scope.
    return QByteArray(static_cast<const char*>(dv.iov_base), static_cast<int>(dv.iov_len));
}

QMap<QString, QString> rawDump(const QString& folder, const QString& table)
{
    QMap<QString, QString> out;
    RawEnv raw(folder);
    if (!raw.txn)
        return out;
    MDBX_dbi dbi;
    const QByteArray t = table.toUtf8();
    // An empty table name opens the main database, where libmdbx keeps the names of the named
    // tables as keys.
    if (mdbx_dbi_open(raw.txn, t.isEmpty() ? nullptr : t.constData(), MDBX_DB_ACCEDE, &dbi) !=
        MDBX_SUCCESS)
        return out;
    MDBX_cursor* c = nullptr;
    if (mdbx_cursor_open(raw.txn, dbi, &c) != MDBX_SUCCESS)
        return out;
    MDBX_val k, v;
    // Any result other than success ends the walk, whether it is the end of the table or an error,
    // so a read error gives a shorter map and no sign of it.
    for (int rc = mdbx_cursor_get(c, &k, &v, MDBX_FIRST); rc == MDBX_SUCCESS;
         rc = mdbx_cursor_get(c, &k, &v, MDBX_NEXT)) {
        out.insert(QString::fromUtf8(static_cast<const char*>(k.iov_base), int(k.iov_len)),
                   QString::fromUtf8(static_cast<const char*>(v.iov_base), int(v.iov_len)));
    }
    mdbx_cursor_close(c);
    return out;
}

// A failed ASSERT_TRUE returns from this function only; the calling test goes on unless it checks
// for a fatal failure itself.
void makeDb(const QString& folder, const QString& marker, int fill)
{
    KMdDb db;
    ASSERT_TRUE(db.openDb(folder)) << qPrintable(folder);
    ASSERT_TRUE(db.setValue(QLatin1String(kccnames::kDefaultSubDb), "marker", marker, true));
    // Record 27 gets key "k00027" and 150 times the letter "b", since 27 % 26 is 1. The zero
    // padding keeps key order equal to number order up to 99999.
    for (int i = 0; i < fill; ++i)
        db.setValue("fill", QStringLiteral("k%1").arg(i, 5, 10, QChar('0')),
                    QString(150, QChar('a' + i % 26)), false);
    db.closeDb();
}

QString markerOf(const QString& folder)
{
    return QString::fromUtf8(
        rawRead(folder, QLatin1String(kccnames::kDefaultSubDb), "marker").value_or("<none>"));
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    f.write(bytes);
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

namespace {
// Atomic because conversions can run on another thread than the one that sets it. The gate is not
// owned: call setGate(nullptr) before destroying it.
std::atomic<Gate*> g_gate{nullptr};

// Stops before the text is returned, so the code that asked for the conversion is held in the
// middle of its work. With no gate set it returns at once.
QString gatedText(const Gated& g)
{
    if (Gate* gate = g_gate.load())
        gate->pass();
    return g.text;
}
}  // namespace

// Until this is called, the stored id belongs to no thread and pass lets every thread through.
void Gate::arm(std::thread::id t)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_armedFor = t;
}

// Has no time limit: it blocks for good if the armed thread never converts a gated value.
void Gate::waitReached()
{
    std::unique_lock<std::mutex> l(m_mutex);
    m_cv.wait(l, [&] { return m_reached; });
}

// The flag stays set, so a release that comes before the thread arrives lets it straight through.
void Gate::release()
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_released = true;
    m_cv.notify_all();
}

// Holds the armed thread once. m_reached is not reset, so that thread's later conversions pass
// freely, and another hold needs a new Gate.
void Gate::pass()
{
    std::unique_lock<std::mutex> l(m_mutex);
    if (m_armedFor != std::this_thread::get_id() || m_reached)
        return;
    m_reached = true;
    m_cv.notify_all();
    // Waiting gives up the mutex, without which waitReached and release could not go on.
    m_cv.wait(l, [&] { return m_released; });
}

bool registerGatedText()
{
    // The static makes the registration run once per process; Qt refuses a second converter for
    // the same pair of types.
    static const bool registered = QMetaType::registerConverter<Gated, QString>(&gatedText);
    return registered;
}

void setGate(Gate* gate) { g_gate.store(gate); }

ino_t inodeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

KCC_CHILD(holdwrite)
{
    KMdEnv env;
    if (!env.openEnvW(QFile::encodeName(args.value(0)).constData()))
        return 2;
    // Declared after env, so the transaction object is destroyed before the environment it belongs
    // to.
    std::unique_ptr<KMdReadWriteTxn> w(env.newReadWriteTxn());
    if (!w->isOpen() || !w->openTable("held", MDBX_CREATE))
        return 3;
    // Sent only once the write transaction is open and its table exists, so a parent that has seen
    // READY knows the lock is held. Exit codes 2 and 3 tell a failed open from a failed
    // transaction.
    signalReady();
    waitForParent();
    return 0;
}

QJsonArray logsJson(const QString& tagPrefix)
{
    QJsonArray a;
    for (const LogLine& l : logLines())
        if (tagPrefix.isEmpty() || l.tag.startsWith(tagPrefix))
            a.append(l.tag + "|" + l.message);
    return a;
}

// A value that is not an array gives an empty list, and an element that is not a string becomes an
// empty string.
QStringList strings(const QJsonValue& v)
{
    QStringList out;
    for (const auto& x : v.toArray())
        out << x.toString();
    return out;
}

QJsonObject reportJson(const QMap<QString, QString>& fields)
{
    QJsonObject o;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

namespace {
Sandbox*& processSandboxSlot()
{
    static Sandbox* box = nullptr;
    return box;
}
}  // namespace

void setProcessSandbox(Sandbox* box) { processSandboxSlot() = box; }

// Call setProcessSandbox first, with a box that outlives its users: the pointer is not owned and
// is dereferenced without a check.
const Sandbox& processSandbox() { return *processSandboxSlot(); }

// The first source that applies decides: the marker's outcome, then the folder's, then
// probeResult, and last a real probe write of the current time. A null database still counts as a
// probe and gives Failed.
KCCOutcome FakeRecoveryHost::probeDb(KDataBase* db)
{
    ++probes;
    if (!db)
        return KCCOutcome::Failed;
    KCCOutcome outcome = KCCOutcome::Ok;
    QVariant marker;
    // The marker is read only when marker outcomes were given, so other tests cause no extra read;
    // the lookup comes last because it needs the value just read.
    const bool marked = !outcomeForMarker.isEmpty() &&
                        db->getValue(QLatin1String(kccnames::kDefaultSubDb), "marker", marker) &&
                        outcomeForMarker.contains(marker.toString());
    const auto forced = outcomeFor.constFind(db->dbPath());
    if (marked)
        outcome = outcomeForMarker.value(marker.toString());
    else if (forced != outcomeFor.constEnd())
        outcome = forced.value();
    else if (probeResult)
        outcome = *probeResult ? KCCOutcome::Ok : KCCOutcome::Failed;
    else
        outcome = kccoutcome::ofCode(db->probeWrite(QLatin1String(kccnames::kDefaultSubDb),
                                                    QLatin1String(kccnames::kProbeKey),
                                                    QDateTime::currentSecsSinceEpoch()));
    // Passes on forced outcomes as well as real ones, so anything but Ok marks the database as not
    // writable.
    db->setWritable(outcome == KCCOutcome::Ok);
    return outcome;
}

bool FakeRecoveryHost::isDbWriteOk(KDataBase* db)
{
    // Called for its effects, the count and the writable flag; its outcome is dropped and the
    // answer comes from isValid.
    probeDb(db);
    return db && db->isValid();
}

// A set backupFailsAfter wins over backupSource: it writes that many filler bytes to fd and
// reports failure, leaving a partial copy for the caller to deal with. With neither set the backup
// fails and writes nothing.
bool FakeRecoveryHost::backupDbInto(int fd, const QString& targetFile)
{
    if (backupFailsAfter) {
        const QByteArray part(*backupFailsAfter, '\x33');
        [[maybe_unused]] const ssize_t written = ::write(fd, part.constData(), size_t(part.size()));
        return false;
    }
    return backupSource && backupSource->backupDbInto(fd, targetFile);
}

void FakeRecoveryHost::setReportField(kccreport::Field field, const QString& value)
{
    fields.insert(QLatin1String(kccreport::name(field)), value);
}

QString binDir() { return QStringLiteral(KCC_TOOLS_DIR); }
QString pluginPath() { return QStringLiteral(KCC_PLUGIN_PATH); }

// The quiet run decides the result; the verbose one runs only after a failure, and only when the
// caller wants the output.
bool mdbxCheck(const QString& folder, QString* output)
{
    QProcess p;
    p.start(binDir() + "/mdbx_chk", {"-q", folder});
    // A tool that does not start or needs more than 60 s counts as a failed check and leaves
    // output untouched.
    if (!p.waitForFinished(60000))
        return false;
    const bool ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (output) {
        *output = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        if (!ok) {  // the details of what is wrong
            QProcess v;
            v.start(binDir() + "/mdbx_chk", {"-v", folder});
            v.waitForFinished(60000);
            *output += QString::fromUtf8(v.readAllStandardOutput() + v.readAllStandardError());
        }
    }
    return ok;
}

}  // namespace kcctest
