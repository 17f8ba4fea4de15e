// Digests.
#pragma once

#include <string>

namespace orv {

// What a bounded digest of a file found.
struct _stFileDigest {
    unsigned long long nSize = 0;  // the size the open file reports
    unsigned long long nRead = 0;  // bytes digested
    bool bTooLarge = false;        // it reports or streams more than the bound: no digest
    std::string strMd5;            // raw 16 bytes; empty unless digested
};

class CAlgorithmUtil {
public:
    // Raw 16-byte MD5 of the file, streamed in blocks; empty when the file cannot be read.
    // `nReserved` is accepted as the module passes it. Opened as ReadFullFile opens: only a
    // regular file is digested, and nothing at the path can hold the caller.
    static std::string GetFileMD5_s(const std::string& path, int nReserved);
    // As GetFileMD5_s, reading at most `nMaxBytes`: a file that reports more is not read at
    // all, one that streams more is given up (`bTooLarge` either way, true returned). False
    // when it is no regular file or cannot be read.
    static bool GetFileMD5Bounded(const std::string& path, unsigned long long nMaxBytes, _stFileDigest& digest);
    // Raw 16-byte MD5 of the bytes.
    static std::string GetBufferMD5(const std::string& data);
    // The bytes as lower-case hexadecimal digits, as md5sum writes them.
    static std::string toHex(const std::string& bytes);
};

}  // namespace orv
