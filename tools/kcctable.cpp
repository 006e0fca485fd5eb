// The commands, options and exit codes of kcc: the one table that the
// parser, --help, the man page and the bash completion read.
#include "kccargs.h"

namespace {

// Holds the command-line interface as data: rows for exit codes, options and commands, plus a
// lookup from an option's id to its row. A command row names its options by Opt value only; the
// spelling, argument name and help text are found through kccOption, so each is written once. The
// option and command tables are built on first use and never change afterwards. This list holds
// the options shared by the commands that load the plug-in, and the command table copies it while
// it is being built, so kccCommands must not be called before this file's globals are initialised.
const QList<Opt> kPlugin{Opt::App, Opt::Plugin, Opt::Verbose};

// Builds a command's option list from its own options and a shared list. The first list is taken
// by value, so the append changes a copy and leaves kPlugin as it was. For example, {Sub, Scope}
// with kPlugin gives Sub, Scope, App, Plugin, Verbose.
QList<Opt> with(QList<Opt> a, const QList<Opt>& b)
{
    // Duplicates are not removed: an option that is already in the shared list must not be named
    // in the command's own list as well, or it appears twice.
    a += b;
    return a;
}

}  // namespace

// The codes are text because a row may stand for more than one number: "130, 143" covers 128 plus
// the signal number, 2 for SIGINT and 15 for SIGTERM. These rows only describe the codes; changing
// one here does not change what a command returns. The long texts of the commands also quote
// codes, such as 5 for import and 6 for check, so a new meaning or number has to be carried into
// them too.
const QList<KccExitCode> kExitCodes{
    {"0", "what was asked happened"},
    {"1",
     "not found: the key (with batch-get, a key) has no value; list, export, watch: "
     "no such sub-database"},
    {"2",
     "usage: an unknown command or option, an option that does not apply to the command, "
     "a wrong number of arguments, an argument that is not valid UTF-8, an empty path, key "
     "or name"},
    {"3",
     "failed: the store could not do what was asked (the reason is printed), for example "
     "a queued write that did not reach the file, no usable database, or standard output "
     "that cannot be written"},
    {"4", "the plug-in cannot be found or loaded"},
    {"5",
     "bad input: an input file or standard input that cannot be read or used; nothing was "
     "written"},
    {"6", "check found a damaged file"},
    {"130, 143",
     "stress stopped by SIGINT or SIGTERM (its workers are stopped, its sandbox "
     "removed)"},
};

