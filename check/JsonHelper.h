// JSON access for check messages.
#pragma once

#include <string>

#include <rapidjson/document.h>

// The document type in which incoming messages reach the dispatcher.
typedef rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> Document;

class CJsonHelper {
public:
    // The string value of the root member `key`; empty when the document failed to parse,
    // its root is not an object, the member is missing or is not a string.
    static std::string GetStringByKey(const Document& doc, const std::string& key);
    // Parses `text` (its full length) into `doc` as one JSON value. Iterative, so deep
    // nesting cannot exhaust the stack; values nested deeper than kMaxDepth are refused.
    // False when the text is not such a value.
    static bool Parse(const std::string& text, Document& doc);

    static const unsigned kMaxDepth = 1000;
};
