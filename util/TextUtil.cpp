// Shell quoting, the plain-name test, URL path-segment encoding and listing escapes.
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

std::string EscapeControlBytes(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string strOut;
    strOut.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            strOut += "\\n";
        } else if (c == '\t') {
            strOut += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            strOut += "\\x";
            strOut += kHex[c >> 4];
            strOut += kHex[c & 0x0f];
        } else {
            strOut += ch;
        }
    }
    return strOut;
}
