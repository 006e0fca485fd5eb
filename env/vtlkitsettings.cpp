#include "vtlkitsettings.h"

#include "env/kccsettingkeys.h"

VtlkitSettings::VtlkitSettings(QSettings::Scope scope)
    : QSettings(QSettings::NativeFormat, scope, QStringLiteral("Tarsel"), QStringLiteral("Office"),
                nullptr)
{
    beginGroup(QStringLiteral("6.0"));
    beginGroup(QStringLiteral("plugins"));
    beginGroup(QStringLiteral("vantorelsdk"));
}

VtlkitSettings::~VtlkitSettings() = default;
