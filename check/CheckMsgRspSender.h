// Builds every message the module originates and hands it to the message transmit service.
#pragma once

#include <string>

class CCheckMsgRspSender {
public:
    // "T_MSG_CHECK_RSP": {"cmd_idx":..,"check":..,"check_ret":1|0,"check_result":..}
    static void SendCheckRsp(const std::string& strCheck, const std::string& strCmdIdx, const std::string& strResult,
                             bool bSuccess, const std::string& strTraceId);
    // "T_MSG_UNINSTALL_RSP": {"cmd_idx":..,"iresult":n,"sresult":..}, empty trace identifier.
    static void SendUninstatllRsp(const std::string& strCmdIdx, const std::string& strResult, int nResult);
    // "T_MSG_PULL_CONF" with the body "{}".
    static void SendPullConf();
    static void SendObjPullConf(const std::string& strObject);
};
