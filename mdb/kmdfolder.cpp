#include "kmdfolder.h"

#include "platform/kccplatform.h"
#include "sdk/kcclog.h"
#include "sdk/kccnames.h"

#include <fcntl.h>
#include <mdbx.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cerrno>
#include <cstring>

namespace {

QByteArray native(const QString& path) { return QFile::encodeName(QDir::cleanPath(path)); }

QString child(const QString& dir, const char* name)
{
    return QDir::cleanPath(dir) + QLatin1Char('/') + QLatin1String(name);
}

QString parentOf(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    const int slash = clean.lastIndexOf(QLatin1Char('/'));
    return slash > 0 ? clean.left(slash) : QStringLiteral("/");
}

// lstat: the entry itself, a symlink is not followed.
bool entryExists(const QString& path)
{
    struct stat st;
    return ::lstat(native(path).constData(), &st) == 0;
}

bool syncFd(int fd) { return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

bool removeTree(const QString& path)
{
    if (!entryExists(path))
        return true;
    const QFileInfo fi(path);
    if (fi.isDir() && !fi.isSymLink())
        return QDir(path).removeRecursively();
    return ::unlink(native(path).constData()) == 0;
}

bool renamePath(const QString& from, const QString& to)
{
    return ::rename(native(from).constData(), native(to).constData()) == 0;
}

// A name under `prefix` that does not exist yet.
QString uniqueName(const QString& prefix)
{
    const QString base =
        prefix + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = base;
    for (int n = 2; entryExists(name); ++n)
        name = base + QLatin1Char('-') + QString::number(n);
    return name;
}

// Copies `src` to `dst` (created or truncated) and syncs the copy and its
// folder. errno tells why when it fails.
bool copyDurably(const QString& src, const QString& dst)
{
    const int in = ::open(native(src).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(native(dst).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        errno = e;
        return false;
    }
    bool ok = true;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    ok = ok && ::fsync(out) == 0;
    const int e = errno;
    ::close(out);
    ::close(in);
    if (ok)
        KMdFolder::syncPath(parentOf(dst));
    errno = e;
    return ok;
}

// The clean-up as the callers rely on it: only a folder that holds database
// files is cleaned (else it fails like "nothing to delete"), and files that
// another process has open are never deleted.
int deleteDbFiles(const QString& path)
{
    if (!KMdFolder::hasDbFiles(path))
        return MDBX_RESULT_TRUE;
    const QByteArray nativePath = QFile::encodeName(path);
    return mdbx_env_delete(nativePath.constData(), MDBX_ENV_ENSURE_UNUSED);
}

bool cleaned(int rc) { return rc == MDBX_SUCCESS || rc == ENOTEMPTY; }

bool cleanupLogged(const QString& path)
{
    const int rc = deleteDbFiles(path);
    KCC_LOG("KCCUtils::cleanupDb", kccMessage("clean up db, rc=%1, dbfile=%2", rc, path));
    return cleaned(rc);
}

// --- the data file's meta pages (libmdbx 0.12's layout) ---------------------
//
// A data file starts with three meta pages. Each page starts with a 20-byte
// header whose 16-bit flags at offset 10 hold 0x08 for a meta page; the meta
// follows it: the 64-bit magic and version at offset 20, the transaction id
// at 28 and again at 196 (equal when the meta was written completely), the
// first unused page number at 56, the page size at 64. libmdbx reads the
// metas at its page-size guess and gives up on the file (making a new one in
// an exclusive read-write open) when a read comes short.
constexpr int kMetaPages = 3;
constexpr int kMinPageSize = 256;
constexpr int kMaxPageSize = 65536;
constexpr quint64 kMagic = 0x59659DBDEF4C11ull;

template <typename T>
T peek(const QByteArray& b, int at)
{
    T v;
    memcpy(&v, b.constData() + at, sizeof v);
    return v;
}

struct Meta {
    bool valid = false;
    quint32 pageSize = 0;
    quint32 nextPage = 0;
    quint64 txnid = 0;
};

Meta parseMeta(const QByteArray& page)
{
    Meta m;
    if (page.size() < kMinPageSize)
        return m;
    const quint16 flags = peek<quint16>(page, 10);
    const quint64 magicVersion = peek<quint64>(page, 20);
    const quint64 version = magicVersion & 0xff;
    const bool magicOk =
        (magicVersion >> 8) == kMagic && (version == 2 || version == 3 || version == 255);
    const quint32 psize = peek<quint32>(page, 64);
    const bool sizeOk =
        psize >= kMinPageSize && psize <= kMaxPageSize && (psize & (psize - 1)) == 0;
    const bool complete = peek<quint64>(page, 28) == peek<quint64>(page, 196);
    if ((flags & 0x08) == 0 || !magicOk || !sizeOk || !complete)
        return m;
    m.valid = true;
    m.pageSize = psize;
    m.nextPage = peek<quint32>(page, 56);
    m.txnid = peek<quint64>(page, 28);
    return m;
}

// The first bytes of the page at `offset`; shorter at the end of the file.
QByteArray readPageStart(int fd, qint64 offset)
{
    char buffer[kMinPageSize];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
}

// Locks the database files of `dir` the way libmdbx's own "ensure unused"
// delete does: a write lock on each whole file, which fails while any
// process (this one included) has the database open. The locks stay with
// the descriptors in `fds`.
bool lockDbFiles(const QString& dir, std::vector<int>& fds)
{
    for (const char* name : {kccnames::kLockFile, kccnames::kDataFile}) {
        const QString path = child(dir, name);
        struct stat st;
        if (::lstat(native(path).constData(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            return false;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        const int fd = ::open(native(path).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return false;  // cannot prove that nobody uses it
        struct flock l = {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
            ::close(fd);
            return false;
        }
        fds.push_back(fd);
    }
    return true;
}

// Moves back what an interrupted or failed replacement moved aside, when the
// folder has no data file of its own.
void moveBack(const QString& dir)
{
    const QString replaced = KMdFolder::replacedDir(dir);
    for (const char* name : {kccnames::kDataFile, kccnames::kLockFile}) {
        const QString from = child(replaced, name);
        const QString to = child(dir, name);
        if (entryExists(from) && !entryExists(to))
            renamePath(from, to);
    }
    KMdFolder::syncPath(dir);
    if (QDir(replaced).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                               QDir::System))
        removeTree(replaced);
}

// Steps after the commit point: the old files into "<dir>.replaced", the
// ready copy into the folder, then the old files deleted or kept. The
// caller holds the folder's claim.
KMdFolder::Swap completeSwap(const QString& dir, const QString& keepPrefix, QString* kept)
{
    const QString ready = KMdFolder::readyDir(dir);
    const QString replaced = KMdFolder::replacedDir(dir);
    const QString newFile = child(ready, kccnames::kDataFile);
    if (!entryExists(newFile))
        return KMdFolder::Swap::Failed;
    if (!entryExists(replaced) && ::mkdir(native(replaced).constData(), 0700) != 0) {
        KCC_LOG("KCCUtils::restoreDb",
                kccMessage("restore db, move aside failed, path=%1, errno=%2", replaced, errno));
        return KMdFolder::Swap::Failed;
    }
    for (const char* name : {kccnames::kDataFile, kccnames::kLockFile}) {
        const QString from = child(dir, name);
        if (!entryExists(from))
            continue;
        QString to = child(replaced, name);
        if (entryExists(to))  // moved before an interruption; this one came later
            to = uniqueName(to + QLatin1Char('.'));
        if (!renamePath(from, to)) {
            KCC_LOG("KCCUtils::restoreDb",
                    kccMessage("restore db, move aside failed, path=%1, errno=%2", from, errno));
            moveBack(dir);
            return KMdFolder::Swap::Failed;
        }
    }
    KMdFolder::syncPath(replaced);
    KMdFolder::syncPath(dir);
    if (!renamePath(newFile, child(dir, kccnames::kDataFile))) {
        KCC_LOG("KCCUtils::restoreDb", kccMessage("restore db, swap failed, path=%1, errno=%2",
                                                  child(dir, kccnames::kDataFile), errno));
        moveBack(dir);
        return KMdFolder::Swap::Failed;
    }
    KMdFolder::syncPath(dir);
    removeTree(ready);
    // A zero-length file holds nothing worth keeping.
    const QFileInfo old(child(replaced, kccnames::kDataFile));
    if (!keepPrefix.isEmpty() && (old.isDir() || old.size() > 0)) {
        const QString keep = uniqueName(keepPrefix);
        if (renamePath(replaced, keep)) {
            KCC_LOG("KCCUtils::restoreDb",
                    kccMessage("restore db, replaced files kept, path=%1", keep));
            if (kept)
                *kept = keep;
        }
    } else {
        removeTree(replaced);
    }
    KMdFolder::syncPath(parentOf(dir));
    return KMdFolder::Swap::Done;
}

}  // namespace

const char* KMdFolder::name(DataFile state)
{
    switch (state) {
    case DataFile::Missing:
        return "missing";
    case DataFile::Empty:
        return "empty";
    case DataFile::Usable:
        return "usable";
    case DataFile::Damaged:
        return "damaged";
    case DataFile::NotAFile:
        return "not a file";
    case DataFile::Unreadable:
        return "unreadable";
    }
    return "";
}

QString KMdFolder::dataFile(const QString& dir, bool mustExist)
{
    const QString file =
        QDir::toNativeSeparators(dir + QDir::separator() + QLatin1String(kccnames::kDataFile));
    if (!mustExist)
        return file;
    if (dir.isEmpty() || !QFileInfo(dir).isDir())
        return QString();
    const QFileInfo fi(file);
    if (!fi.exists() || !fi.isFile() || fi.size() == 0)
        return QString();
    return file;
}

namespace {
int visitPage(const uint64_t, const unsigned, void* const ctx, const int, const MDBX_val*,
              const size_t, const MDBX_page_type_t type, const MDBX_error_t err, const size_t,
              const size_t, const size_t, const size_t) noexcept
{
    int& found = *static_cast<int*>(ctx);
    if (found == MDBX_SUCCESS &&
        (err != MDBX_SUCCESS || type == MDBX_page_broken || type == MDBX_subpage_broken))
        found = err != MDBX_SUCCESS ? int(err) : int(MDBX_CORRUPTED);
    return MDBX_SUCCESS;  // the walk goes on: what it meets later is not needed
}
}  // namespace

int KMdFolder::walkTrees(const QString& dir)
{
    MDBX_env* env = nullptr;
    int rc = mdbx_env_create(&env);
    if (rc != MDBX_SUCCESS)
        return rc;
    rc = mdbx_env_open(env, native(dir).constData(), MDBX_RDONLY, 0);
    int found = MDBX_SUCCESS;
    if (rc == MDBX_SUCCESS) {
        MDBX_txn* txn = nullptr;
        rc = mdbx_txn_begin(env, nullptr, MDBX_TXN_RDONLY, &txn);
        if (rc == MDBX_SUCCESS) {
            rc = mdbx_env_pgwalk(txn, &visitPage, &found, false);
            mdbx_txn_abort(txn);
        }
    }
    mdbx_env_close(env);
    return rc != MDBX_SUCCESS ? rc : found;
}

KMdFolder::DataFile KMdFolder::inspect(const QString& dir, quint64* txnid)
{
    if (dir.isEmpty())
        return DataFile::Missing;
    const QByteArray path = native(child(dir, kccnames::kDataFile));
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? DataFile::Missing : DataFile::Unreadable;
    if (!S_ISREG(st.st_mode))
        return DataFile::NotAFile;
    if (st.st_size == 0)
        return DataFile::Empty;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return DataFile::Unreadable;
    // libmdbx's first guess of the page size is the system's; a valid meta
    // tells the real one.
    const int osPage = int(::sysconf(_SC_PAGESIZE));
    Meta metas[kMetaPages];
    quint32 pageSize = 0;
    for (int i = 0; i < kMetaPages && !pageSize; ++i) {
        const Meta m = parseMeta(readPageStart(fd, qint64(osPage) * i));
        if (m.valid)
            pageSize = m.pageSize;
    }
    if (!pageSize)
        pageSize = quint32(osPage);
    // libmdbx opens the most recent complete meta (every commit here is
    // durable); the file must reach that meta's last used page.
    const Meta* latest = nullptr;
    for (int i = 0; i < kMetaPages; ++i) {
        metas[i] = parseMeta(readPageStart(fd, qint64(pageSize) * i));
        if (metas[i].valid && metas[i].pageSize == pageSize &&
            (!latest || metas[i].txnid > latest->txnid))
            latest = &metas[i];
    }
    // The size after the metas: a writer may grow the file meanwhile, never
    // below a page that a meta it committed uses.
    struct stat now;
    const qint64 size = ::fstat(fd, &now) == 0 ? qint64(now.st_size) : qint64(st.st_size);
    ::close(fd);
    if (size < qint64(pageSize) * kMetaPages || !latest)
        return DataFile::Damaged;
    if (size < qint64(latest->nextPage) * pageSize)
        return DataFile::Damaged;  // its last used page lies beyond the end
    if (txnid)
        *txnid = latest->txnid;
    return DataFile::Usable;
}

bool KMdFolder::hasDbFiles(const QString& dir)
{
    return !dir.isEmpty() && (entryExists(child(dir, kccnames::kDataFile)) ||
                              entryExists(child(dir, kccnames::kLockFile)));
}

namespace {
// Whether the kernel lists a lock on the file `st` held by another process
// (/proc/locks: a lock's pid, or -1 for an open-file-description lock, and
// its device and inode). For a file that cannot be opened to ask directly.
bool lockListed(const struct stat& st)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    const QByteArray self = QByteArray::number(qint64(::getpid()));
    for (const QByteArray& line : locks.readAll().split('\n')) {
        if (line.contains("->"))
            continue;  // a waiter, not a holder
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 6 || f[4] == self)
            continue;
        const QList<QByteArray> id = f[5].split(':');
        bool ok[3] = {false, false, false};
        if (id.size() == 3 && id[0].toUInt(&ok[0], 16) == major(st.st_dev) &&
            id[1].toUInt(&ok[1], 16) == minor(st.st_dev) &&
            id[2].toULongLong(&ok[2]) == st.st_ino && ok[0] && ok[1] && ok[2])
            return true;
    }
    return false;
}
}  // namespace

bool KMdFolder::openElsewhere(const QString& dir)
{
    if (dir.isEmpty())
        return false;
    for (const char* name : {kccnames::kLockFile, kccnames::kDataFile}) {
        const QByteArray path = native(child(dir, name));
        struct stat st;
        if (::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;  // nothing a database could be using
        // Followed like libmdbx follows it; read-only, since only asked.
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (lockListed(st))
                return true;
            continue;
        }
        struct flock l = kccplatform::presence::wholeFile(F_WRLCK);
        int rc = ::fcntl(fd, F_OFD_GETLK, &l);
        if (rc != 0 && errno == EINVAL) {  // no open-file-description locks: ask POSIX
            l = kccplatform::presence::wholeFile(F_WRLCK);
            rc = ::fcntl(fd, F_GETLK, &l);
        }
        const int e = errno;
        ::close(fd);
        if (rc == 0) {
            if (l.l_type != F_UNLCK)
                return true;
            continue;
        }
        if (e != ENOLCK && lockListed(st))  // ENOLCK: no record locks there at all
            return true;
    }
    return false;
}

bool KMdFolder::cleanup(const QString& path)
{
    if (path.isEmpty())
        return false;
    return cleanupLogged(path);
}

bool KMdFolder::restore(const QString& from, const QString& to)
{
    if (to.isEmpty() || from.isEmpty() || from == to)
        return false;
    if (dataFile(from, true).isEmpty())
        return false;
    KMdRestoreSession session(to);
    if (!session.locked() || !session.stage(from))
        return false;
    return session.swapIn(keptPrefix(to)) == Swap::Done;
}

QString KMdFolder::stagingDir(const QString& dir)
{
    return QDir::cleanPath(dir) + QStringLiteral(".restoring");
}

QString KMdFolder::readyDir(const QString& dir)
{
    return QDir::cleanPath(dir) + QStringLiteral(".restored");
}

QString KMdFolder::replacedDir(const QString& dir)
{
    return QDir::cleanPath(dir) + QStringLiteral(".replaced");
}

QString KMdFolder::damagedPrefix(const QString& dir)
{
    return QDir::cleanPath(dir) + QStringLiteral(".damaged-");
}

QString KMdFolder::keptPrefix(const QString& dir)
{
    return QDir::cleanPath(dir) + QStringLiteral(".replaced-");
}

bool KMdFolder::hasInterrupted(const QString& dir)
{
    return !dir.isEmpty() && (entryExists(stagingDir(dir)) || entryExists(readyDir(dir)) ||
                              entryExists(replacedDir(dir)));
}

void KMdFolder::finishInterrupted(const QString& dir)
{
    if (!hasInterrupted(dir))
        return;
    // A staged copy that was never made ready: the old state stands.
    removeTree(stagingDir(dir));
    const QString ready = readyDir(dir);
    if (entryExists(ready)) {
        if (entryExists(child(ready, kccnames::kDataFile))) {
            std::vector<int> fds;
            if (lockDbFiles(dir, fds)) {
                // What was replaced was not necessarily damaged: keep it.
                const Swap r = completeSwap(dir, keptPrefix(dir), nullptr);
                KCC_LOG("KCCUtils::restoreDb",
                        kccMessage("restore db, interrupted restore finished, result=%1, path=%2",
                                   r == Swap::Done ? 1 : 0, dir));
            } else {
                KCC_LOG("KCCUtils::restoreDb",
                        kccMessage("restore db, interrupted restore left, in use, path=%1", dir));
            }
            for (int fd : fds)
                ::close(fd);
            return;
        }
        removeTree(ready);  // the new file is in place already
    }
    const QString replaced = replacedDir(dir);
    if (entryExists(replaced)) {
        if (!entryExists(child(dir, kccnames::kDataFile))) {
            moveBack(dir);
        } else if (!QDir(replaced).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            const QString keep = uniqueName(keptPrefix(dir));
            if (renamePath(replaced, keep))
                KCC_LOG("KCCUtils::restoreDb",
                        kccMessage("restore db, replaced files kept, path=%1", keep));
        } else {
            removeTree(replaced);
        }
    }
    syncPath(parentOf(dir));
}

bool KMdFolder::syncPath(const QString& path)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = syncFd(fd);
    ::close(fd);
    return ok;
}

bool KMdFolder::durableMove(const QString& from, const QString& to)
{
    if (renamePath(from, to)) {
        syncPath(parentOf(to));
        if (parentOf(to) != parentOf(from))
            syncPath(parentOf(from));
        return true;
    }
    if (errno != EXDEV)
        return false;
    const QString part = to + QStringLiteral(".part");
    if (!copyDurably(from, part) || !renamePath(part, to)) {
        const int e = errno;
        removeTree(part);
        errno = e;
        return false;
    }
    syncPath(parentOf(to));
    ::unlink(native(from).constData());
    syncPath(parentOf(from));
    return true;
}

// --- lock, claim, session -------------------------------------------------------

KMdFolderLock::KMdFolderLock(const QString& dir, bool exclusive, int waitMs)
{
    m_fd = ::open(native(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
        m_held = true;  // no folder: nobody's files to wait for
        return;
    }
    const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (int waited = 0;; waited += 5) {
        if (::flock(m_fd, op) == 0) {
            m_held = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_held = true;  // no flock here: nothing to coordinate with
            return;
        }
        if (waited >= waitMs)
            return;
        QThread::msleep(5);
    }
}

KMdFolderLock::~KMdFolderLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

KMdFolderClaim::KMdFolderClaim(const QString& dir, int waitMs)
    : m_dir(dir), m_lock(dir, true, waitMs)
{}

KMdFolderClaim::~KMdFolderClaim()
{
    for (int fd : m_fds)
        ::close(fd);
}

bool KMdFolderClaim::unused()
{
    if (m_unused < 0)
        m_unused = locked() && lockDbFiles(m_dir, m_fds) ? 1 : 0;
    return m_unused == 1;
}

KMdStagingFile::~KMdStagingFile() { release(); }

void KMdStagingFile::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

namespace {
bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}  // namespace

KMdStagingFile::State KMdStagingFile::take()
{
    release();
    m_leftover = false;
    m_errno = 0;
    const QByteArray path = native(m_path);
    // A holder may rename or remove the file between this open and the lock:
    // then the path names another file (or none), and it is opened again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd =
            ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0660);
        if (fd < 0) {
            m_errno = errno;
            if (m_errno == EACCES || m_errno == EPERM) {
                // A file this user may not write: removed once nobody holds it.
                const int look = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (look < 0)
                    return errno == ENOENT ? State::Failed : State::NotAFile;
                if (::flock(look, LOCK_EX | LOCK_NB) != 0) {
                    ::close(look);
                    return State::Busy;
                }
                const bool removed = ::unlink(path.constData()) == 0;
                if (!removed)
                    m_errno = errno;
                ::close(look);
                if (!removed)
                    return State::Failed;
                m_leftover = true;
                continue;
            }
            return m_errno == ELOOP || m_errno == EISDIR || m_errno == ENXIO ? State::NotAFile
                                                                             : State::Failed;
        }
        m_fd = fd;
        struct stat own;
        if (::fstat(fd, &own) != 0) {
            m_errno = errno;
            release();
            return State::Failed;
        }
        if (!S_ISREG(own.st_mode)) {
            release();
            return State::NotAFile;
        }
        struct flock whole;
        std::memset(&whole, 0, sizeof whole);
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
            m_errno = errno;
            release();
            return m_errno == EWOULDBLOCK || m_errno == EAGAIN || m_errno == EACCES ? State::Busy
                                                                                    : State::Failed;
        }
        struct stat atPath;
        if (::lstat(path.constData(), &atPath) != 0 || !sameFile(atPath, own)) {
            release();
            continue;
        }
        if (own.st_size > 0 || own.st_nlink > 1) {
            // A copy an interrupted fill left, or a name of another file
            // (emptying it would empty that file): only the name goes.
            if (::unlink(path.constData()) != 0) {
                m_errno = errno;
                release();
                return State::Failed;
            }
            m_leftover = true;
            release();
            continue;
        }
        return State::Held;
    }
    return State::Busy;  // it changed hands under every attempt
}

