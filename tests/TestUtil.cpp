#include "TestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

CTempDir::CTempDir()
{
    const char* pszBase = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's, so it needs
    // this writable string.
    std::string strTemplate = std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") + "/talvex-test-XXXXXX";
    if (mkdtemp(&strTemplate[0]) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_strPath = strTemplate;
}

CTempDir::~CTempDir()
{
    // chmod first so directories a test made unreadable can still be removed.
    Shell("chmod -R u+rwx '" + m_strPath + "' 2>/dev/null; rm -rf '" + m_strPath + "'");
}

std::string CTempDir::Sub(const std::string& name) const
{
    return m_strPath + "/" + name;
}

bool WriteFile(const std::string& path, const std::string& bytes, unsigned mode)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream is closed before it is asked, so an error in the last flush counts too. chmod
    // sets the exact mode, which the umask could have narrowed at creation.
    return out.good() && chmod(path.c_str(), mode) == 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // Reads to the end of the stream without asking for a size, which also suits /proc files. A
    // missing file gives an empty string, like an empty one.
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int Shell(const std::string& command)
{
    int nStatus = system(command.c_str());
    // -1 stands for a shell that could not be started or was ended by a signal; otherwise the
    // plain exit code comes back, 3 for "exit 3".
    if (nStatus == -1 || !WIFEXITED(nStatus)) {
        return -1;
    }
    return WEXITSTATUS(nStatus);
}

std::string ShellOutput(const std::string& command)
{
    std::string strOut;
    FILE* pPipe = popen(command.c_str(), "r");
    if (pPipe == nullptr) {
        return strOut;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pPipe)) > 0) {
        strOut.append(buf, n);
    }
    pclose(pPipe);
    return strOut;
}

std::string BuildDir()
{
    return TALVEX_BUILD_DIR;
}

int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int nPort = -1;
    // Port 0 lets the kernel choose and getsockname tells which. After the close the port is free
    // but not reserved, so it should be bound soon.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        nPort = ntohs(addr.sin_port);
    }
    close(fd);
    return nPort;
}

CUnprivileged::CUnprivileged() : m_bSwitched(geteuid() == 0)
{
    if (m_bSwitched) {
        // The group goes first: once the effective user is no longer root, the group could not be
        // changed.
        EXPECT_EQ(0, setegid(65534));
        EXPECT_EQ(0, seteuid(65534));
    }
}

CUnprivileged::~CUnprivileged()
{
    if (m_bSwitched) {
        // The reverse order: root is needed again before the group can go back. It is allowed
        // because seteuid left the saved id alone.
        EXPECT_EQ(0, seteuid(0));
        EXPECT_EQ(0, setegid(0));
    }
}

}  // namespace testutil
