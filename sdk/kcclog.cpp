#include "kcclog.h"

#include "env/kccenv.h"
#include "sdk/kcchandler.h"

#include <QVariant>
#include <atomic>

namespace {
// Written by the handler's init, uninit and destructor; read by every thread.
std::atomic<LogFunction> g_logFunction{nullptr};
// Looked up lazily; two threads may both look and store the same value.
std::atomic<PostFunction> g_postFunction{nullptr};
}  // namespace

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
    static const bool enabled = KCCEnv::readSetting(QStringLiteral("vtlkitlog"), false).toBool();
    return enabled;
}

void installLogFunction(void* f)
{
    if (!isLogEnabled())
        return;
    // The first function offered wins until clearLogFunction.
    LogFunction expected = nullptr;
    g_logFunction.compare_exchange_strong(expected, reinterpret_cast<LogFunction>(f));
}

void clearLogFunction()
{
    if (isLogEnabled())
        g_logFunction.store(nullptr);
}

bool kccLogActive() { return g_logFunction.load(std::memory_order_acquire) != nullptr; }

void kccLog(const char* function, int line, const QString& message)
{
    if (!isLogEnabled())
        return;
    if (const LogFunction f = g_logFunction.load(std::memory_order_acquire))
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
    if (const LogFunction f = g_logFunction.load(std::memory_order_acquire))
        f(function, line, message);
}

void kccPost(const QString& event, const QMap<QString, QString>& fields, int sampleBase, int a,
             int b)
{
    PostFunction post = g_postFunction.load(std::memory_order_acquire);
    if (!post) {
        KCCHandler* handler = KCCHandler::instance();
        if (handler && handler->env()) {
            QVariant v;
            if (handler->env()->option(QStringLiteral("ccSdkPostFunc"), v) && v.isValid()) {
                post = reinterpret_cast<PostFunction>(variantToPointer(v));
                g_postFunction.store(post, std::memory_order_release);
            }
        }
    }
    if (post)
        post(event, fields, sampleBase, a, b);
}
