// The host's authenticity check for downloaded code: sub-module packages and the uninstall
// script are unpacked or run only after it passes.
#pragma once

#include <string>

// A signature is a detached Ed25519 signature (the raw 64 bytes), served at
// `strSignatureUrl`, made with the key whose public half is the host's trusted reference,
// over one line that names what was signed:
//   a package:              "talvex-package-v1 NAME VERSION SHA256" LF
//   the uninstall script:   "talvex-uninstall-v1 SHA256" LF
// where VERSION is empty for an unversioned package and SHA256 is the lowercase hex digest
// of the file's bytes, computed here from the descriptor given. So the signed bytes of one
// package do not pass as another module or another version.
// Each check fails closed: no reference configured, a reference that cannot be read or is
// no Ed25519 public key, a signature that cannot be fetched, is not 64 bytes or does not
// verify, a descriptor that is no readable regular file, a name that is empty or holds a
// space or a line feed. Each failure logs one line at level 2 that names it. The file is
// mapped read-only, never copied to the heap, and the descriptor's offset is not used.
class CPackageSignature {
public:
    // The package's check on the open file: what passes here is what an unpack of the same
    // descriptor (orv::CZipUtil::miniUnzipFd) reads.
    static bool VerifyPackage(int fd, const std::string& strName, const std::string& strVersion,
                              const std::string& strSignatureUrl);
    // The uninstall script's check on the open file.
    static bool VerifyUninstallScript(int fd, const std::string& strSignatureUrl);
    // For callers that still hold a path: the package check on the file at `strPath`, named
    // `NAME.zip`, whose signature URL ends in ".../NAME.zip.sig" or ".../NAME-VERSION.zip.sig"
    // (percent-encoded as the package address is): the name comes from the file, the version
    // from the URL. The path is opened once here; what is unpacked later by path may differ,
    // which is why new callers verify and unpack one descriptor instead.
    static bool VerifyFile(const std::string& strPath, const std::string& strSignatureUrl);
};
