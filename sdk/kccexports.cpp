// The plug-in's only exported symbols.
#include "sdk/kcchandler.h"
#include "sdk/kccperf.h"

#include <new>

extern "C" __attribute__((visibility("default"))) orx::kcc::IConfigHandler*
createCCHandlerCallback()
{
    perfEnvInit();
    if (KCCHandler* existing = KCCHandler::instance())
        return existing;
    perfMarker("createCCHandlerCallback", __LINE__);
    KCCHandler* handler = new (std::nothrow) KCCHandler;
    KCCHandler::setInstance(handler);
    return handler;
}

extern "C" __attribute__((visibility("default"))) void deleteCCHandlerCallback()
{
    if (KCCHandler* handler = KCCHandler::instance()) {
        perfMarker("deleteCCHandlerCallback", __LINE__);
        // Nothing below the handler reaches back through instance(), so the
        // pointer is cleared first: no one can find a half-destroyed handler.
        KCCHandler::setInstance(nullptr);
        if (handler->offInitThread())
            handler->deleteFromOtherThread();
        else if (handler->inCallback())
            handler->deleteFromCallback();
        else
            delete handler;
    }
    perfEnvTerm();
}
