// MD5 digests through OpenSSL's EVP interface.
#include "host/orv/Algorithm.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <new>

#include "hostagent/hostlib/internal/Io.h"

namespace orv {

namespace {

// Large enough that the per-read cost vanishes next to the digest, small enough that the
// block the kernel copies into stays in the CPU cache until the digest reads it: 1 MiB blocks
// overflowed it and cost a third more system time than md5sum(1).
constexpr size_t kFileBlock = 64u << 10;

struct _stMdCtxFree {
    void operator()(EVP_MD_CTX* pCtx) const { EVP_MD_CTX_free(pCtx); }
};

class CFdCloser {
public:
    explicit CFdCloser(int nFd) : m_nFd(nFd) {}
    ~CFdCloser() { close(m_nFd); }
    CFdCloser(const CFdCloser&) = delete;
    CFdCloser& operator=(const CFdCloser&) = delete;

private:
    int m_nFd;
};

}  // namespace

std::string CAlgorithmUtil::GetFileMD5_s(const std::string& path, int /*nReserved*/)
{
    _stFileDigest digest;
    if (!GetFileMD5Bounded(path, ULLONG_MAX, digest)) {
        return std::string();
    }
    return digest.strMd5;
}

bool CAlgorithmUtil::GetFileMD5Bounded(const std::string& path, unsigned long long nMaxBytes, _stFileDigest& digest)
{
    digest = _stFileDigest();
    struct stat st;
    const int nFd = hostagent::OpenRegularForRead(path, st);
    if (nFd < 0) {
        return false;
    }
    CFdCloser fdCloser(nFd);
    digest.nSize = st.st_size > 0 ? static_cast<unsigned long long>(st.st_size) : 0;
    if (digest.nSize > nMaxBytes) {
        digest.bTooLarge = true;
        return true;
    }
    posix_fadvise(nFd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<unsigned char[]> pBlock(new (std::nothrow) unsigned char[kFileBlock]);
    std::unique_ptr<EVP_MD_CTX, _stMdCtxFree> pCtx(EVP_MD_CTX_new());
    if (!pBlock || !pCtx || EVP_DigestInit_ex(pCtx.get(), EVP_md5(), nullptr) != 1) {
        return false;
    }
    while (true) {
        const ssize_t n = hostagent::ReadSome(nFd, pBlock.get(), kFileBlock);
        if (n < 0) {
            return false;  // an I/O error: no digest
        }
        if (n == 0) {
            break;
        }
        digest.nRead += static_cast<unsigned long long>(n);
        if (digest.nRead > nMaxBytes) {
            // A file that grows, or reports no size, while it is read.
            digest.bTooLarge = true;
            return true;
        }
        if (EVP_DigestUpdate(pCtx.get(), pBlock.get(), static_cast<size_t>(n)) != 1) {
            return false;
        }
    }
    unsigned char szMd[EVP_MAX_MD_SIZE];
    unsigned int nMdLen = 0;
    if (EVP_DigestFinal_ex(pCtx.get(), szMd, &nMdLen) != 1) {
        return false;
    }
    digest.strMd5.assign(reinterpret_cast<const char*>(szMd), nMdLen);
    return true;
}

std::string CAlgorithmUtil::GetBufferMD5(const std::string& data)
{
    unsigned char szMd[EVP_MAX_MD_SIZE];
    unsigned int nMdLen = 0;
    if (EVP_Digest(data.data(), data.size(), szMd, &nMdLen, EVP_md5(), nullptr) != 1) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(szMd), nMdLen);
}

std::string CAlgorithmUtil::toHex(const std::string& bytes)
{
    static const char kHex[] = "0123456789abcdef";
    std::string strHex;
    strHex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        strHex += kHex[c >> 4];
        strHex += kHex[c & 0x0f];
    }
    return strHex;
}

}  // namespace orv