bool KMdStagingFile::stillAtPath() const
{
    struct stat own;
    struct stat atPath;
    return m_fd >= 0 && ::fstat(m_fd, &own) == 0 &&
           ::lstat(native(m_path).constData(), &atPath) == 0 && sameFile(own, atPath);
}

void KMdStagingFile::discard()
{
    if (stillAtPath())
        ::unlink(native(m_path).constData());
    release();
}

KMdRestoreSession::KMdRestoreSession(const QString& target) : m_target(QDir::cleanPath(target))
{
    if (!QFileInfo(m_target).isDir() && !kccplatform::makePath(m_target)) {
        KCC_LOG("KCCUtils::restoreDb", kccMessage("restore db, mkpath failed, path=%1", target));
        return;
    }
    m_claim = std::make_unique<KMdFolderClaim>(m_target);
    if (m_claim->locked())
        KMdFolder::finishInterrupted(m_target);
}

KMdRestoreSession::~KMdRestoreSession()
{
    if (locked())
        discard();
}

bool KMdRestoreSession::stage(const QString& fromDir)
{
    if (!locked())
        return false;
    const QString src = KMdFolder::dataFile(fromDir, true);
    if (src.isEmpty())
        return false;
    discard();
    const QString staging = stagingDir();
    const QString dst = child(staging, kccnames::kDataFile);
    const bool copied = ::mkdir(native(staging).constData(), 0700) == 0 && copyDurably(src, dst);
    const int e = errno;
    KCC_LOG("KCCUtils::restoreDb",
            kccMessage("restore db, bCopy=%1, from=%2, to=%3", copied ? 1 : 0, src, dst));
    if (!copied) {
        KCC_LOG(
            "KCCUtils::restoreDb",
            kccMessage("restore db, copy failed, the source is kept, errno=%1, from=%2", e, src));
        discard();
        return false;
    }
    KMdFolder::syncPath(parentOf(staging));
    return true;
}

