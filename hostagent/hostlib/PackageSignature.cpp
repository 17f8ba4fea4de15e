// The stand-in host's authenticity check: a detached Ed25519 signature over a line that names
// the file's content by its SHA-256 (and a package by its name and version), fetched beside
// it, checked against the public key named by the package_public_key setting.
#include "host/PackageSignature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "host/HttpService.h"
#include "host/orv/Log.h"
#include "host/orv/TrustedPath.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/hostlib/internal/Hooks.h"

namespace {

const char* const kLogFile = "PackageSignature";
const size_t kEd25519SignatureBytes = 64;
// The signature is a small file; a slow server must not hold the caller for long.
const int kSignatureFetchLimitMs = 60000;

// The message goes through "%s" because it may carry paths and URLs whose percent signs would
// otherwise be read as format codes. The logged line number is this helper's own, so strWhy has to
// say which check failed.
void LogFailure(const std::string& strWhy)
{
    orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_FAILURE, kLogFile, __LINE__, "signature check failed: %s",
                                         strWhy.c_str());
}

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

typedef std::shared_ptr<EVP_PKEY> SharedPkey;

// The key loaded, with the path it was loaded from.
struct _stLoadedKey {
    std::mutex mutex;
    std::string strPath;
    SharedPkey pKey;
};

_stLoadedKey& LoadedKey()
{
    static _stLoadedKey* pLoaded = new _stLoadedKey();  // never destroyed: checks may run at exit
    return *pLoaded;
}

