// Answers, tables and the progress line.
#include "hostagent/talvex-ctl/CtlOutput.h"

#include <algorithm>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "hostagent/fleetlib/BoundedJson.h"
#include "hostagent/fleetlib/Codec.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

bool g_bOutputClosed = false;

const char kRefusedType[] = "T_MSG_CHECK_REFUSED";
const char kUploadType[] = "UPLOAD";

std::string TextOf(const rapidjson::Value& value)
{
    if (value.IsString()) {
        return std::string(value.GetString(), value.GetStringLength());
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string MemberText(const rapidjson::Value& obj, const char* pszName)
{
    auto it = obj.FindMember(pszName);
    return it == obj.MemberEnd() ? std::string() : TextOf(it->value);
}

// The body as an object whose members can stand beside machine, type and (when given) time;
// false otherwise.
bool BodyObject(const std::string& strBody, rapidjson::Document& doc, bool bTime = false)
{
    std::string strWhy;
    return IsValidUtf8(strBody) && ParseBoundedJson(strBody, doc, strWhy) == JSON_PARSED && doc.IsObject() &&
           !doc.HasMember("machine") && !doc.HasMember("type") && !(bTime && doc.HasMember("time"));
}

// The code point of the UTF-8 sequence at `nAt` and its length; 0 for a byte that starts none
// (a stray continuation, an overlong form, a surrogate, past U+10FFFF, cut short).
size_t Utf8At(const std::string& strText, size_t nAt, uint32_t& nCode)
{
    const unsigned char c = static_cast<unsigned char>(strText[nAt]);
    const size_t nLen = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (nLen == 0 || nAt + nLen > strText.size()) {
        return 0;
    }
    nCode = nLen == 1 ? c : c & (0x7f >> nLen);
    for (size_t i = 1; i < nLen; ++i) {
        const unsigned char cNext = static_cast<unsigned char>(strText[nAt + i]);
        if ((cNext & 0xc0) != 0x80) {
            return 0;
        }
        nCode = (nCode << 6) | (cNext & 0x3f);
    }
    const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (nCode < kMin[nLen] || nCode > 0x10ffff || (nCode >= 0xd800 && nCode <= 0xdfff)) {
        return 0;
    }
    return nLen;
}

// C0, DEL and C1 controls, and the marks and overrides that change the order text is shown in.
bool Unshowable(uint32_t nCode)
{
    return nCode < 0x20 || (nCode >= 0x7f && nCode <= 0x9f) || (nCode >= 0x200e && nCode <= 0x200f) ||
           (nCode >= 0x202a && nCode <= 0x202e) || (nCode >= 0x2066 && nCode <= 0x2069) || nCode == 0x061c;
}

std::string Padded(const std::string& strText, size_t nWidth)
{
    return strText.size() >= nWidth ? strText : strText + std::string(nWidth - strText.size(), ' ');
}

}  // namespace

// What a table says of an answer: its return and its result.
void AnswerCells(const std::string& strType, const std::string& strBody, std::string& strRet, std::string& strResult)
{
    rapidjson::Document doc;
    if (!BodyObject(strBody, doc)) {
        strRet = "-";
        strResult = IsValidUtf8(strBody) ? strBody : "(" + std::to_string(strBody.size()) + " bytes, not UTF-8)";
    } else if (strType == kRefusedType) {
        strRet = "refused";
        strResult = MemberText(doc, "reason");
    } else if (strType == kUploadType) {
        strRet = "upload";
        strResult = MemberText(doc, "name") + " (" + MemberText(doc, "size") + " bytes)";
    } else {
        strRet = doc.HasMember("check_ret") ? MemberText(doc, "check_ret") : "-";
        strResult = MemberText(doc, "check_result");
    }
}

std::string FirstLine(const std::string& strResult)
{
    const size_t nLf = strResult.find('\n');
    if (nLf == std::string::npos) {
        return strResult;
    }
    const size_t nMore = static_cast<size_t>(std::count(strResult.begin() + static_cast<long>(nLf), strResult.end(), '\n'));
    return strResult.substr(0, nLf) + "  [+" + std::to_string(nMore) + (nMore == 1 ? " line]" : " lines]");
}

std::string AnswerJson(const std::string& strMachine, const std::string& strType, const std::string& strBody,
                       const std::string& strTime)
{
    std::string strOut = "{";
    AppendTextMember(strOut, "machine", strMachine);
    AppendTextMember(strOut, "type", strType);
    if (!strTime.empty()) {
        AppendTextMember(strOut, "time", strTime);
    }
    rapidjson::Document doc;
    if (BodyObject(strBody, doc, !strTime.empty())) {
        for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
            strOut += ", ";
            AppendJsonString(strOut, std::string(it->name.GetString(), it->name.GetStringLength()));
            strOut += ": ";
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            it->value.Accept(writer);
            strOut.append(buffer.GetString(), buffer.GetSize());
        }
    } else {
        AppendTextMember(strOut, "body", strBody);
    }
    return JsonShown(strOut + "}\n");
}