void KMdRestoreSession::discard()
{
    removeTree(stagingDir());
    removeTree(KMdFolder::readyDir(m_target));
}

KMdFolder::Swap KMdRestoreSession::swapIn(const QString& keepPrefix, QString* kept)
{
    const QString staging = stagingDir();
    if (!locked() || !entryExists(child(staging, kccnames::kDataFile)))
        return KMdFolder::Swap::Failed;
    // libmdbx leaves its lock file from the check behind; it is not needed.
    ::unlink(native(child(staging, kccnames::kLockFile)).constData());
    if (!m_claim->unused()) {
        KCC_LOG("KCCUtils::restoreDb",
                kccMessage("restore db, cleanupDb failed, path=%1", m_target));
        discard();
        return KMdFolder::Swap::InUse;
    }
    const QString ready = KMdFolder::readyDir(m_target);
    removeTree(ready);
    if (!renamePath(staging, ready)) {
        KCC_LOG("KCCUtils::restoreDb",
                kccMessage("restore db, swap failed, path=%1, errno=%2", ready, errno));
        discard();
        return KMdFolder::Swap::Failed;
    }
    KMdFolder::syncPath(parentOf(m_target));
    const KMdFolder::Swap r = completeSwap(m_target, keepPrefix, kept);
    if (r != KMdFolder::Swap::Done)
        discard();
    return r;
}

