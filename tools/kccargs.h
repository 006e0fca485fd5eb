// kcc's command line: the commands and options (one table, from which the
// help, the man page and the bash completion are made), and the parser.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <initializer_list>

// Exit codes; --help and the man page list them from kExitCodes.
enum KccExit {
    kExitOk = 0,
    kExitNotFound = 1,
    kExitUsage = 2,
    kExitFailed = 3,
    kExitNoPlugin = 4,
    kExitBadInput = 5,
    kExitDamaged = 6,
};

struct KccExitCode {
    const char* code;
    const char* meaning;
};
extern const QList<KccExitCode> kExitCodes;

enum class Opt {
    Home,
    App,
    Plugin,
    Verbose,
    Help,
    Sub,
    Scope,
    Json,
    Zero,
    Stdin,
    Remove,
    AllOrNothing,
    EmptyFirst,
    Multi,
    Lines,
    JsonLines,
    Report,
    All,
    Count,
    Interval,
    Procs,
    Threads,
    Seconds,
    Id,
    Ack,
};

struct KccOption {
    Opt id;
    const char* longName;   // without the leading "--"
    char shortName;         // 0: none
    const char* valueName;  // null for a flag
    const char* help;
    bool hidden;
};

struct KccCommand {
    const char* name;
    const char* synopsis;  // the arguments after the name
    const char* summary;   // one line
    const char* details;   // paragraphs separated by "\n\n"; may be empty
    QList<Opt> options;    // besides --home and --help
    int minArgs;
    int maxArgs;   // -1: any number
    int valueArg;  // index of the argument taken as it is when it starts with '-'; -1: none
    bool hidden;
};

const QList<KccOption>& kccOptions();
const QList<KccCommand>& kccCommands();
const KccOption& kccOption(Opt id);
const KccCommand* findCommand(const QString& name);

struct KccArgs {
    const KccCommand* command = nullptr;
    QStringList args;
    QList<bool> literal;  // per argument: it came after "--"
    QMap<Opt, QString> given;

    bool has(Opt o) const { return given.contains(o); }
    QString value(Opt o) const { return given.value(o); }
    int number(Opt o, int fallback) const;
    // The sub-database after the naming rule (-s and --scope).
    QString table() const;
    // Argument `i` means standard input ("-" not after "--").
    bool isStdin(int i) const { return i < args.size() && args[i] == "-" && !literal.value(i); }
};

// What the command line asks for besides running a command.
enum class KccRequest { Run, Help, Version, Man, BashCompletion };

// Parses the arguments after the program name; every one must be valid
// UTF-8. Returns kExitOk with `request`, or kExitUsage with `error`.
int parseArgs(const QList<QByteArray>& argv, KccArgs* out, KccRequest* request, QString* error);

// The usage line(s) of a command: "usage: kcc NAME SYNOPSIS".
QString usageOf(const KccCommand& c);
