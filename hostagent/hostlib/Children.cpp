// Starting and collecting the programs the module runs.
//
// The agent process is multithreaded, so every child is prepared before fork() and the
// child itself makes only async-signal-safe calls until execv(). Children are always
// reaped by their own id: the host may have other children (and other code waiting for
// them), so nothing here ever waits for "any child".
#include "host/orv/Process.h"
#include "host/orv/TrustedPath.h"
#include "hostagent/hostlib/internal/Children.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// A tool that prints more than this keeps running until it ends, but the rest of its
// output is read and dropped: the answer goes to the server in one message.
constexpr size_t kMaxCapture = 16u * 1024 * 1024;
// Without pidfds the child's end is noticed by looking this often.
constexpr int kExitPollMs = 20;

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Moves a close-on-exec descriptor above 2 so that setting up the child's 0, 1 and 2 can
// never overwrite it (the host may run with a standard descriptor closed).
int AboveStdio(int fd)
{
    if (fd < 0 || fd > 2) {
        return fd;
    }
    int nNew = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return nNew;
}

bool MakePipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    fds[0] = AboveStdio(fds[0]);
    fds[1] = AboveStdio(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        CloseFd(fds[0]);
        CloseFd(fds[1]);
        return false;
    }
    return true;
}

std::string ErrnoText(int nErr)
{
    char buf[256];
    return strerror_r(nErr, buf, sizeof(buf));
}

// What the child is to become; everything it needs is computed before fork.
struct _stChildPlan {
    std::vector<std::string> vecArgv;  // vecArgv[0] is also the program path (no PATH search)
    std::string strDir;                // empty: the current directory
    int nDirFd = -1;                   // >= 0: the working directory instead of strDir
    std::string strProgram;            // empty: vecArgv[0]; else what runs, looked up from the directory
    // When set, the program's name must still lead to this file (device, inode) when it is
    // executed: what runs is the file that was checked.
    bool bSameFile = false;
    dev_t nDev = 0;
    ino_t nIno = 0;
    // A file the kernel cannot execute (a script without a "#!" line) is run by /bin/sh, as
    // a shell would run it.
    bool bShellFallback = false;
    bool bNewSession = false;          // setsid(); otherwise only a process group of its own
    int nStdout = -1;                  // -1: /dev/null
    int nStderr = -1;                  // -1: /dev/null
};

struct _stChildExec {
    const char* pszPath;
    char* const* ppArgv;
    char* const* ppShellArgv;  // null: no /bin/sh for a file the kernel cannot execute
    bool bSameFile;
    dev_t nDev;
    ino_t nIno;
    const char* pszDir;  // null: stay
    int nDirFd;          // >= 0: fchdir() there instead
    bool bNewSession;
    int nNull;
    int nStdout;
    int nStderr;
    int nReport;  // close-on-exec pipe: gets errno when anything before exec fails
    int nMaxFd;   // for closing descriptors where close_range() is missing
    sigset_t emptyMask;
};

[[noreturn]] void ChildFail(int nReport)
{
    int nErr = errno;
    ssize_t nIgnored = write(nReport, &nErr, sizeof(nErr));
    (void)nIgnored;
    _exit(127);
}

