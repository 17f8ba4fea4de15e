// Digests.
#pragma once

#include <string>

namespace orv {

class CAlgorithmUtil {
public:
    // Raw 16-byte MD5 of the file, streamed in blocks; empty when the file cannot be read.
    // `nReserved` is accepted as the module passes it.
    static std::string GetFileMD5_s(const std::string& path, int nReserved);
    // Raw 16-byte MD5 of the bytes.
    static std::string GetBufferMD5(const std::string& data);
    // The bytes as lower-case hexadecimal digits, as md5sum writes them.
    static std::string toHex(const std::string& bytes);
};

}  // namespace orv
