/*
 * Gates each call into the perf tool behind one existence check, cached for the process. The
 * result also goes into toolState, so the inline perfMarker skips the call once the tool is known
 * absent.
 */
#include "kccperf.h"

#include "host/orxruntime.h"

#include <QFile>

namespace kccperf {
std::atomic<int> toolState{0};
}

bool isPerfToolAvailable()
{
    static const bool available = [] {
        const QString path = orx::dirs::frameworks(QStringLiteral("perftool"), nullptr);
        const bool present = !path.isEmpty() && QFile::exists(path);
        // Relaxed order is enough: a thread still reading 0 calls marker, which asks
        // isPerfToolAvailable again.
        kccperf::toolState.store(present ? 2 : 1, std::memory_order_relaxed);
        return present;
    }();
    return available;
}

void perfEnvInit()
{
    if (isPerfToolAvailable())
        PerfProxy::PerfEnvInitImpl(orx::dirs::frameworks(QString(), nullptr).toStdWString());
}

void perfEnvTerm()
{
    if (isPerfToolAvailable())
        PerfProxy::PerfEnvTermImpl();
}

void kccperf::marker(const char* name)
{
    if (!isPerfToolAvailable())
        return;
    unsigned short category = 0;
    unsigned short id1 = 0;
    unsigned short id2 = 0;
    if (PerfProxy::g_perfToolEnabled) {
        category = 1;
        PerfProxy::PerfLogBegin2(1, name, "", &id1, &id2);
    }
    if (PerfProxy::g_perfToolEnabled)
        PerfProxy::PerfLogEnd(category, id1, id2);
}
