// Crash images from write logs.
//
// A workload runs in a sandbox with libkcc_crashlog.so preloaded; the log
// holds every change to the sandbox's files and folders in order, with the
// workload's acknowledgements between them. An image is the sandbox as a
// power cut after the first `crashAt` records could leave it:
// - a file holds everything written before its last sync, plus, of the
//   writes after that sync, none (an image at a sync), all (a prefix) or a
//   random subset; the last of those kept may be torn at a 512-byte sector;
// - folder changes (create, link, rename, unlink, mkdir, rmdir) reach the
//   disk in order, as a journal keeps them: all changes before a folder
//   sync, a sync of everything, or a sync of a file created or linked by
//   one of them are durable; of the later ones a random tail may be lost.
// Each image is copied into a fresh sandbox, checked with mdbx_chk as
// found, opened with the plug-in in a fresh process that reads every value
// acknowledged before the crash point and writes once, and checked with
// mdbx_chk again (after libmdbx's own recovery in that open). Tables that
// are written in batches are read raw afterwards for batches that are
// half there.
// The negative control drops what one sync made durable right before an
// acknowledgement, or keeps a commit's meta page without the pages synced
// before it: the checker must report every such image.
//
// Acknowledgement lines (tab-separated), written by the workloads:
//   K table key value      the value was promised
//   R table key            a removal was asked for: the key may be gone
//   D table key            the removal was promised
//   B table prefix n value the n keys prefix0..prefix(n-1) all hold value
//   V table version n      the table holds o0..o(n-1) = version or later
#include "crashimages.h"

#include "crash/kcccrashlog.h"
#include "distributor/kasyncoutputevent.h"
#include "distributor/koutputdistributormanage.h"
#include "kcctestsupport.h"
#include "mdb/kmddb.h"
#include "platform/kcclock.h"
#include "recovery/kccmishapmgr.h"
#include "sdk/kcchandler.h"
#include "sdk/kccinitreport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>

using namespace kcctest;
using orx::kcc::BatchOptions;
using orx::kcc::FlushOptions;
using orx::kcc::ValueOptions;

// --- workloads (child processes, run with the recorder preloaded) ------------

namespace {

int g_ackFd = -1;

void openAcks(const QString& path)
{
    g_ackFd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
}

// One line, right after the promise it records was made.
void ack(const QStringList& fields)
{
    const QByteArray line = (fields.join('\t') + '\n').toUtf8();
    if (g_ackFd >= 0)
        (void)::write(g_ackFd, line.constData(), size_t(line.size()));
}

bool flushWriteWait(KCCHandler* h, const QString& table, const QString& key, const QString& value,
                    bool isRemove)
{
    clearCompletions();
    FlushOptions f;
    f.callback = &recordCompletion;
    f.isRemove = isRemove;
    f.valueOptions.subDbName = table;
    h->flushWrite(key, value, f);
    waitUntil([] { return !completions().isEmpty(); }, 20000);
    return !completions().isEmpty() && completions().first().ok;
}

// Write-through values one at a time, each acknowledged by its callback;
// every fifth step also removes an earlier one.
void writeThrough(KCCHandler* h, const QString& tag, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString key = QStringLiteral("w%1_%2").arg(tag).arg(i);
        const QString value = QStringLiteral("v%1").arg(i);
        if (flushWriteWait(h, "acked", key, value, false))
            ack({"K", "acked", key, value});
        if (i % 5 == 4) {
            const QString gone = QStringLiteral("w%1_%2").arg(tag).arg(i - 2);
            ack({"R", "acked", gone});  // from here on the value may be gone
            if (flushWriteWait(h, "acked", gone, QString(), true))
                ack({"D", "acked", gone});
        }
    }
}

void runOnWorker(KCCHandler* h, const std::function<void()>& f)
{
    kccHandoffRelease();
    QMetaObject::invokeMethod(h->distributor()->workerForTesting(), f,
                              Qt::BlockingQueuedConnection);
}

}  // namespace

KCC_CHILD(crash_writethrough)
{
    openAcks(args.value(0));
    KCCHandler* h = startHandler();
    writeThrough(h, args.value(1), args.value(2).toInt());
    deleteCCHandlerCallback();
    return 0;
}

// Queued batches, each written by a forced flush in one transaction.
KCC_CHILD(crash_queued)
{
    openAcks(args.value(0));
    KCCHandler* h = startHandler();
    ValueOptions o;
    o.subDbName = "batches";
    for (int round = 0; round < args.value(1).toInt(); ++round) {
        for (int i = 0; i < 20; ++i)
            h->setValue(QStringLiteral("r%1/%2").arg(round).arg(i), QString::number(round), o);
        runOnWorker(h, [h] { h->distributor()->workerForTesting()->onFlushTimeout(); });
        if (static_cast<KMdDb*>(h->distributor()->database(0))->pendingCount() == 0)
            ack({"B", "batches", QStringLiteral("r%1/").arg(round), "20", QString::number(round)});
    }
    deleteCCHandlerCallback();
    return 0;
}

