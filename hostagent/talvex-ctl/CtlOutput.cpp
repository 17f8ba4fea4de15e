// Answers, tables and the progress line.
#include "hostagent/talvex-ctl/CtlOutput.h"

#include <algorithm>

#include <unistd.h>

#include <cerrno>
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

// The body as an object whose members can stand beside machine and type; false otherwise.
bool BodyObject(const std::string& strBody, rapidjson::Document& doc)
{
    std::string strWhy;
    return IsValidUtf8(strBody) && ParseBoundedJson(strBody, doc, strWhy) == JSON_PARSED && doc.IsObject() &&
           !doc.HasMember("machine") && !doc.HasMember("type");
}

// What a table says of an answer: its return and its result.
void Cells(const std::string& strType, const std::string& strBody, std::string& strRet, std::string& strResult)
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

std::string Padded(const std::string& strText, size_t nWidth)
{
    return strText.size() >= nWidth ? strText : strText + std::string(nWidth - strText.size(), ' ');
}

}  // namespace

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
        Cells(strType, strBody, strRet, strResult);
        const size_t nLf = strResult.find('\n');
        if (nLf != std::string::npos) {
            const size_t nMore = static_cast<size_t>(std::count(strResult.begin() + static_cast<long>(nLf), strResult.end(), '\n'));
            strResult = strResult.substr(0, nLf) + "  [+" + std::to_string(nMore) + (nMore == 1 ? " line]" : " lines]");
        }
        const size_t nWidth = std::max<size_t>(m_nIdWidth, 7);
        if (!m_bHeaderDone) {
            m_bHeaderDone = true;
            strOut = Padded("MACHINE", nWidth) + "  " + Padded("RET", 7) + "  RESULT\n";
        }
        strOut += Padded(strMachine, nWidth) + "  " + Padded(strRet, 7) + "  " + strResult + "\n";
    } else if (m_enFormat == FORMAT_TEXT) {
        std::string strRet;
        std::string strResult;
        Cells(strType, strBody, strRet, strResult);
        if (strType == kRefusedType) {
            strResult = "refused: " + strResult;
        }
        size_t nAt = 0;
        do {
            const size_t nLf = strResult.find('\n', nAt);
            strOut += strMachine + ": " + strResult.substr(nAt, nLf == std::string::npos ? nLf : nLf - nAt) + "\n";
            nAt = nLf == std::string::npos ? nLf : nLf + 1;
        } while (nAt != std::string::npos && nAt < strResult.size());
    } else {
        strOut = "{";
        AppendTextMember(strOut, "machine", strMachine);
        AppendTextMember(strOut, "type", strType);
        rapidjson::Document doc;
        if (BodyObject(strBody, doc)) {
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
        strOut += "}\n";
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
            vecWidths[i] = std::max(vecWidths[i], vecRow[i].size());
        }
    }
    std::string strOut;
    for (const std::vector<std::string>& vecRow : vecRows) {
        for (size_t i = 0; i < vecRow.size(); ++i) {
            strOut += i + 1 < vecRow.size() ? Padded(vecRow[i], vecWidths[i]) + "  " : vecRow[i] + "\n";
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
