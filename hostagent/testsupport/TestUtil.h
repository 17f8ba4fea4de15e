// Small fixtures shared by the tests: temporary directories, files, shell commands for
// test set-up (the module itself never uses a shell this way), child processes, and fixture
// bases for the host in the test's process and for runs of talvex-host.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostagent/hostlib/HostAgent.h"
#include "modules/Modules.h"

namespace testutil {

// Set in a build under ThreadSanitizer (g++ or clang): its shadow memory grows with what the
// program touches, so figures of resident memory say nothing about the code under test, and a
// core dump of an instrumented process is terabytes of address space.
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

// Set in a build under AddressSanitizer (g++ or clang): its shadow memory makes a core dump of
// an instrumented process terabytes of address space.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The paths of the module `strName`, as CModules::PathsOf makes them; a refused name fails
// the test and gives an empty record.
inline _stModulePaths ModulePaths(const std::string& strName)
{
    _stModulePaths paths;
    EXPECT_TRUE(CModules::PathsOf(strName, paths)) << strName;
    return paths;
}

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
// How many times `what` occurs in `text` (overlapping ones included).
int Occurrences(const std::string& text, const std::string& what);
// Runs a shell command line for test set-up; returns its exit status (-1 when it could not run).
int Shell(const std::string& command);
// Runs a shell command line and returns what it printed on standard output.
std::string ShellOutput(const std::string& command);
// Signs as the host checks it, with the openssl tool and the private key `strKey`, writing
// the raw signature to `strSig`: a package `strFile` as module `strName` (version
// `strVersion`, empty for none), or an uninstall script. True when it worked.
bool SignPackage(const std::string& strKey, const std::string& strFile, const std::string& strName,
                 const std::string& strVersion, const std::string& strSig);
bool SignUninstallScript(const std::string& strKey, const std::string& strFile, const std::string& strSig);
// The build tree (for built programs and libraries).
std::string BuildDir();
// A free TCP port on 127.0.0.1.
int FreePort();

// True once `fnDone` holds, checked every 10 ms; false when it does not within `nMs`.
bool WaitUntil(const std::function<bool()>& fnDone, int nMs = 5000);

// The lines of a text without their "\n"; a last line without one counts too.
std::vector<std::string> Lines(const std::string& strText);
// Whether a process of this name runs, as the host finds processes by name.
bool Running(const std::string& strProgram);
// The processes whose parent is this one, less those in `setExcept`: what the code under test
// started and is still there (one that ended is listed until it has been collected).
std::set<pid_t> Children(const std::set<pid_t>& setExcept = {});

// One input line of talvex-host's stream form carrying a "T_MSG_CHECK" whose body is the JSON
// object of the fields.
std::string CheckLine(const std::string& strCheck, const std::string& strIdx, const std::string& strViewType,
                      const std::string& strViewObject = "1", const std::string& strViewParam = "1");

// What a "T_MSG_CHECK_RSP" output line says.
struct _stCheckAnswer {
    std::string strCmdIdx;
    int nCheckRet = -1;
    std::string strResult;
};
// Takes a "T_MSG_CHECK_RSP" output line apart; false when it is not one.
bool ParseAnswer(const std::string& strLine, _stCheckAnswer& answer);

// Creates the host's singletons for each test and afterwards removes them and puts the host
// settings back as they were. A fixture that changes settings or sets sinks derives from it,
// calling its SetUp first and its TearDown last.
class CHostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    hostagent::_stHostSettings m_savedSettings;
};

// Starts vecArgv[0] (looked up on PATH) with vecArgv as its arguments and the three descriptors
// as its standard input, output and error (-1: the test's own); the process id, or -1.
pid_t SpawnChild(const std::vector<std::string>& vecArgv, int nStdin, int nStdout, int nStderr);
// Starts the program at `strPath` (argv[0] the path itself, then `vecArgs`) in the working
// directory `strDir`, as the user and group `nUid` (when not the test's own: the test runs as
// root) with no supplementary groups; the process id, or -1.
pid_t SpawnAs(uid_t nUid, const std::string& strPath, const std::string& strDir, const std::vector<std::string>& vecArgs);
// Waits up to `nTimeoutMs` for the child `nPid` to end; its wait status, or -1 after the time
// (it is killed and reaped then) or without a child. `nPid` is -1 afterwards.
int WaitChild(pid_t& nPid, int nTimeoutMs);
// Whether a wait status says the process exited by itself with `nCode` (-1: no status).
bool ExitedWith(int nStatus, int nCode);
// Kills and reaps the child `nPid` when there is one.
void KillChild(pid_t& nPid);

// A running talvex-host with pipes on its standard input and output. Standard error goes to a
// file, so that a chatty log can never block the program. Killed when still running at
// destruction.
class CHostProcess {
public:
    static const int kTimeoutMs = 30000;

    CHostProcess() = default;
    ~CHostProcess();
    CHostProcess(const CHostProcess&) = delete;
    CHostProcess& operator=(const CHostProcess&) = delete;

