// String helpers on byte strings.
#include "host/orv/StringUtil.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

#include "hostagent/hostlib/internal/Format.h"

namespace hostagent {

bool FormatInto(std::string& out, const char* pszFormat, va_list args)
{
    va_list argsCopy;
    va_copy(argsCopy, args);
    char szBuf[512];
    const int nLen = vsnprintf(szBuf, sizeof(szBuf), pszFormat, args);
    if (nLen >= 0 && static_cast<size_t>(nLen) < sizeof(szBuf)) {
        out.assign(szBuf, static_cast<size_t>(nLen));
    } else if (nLen >= 0) {
        // Too long for the buffer: the second pass writes into the string itself.
        out.resize(static_cast<size_t>(nLen) + 1);
        vsnprintf(&out[0], out.size(), pszFormat, argsCopy);
        out.resize(static_cast<size_t>(nLen));
    }
    va_end(argsCopy);
    return nLen >= 0;
}

}  // namespace hostagent

namespace orv {

namespace {

// Maps only the 26 ASCII capitals, whatever the locale; other bytes, such as those of UTF-8
// sequences, pass through unchanged.
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Letters of either case count on from 10, so 'f' and 'F' give 15 and 'z' gives 35. The 99 for
// other characters exceeds the highest base, 36, so ParseMagnitude's one comparison with the base
// rejects them too.
int DigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    return 99;
}

// Digits of `text` from `nPos` to the end as a magnitude in `nBase`. False unless there is at
// least one digit, every character is one, and the value fits in 64 bits. No white space,
// no "0x" prefix: the whole text is the number.
bool ParseMagnitude(const std::string& text, size_t nPos, int nBase, unsigned long long& nValue)
{
    // The position test also refuses an empty text and a lone sign, where StringToInt passes
    // position 1 for a text of length 1.
    if (nBase < 2 || nBase > 36 || nPos >= text.size()) {
        return false;
    }
    nValue = 0;
    const unsigned long long nB = static_cast<unsigned long long>(nBase);
    for (size_t i = nPos; i < text.size(); ++i) {
        const int nDigit = DigitValue(text[i]);
        if (nDigit >= nBase) {
            return false;
        }
        const unsigned long long nD = static_cast<unsigned long long>(nDigit);
        // Tested before multiplying, since an unsigned wrap would go unnoticed. In base 10, after
        // 1844674407370955161 a next digit 5 still fits (it gives ULLONG_MAX), while a 6 is
        // refused.
        if (nValue > (ULLONG_MAX - nD) / nB) {
            return false;
        }
        nValue = nValue * nB + nD;
    }
    return true;
}

void SetOk(bool* pbOk, bool bOk)
{
    if (pbOk != nullptr) {
        *pbOk = bOk;
    }
}

}  // namespace

std::string CStringUtil::IntToString(long long n, bool* pbOk, int nBase)
{
    // A base outside 2 to 36 gives an empty string, which no successful conversion returns.
    if (nBase < 2 || nBase > 36) {
        SetOk(pbOk, false);
        return std::string();
    }
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // The magnitude as unsigned, so that LLONG_MIN has one too.
    unsigned long long nMag = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    // The longest result is 64 binary digits and a sign, 65 characters. No terminator is stored,
    // as the string is built from an explicit length.
    char szBuf[66];
    size_t nPos = sizeof(szBuf);
    // Digits come out lowest first, so the buffer fills from its end: 255 in base 16 writes 'f'
    // twice. The test comes last so that 0 still yields "0".
    do {
        szBuf[--nPos] = kDigits[nMag % static_cast<unsigned long long>(nBase)];
        nMag /= static_cast<unsigned long long>(nBase);
    } while (nMag != 0);
    if (n < 0) {
        szBuf[--nPos] = '-';
    }
    SetOk(pbOk, true);
    return std::string(szBuf + nPos, sizeof(szBuf) - nPos);
}