void CloseFrom(unsigned int nFirst, unsigned int nLast, int nMaxFd)
{
    if (nFirst > nLast) {
        return;
    }
    if (close_range(nFirst, nLast, 0) == 0) {
        return;
    }
    for (long fd = nFirst; fd <= static_cast<long>(nLast) && fd < nMaxFd; ++fd) {
        close(static_cast<int>(fd));
    }
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void ExecChild(const _stChildExec& c)
{
    if ((c.bNewSession ? setsid() : setpgid(0, 0)) < 0) {
        ChildFail(c.nReport);
    }
    if (c.pszDir != nullptr && chdir(c.pszDir) != 0) {
        ChildFail(c.nReport);
    }
    if (c.nDirFd >= 0 && fchdir(c.nDirFd) != 0) {
        ChildFail(c.nReport);
    }
    if (c.bSameFile) {
        struct stat st;
        if (stat(c.pszPath, &st) != 0) {
            ChildFail(c.nReport);
        }
        if (st.st_dev != c.nDev || st.st_ino != c.nIno) {
            errno = ESTALE;
            ChildFail(c.nReport);
        }
    }
    // Every source descriptor is above 2, so these cannot clobber one another.
    if (dup2(c.nNull, 0) < 0 || dup2(c.nStdout, 1) < 0 || dup2(c.nStderr, 2) < 0) {
        ChildFail(c.nReport);
    }
    // Nothing of the agent's (sockets, files, other children's pipes) may reach the program;
    // the report pipe stays until exec closes it.
    CloseFrom(3, static_cast<unsigned int>(c.nReport) - 1, c.nMaxFd);
    CloseFrom(static_cast<unsigned int>(c.nReport) + 1, ~0u, c.nMaxFd);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    for (int nSig = 1; nSig < NSIG; ++nSig) {
        sigaction(nSig, &sa, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and libc's own
    }
    sigprocmask(SIG_SETMASK, &c.emptyMask, nullptr);
    execv(c.pszPath, c.ppArgv);
    if (errno == ENOEXEC && c.ppShellArgv != nullptr) {
        execv("/bin/sh", c.ppShellArgv);
    }
    ChildFail(c.nReport);
}

void ReapBlocking(pid_t pid, int* pStatus)
{
    int nStatus = 0;
    while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    if (pStatus != nullptr) {
        *pStatus = nStatus;
    }
}

// Starts the child; false (with `nErr`) when it could not be started or its program could
// not be executed, in which case nothing is left running.
bool SpawnChild(const _stChildPlan& child, pid_t& pid, int& nErr)
{
    pid = -1;
    nErr = 0;
    if (child.vecArgv.empty() || child.vecArgv[0].empty()) {
        nErr = ENOENT;
        return false;
    }
    std::vector<char*> vecArgv;
    vecArgv.reserve(child.vecArgv.size() + 1);
    for (const std::string& strArg : child.vecArgv) {
        vecArgv.push_back(const_cast<char*>(strArg.c_str()));
    }
    vecArgv.push_back(nullptr);
    const std::string& strRun = child.strProgram.empty() ? child.vecArgv[0] : child.strProgram;
    // sh PROGRAM ARGS..., the words after argv[0] as they are.
    std::vector<char*> vecShellArgv;
    if (child.bShellFallback) {
        vecShellArgv.push_back(const_cast<char*>("sh"));
        vecShellArgv.push_back(const_cast<char*>(strRun.c_str()));
        vecShellArgv.insert(vecShellArgv.end(), vecArgv.begin() + 1, vecArgv.end());
    }

    int nNull = AboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (nNull < 0) {
        nErr = errno;
        return false;
    }
    int report[2];
    if (!MakePipe(report)) {
        nErr = errno;
        close(nNull);
        return false;
    }

    _stChildExec c;
    c.pszPath = strRun.c_str();
    c.ppArgv = vecArgv.data();
    c.ppShellArgv = child.bShellFallback ? vecShellArgv.data() : nullptr;
    c.bSameFile = child.bSameFile;
    c.nDev = child.nDev;
    c.nIno = child.nIno;
    c.pszDir = child.strDir.empty() ? nullptr : child.strDir.c_str();
    c.nDirFd = child.nDirFd;
    c.bNewSession = child.bNewSession;
    c.nNull = nNull;
    c.nStdout = child.nStdout >= 0 ? child.nStdout : nNull;
    c.nStderr = child.nStderr >= 0 ? child.nStderr : nNull;
    c.nReport = report[1];
    long nOpenMax = sysconf(_SC_OPEN_MAX);
    c.nMaxFd = nOpenMax > 0 && nOpenMax < (1L << 20) ? static_cast<int>(nOpenMax) : (1 << 20);
    sigemptyset(&c.emptyMask);

    // With every signal blocked no handler of the agent's can run in the child before its
    // dispositions are reset.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid = fork();
    if (pid == 0) {
        ExecChild(c);
    }
    int nForkErr = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    close(report[1]);
    close(nNull);
    if (pid < 0) {
        nErr = nForkErr;
        close(report[0]);
        return false;
    }

    // The report pipe closes at exec (nothing read) or carries the child's errno.
    int nChildErr = 0;
    ssize_t n;
    do {
        n = read(report[0], &nChildErr, sizeof(nChildErr));
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == 0) {
        return true;
    }
    nErr = n == static_cast<ssize_t>(sizeof(nChildErr)) ? nChildErr : EIO;
    ReapBlocking(pid, nullptr);
    pid = -1;
    return false;
}

// Starts `vecArgv` in a process group of its own with its output and error on the given
// descriptors, as SpawnChild does.
bool SpawnCaptured(const std::vector<std::string>& vecArgv, int nStdout, int nStderr, pid_t& pid, int& nErr)
{
    _stChildPlan child;
    child.vecArgv = vecArgv;
    child.nStdout = nStdout;
    child.nStderr = nStderr;
    return SpawnChild(child, pid, nErr);
}

// glibc's own wrapper lacks C linkage in its header; the system call is plain.
int PidFdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

struct _stOutcome {
    bool bTimedOut = false;
    bool bStatusKnown = false;
    int nStatus = 0;
};

// One read from a ready pipe; closes it at end of file or on error.
void ReadChunk(int& fd, std::string& strTo)
{
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (n <= 0) {
        CloseFd(fd);
        return;
    }
    size_t nRoom = kMaxCapture - std::min(kMaxCapture, strTo.size());
    strTo.append(buf, std::min(nRoom, static_cast<size_t>(n)));
}

// The process groups of the commands being waited for, so that a host that must end under a
// running command can take them with it.
std::mutex g_runningLock;
std::set<pid_t> g_setRunning;

class CRunningMark {
public:
    explicit CRunningMark(pid_t pid) : m_pid(pid)
    {
        std::lock_guard<std::mutex> lock(g_runningLock);
        g_setRunning.insert(pid);
    }
    ~CRunningMark()
    {
        std::lock_guard<std::mutex> lock(g_runningLock);
        g_setRunning.erase(m_pid);
    }
    CRunningMark(const CRunningMark&) = delete;
    CRunningMark& operator=(const CRunningMark&) = delete;

private:
    pid_t m_pid;
};

// Reads the child's pipes (fds[i] into *pTo[i]) until the child ends or the time-out
// passes, and reaps it. It returns once the child itself has ended, with whatever was
// already written: a program the child left running in the background may hold the pipes
// open for as long as it likes. On time-out the child's process group is killed.
void CollectChild(pid_t pid, int fds[2], std::string* pTo[2], unsigned int nTimeoutMs, _stOutcome& outcome)
{
    const CRunningMark running(pid);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    int nPidFd = PidFdOpen(pid);
    bool bEnded = false;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            outcome.bTimedOut = !bEnded;
            break;
        }
        pollfd pfds[3];
        int nPipes = 0;
        int nIdx[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                nIdx[i] = nPipes;
                pfds[nPipes++] = pollfd{fds[i], POLLIN, 0};
            }
        }
        if (bEnded && nPipes == 0) {
            break;
        }
        int nCount = nPipes;
        if (!bEnded && nPidFd >= 0) {
            pfds[nCount++] = pollfd{nPidFd, POLLIN, 0};
        }
        long nWait = 0;  // once the child has ended, only what is already written is read
        if (!bEnded) {
            nWait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            // poll() takes an int; a very long time-out is simply waited out in steps.
            nWait = std::min<long>(nWait, nPidFd < 0 ? kExitPollMs : 60000);
        }
        int nReady = poll(pfds, static_cast<nfds_t>(nCount), static_cast<int>(nWait));
        if (nReady < 0 && errno != EINTR) {
            break;  // cannot watch it any longer: treated like a time-out below
        }
        if (bEnded && nReady == 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (nIdx[i] >= 0 && pfds[nIdx[i]].revents != 0) {
                ReadChunk(fds[i], *pTo[i]);
            }
        }
        if (!bEnded && (nPidFd < 0 || pfds[nCount - 1].revents != 0)) {
            pid_t r = waitpid(pid, &outcome.nStatus, WNOHANG);
            if (r == pid) {
                bEnded = true;
                outcome.bStatusKnown = true;
            } else if (r < 0 && errno == ECHILD) {
                // The host ignores SIGCHLD, so the kernel reaped the child itself.
                bEnded = true;
            }
        }
    }
    CloseFd(nPidFd);
    if (!bEnded) {
        // The child made this group at its start and is not reaped yet, so the id still
        // names its group and no one else's.
        kill(-pid, SIGKILL);
        ReapBlocking(pid, &outcome.nStatus);
        outcome.bStatusKnown = true;
    }
}