std::string TerminalSafe(const std::string& strText)
{
    static const char kHex[] = "0123456789abcdef";
    std::string strOut;
    for (size_t nAt = 0; nAt < strText.size();) {
        uint32_t nCode = 0;
        const size_t nLen = Utf8At(strText, nAt, nCode);
        if (nLen == 0) {
            const unsigned char c = static_cast<unsigned char>(strText[nAt++]);
            strOut += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
        } else if (nCode == '\\') {
            strOut += "\\\\";
            ++nAt;
        } else if (Unshowable(nCode)) {
            char szEscape[16];
            snprintf(szEscape, sizeof(szEscape), nCode < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(nCode));
            strOut += szEscape;
            nAt += nLen;
        } else {
            strOut.append(strText, nAt, nLen);
            nAt += nLen;
        }
    }
    return strOut;
}

std::string ShownText(const std::string& strText)
{
    static const bool bTerminal = isatty(STDOUT_FILENO) == 1;
    return bTerminal ? TerminalSafe(strText) : strText;
}

std::string JsonShown(const std::string& strJson)
{
    static const bool bTerminal = isatty(STDOUT_FILENO) == 1;
    if (!bTerminal) {
        return strJson;
    }
    std::string strOut;
    for (size_t nAt = 0; nAt < strJson.size();) {
        uint32_t nCode = 0;
        const size_t nDecoded = Utf8At(strJson, nAt, nCode);
        const size_t nLen = std::max<size_t>(1, nDecoded);
        if (nDecoded != 0 && nCode >= 0x7f && Unshowable(nCode)) {
            char szEscape[16];
            snprintf(szEscape, sizeof(szEscape), "\\u%04x", static_cast<unsigned>(nCode));
            strOut += szEscape;
        } else {
            strOut.append(strJson, nAt, nLen);
        }
        nAt += nLen;
    }
    return strOut;
}

