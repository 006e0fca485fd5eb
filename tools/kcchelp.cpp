// --help, help COMMAND, --version, and the man page and bash completion
// that the build makes from the same tables (kccargs.cpp).
#include "kcccommands.h"

#include <mdbx.h>

namespace {

// Shared by the general help and the man page. It holds no blank line, so indented() and
// roffParagraphs() both treat it as a single paragraph.
const char kAbout[] =
    "kcc is the command-line host of the suite's configuration store. It loads the store's "
    "plug-in (libkccsdk.so) exactly as the suite's configuration service does and talks to it "
    "through the host interface only; what it reads without the plug-in (export, list, tables, "
    "status, watch, and the read-back after every write) it reads with libmdbx after the "
    "plug-in closed its database.";

// Greedy fill: a word joins the current line while the line, one blank and the word fit in
// `width`. At width 10, "aaaa bbbb cc" gives "aaaa bbbb" (9) and then "cc", since 9 + 1 + 2 is 12.
// Runs of blanks collapse, and empty text gives an empty list.
QStringList wrap(const QString& text, int width)
{
    QStringList lines;
    QString line;
    for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
        // The test for an empty line keeps a word longer than `width` from pushing out a blank
        // line first; such a word gets a line of its own and is not cut.
        if (!line.isEmpty() && line.size() + 1 + word.size() > width) {
            lines << line;
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    if (!line.isEmpty())
        lines << line;
    return lines;
}

// `width` counts the indent too, so the text itself wraps at width - indent. Paragraphs are
// separated by a blank line in the source and again in the result, and the last line also ends
// with a newline.
QString indented(const QString& text, int indent, int width)
{
    QString out;
    for (const QString& para : text.split(QStringLiteral("\n\n"))) {
        if (!out.isEmpty())
            out += '\n';
        for (const QString& l : wrap(para, width - indent))
            out += QString(indent, ' ') + l + '\n';
    }
    return out;
}

// The four blanks stand in for "-x, ", which is also four characters, so the long names line up
// whether or not an option has a letter.
QString optionName(const KccOption& o)
{
    QString s = o.shortName ? QStringLiteral("-%1, ").arg(QLatin1Char(o.shortName))
                            : QStringLiteral("    ");
    s += QStringLiteral("--") + o.longName;
    if (o.valueName)
        s += QStringLiteral(" ") + o.valueName;
    return s;
}

// Two columns: `left` padded to `at`, `right` wrapped beside it.
QString columns(const QString& left, const QString& right, int at)
{
    // The right column ends at 79: starting at 34 it has 45 characters to wrap in.
    const QStringList r = wrap(right, 79 - at);
    QString out = QStringLiteral("  ") + left;
    // At least two blanks must separate the columns. With `at` 34 a `left` of 30 characters still
    // shares its line (2 + 30 + 2 = 34); one of 31 stands alone and the text starts on the next
    // line.
    if (out.size() + 2 > at) {
        out += '\n';
        out += QString(at, ' ');
    } else {
        out += QString(at - out.size(), ' ');
    }
    // The first line is already in place, so only the following ones are padded. The newlines come
    // from this loop alone, so `right` must hold at least one word for the row to end properly.
    for (int i = 0; i < r.size(); ++i)
        out += (i ? QString(at, ' ') : QString()) + r[i] + '\n';
    return out;
}

QString generalHelp()
{
    QString t = QStringLiteral("usage: kcc [OPTIONS] COMMAND [ARGS]\n\n");
    t += indented(QString::fromUtf8(kAbout), 0, 79) + '\n';
    t += QStringLiteral("commands:\n");
    // Hidden commands are left out. trimmed() drops the blank that an empty synopsis would leave
    // behind the name.
    for (const KccCommand& c : kccCommands())
        if (!c.hidden)
            t += columns(QStringLiteral("%1 %2").arg(c.name, c.synopsis).trimmed(), c.summary, 34);
    t += QStringLiteral("\noptions of every command:\n");
    // These two are printed here and skipped in the loop over the whole table below, so that
    // neither is listed twice.
    for (Opt o : {Opt::Home, Opt::Help})
        t += columns(optionName(kccOption(o)), kccOption(o).help, 34);
    // Written by hand, with the same four leading blanks that optionName() gives an option without
    // a letter.
    t +=
        columns(QStringLiteral("    --version"), QStringLiteral("print the versions and exit"), 34);
    t += QStringLiteral("\noptions of some commands (kcc help COMMAND says which):\n");
    for (const KccOption& o : kccOptions())
        if (!o.hidden && o.id != Opt::Home && o.id != Opt::Help)
            t += columns(optionName(o), o.help, 34);
    t += QStringLiteral(
        "\nOptions may come before or after the command; -- ends them. Where a value is "
        "expected, an argument that starts with - is the value unless it is an option of the "
        "command (kcc set volume -5). A leading U+FEFF is part of a key or value.\n");
    t += QStringLiteral("\nexit codes:\n");
    for (const KccExitCode& e : kExitCodes)
        t += columns(QString::fromLatin1(e.code), e.meaning, 12);
    return t;
}

QString commandHelp(const KccCommand& c)
{
    QString t = usageOf(c) + QStringLiteral("\n\n") + indented(c.summary, 0, 79);
    // `details` is dereferenced, so a command without details must have an empty string there, not
    // a null pointer.
    if (*c.details)
        t += '\n' + indented(c.details, 0, 79);
    t += QStringLiteral("\noptions:\n");
    // A copy, because two options are added that the command's own list need not name. The loop
    // then walks the option table, so the options appear in table order whatever order the command
    // lists them in.
    QList<Opt> opts = c.options;
    opts << Opt::Home << Opt::Help;
    for (const KccOption& o : kccOptions())
        if (opts.contains(o.id) && !o.hidden)
            t += columns(optionName(o), o.help, 34);
    t += QStringLiteral("\nexit codes: see kcc --help\n");
    return t;
}

// roff text: backslashes, hyphens and leading control characters escaped.
QString roff(const QString& s)
{
    // Backslashes must go first: "-a" becomes "\-a", but with the two steps swapped the new
    // backslash would itself be escaped, giving "\e-a".
    QString out = s;
    out.replace('\\', QStringLiteral("\\e"));
    out.replace('-', QStringLiteral("\\-"));
    // A line that starts with a dot or an apostrophe is a request to roff and would vanish from
    // the page; the zero-width \& in front makes it text. Only the start of the string is checked,
    // so callers pass one line at a time.
    if (out.startsWith('.') || out.startsWith('\''))
        out.prepend(QStringLiteral("\\&"));
    return out;
}

// Puts .PP between paragraphs but not before the first, whose macro the caller has to write. Each
// paragraph is escaped separately because roff() looks only at the start of what it gets.
QString roffParagraphs(const QString& text)
{
    QString out;
    for (const QString& para : text.split(QStringLiteral("\n\n")))
        out += (out.isEmpty() ? QString() : QStringLiteral(".PP\n")) + roff(para) + '\n';
    return out;
}

}  // namespace

// A null command gives the general help, and so does asking for help on `help` itself.
void kccPrintHelp(const KccCommand* command)
{
    const QString text = command && QLatin1String(command->name) != QLatin1String("help")
                             ? commandHelp(*command)
                             : generalHelp();
    kccPrint(text.toUtf8());
}

// The libmdbx numbers are read from a variable the library exports, so they describe the library
// in use rather than the header.
void kccPrintVersion()
{
    kccPrint(QStringLiteral("kcc %1 (libmdbx %2.%3.%4.%5)\n")
                 .arg(QStringLiteral(KCC_VERSION))
                 .arg(mdbx_version.major)
                 .arg(mdbx_version.minor)
                 .arg(mdbx_version.release)
                 .arg(mdbx_version.revision)
                 .toUtf8());
}

// Builds the page section by section. Literal roff text is escaped by hand in the strings; text
// from the tables goes through roff(), since escaping the finished page would destroy its macros.
void kccPrintManPage()
{
    QString m;
    // The date argument is left empty, so the page does not change with the day it is built.
    m += QStringLiteral(".TH KCC 1 \"\" \"kcc %1\" \"User Commands\"\n").arg(KCC_VERSION);
    m += QStringLiteral(
        ".SH NAME\nkcc \\- the command\\-line host of the suite's configuration "
        "store\n");
    m += QStringLiteral(
        ".SH SYNOPSIS\n.B kcc\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR "
        "[\\fIARGS\\fR]\n");
    m += QStringLiteral(".SH DESCRIPTION\n") + roffParagraphs(QString::fromUtf8(kAbout));
    m += QStringLiteral(".PP\n") +
         roff(QStringLiteral("Options may come before or after the command; -- ends them. "
                             "Where a value is expected, an argument that starts with - is the "
                             "value unless it is an option of the command (kcc set volume -5). "
                             "A leading U+FEFF is part of a key or value.")) +
         '\n';
    m += QStringLiteral(".SH COMMANDS\n");
    for (const KccCommand& c : kccCommands()) {
        if (c.hidden)
            continue;
        // .TP takes the next line as the tag and what follows as its indented body, so the name
        // and synopsis must stay on one line.
        m += QStringLiteral(".TP\n\\fB%1\\fR %2\n").arg(c.name, roff(c.synopsis));
        m += roff(c.summary) + '\n';
        // .PP would return to the left margin and leave the command's entry; .IP starts a new
        // paragraph at the entry's indent.
        if (*c.details)
            m += QStringLiteral(".IP\n") + roffParagraphs(c.details).replace(
                                               QStringLiteral(".PP\n"), QStringLiteral(".IP\n"));
        QStringList names;
        for (Opt o : c.options)
            if (!kccOption(o).hidden)
                names << roff(QStringLiteral("--") + kccOption(o).longName);
        if (!names.isEmpty())
            m += QStringLiteral(".IP\nOptions: %1.\n").arg(names.join(QStringLiteral(", ")));
    }
    m += QStringLiteral(".SH OPTIONS\n");
    for (const KccOption& o : kccOptions()) {
        if (o.hidden)
            continue;
        QString name = o.shortName ? QStringLiteral("\\fB\\-%1\\fR, ").arg(QLatin1Char(o.shortName))
                                   : QString();
        name += QStringLiteral("\\fB%1\\fR").arg(roff(QStringLiteral("--") + o.longName));
        if (o.valueName)
            name += QStringLiteral(" \\fI%1\\fR").arg(o.valueName);
        // Both texts are filled in by one arg() call, so a "%1" inside a help text is not taken
        // for a placeholder.
        m += QStringLiteral(".TP\n%1\n%2\n").arg(name, roff(o.help));
    }
    m += QStringLiteral(".TP\n\\fB\\-\\-version\\fR\nprint the versions and exit\n");
    m += QStringLiteral(".SH EXIT STATUS\n");
    for (const KccExitCode& e : kExitCodes)
        m += QStringLiteral(".TP\n\\fB%1\\fR\n%2\n").arg(e.code, roff(e.meaning));
    m += QStringLiteral(".SH FILES\n");
    const QList<QPair<QString, QString>> files{
        {"$ORX_TARSEL_HOME/quire/addons/data/win-i386/vantorel/vtlkitdb/vtlkitpriortydb/",
         "the preferred database folder (mdbx.dat, mdbx.lck); ORX_TARSEL_HOME defaults to "
         "~/.local/share/Tarsel"},
        {"$ORX_OFFICE_HOME/vtlkitbak/bak/, $ORX_OFFICE_HOME/vtlkitbak/bak~/",
         "the newest and the previous backup (ORX_OFFICE_HOME defaults to "
         "~/.local/share/Tarsel/Office); $TMPDIR/vtlkitbak/bak/ when that is a private folder of "
         "the user"},
        {"~/.config/Tarsel/Office.conf",
         "the store's settings, group 6.0/plugins/vantorelsdk (folder 0700, file 0600)"},
        {"$XDG_RUNTIME_DIR/__#_VTLKIT_QUIRE_PROCESS_EXIST_KEY_#__",
         "the token every process holds while its database is open"},
    };
    for (const auto& f : files)
        m += QStringLiteral(".TP\n\\fI%1\\fR\n%2\n").arg(roff(f.first), roff(f.second));
    // .nf turns off filling, so each example keeps its own line instead of running into the next,
    // until .fi turns it on again.
    m += QStringLiteral(".SH EXAMPLES\n.nf\n");
    for (const char* e : {"kcc set app/theme dark", "kcc get app/theme",
                          "printf '%s' \"$text\" | kcc set notes/long -",
                          "kcc export > saved.json && kcc --home /tmp/box import saved.json",
                          "kcc check --all", "kcc --home /tmp/box watch --count 1 app/theme"})
        m += roff(QString::fromLatin1(e)) + '\n';
    m += QStringLiteral(".fi\n");
    kccPrint(m.toUtf8());
}

void kccPrintBashCompletion()
{
    QString withValue;
    for (const KccOption& o : kccOptions()) {
        // Hidden options stay in the list: the script must skip their values too, or it would take
        // such a value for the command.
        if (!o.valueName)
            continue;
        withValue += QStringLiteral(" --%1").arg(o.longName);
        if (o.shortName)
            withValue += QStringLiteral(" -%1").arg(QLatin1Char(o.shortName));
    }
    QString commands, cases;
    for (const KccCommand& c : kccCommands()) {
        if (c.hidden)
            continue;
        commands += QStringLiteral(" ") + c.name;
        QString opts = QStringLiteral("--home --help");
        for (Opt id : c.options) {
            const KccOption& o = kccOption(id);
            opts += QStringLiteral(" --%1").arg(o.longName);
            if (o.shortName)
                opts += QStringLiteral(" -%1").arg(QLatin1Char(o.shortName));
        }
        // One arm of the script's `case $cmd`, which sets the options to offer once the command is
        // known.
        cases += QStringLiteral("        %1) opts=\"%2\" ;;\n").arg(c.name, opts);
    }
    QString b;
    b += QStringLiteral("# bash completion for kcc (made from kcc's own tables)\n");
    b += QStringLiteral(
        "_kcc()\n{\n    local cur=${COMP_WORDS[COMP_CWORD]} "
        "prev=${COMP_WORDS[COMP_CWORD-1]}\n");
    b += QStringLiteral("    local cmd= i opts\n");
    // Finds the command before the cursor. Options with a value are matched before -*, so their
    // value is skipped as well: in "kcc --home /tmp get" the loop goes from --home straight to
    // get. The word being typed is not examined. The list is trimmed before blanks become bars, as
    // a leading bar is a syntax error in bash.
    b += QStringLiteral(
             "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
             "        case ${COMP_WORDS[i]} in\n"
             "        --) break ;;\n"
             "        %1) ((i++)) ;;\n"
             "        -*) ;;\n"
             "        *) cmd=${COMP_WORDS[i]}; break ;;\n"
             "        esac\n    done\n")
             .arg(withValue.trimmed().replace(' ', '|'));
    // Completes the value of the option just before the cursor: folders, files, 0 or 1, or nothing
    // for the rest. The special names are cut from the general arm, but one left in would do no
    // harm, since bash takes the first arm that matches.
    b += QStringLiteral(
             "    case $prev in\n"
             "    --home) COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n"
             "    --plugin|--ack) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
             "    --scope) COMPREPLY=($(compgen -W \"0 1\" -- \"$cur\")); return ;;\n"
             "    %1) COMPREPLY=(); return ;;\n"
             "    esac\n")
             .arg(withValue.trimmed()
                      .replace(QStringLiteral("--home "), QString())
                      .replace(QStringLiteral("--plugin "), QString())
                      .replace(QStringLiteral("--scope "), QString())
                      .replace(QStringLiteral(" --ack"), QString())
                      .replace(' ', '|'));
    // Without a command yet, a dash brings the general options and anything else the command
    // names.
    b += QStringLiteral(
             "    if [[ -z $cmd ]]; then\n"
             "        if [[ $cur == -* ]]; then\n"
             "            COMPREPLY=($(compgen -W \"--home --help --version\" -- "
             "\"$cur\"))\n"
             "        else\n"
             "            COMPREPLY=($(compgen -W \"%1\" -- \"$cur\"))\n"
             "        fi\n        return\n    fi\n")
             .arg(commands.trimmed());
    // The arms are joined on rather than passed through arg(). A word that is no listed command
    // gets no options.
    b += QStringLiteral("    case $cmd in\n") + cases +
         QStringLiteral("        *) opts= ;;\n    esac\n");
    b += QStringLiteral(
             "    if [[ $cur == -* ]]; then\n"
             "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
             "    elif [[ $cmd == help ]]; then\n"
             "        COMPREPLY=($(compgen -W \"%1\" -- \"$cur\"))\n"
             "    elif [[ $cmd == import ]]; then\n"
             "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
             "    fi\n}\ncomplete -F _kcc kcc\n")
             .arg(commands.trimmed());
    kccPrint(b.toUtf8());
}