// Overwrites of one table with emptyFirst, all or nothing, one version each.
KCC_CHILD(crash_overwrite)
{
    openAcks(args.value(0));
    KCCHandler* h = startHandler();
    for (int version = 1; version <= args.value(1).toInt(); ++version) {
        QList<orx::kcc::VantorelBatchData> items;
        for (int i = 0; i < 30; ++i)
            items.append({QStringLiteral("o%1").arg(i), QString::number(version), 1});
        clearCompletions();
        BatchOptions b;
        b.subDbName = "big";
        b.emptyFirst = true;
        b.batchMode = 1;
        b.callback = &recordCompletion;
        h->overwrite(items, b);
        waitUntil([] { return !completions().isEmpty(); }, 20000);
        if (!completions().isEmpty() && completions().first().ok)
            ack({"V", "big", QString::number(version), "30"});
    }
    deleteCCHandlerCallback();
    return 0;
}

// Write-through values with a backup cycle after every few.
KCC_CHILD(crash_backup)
{
    openAcks(args.value(0));
    KCCHandler* h = startHandler();
    for (int cycle = 0; cycle < args.value(1).toInt(); ++cycle) {
        writeThrough(h, QStringLiteral("c%1").arg(cycle), 4);
        runOnWorker(h, [h] { h->distributor()->mishapMgr()->doBackup(); });
    }
    deleteCCHandlerCallback();
    return 0;
}

// Starts on a damaged live database whose backup holds "pre" values
// (promised before this process ran), then writes through.
KCC_CHILD(crash_restore)
{
    openAcks(args.value(0));
    for (int i = 0; i < args.value(1).toInt(); ++i)
        ack({"K", "maintable", QStringLiteral("pre%1").arg(i), QStringLiteral("p%1").arg(i)});
    KCCHandler* h = startHandler();
    fprintf(stderr, "crash_restore: is_perform_restore=%s\n",
            qPrintable(h->initReport()->fields().value("is_perform_restore")));
    writeThrough(h, "r", args.value(2).toInt());
    deleteCCHandlerCallback();
    return 0;
}

// Opens a crash image as a host would: reads every promised value, writes
// once. Expectations: "table<TAB>key<TAB>value" or "table<TAB>key" (absent).
KCC_CHILD(crash_check)
{
    KCCHandler* h = startHandler();
    result["fields"] = reportJson(h->initReport()->fields());
    result["dbPath"] = h->dbPath(ValueOptions());
    QFile in(args.value(0));
    in.open(QIODevice::ReadOnly);
    int checked = 0, lost = 0;
    QStringList sample;
    for (const QByteArray& line : in.readAll().split('\n')) {
        const QStringList p = QString::fromUtf8(line).split('\t');
        if (p.size() < 2)
            continue;
        ++checked;
        ValueOptions o;
        o.subDbName = p[0];
        QVariant v;
        const bool found = h->flushRead(p[1], &v, o);
        const bool ok = p.size() == 3 ? found && v.toString() == p[2] : !found;
        if (!ok) {
            ++lost;
            if (sample.size() < 4)
                sample << p.join('=') + (found ? " read " + v.toString() : " missing");
        }
    }
    result["checked"] = checked;
    result["lost"] = lost;
    result["sample"] = sample.join("; ");
    result["writable"] = flushWriteWait(h, "maintable", "crash_check", "1", false);
    deleteCCHandlerCallback();
    // The batch tables as stored, read once the plug-in closed the file.
    const QString dbPath = result["dbPath"].toString();
    QJsonObject rounds;
    const auto batches = rawDump(dbPath, "batches");
    for (auto it = batches.constBegin(); it != batches.constEnd(); ++it) {
        const QString round = it.key().section('/', 0, 0);
        rounds[round] = rounds[round].toInt() + 1;
    }
    result["rounds"] = rounds;
    const auto big = rawDump(dbPath, "big");
    QSet<QString> versions;
    for (const QString& v : big)
        versions.insert(v);
    result["bigItems"] = int(big.size());
    result["bigVersions"] = QStringList(versions.values()).join(',');
    return 0;
}

