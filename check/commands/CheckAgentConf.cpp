// "sync_conf", "checkupdateproc" and "clear_trace": asking for the agent's configuration
// again, looking for its updater, and switching off the kernel tracing the agent set up.
#include <string>

#include "check/CheckMsgDeal.h"
#include "check/CheckMsgRspSender.h"
#include "host/AgentConfig.h"
#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "host/orv/Process.h"

namespace {

// A view_type that starts with this names the object the configuration pull goes to.
const char* const kObjectPrefix = "rund-";
const size_t kObjectPrefixLen = 5;

const char* const kDefaultUpdateName = "QuorlanUpdate";

// Emptied in this order: each tracing root's set_event files before its kprobe_events, which
// the kernel refuses to empty while one of its probes is still enabled.
const char* const kTraceFiles[] = {
    "/sys/kernel/debug/tracing/instances/drovi_do_sys_open/set_event",
    "/sys/kernel/debug/tracing/instances/drovi_inet_csk_accept/set_event",
    "/sys/kernel/debug/tracing/instances/drovi_tcp_connect/set_event",
    "/sys/kernel/debug/tracing/instances/drovi/set_event",
    "/sys/kernel/debug/tracing/instances/drovi_/set_event",
    "/sys/kernel/debug/tracing/instances/drovi_accept/set_event",
    "/sys/kernel/debug/tracing/kprobe_events",
    "/usr/local/drovi/drovi_debug/tracing/set_event",
    "/usr/local/drovi/drovi_debug/tracing/kprobe_events",
};

}  // namespace

int CCheckMsgDeal::OnCmdSyncConf(const std::string& strViewType, const std::string& /*strViewObject*/,
                                 const std::string& /*strViewParam*/, const std::string& /*strCmdIdx*/,
                                 std::string& strResult)
{
    if (strViewType.compare(0, kObjectPrefixLen, kObjectPrefix) == 0) {
        CCheckMsgRspSender::SendObjPullConf(strViewType);
    } else {
        CCheckMsgRspSender::SendPullConf();
    }
    strResult = "success";
    return 1;
}

int CCheckMsgDeal::OnCmdCheckUpdate(const std::string& /*strViewType*/, const std::string& /*strViewObject*/,
                                    const std::string& /*strViewParam*/, const std::string& /*strCmdIdx*/,
                                    std::string& strResult)
{
    std::string strName;
    // The host creates the configuration; without it no updater is named either.
    CConfig* pConfig = CSingleton<CConfig>::GetInstance();
    if (pConfig == nullptr || !pConfig->GetUpdateName(strName)) {
        strName = kDefaultUpdateName;
    }
    if (orv::GetProcessUtil()->IsProcessRunning(strName, false)) {
        strResult = "Success";
        return 1;
    }
    strResult = "Fail";
    return 0;
}

int CCheckMsgDeal::OnCmdClearTrace(const std::string& /*strViewType*/, const std::string& /*strViewObject*/,
                                   const std::string& /*strViewParam*/, const std::string& /*strCmdIdx*/,
                                   std::string& /*strResult*/)
{
    for (const char* pszPath : kTraceFiles) {
        if (!orv::CFileUtil::IsFile(pszPath)) {
            continue;
        }
        if (!orv::LinuxFileOperator::WriteFile(pszPath, std::string(), true)) {
            orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_TRACE, "CheckMsgDeal", __LINE__, "clear trace fail [%s]",
                                                 pszPath);
            return 0;
        }
        orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_TRACE, "CheckMsgDeal", __LINE__,
                                             "clear trace success write[%s]", pszPath);
    }
    return 1;
}

const std::vector<_stCmdRow> kAgentConfRows = {
    {"sync_conf", &CCheckMsgDeal::OnCmdSyncConf},
    {"checkupdateproc", &CCheckMsgDeal::OnCmdCheckUpdate},
    {"clear_trace", &CCheckMsgDeal::OnCmdClearTrace},
};
