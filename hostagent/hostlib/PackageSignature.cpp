// The stand-in host's authenticity check: a detached Ed25519 signature over the file's bytes,
// fetched beside it, checked against the public key named by the package_public_key setting.
#include "host/PackageSignature.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "host/HttpService.h"
#include "host/orv/Log.h"
#include "hostagent/hostlib/HostAgent.h"

namespace {

const char* const kLogFile = "PackageSignature";
const size_t kEd25519SignatureBytes = 64;
// The signature is a small file; a slow server must not hold the caller for long.
const int kSignatureFetchLimitMs = 60000;

void LogFailure(const std::string& strWhy)
{
    orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_FAILURE, kLogFile, __LINE__, "signature check failed: %s",
                                         strWhy.c_str());
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
typedef std::unique_ptr<EVP_PKEY, PkeyFree> PkeyPtr;

// The trusted key, or null after logging why there is none.
PkeyPtr LoadTrustedKey()
{
    const std::string strKeyPath = hostagent::Settings().strPackagePublicKey;
    if (strKeyPath.empty()) {
        LogFailure("no trusted key configured (package_public_key)");
        return PkeyPtr();
    }
    FILE* pFile = fopen(strKeyPath.c_str(), "re");
    if (pFile == nullptr) {
        LogFailure("trusted key " + strKeyPath + " cannot be read: " + strerror(errno));
        return PkeyPtr();
    }
    PkeyPtr pKey(PEM_read_PUBKEY(pFile, nullptr, nullptr, nullptr));
    fclose(pFile);
    if (!pKey || EVP_PKEY_id(pKey.get()) != EVP_PKEY_ED25519) {
        LogFailure("trusted key " + strKeyPath + " is not an Ed25519 public key in PEM form");
        return PkeyPtr();
    }
    return pKey;
}

// The file's bytes, mapped read-only for the life of the object.
class CMappedFile {
public:
    explicit CMappedFile(const std::string& strPath)
    {
        const int nFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (nFd < 0) {
            m_strError = strerror(errno);
            return;
        }
        struct stat st;
        if (fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode)) {
            m_strError = "not a regular file";
        } else if (st.st_size == 0) {
            m_bOk = true;  // nothing to map; an empty message can still be signed
        } else {
            void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, nFd, 0);
            if (p == MAP_FAILED) {
                m_strError = strerror(errno);
            } else {
                madvise(p, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
                m_pData = static_cast<const unsigned char*>(p);
                m_nSize = static_cast<size_t>(st.st_size);
                m_bOk = true;
            }
        }
        close(nFd);
    }
    ~CMappedFile()
    {
        if (m_pData != nullptr) {
            munmap(const_cast<unsigned char*>(m_pData), m_nSize);
        }
    }
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    bool Ok() const { return m_bOk; }
    const std::string& Error() const { return m_strError; }
    const unsigned char* Data() const
    {
        static const unsigned char kEmpty = 0;
        return m_pData != nullptr ? m_pData : &kEmpty;
    }
    size_t Size() const { return m_nSize; }

private:
    const unsigned char* m_pData = nullptr;
    size_t m_nSize = 0;
    bool m_bOk = false;
    std::string m_strError;
};

}  // namespace

bool CPackageSignature::VerifyFile(const std::string& strPath, const std::string& strSignatureUrl)
{
    PkeyPtr pKey = LoadTrustedKey();
    if (!pKey) {
        return false;
    }
    std::string strSignature;
    if (!GetHttpInstance()->DownloadToString(strSignatureUrl, strSignature, kSignatureFetchLimitMs, 1, 1, 1)) {
        LogFailure("no signature at " + strSignatureUrl);
        return false;
    }
    if (strSignature.size() != kEd25519SignatureBytes) {
        LogFailure("signature at " + strSignatureUrl + " is " + std::to_string(strSignature.size()) +
                   " bytes, not 64");
        return false;
    }
    CMappedFile file(strPath);
    if (!file.Ok()) {
        LogFailure(strPath + " cannot be read: " + file.Error());
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> pCtx(EVP_MD_CTX_new());
    // Ed25519 signs the message itself, not a digest of it, so it takes no digest type.
    const bool bValid =
        pCtx && EVP_DigestVerifyInit(pCtx.get(), nullptr, nullptr, nullptr, pKey.get()) == 1 &&
        EVP_DigestVerify(pCtx.get(), reinterpret_cast<const unsigned char*>(strSignature.data()),
                         strSignature.size(), file.Data(), file.Size()) == 1;
    if (!bValid) {
        LogFailure("signature of " + strPath + " does not verify with the trusted key");
        return false;
    }
    return true;
}
