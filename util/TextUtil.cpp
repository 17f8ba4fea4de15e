// Shell quoting, the plain-name test and URL path-segment encoding.
#include "util/TextUtil.h"

namespace {

// The longest file name Linux file systems take.
const size_t kMaxNameBytes = 255;

bool IsUnreserved(unsigned char c)
{
    // Explicit ASCII ranges keep the result independent of the locale; bytes from 0x80 up always
    // fail.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string ShellQuote(const std::string& text)
{
    std::string strOut;
    strOut.reserve(text.size() + 2);
    // The outer quotes are added even for empty text, so it still reaches the shell as one (empty)
    // word.
    strOut += '\'';
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so close, add an escaped quote and
            // reopen: it's becomes 'it'\''s'.
            strOut += "'\\''";
        } else {
            strOut += c;
        }
    }
    strOut += '\'';
    return strOut;
}

bool IsPlainName(const std::string& name)
{
    // A std::string can hold a NUL, where C file calls would cut the name short.
    return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string PercentEncode(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string strOut;
    strOut.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside kHex;
        // unsigned, it gives 12 and 3, so "%C3".
        const unsigned char c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            strOut += ch;
        } else {
            strOut += '%';
            strOut += kHex[c >> 4];
            strOut += kHex[c & 0x0F];
        }
    }
    return strOut;
}
