/*
 * Loads the plug-in, creates its handler and collects what it sends back. The functions handed to
 * the plug-in carry no pointer to a KccHost, so completions, report and verbosity are kept in
 * file-wide variables that KccHost objects share. The order is load(), start(), requests through
 * handler(), then stop(); start() calls the entry point that load() resolved.
 */
#include "kcchost.h"

#include "sdk/kccreportfields.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <cstdio>
#include "platform/kcclock.h"

namespace {
// Guards what the host functions record; they run on the plug-in's threads.
KccMutex g_mutex;
// In order of arrival; grows until clearCompletions().
QList<KccHost::Completion> g_completions;
QMap<QString, QString> g_report;
bool g_reportPosted = false;
bool g_verbose = false;

void onLog(const char* function, int, const QString& message)
{
    if (g_verbose)
        fprintf(stderr, "[%s] %s\n", function, qPrintable(message));
}

// Events other than the report are ignored, and a later report replaces an earlier one.
void onPost(const QString& event, const QMap<QString, QString>& fields, int, int, int)
{
    if (event != QLatin1String(kccreport::kEvent))
        return;
    KccMutexLocker l(&g_mutex);
    g_report = fields;
    g_reportPosted = true;
}

void onCompletion(bool ok, const QString& key, const QVariant& value, const QVariantMap&)
{
    KccMutexLocker l(&g_mutex);
    g_completions.append({true, ok, key, value});
}
}  // namespace

// A command that returns early still closes the plug-in's database this way.
KccHost::~KccHost() { stop(); }

bool KccHost::load(const QString& explicitPath, QString* error)
{
    QStringList candidates;
    // An explicit path is the only candidate: if it does not exist, the usual places are not
    // tried.
    if (!explicitPath.isEmpty()) {
        candidates << explicitPath;
    } else {
        const QString dir = QCoreApplication::applicationDirPath();
        candidates << dir + "/libkccsdk.so" << dir + "/../lib/libkccsdk.so"
                   << dir + "/../" KCC_INSTALL_LIBDIR "/libkccsdk.so";
    }
    QString path;
    for (const QString& c : candidates) {
        if (QFileInfo::exists(c)) {
            path = QFileInfo(c).canonicalFilePath();
            break;
        }
    }
    if (path.isEmpty()) {
        *error = QStringLiteral("plug-in not found (looked for %1); pass --plugin PATH")
                     .arg(candidates.join(", "));
        return false;
    }
    m_library.setFileName(path);
    if (!m_library.load()) {
        *error =
            QStringLiteral("cannot load the plug-in %1: %2").arg(path, m_library.errorString());
        return false;
    }
    m_create = reinterpret_cast<orx::kcc::IConfigHandler* (*)()>(
        m_library.resolve("createCCHandlerCallback"));
    m_delete = reinterpret_cast<void (*)()>(m_library.resolve("deleteCCHandlerCallback"));
    if (!m_create || !m_delete) {
        *error =
            QStringLiteral("%1 is not a configuration plug-in (entry points missing)").arg(path);
        return false;
    }
    return true;
}

bool KccHost::start(bool verbose)
{
    g_verbose = verbose;
    m_handler = m_create();
    if (!m_handler)
        return false;
    // The pointers travel as void*, so the compiler cannot check that these signatures match what
    // the plug-in calls.
    QVariantMap options;
    options.insert("ccSdkLogFunc", QVariant::fromValue(reinterpret_cast<void*>(&onLog)));
    options.insert("ccSdkPostFunc", QVariant::fromValue(reinterpret_cast<void*>(&onPost)));
    // When init fails the handler stays set, so stop() still runs uninit and the delete function.
    return m_handler->init(options);
}

// Empty before start() and after stop(), so ask for it while the plug-in runs.
QString KccHost::dbFolder() const
{
    return m_handler ? m_handler->dbPath(orx::kcc::ValueOptions()) : QString();
}

// Clearing the pointer makes a second call, such as the destructor's, do nothing.
void KccHost::stop()
{
    if (m_handler) {
        m_handler->uninit();
        m_delete();
        m_handler = nullptr;
    }
}

// `count` is the total recorded since the last clear, not the number arriving during this call.
bool KccHost::waitForCompletions(int count, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        {
            // Held for the check only, since onCompletion() needs the same mutex to add its
            // result.
            KccMutexLocker l(&g_mutex);
            if (g_completions.size() >= count)
                return true;
        }
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Keeps the loop from spinning when no events are pending.
        QThread::msleep(1);
    }
}

QList<KccHost::Completion> KccHost::completions() const
{
    KccMutexLocker l(&g_mutex);
    return g_completions;
}

void KccHost::clearCompletions()
{
    KccMutexLocker l(&g_mutex);
    g_completions.clear();
}

orx::kcc::CompletionCallback KccHost::callback() { return &onCompletion; }

QMap<QString, QString> KccHost::report() const
{
    KccMutexLocker l(&g_mutex);
    return g_report;
}

bool KccHost::reportPosted() const
{
    KccMutexLocker l(&g_mutex);
    return g_reportPosted;
}
