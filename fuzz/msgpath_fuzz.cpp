// Fuzzes the message path: each input is the body of a "T_MSG_CHECK" and of a "T_MSG_UNINSTALL"
// message, handed to the two protocol handlers as the host would, with the dispatcher's table
// cut down to commands that only read files ("view", "exist", "md5"). Whatever the body, every
// answer must be a JSON object carrying the request's "cmd_idx" and "check", and there is at most
// one per message; the uninstall message answers nothing, for "uninstall" is not in the table.
//
// The commands see paths relative to a scratch directory of fixture files. An input whose path
// arguments would leave it (absolute, or with a ".." component) is not run: a digest of
// /proc/kcore is no finding, only a time-out. The process works inside that directory, so the
// corpus and artifact paths given to it must be absolute (scripts/fuzz.sh passes them so).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check/CheckMsgDeal.h"
#include "check/JsonHelper.h"
#include "check/ProtocolHandlers.h"
#include "host/orv/FileUtil.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"

namespace {

[[noreturn]] void Fail(const char* pszWhat, const std::string& strDetail)
{
    fprintf(stderr, "msgpath_fuzz: %s: %s\n", pszWhat, strDetail.c_str());
    abort();
}

// The first member of the name, when it is a string, up to its first NUL, as OnMsg takes it.
bool Field(const Document& doc, const char* pszKey, std::string& strOut)
{
    rapidjson::Value::ConstMemberIterator it = doc.FindMember(pszKey);
    if (it == doc.MemberEnd() || !it->value.IsString()) {
        return false;
    }
    strOut.assign(it->value.GetString(), strnlen(it->value.GetString(), it->value.GetStringLength()));
    return true;
}

bool StaysInScratch(const std::string& strPath)
{
    if (!strPath.empty() && strPath[0] == '/') {
        return false;
    }
    size_t nStart = 0;
    while (nStart <= strPath.size()) {
        size_t nEnd = strPath.find('/', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strPath.size();
        }
        if (strPath.compare(nStart, nEnd - nStart, "..") == 0) {
            return false;
        }
        nStart = nEnd + 1;
    }
    return true;
}

struct _stFixture {
    _stFixture()
    {
        // Below $TMPDIR, which scripts/fuzz.sh points at a directory of its own in memory.
        const char* pszBase = getenv("TMPDIR");
        std::string strTemplate = std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") +
                                  "/talvex-msgpath-fuzz-XXXXXX";
        char* szTemplate = &strTemplate[0];
        if (mkdtemp(szTemplate) == nullptr || chdir(szTemplate) != 0) {
            Fail("scratch directory", szTemplate);
        }
        orv::CDirUtil::MakeDirPath("d/s");
        orv::CFileUtil::WriteNewFile("d/a", "127.0.0.1 localhost\n", false);
        orv::CFileUtil::WriteNewFile("d/e", "", false);
        orv::CFileUtil::WriteNewFile("d/caf\xe9", std::string("\0\x01\xff\"\\", 5), false);
        // The log would cost more than the parse; it goes nowhere.
        hostagent::Settings().strLogFile = "/dev/null";
        hostagent::ReopenLog();
        hostagent::CreateHostSingletons();
        CCheckMsgDeal* pDeal = CSingleton<CCheckMsgDeal>::NewInstance();
        pDeal->Init();
        pDeal->RetainCommands({"view", "exist", "md5"});
    }
    hostagent::test::CMessageCapture capture;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static _stFixture s_fixture;
    const std::string strBody(reinterpret_cast<const char*>(pData), nSize);

    // What OnMsg will see, read the same way, to know what a response must carry.
    Document doc;
    std::string strCheck, strCmdIdx, strType, strObject, strParam;
    const bool bComplete = CJsonHelper::ParseObject(strBody, doc) && Field(doc, "check", strCheck) &&
                           Field(doc, "cmd_idx", strCmdIdx) && Field(doc, "view_type", strType) &&
                           Field(doc, "view_object", strObject) && Field(doc, "view_param", strParam);
    if (bComplete && !(StaysInScratch(strType) && StaysInScratch(strObject))) {
        return -1;  // not kept in the corpus either
    }
    const bool bAnswerable = bComplete && (strCheck == "view" || strCheck == "exist" || strCheck == "md5");

    s_fixture.capture.Clear();
    CTalvexProHandler().handler(strBody);
    std::vector<hostagent::_stOutMsg> vecMsgs = s_fixture.capture.Messages();
    if (vecMsgs.size() > (bAnswerable ? 1u : 0u)) {
        Fail("unexpected answer", strBody);
    }
    for (const hostagent::_stOutMsg& msg : vecMsgs) {
        Document rsp;
        std::string strRspIdx, strRspCheck;
        if (msg.strType != "T_MSG_CHECK_RSP" || !CJsonHelper::ParseObject(msg.strBody, rsp) ||
            !Field(rsp, "cmd_idx", strRspIdx) || !Field(rsp, "check", strRspCheck)) {
            Fail("answer is no check response object", msg.strBody);
        }
        if (strRspIdx != strCmdIdx || strRspCheck != strCheck) {
            Fail("answer names another request", msg.strBody);
        }
    }

    // The uninstall message is rewritten into "uninstall", which is not in the table; nor can
    // its own "check" member name another command.
    s_fixture.capture.Clear();
    CCheckUninstallProHandler().handler(strBody);
    if (!s_fixture.capture.Messages().empty()) {
        Fail("uninstall message answered", strBody);
    }
    return 0;
}
