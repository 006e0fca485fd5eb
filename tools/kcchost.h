#pragma once

#include "host/orxkcc.h"

#include <QLibrary>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

// Loads libkccsdk.so the way the suite's configuration service does (QLibrary
// and its two exported entry points) and drives the handler through the
// host interface only, from this thread (the init thread), which runs the
// event loop that completion callbacks need.
class KccHost {
public:
    ~KccHost();

    // Finds and loads the plug-in; `explicitPath` wins when given.
    bool load(const QString& explicitPath, QString* error);
    // createCCHandlerCallback + init with the log, post and priority options.
    bool start(bool verbose);
    // uninit + deleteCCHandlerCallback: the close flushes queued writes and
    // the database of this process is closed afterwards.
    void stop();

    orx::kcc::IConfigHandler* handler() const { return m_handler; }
    // The folder of the database the plug-in opened (empty: none).
    QString dbFolder() const;
    QString pluginPath() const { return m_library.fileName(); }

    struct Completion {
        bool done = false;
        bool ok = false;
        QString key;
        QVariant value;
    };
    // Waits (running the event loop) until `count` callbacks arrived.
    bool waitForCompletions(int count, int timeoutMs);
    QList<Completion> completions() const;
    void clearCompletions();
    static orx::kcc::CompletionCallback callback();

    // The initialisation report the plug-in posted, if it did.
    QMap<QString, QString> report() const;
    bool reportPosted() const;

private:
    QLibrary m_library;
    orx::kcc::IConfigHandler* (*m_create)() = nullptr;
    void (*m_delete)() = nullptr;
    orx::kcc::IConfigHandler* m_handler = nullptr;
};
