#include "check/JsonHelper.h"

namespace {

// Deepest nesting of arrays and objects in `text`, counted outside strings; stops counting
// once `nLimit` is passed. The iterative parser keeps its stack on the heap, so without this
// a body of millions of "[" would still make it allocate gigabytes.
unsigned NestingDepth(const std::string& text, unsigned nLimit)
{
    unsigned nDepth = 0;
    unsigned nMax = 0;
    bool bInString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (bInString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                bInString = false;
            }
            continue;
        }
        if (c == '"') {
            bInString = true;
        } else if (c == '[' || c == '{') {
            if (++nDepth > nMax) {
                nMax = nDepth;
                if (nMax > nLimit) {
                    return nMax;
                }
            }
        } else if ((c == ']' || c == '}') && nDepth > 0) {
            --nDepth;
        }
    }
    return nMax;
}

}  // namespace

bool CJsonHelper::Parse(const std::string& text, Document& doc)
{
    if (NestingDepth(text, kMaxDepth) > kMaxDepth) {
        return false;
    }
    // Iterative: the same texts as the default recursive parse, without using the call
    // stack for nesting.
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    return !doc.HasParseError();
}

std::string CJsonHelper::GetStringByKey(const Document& doc, const std::string& key)
{
    if (doc.HasParseError() || !doc.IsObject()) {
        return std::string();
    }
    rapidjson::Value::ConstMemberIterator it =
        doc.FindMember(rapidjson::Value(rapidjson::StringRef(key.data(), key.size())));
    if (it == doc.MemberEnd() || !it->value.IsString()) {
        return std::string();
    }
    return std::string(it->value.GetString(), it->value.GetStringLength());
}
