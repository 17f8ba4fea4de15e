// Small fixtures shared by the tests: temporary directories, files, shell commands for
// test set-up (the module itself never uses a shell this way).
#pragma once

#include <string>

namespace testutil {

// Set in a build under ThreadSanitizer (g++ or clang): its shadow memory grows with what the
// program touches, so figures of resident memory say nothing about the code under test.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Path() const { return m_strPath; }
    // Path() + "/" + name
    std::string Sub(const std::string& name) const;

private:
    std::string m_strPath;
};

bool WriteFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Runs a shell command line for test set-up; returns its exit status (-1 when it could not run).
int Shell(const std::string& command);
// Runs a shell command line and returns what it printed on standard output.
std::string ShellOutput(const std::string& command);
// The build tree (for built programs and libraries).
std::string BuildDir();
// A free TCP port on 127.0.0.1.
int FreePort();

// While alive, and when the test runs as root, the effective user and group are "nobody",
// so that a file of mode 000 really cannot be opened.
class CUnprivileged {
public:
    CUnprivileged();
    ~CUnprivileged();
    CUnprivileged(const CUnprivileged&) = delete;
    CUnprivileged& operator=(const CUnprivileged&) = delete;

private:
    bool m_bSwitched;
};

}  // namespace testutil