// Reads the PEM public key at `strPath`, opened as a trusted path; null with `strWhy`.
SharedPkey ReadKey(const std::string& strPath, std::string& strWhy)
{
    // A PEM public key is about a hundred bytes; anything near this is no key.
    const unsigned long long kMaxPemBytes = 64 * 1024;
    std::string strPem;
    if (!orv::CTrustedPath::ReadFile(strPath, orv::TRUSTED_FILE, strPem, kMaxPemBytes, strWhy)) {
        return SharedPkey();  // the refusal names the key and why
    }
    std::unique_ptr<BIO, BioFree> pBio(BIO_new_mem_buf(strPem.data(), static_cast<int>(strPem.size())));
    SharedPkey pKey(pBio ? PEM_read_bio_PUBKEY(pBio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!pKey || EVP_PKEY_id(pKey.get()) != EVP_PKEY_ED25519) {
        strWhy = "trusted key " + strPath + " is not an Ed25519 public key in PEM form";
        return SharedPkey();
    }
    return pKey;
}

// The trusted key, or null after logging why there is none.
SharedPkey TrustedKey()
{
    const std::string strKeyPath = hostagent::Settings().strPackagePublicKey;
    if (strKeyPath.empty()) {
        LogFailure("no trusted key configured (package_public_key)");
        return SharedPkey();
    }
    _stLoadedKey& loaded = LoadedKey();
    std::lock_guard<std::mutex> lock(loaded.mutex);
    if (loaded.pKey && loaded.strPath == strKeyPath) {
        return loaded.pKey;
    }
    std::string strWhy;
    SharedPkey pKey = ReadKey(strKeyPath, strWhy);
    if (!pKey) {
        LogFailure(strWhy);
        return SharedPkey();
    }
    loaded.strPath = strKeyPath;
    loaded.pKey = pKey;
    return pKey;
}

// The file's SHA-256 in lowercase hex, or empty after logging why there is none.
std::string Sha256Hex(int nFd, const std::string& strWhat)
{
    // FileSha256Hex only reports the reason; this wrapper logs it together with what was being
    // checked.
    std::string strWhy;
    const std::string strHex = hostagent::FileSha256Hex(nFd, strWhy);
    if (strHex.empty()) {
        LogFailure(strWhat + " cannot be read: " + strWhy);
    }
    return strHex;
}

// Whether the signature at `strSignatureUrl` is the trusted key's over `strStatement`.
bool VerifyStatement(const std::string& strStatement, const std::string& strWhat, const std::string& strSignatureUrl)
{
    SharedPkey pKey = TrustedKey();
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
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> pCtx(EVP_MD_CTX_new());
    // Ed25519 signs the message itself, not a digest of it, so it takes no digest type.
    const bool bValid =
        pCtx && EVP_DigestVerifyInit(pCtx.get(), nullptr, nullptr, nullptr, pKey.get()) == 1 &&
        EVP_DigestVerify(pCtx.get(), reinterpret_cast<const unsigned char*>(strSignature.data()),
                         strSignature.size(), reinterpret_cast<const unsigned char*>(strStatement.data()),
                         strStatement.size()) == 1;
    if (!bValid) {
        LogFailure("signature of " + strWhat + " does not verify with the trusted key");
        return false;
    }
    return true;
}

// Decodes once, left to right: "1.0%2B5" becomes "1.0+5", and "%2541" becomes "%41", not "A". A
// percent sign without two hex digits after it is kept as it stands, and so is a plus sign.
std::string PercentDecode(const std::string& strText)
{
    std::string strOut;
    for (size_t i = 0; i < strText.size(); ++i) {
        if (strText[i] == '%' && i + 2 < strText.size() && isxdigit(static_cast<unsigned char>(strText[i + 1])) &&
            isxdigit(static_cast<unsigned char>(strText[i + 2]))) {
            strOut += static_cast<char>(strtol(strText.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            strOut += strText[i];
        }
    }
    return strOut;
}

}  // namespace

namespace hostagent {

bool LoadPackageKey(std::string& strWhy)
{
    const std::string strKeyPath = Settings().strPackagePublicKey;
    if (strKeyPath.empty()) {
        return true;
    }
    SharedPkey pKey = ReadKey(strKeyPath, strWhy);
    if (!pKey) {
        return false;
    }
    _stLoadedKey& loaded = LoadedKey();
    std::lock_guard<std::mutex> lock(loaded.mutex);
    loaded.strPath = strKeyPath;
    loaded.pKey = pKey;
    return true;
}

}  // namespace hostagent

bool CPackageSignature::VerifyPackage(int fd, const std::string& strName, const std::string& strVersion,
                                      const std::string& strSignatureUrl)
{
    const std::string strWhat = "package " + strName + (strVersion.empty() ? "" : " " + strVersion);
    if (hostagent::PackageSignedLine(strName, strVersion, std::string()).empty()) {
        LogFailure("package name \"" + strName + "\" cannot be signed");
        return false;
    }
    const std::string strSha = Sha256Hex(fd, strWhat);
    if (strSha.empty() ||
        !VerifyStatement(hostagent::PackageSignedLine(strName, strVersion, strSha), strWhat, strSignatureUrl)) {
        return false;
    }
    hostagent::hooks::NotifyStep("verified", strName);
    return true;
}

bool CPackageSignature::VerifyUninstallScript(int fd, const std::string& strSignatureUrl)
{
    // The hash is all that identifies the script; no name or version enters its signed line.
    const std::string strSha = Sha256Hex(fd, "the uninstall script");
    return !strSha.empty() &&
           VerifyStatement(hostagent::UninstallSignedLine(strSha), "the uninstall script", strSignatureUrl);
}

bool CPackageSignature::VerifyFile(const std::string& strPath, const std::string& strSignatureUrl)
{
    // With no slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole string is
    // taken.
    const std::string strFile = strPath.substr(strPath.find_last_of('/') + 1);
    // The URL is cut at its last slash before decoding, so an encoded slash (%2F) inside the
    // segment does not move the cut.
    const std::string strSegment = PercentDecode(strSignatureUrl.substr(strSignatureUrl.find_last_of('/') + 1));
    const std::string kZip = ".zip";
    const std::string kSig = ".zip.sig";
    std::string strName;
    std::string strVersion;
    // The strict comparison refuses a file called just ".zip", which would leave an empty name.
    bool bNamed = strFile.size() > kZip.size() && strFile.compare(strFile.size() - kZip.size(), kZip.size(), kZip) == 0;
    if (bNamed) {
        strName = strFile.substr(0, strFile.size() - kZip.size());
        // The length test comes first so that name and suffix cannot overlap and the subtraction
        // for strMiddle cannot wrap below zero.
        bNamed = strSegment.size() >= strName.size() + kSig.size() && strSegment.compare(0, strName.size(), strName) == 0 &&
                 strSegment.compare(strSegment.size() - kSig.size(), kSig.size(), kSig) == 0;
    }
    if (bNamed) {
        // For "foo.zip" and the segment "foo-1.2.zip.sig" this takes 15 - 3 - 8 = 4 characters,
        // "-1.2", giving version "1.2". "foo.zip.sig" leaves an empty version, while
        // "foo-.zip.sig" and "foobar.zip.sig" are refused.
        const std::string strMiddle = strSegment.substr(strName.size(), strSegment.size() - strName.size() - kSig.size());
        bNamed = strMiddle.empty() || (strMiddle.size() > 1 && strMiddle[0] == '-');
        strVersion = strMiddle.empty() ? "" : strMiddle.substr(1);
    }
    if (!bNamed) {
        LogFailure("cannot tell the package's name and version from " + strPath + " and " + strSignatureUrl);
        return false;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; CMappedFile then turns
    // away whatever is not a regular file. O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    const int fd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        LogFailure(strPath + " cannot be read: " + strerror(errno));
        return false;
    }
    const bool bOk = VerifyPackage(fd, strName, strVersion, strSignatureUrl);
    close(fd);
    return bOk;
}
