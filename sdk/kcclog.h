// The diagnostics hooks: log lines and telemetry events go to functions the
// host passes in its init options; the library writes nothing itself.
// Any thread may log; the host functions must accept calls from any thread.
#pragma once

#include <QMap>
#include <QString>
#include <atomic>
#include <string>

using LogFunction = void (*)(const char* function, int line, const QString& message);
using PostFunction = void (*)(const QString& event, const QMap<QString, QString>& fields,
                              int sampleBase, int, int);

// The SDK setting "vtlkitlog", read once per process.
bool isLogEnabled();
// With the switch on and no function installed yet, installs `f` (null too).
void installLogFunction(void* f);
// With the switch on, uninstalls the log function if it is `f` (a later
// handler's stays).
void clearLogFunction(void* f);
namespace kcclogdetail {
extern std::atomic<LogFunction> logFunction;
}
// True when a log function is installed, i.e. a line would be delivered.
// Inline: every value operation asks before it builds a line.
inline bool kccLogActive()
{
    return kcclogdetail::logFunction.load(std::memory_order_acquire) != nullptr;
}

void kccLog(const char* function, int line, const QString& message);
void kccLog(const char* function, int line, const std::string& message);
// Delivered whenever a function is installed, whatever the switch says.
void kccLogAlways(const char* function, int line, const QString& message);
// Where kccPost finds the host's post function: `lookup(context, out)`
// fills `out` with the init option "ccSdkPostFunc" and returns whether it
// exists. The handler registers it while it has its options (null clears).
using PostFunctionLookup = bool (*)(void* context, class QVariant& out);
void setPostFunctionLookup(PostFunctionLookup lookup, void* context);
// Clears the registration if `context` made it (a later handler's stays).
void clearPostFunctionLookup(void* context);
// Forwards to the host's post function, looked up once through the
// registered lookup and kept for the life of the process.
void kccPost(const QString& event, const QMap<QString, QString>& fields, int sampleBase, int a,
             int b);

// Turns a variant holding a host function pointer into void*: directly for
// QMetaType::VoidStar, else by conversion; null when that fails.
void* variantToPointer(const class QVariant& v);

namespace kcclogtext {
inline QString text(const QString& s) { return s; }
inline QString text(int v) { return QString::number(v); }
inline QString text(uint v) { return QString::number(v); }
inline QString text(long v) { return QString::number(v); }
inline QString text(qint64 v) { return QString::number(v); }
inline QString text(quint64 v) { return QString::number(v); }
// A boolean is written as 0 or 1.
inline QString text(bool v) { return QString::number(v ? 1 : 0); }
}  // namespace kcclogtext

// A log message: the fixed `pattern` with %1, %2, ... filled in one pass
// (numbers in base 10). Text substituted for one placeholder is never
// scanned again, so user data holding "%1" stays as it is.
template <typename... Args>
QString kccMessage(const char* pattern, const Args&... args)
{
    return QString::fromLatin1(pattern).arg(kcclogtext::text(args)...);
}

// Build the message only when it will be delivered: no log function is ever
// installed while the switch is off, so the host sees exactly the same lines.
#define KCC_LOG(tag, message)                   \
    do {                                        \
        if (kccLogActive())                     \
            kccLog((tag), __LINE__, (message)); \
    } while (0)

#define KCC_LOG_ALWAYS(tag, message)                  \
    do {                                              \
        if (kccLogActive())                           \
            kccLogAlways((tag), __LINE__, (message)); \
    } while (0)
