// Ed25519 keys kept as PEM files: the operators' keys that sign fleet commands and the
// machine keys that sign what a host publishes. Public keys also travel as their raw 32
// bytes in base64 (known machines, --print-machine-key, the retained key topic).
#pragma once

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace talvexhost {

class CEd25519Key {
public:
    CEd25519Key();
    ~CEd25519Key();
    CEd25519Key(CEd25519Key&& other) noexcept;
    CEd25519Key& operator=(CEd25519Key&& other) noexcept;

    // Loads a PEM private key (PKCS#8, not encrypted), or a PEM public key, from a file
    // opened as a trusted path (orv::CTrustedPath; a private key is a secret, readable by its
    // owner only) and read once from that descriptor; false with the reason when the file is
    // refused, cannot be read or holds anything but an Ed25519 key. A public key, here or from
    // base64, is refused when it is not canonical or of small order (one whose signatures
    // anyone can forge).
    bool LoadPrivate(const std::string& strPemFile, std::string& strWhy);
    bool LoadPublic(const std::string& strPemFile, std::string& strWhy);
    // The same from a descriptor the caller opened as a trusted path; `strPemFile` names it.
    bool LoadFrom(int nFd, const std::string& strPemFile, bool bPrivate, std::string& strWhy);
    // A public key from its raw 32 bytes in base64.
    bool FromPublicBase64(const std::string& strBase64, std::string& strWhy);

    bool IsLoaded() const { return m_pKey != nullptr; }
    bool HasPrivate() const { return m_bPrivate; }
    // The raw 32 bytes of the public half in base64; empty when no key is loaded.
    std::string PublicBase64() const;
    // SHA-256 of those raw 32 bytes, as 64 lowercase hex digits, for a person to compare.
    std::string Fingerprint() const;

    // The 64-byte signature of `strBytes`; false without a private key.
    bool Sign(const std::string& strBytes, std::string& strSig) const;
    bool Verify(const std::string& strBytes, const std::string& strSig) const;

private:
    bool Load(const std::string& strPemFile, bool bPrivate, std::string& strWhy);
    // Unloads a weak or non-canonical public key, saying why.
    bool RefuseWeak(std::string& strWhy);

    struct _stFree {
        void operator()(EVP_PKEY* p) const;
    };
    std::unique_ptr<EVP_PKEY, _stFree> m_pKey;
    bool m_bPrivate = false;
};

// Makes a new pair: the private key's PEM in `strPrivateFile` (mode 0600) and, when
// `strPublicFile` is not empty, the public key's PEM there (mode 0644). Neither file may exist
// beforehand: an existing key is never overwritten. On failure nothing is left behind.
bool GenerateKeyPair(const std::string& strPrivateFile, const std::string& strPublicFile, std::string& strWhy);

// The SHA-256 of the bytes as 64 lowercase hex digits.
std::string Sha256Hex(const std::string& strBytes);

}  // namespace talvexhost