    // With `bOwnSession` the program leads a session of its own without a terminal (through
    // setsid(1), which then runs it as the same process): the first terminal it opened
    // without O_NOCTTY would become its controlling one.
    bool Start(const std::vector<std::string>& vecArgs, const std::string& strStderrPath, bool bOwnSession = false);
    pid_t Pid() const { return m_nPid; }
    bool Send(const std::string& strBytes);
    void CloseInput() { CloseFd(m_nInFd); }
    void CloseOutput() { CloseFd(m_nOutFd); }
    // The next line of standard output without its "\n"; false at its end or after the time.
    bool ReadLine(std::string& strLine, int nTimeoutMs = kTimeoutMs);
    // Everything still to come on standard output, once it has ended; false after the time.
    bool ReadToEnd(std::string& strRest, int nTimeoutMs = kTimeoutMs);
    // The wait status, or -1 when the program did not end in time (it is killed then).
    int Wait(int nTimeoutMs = kTimeoutMs) { return WaitChild(m_nPid, nTimeoutMs); }

private:
    static void CloseFd(int& nFd);
    // Reads what standard output offers before the deadline; false at its end or the deadline.
    bool Fill(std::chrono::steady_clock::time_point deadline);

    pid_t m_nPid = -1;
    int m_nInFd = -1;
    int m_nOutFd = -1;
    std::string m_strBuffer;
    bool m_bOutputEnded = false;
};

// A temporary agent with its application directory (<tmp>/agent/core/bin) and an outbox for
// runs of talvex-host, which write standard error to StderrPath(). SIGPIPE is ignored, so
// that a test that closes the program's output does not die writing to it.
class CHostProgramTest : public ::testing::Test {
protected:
    void SetUp() override;
    std::string StderrPath() const { return m_tmp.Sub("stderr"); }
    std::string Stderr() const { return ReadFile(StderrPath()); }

    CTempDir m_tmp;
    std::string m_strAppDir;
    std::string m_strOutbox;
};

// Empty when this user may write in /usr/local/drovi, the agent's fixed directory (or create
// it, when it is missing); otherwise why not, for a test that needs it to skip with.
std::string DroviDirRefusal();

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

// An HTTP/1.1 server on 127.0.0.1 at a free port, in the test's own process, serving the
// files below a directory (one request per connection). GET reads a file; PUT stores the
// body under the path (directories made as needed) and answers 201. A path can be made to
// answer an error status (always, or for its next N requests), to announce its full length
// but send only half of it, or to answer late; every request target is recorded as
// received ("PUT " before the target of a PUT).
class CHttpServer {
public:
    // `nPort` 0: a free port; another: that one (to bring a server back where it was).
    explicit CHttpServer(const std::string& strRoot, int nPort = 0);
    ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    bool Ready() const { return m_nListen >= 0; }
    int Port() const { return m_nPort; }
    // "http://127.0.0.1:<port>" + strPath
    std::string Url(const std::string& strPath) const;

    // The rules match the request target exactly, query included; a rule for "*" applies to
    // every target without a rule of its own.
    void SetStatus(const std::string& strTarget, int nStatus);
    // The next `nTimes` requests for the target answer `nStatus`, the later ones as usual.
    void SetStatusTimes(const std::string& strTarget, int nStatus, int nTimes);
    void SetTruncated(const std::string& strTarget);
    // The target answers 200 with a body that does not end: no Content-Length, bytes sent
    // until the client goes away (or the server stops, or 64 GiB went out). The count of
    // bytes sent to such clients so far is BytesStreamed().
    void SetEndless(const std::string& strTarget);
    unsigned long long BytesStreamed() const { return m_nStreamed.load(); }
    void SetDelay(const std::string& strTarget, int nMs);
    void ClearRules();

    // Request targets in the order they arrived.
    std::vector<std::string> Requests() const;
    void ClearRequests();

private:
    struct _stRule {
        int nStatus = 0;
        int nTimes = 0;  // requests left that get nStatus; 0: every one
        bool bTruncated = false;
        bool bEndless = false;
        int nDelayMs = 0;
    };
    void AcceptLoop();
    void Serve(int fd);
    void ServePut(int fd, const std::string& strHead, const std::string& strTarget, int nStatus);
    void ServeEndless(int fd);

    std::string m_strRoot;
    int m_nListen = -1;
    int m_nPort = -1;
    std::atomic<bool> m_bStop{false};
    std::atomic<unsigned long long> m_nStreamed{0};
    mutable std::mutex m_mutex;
    std::condition_variable m_cvStop;
    std::map<std::string, _stRule> m_mapRules;
    std::vector<std::string> m_vecRequests;
    std::vector<std::thread> m_vecWorkers;
    std::vector<std::thread::id> m_vecFinished;  // workers done but not joined yet
    std::thread m_thAccept;
};

}  // namespace testutil
