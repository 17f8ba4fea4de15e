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
