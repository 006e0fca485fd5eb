// Test main: every test process runs in a sandbox of its own; "--child NAME"
// runs a registered child scenario instead of the tests.
#include "kcctestsupport.h"
#include "sdk/kcclog.h"

#include <gtest/gtest.h>
#include <QCoreApplication>

int main(int argc, char** argv)
{
    const int childResult = kcctest::childMain(argc, argv);
    if (childResult >= 0)
        return childResult;
    // The test process itself never sees the real user's folders.
    static kcctest::Sandbox processBox;
    processBox.applyToThisProcess();
    kcctest::setProcessSandbox(&processBox);
    // In-process tests see every log line of the code they drive.
    processBox.writeSetting("vtlkitlog", true);
    installLogFunction(reinterpret_cast<void*>(&kcctest::recordLog));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
