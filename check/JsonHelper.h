// JSON access for check messages.
#pragma once

#include <cstddef>
#include <string>

#include <rapidjson/document.h>

// The document type in which incoming messages reach the dispatcher.
typedef rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> Document;

// A document with a buffer of its own for its values: an ordinary message or response fits,
// so parsing or building one takes nothing from the heap; larger ones take further blocks
// from the heap as usual.
template <size_t kBufferSize>
class CStackDocument {
public:
    CStackDocument() : m_allocator(m_buffer, sizeof(m_buffer)), m_doc(&m_allocator) {}
    Document& Doc() { return m_doc; }

private:
    char m_buffer[kBufferSize];
    rapidjson::MemoryPoolAllocator<> m_allocator;
    Document m_doc;
};

class CJsonHelper {
public:
    // The string value of the root member `key`; empty when the document failed to parse,
    // its root is not an object, the member is missing or is not a string.
    static std::string GetStringByKey(const Document& doc, const std::string& key);
    // Parses `text` (its full length) into `doc` as one JSON value. Iterative, so deep
    // nesting cannot exhaust the stack; values nested deeper than kMaxDepth are refused.
    // False when the text is not such a value.
    static bool Parse(const std::string& text, Document& doc);
    // The same for a text whose root must be an object; any other root is refused at its
    // first byte, without building it.
    static bool ParseObject(const std::string& text, Document& doc);
    // Sets the root member `key` of an object document to the string `value` (both copied):
    // every member of that name is removed first, and the other members keep their order, so
    // the first member of any other name stays the one that counts.
    static void SetStringMember(Document& doc, const char* pszKey, const char* pszValue);

    static const unsigned kMaxDepth = 1000;
};