// Failure returns 0, as the text "0" does, so only `pbOk` tells them apart. One leading sign is
// taken here; a second, as in "+-5", fails as a non-digit.
int CStringUtil::StringToInt(const std::string& strText, bool* pbOk, int nBase)
{
    size_t nPos = 0;
    bool bNegative = false;
    if (!strText.empty() && (strText[0] == '-' || strText[0] == '+')) {
        bNegative = strText[0] == '-';
        nPos = 1;
    }
    unsigned long long nMag = 0;
    // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is not.
    const unsigned long long nLimit =
        bNegative ? static_cast<unsigned long long>(INT_MAX) + 1 : static_cast<unsigned long long>(INT_MAX);
    if (!ParseMagnitude(strText, nPos, nBase, nMag) || nMag > nLimit) {
        SetOk(pbOk, false);
        return 0;
    }
    SetOk(pbOk, true);
    if (bNegative) {
        // The magnitude of INT_MIN does not fit in an int, so it cannot be cast and then negated
        // like the others.
        return nMag == nLimit ? INT_MIN : -static_cast<int>(nMag);
    }
    return static_cast<int>(nMag);
}

unsigned long long CStringUtil::StringToUInt(const std::string& strText, bool* pbOk, int nBase)
{
    unsigned long long nValue = 0;
    // ParseMagnitude takes digits only, so "-1" (and "+1") are not numbers here.
    if (!ParseMagnitude(strText, 0, nBase, nValue)) {
        SetOk(pbOk, false);
        return 0;
    }
    SetOk(pbOk, true);
    return nValue;
}

bool CStringUtil::stringEqual(const std::string& a, const std::string& b, bool bIgnoreCase)
{
    if (!bIgnoreCase) {
        return a == b;
    }
    // Equal lengths let the loop index both strings by one counter.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

bool CStringUtil::stringStartWith(const std::string& text, const std::string& prefix, bool bIgnoreCase)
{
    // Keeps the indexing of `text` below in range. An empty prefix matches any text.
    if (prefix.size() > text.size()) {
        return false;
    }
    if (!bIgnoreCase) {
        return text.compare(0, prefix.size(), prefix) == 0;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (LowerAscii(text[i]) != LowerAscii(prefix[i])) {
            return false;
        }
    }
    return true;
}

int CStringUtil::stringIndexOf(const std::string& text, const std::string& part)
{
    const size_t nPos = text.find(part);
    // A position too large for an int is reported as not found, rather than cut to a wrong index.
    if (nPos == std::string::npos || nPos > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    return static_cast<int>(nPos);
}

// With "," as separator, "a,,b" gives "a", "", "b", or just "a", "b" when empty parts are skipped.
// Empty text gives no parts at all, even when empty ones are kept.
std::vector<std::string> CStringUtil::stringSplit(const std::string& text, const std::string& sep, bool bSkipEmpty)
{
    std::vector<std::string> vecParts;
    if (text.empty()) {
        return vecParts;
    }
    // An empty separator would be found at `nStart` each time without moving it on, so the loop
    // would never end.
    if (sep.empty()) {
        vecParts.push_back(text);
        return vecParts;
    }
    size_t nStart = 0;
    while (true) {
        const size_t nPos = text.find(sep, nStart);
        const size_t nEnd = nPos == std::string::npos ? text.size() : nPos;
        if (nEnd > nStart || !bSkipEmpty) {
            vecParts.push_back(text.substr(nStart, nEnd - nStart));
        }
        if (nPos == std::string::npos) {
            break;
        }
        // After a trailing separator this equals the text's size, which find and substr both
        // accept; "a," thus ends with an empty part unless those are skipped.
        nStart = nPos + sep.size();
    }
    return vecParts;
}

bool CStringUtil::strprintf(std::string& out, const char* pszFormat, ...)
{
    if (pszFormat == nullptr) {
        return false;
    }
    va_list args;
    va_start(args, pszFormat);
    const bool bOk = hostagent::FormatInto(out, pszFormat, args);
    va_end(args);
    return bOk;
}

}  // namespace orv