namespace crashimages {
namespace {

// --- the log and the file system it describes ------------------------------

struct Event {
    quint32 type = 0;
    int inode = -1;  // internal inode (a new one for every file created)
    quint64 off = 0;
    qint64 dataAt = 0;
    qint64 len = 0;
    QString path;  // relative to the sandbox root, starting with '/'
    QString path2;
    int nameAnchor = -1;  // SYNC: the inode's last create or link before it
};

struct Entry {
    bool dir = false;
    int inode = -1;
};

struct Trace {
    QVector<Event> events;
    QByteArray data;
    QVector<QByteArray> initial;     // per inode: content when the log began
    QVector<QVector<int>> perInode;  // per inode: its WRITE/TRUNC/EXTEND/SYNC events
    QMap<QString, Entry> names;      // the namespace when the log began
    QVector<int> syncs;              // SYNC events
    QVector<int> acks;               // ACK events
    bool isData(int i) const
    {
        const quint32 t = events[i].type;
        return t == KCC_CRASH_WRITE || t == KCC_CRASH_TRUNC || t == KCC_CRASH_EXTEND;
    }
    bool isName(int i) const
    {
        const quint32 t = events[i].type;
        return t == KCC_CRASH_CREATE || t == KCC_CRASH_LINK || t == KCC_CRASH_RENAME ||
               t == KCC_CRASH_UNLINK || t == KCC_CRASH_MKDIR || t == KCC_CRASH_RMDIR;
    }
};

const QStringList kTops{"/tarsel", "/office", "/tmp", "/config"};

bool inImage(const QString& rel)
{
    for (const QString& t : kTops)
        if (rel == t || rel.startsWith(t + '/'))
            return true;
    return false;
}

// The sandbox's files when the log begins: relative path -> inode number.
struct Snapshot {
    QMap<QString, quint64> files;
    QSet<QString> dirs;
    QMap<quint64, QByteArray> content;
};

Snapshot takeSnapshot(const QString& root)
{
    Snapshot s;
    for (const QString& top : kTops) {
        s.dirs.insert(top);
        QDirIterator it(root + top, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString p = it.next();
            struct stat st;
            if (::lstat(QFile::encodeName(p).constData(), &st) != 0)
                continue;
            const QString rel = p.mid(root.size());
            if (S_ISDIR(st.st_mode)) {
                s.dirs.insert(rel);
            } else if (S_ISREG(st.st_mode)) {
                QFile f(p);
                f.open(QIODevice::ReadOnly);
                s.files.insert(rel, st.st_ino);
                s.content.insert(st.st_ino, f.readAll());
            }
        }
    }
    return s;
}

bool loadTrace(const QString& file, const QString& root, const Snapshot& snap, Trace& t)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    t.data = f.readAll();
    QHash<quint64, int> current;  // inode number -> internal inode
    auto fresh = [&](const QByteArray& content) {
        t.initial.append(content);
        t.perInode.append(QVector<int>());
        return int(t.initial.size() - 1);
    };
    for (auto it = snap.files.constBegin(); it != snap.files.constEnd(); ++it) {
        if (!current.contains(it.value()))
            current.insert(it.value(), fresh(snap.content.value(it.value())));
        t.names.insert(it.key(), {false, current.value(it.value())});
    }
    for (const QString& d : snap.dirs)
        t.names.insert(d, {true, -1});
    QHash<int, int> lastName;  // internal inode -> its last create/link event
    const auto rel = [&](const QByteArray& p) {
        const QString s = QFile::decodeName(p);
        return s.startsWith(root) ? s.mid(root.size()) : s;
    };
    qint64 at = 0;
    while (at + qint64(sizeof(KccCrashRecord)) <= t.data.size()) {
        KccCrashRecord r;
        memcpy(&r, t.data.constData() + at, sizeof r);
        at += sizeof r;
        Event e;
        e.type = r.type;
        e.off = r.off;
        e.path = rel(t.data.mid(at, r.pathLen));
        at += r.pathLen;
        e.path2 = rel(t.data.mid(at, r.path2Len));
        at += r.path2Len;
        e.dataAt = at;
        e.len = qint64(r.len);
        at += qint64(r.len);
        if (at > t.data.size())
            break;  // a record cut short: the log ends before it
        switch (r.type) {
        case KCC_CRASH_CREATE:
        case KCC_CRASH_TMPFILE:
        case KCC_CRASH_MKDIR:
            e.inode = fresh({});
            current.insert(r.ino, e.inode);
            break;
        case KCC_CRASH_OPEN:
        case KCC_CRASH_LINK:
        case KCC_CRASH_WRITE:
        case KCC_CRASH_TRUNC:
        case KCC_CRASH_EXTEND:
        case KCC_CRASH_SYNC:
            if (!current.contains(r.ino))
                current.insert(r.ino, fresh({}));
            e.inode = current.value(r.ino);
            break;
        default:
            break;
        }
        const int index = t.events.size();
        if (r.type == KCC_CRASH_CREATE || r.type == KCC_CRASH_TMPFILE || r.type == KCC_CRASH_LINK ||
            r.type == KCC_CRASH_MKDIR)
            lastName.insert(e.inode, index);
        if (r.type == KCC_CRASH_SYNC) {
            e.nameAnchor = lastName.value(e.inode, -1);
            t.syncs.append(index);
        }
        if (r.type == KCC_CRASH_ACK)
            t.acks.append(index);
        if (r.type == KCC_CRASH_WRITE || r.type == KCC_CRASH_TRUNC || r.type == KCC_CRASH_EXTEND ||
            r.type == KCC_CRASH_SYNC)
            t.perInode[e.inode].append(index);
        t.events.append(e);
    }
    return true;
}

// --- building an image --------------------------------------------------------

enum Mode { AtSync, Prefix, Subset };
const char* const kModeName[] = {"at a sync", "prefix", "subset"};

struct ImageCut {
    int crashAt = 0;  // records [0, crashAt) happened
    Mode mode = AtSync;
    quint32 seed = 0;
    bool loseNameTail = false;
    bool tear = true;  // false: the replay of the whole log, nothing torn
    // Negative control: data records [dropFrom, dropTo) of dropInode lost
    // although synced.
    int dropInode = -1, dropFrom = -1, dropTo = -1;
};

void applyData(QByteArray& content, const Trace& t, const Event& e, qint64 keep)
{
    switch (e.type) {
    case KCC_CRASH_WRITE: {
        const qint64 end = qint64(e.off) + keep;
        if (content.size() < end)
            content.append(QByteArray(int(end - content.size()), '\0'));
        memcpy(content.data() + e.off, t.data.constData() + e.dataAt, size_t(keep));
        break;
    }
    case KCC_CRASH_TRUNC:
        if (content.size() > qint64(e.off))
            content.truncate(int(e.off));
        else
            content.append(QByteArray(int(qint64(e.off) - content.size()), '\0'));
        break;
    case KCC_CRASH_EXTEND:
        if (content.size() < qint64(e.off))
            content.append(QByteArray(int(qint64(e.off) - content.size()), '\0'));
        break;
    }
}

// The bytes of a write kept when it is torn: whole 512-byte sectors of the
// file from its start, fewer than all of them.
qint64 tornLength(const Event& e, QRandomGenerator& rng)
{
    QVector<qint64> cuts;  // lengths at sector boundaries inside the write
    for (qint64 b = (qint64(e.off) / 512 + 1) * 512; b < qint64(e.off) + e.len; b += 512)
        cuts.append(b - qint64(e.off));
    if (cuts.isEmpty())
        return 0;  // one sector: written whole or not at all
    const int n = int(rng.bounded(quint32(cuts.size() + 1)));
    return n == 0 ? 0 : cuts[n - 1];
}

// Writes the image of `cut` under `root` (a fresh sandbox).
void buildImage(const Trace& t, const ImageCut& cut, const QString& root)
{
    QRandomGenerator rng(cut.seed);
    // Folder changes: durable up to the last anchor, then a tail may be lost.
    int durable = -1;
    QVector<int> nameEvents;
    for (int i = 0; i < cut.crashAt; ++i) {
        const Event& e = t.events[i];
        if (e.type == KCC_CRASH_DIRSYNC || e.type == KCC_CRASH_SYNCALL)
            durable = i;
        else if (e.type == KCC_CRASH_SYNC && e.nameAnchor > durable)
            durable = e.nameAnchor;
        if (t.isName(i))
            nameEvents.append(i);
    }
    int end = cut.crashAt;
    if (cut.loseNameTail) {
        QVector<int> open;
        for (int i : nameEvents)
            if (i > durable)
                open.append(i);
        if (!open.isEmpty())
            end = open[int(rng.bounded(quint32(open.size())))];
    }
    QMap<QString, Entry> names = t.names;
    for (int i : nameEvents) {
        if (i > durable && i >= end)
            continue;
        const Event& e = t.events[i];
        switch (e.type) {
        case KCC_CRASH_CREATE:
        case KCC_CRASH_LINK:
            names.insert(e.path, {false, e.inode});
            break;
        case KCC_CRASH_MKDIR:
            names.insert(e.path, {true, -1});
            break;
        case KCC_CRASH_UNLINK:
        case KCC_CRASH_RMDIR:
            names.remove(e.path);
            break;
        case KCC_CRASH_RENAME: {
            if (!names.contains(e.path))
                break;
            QMap<QString, Entry> moved;
            for (auto it = names.begin(); it != names.end();) {
                if (it.key() == e.path || it.key().startsWith(e.path + '/')) {
                    moved.insert(e.path2 + it.key().mid(e.path.size()), it.value());
                    it = names.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto it = names.begin(); it != names.end();)
                it = it.key() == e.path2 || it.key().startsWith(e.path2 + '/') ? names.erase(it)
                                                                               : ++it;
            for (auto it = moved.constBegin(); it != moved.constEnd(); ++it)
                names.insert(it.key(), it.value());
            break;
        }
        }
    }
    // The last data record before the crash point (torn in a prefix image).
    int lastData = -1;
    for (int i = cut.crashAt - 1; i >= 0 && lastData < 0; --i)
        if (t.events[i].type == KCC_CRASH_WRITE)
            lastData = i;
    int lastSyncAll = -1;
    for (int i = 0; i < cut.crashAt; ++i)
        if (t.events[i].type == KCC_CRASH_SYNCALL)
            lastSyncAll = i;
    QHash<int, QByteArray> contents;
    auto contentOf = [&](int inode) -> QByteArray {
        if (contents.contains(inode))
            return contents.value(inode);
        QByteArray c = t.initial[inode];
        int lastSync = lastSyncAll;
        for (int i : t.perInode[inode])
            if (i < cut.crashAt && t.events[i].type == KCC_CRASH_SYNC)
                lastSync = std::max(lastSync, i);
        QVector<int> kept;
        for (int i : t.perInode[inode]) {
            if (i >= cut.crashAt || !t.isData(i))
                continue;
            if (inode == cut.dropInode && i >= cut.dropFrom && i < cut.dropTo)
                continue;
            if (i < lastSync || cut.mode == Prefix || (cut.mode == Subset && rng.bounded(2u) == 0))
                kept.append(i);
        }
        int torn = -1;
        if (cut.tear && cut.mode == Prefix && !kept.isEmpty() && kept.last() == lastData &&
            lastData > lastSync && rng.bounded(2u) == 0)
            torn = lastData;
        if (cut.tear && cut.mode == Subset && !kept.isEmpty() && kept.last() > lastSync &&
            rng.bounded(2u) == 0)
            torn = kept.last();
        for (int i : kept) {
            const Event& e = t.events[i];
            applyData(c, t, e, i == torn ? tornLength(e, rng) : e.len);
        }
        contents.insert(inode, c);
        return c;
    };
    for (auto it = names.constBegin(); it != names.constEnd(); ++it) {
        if (!inImage(it.key()))
            continue;
        if (it.value().dir) {
            QDir().mkpath(root + it.key());
            continue;
        }
        QDir().mkpath(QFileInfo(root + it.key()).path());
        QFile f(root + it.key());
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(contentOf(it.value().inode));
    }
}

// --- checking an image ----------------------------------------------------------

struct Expect {
    QMap<QPair<QString, QString>, QString> values;  // (table, key) -> value; null: absent
    QVector<QStringList> batches;                   // B lines
    int version = 0;                                // newest V of "big"
    int versionItems = 0;
    int promises = 0;
};

Expect expectations(const Trace& t, int crashAt)
{
    Expect x;
    for (int i : t.acks) {
        if (i >= crashAt)
            break;
        const Event& e = t.events[i];
        for (const QByteArray& line : t.data.mid(e.dataAt, e.len).split('\n')) {
            const QStringList p = QString::fromUtf8(line).split('\t');
            if (p.value(0) == "K" && p.size() == 4)
                x.values.insert({p[1], p[2]}, p[3]);
            else if (p.value(0) == "R" && p.size() == 3)
                x.values.remove({p[1], p[2]});
            else if (p.value(0) == "D" && p.size() == 3)
                x.values.insert({p[1], p[2]}, QString());
            else if (p.value(0) == "B" && p.size() == 5)
                x.batches.append(p);
            else if (p.value(0) == "V" && p.size() == 4) {
                x.version = p[2].toInt();
                x.versionItems = p[3].toInt();
            } else
                continue;
            ++x.promises;
        }
    }
    return x;
}

struct Result {
    int tried = 0, opened = 0, refusedAsFound = 0, unsound = 0, lost = 0, checked = 0, partial = 0,
        restored = 0, backupsTorn = 0, failedImages = 0;
    QMap<QString, int> byMode;
    void add(const Result& o)
    {
        tried += o.tried;
        opened += o.opened;
        refusedAsFound += o.refusedAsFound;
        unsound += o.unsound;
        lost += o.lost;
        checked += o.checked;
        partial += o.partial;
        restored += o.restored;
        backupsTorn += o.backupsTorn;
        failedImages += o.failedImages;
        for (auto it = o.byMode.constBegin(); it != o.byMode.constEnd(); ++it)
            byMode[it.key()] += it.value();
    }
};

Result checkImage(const Trace& t, const ImageCut& cut, const QString& what, const QString& keepDir)
{
    Result r;
    r.tried = 1;
    r.byMode[kModeName[cut.mode]] = 1;
    Sandbox box;
    buildImage(t, cut, box.root());
    if (QFileInfo::exists(box.priorityDb() + "/mdbx.dat") && !mdbxCheck(box.priorityDb()))
        r.refusedAsFound = 1;
    for (const QString& bak : {box.officeBak(), box.officePrev(), box.tempBak()})
        if (QFileInfo::exists(bak + "/mdbx.dat") && !mdbxCheck(bak))
            ++r.backupsTorn;
    const Expect x = expectations(t, cut.crashAt);
    QTemporaryDir tmp;
    QFile exp(tmp.path() + "/expect");
    exp.open(QIODevice::WriteOnly);
    for (auto it = x.values.constBegin(); it != x.values.constEnd(); ++it)
        exp.write((it.key().first + '\t' + it.key().second +
                   (it.value().isNull() ? QString() : '\t' + it.value()) + '\n')
                      .toUtf8());
    for (const QStringList& b : x.batches)
        for (int i = 0; i < b[3].toInt(); ++i)
            exp.write((b[1] + '\t' + b[2] + QString::number(i) + '\t' + b[4] + '\n').toUtf8());
    exp.close();
    const ChildResult c = runChild(box, "crash_check", {exp.fileName()}, 120000);
    const QString dbPath = c.json["dbPath"].toString();
    const QJsonObject fields = c.json["fields"].toObject();
    r.opened = c.exitCode == 0 && !c.crashed && !dbPath.isEmpty() && c.json["writable"].toBool();
    r.restored =
        fields["is_perform_restore"].toString() != "0" || fields["is_switch"].toString() != "0" ? 1
                                                                                                : 0;
    r.checked = c.json["checked"].toInt() + (x.version > 0 ? 1 : 0);
    r.lost = c.json["lost"].toInt();
    QString chk;
    if (dbPath.isEmpty() || !mdbxCheck(dbPath, &chk))
        r.unsound = 1;
    // Batches half there: a queued batch is all or nothing, an overwrite
    // leaves one whole version.
    const QJsonObject rounds = c.json["rounds"].toObject();
    for (auto it = rounds.constBegin(); it != rounds.constEnd(); ++it)
        r.partial += it.value().toInt() == 20 ? 0 : 1;
    const int bigItems = c.json["bigItems"].toInt();
    const QStringList versions = c.json["bigVersions"].toString().split(',', Qt::SkipEmptyParts);
    const bool whole = bigItems == 30 && versions.size() == 1;
    if (!(whole || (bigItems == 0 && x.version == 0)))
        r.partial += 1;
    if (x.version > 0 && whole && versions.value(0).toInt() < x.version)
        r.lost += 1;  // (a table that is not whole counts as partial)
    const bool bad = !r.opened || r.unsound || r.lost || r.partial;
    if (bad && cut.dropInode >= 0) {
        r.failedImages = 1;  // a control image: reporting it is what must happen
        return r;
    }
    if (bad) {
        r.failedImages = 1;
        fprintf(stderr,
                "crash image %s: records %d, %s, seed %u%s%s: opened %d, unsound %d, lost %d "
                "(%s), partial %d, big %lld items %s, fields %s%s%s\n",
                qPrintable(what), cut.crashAt, kModeName[cut.mode], cut.seed,
                cut.loseNameTail ? ", folder tail lost" : "", "", r.opened, r.unsound, r.lost,
                qPrintable(c.json["sample"].toString()), r.partial, qlonglong(bigItems),
                qPrintable(versions.join(',')),
                QJsonDocument(fields).toJson(QJsonDocument::Compact).constData(),
                r.unsound ? "\n  mdbx_chk: " : "", qPrintable(chk.left(400)));
        if (!keepDir.isEmpty()) {
            const QString kept = QStringLiteral("%1/%2-%3-%4")
                                     .arg(keepDir, QString(what).replace(' ', '_'))
                                     .arg(cut.crashAt)
                                     .arg(cut.seed);
            QDir().mkpath(kept);
            QProcess::execute("cp", {"-a", box.root() + "/.", kept});
            fprintf(stderr, "  the image is kept in %s\n", qPrintable(kept));
        }
    }
    return r;
}

// --- workloads --------------------------------------------------------------------

struct Workload {
    QString name;
    QString what;
    QString child;
    QStringList args;  // after the ack file
    int processes = 1;
    bool sequential = false;  // one promise at a time: the negative control applies
    std::function<void(const Sandbox&)> setup;
};

void makeDbWith(const QString& folder, int pre)
{
    KMdDb db;
    db.openDb(folder);
    for (int i = 0; i < pre; ++i)
        db.setValue("maintable", QStringLiteral("pre%1").arg(i), QStringLiteral("p%1").arg(i),
                    true);
    db.closeDb();
}

// Runs the workload with the recorder; the log is `trace`, the sandbox as
// it was when the log began is returned.
Snapshot record(const Plan& plan, const Workload& w, const Sandbox& box, const QString& trace,
                const QString& acks)
{
    if (w.setup)
        w.setup(box);
    ::sync();  // what the set-up wrote is on disk before the log begins
    const Snapshot snap = takeSnapshot(box.root());
    QProcessEnvironment env = box.environment();
    env.insert("LD_PRELOAD", plan.shim);
    env.insert("KCC_CRASH_TRACE", trace);
    env.insert("KCC_CRASH_ROOT", box.root());
    env.insert("KCC_CRASH_ACKS", acks);
    QList<QProcess*> procs;
    for (int i = 0; i < w.processes; ++i) {
        auto* p = new QProcess;
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args = w.args;
        if (w.processes > 1)
            args[0] = args[0] + QString::number(i);
        p->start(QCoreApplication::applicationFilePath(),
                 QStringList{"--child", w.child, acks} + args);
        procs.append(p);
    }
    for (QProcess* p : procs) {
        if (!p->waitForFinished(240000) || p->exitCode() != 0)
            fprintf(stderr, "crash workload %s: a process ended with %d\n", qPrintable(w.name),
                    p->exitCode());
        delete p;
    }
    return snap;
}

QList<Workload> workloads()
{
    QList<Workload> list;
    list.append({"queued", "queued batches, each flushed", "crash_queued", {"30"}, 1, false, {}});
    list.append({"write-through",
                 "write-through values and removals",
                 "crash_writethrough",
                 {"a", "40"},
                 1,
                 true,
                 {}});
    list.append({"overwrite",
                 "overwrites with emptyFirst, all or nothing",
                 "crash_overwrite",
                 {"12"},
                 1,
                 false,
                 {}});
    list.append({"backup",
                 "write-through values, a backup cycle after every four",
                 "crash_backup",
                 {"4"},
                 1,
                 false,
                 [](const Sandbox& box) { box.writeSetting("backuptime", 0); }});
    list.append({"restore",
                 "a restore from the backup at open, then write-through values",
                 "crash_restore",
                 {"20", "15"},
                 1,
                 false,
                 [](const Sandbox& box) {
                     box.writeSetting("backuptime", QDateTime::currentMSecsSinceEpoch());
                     makeDbWith(box.priorityDb(), 20);
                     makeDbWith(box.officeBak(), 20);
                     QFile f(box.priorityDb() + "/mdbx.dat");
                     f.open(QIODevice::ReadWrite);
                     f.write(QByteArray(65536, '\xa5'));
                 }});
    list.append({"two processes",
                 "two processes writing through at once",
                 "crash_writethrough",
                 {"p", "25"},
                 2,
                 false,
                 {}});
    list.append({"lock-file mode 1",
                 "write-through values, lock-file mode 1",
                 "crash_writethrough",
                 {"m", "40"},
                 1,
                 true,
                 [](const Sandbox& box) { box.writeSetting("kmdbx_setup_mode", 1); }});
    return list;
}

// The cuts of one workload's images, drawn with `rng`.
QVector<ImageCut> drawSpecs(const Trace& t, int count, QRandomGenerator& rng)
{
    QVector<ImageCut> cuts;
    const int n = t.events.size();
    if (n == 0)
        return cuts;
    for (int i = 0; i < count; ++i) {
        ImageCut s;
        s.seed = rng.generate();
        s.mode = Mode(i % 3);
        if (s.mode == AtSync && !t.syncs.isEmpty())
            s.crashAt = t.syncs[int(rng.bounded(quint32(t.syncs.size())))] + 1;
        else
            s.crashAt = 1 + int(rng.bounded(quint32(n)));
        s.loseNameTail = rng.bounded(2u) == 0;
        cuts.append(s);
    }
    return cuts;
}

// Control images: right after an acknowledgement of a write-through value,
// either the writes made durable by the sync just before it are lost
// (dropSync), or the commit's last write is kept while the writes of the
// sync before it are lost (out of order across a sync).
QVector<ImageCut> drawControls(const Trace& t, int count, QRandomGenerator& rng)
{
    QVector<ImageCut> cuts;
    QVector<int> acks;
    for (int i : t.acks)
        if (t.data.mid(t.events[i].dataAt, 2) == "K\t")
            acks.append(i);
    for (int k = 0; k < count && !acks.isEmpty(); ++k) {
        const int a = acks[int(rng.bounded(quint32(acks.size())))];
        int s = -1;
        for (int i = a - 1; i >= 0 && s < 0; --i)
            if (t.events[i].type == KCC_CRASH_SYNC)
                s = i;
        if (s < 0)
            continue;
        const int inode = t.events[s].inode;
        const QVector<int>& ev = t.perInode[inode];
        const int at = int(std::find(ev.begin(), ev.end(), s) - ev.begin());
        int prev = -1, prevPrev = -1;  // the two syncs of that file before s
        for (int j = at - 1; j >= 0; --j) {
            if (t.events[ev[j]].type != KCC_CRASH_SYNC)
                continue;
            if (prev < 0)
                prev = ev[j];
            else {
                prevPrev = ev[j];
                break;
            }
        }
        ImageCut cut;
        cut.crashAt = a + 1;
        cut.mode = AtSync;
        cut.seed = rng.generate();
        cut.dropInode = inode;
        if (k % 2 == 0) {
            cut.dropFrom = prev + 1;
            cut.dropTo = s;
        } else {
            cut.dropFrom = prevPrev + 1;
            cut.dropTo = prev;
        }
        cuts.append(cut);
    }
    return cuts;
}

// The whole log replayed must give the files the workload left: else the
// recorder missed a change. Returns the paths that differ.
QStringList replayDiffers(const Trace& t, const QString& root)
{
    ImageCut all;
    all.crashAt = t.events.size();
    all.mode = Prefix;
    all.tear = false;
    QTemporaryDir image;
    buildImage(t, all, image.path());
    QStringList differ;
    for (const QString& base : {root, image.path()}) {
        for (const QString& top : kTops) {
            QDirIterator it(base + top, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString rel = it.next().mid(base.size());
                QFile a(root + rel), b(image.path() + rel);
                if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) ||
                    a.readAll() != b.readAll())
                    if (!differ.contains(rel))
                        differ << rel;
            }
        }
    }
    return differ;
}

