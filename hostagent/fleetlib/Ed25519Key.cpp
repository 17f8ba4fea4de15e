// Ed25519 keys through OpenSSL's EVP interface.
#include "hostagent/fleetlib/Ed25519Key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "host/orv/TrustedPath.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/hostlib/internal/Io.h"

namespace talvexhost {

namespace {

const size_t kRawKeySize = 32;
const size_t kSignatureSize = 64;

struct _stBioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct _stMdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
typedef std::unique_ptr<BIO, _stBioFree> BioPtr;
typedef std::unique_ptr<EVP_MD_CTX, _stMdCtxFree> MdCtxPtr;

std::string HexOf(const unsigned char* p, size_t nSize)
{
    static const char kHex[] = "0123456789abcdef";
    std::string strOut;
    for (size_t i = 0; i < nSize; ++i) {
        strOut += kHex[p[i] >> 4];
        strOut += kHex[p[i] & 15];
    }
    return strOut;
}

// The PEM text of the key, private or public.
bool PemOf(EVP_PKEY* pKey, bool bPrivate, std::string& strPem)
{
    BioPtr pBio(BIO_new(BIO_s_mem()));
    if (!pBio) {
        return false;
    }
    const int nOk = bPrivate ? PEM_write_bio_PrivateKey(pBio.get(), pKey, nullptr, nullptr, 0, nullptr, nullptr)
                             : PEM_write_bio_PUBKEY(pBio.get(), pKey);
    char* pData = nullptr;
    const long nSize = BIO_get_mem_data(pBio.get(), &pData);
    if (nOk != 1 || nSize <= 0) {
        return false;
    }
    strPem.assign(pData, static_cast<size_t>(nSize));
    return true;
}

// Creates `strPath` (which must not exist) with `nMode` and writes `strText` into it.
bool WriteNewFile(const std::string& strPath, const std::string& strText, mode_t nMode, std::string& strWhy)
{
    const int nFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, nMode);
    if (nFd < 0) {
        strWhy = strPath + ": " + strerror(errno);
        return false;
    }
    // The umask may have taken bits away; the mode asked for is the one wanted.
    bool bOk = fchmod(nFd, nMode) == 0 && hostagent::WriteAll(nFd, strText.data(), strText.size());
    bOk = bOk && fsync(nFd) == 0;
    if (close(nFd) != 0 || !bOk) {
        strWhy = strPath + ": " + strerror(errno);
        unlink(strPath.c_str());
        return false;
    }
    return true;
}

// The encodings of the eight points of small order, each with its sign bit clear and set where
// that names a point: a signature under such a key can be made without any private key. With
// the non-canonical ones below, what is left is a key only its owner can sign for.
const unsigned char kSmallOrder[][kRawKeySize] = {
    {0x01},                                                                       // the neutral point
    {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // order 2
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
    {0},                                                                          // order 4
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},  // order 8
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
};

// Empty when the raw public key is one to accept; else why not. The y coordinate (the low
// 255 bits, little-endian) must be below the field's prime 2^255 - 19, so that one point has
// one encoding, and the point must not be of small order.
std::string WeakKeyProblem(const unsigned char* pRaw)
{
    bool bAllOnes = (pRaw[31] & 0x7f) == 0x7f;
    for (size_t i = 1; bAllOnes && i < 31; ++i) {
        bAllOnes = pRaw[i] == 0xff;
    }
    if (bAllOnes && pRaw[0] >= 0xed) {
        return "not a canonical Ed25519 public key (its y is not below 2^255 - 19)";
    }
    for (const auto& weak : kSmallOrder) {
        if (memcmp(weak, pRaw, kRawKeySize) == 0) {
            return "a weak Ed25519 public key (a point of small order, for which signatures can be forged)";
        }
    }
    return std::string();
}

}  // namespace

void CEd25519Key::_stFree::operator()(EVP_PKEY* p) const
{
    EVP_PKEY_free(p);
}

CEd25519Key::CEd25519Key() = default;
CEd25519Key::~CEd25519Key() = default;
CEd25519Key::CEd25519Key(CEd25519Key&& other) noexcept = default;
CEd25519Key& CEd25519Key::operator=(CEd25519Key&& other) noexcept = default;

bool CEd25519Key::LoadPrivate(const std::string& strPemFile, std::string& strWhy)
{
    return Load(strPemFile, true, strWhy);
}

bool CEd25519Key::LoadPublic(const std::string& strPemFile, std::string& strWhy)
{
    return Load(strPemFile, false, strWhy);
}

bool CEd25519Key::Load(const std::string& strPemFile, bool bPrivate, std::string& strWhy)
{
    m_pKey.reset();
    m_bPrivate = false;
    orv::_stTrustedOpen how;
    how.enKind = bPrivate ? orv::TRUSTED_SECRET : orv::TRUSTED_FILE;
    const int nFd = orv::CTrustedPath::Open(strPemFile, how, strWhy);
    if (nFd < 0) {
        return false;
    }
    const bool bOk = LoadFrom(nFd, strPemFile, bPrivate, strWhy);
    close(nFd);
    return bOk;
}

