// The parser of kcc's command line: options anywhere before --, strict UTF-8,
// and every option checked against the command it is given to.
#include "kccargs.h"

#include "kccoutput.h"

#include "env/kcclayout.h"

// Turns the raw argument bytes into a KccArgs in two stages. The loop in parseArgs sorts each
// argument into command, positional or option and stores it; the rules of the command are applied
// only afterwards, because an option may stand before the command name. Those later checks cover
// which options apply, empty values, number ranges, pairs that exclude each other and the argument
// count. The first problem found ends the parse with kExitUsage and a text in `error`. The KccArgs
// readers then rely on those checks, so they should be used only after a parse that returned
// kExitOk.
const KccCommand* findCommand(const QString& name)
{
    for (const KccCommand& c : kccCommands())
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

// A synopsis with " | " holds several forms, and each gets the program and command name: "A | B"
// of command x gives "usage: kcc x A | kcc x B". An empty synopsis splits into one empty form and
// gives "usage: kcc x" without a trailing space.
QString usageOf(const KccCommand& c)
{
    QStringList forms;
    for (const QString& f : QString::fromUtf8(c.synopsis).split(" | "))
        forms << QStringLiteral("kcc %1%2").arg(c.name, f.isEmpty() ? QString() : " " + f);
    return QStringLiteral("usage: ") + forms.join(QStringLiteral(" | "));
}

// The fallback serves for an absent option and also for text that is no int. Options listed in
// kRanges cannot reach the second case after a successful parse.
int KccArgs::number(Opt o, int fallback) const
{
    bool ok = false;
    const int n = value(o).toInt(&ok);
    return has(o) && ok ? n : fallback;
}

// Without --scope the scope is 0. parseArgs refuses scope 1 without -s, so the name is missing
// only with scope 0.
QString KccArgs::table() const
{
    return kcclayout::subDbName(number(Opt::Scope, 0), value(Opt::Sub));
}

namespace {

// Finds the table row for an argument that starts with "-", or returns null. `attached` is written
// only for the "--name=value" form; `hasAttached` is always set, so that "--name=" (an empty
// value) differs from "--name".
const KccOption* lookup(const QString& a, QString* attached, bool* hasAttached)
{
    *hasAttached = false;
    if (a.startsWith(QLatin1String("--"))) {
        QString name = a.mid(2);
        // Only the first "=" splits, so a value may contain more of them: "--home=a=b" gives the
        // value "a=b".
        const int eq = name.indexOf('=');
        if (eq >= 0) {
            *attached = name.mid(eq + 1);
            *hasAttached = true;
            name = name.left(eq);
        }
        for (const KccOption& o : kccOptions())
            if (name == QLatin1String(o.longName))
                return &o;
        return nullptr;
    }
    // A short option is exactly two characters. Bundled flags and attached values such as "-n5"
    // find no row and come back as null.
    if (a.size() == 2) {
        for (const KccOption& o : kccOptions())
            if (o.shortName && a[1] == QLatin1Char(o.shortName))
                return &o;
    }
    return nullptr;
}

QString spelled(const KccOption& o)
{
    return o.shortName ? QStringLiteral("-%1/--%2").arg(QLatin1Char(o.shortName)).arg(o.longName)
                       : QStringLiteral("--%1").arg(o.longName);
}

// Both bounds are inclusive.
struct Range {
    Opt id;
    int min;
    int max;
};
// Only options with a row here are checked to be whole numbers. A new numeric option needs one, or
// number() quietly returns its fallback for text that does not parse.
const Range kRanges[] = {{Opt::Scope, 0, 1},         {Opt::Count, 1, 1000000000},
                         {Opt::Interval, 10, 60000}, {Opt::Procs, 1, 64},
                         {Opt::Threads, 1, 64},      {Opt::Seconds, 1, 86400},
                         {Opt::Id, 0, 1000}};

// Stores the message and returns the exit code, so a caller can fail in one return statement.
int usage(QString* error, const QString& text)
{
    *error = text;
    return kExitUsage;
}

}  // namespace

// `out` must be freshly constructed: the parser takes a null command as "none seen yet" and
// appends to the lists. After a failure it may be partly filled.
int parseArgs(const QList<QByteArray>& argv, KccArgs* out, KccRequest* request, QString* error)
{
    *request = KccRequest::Run;
    bool literalMode = false;
    bool help = false;
    QString first;  // the first argument that is not an option, when it names no command
    for (int i = 0; i < argv.size(); ++i) {
        if (!kccIsUtf8(argv[i]))
            return usage(error, QStringLiteral("argument %1 is not valid UTF-8 text").arg(i + 1));
        const QString a = kccFromUtf8(argv[i]);
        auto positional = [&](bool literal) {
            if (!out->command && first.isNull()) {
                // An unknown name is kept rather than reported here, so --help-man and --help-bash
                // still work after it. Once `first` is set, later positionals go to `args` and are
                // not tried as the command.
                out->command = findCommand(a);
                if (!out->command)
                    first = a;
                return;
            }
            // The two lists must grow together, as isStdin() reads them by the same index.
            out->args << a;
            out->literal << literal;
        };
        // A lone "-" is positional and not literal, which is how isStdin() recognises it. After
        // "--" the same text is literal and means itself.
        if (literalMode || a == QLatin1String("-") || !a.startsWith('-')) {
            positional(literalMode);
            continue;
        }
        // Only the first "--" separates; a second one is caught by the test above and becomes an
        // argument. This also comes before the value rule below, so a value that is itself "--"
        // needs another "--" before it.
        if (a == QLatin1String("--")) {
            literalMode = true;
            continue;
        }
        QString attached;
        bool hasAttached = false;
        const KccOption* o = lookup(a, &attached, &hasAttached);
        // Where a value is expected, anything but an option of the command
        // is the value (kcc set volume -5, kcc set k --help).
        if (out->command && out->command->valueArg == out->args.size() &&
            !(o && o->id != Opt::Help &&
              (o->id == Opt::Home || out->command->options.contains(o->id)))) {
            // This comes before the --version, --help-man and unknown option cases, so those texts
            // are values too at this position. For "set volume -5" one argument is stored when
            // "-5" arrives, which equals the index of the value.
            positional(false);
            continue;
        }
        if (a == QLatin1String("--version")) {
            *request = KccRequest::Version;
            continue;
        }
        // Returns at once: what follows is not read, and no command is needed.
        if (a == QLatin1String("--help-man") || a == QLatin1String("--help-bash")) {
            *request =
                a.endsWith(QLatin1String("man")) ? KccRequest::Man : KccRequest::BashCompletion;
            return kExitOk;
        }
        if (!o)
            return usage(error, QStringLiteral("unknown option %1 (an argument that starts with "
                                               "- goes after --; see kcc --help)")
                                    .arg(a));
        if (o->id == Opt::Help) {
            help = true;
            continue;
        }
        if (!o->valueName) {
            if (hasAttached)
                return usage(error, QStringLiteral("%1 takes no value").arg(spelled(*o)));
            out->given.insert(o->id, QString());
            continue;
        }
        // The next argument is taken whatever it starts with, even "--". The message counts from
        // 1, so the argument at index i + 1 is number i + 2.
        if (!hasAttached) {
            if (i + 1 >= argv.size())
                return usage(error, QStringLiteral("%1 needs %2").arg(spelled(*o), o->valueName));
            if (!kccIsUtf8(argv[i + 1]))
                return usage(error,
                             QStringLiteral("argument %1 is not valid UTF-8 text").arg(i + 2));
            attached = kccFromUtf8(argv[++i]);
        }
        // A repeated option replaces the earlier value, so the last one counts.
        out->given.insert(o->id, attached);
    }

    // Help and version skip the checks below, so "kcc set --help" works without the arguments of
    // set. Help wins when both are given.
    if (help || *request == KccRequest::Version) {
        if (help)
            *request = KccRequest::Help;
        if (!first.isNull())
            return usage(error,
                         QStringLiteral("unknown command \"%1\" (see kcc --help)").arg(first));
        return kExitOk;
    }
    if (!first.isNull())
        return usage(error, QStringLiteral("unknown command \"%1\" (see kcc --help)").arg(first));
    const KccCommand* c = out->command;
    if (!c)
        return usage(error, QStringLiteral("no command given (see kcc --help)"));
    const QString name = QString::fromLatin1(c->name);

    // The map is sorted by Opt, so with several misplaced options the one reported first follows
    // the enum, not the command line.
    for (auto it = out->given.constBegin(); it != out->given.constEnd(); ++it) {
        const KccOption& o = kccOption(it.key());
        if (it.key() != Opt::Home && !c->options.contains(it.key()))
            return usage(error, QStringLiteral("%1 does not apply to kcc %2 (see kcc help %2)")
                                    .arg(spelled(o), name));
        if (o.valueName && it.value().isEmpty())
            return usage(
                error,
                QStringLiteral("%1 needs %2, not an empty text").arg(spelled(o), o.valueName));
    }
    for (const Range& r : kRanges) {
        if (!out->has(r.id))
            continue;
        // toInt also fails on a number too large for an int, so overflow is reported as out of
        // range.
        bool ok = false;
        const int n = out->value(r.id).toInt(&ok);
        if (!ok || n < r.min || n > r.max)
            return usage(error, QStringLiteral("%1 needs a whole number from %2 to %3")
                                    .arg(spelled(kccOption(r.id)))
                                    .arg(r.min)
                                    .arg(r.max));
    }
    if (out->number(Opt::Scope, 0) == 1 && !out->has(Opt::Sub))
        return usage(error, QStringLiteral("--scope 1 needs -s NAME"));
    for (const auto& pair :
         {std::make_pair(Opt::Json, Opt::Zero), std::make_pair(Opt::Lines, Opt::JsonLines)}) {
        if (out->has(pair.first) && out->has(pair.second))
            return usage(error,
                         QStringLiteral("%1 and %2 exclude each other")
                             .arg(spelled(kccOption(pair.first)), spelled(kccOption(pair.second))));
    }

    int wanted = -1;  // set and put: the arity follows from the flags
    if (name == QLatin1String("set") || name == QLatin1String("put"))
        wanted = out->has(Opt::Stdin) || out->has(Opt::Remove) ? 1 : 2;
    if (out->has(Opt::Stdin) && out->has(Opt::Remove))
        return usage(error, QStringLiteral("--stdin and --remove exclude each other"));
    const int n = out->args.size();
    // `wanted` narrows the table's limits for set and put. With minArgs 1 and wanted 2, one
    // argument is reported as missing and three as too many.
    if ((wanted >= 0 && n != wanted) || n < c->minArgs || (c->maxArgs >= 0 && n > c->maxArgs))
        return usage(error,
                     usageOf(*c) + (n > c->minArgs ? QStringLiteral(" (too many arguments)")
                                                   : QStringLiteral(" (an argument is missing)")));
    for (int i = 0; i < n; ++i) {
        // Only the value may be empty; a valueArg of -1 matches no index, so such a command
        // accepts no empty argument.
        if (out->args[i].isEmpty() && i != c->valueArg)
            return usage(error,
                         QStringLiteral("%1: argument %2 is empty").arg(usageOf(*c)).arg(i + 1));
    }
    return kExitOk;
}
