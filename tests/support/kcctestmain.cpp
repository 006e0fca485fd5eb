// Test main: every test process runs in a sandbox of its own; "--child NAME"
// runs a registered child scenario instead of the tests.
#include "kcctestsupport.h"
#include "sdk/kcclog.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace kcctest {
int runChildMain(const QString& name, const QStringList& args);
}

int main(int argc, char** argv)
{
    if (argc >= 3 && QByteArray(argv[1]) == "--child") {
        QCoreApplication app(argc, argv);
        QStringList args;
        for (int i = 3; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        return kcctest::runChildMain(QString::fromLocal8Bit(argv[2]), args);
    }
    // The test process itself never sees the real user's folders.
    static kcctest::Sandbox processBox;
    processBox.applyToThisProcess();
    // In-process tests see every log line of the code they drive.
    processBox.writeSetting("vtlkitlog", true);
    installLogFunction(reinterpret_cast<void*>(&kcctest::recordLog));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
