// Crash images: what a power cut at any moment of a real workload leaves on
// disk, built from the write log of libkcc_crashlog.so, each opened with
// mdbx_chk and with the plug-in in a fresh process.
#pragma once

#include <QList>
#include <QString>
#include <functional>

namespace crashimages {

struct Plan {
    QString shim;      // libkcc_crashlog.so
    int images = 240;  // spread over the workloads
    quint32 seed = 1;
    int jobs = 2;     // images checked at once
    QString keepDir;  // failing images and their workload's log are copied here
};

struct Row {
    QString section;
    QString tried;
    QString held;
    QString failsWhen;
    bool ok = false;
};

// Records each workload, builds and checks its images; one row per
// workload and one for the negative control.
QList<Row> run(const Plan& plan);

}  // namespace crashimages
