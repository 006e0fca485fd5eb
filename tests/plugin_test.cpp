// The plug-in as a host loads it: QLibrary, the two entry points, the
// handler's lifecycle and values that outlive the process.
#include "host/orxkcc.h"
#include "kcctestsupport.h"

#include <gtest/gtest.h>
#include <QLibrary>
#include <QProcess>

using namespace kcctest;

namespace {

// Call load() first and check its result: create and destroy are null until it has resolved them.
// QLibrary's destructor does not unload the library, so its code stays mapped after a Plugin goes
// out of scope.
struct Plugin {
    QLibrary lib{pluginPath()};
    orx::kcc::IConfigHandler* (*create)() = nullptr;
    void (*destroy)() = nullptr;
    bool load()
    {
        if (!lib.load())
            return false;
        // resolve() finds a symbol by its exact, unmangled name and gives null if it is absent.
        // The cast supplies the signature, which the compiler cannot check against the library.
        create = reinterpret_cast<orx::kcc::IConfigHandler* (*)()>(
            lib.resolve("createCCHandlerCallback"));
        destroy = reinterpret_cast<void (*)()>(lib.resolve("deleteCCHandlerCallback"));
        return create && destroy;
    }
};

}  // namespace

TEST(Plugin, ExportsExactlyTheTwoEntryPoints)
{
    QProcess nm;
    nm.start("nm", {"-D", "--defined-only", pluginPath()});
    ASSERT_TRUE(nm.waitForFinished(30000)) << "nm (binutils) is needed";
    QStringList exported;
    for (const QString& line :
         QString::fromUtf8(nm.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(' ', Qt::SkipEmptyParts);
        // A symbol line has three fields: address, type letter, name. Type A marks absolute
        // symbols, such as version nodes, which are not entry points.
        if (parts.size() == 3 && parts[1] != "A")
            exported << parts[2];
    }
    // Sorted so that the comparison does not depend on the order in which nm lists symbols.
    exported.sort();
    EXPECT_EQ(exported, QStringList({"createCCHandlerCallback", "deleteCCHandlerCallback"}));
}

// Runs in a child process and only records what it saw in `result`; the TEST below makes the
// assertions. Exit code 2 means that the plug-in did not load.
KCC_CHILD(lifecycle)
{
    Plugin p;
    if (!p.load())
        return 2;
    orx::kcc::IConfigHandler* a = p.create();
    orx::kcc::IConfigHandler* b = p.create();
    result["same"] = a == b;
    result["initedBefore"] = a->isInited();
    result["init"] = a->init(recordingOptions());
    orx::kcc::ValueOptions o;
    result["set"] = a->setValue("plugin/key", "plugin-value", o);
    QVariant v;
    result["get"] = a->getValue("plugin/key", &v, o) ? v.toString() : QString();
    result["dbPath"] = a->dbPath(o);
    p.destroy();
    p.destroy();  // harmless without a handler
    // a and b belong to the destroyed handler, so a new pointer is fetched.
    orx::kcc::IConfigHandler* c = p.create();
    result["freshInited"] = c->isInited();
    // v still holds "plugin-value" from the first read, so only the returned bool tells whether
    // this read found anything.
    result["freshGet"] = c->getValue("plugin/key", &v, o);
    result["reinit"] = c->init(recordingOptions());
    result["afterReinit"] = c->getValue("plugin/key", &v, o) ? v.toString() : QString();
    p.destroy();
    return 0;
}

TEST(Plugin, LifecycleThroughTheEntryPointsAndValuesPersist)
{
    Sandbox box;
    const ChildResult r = runChild(box, "lifecycle");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    const QJsonObject j = r.json;
    EXPECT_TRUE(j["same"].toBool());
    EXPECT_FALSE(j["initedBefore"].toBool());
    EXPECT_TRUE(j["init"].toBool());
    EXPECT_TRUE(j["set"].toBool());
    EXPECT_EQ(j["get"].toString(), QString("plugin-value"));
    EXPECT_EQ(j["dbPath"].toString(), box.priorityDb());
    EXPECT_FALSE(j["freshInited"].toBool());
    EXPECT_FALSE(j["freshGet"].toBool());
    EXPECT_TRUE(j["reinit"].toBool());
    EXPECT_EQ(j["afterReinit"].toString(), QString("plugin-value"));  // written at the close
    // Read from the file by the parent after the child has ended, so no handler's memory can
    // supply the value.
    EXPECT_EQ(rawRead(box.priorityDb(), "maintable", "plugin/key").value_or("?"),
              QByteArray("plugin-value"));
}

KCC_CHILD(badoptions)
{
    Plugin p;
    if (!p.load())
        return 2;
    orx::kcc::IConfigHandler* h = p.create();
    QVariantMap options;
    // Values of the wrong type and an empty name: init() is still expected to return true.
    options.insert("ccSdkLogFunc", QStringLiteral("garbage"));
    options.insert("ccSdkPostFunc", QVariantList{1, 2});
    options.insert("priorityDbName", QString());
    result["init"] = h->init(options);
    orx::kcc::ValueOptions o;
    o.scope = 5;  // empty name with another scope: no sub-database
    result["emptyName"] = h->setValue("k", "v", o);
    // Resets the scope to its default, so that the next refusals come from the empty key alone.
    o = orx::kcc::ValueOptions();
    // False only if both calls refuse: remove() runs once setValue() has returned false, and its
    // own true would make the result true.
    result["emptyKey"] = h->setValue("", "v", o) || h->remove("", o);
    QVariant v;
    result["emptyKeyGet"] = h->getValue("", &v, o);
    orx::kcc::FlushOptions f;  // no callback
    result["flushNoCallback"] = h->flushWrite("k", "v", f);
    result["option"] = h->option("priorityDbName", 0).toString();
    p.destroy();
    return 0;
}

TEST(Plugin, BadInputIsRefusedWithoutACrash)
{
    Sandbox box;
    box.writeSetting("vtlkitlog", true);
    const ChildResult r = runChild(box, "badoptions");
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_FALSE(r.crashed);
    EXPECT_TRUE(r.json["init"].toBool());
    EXPECT_FALSE(r.json["emptyName"].toBool());
    EXPECT_FALSE(r.json["emptyKey"].toBool());
    EXPECT_FALSE(r.json["emptyKeyGet"].toBool());
    EXPECT_TRUE(r.json["flushNoCallback"].toBool());
}
