// The command line both programs take: flags, then a command word and its arguments:
//   [--flag VALUE | --flag=VALUE | --switch | --help | -h | --version]... [WORD ARGS...]
// Each program lists its flags and its words; the parser reports every mistake the same way.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace talvexhost {

// One flag. A switch (`fnSet` called with "") takes no value; a flag with a value refuses an
// empty one before `fnSet` sees it.
struct _stFlag {
    const char* pszName;  // "--mqtt"
    bool bTakesValue;
    // Takes the value; false when it is refused, having reported why.
    std::function<bool(const std::string& strValue)> fnSet;
};

// A flag whose value is stored in `strTarget` as it is.
_stFlag TextFlag(const char* pszName, std::string& strTarget);
// A switch that sets `bTarget`.
_stFlag SwitchFlag(const char* pszName, bool& bTarget);

struct _stCommandLine {
    bool bHelp = false;
    bool bVersion = false;
    std::string strWord;                // the command word; empty when none was given
    std::vector<std::string> vecWordArgs;  // everything after it, untouched
};

// Parses `vecArgs` (without the program name) up to the first of `vecWords`; any other word
// is refused. False (reported: "unknown argument", "needs a value", "needs a non-empty
// value", or the setter's own reason) on the first mistake; --help does not stop the parse,
// so the help text can show what the rest of the line set.
bool ParseCommandLine(const std::vector<std::string>& vecArgs, const std::vector<_stFlag>& vecFlags,
                      const std::vector<std::string>& vecWords, _stCommandLine& line);

}  // namespace talvexhost
