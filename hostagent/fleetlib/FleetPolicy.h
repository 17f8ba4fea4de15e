// Who may run what on this machine through the fleet channel: the INI file of the operators
// setting, one section per operator with its public key and the commands it may run.
//
//   [alice]
//   key = alice.pub            ; PEM file, relative to the policy file's directory
//   allow = inspect, getfile   ; command names and groups, separated by commas
//
// Groups: "inspect" (view, exist, md5, simple_ps and the shell diagnostics), "transfer"
// (getfile, downfile), "agent" (the commands on the agent itself, uninstall included),
// "modules" (the sub-module commands) and "all".
#pragma once

#include <map>
#include <set>
#include <string>

#include "hostagent/fleetlib/Ed25519Key.h"

namespace talvexhost {

// What a command asks for, read from its message type and body the way the module reads
// them, for the policy and the audit trail.
struct _stCommandFields {
    std::string strCheck;  // the command name; "uninstall" for a T_MSG_UNINSTALL; empty: none
    std::string strViewType;
    std::string strViewObject;
    std::string strViewParam;
    std::string strCmdIdx;
};
_stCommandFields ReadCommandFields(const std::string& strType, const std::string& strBody);

class CFleetPolicy {
public:
    // Reads the policy and every operator's key; false with the reason on an unreadable file,
    // an unknown key, section or command name, a repeated key, an operator without "key" or
    // "allow", a name that cannot be an envelope's "op", or a key file that holds no Ed25519
    // public key. A file without any operator is refused too: it would refuse every command.
    // The file and every key are opened as trusted paths (orv::CTrustedPath) and read once;
    // a key's relative name is looked up from the file's directory, as it was checked.
    bool Load(const std::string& strPath, std::string& strWhy);

    // The operator's public key; null for a name that is not configured.
    const CEd25519Key* Key(const std::string& strOperator) const;
    // Whether the operator may run the command of this name.
    bool Allows(const std::string& strOperator, const std::string& strCheck) const;
    size_t Operators() const { return m_mapOperators.size(); }

private:
    struct _stOperator {
        CEd25519Key key;
        bool bAll = false;
        std::set<std::string> setAllowed;
    };
    // The policy's text, read from `strPath`; its keys are named from `nDirFd`, its directory.
    bool Parse(const std::string& strPath, const std::string& strText, int nDirFd, const std::string& strDir,
               std::string& strWhy);
    bool LoadOperator(const std::string& strName, const std::string& strKeyFile, const std::string& strAllow,
                      int nDirFd, const std::string& strDir, std::string& strWhy);

    std::map<std::string, _stOperator> m_mapOperators;
};

}  // namespace talvexhost
