#include "kccperf.h"

#include "host/orxruntime.h"

#include <QFile>

bool isPerfToolAvailable()
{
    static const bool available = [] {
        const QString path = orx::dirs::frameworks(QStringLiteral("perftool"), nullptr);
        return !path.isEmpty() && QFile::exists(path);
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

void perfMarker(const char* name, int)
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
