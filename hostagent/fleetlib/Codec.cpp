// Bytes as JSON text.
#include "hostagent/fleetlib/Codec.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace talvexhost {

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool IsValidUtf8(const std::string& strBytes)
{
    static const unsigned kMinCodePoint[5] = {0, 0, 0x80, 0x800, 0x10000};
    const unsigned char* p = reinterpret_cast<const unsigned char*>(strBytes.data());
    const size_t nSize = strBytes.size();
    size_t i = 0;
    while (i < nSize) {
        const unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t nLen;
        unsigned nCode;
        if ((c & 0xE0) == 0xC0) {
            nLen = 2;
            nCode = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            nLen = 3;
            nCode = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            nLen = 4;
            nCode = c & 0x07;
        } else {
            return false;
        }
        if (nSize - i < nLen) {
            return false;
        }
        for (size_t k = 1; k < nLen; ++k) {
            const unsigned cc = p[i + k];
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            nCode = (nCode << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if (nCode < kMinCodePoint[nLen] || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) {
            return false;
        }
        i += nLen;
    }
    return true;
}

std::string Base64Encode(const std::string& strBytes)
{
    std::string strOut;
    strOut.reserve((strBytes.size() + 2) / 3 * 4);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(strBytes.data());
    size_t i = 0;
    for (; i + 3 <= strBytes.size(); i += 3) {
        const unsigned n = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        strOut += kBase64Alphabet[(n >> 18) & 63];
        strOut += kBase64Alphabet[(n >> 12) & 63];
        strOut += kBase64Alphabet[(n >> 6) & 63];
        strOut += kBase64Alphabet[n & 63];
    }
    const size_t nRest = strBytes.size() - i;
    if (nRest > 0) {
        const unsigned n = (p[i] << 16) | (nRest == 2 ? p[i + 1] << 8 : 0);
        strOut += kBase64Alphabet[(n >> 18) & 63];
        strOut += kBase64Alphabet[(n >> 12) & 63];
        strOut += nRest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
        strOut += '=';
    }
    return strOut;
}

bool Base64Decode(const std::string& strText, std::string& strOut)
{
    strOut.clear();
    if (strText.size() % 4 != 0) {
        return false;
    }
    strOut.reserve(strText.size() / 4 * 3);
    for (size_t i = 0; i < strText.size(); i += 4) {
        const bool bLast = i + 4 == strText.size();
        unsigned n = 0;
        int nPad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = strText[i + k];
            unsigned v;
            if (c == '=' && bLast && k >= 2) {
                ++nPad;
                v = 0;
            } else {
                const char* pFound = c == '\0' ? nullptr : strchr(kBase64Alphabet, c);
                if (pFound == nullptr || nPad > 0) {
                    return false;
                }
                v = static_cast<unsigned>(pFound - kBase64Alphabet);
            }
            n = (n << 6) | v;
        }
        strOut += static_cast<char>((n >> 16) & 0xFF);
        if (nPad < 2) {
            strOut += static_cast<char>((n >> 8) & 0xFF);
        }
        if (nPad < 1) {
            strOut += static_cast<char>(n & 0xFF);
        }
    }
    return true;
}

void AppendJsonString(std::string& strOut, const std::string& strBytes)
{
    static const char kHex[] = "0123456789abcdef";
    strOut += '"';
    for (const char ch : strBytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': strOut += "\\\""; break;
        case '\\': strOut += "\\\\"; break;
        case '\b': strOut += "\\b"; break;
        case '\f': strOut += "\\f"; break;
        case '\n': strOut += "\\n"; break;
        case '\r': strOut += "\\r"; break;
        case '\t': strOut += "\\t"; break;
        default:
            if (c < 0x20) {
                strOut += "\\u00";
                strOut += kHex[c >> 4];
                strOut += kHex[c & 15];
            } else {
                strOut += ch;
            }
        }
    }
    strOut += '"';
}

void AppendTextMember(std::string& strOut, const char* pszName, const std::string& strValue)
{
    if (strOut.size() > 1) {
        strOut += ", ";
    }
    if (IsValidUtf8(strValue)) {
        AppendJsonString(strOut, pszName);
        strOut += ": ";
        AppendJsonString(strOut, strValue);
    } else {
        AppendJsonString(strOut, std::string(pszName) + "_b64");
        strOut += ": ";
        AppendJsonString(strOut, Base64Encode(strValue));
    }
}

std::string OutgoingLine(const hostagent::_stOutMsg& msg)
{
    std::string strLine = "{";
    AppendTextMember(strLine, "type", msg.strType);
    AppendTextMember(strLine, "body", msg.strBody);
    AppendTextMember(strLine, "traceId", msg.strTraceId);
    if (msg.bHasObject) {
        AppendTextMember(strLine, "object", msg.strObject);
    }
    strLine += "}\n";
    return strLine;
}

std::string UploadLine(const hostagent::_stUpload& upload)
{
    std::string strLine = "{";
    AppendTextMember(strLine, "type", "UPLOAD");
    AppendTextMember(strLine, "name", upload.strStoredName);
    AppendTextMember(strLine, "source", upload.strSource);
    strLine += ", \"size\": " + std::to_string(upload.nSize) + "}\n";
    return strLine;
}

std::string CheckBody(const std::vector<std::string>& vecArgs, const std::string& strCmdIdx)
{
    static const char* const kFields[] = {"check", "view_type", "view_object", "view_param"};
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (size_t i = 0; i < 4; ++i) {
        const std::string strValue = i < vecArgs.size() ? vecArgs[i] : "1";
        writer.Key(kFields[i]);
        writer.String(strValue.data(), static_cast<rapidjson::SizeType>(strValue.size()));
        if (i == 0) {
            writer.Key("cmd_idx");
            writer.String(strCmdIdx.data(), static_cast<rapidjson::SizeType>(strCmdIdx.size()));
        }
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string IsoTimeUtc(int64_t nUnixMs)
{
    const time_t t = static_cast<time_t>(nUnixMs / 1000);
    struct tm tmUtc;
    gmtime_r(&t, &tmUtc);
    char szTime[80];
    snprintf(szTime, sizeof(szTime), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tmUtc.tm_year + 1900, tmUtc.tm_mon + 1,
             tmUtc.tm_mday, tmUtc.tm_hour, tmUtc.tm_min, tmUtc.tm_sec, static_cast<int>(nUnixMs % 1000));
    return szTime;
}

}  // namespace talvexhost
