// Text helpers that both the message code (check/) and sub-module management (modules/)
// use on words from a message before they reach a shell, the file system or a URL.
#pragma once

#include <string>

// `text` between single quotes, each ' in it written as '\'' : no character keeps a
// meaning to the shell.
std::string ShellQuote(const std::string& text);

// Whether `name` is one plain path component: not empty, not "." or "..", no "/" and no
// NUL, at most 255 bytes. Only such a name, put after a directory and "/", stays inside it.
bool IsPlainName(const std::string& name);

// `text` as one URL path segment: every byte other than the unreserved ones (letters,
// digits, "-", ".", "_", "~") becomes "%XX", so "?", "#", "%", "/" or a blank cannot
// change which resource is asked for.
std::string PercentEncode(const std::string& text);

// `text` as one line of a listing: a line break is written as \n, a tab as \t and every other
// control byte (below 0x20, and 0x7f) as \xHH in lower-case hex, so that a name cannot make
// up lines or entries of its own. Other bytes, UTF-8 included, stay as they are.
std::string EscapeControlBytes(const std::string& text);
