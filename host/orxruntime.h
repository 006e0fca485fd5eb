// The rest of the host runtime a plug-in may call: the second value
// converter, folder locations, the application name, the product mode and
// the performance log.
#pragma once

#include <QString>
#include <QVariant>
#include <string>

namespace orx {

class KXOR {
public:
    virtual ~KXOR() = default;
    virtual void toStoredForm(const QVariant& value, QVariant* out) const = 0;
    virtual bool fromStoredForm(const QVariant& stored, QVariant* out) const = 0;
};

// The installed converter; null skips the conversion.
const KXOR* KXORInstance();

const QString& appName();

namespace dirs {
QString tarselHome();
QString officeHome();
// Path of `name` under the frameworks folder; "" gives the folder itself.
QString frameworks(const QString& name, void* reserved);
}  // namespace dirs

namespace product {
bool isQuenorShelllessMode(bool reserved);
}

}  // namespace orx

namespace PerfProxy {
extern volatile bool g_perfToolEnabled;
void PerfEnvInitImpl(const std::wstring& frameworksDir);
void PerfEnvTermImpl();
void PerfLogBegin2(unsigned short category, const char* name, const char* text, unsigned short* id1,
                   unsigned short* id2);
void PerfLogEnd(unsigned short category, unsigned short id1, unsigned short id2);
}  // namespace PerfProxy
