#pragma once

// Recovery run in the test process itself, with a fake host.

#include "env/kccenv.h"
#include "kcctestsupport.h"

#include <gtest/gtest.h>
#include <QDir>

namespace kcctest {

// The locations are the test process's own sandbox, emptied before and
// after each test; the used location is the live folder again and the log
// is empty.
class RecoveryFixture : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }
    void clean()
    {
        for (const QString& dir : {box.tarselHome(), box.officeHome(), box.tmp()}) {
            QDir(dir).removeRecursively();
            QDir().mkpath(dir);
        }
        KCCEnv::writeSetting("db_path_type", 0);
        clearLog();
        host.fields.clear();
        host.outcomeFor.clear();
        host.outcomeForMarker.clear();
    }

    const Sandbox& box = processSandbox();
    KCCEnv env{QVariantMap()};
    FakeRecoveryHost host{&env};
};

}  // namespace kcctest
