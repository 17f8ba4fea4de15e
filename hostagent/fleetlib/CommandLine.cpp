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

std::string BashCompletion(const char* pszProgram, const std::vector<_stFlag>& vecFlags,
                           const std::vector<_stFlagValue>& vecValues, const std::vector<_stWordOptions>& vecWords)
{
    std::string strFunction = std::string("_") + pszProgram;
    std::replace(strFunction.begin(), strFunction.end(), '-', '_');
    std::string strOptions = "--help --version";
    std::string strCases;
    std::string strFree;
    for (const _stFlag& flag : vecFlags) {
        strOptions += std::string(" ") + flag.pszName;
        if (!flag.bTakesValue) {
            continue;
        }
        std::string strKind;
        for (const _stFlagValue& value : vecValues) {
            strKind = std::string(value.pszFlag) == flag.pszName ? value.pszKind : strKind;
        }
        if (strKind == "FILE" || strKind == "DIR") {
            strCases += std::string("        ") + flag.pszName + ") COMPREPLY=($(compgen " + (strKind == "FILE" ? "-f" : "-d") +
                        " -- \"$cur\")); return ;;\n";
        } else if (strKind.find('|') != std::string::npos) {
            std::replace(strKind.begin(), strKind.end(), '|', ' ');
            strCases += std::string("        ") + flag.pszName + ") COMPREPLY=($(compgen -W '" + strKind +
                        "' -- \"$cur\")); return ;;\n";
        } else {
            strFree += (strFree.empty() ? "" : "|") + std::string(flag.pszName);
        }
    }
    std::string strWords;
    std::string strWordCases;
    for (const _stWordOptions& word : vecWords) {
        strWords += (strWords.empty() ? "" : " ") + word.strWord;
        strWordCases += "        " + word.strWord + ") sub_opts='" + word.strOptions + "' ;;\n";
    }
    if (!strFree.empty()) {
        strCases += "        " + strFree + ") return ;;\n";
    }
    return "# bash completion for " + std::string(pszProgram) + ", made by " + pszProgram +
           " --bash-completion\n" + strFunction +
           "()\n"
           "{\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} sub='' sub_opts='' i\n"
           "    case $prev in\n" +
           strCases +
           "    esac\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        case \" " + strWords + " \" in *\" ${COMP_WORDS[i]} \"*) sub=${COMP_WORDS[i]}; break ;; esac\n"
           "    done\n"
           "    case $sub in\n" +
           strWordCases +
           "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$sub_opts " + strOptions + "\" -- \"$cur\"))\n"
           "    elif [[ -z $sub ]]; then\n"
           "        COMPREPLY=($(compgen -W '" + strWords + "' -- \"$cur\"))\n"
           "    else\n"
           "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "    fi\n"
           "}\n"
           "complete -F " + strFunction + " " + pszProgram + "\n";
}

}  // namespace talvexhost