// Each row gives the id, the long name, the short letter or 0, the name of the argument, the help
// text and a flag. An argument name of nullptr marks a switch that takes no value, as for --json;
// --count has "N" and so takes one. The final flag is true for --id and --ack, which only the
// stress-worker command lists.
const QList<KccOption>& kccOptions()
{
    // Ranges and defaults stand here as prose, with no numeric field behind them. A new default
    // has to be changed in the code that applies it as well: the stress worker, for instance,
    // falls back to 5 seconds and 2 threads by itself, matching the texts of --seconds and
    // --threads. An option shared by several commands has one text for all of them, which is why
    // --all-or-nothing explains batch-get and import together. The short letters in use are v, h,
    // s and z; a new one must differ from these.
    static const QList<KccOption> options{
        {Opt::Home, "home", 0, "DIR",
         "keep every folder and setting of the store under DIR, a sandbox (created with mode "
         "0700 when missing)",
         false},
        {Opt::App, "app", 0, "NAME",
         "the host application's name (default quireoffice); it decides whether the store "
         "takes backups and may restore",
         false},
        {Opt::Plugin, "plugin", 0, "PATH",
         "the plug-in to load (default: libkccsdk.so beside kcc, else in its lib folder)", false},
        {Opt::Verbose, "verbose", 'v', nullptr,
         "print the plug-in's log lines on standard error (with --home; otherwise only when "
         "logging is on in the user's settings)",
         false},
        {Opt::Help, "help", 'h', nullptr, "the help of kcc, or of the command", false},
        {Opt::Sub, "sub", 's', "NAME",
         "the sub-database, before the naming rule (default maintable)", false},
        {Opt::Scope, "scope", 0, "N",
         "0 (the default) or 1; scope 1 gives the name of -s the prefix \"knc_\"", false},
        {Opt::Json, "json", 0, nullptr, "machine-readable output: JSON, ending in a newline",
         false},
        {Opt::Zero, "zero", 'z', nullptr,
         "end each field with a NUL byte instead of a tab or newline, unescaped (a field that "
         "holds a NUL itself is refused: use --json)",
         false},
        {Opt::Stdin, "stdin", 0, nullptr, "the value is standard input, byte for byte", false},
        {Opt::Remove, "remove", 0, nullptr, "remove the key instead of writing it", false},
        {Opt::AllOrNothing, "all-or-nothing", 0, nullptr,
         "batch-get: print nothing unless every key has a value; import: the default, accepted "
         "for older scripts",
         false},
        {Opt::EmptyFirst, "empty-first", 0, nullptr,
         "empty each sub-database named in the file before writing it (replace instead of merge)",
         false},
        {Opt::Multi, "multi", 0, nullptr,
         "the file is a JSON object of sub-database name to objects of keys", false},
        {Opt::Lines, "lines", 0, nullptr,
         "NAME<TAB>KEY<TAB>VALUE lines, escaped, for reading and grep", false},
        {Opt::JsonLines, "json-lines", 0, nullptr,
         "one JSON array [NAME, KEY, VALUE] per line (import reads it back)", false},
        {Opt::Report, "report", 0, nullptr,
         "wait for the store's initialisation report (up to 62 s) and show it", false},
        {Opt::All, "all", 0, nullptr, "check every backup generation too", false},
        {Opt::Count, "count", 0, "N", "stop after N changes", false},
        {Opt::Interval, "interval", 0, "MS",
         "poll every MS milliseconds (10 to 60000, default 250)", false},
        {Opt::Procs, "procs", 0, "N", "worker processes (1 to 64, default 2)", false},
        {Opt::Threads, "threads", 0, "M", "threads per worker (1 to 64, default 2)", false},
        {Opt::Seconds, "seconds", 0, "S", "seconds of load (1 to 86400, default 5)", false},
        {Opt::Id, "id", 0, "N", "worker number", true},
        {Opt::Ack, "ack", 0, "FILE", "where a worker lists what the store acknowledged", true},
    };
    // The list lives until the program ends, so callers may keep references to its rows, as
    // kccOption does with the one it returns.
    return options;
}

// Finds the row of an option by its id, for code that has an Opt from a command's list and needs
// its name or text. It returns a reference into the static table, so nothing is copied and the
// caller must not free or change it.
const KccOption& kccOption(Opt id)
{
    // A linear search is enough for a table this short. Ids are expected to be unique: with two
    // rows for one id, the first would win and the second would never be found.
    for (const KccOption& o : kccOptions())
        if (o.id == id)
            return o;
    // An id without a row gets the first row, which is --home, because a reference has to refer to
    // something. The caller cannot tell this from a real match, so every new Opt value needs its
    // own row in kccOptions.
    return kccOptions().first();
}