void* ReaperThread(void* pArg)
{
    ReapBlocking(static_cast<pid_t>(reinterpret_cast<intptr_t>(pArg)), nullptr);
    return nullptr;
}

// A detached thread per started program waits for it by id, so that it never lingers as
// a zombie and no other child's status is taken.
bool StartReaper(pid_t pid)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The thread only waits; with every signal blocked it never takes one meant for the host.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_t thread;
    int nRc = pthread_create(&thread, &attr, ReaperThread, reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    return nRc == 0;
}

}  // namespace

namespace hostagent {

bool RunChild(const std::string& path, const std::vector<std::string>& args, unsigned int nTimeoutMs,
              std::string& out, std::string& err)
{
    out.clear();
    err.clear();
    int pOut[2];
    int pErr[2];
    if (!MakePipe(pOut)) {
        err = "cannot make a pipe: " + ErrnoText(errno);
        return false;
    }
    if (!MakePipe(pErr)) {
        err = "cannot make a pipe: " + ErrnoText(errno);
        CloseFd(pOut[0]);
        CloseFd(pOut[1]);
        return false;
    }
    std::vector<std::string> vecArgv{path};
    vecArgv.insert(vecArgv.end(), args.begin(), args.end());
    pid_t pid;
    int nErr;
    bool bStarted = SpawnCaptured(vecArgv, pOut[1], pErr[1], pid, nErr);
    CloseFd(pOut[1]);
    CloseFd(pErr[1]);
    if (!bStarted) {
        CloseFd(pOut[0]);
        CloseFd(pErr[0]);
        err = "cannot execute " + path + ": " + ErrnoText(nErr);
        return false;
    }
    int fds[2] = {pOut[0], pErr[0]};
    std::string* pTo[2] = {&out, &err};
    _stOutcome outcome;
    CollectChild(pid, fds, pTo, nTimeoutMs, outcome);
    CloseFd(fds[0]);
    CloseFd(fds[1]);

    std::string strWhy;
    if (outcome.bTimedOut) {
        strWhy = "killed after the time-out of " + std::to_string(nTimeoutMs) + " ms";
    } else if (!outcome.bStatusKnown) {
        strWhy = "exit status unavailable";
    } else if (WIFSIGNALED(outcome.nStatus)) {
        strWhy = "killed by signal " + std::to_string(WTERMSIG(outcome.nStatus));
    } else if (WEXITSTATUS(outcome.nStatus) != 0) {
        strWhy = "exited with status " + std::to_string(WEXITSTATUS(outcome.nStatus));
    } else {
        return true;
    }
    if (!err.empty() && err.back() != '\n') {
        err += '\n';
    }
    err += strWhy;
    return false;
}

void KillRunningCommands()
{
    std::lock_guard<std::mutex> lock(g_runningLock);
    for (const pid_t pid : g_setRunning) {
        // Not reaped while marked, so the id still names the child's own group.
        kill(-pid, SIGKILL);
    }
}

}  // namespace hostagent

