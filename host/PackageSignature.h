// The host's authenticity check for downloaded code: sub-module packages and the uninstall
// script are unpacked or run only after it passes.
#pragma once

#include <string>

class CPackageSignature {
public:
    // True only when `strSignatureUrl` serves a detached Ed25519 signature (the raw 64
    // bytes) of the file at `strPath`, made with the key whose public half is the host's
    // trusted reference. Fails closed: no reference configured, a reference that cannot be
    // read or is no Ed25519 public key, a signature that cannot be fetched, is not 64
    // bytes or does not verify, a file that cannot be read. Each failure logs one line at
    // level 2 that names it. The file is mapped read-only, never copied to the heap.
    static bool VerifyFile(const std::string& strPath, const std::string& strSignatureUrl);
};
