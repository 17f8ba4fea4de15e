// Parsing of message bodies and the accessors the dispatcher reads them with. Bodies come
// from the network: the parse is iterative and bounds the nesting, so neither the call
// stack nor the heap grows with a hostile body's depth.
#include "check/JsonHelper.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/reader.h>

namespace {

// Hands the reader's events to the document, refusing arrays and objects nested deeper
// than the limit. The iterative parser keeps its stack on the heap, so without the limit a
// body of millions of "[" would still make it allocate gigabytes.
class CDepthLimitedHandler {
public:
    CDepthLimitedHandler(Document& doc, unsigned nMaxDepth, bool bObjectRoot)
        : m_doc(doc), m_nMaxDepth(nMaxDepth), m_bObjectRoot(bObjectRoot)
    {
    }

    bool Null() { return Scalar() && m_doc.Null(); }
    bool Bool(bool b) { return Scalar() && m_doc.Bool(b); }
    bool Int(int i) { return Scalar() && m_doc.Int(i); }
    bool Uint(unsigned u) { return Scalar() && m_doc.Uint(u); }
    bool Int64(int64_t i) { return Scalar() && m_doc.Int64(i); }
    bool Uint64(uint64_t u) { return Scalar() && m_doc.Uint64(u); }
    bool Double(double d) { return Scalar() && m_doc.Double(d); }
    bool RawNumber(const char* psz, rapidjson::SizeType n, bool bCopy)
    {
        return Scalar() && m_doc.RawNumber(psz, n, bCopy);
    }
    bool String(const char* psz, rapidjson::SizeType n, bool bCopy)
    {
        return Scalar() && m_doc.String(psz, n, bCopy);
    }
    bool Key(const char* psz, rapidjson::SizeType n, bool bCopy) { return m_doc.Key(psz, n, bCopy); }
    bool StartObject() { return Enter() && m_doc.StartObject(); }
    bool EndObject(rapidjson::SizeType n)
    {
        --m_nDepth;
        return m_doc.EndObject(n);
    }
    bool StartArray() { return Scalar() && Enter() && m_doc.StartArray(); }
    bool EndArray(rapidjson::SizeType n)
    {
        --m_nDepth;
        return m_doc.EndArray(n);
    }

private:
    bool Enter() { return ++m_nDepth <= m_nMaxDepth; }
    // A value that is not an object may not be the root when an object is asked for: the
    // parse stops at its first byte instead of building, say, millions of array elements.
    bool Scalar() const { return !m_bObjectRoot || m_nDepth > 0; }

    Document& m_doc;
    unsigned m_nMaxDepth;
    bool m_bObjectRoot;
    unsigned m_nDepth = 0;
};

// Feeds the document from the iterative reader: the same texts as the default recursive
// parse of a text with its length, without using the call stack for nesting. That parse
// reads through the UTF-8 stream that drops a leading byte order mark, and so does this.
class CLimitedParse {
public:
    CLimitedParse(const std::string& text, bool bObjectRoot) : m_text(text), m_bObjectRoot(bObjectRoot) {}

    bool operator()(Document& doc)
    {
        CDepthLimitedHandler handler(doc, CJsonHelper::kMaxDepth, m_bObjectRoot);
        rapidjson::MemoryStream bytes(m_text.data(), m_text.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
        rapidjson::Reader reader;
        m_bOk = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError();
        return m_bOk;
    }

    bool Ok() const { return m_bOk; }

private:
    const std::string& m_text;
    bool m_bObjectRoot;
    bool m_bOk = false;
};

}  // namespace

bool CJsonHelper::Parse(const std::string& text, Document& doc)
{
    CLimitedParse parse(text, false);
    doc.Populate(parse);
    return parse.Ok();
}

bool CJsonHelper::ParseObject(const std::string& text, Document& doc)
{
    CLimitedParse parse(text, true);
    doc.Populate(parse);
    return parse.Ok() && doc.IsObject();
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

void CJsonHelper::SetStringMember(Document& doc, const char* pszKey, const char* pszValue)
{
    // EraseMember, not RemoveMember: RemoveMember moves the last member into the gap, which
    // could put a later duplicate of another name ahead of the first one.
    for (rapidjson::Value::MemberIterator it = doc.FindMember(pszKey); it != doc.MemberEnd();
         it = doc.FindMember(pszKey)) {
        doc.EraseMember(it);
    }
    Document::AllocatorType& alloc = doc.GetAllocator();
    doc.AddMember(rapidjson::Value(pszKey, alloc), rapidjson::Value(pszValue, alloc), alloc);
}
