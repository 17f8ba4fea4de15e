// The lines the package and uninstall script signatures cover, and the file digest they name.
// Nothing here reaches the network, so that the fleet client signs with the code the host
// checks with, without the host library's HTTP and archive libraries.
#include "hostagent/hostlib/HostAgent.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

namespace {

// The file's bytes, mapped read-only for the life of the object.
class CMappedFile {
public:
    explicit CMappedFile(int nFd)
    {
        struct stat st;
        if (nFd < 0 || fstat(nFd, &st) != 0) {
            m_strError = nFd < 0 ? "no descriptor" : strerror(errno);
        } else if (!S_ISREG(st.st_mode)) {
            m_strError = "not a regular file";
        } else if (st.st_size == 0) {
            m_bOk = true;  // nothing to map; an empty file can still be signed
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

namespace hostagent {

std::string PackageSignedLine(const std::string& strName, const std::string& strVersion,
                              const std::string& strSha256Hex)
{
    if (strName.empty() || strName.find_first_of(" \n") != std::string::npos) {
        return std::string();
    }
    return "talvex-package-v1 " + strName + " " + strVersion + " " + strSha256Hex + "\n";
}

std::string UninstallSignedLine(const std::string& strSha256Hex)
{
    return "talvex-uninstall-v1 " + strSha256Hex + "\n";
}

std::string FileSha256Hex(int fd, std::string& strWhy)
{
    CMappedFile file(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nDigest = 0;
    if (!file.Ok()) {
        strWhy = file.Error();
        return std::string();
    }
    if (EVP_Digest(file.Data(), file.Size(), digest, &nDigest, EVP_sha256(), nullptr) != 1) {
        strWhy = "it cannot be digested";
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string strHex;
    for (unsigned int i = 0; i < nDigest; ++i) {
        strHex += kHex[digest[i] >> 4];
        strHex += kHex[digest[i] & 0xf];
    }
    return strHex;
}

}  // namespace hostagent
