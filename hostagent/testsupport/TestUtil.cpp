#include "hostagent/testsupport/TestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "host/orv/Process.h"
#include "util/TextUtil.h"

namespace testutil {

CTempDir::CTempDir()
{
    const char* pszBase = getenv("TMPDIR");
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
    return out.good() && chmod(path.c_str(), mode) == 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

namespace {

// Signs the one line `strLine` (printf's format, then its arguments, each one shell word) as
// the README shows: openssl signs the line's bytes themselves.
bool SignLine(const std::string& strKey, const std::string& strFormatAndArgs, const std::string& strSig)
{
    const std::string strLine = strSig + ".line";
    const int nRc = Shell("printf " + strFormatAndArgs + " > " + ShellQuote(strLine) +
                          " && openssl pkeyutl -sign -rawin -inkey " + ShellQuote(strKey) + " -in " +
                          ShellQuote(strLine) + " -out " + ShellQuote(strSig));
    unlink(strLine.c_str());
    return nRc == 0;
}

std::string Sha256Word(const std::string& strFile)
{
    return "\"$(sha256sum < " + ShellQuote(strFile) + " | cut -d' ' -f1)\"";
}

}  // namespace

bool SignPackage(const std::string& strKey, const std::string& strFile, const std::string& strName,
                 const std::string& strVersion, const std::string& strSig)
{
    return SignLine(strKey,
                    "'talvex-package-v1 %s %s %s\\n' " + ShellQuote(strName) + " " + ShellQuote(strVersion) + " " +
                        Sha256Word(strFile),
                    strSig);
}

bool SignUninstallScript(const std::string& strKey, const std::string& strFile, const std::string& strSig)
{
    return SignLine(strKey, "'talvex-uninstall-v1 %s\\n' " + Sha256Word(strFile), strSig);
}

int Shell(const std::string& command)
{
    int nStatus = system(command.c_str());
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

bool WaitUntil(const std::function<bool()>& fnDone, int nMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> Lines(const std::string& strText)
{
    std::vector<std::string> vecLines;
    std::istringstream in(strText);
    for (std::string strLine; std::getline(in, strLine);) {
        vecLines.push_back(strLine);
    }
    return vecLines;
}

bool Running(const std::string& strProgram)
{
    return orv::GetProcessUtil()->IsProcessRunning(strProgram, false);
}

std::set<pid_t> Children(const std::set<pid_t>& setExcept)
{
    std::set<pid_t> setPids;
    DIR* pDir = opendir("/proc");
    if (pDir == nullptr) {
        return setPids;
    }
    while (dirent* pEntry = readdir(pDir)) {
        if (!isdigit(static_cast<unsigned char>(pEntry->d_name[0]))) {
            continue;
        }
        // The name in parentheses may hold spaces and parentheses: the fields follow the last ")".
        const std::string strStat = ReadFile(std::string("/proc/") + pEntry->d_name + "/stat");
        const size_t nClose = strStat.rfind(')');
        if (nClose == std::string::npos) {
            continue;
        }
        char cState = 0;
        int nParent = 0;
        const pid_t nPid = static_cast<pid_t>(atoi(pEntry->d_name));
        if (sscanf(strStat.c_str() + nClose + 1, " %c %d", &cState, &nParent) == 2 && nParent == getpid() &&
            setExcept.count(nPid) == 0) {
            setPids.insert(nPid);
        }
    }
    closedir(pDir);
    return setPids;
}

void CHostTest::SetUp()
{
    m_savedSettings = hostagent::Settings();
    hostagent::CreateHostSingletons();
}

void CHostTest::TearDown()
{
    hostagent::DestroyHostSingletons();
    hostagent::Settings() = m_savedSettings;
}

std::string CheckLine(const std::string& strCheck, const std::string& strIdx, const std::string& strViewType,
                      const std::string& strViewObject, const std::string& strViewParam)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("type");
    writer.String("T_MSG_CHECK");
    writer.Key("body");
    writer.StartObject();
    const std::pair<const char*, const std::string*> fields[] = {{"check", &strCheck},
                                                                 {"cmd_idx", &strIdx},
                                                                 {"view_type", &strViewType},
                                                                 {"view_object", &strViewObject},
                                                                 {"view_param", &strViewParam}};
    for (const auto& field : fields) {
        writer.Key(field.first);
        writer.String(field.second->data(), static_cast<rapidjson::SizeType>(field.second->size()));
    }
    writer.EndObject();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

bool ParseAnswer(const std::string& strLine, _stCheckAnswer& answer)
{
    rapidjson::Document line;
    line.Parse(strLine.data(), strLine.size());
    if (line.HasParseError() || !line.IsObject() || !line.HasMember("type") || !line["type"].IsString() ||
        std::string(line["type"].GetString()) != "T_MSG_CHECK_RSP" || !line.HasMember("body") ||
        !line["body"].IsString()) {
        return false;
    }
    rapidjson::Document body;
    body.Parse(line["body"].GetString(), line["body"].GetStringLength());
    if (body.HasParseError() || !body.IsObject()) {
        return false;
    }
    answer.strCmdIdx = body["cmd_idx"].GetString();
    answer.nCheckRet = body["check_ret"].GetInt();
    answer.strResult.assign(body["check_result"].GetString(), body["check_result"].GetStringLength());
    return true;
}

void CHostProgramTest::SetUp()
{
    signal(SIGPIPE, SIG_IGN);
    m_strAppDir = m_tmp.Sub("agent/core/bin");
    m_strOutbox = m_tmp.Sub("outbox");
    ASSERT_EQ(0, Shell("mkdir -p '" + m_strAppDir + "' '" + m_strOutbox + "'"));
}

pid_t SpawnChild(const std::vector<std::string>& vecArgv, int nStdin, int nStdout, int nStderr)
{
    std::vector<char*> vecPtrs;
    for (const std::string& strArg : vecArgv) {
        vecPtrs.push_back(const_cast<char*>(strArg.c_str()));
    }
    vecPtrs.push_back(nullptr);
    const pid_t nPid = fork();
    if (nPid == 0) {
        const int nFds[] = {nStdin, nStdout, nStderr};
        for (int nTarget = 0; nTarget < 3; ++nTarget) {
            if (nFds[nTarget] >= 0) {
                dup2(nFds[nTarget], nTarget);
            }
        }
        execvp(vecPtrs[0], vecPtrs.data());
        _exit(127);
    }
    return nPid;
}

pid_t SpawnAs(uid_t nUid, const std::string& strPath, const std::string& strDir, const std::vector<std::string>& vecArgs)
{
    std::vector<char*> vecPtrs = {const_cast<char*>(strPath.c_str())};
    for (const std::string& strArg : vecArgs) {
        vecPtrs.push_back(const_cast<char*>(strArg.c_str()));
    }
    vecPtrs.push_back(nullptr);
    const bool bSwitch = nUid != geteuid();
    const pid_t nPid = fork();
    if (nPid == 0) {
        // Only calls a child of a threaded process may make before exec.
        if (chdir(strDir.c_str()) != 0 ||
            (bSwitch && (setgroups(0, nullptr) != 0 || setgid(nUid) != 0 || setuid(nUid) != 0))) {
            _exit(126);
        }
        execv(vecPtrs[0], vecPtrs.data());
        _exit(127);
    }
    return nPid;
}

int WaitChild(pid_t& nPid, int nTimeoutMs)
{
    // Without a child, waitpid(-1) would reap any child and kill(-1) end every process.
    if (nPid <= 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    int nStatus = 0;
    while (waitpid(nPid, &nStatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            KillChild(nPid);
            return -1;
        }
        usleep(5000);
    }
    nPid = -1;
    return nStatus;
}

int Occurrences(const std::string& text, const std::string& what)
{
    int nCount = 0;
    for (size_t nPos = text.find(what); nPos != std::string::npos; nPos = text.find(what, nPos + 1)) {
        ++nCount;
    }
    return nCount;
}

bool ExitedWith(int nStatus, int nCode)
{
    return nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == nCode;
}

void KillChild(pid_t& nPid)
{
    if (nPid > 0) {
        kill(nPid, SIGKILL);
        waitpid(nPid, nullptr, 0);
        nPid = -1;
    }
}

CHostProcess::~CHostProcess()
{
    CloseInput();
    CloseOutput();
    KillChild(m_nPid);
}

bool CHostProcess::Start(const std::vector<std::string>& vecArgs, const std::string& strStderrPath, bool bOwnSession)
{
    int nIn[2];
    int nOut[2];
    if (pipe2(nIn, O_CLOEXEC) != 0 || pipe2(nOut, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<std::string> vecArgv{BuildDir() + "/talvex-host"};
    if (bOwnSession) {
        vecArgv.insert(vecArgv.begin(), "setsid");
    }
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    const int nErrFd = open(strStderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    m_nPid = SpawnChild(vecArgv, nIn[0], nOut[1], nErrFd);
    close(nIn[0]);
    close(nOut[1]);
    close(nErrFd);
    m_nInFd = nIn[1];
    m_nOutFd = nOut[0];
    return m_nPid > 0;
}

bool CHostProcess::Send(const std::string& strBytes)
{
    size_t nDone = 0;
    while (nDone < strBytes.size()) {
        const ssize_t n = write(m_nInFd, strBytes.data() + nDone, strBytes.size() - nDone);
        if (n <= 0) {
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

bool CHostProcess::ReadLine(std::string& strLine, int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (true) {
        const size_t nBreak = m_strBuffer.find('\n');
        if (nBreak != std::string::npos) {
            strLine = m_strBuffer.substr(0, nBreak);
            m_strBuffer.erase(0, nBreak + 1);
            return true;
        }
        if (!Fill(deadline)) {
            return false;
        }
    }
}

bool CHostProcess::ReadToEnd(std::string& strRest, int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (Fill(deadline)) {
    }
    strRest = m_strBuffer;
    m_strBuffer.clear();
    return m_bOutputEnded;
}

void CHostProcess::CloseFd(int& nFd)
{
    if (nFd >= 0) {
        close(nFd);
        nFd = -1;
    }
}

bool CHostProcess::Fill(std::chrono::steady_clock::time_point deadline)
{
    const auto nLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    struct pollfd pfd = {m_nOutFd, POLLIN, 0};
    if (m_nOutFd < 0 || nLeft <= 0 || poll(&pfd, 1, static_cast<int>(nLeft)) <= 0) {
        return false;
    }
    char buf[65536];
    const ssize_t n = read(m_nOutFd, buf, sizeof(buf));
    if (n <= 0) {
        m_bOutputEnded = true;
        return false;
    }
    m_strBuffer.append(buf, static_cast<size_t>(n));
    return true;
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
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        nPort = ntohs(addr.sin_port);
    }
    close(fd);
    return nPort;
}

std::string DroviDirRefusal()
{
    const std::string strDir = Exists("/usr/local/drovi") ? "/usr/local/drovi" : "/usr/local";
    if (access(strDir.c_str(), W_OK | X_OK) == 0) {
        return std::string();
    }
    const std::string strError = strerror(errno);
    return "this user cannot write " + strDir + " (" + strError +
           "), where the agent keeps its files; the agent runs as root";
}

CUnprivileged::CUnprivileged() : m_bSwitched(geteuid() == 0)
{
    if (m_bSwitched) {
        EXPECT_EQ(0, setegid(65534));
        EXPECT_EQ(0, seteuid(65534));
    }
}

CUnprivileged::~CUnprivileged()
{
    if (m_bSwitched) {
        EXPECT_EQ(0, seteuid(0));
        EXPECT_EQ(0, setegid(0));
    }
}

namespace {

std::string PercentDecoded(const std::string& str)
{
    std::string strOut;
    for (size_t i = 0; i < str.size(); ++i) {
        if (str[i] == '%' && i + 2 < str.size() && isxdigit(static_cast<unsigned char>(str[i + 1])) &&
            isxdigit(static_cast<unsigned char>(str[i + 2]))) {
            strOut += static_cast<char>(std::stoi(str.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            strOut += str[i];
        }
    }
    return strOut;
}

bool SendAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t nSent = send(fd, p, n, MSG_NOSIGNAL);
        if (nSent <= 0) {
            return false;
        }
        p += nSent;
        n -= static_cast<size_t>(nSent);
    }
    return true;
}

void SendHead(int fd, int nStatus, off_t nLength)
{
    const char* pszReason = nStatus == 200 ? "OK" : nStatus == 201 ? "Created" : nStatus == 404 ? "Not Found" : "Error";
    const std::string strHead = "HTTP/1.1 " + std::to_string(nStatus) + " " + pszReason +
                                "\r\nContent-Length: " + std::to_string(nLength) + "\r\nConnection: close\r\n\r\n";
    SendAll(fd, strHead.data(), strHead.size());
}

}  // namespace

CHttpServer::CHttpServer(const std::string& strRoot, int nPort) : m_strRoot(strRoot)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int nOn = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    socklen_t len = sizeof(addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 64) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        m_nListen = fd;
        m_nPort = ntohs(addr.sin_port);
        m_thAccept = std::thread(&CHttpServer::AcceptLoop, this);
    } else if (fd >= 0) {
        close(fd);
    }
}

CHttpServer::~CHttpServer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_cvStop.notify_all();
    if (m_thAccept.joinable()) {
        m_thAccept.join();
    }
    for (std::thread& th : m_vecWorkers) {
        th.join();
    }
    if (m_nListen >= 0) {
        close(m_nListen);
    }
}

std::string CHttpServer::Url(const std::string& strPath) const
{
    return "http://127.0.0.1:" + std::to_string(m_nPort) + strPath;
}

void CHttpServer::SetStatus(const std::string& strTarget, int nStatus)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapRules[strTarget].nStatus = nStatus;
}

void CHttpServer::SetStatusTimes(const std::string& strTarget, int nStatus, int nTimes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapRules[strTarget].nStatus = nStatus;
    m_mapRules[strTarget].nTimes = nTimes;
}

void CHttpServer::SetTruncated(const std::string& strTarget)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapRules[strTarget].bTruncated = true;
}

void CHttpServer::SetEndless(const std::string& strTarget)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapRules[strTarget].bEndless = true;
}

void CHttpServer::ServeEndless(int fd)
{
    const std::string strHead = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    SendAll(fd, strHead.data(), strHead.size());
    const std::vector<char> vecChunk(64 * 1024, 'e');
    // Bounded all the same, so a client that never stops cannot keep the test running.
    for (unsigned long long nSent = 0; !m_bStop && nSent < (64ULL << 30); nSent += vecChunk.size()) {
        if (!SendAll(fd, vecChunk.data(), vecChunk.size())) {
            break;
        }
        m_nStreamed += vecChunk.size();
    }
    close(fd);
}

void CHttpServer::SetDelay(const std::string& strTarget, int nMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapRules[strTarget].nDelayMs = nMs;
}

void CHttpServer::ClearRules()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapRules.clear();
}

std::vector<std::string> CHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecRequests;
}

void CHttpServer::ClearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecRequests.clear();
}

void CHttpServer::AcceptLoop()
{
    while (!m_bStop) {
        pollfd pfd{m_nListen, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        const int fd = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // A client that connects and never asks must not keep the destructor waiting.
        const timeval limit = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        std::lock_guard<std::mutex> lock(m_mutex);
        // Workers that are done are joined: an exited thread keeps its stack until then, and
        // thousands of them would make every fork of the test slower.
        for (const std::thread::id& id : m_vecFinished) {
            for (std::vector<std::thread>::iterator it = m_vecWorkers.begin(); it != m_vecWorkers.end(); ++it) {
                if (it->get_id() == id) {
                    it->join();
                    m_vecWorkers.erase(it);
                    break;
                }
            }
        }
        m_vecFinished.clear();
        m_vecWorkers.emplace_back([this, fd] {
            Serve(fd);
            std::lock_guard<std::mutex> done(m_mutex);
            m_vecFinished.push_back(std::this_thread::get_id());
        });
    }
}

void CHttpServer::Serve(int fd)
{
    // The request head; the body of a GET is none.
    std::string strHead;
    char buf[4096];
    while (strHead.find("\r\n\r\n") == std::string::npos && strHead.size() < 65536) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        strHead.append(buf, static_cast<size_t>(n));
    }
    const size_t nSp1 = strHead.find(' ');
    const size_t nSp2 = nSp1 == std::string::npos ? std::string::npos : strHead.find(' ', nSp1 + 1);
    if (nSp2 == std::string::npos) {
        close(fd);
        return;
    }
    const std::string strTarget = strHead.substr(nSp1 + 1, nSp2 - nSp1 - 1);
    const bool bPut = strHead.compare(0, nSp1, "PUT") == 0;
    _stRule rule;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_vecRequests.push_back(bPut ? "PUT " + strTarget : strTarget);
        auto it = m_mapRules.find(strTarget);
        if (it == m_mapRules.end()) {
            it = m_mapRules.find("*");
        }
        if (it != m_mapRules.end()) {
            rule = it->second;
            if (it->second.nTimes > 0 && --it->second.nTimes == 0) {
                it->second.nStatus = 0;
            }
        }
        if (rule.nDelayMs > 0) {
            m_cvStop.wait_for(lock, std::chrono::milliseconds(rule.nDelayMs), [this] { return m_bStop.load(); });
        }
    }
    if (bPut) {
        ServePut(fd, strHead, strTarget, rule.nStatus);
        return;
    }
    if (rule.nStatus != 0 && rule.nStatus != 200) {
        SendHead(fd, rule.nStatus, 0);
        close(fd);
        return;
    }
    if (rule.bEndless) {
        ServeEndless(fd);
        return;
    }
    // The path without its query, decoded; nothing above the root is served.
    const std::string strPath = PercentDecoded(strTarget.substr(0, strTarget.find('?')));
    const bool bEscapes = strPath.empty() || strPath[0] != '/' || ("/" + strPath + "/").find("/../") != std::string::npos;
    const int nFile = bEscapes ? -1 : open((m_strRoot + strPath).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (nFile < 0 || fstat(nFile, &st) != 0 || !S_ISREG(st.st_mode)) {
        SendHead(fd, 404, 0);
    } else {
        SendHead(fd, 200, st.st_size);
        // read and send rather than sendfile: a client that went away must fail the send
        // (MSG_NOSIGNAL), not raise SIGPIPE in the test.
        off_t nLeft = rule.bTruncated ? st.st_size / 2 : st.st_size;
        std::vector<char> vecBuf(256 * 1024);
        while (nLeft > 0) {
            const ssize_t n = read(nFile, vecBuf.data(), std::min<size_t>(vecBuf.size(), static_cast<size_t>(nLeft)));
            if (n <= 0 || !SendAll(fd, vecBuf.data(), static_cast<size_t>(n))) {
                break;
            }
            nLeft -= n;
        }
    }
    if (nFile >= 0) {
        close(nFile);
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

// Reads the whole body first, so that the client sees the answer and not a reset.
void CHttpServer::ServePut(int fd, const std::string& strHead, const std::string& strTarget, int nStatus)
{
    const size_t nEnd = strHead.find("\r\n\r\n");
    std::string strLower = strHead.substr(0, nEnd);
    for (char& c : strLower) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    const size_t nLengthAt = strLower.find("\r\ncontent-length:");
    const unsigned long long nLength =
        nLengthAt == std::string::npos ? 0 : strtoull(strLower.c_str() + nLengthAt + 17, nullptr, 10);
    std::string strBody = nEnd == std::string::npos ? std::string() : strHead.substr(nEnd + 4);
    char buf[65536];
    while (strBody.size() < nLength) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        strBody.append(buf, static_cast<size_t>(n));
    }
    const std::string strPath = PercentDecoded(strTarget.substr(0, strTarget.find('?')));
    const bool bEscapes = strPath.empty() || strPath[0] != '/' || ("/" + strPath + "/").find("/../") != std::string::npos;
    int nAnswer = nStatus != 0 ? nStatus : 201;
    if (nStatus == 0 && (bEscapes || strBody.size() != nLength)) {
        nAnswer = 400;
    } else if (nStatus == 0) {
        const std::string strFile = m_strRoot + strPath;
        for (size_t nPos = m_strRoot.size() + 1; (nPos = strFile.find('/', nPos)) != std::string::npos; ++nPos) {
            mkdir(strFile.substr(0, nPos).c_str(), 0755);
        }
        if (!WriteFile(strFile, strBody)) {
            nAnswer = 500;
        }
    }
    SendHead(fd, nAnswer, 0);
    shutdown(fd, SHUT_WR);
    close(fd);
}

}  // namespace testutil
