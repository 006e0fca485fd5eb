#include "kcclog.h"

#include "env/kccsettingkeys.h"
#include "env/vtlkitsettings.h"
#include "platform/kcclock.h"

#include <QVariant>
#include <atomic>

// Written by the handler's init, uninit and destructor; read by every thread.
std::atomic<LogFunction> kcclogdetail::logFunction{nullptr};

namespace {
// Looked up lazily; two threads may both look and store the same value.
std::atomic<PostFunction> g_postFunction{nullptr};

// Where the post function is looked up: registered by the handler while it
// has its init options. A leaf lock; the lookup runs under it, so the
// handler's unregistering waits for a lookup in progress.
KccMutex g_postLookupMutex;
PostFunctionLookup g_postLookup KCC_GUARDED_BY(g_postLookupMutex) = nullptr;
void* g_postLookupContext KCC_GUARDED_BY(g_postLookupMutex) = nullptr;
}  // namespace

void setPostFunctionLookup(PostFunctionLookup lookup, void* context)
{
    KccMutexLocker locker(&g_postLookupMutex);
    g_postLookup = lookup;
    g_postLookupContext = context;
}

void clearPostFunctionLookup(void* context)
{
    KccMutexLocker locker(&g_postLookupMutex);
    if (g_postLookupContext != context)
        return;
    g_postLookup = nullptr;
    g_postLookupContext = nullptr;
}

void* variantToPointer(const QVariant& v)
{
    if (!v.isValid())
        return nullptr;
    if (v.userType() == QMetaType::VoidStar)
        return v.value<void*>();
    QVariant copy(v);
    if (!copy.convert(QMetaType::VoidStar))
        return nullptr;
    return copy.value<void*>();
}

bool isLogEnabled()
{
    static const bool enabled = [] {
        VtlkitSettings settings(QSettings::UserScope);
        return settings.value(QLatin1String(kccsettings::kLogSwitch), false).toBool();
    }();
    return enabled;
}

void installLogFunction(void* f)
{
    if (!isLogEnabled())
        return;
    // The first function offered wins until clearLogFunction.
    LogFunction expected = nullptr;
    kcclogdetail::logFunction.compare_exchange_strong(expected, reinterpret_cast<LogFunction>(f));
}

void clearLogFunction(void* f)
{
    if (!isLogEnabled())
        return;
    LogFunction expected = reinterpret_cast<LogFunction>(f);
    kcclogdetail::logFunction.compare_exchange_strong(expected, nullptr);
}

void kccLog(const char* function, int line, const QString& message)
{
    if (!isLogEnabled())
        return;
    if (const LogFunction f = kcclogdetail::logFunction.load(std::memory_order_acquire))
        f(function, line, message);
}

void kccLog(const char* function, int line, const std::string& message)
{
    if (!kccLogActive())
        return;
    kccLog(function, line, QString::fromStdString(message));
}

void kccLogAlways(const char* function, int line, const QString& message)
{
    if (const LogFunction f = kcclogdetail::logFunction.load(std::memory_order_acquire))
        f(function, line, message);
}

void kccPost(const QString& event, const QMap<QString, QString>& fields, int sampleBase, int a,
             int b)
{
    PostFunction post = g_postFunction.load(std::memory_order_acquire);
    if (!post) {
        KccMutexLocker locker(&g_postLookupMutex);
        QVariant v;
        if (g_postLookup && g_postLookup(g_postLookupContext, v) && v.isValid()) {
            post = reinterpret_cast<PostFunction>(variantToPointer(v));
            g_postFunction.store(post, std::memory_order_release);
        }
    }
    if (post)
        post(event, fields, sampleBase, a, b);
}