KMdFolder::Swap KMdRestoreSession::keepAside(QString* aside)
{
    if (!locked())
        return KMdFolder::Swap::Failed;
    if (!m_claim->unused()) {
        KCC_LOG("KCCUtils::keepAside",
                kccMessage("damaged db files not moved, in use, path=%1", m_target));
        return KMdFolder::Swap::InUse;
    }
    const QString dat = child(m_target, kccnames::kDataFile);
    const QString lck = child(m_target, kccnames::kLockFile);
    if (!entryExists(dat) && !entryExists(lck))
        return KMdFolder::Swap::Done;
    const QString to = uniqueName(KMdFolder::damagedPrefix(m_target));
    bool ok = ::mkdir(native(to).constData(), 0700) == 0;
    if (ok && entryExists(dat))
        ok = renamePath(dat, child(to, kccnames::kDataFile));
    const int e = errno;
    // The lock file holds no data: left behind, libmdbx starts a new one.
    if (ok && entryExists(lck))
        renamePath(lck, child(to, kccnames::kLockFile));
    KMdFolder::syncPath(to);
    KMdFolder::syncPath(m_target);
    KMdFolder::syncPath(parentOf(m_target));
    if (!ok) {
        KCC_LOG("KCCUtils::keepAside",
                kccMessage("damaged db files not moved, errno=%1, path=%2", e, m_target));
        return KMdFolder::Swap::Failed;
    }
    KCC_LOG("KCCUtils::keepAside", kccMessage("damaged db files kept aside, path=%1", to));
    if (aside)
        *aside = to;
    return KMdFolder::Swap::Done;
}
