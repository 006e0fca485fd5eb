#include "kmdenv.h"

#include "mdb/kmdbxext.h"
#include "mdb/kmdtxn.h"
#include "platform/kccplatform.h"
#include "sdk/kcclog.h"

std::string mdbxErrorText(const char* prefix, int rc)
{
    std::string s(prefix);
    const char* text = mdbx_strerror(rc);
    s += text ? text : "";
    return s;
}

namespace {
qint64 clampSize(qint64 bytes)
{
    if (bytes > KMdEnv::maxDbSize())
        return KMdEnv::maxDbSize();
    if (bytes < KMdEnv::minDbSize)
        return KMdEnv::minDbSize;
    return bytes;
}
}  // namespace

KMdEnv::KMdEnv() = default;

KMdEnv::~KMdEnv() { closeEnv(); }

bool KMdEnv::prepareEnv()
{
    if (m_env)
        return true;
    MDBX_env* env = nullptr;
    int rc = mdbx_env_create(&env);
    if (rc != MDBX_SUCCESS || !env) {
        KCC_LOG("KMdEnv::prepareEnv", mdbxErrorText("mdbx_env_create failed, rc=", rc));
        return false;
    }
    m_env = env;
    rc = mdbx_env_set_userctx(m_env, this);
    if (rc != MDBX_SUCCESS) {
        KCC_LOG("KMdEnv::prepareEnv", mdbxErrorText("mdbx_env_set_userctx()", rc));
        return false;
    }
    const qint64 size = clampSize(m_dbSizeUpper);
    rc = mdbx_env_set_geometry(m_env, -1, -1, static_cast<intptr_t>(size), -1, -1, -1);
    if (rc != MDBX_SUCCESS) {
        KCC_LOG("KMdEnv::setDbSize", mdbxErrorText("mdbx_env_set_geometry()", rc));
        return false;
    }
    m_dbSizeUpper = size;
    rc = mdbx_env_set_option(m_env, MDBX_opt_max_readers, 256);
    if (rc != MDBX_SUCCESS) {
        KCC_LOG("KMdEnv::prepareEnv", mdbxErrorText("mdbx_env_set_maxreaders()", rc));
        return false;
    }
    rc = mdbx_env_set_option(m_env, MDBX_opt_max_db, 256);
    if (rc != MDBX_SUCCESS) {
        KCC_LOG("KMdEnv::prepareEnv", mdbxErrorText("mdbx_env_set_maxdbs()", rc));
        return false;
    }
    return true;
}

bool KMdEnv::openEnvW(const char* folder)
{
    if (!folder) {
        KCC_LOG("KMdEnv::openEnvW", QStringLiteral("path is empty"));
        return false;
    }
    if (!prepareEnv() || !m_env) {
        m_opened = false;
        return false;
    }
    const int rc = mdbx_env_open(m_env, folder, MDBX_ACCEDE | MDBX_WRITEMAP, 0640);
    m_lastResult = rc;
    if (rc == MDBX_SUCCESS) {
        m_opened = true;
        return true;
    }
    KCC_LOG("KMdEnv::openEnvW", mdbxErrorText("mdbx_env_open()", rc));
    m_opened = false;
    return false;
}

bool KMdEnv::setDbSize(qint64 bytes)
{
    const qint64 size = clampSize(bytes);
    if (m_env) {
        const int rc =
            mdbx_env_set_geometry(m_env, -1, -1, static_cast<intptr_t>(size), -1, -1, -1);
        if (rc != MDBX_SUCCESS) {
            KCC_LOG("KMdEnv::setDbSize", mdbxErrorText("mdbx_env_set_geometry()", rc));
            return false;
        }
    }
    m_dbSizeUpper = size;
    return true;
}

void KMdEnv::closeEnv()
{
    if (!m_env)
        return;
    m_opened = false;
    const int rc = mdbx_env_close_ex(m_env, false);
    if (rc != MDBX_SUCCESS)
        KCC_LOG("KMdEnv::closeEnv", mdbxErrorText("mdbx_env_close failed: rc=", rc));
    m_env = nullptr;
}

void KMdEnv::setLockFileMode(int mode) { mdbx_kcc_set_lockfile_mode(mode); }

KMdReadOnlyTxn* KMdEnv::newReadOnlyTxn()
{
    auto* txn = new KMdReadOnlyTxn;
    txn->begin(this, nullptr, MDBX_TXN_RDONLY);
    return txn;
}

KMdReadWriteTxn* KMdEnv::newReadWriteTxn()
{
    auto* txn = new KMdReadWriteTxn;
    txn->begin(this, nullptr, MDBX_TXN_TRY);
    return txn;
}

int KMdEnv::readTxnCount()
{
    KccMutexLocker locker(&m_mutex);
    return m_readTxnCounts[kccplatform::currentThreadId()];
}

int KMdEnv::writeTxnCount()
{
    KccMutexLocker locker(&m_mutex);
    return m_writeTxnCounts[kccplatform::currentThreadId()];
}

bool KMdEnv::noTxnOpenOnThisThread()
{
    const quint32 tid = kccplatform::currentThreadId();
    KccMutexLocker locker(&m_mutex);
    return m_readTxnCounts[tid] == 0 && m_writeTxnCounts[tid] == 0;
}

void KMdEnv::incReadTxn()
{
    KccMutexLocker locker(&m_mutex);
    ++m_readTxnCounts[kccplatform::currentThreadId()];
}

void KMdEnv::decReadTxn()
{
    KccMutexLocker locker(&m_mutex);
    --m_readTxnCounts[kccplatform::currentThreadId()];
}

void KMdEnv::incWriteTxn()
{
    KccMutexLocker locker(&m_mutex);
    ++m_writeTxnCounts[kccplatform::currentThreadId()];
}

void KMdEnv::decWriteTxn()
{
    KccMutexLocker locker(&m_mutex);
    --m_writeTxnCounts[kccplatform::currentThreadId()];
}

bool KMdEnv::noWriteTxnOpen()
{
    KccMutexLocker locker(&m_mutex);
    for (const int n : qAsConst(m_writeTxnCounts)) {
        if (n != 0)
            return false;
    }
    return true;
}
