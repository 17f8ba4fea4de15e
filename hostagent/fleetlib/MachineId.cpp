// Machine ids.
#include "hostagent/fleetlib/MachineId.h"

#include <cstdio>

namespace talvexhost {

namespace {

const char* const kAllowed = "use letters, digits, \"_\" or \"-\"";

bool IsIdChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Why a broker would not keep `c` as it is, where that is worth saying.
const char* WhyNot(char c)
{
    switch (c) {
    case '.':
        return " (RabbitMQ turns it into \"/\")";
    case '*':
        return " (RabbitMQ takes it as a wildcard)";
    case '/':
        return " (it divides topic levels)";
    case '+':
    case '#':
        return " (it is an MQTT wildcard)";
    default:
        return "";
    }
}

// The character as a person can read it in a log line: printable ASCII as itself, any other
// byte (a control character, a piece of UTF-8) by its value.
std::string Shown(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7F) {
        return std::string("\"") + c + "\"";
    }
    if (u == ' ') {
        return "a space";
    }
    char sz[16];
    snprintf(sz, sizeof(sz), "the byte 0x%02X", u);
    return sz;
}

// `strId` with each run of other characters as one "-", cut to the longest id allowed.
std::string Suggestion(const std::string& strId)
{
    std::string strOut;
    bool bReplaced = false;
    for (const char c : strId) {
        if (IsIdChar(c)) {
            strOut += c;
            bReplaced = false;
        } else if (!bReplaced) {
            strOut += '-';
            bReplaced = true;
        }
    }
    strOut = strOut.substr(0, kMaxMachineIdLength);
    // Nothing of the original left worth offering: an example instead.
    if (strOut.find_first_not_of('-') == std::string::npos || strOut == "all") {
        return "web-1";
    }
    return strOut;
}

}  // namespace

bool IsMachineId(const std::string& strId)
{
    if (strId.empty() || strId.size() > kMaxMachineIdLength) {
        return false;
    }
    for (const char c : strId) {
        if (!IsIdChar(c)) {
            return false;
        }
    }
    return true;
}

std::string MachineIdProblem(const std::string& strId)
{
    if (strId.empty()) {
        return std::string("a machine id cannot be empty; ") + kAllowed + ", such as \"web-1\"";
    }
    for (const char c : strId) {
        if (!IsIdChar(c)) {
            return Shown(c) + " cannot stand in a machine id" + WhyNot(c) + "; " + kAllowed + ", such as \"" +
                   Suggestion(strId) + "\"";
        }
    }
    if (strId.size() > kMaxMachineIdLength) {
        return "a machine id has at most " + std::to_string(kMaxMachineIdLength) + " characters, this one " +
               std::to_string(strId.size()) + "; use a shorter one, such as \"" + Suggestion(strId) + "\"";
    }
    return std::string();
}

}  // namespace talvexhost
