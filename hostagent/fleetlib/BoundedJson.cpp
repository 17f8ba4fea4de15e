// JSON from outside, bounded.
#include "hostagent/fleetlib/BoundedJson.h"

#include <algorithm>

#include <rapidjson/error/en.h>

namespace talvexhost {

namespace {

// The deepest nesting of arrays and objects in the text, strings passed over; works on any
// text, JSON or not, without recursing.
size_t NestingDepth(const std::string& strText)
{
    size_t nDepth = 0;
    size_t nMax = 0;
    bool bInString = false;
    for (size_t i = 0; i < strText.size(); ++i) {
        const char c = strText[i];
        if (bInString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                bInString = false;
            }
        } else if (c == '"') {
            bInString = true;
        } else if (c == '[' || c == '{') {
            nMax = std::max(nMax, ++nDepth);
        } else if ((c == ']' || c == '}') && nDepth > 0) {
            --nDepth;
        }
    }
    return nMax;
}

}  // namespace

_enJsonParse ParseBoundedJson(const std::string& strText, rapidjson::Document& doc, std::string& strWhy)
{
    if (NestingDepth(strText) > kMaxJsonDepth) {
        strWhy = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return JSON_TOO_DEEP;
    }
    // The iterative parser keeps the nesting off the call stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(strText.data(), strText.size());
    if (doc.HasParseError()) {
        strWhy = std::string("not JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()) + " at offset " +
                 std::to_string(doc.GetErrorOffset());
        return JSON_NOT_JSON;
    }
    return JSON_PARSED;
}

}  // namespace talvexhost
