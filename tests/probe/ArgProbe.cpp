// A sub-module program for the module tests: prints each of its arguments on a line of its
// own and, when TALVEX_ARGPROBE_OUT names a file, appends the same lines to it (a program
// started in the background has no output anyone reads). Then it ends, unless its first
// argument is "--stay": then it runs until it is killed, a module's long-running program
// that is itself the process (no interpreter between).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    std::string strLines;
    for (int i = 1; i < argc; ++i) {
        strLines += argv[i];
        strLines += '\n';
    }
    fwrite(strLines.data(), 1, strLines.size(), stdout);
    const char* pszOut = getenv("TALVEX_ARGPROBE_OUT");
    if (pszOut != nullptr && *pszOut != '\0') {
        FILE* pFile = fopen(pszOut, "a");
        if (pFile != nullptr) {
            fprintf(pFile, "[%s]\n%s", argv[0], strLines.c_str());
            fclose(pFile);
        }
    }
    while (argc > 1 && strcmp(argv[1], "--stay") == 0) {
        pause();
    }
    return 0;
}