bool CEd25519Key::LoadFrom(int nFd, const std::string& strPemFile, bool bPrivate, std::string& strWhy)
{
    m_pKey.reset();
    m_bPrivate = false;
    // A PEM key is a few hundred bytes; anything near this is no key.
    const unsigned long long kMaxPemBytes = 64 * 1024;
    std::string strPem;
    if (!orv::CTrustedPath::ReadAll(nFd, strPemFile, strPem, kMaxPemBytes, strWhy)) {
        return false;
    }
    BioPtr pBio(BIO_new_mem_buf(strPem.data(), static_cast<int>(strPem.size())));
    EVP_PKEY* pKey = !pBio ? nullptr
                     : bPrivate ? PEM_read_bio_PrivateKey(pBio.get(), nullptr, nullptr, nullptr)
                                : PEM_read_bio_PUBKEY(pBio.get(), nullptr, nullptr, nullptr);
    OPENSSL_cleanse(&strPem[0], strPem.size());
    m_pKey.reset(pKey);
    if (!m_pKey || EVP_PKEY_id(pKey) != EVP_PKEY_ED25519) {
        m_pKey.reset();
        strWhy = strPemFile + ": not an Ed25519 " + (bPrivate ? "private" : "public") + " key in PEM";
        return false;
    }
    // A private key's public half is derived from it; only a public key given as such can be weak.
    if (!bPrivate && !RefuseWeak(strWhy)) {
        strWhy = strPemFile + ": " + strWhy;
        return false;
    }
    m_bPrivate = bPrivate;
    return true;
}

bool CEd25519Key::RefuseWeak(std::string& strWhy)
{
    unsigned char raw[kRawKeySize];
    size_t nSize = sizeof(raw);
    if (EVP_PKEY_get_raw_public_key(m_pKey.get(), raw, &nSize) != 1 || nSize != kRawKeySize) {
        strWhy = "not an Ed25519 public key";
        m_pKey.reset();
        return false;
    }
    strWhy = WeakKeyProblem(raw);
    if (!strWhy.empty()) {
        m_pKey.reset();
        return false;
    }
    return true;
}

bool CEd25519Key::FromPublicBase64(const std::string& strBase64, std::string& strWhy)
{
    std::string strRaw;
    m_pKey.reset();
    m_bPrivate = false;
    if (!Base64Decode(strBase64, strRaw) || strRaw.size() != kRawKeySize) {
        strWhy = "not the base64 of a 32-byte Ed25519 public key";
        return false;
    }
    m_pKey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(strRaw.data()), strRaw.size()));
    if (!m_pKey) {
        strWhy = "not an Ed25519 public key";
        return false;
    }
    return RefuseWeak(strWhy);
}

std::string CEd25519Key::PublicBase64() const
{
    unsigned char raw[kRawKeySize];
    size_t nSize = sizeof(raw);
    if (!m_pKey || EVP_PKEY_get_raw_public_key(m_pKey.get(), raw, &nSize) != 1 || nSize != kRawKeySize) {
        return std::string();
    }
    return Base64Encode(std::string(reinterpret_cast<const char*>(raw), nSize));
}

std::string CEd25519Key::Fingerprint() const
{
    std::string strRaw;
    if (!Base64Decode(PublicBase64(), strRaw) || strRaw.empty()) {
        return std::string();
    }
    return Sha256Hex(strRaw);
}

bool CEd25519Key::Sign(const std::string& strBytes, std::string& strSig) const
{
    if (!m_pKey || !m_bPrivate) {
        return false;
    }
    MdCtxPtr pCtx(EVP_MD_CTX_new());
    unsigned char sig[kSignatureSize];
    size_t nSize = sizeof(sig);
    if (!pCtx || EVP_DigestSignInit(pCtx.get(), nullptr, nullptr, nullptr, m_pKey.get()) != 1 ||
        EVP_DigestSign(pCtx.get(), sig, &nSize, reinterpret_cast<const unsigned char*>(strBytes.data()),
                       strBytes.size()) != 1) {
        return false;
    }
    strSig.assign(reinterpret_cast<const char*>(sig), nSize);
    return true;
}

bool CEd25519Key::Verify(const std::string& strBytes, const std::string& strSig) const
{
    if (!m_pKey || strSig.size() != kSignatureSize) {
        return false;
    }
    MdCtxPtr pCtx(EVP_MD_CTX_new());
    return pCtx && EVP_DigestVerifyInit(pCtx.get(), nullptr, nullptr, nullptr, m_pKey.get()) == 1 &&
           EVP_DigestVerify(pCtx.get(), reinterpret_cast<const unsigned char*>(strSig.data()), strSig.size(),
                            reinterpret_cast<const unsigned char*>(strBytes.data()), strBytes.size()) == 1;
}

bool GenerateKeyPair(const std::string& strPrivateFile, const std::string& strPublicFile, std::string& strWhy)
{
    EVP_PKEY* pRaw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> pCtx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                 EVP_PKEY_CTX_free);
    if (!pCtx || EVP_PKEY_keygen_init(pCtx.get()) != 1 || EVP_PKEY_keygen(pCtx.get(), &pRaw) != 1) {
        strWhy = "cannot make an Ed25519 key";
        return false;
    }
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pKey(pRaw, EVP_PKEY_free);
    std::string strPrivatePem;
    std::string strPublicPem;
    if (!PemOf(pKey.get(), true, strPrivatePem) || !PemOf(pKey.get(), false, strPublicPem)) {
        strWhy = "cannot write the key as PEM";
        return false;
    }
    // Checked first so that a public file in the way leaves no private key behind either.
    struct stat st;
    if (!strPublicFile.empty() && lstat(strPublicFile.c_str(), &st) == 0) {
        strWhy = strPublicFile + ": " + strerror(EEXIST);
        return false;
    }
    if (!WriteNewFile(strPrivateFile, strPrivatePem, 0600, strWhy)) {
        return false;
    }
    if (!strPublicFile.empty() && !WriteNewFile(strPublicFile, strPublicPem, 0644, strWhy)) {
        unlink(strPrivateFile.c_str());
        return false;
    }
    return true;
}

std::string Sha256Hex(const std::string& strBytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(strBytes.data()), strBytes.size(), digest);
    return HexOf(digest, sizeof(digest));
}

}  // namespace talvexhost
