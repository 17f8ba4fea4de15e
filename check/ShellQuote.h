// Text that goes into a shell command line as one word that the shell reads literally.
#pragma once

#include <string>

// `text` between single quotes, each ' in it written as '\'' : no character keeps a
// meaning to the shell.
inline std::string ShellQuote(const std::string& text)
{
    std::string strOut;
    strOut.reserve(text.size() + 2);
    strOut += '\'';
    for (char c : text) {
        if (c == '\'') {
            strOut += "'\\''";
        } else {
            strOut += c;
        }
    }
    strOut += '\'';
    return strOut;
}