namespace orv {

namespace {

// Runs the child to its end (or the time-out) with its output and error on one pipe, and
// returns what it wrote.
std::string RunToEnd(const _stChildPlan& plan, unsigned int nTimeoutMs)
{
    std::string strOut;
    int p[2];
    if (!MakePipe(p)) {
        return strOut;
    }
    _stChildPlan child = plan;
    child.nStdout = p[1];
    child.nStderr = p[1];
    pid_t pid;
    int nErr;
    bool bStarted = SpawnChild(child, pid, nErr);
    CloseFd(p[1]);
    if (bStarted) {
        int fds[2] = {p[0], -1};
        std::string* pTo[2] = {&strOut, nullptr};
        _stOutcome outcome;
        CollectChild(pid, fds, pTo, nTimeoutMs, outcome);
        p[0] = fds[0];
    }
    CloseFd(p[0]);
    return strOut;
}

}  // namespace

std::string StartProcessUtil::ExecCommand(const std::string& command, const std::vector<std::string>& args,
                                          unsigned int nTimeoutMs, long, bool, bool, bool)
{
    // The arguments follow as positional parameters, which "$@" hands on word by word
    // without the shell reading anything in them.
    _stChildPlan child;
    child.vecArgv = {"/bin/sh", "-c", command + " \"$@\"", "sh"};
    child.vecArgv.insert(child.vecArgv.end(), args.begin(), args.end());
    return RunToEnd(child, nTimeoutMs);
}

namespace {

// Starts the child in a session of its own and leaves it to a reaper.
bool StartDetached(const _stChildPlan& plan, pid_t* pPid)
{
    _stChildPlan child = plan;
    child.bNewSession = true;
    pid_t pid;
    int nErr;
    if (!SpawnChild(child, pid, nErr)) {
        return false;
    }
    if (!StartReaper(pid)) {
        // Without a reaper it would end as a zombie; better not to start it at all.
        kill(pid, SIGKILL);
        ReapBlocking(pid, nullptr);
        return false;
    }
    if (pPid != nullptr) {
        *pPid = pid;
    }
    return true;
}

}  // namespace

bool StartProcessUtil::StartProcess(const std::string& path, const std::string& dir,
                                    const std::vector<std::string>& args, pid_t* pPid)
{
    _stChildPlan child;
    child.vecArgv.push_back(path);
    child.vecArgv.insert(child.vecArgv.end(), args.begin(), args.end());
    child.strDir = dir;
    return StartDetached(child, pPid);
}

bool StartProcessUtil::StartProcessIn(int nDirFd, const std::string& name, const std::string& argv0,
                                      const std::vector<std::string>& args, pid_t* pPid)
{
    if (nDirFd < 0 || name.empty() || name.find('/') != std::string::npos) {
        return false;
    }
    _stChildPlan child;
    child.vecArgv.push_back(argv0);
    child.vecArgv.insert(child.vecArgv.end(), args.begin(), args.end());
    child.nDirFd = nDirFd;
    // Relative to the working directory, which is the checked directory itself.
    child.strProgram = "./" + name;
    return StartDetached(child, pPid);
}

CCheckedProgram::~CCheckedProgram()
{
    Close();
}

void CCheckedProgram::Close()
{
    CloseFd(m_nFd);
    CloseFd(m_nDirFd);
    m_strRel.clear();
}

bool CCheckedProgram::Open(const std::string& strDir, const std::string& strRel, std::string& strWhy)
{
    Close();
    _stTrustedOpen how;
    how.enKind = TRUSTED_DIR;
    const int nDirFd = CTrustedPath::Open(strDir, how, strWhy);
    if (nDirFd < 0) {
        return false;
    }
    const bool bOpen = OpenIn(nDirFd, strDir, strRel, strWhy);
    close(nDirFd);
    return bOpen;
}

bool CCheckedProgram::OpenIn(int nDirFd, const std::string& strDirPath, const std::string& strRel,
                             std::string& strWhy)
{
    Close();
    if (strRel.empty() || strRel[0] == '/') {
        strWhy = "refusing " + strRel + ": not a path below " + strDirPath;
        return false;
    }
    const int nFd = CTrustedPath::OpenAt(nDirFd, strDirPath, strRel, _stTrustedOpen(), strWhy);
    if (nFd < 0) {
        return false;
    }
    m_nDirFd = fcntl(nDirFd, F_DUPFD_CLOEXEC, 3);
    if (m_nDirFd < 0) {
        strWhy = "refusing " + strDirPath + ": " + ErrnoText(errno);
        close(nFd);
        return false;
    }
    m_nFd = nFd;
    // Relative to the directory's descriptor, the child's working directory.
    m_strRel = "./" + strRel;
    return true;
}

bool CCheckedProgram::OpenPath(const std::string& strPath, std::string& strWhy)
{
    const size_t nSlash = strPath.find_last_of('/');
    const std::string strName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
    if (strName.empty() || strName == "." || strName == "..") {
        Close();
        strWhy = "refusing " + strPath + ": not a file name";
        return false;
    }
    const std::string strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strPath.substr(0, nSlash);
    return Open(strDir, strName, strWhy);
}

bool CCheckedProgram::MakeOwnerOnly() const
{
    if (m_nFd < 0) {
        errno = EBADF;
        return false;
    }
    return fchmod(m_nFd, 0700) == 0;
}

namespace {

// What a checked program's child is: the name below the held directory, which must still
// lead to the file checked.
bool PlanChecked(int nDirFd, int nFd, const std::string& strRel, const std::string& argv0,
                 const std::vector<std::string>& args, _stChildPlan& child)
{
    struct stat st;
    if (nDirFd < 0 || nFd < 0 || fstat(nFd, &st) != 0) {
        return false;
    }
    child.vecArgv.push_back(argv0);
    child.vecArgv.insert(child.vecArgv.end(), args.begin(), args.end());
    child.nDirFd = nDirFd;
    child.strProgram = strRel;
    child.bSameFile = true;
    child.nDev = st.st_dev;
    child.nIno = st.st_ino;
    return true;
}

}  // namespace

bool CCheckedProgram::Start(const std::string& argv0, const std::vector<std::string>& args, pid_t* pPid) const
{
    _stChildPlan child;
    return PlanChecked(m_nDirFd, m_nFd, m_strRel, argv0, args, child) && StartDetached(child, pPid);
}

std::string CCheckedProgram::Run(const std::string& argv0, const std::vector<std::string>& args,
                                 unsigned int nTimeoutMs) const
{
    _stChildPlan child;
    if (!PlanChecked(m_nDirFd, m_nFd, m_strRel, argv0, args, child)) {
        return std::string();
    }
    child.bShellFallback = true;
    return RunToEnd(child, nTimeoutMs);
}

}  // namespace orv
