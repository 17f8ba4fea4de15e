// The one way talvex-host and talvex-ctl parse JSON that arrives from outside (an input line,
// a body from the broker): with a bound on nesting, since the text may come from anyone and
// the documents built from it are walked and written again by recursion.
#pragma once

#include <cstddef>
#include <string>

#include <rapidjson/document.h>

namespace talvexhost {

// Far deeper than any real message and deep enough to try the module's own limit with.
const size_t kMaxJsonDepth = 10000;

enum _enJsonParse {
    JSON_PARSED,
    JSON_TOO_DEEP,  // nested deeper than kMaxJsonDepth
    JSON_NOT_JSON,
};

// Parses `strText` into `doc`. Unless JSON_PARSED, `strWhy` says why: "nested deeper than N
// levels" or "not JSON: <reason> at offset N".
_enJsonParse ParseBoundedJson(const std::string& strText, rapidjson::Document& doc, std::string& strWhy);

}  // namespace talvexhost
