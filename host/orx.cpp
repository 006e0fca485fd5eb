// A simple but real host runtime: identity conversions, folders taken from
// the environment (ORX_*), per-user defaults under $XDG_DATA_HOME, and a
// performance log that only counts what it receives.
#include "orxtesting.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <atomic>
#include <cstdlib>

namespace {

// Copies each input to its output unchanged, so stored and live forms are equal; a null output
// pointer is skipped and the transform argument has no effect.
class IdentityService final : public orx::kcc::IConfigService {
public:
    QString serviceName() const override { return QStringLiteral("identity"); }
    void toStorageKey(const QString& key, QString* out, int) override
    {
        if (out)
            *out = key;
    }
    int serviceVersion() const override { return 1; }
    void toStoredValue(const QVariant& value, QVariant* out, int) override
    {
        if (out)
            *out = value;
    }
    void fromStoredValue(const QVariant& stored, QVariant* out, int) override
    {
        if (out)
            *out = stored;
    }
};

class IdentityKXOR final : public orx::KXOR {
public:
    void toStoredForm(const QVariant& value, QVariant* out) const override
    {
        if (out)
            *out = value;
    }
    bool fromStoredForm(const QVariant& stored, QVariant* out) const override
    {
        if (out)
            *out = stored;
        // Reports success even when out is null and nothing was copied.
        return true;
    }
};

IdentityService g_identityService;
IdentityKXOR g_identityKXOR;
// The pointers start at the built-in converters and own nothing: an object installed in their
// place must outlive every caller that may still hold it.
std::atomic<orx::kcc::IConfigService*> g_service{&g_identityService};
std::atomic<const orx::KXOR*> g_kxor{&g_identityKXOR};

std::atomic<int> g_frameworksLookups{0};
std::atomic<int> g_envInit{0};
std::atomic<int> g_envTerm{0};
std::atomic<int> g_logBegin{0};
std::atomic<int> g_logEnd{0};

// An unset and an empty variable both give an empty string, which callers take as the cue for
// their default. cleanPath drops a trailing slash, so "/srv/data/" becomes "/srv/data" and a
// suffix can be appended directly.
QString envPath(const char* name)
{
    const QByteArray v = qgetenv(name);
    return v.isEmpty() ? QString() : QDir::cleanPath(QFile::decodeName(v));
}

// $XDG_DATA_HOME/Tarsel, default ~/.local/share/Tarsel.
QString dataBase()
{
    QString base = envPath("XDG_DATA_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/Tarsel");
}

}  // namespace

namespace orx {
namespace kcc {
// The acquire load pairs with the release store in setService, so a thread that sees a new pointer
// also sees the object behind it fully built.
IConfigService* service() { return g_service.load(std::memory_order_acquire); }
}  // namespace kcc

const KXOR* KXORInstance() { return g_kxor.load(std::memory_order_acquire); }

const QString& appName()
{
    // Read once, on the first call, with thread-safe initialisation; later changes of the variable
    // go unseen, unlike the folder lookups below, which read the environment each time.
    static const QString name = [] {
        const QByteArray v = qgetenv("ORX_APP_NAME");
        return v.isEmpty() ? QStringLiteral("quireoffice") : QString::fromLocal8Bit(v);
    }();
    return name;
}

namespace dirs {
QString tarselHome()
{
    const QString p = envPath("ORX_TARSEL_HOME");
    return p.isEmpty() ? dataBase() : p;
}

QString officeHome()
{
    const QString p = envPath("ORX_OFFICE_HOME");
    // The default hangs off the data base folder, not tarselHome(), so setting ORX_TARSEL_HOME
    // alone does not move the office home.
    return p.isEmpty() ? dataBase() + QStringLiteral("/Office") : p;
}

QString frameworks(const QString& name, void*)
{
    // Asking for the folder itself, with an empty name, is not counted.
    if (!name.isEmpty())
        g_frameworksLookups.fetch_add(1, std::memory_order_relaxed);
    QString dir = envPath("ORX_FRAMEWORKS_DIR");
    if (dir.isEmpty())
        dir = dataBase() + QStringLiteral("/frameworks");
    return name.isEmpty() ? dir : dir + QLatin1Char('/') + name;
}
}  // namespace dirs

namespace product {
bool isQuenorShelllessMode(bool)
{
    const QByteArray v = qgetenv("ORX_SHELLLESS").toLower();
    return v == "1" || v == "true" || v == "yes";
}
}  // namespace product

namespace testing {
void setService(kcc::IConfigService* s) { g_service.store(s, std::memory_order_release); }
kcc::IConfigService* identityService() { return &g_identityService; }
void setKXOR(const KXOR* x) { g_kxor.store(x, std::memory_order_release); }
const KXOR* identityKXOR() { return &g_identityKXOR; }

Counts counts()
{
    // Each counter is loaded on its own, so calls running meanwhile can leave the totals out of
    // step with one another.
    Counts c;
    c.frameworksLookups = g_frameworksLookups.load();
    c.envInit = g_envInit.load();
    c.envTerm = g_envTerm.load();
    c.logBegin = g_logBegin.load();
    c.logEnd = g_logEnd.load();
    return c;
}

void resetCounts()
{
    g_frameworksLookups = 0;
    g_envInit = 0;
    g_envTerm = 0;
    g_logBegin = 0;
    g_logEnd = 0;
}
}  // namespace testing
}  // namespace orx

namespace PerfProxy {
volatile bool g_perfToolEnabled = true;

void PerfEnvInitImpl(const std::wstring&) { g_envInit.fetch_add(1); }
void PerfEnvTermImpl() { g_envTerm.fetch_add(1); }

void PerfLogBegin2(unsigned short, const char*, const char*, unsigned short* id1,
                   unsigned short* id2)
{
    // fetch_add returns the old count, so the first call gets 1. The number is split into 16-bit
    // halves: 65538 gives id1 = 2 and id2 = 1.
    const int n = g_logBegin.fetch_add(1) + 1;
    if (id1)
        *id1 = static_cast<unsigned short>(n);
    if (id2)
        *id2 = static_cast<unsigned short>(n >> 16);
}

// The ids are ignored, so an end is counted whether or not it matches a begin.
void PerfLogEnd(unsigned short, unsigned short, unsigned short) { g_logEnd.fetch_add(1); }
}  // namespace PerfProxy
