// kcc: the command-line host of the configuration store. It loads the
// plug-in as the suite's configuration service does; see kcc --help.
#include "kccargs.h"
#include "kcccommands.h"
#include "kccplaces.h"

#include "env/kccsettingkeys.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdio>

namespace {

int run(const KccArgs& args)
{
    const QString name = QString::fromLatin1(args.command->name);
    if (name == QLatin1String("help")) {
        const KccCommand* c = args.args.isEmpty() ? nullptr : findCommand(args.args[0]);
        if (!args.args.isEmpty() && !c)
            return kccFail(
                kExitUsage,
                QStringLiteral("unknown command \"%1\" (see kcc --help)").arg(args.args[0]));
        kccPrintHelp(c);
        return kExitOk;
    }
    if (name == QLatin1String("version")) {
        kccPrintVersion();
        return kExitOk;
    }
    if (name == QLatin1String("check"))
        return kccCheck(args);
    if (name == QLatin1String("stress"))
        return kccStress(args);

    if (args.has(Opt::Verbose)) {
        if (args.has(Opt::Home))
            kccWriteSetting(kccsettings::kLogSwitch, true);
        else if (!kccReadSetting(kccsettings::kLogSwitch, false).toBool())
            kccNote(
                QStringLiteral("-v shows the store's log lines only with --home (logging is "
                               "off in your settings)"));
    }
    static const QList<QPair<const char*, int (*)(KccSession&)>> commands{
        {"get", kccGet},
        {"set", kccSet},
        {"rm", kccRemove},
        {"put", kccPut},
        {"batch-get", kccBatchGet},
        {"list", kccList},
        {"tables", kccTables},
        {"export", kccExport},
        {"import", kccImport},
        {"drop", kccDrop},
        {"status", kccStatus},
        {"watch", kccWatch},
        {"stress-worker", kccStressWorker},
    };
    for (const auto& c : commands) {
        if (name == QLatin1String(c.first)) {
            KccSession session(args);
            const int rc = c.second(session);
            session.stop();
            return rc;
        }
    }
    return kccFail(kExitUsage, QStringLiteral("unknown command \"%1\"").arg(name));
}

// A command whose output could not be written did not do what was asked.
int finished(int rc)
{
    QString error;
    if (!kccFlush(&error) && rc == kExitOk)
        return kccFail(kExitFailed, error);
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    // Past a file size limit a write fails with EFBIG and is reported like a
    // full disk, instead of the signal ending the process without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    QList<QByteArray> raw;
    for (int i = 1; i < argc; ++i)
        raw << QByteArray(argv[i]);
    KccArgs args;
    KccRequest request = KccRequest::Run;
    QString error;
    if (parseArgs(raw, &args, &request, &error) != kExitOk) {
        if (raw.isEmpty())
            return kccFail(kExitUsage, QStringLiteral("usage: kcc [OPTIONS] COMMAND [ARGS] (kcc "
                                                      "--help lists the commands)"));
        return kccFail(kExitUsage, error);
    }
    switch (request) {
    case KccRequest::Help:
        kccPrintHelp(args.command);
        return finished(kExitOk);
    case KccRequest::Version:
        kccPrintVersion();
        return finished(kExitOk);
    case KccRequest::Man:
        kccPrintManPage();
        return finished(kExitOk);
    case KccRequest::BashCompletion:
        kccPrintBashCompletion();
        return finished(kExitOk);
    case KccRequest::Run:
        break;
    }
    // The sandbox is set before Qt reads any path.
    if (args.has(Opt::Home) && !kccApplyHome(args.value(Opt::Home), &error))
        return kccFail(kExitFailed, error);
    if (args.has(Opt::App))
        qputenv("ORX_APP_NAME", args.value(Opt::App).toUtf8());
    QCoreApplication app(argc, argv);
    return finished(run(args));
}