// Each row gives the name, the argument pattern, a one-line summary, the long text, the options,
// the least and greatest number of arguments, one more number and a flag. A greatest number of -1
// means no upper limit, as for batch-get with its KEY... pattern. The number after it is 1 for set
// and put, the commands that take a VALUE after KEY, and -1 for the others. The flag is true only
// for stress-worker, the command that stress runs in its worker processes.
const QList<KccCommand>& kccCommands()
{
    // The option lists decide what applies to a command, so they differ on purpose: check loads no
    // plug-in and therefore leaves out kPlugin, and stress names --app and --plugin but not
    // --verbose. --home and --help are in no list, so code that checks options against these lists
    // has to treat those two separately. The argument counts are not the whole rule: set allows 1
    // or 2 because the value may come from --stdin, so "set KEY" alone passes the count and needs
    // a further check. In the long texts an empty line starts a new paragraph, and backslashes are
    // doubled for C++: "\\t" is shown as \t.
    static const QList<KccCommand> commands{
        {"get", "KEY", "print the value of KEY",
         "Prints the value and a newline (with -z a NUL; with --json an object {KEY: VALUE}). "
         "Exit 1 when KEY has no value, 3 when the store has no usable database.",
         with({Opt::Sub, Opt::Scope, Opt::Json, Opt::Zero}, kPlugin), 1, 1, -1, false},
        {"set", "KEY VALUE | KEY - | KEY --stdin",
         "write KEY; kcc exits 0 only once the value is in the file",
         "The store queues the write and writes it when kcc closes it; kcc then reads the "
         "database file and exits 0 only when it holds VALUE (3 with the reason otherwise, for "
         "example when another process held the write lock past the close). With - or --stdin "
         "the value is standard input byte for byte, a final newline included; it must be UTF-8 "
         "text.\n\nA VALUE that starts with - is taken as it is (kcc set volume -5, kcc set "
         "KEY --help) unless it is one of the options of set; after -- every argument is "
         "taken as it is (kcc set KEY -- --stdin; kcc set KEY -- - stores \"-\"). The store's "
         "probe record is refused as KEY (exit 2), here and for rm and put.",
         with({Opt::Sub, Opt::Scope, Opt::Stdin}, kPlugin), 1, 2, 1, false},
        {"rm", "KEY", "remove KEY; kcc exits 0 only once it is gone from the file",
         "Queued like set; kcc reads the file after closing the store.",
         with({Opt::Sub, Opt::Scope}, kPlugin), 1, 1, -1, false},
        {"put", "KEY VALUE | KEY - | --remove KEY",
         "write or remove KEY through at once and wait for the store's answer",
         "A write start that another process keeps busy is tried again for up to 5 s. kcc "
         "reads the file after closing the store, as for set.",
         with({Opt::Sub, Opt::Scope, Opt::Stdin, Opt::Remove}, kPlugin), 1, 2, 1, false},
        {"batch-get", "KEY...", "print several keys of one sub-database",
         "Prints KEY<TAB>VALUE lines, escaped as with export --lines (with -z: KEY NUL VALUE "
         "NUL; with --json: one object, null for a key without a value). Exit 1 when a key has "
         "no value; with --all-or-nothing nothing is printed then.",
         with({Opt::Sub, Opt::Scope, Opt::AllOrNothing, Opt::Json, Opt::Zero}, kPlugin), 1, -1, -1,
         false},
        {"list", "", "print the keys of a sub-database (-s NAME, default maintable)",
         "One key per line, escaped as with export --lines (-z: NUL-terminated; --json: an "
         "array). The store's own probe record is left out. Exit 1 when there is no such "
         "sub-database.",
         with({Opt::Sub, Opt::Scope, Opt::Json, Opt::Zero}, kPlugin), 0, 0, -1, false},
        {"tables", "", "print the names of the sub-databases",
         "One name per line, escaped (-z: NUL-terminated; --json: an array of objects with "
         "\"name\" and \"keys\", the number of keys).",
         with({Opt::Json, Opt::Zero}, kPlugin), 0, 0, -1, false},
        {"export", "", "print every sub-database, or one (-s NAME), losslessly",
         "The default is one JSON document: {\"format\": \"kcc-export\", \"version\": 1, "
         "\"tables\": [{\"name\": NAME, \"entries\": [[KEY, VALUE], ...]}, ...]}, sub-databases "
         "and keys in the database's byte order. A name, key or value that is UTF-8 text is a "
         "JSON string (a NUL is \\u0000); other bytes are written as {\"base64\": \"...\"}. "
         "--json-lines prints one JSON array [NAME, KEY, VALUE] per line (an empty sub-database "
         "as [NAME]). --lines prints NAME<TAB>KEY<TAB>VALUE lines: backslash, tab, newline, "
         "carriage return and NUL are written \\\\ \\t \\n \\r \\0, other control bytes and "
         "bytes that are not UTF-8 as \\xHH; empty sub-databases do not appear.\n\nThe store's "
         "own probe record is left out. Export, import into an empty home and export again give "
         "the same output.",
         with({Opt::Sub, Opt::Scope, Opt::Lines, Opt::JsonLines}, kPlugin), 0, 0, -1, false},
        {"import", "FILE | -", "write the keys of a file into the store, all or nothing",
         "Reads an export (the JSON document or --json-lines; the form is recognised), a JSON "
         "object of KEY to string, number, boolean or null (null removes the key) for the "
         "sub-database of -s (default maintable), or with --multi an object of sub-database "
         "name to such objects. - reads standard input.\n\nKeys of the store that the file does "
         "not name stay (a merge); with --empty-first every sub-database named in the file is "
         "emptied first (a replace). The whole file is checked before anything is written (exit "
         "5 names the first problem and where it is): the store keeps UTF-8 text only, so a "
         "name, key or value in base64 that is not UTF-8 text is refused, as are empty keys, "
         "keys longer than the store holds, the store's probe record, a key given twice for "
         "one sub-database (or any name given twice in one JSON object) and a number the store "
         "would not keep as written (an integer beyond 2^53, or 0.30000000000000001, stored "
         "as 0.3: write it as a string). A file of more than 256 sub-databases (one "
         "database holds at most 256, maintable included) is refused before anything is "
         "written. The store then writes everything in one request; kcc reads the file back "
         "and exits 0 only when the database holds what was asked.",
         with({Opt::Sub, Opt::Scope, Opt::EmptyFirst, Opt::AllOrNothing, Opt::Multi}, kPlugin), 1,
         1, -1, false},
        {"drop", "NAME", "drop the sub-database NAME (the name as it is, without the naming rule)",
         "maintable, which every database keeps (the store writes its probe record there), is "
         "emptied of the keys instead. Exit 0 once the file no longer holds them.",
         kPlugin, 1, 1, -1, false},
        {"status", "", "where the database is, what it holds and whether the store can use it",
         "Shows the folder in use and its kind, the data file, the lock-file mode (0: the lock "
         "file's header is flushed through its mapping; 1: written with a plain write, the mode "
         "that later processes use after an open that blocked), whether other processes of the "
         "suite are running, the last backup and the backup files, and the number of keys of "
         "each sub-database (the probe record not counted). Exit 3 when the store cannot use "
         "its database.",
         with({Opt::Report, Opt::Json}, kPlugin), 0, 0, -1, false},
        {"check",
         "",
         "check the database files with libmdbx's checker before anything opens them",
         "Runs mdbx_chk (beside kcc, else on PATH) on the data file of the location in use, and "
         "with --all on every backup generation, and says what the store will do at its next "
         "start: open the database, move back to the preferred folder, or restore from the first "
         "backup generation that exists and passes the check, or start a new, empty database. "
         "No plug-in is loaded. Exit 0 when every checked file is sound, 6 when one is damaged, "
         "3 when the store can make no database where it needs one (a file where its folder "
         "belongs).",
         {Opt::All, Opt::Json},
         0,
         0,
         -1,
         false},
        {"watch", "[KEY]", "print the changes any process makes, until interrupted",
         "Watches the sub-database of -s (with KEY only that key, default sub-database "
         "maintable; with neither, every sub-database) by polling the database's transaction id "
         "every --interval MS: a poll when nothing changed reads only that number. Each change "
         "is a line set<TAB>NAME<TAB>KEY<TAB>VALUE or rm<TAB>NAME<TAB>KEY, escaped as with "
         "export --lines (-z: NUL-terminated fields; --json: one object per line). --count N "
         "ends after N changes, SIGINT and SIGTERM end it with exit 0. While it runs the "
         "database counts as in use: no other process deletes it to restore it.",
         with({Opt::Sub, Opt::Scope, Opt::Json, Opt::Zero, Opt::Count, Opt::Interval}, kPlugin), 0,
         1, -1, false},
        {"stress",
         "",
         "a bounded mixed load of real kcc processes, then a check",
         "Starts --procs worker processes of --threads threads for --seconds: cached and "
         "uncached reads, queued writes, write-through and overwrites, in a new temporary "
         "sandbox unless --home is given (removed at the end). Prints operations per second and "
         "latency percentiles (write-through timed from the call to its callback), the requests "
         "the store refused, write starts retried because another process was writing, and the "
         "check that everything acknowledged (write-through, overwrites, each key's last queued "
         "write) is in the file. SIGINT or SIGTERM stops the workers and cleans up. Exit 3 when "
         "a worker failed or never opened its database, or anything acknowledged is missing.",
         {Opt::Procs, Opt::Threads, Opt::Seconds, Opt::Json, Opt::App, Opt::Plugin},
         0,
         0,
         -1,
         false},
        {"stress-worker", "", "one worker of stress", "",
         with({Opt::Id, Opt::Threads, Opt::Seconds, Opt::Ack}, kPlugin), 0, 0, -1, true},
        {"help", "[COMMAND]", "the help of kcc, or of COMMAND", "", {}, 0, 1, -1, false},
        {"version", "", "print the versions of kcc and libmdbx", "", {}, 0, 0, -1, false},
    };
    // Callers share this one list, and the order of the rows is the order in which anything that
    // walks the table meets the commands. Initialisation of the static list is thread-safe, and
    // later calls only return the reference.
    return commands;
}
