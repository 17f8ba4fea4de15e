// String helpers. Strings are byte strings; no encoding is assumed.
//
// The bool flag of stringEqual and stringStartWith is "ignore letter case": with false the
// comparison is exact, letter case included.
#pragma once

#include <string>
#include <vector>

namespace orv {

class CStringUtil {
public:
    // `n` in the given base (2 to 36); `pbOk`, when given, is set to true.
    static std::string IntToString(long long n, bool* pbOk, int nBase);
    // The whole text as a signed number in `nBase`; 0 with *pbOk false when the text is not
    // one (empty, other characters, out of the int range).
    static int StringToInt(const std::string& strText, bool* pbOk, int nBase);
    // The same for an unsigned 64-bit number; a leading sign is not a number.
    static unsigned long long StringToUInt(const std::string& strText, bool* pbOk, int nBase);
    static bool stringEqual(const std::string& a, const std::string& b, bool bIgnoreCase);
    // Whether `text` begins with `prefix`.
    static bool stringStartWith(const std::string& text, const std::string& prefix, bool bIgnoreCase);
    // Index of the first occurrence of `part`, or -1.
    static int stringIndexOf(const std::string& text, const std::string& part);
    // The pieces between occurrences of `sep`. Empty text gives no pieces; otherwise empty
    // pieces are kept unless `bSkipEmpty`.
    static std::vector<std::string> stringSplit(const std::string& text, const std::string& sep, bool bSkipEmpty);
    // Sets `out` to the printf-formatted text; false when formatting fails.
    static bool strprintf(std::string& out, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace orv
