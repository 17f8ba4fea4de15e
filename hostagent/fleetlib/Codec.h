// Bytes as JSON text: the UTF-8 check, base64 both ways, and the JSON lines in which the
// module's messages and uploads leave the program (with "_b64" members for bytes that are
// not UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostagent/hostlib/HostAgent.h"

namespace talvexhost {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool IsValidUtf8(const std::string& strBytes);

std::string Base64Encode(const std::string& strBytes);
// Standard base64 with padding; anything else (white space included) is refused.
bool Base64Decode(const std::string& strText, std::string& strOut);

// Appends `strBytes` as a JSON string; the caller has checked that they are UTF-8.
void AppendJsonString(std::string& strOut, const std::string& strBytes);
// Appends `"name": "value"`, or `"name_b64": "..."` with the exact bytes when they are not
// UTF-8 and so cannot be a JSON string. `strOut` is an object's text opened with "{".
void AppendTextMember(std::string& strOut, const char* pszName, const std::string& strValue);

// One outgoing message, or one upload announcement, as a JSON line ending in "\n".
std::string OutgoingLine(const hostagent::_stOutMsg& msg);
std::string UploadLine(const hostagent::_stUpload& upload);

// A T_MSG_CHECK body: "check", "view_type", "view_object" and "view_param" from `vecArgs` in
// that order ("1" for the missing ones), and "cmd_idx".
std::string CheckBody(const std::vector<std::string>& vecArgs, const std::string& strCmdIdx);

// Milliseconds since 1970 as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string IsoTimeUtc(int64_t nUnixMs);

}  // namespace talvexhost