std::string CsvField(const std::string& strText)
{
    std::string strField = strText;
    if (!strField.empty() && std::string("=+-@\t\r").find(strField[0]) != std::string::npos) {
        strField.insert(0, 1, '\'');
    }
    const bool bQuote = strField.find_first_of(",\"\r\n") != std::string::npos ||
                        (!strField.empty() && (isspace(static_cast<unsigned char>(strField.front())) ||
                                               isspace(static_cast<unsigned char>(strField.back()))));
    if (!bQuote) {
        return strField;
    }
    std::string strOut = "\"";
    for (char c : strField) {
        strOut += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return strOut + "\"";
}

std::string CsvLines(const std::vector<std::vector<std::string>>& vecRows)
{
    std::string strOut;
    for (const std::vector<std::string>& vecRow : vecRows) {
        for (size_t i = 0; i < vecRow.size(); ++i) {
            strOut += (i == 0 ? "" : ",") + CsvField(vecRow[i]);
        }
        strOut += "\r\n";
    }
    return strOut;
}

_enFormat OutputFormat(const _stCtlOptions& options)
{
    if (options.enFormat != FORMAT_AUTO) {
        return options.enFormat;
    }
    return isatty(STDOUT_FILENO) == 1 ? FORMAT_TABLE : FORMAT_JSON;
}

bool OutputClosed()
{
    return g_bOutputClosed;
}

bool WriteOut(const std::string& strText)
{
    if (fwrite(strText.data(), 1, strText.size(), stdout) == strText.size() && fflush(stdout) == 0) {
        return true;
    }
    g_bOutputClosed = g_bOutputClosed || errno == EPIPE;
    return false;
}

bool CAnswerPrinter::Print(const std::string& strMachine, const std::string& strType, const std::string& strBody)
{
    std::string strOut;
    if (m_enFormat == FORMAT_TABLE || m_enFormat == FORMAT_AUTO) {
        std::string strRet;
        std::string strResult;
        AnswerCells(strType, strBody, strRet, strResult);
        strResult = FirstLine(strResult);
        const size_t nWidth = std::max<size_t>(m_nIdWidth, 7);
        if (!m_bHeaderDone) {
            m_bHeaderDone = true;
            strOut = Padded("MACHINE", nWidth) + "  " + Padded("RET", 7) + "  RESULT\n";
        }
        strOut += Padded(ShownText(strMachine), nWidth) + "  " + Padded(ShownText(strRet), 7) + "  " +
                  ShownText(strResult) + "\n";
    } else if (m_enFormat == FORMAT_TEXT) {
        std::string strRet;
        std::string strResult;
        AnswerCells(strType, strBody, strRet, strResult);
        if (strType == kRefusedType) {
            strResult = "refused: " + strResult;
        }
        size_t nAt = 0;
        do {
            const size_t nLf = strResult.find('\n', nAt);
            strOut += ShownText(strMachine) + ": " +
                      ShownText(strResult.substr(nAt, nLf == std::string::npos ? nLf : nLf - nAt)) + "\n";
            nAt = nLf == std::string::npos ? nLf : nLf + 1;
        } while (nAt != std::string::npos && nAt < strResult.size());
    } else {
        strOut = AnswerJson(strMachine, strType, strBody);
    }
    if (m_pProgress != nullptr) {
        m_pProgress->Clear();
    }
    return WriteOut(strOut);
}

std::string AlignedTable(const std::vector<std::vector<std::string>>& vecRows)
{
    std::vector<size_t> vecWidths;
    for (const std::vector<std::string>& vecRow : vecRows) {
        vecWidths.resize(std::max(vecWidths.size(), vecRow.size()), 0);
        for (size_t i = 0; i < vecRow.size(); ++i) {
            vecWidths[i] = std::max(vecWidths[i], ShownText(vecRow[i]).size());
        }
    }
    std::string strOut;
    for (const std::vector<std::string>& vecRow : vecRows) {
        for (size_t i = 0; i < vecRow.size(); ++i) {
            const std::string strCell = ShownText(vecRow[i]);
            strOut += i + 1 < vecRow.size() ? Padded(strCell, vecWidths[i]) + "  " : strCell + "\n";
        }
    }
    return strOut;
}

std::string RowsText(const std::vector<std::vector<std::string>>& vecRows, _enFormat enFormat)
{
    if (enFormat == FORMAT_CSV) {
        return CsvLines(vecRows);
    }
    if (enFormat != FORMAT_TEXT) {
        return AlignedTable(vecRows);
    }
    std::string strOut;
    for (size_t i = 1; i < vecRows.size(); ++i) {
        for (size_t j = 0; j < vecRows[i].size(); ++j) {
            strOut += ShownText(vecRows[i][j]) + (j + 1 < vecRows[i].size() ? " " : "\n");
        }
    }
    return strOut;
}

CProgress::CProgress() : m_bEnabled(isatty(STDERR_FILENO) == 1) {}

void CProgress::Update(size_t nAnswered, size_t nExpected, const std::vector<std::string>& vecWaiting,
                       std::chrono::steady_clock::time_point sent)
{
    const auto now = std::chrono::steady_clock::now();
    if (!m_bEnabled || (m_bShown && now - m_lastDraw < std::chrono::milliseconds(100))) {
        return;
    }
    m_lastDraw = now;
    char szSeconds[32];
    snprintf(szSeconds, sizeof(szSeconds), "%.1f",
             std::chrono::duration_cast<std::chrono::milliseconds>(now - sent).count() / 1000.0);
    std::string strLine = "\r\033[Kanswered " + std::to_string(nAnswered) +
                          (nExpected > 0 ? " of " + std::to_string(nExpected) : std::string()) + ", waiting " +
                          std::to_string(vecWaiting.size());
    // Sent to all at once, the slowest is any that has not answered; the first by id stands
    // for them.
    if (!vecWaiting.empty()) {
        strLine += " (slowest: " + vecWaiting.front() + ", " + szSeconds + " s)";
    } else {
        strLine += std::string(" (") + szSeconds + " s)";
    }
    (void)!write(STDERR_FILENO, strLine.data(), strLine.size());
    m_bShown = true;
}

void CProgress::Clear()
{
    if (m_bShown) {
        (void)!write(STDERR_FILENO, "\r\033[K", 4);
        m_bShown = false;
    }
}

}  // namespace talvexctl