QString figures(const Result& r)
{
    return QStringLiteral(
               "%1 opened, %2 unsound after libmdbx's recovery (%3 refused by mdbx_chk "
               "as found), %4 of %5 acknowledged lost, %6 partial batches; recovery "
               "restored or switched in %7; %8 torn backups")
        .arg(r.opened)
        .arg(r.unsound)
        .arg(r.refusedAsFound)
        .arg(r.lost)
        .arg(r.checked)
        .arg(r.partial)
        .arg(r.restored)
        .arg(r.backupsTorn);
}

}  // namespace

QList<Row> run(const Plan& plan)
{
    QList<Row> rows;
    const QList<Workload> list = workloads();
    const int perWorkload = std::max(1, plan.images / int(list.size()));
    const int controlsPer = std::max(2, plan.images / 100);
    Result control;
    Result all;
    int controlDetected = 0, controlTried = 0;
    for (int wi = 0; wi < list.size(); ++wi) {
        const Workload& w = list[wi];
        Sandbox box;
        QTemporaryDir logs;
        const QString trace = logs.path() + "/trace", acks = logs.path() + "/acks";
        const Snapshot snap = record(plan, w, box, trace, acks);
        Trace t;
        if (!loadTrace(trace, box.root(), snap, t) || t.events.isEmpty()) {
            rows.append({"crash images: " + w.name, w.what, "no write log was recorded",
                         "the workload leaves no log", false});
            continue;
        }
        const QStringList differ = replayDiffers(t, box.root());
        for (const QString& d : differ)
            fprintf(stderr, "crash workload %s: the replayed log differs from %s\n",
                    qPrintable(w.name), qPrintable(d));
        QRandomGenerator rng(plan.seed * 1000003u + quint32(wi));
        QVector<ImageCut> cuts = drawSpecs(t, perWorkload, rng);
        const int plain = cuts.size();
        if (w.sequential)
            cuts += drawControls(t, controlsPer, rng);
        QVector<Result> results(cuts.size());
        std::atomic<int> next{0};
        QList<QThread*> pool;  // QThreads: child processes need an event dispatcher
        for (int j = 0; j < std::max(1, plan.jobs); ++j) {
            pool.append(QThread::create([&] {
                for (int i; (i = next++) < cuts.size();)
                    results[i] = checkImage(t, cuts[i], w.name, plan.keepDir);
            }));
            pool.last()->start();
        }
        for (QThread* th : pool) {
            th->wait();
            delete th;
        }
        Result r;
        for (int i = 0; i < plain; ++i)
            r.add(results[i]);
        if (r.failedImages > 0 && !plan.keepDir.isEmpty()) {
            QDir().mkpath(plan.keepDir);
            QFile::copy(trace, plan.keepDir + "/" + QString(w.name).replace(' ', '_') + ".log");
        }
        for (int i = plain; i < cuts.size(); ++i) {
            ++controlTried;
            const Result& c = results[i];
            controlDetected += c.unsound || c.lost || c.partial || !c.opened ? 1 : 0;
            control.add(c);
        }
        all.add(r);
        int promises = 0;
        for (int i : t.acks)
            promises += int(t.data.mid(t.events[i].dataAt, t.events[i].len).count('\n'));
        rows.append({"crash images: " + w.name,
                     QStringLiteral("%1: %2 images of %3 records, %4 promises (%5 at a sync, "
                                    "%6 prefixes, %7 subsets)")
                         .arg(w.what)
                         .arg(r.tried)
                         .arg(t.events.size())
                         .arg(promises)
                         .arg(r.byMode.value(kModeName[AtSync]))
                         .arg(r.byMode.value(kModeName[Prefix]))
                         .arg(r.byMode.value(kModeName[Subset])),
                     figures(r) + QStringLiteral("; the whole log replays to the files left: %1")
                                      .arg(differ.isEmpty() ? "yes" : "NO"),
                     "an image does not open writable, mdbx_chk finds it unsound after the open, "
                     "an acknowledged value or removal is missing, a batch is half there, or the "
                     "whole log does not replay to the files the workload left",
                     r.tried > 0 && r.opened == r.tried && r.unsound == 0 && r.lost == 0 &&
                         r.partial == 0 && differ.isEmpty()});
    }
    rows.append({"crash images: all",
                 QStringLiteral("%1 images, seed %2").arg(all.tried).arg(plan.seed), figures(all),
                 QStringLiteral("fewer than %1 images were tried, or any workload's row fails")
                     .arg(plan.images - int(list.size())),
                 all.tried >= plan.images - int(list.size()) && all.failedImages == 0});
    rows.append({"crash images: negative control",
                 QStringLiteral("%1 images that lose one sync's writes or keep a commit without "
                                "the pages synced before it")
                     .arg(controlTried),
                 QStringLiteral("%1 of %2 reported (%3 of %4 acknowledged lost, %5 unsound)")
                     .arg(controlDetected)
                     .arg(controlTried)
                     .arg(control.lost)
                     .arg(control.checked)
                     .arg(control.unsound),
                 "a control image passes the checker (it could not see a lost sync)",
                 controlTried > 0 && controlDetected == controlTried});
    return rows;
}

}  // namespace crashimages
