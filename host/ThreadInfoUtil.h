// The agent process's threads, for diagnostics.
#pragma once

#include <string>

class CThreadInfoUtil {
public:
    // One line per thread of this process, in ascending id order: "id name state" separated
    // by single blanks (name as the kernel keeps it, state its one-letter code), each line
    // ending in "\n". A thread that ends while it is read is left out.
    static std::string GetThreadsInfo();
};
