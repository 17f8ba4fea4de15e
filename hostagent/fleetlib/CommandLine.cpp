// The programs' command line.
#include "hostagent/fleetlib/CommandLine.h"

#include <algorithm>

#include "hostagent/fleetlib/Report.h"

namespace talvexhost {

_stFlag TextFlag(const char* pszName, std::string& strTarget)
{
    return {pszName, true, [&strTarget](const std::string& strValue) {
                strTarget = strValue;
                return true;
            }};
}

_stFlag SwitchFlag(const char* pszName, bool& bTarget)
{
    return {pszName, false, [&bTarget](const std::string&) {
                bTarget = true;
                return true;
            }};
}

bool ParseCommandLine(const std::vector<std::string>& vecArgs, const std::vector<_stFlag>& vecFlags,
                      const std::vector<std::string>& vecWords, _stCommandLine& line)
{
    for (size_t i = 0; i < vecArgs.size(); ++i) {
        const std::string& strArg = vecArgs[i];
        if (std::find(vecWords.begin(), vecWords.end(), strArg) != vecWords.end()) {
            line.strWord = strArg;
            line.vecWordArgs.assign(vecArgs.begin() + static_cast<long>(i) + 1, vecArgs.end());
            return true;
        }
        if (strArg == "--help" || strArg == "-h") {
            line.bHelp = true;
            continue;
        }
        if (strArg == "--version") {
            line.bVersion = true;
            continue;
        }
        // "--flag VALUE" or "--flag=VALUE"; a switch is given bare.
        const size_t nEquals = strArg.find('=');
        const std::string strFlag = strArg.substr(0, nEquals);
        auto itFlag = std::find_if(vecFlags.begin(), vecFlags.end(), [&](const _stFlag& flag) {
            return strFlag == flag.pszName && (flag.bTakesValue || nEquals == std::string::npos);
        });
        if (itFlag == vecFlags.end()) {
            Report("unknown argument \"" + strArg + "\" (see --help)");
            return false;
        }
        std::string strValue;
        if (itFlag->bTakesValue) {
            if (nEquals != std::string::npos) {
                strValue = strArg.substr(nEquals + 1);
            } else if (i + 1 < vecArgs.size()) {
                strValue = vecArgs[++i];
            } else {
                Report(strFlag + " needs a value");
                return false;
            }
            if (strValue.empty()) {
                Report(strFlag + " needs a non-empty value");
                return false;
            }
        }
        if (!itFlag->fnSet(strValue)) {
            return false;
        }
    }
    return true;
}

}  // namespace talvexhost
