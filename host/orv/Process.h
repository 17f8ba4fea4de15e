// Running programs and looking at processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orv {

class StartProcessUtil {
public:
    // Runs `command` through /bin/sh as `sh -c '<command> "$@"' sh <args...>`, so each entry
    // of `args` reaches the program unchanged. Standard output and error are captured
    // together (one pipe) and returned; past 16 MiB the rest is read and dropped. The child
    // runs in its own process group with /dev/null as input, no inherited descriptors, a
    // default signal mask and default signal dispositions. It returns when the shell ends,
    // with what was written by then, even if a program it left in the background still holds
    // the output open (that program keeps running). After `nTimeoutMs` the child's process
    // group is killed and what it printed so far is returned. Empty when /bin/sh cannot run.
    // The other arguments are accepted as the module passes them (-1, false, false, true).
    static std::string ExecCommand(const std::string& command, const std::vector<std::string>& args,
                                   unsigned int nTimeoutMs, long nReserved, bool bA, bool bB, bool bC);
    // Starts `path` with `args` in working directory `dir` (empty: the current one), without
    // a shell and without waiting; `path` is not looked up in PATH (a relative one is taken
    // from `dir`). The child has a session of its own, /dev/null as input and output, no
    // inherited descriptors and a default signal mask and dispositions; it is reaped when it
    // ends. False when the directory or the program could not be entered or executed.
    // `pPid`, when given, gets its id.
    static bool StartProcess(const std::string& path, const std::string& dir, const std::vector<std::string>& args,
                             pid_t* pPid);
    // StartProcess for a program of a checked directory: `nDirFd`, a directory descriptor the
    // caller checked, is the child's working directory, and `name` (one path component) is
    // looked up from there alone, so that nothing on the directory's path is looked up again.
    // `argv0` is the program's argv[0].
    static bool StartProcessIn(int nDirFd, const std::string& name, const std::string& argv0,
                               const std::vector<std::string>& args, pid_t* pPid);
};

// A program the agent runs as root, held as it was checked: the directory it is looked up
// from and the program itself, each opened by the trusted-path rule (CTrustedPath) and kept
// open. What runs is looked up from that directory's descriptor alone, never along the
// directory's path again, and only while the name still leads to the very file that was
// checked; the directory is the run's working directory.
class CCheckedProgram {
public:
    CCheckedProgram() = default;
    ~CCheckedProgram();
    CCheckedProgram(const CCheckedProgram&) = delete;
    CCheckedProgram& operator=(const CCheckedProgram&) = delete;

    // Opens the directory `strDir` from `/` and then `strRel` below it (one or more
    // components, links followed where they pass) as a regular file. False, with the refusal
    // in `strWhy` ("refusing PATH: COMPONENT is ...") and nothing held.
    bool Open(const std::string& strDir, const std::string& strRel, std::string& strWhy);
    // The same below `nDirFd`, a directory descriptor the caller checked (it stays the
    // caller's), whose path `strDirPath` names components in refusals.
    bool OpenIn(int nDirFd, const std::string& strDirPath, const std::string& strRel, std::string& strWhy);
    // Opens the program at `strPath`: its directory from `/` (a relative path from the working
    // directory), then its last component, as Open does.
    bool OpenPath(const std::string& strPath, std::string& strWhy);
    // Gives the file that was checked the mode 0700, on its descriptor; false with errno.
    bool MakeOwnerOnly() const;
    // StartProcess of the checked program, `argv0` its argv[0].
    bool Start(const std::string& argv0, const std::vector<std::string>& args, pid_t* pPid) const;
    // ExecCommand of the checked program without a shell: `args` reach it unchanged, its
    // output and error are returned together, its process group is killed after
    // `nTimeoutMs`. A file the kernel cannot execute (a script without a "#!" line) is run by
    // /bin/sh, as the shell ExecCommand goes through would run it. Empty when it could not
    // be started.
    std::string Run(const std::string& argv0, const std::vector<std::string>& args, unsigned int nTimeoutMs) const;

private:
    void Close();

    int m_nDirFd = -1;
    int m_nFd = -1;
    std::string m_strRel;  // what is executed, relative to m_nDirFd
};

// One sub-module's program as the agent tells its processes from everyone else's: a process
// is it when it matches `strName` by the name rule below, runs with real and effective uid
// those the agent runs as (0 for an agent run as root), and its executable (/proc/<pid>/exe)
// lies below `strDir`, the module directory (its links resolved when looked up); for a
// program run by an interpreter, whose executable is the interpreter's, its working directory
// (/proc/<pid>/cwd) is `strDir` or below it, as the agent starts it. A process another user
// runs under the name, or one the agent's user started from a file elsewhere and runs
// elsewhere, is not the module's. A process found to be the module's is taken again without the user and
// directory checks while it is the same process (id and start time, as /proc/<pid>/stat
// gives them), under the same comm, with the same executable (and working directory, for one
// told by it): only it can change those, and a change is checked in full again.
struct _stModuleProgram {
    std::string strName;
    std::string strDir;
};

// Process name matching, used by every operation below: a process matches `name` when its
// /proc/<pid>/comm equals `name`, or, for a name longer than the kernel's 15 bytes, when
// comm equals the name's first 15 bytes and the base name of its argv[0] (from
// /proc/<pid>/cmdline) or of its executable (/proc/<pid>/exe) equals the whole name.
// Zombies never match, and an empty name matches nothing. The process table is read afresh
// on every call.
class IProcessUtil {
public:
    virtual int GetCurrentPid() = 0;
    virtual bool IsProcessRunning(const std::string& name, bool bReserved) = 0;
    // Up to `nMax` ids of matching processes, in ascending order.
    virtual std::vector<int> GetPidsByName(const std::string& name, int nMax, int nReserved) = 0;
    // Sends SIGKILL to every matching process other than the caller's own; true when at
    // least one was signalled, false when nothing matched or no signal could be sent.
    virtual bool KillProcByName(const std::string& name, bool bReserved) = 0;
    // A process of the module's program (the rule of _stModuleProgram) is alive.
    virtual bool IsModuleRunning(const _stModuleProgram& program) = 0;
    // Sends SIGKILL to every process of the module's program other than the caller's own,
    // each through a descriptor of the very process that was checked; true when at least one
    // was signalled.
    virtual bool KillModuleProcesses(const _stModuleProgram& program) = 0;
    // Runs `path` with `args` without a shell (no PATH search), in a process group of its own
    // with /dev/null as input, and waits up to `nTimeoutMs`, then kills the group; the child
    // is always reaped. `out` is replaced by its standard output, `err` by its standard
    // error, followed on failure by a line saying why (could not execute, exit status,
    // signal, time-out). True when it ran and exited with status 0.
    virtual bool RunProcess(const std::string& path, const std::vector<std::string>& args, unsigned int nTimeoutMs,
                            std::string& out, std::string& err, long nReserved, int nA, int nB,
                            const std::string& strReserved, int nC, int nD) = 0;

protected:
    ~IProcessUtil() = default;
};

IProcessUtil* GetProcessUtil();

// The process table read once, for callers that look up many names at the same moment: one
// walk of /proc however many names are asked. A look-up matches by the rule above among the
// processes of that walk, looking at the state and the long names of its few candidates only.
class CProcessSnapshot {
public:
    // Reads the process table.
    CProcessSnapshot();
    ~CProcessSnapshot();
    CProcessSnapshot(const CProcessSnapshot&) = delete;
    CProcessSnapshot& operator=(const CProcessSnapshot&) = delete;
    // A process of the walk matches `name` and is alive.
    bool IsProcessRunning(const std::string& name) const;
    // A process of the walk is one of the module's program (the rule of _stModuleProgram)
    // and is alive.
    bool IsModuleRunning(const _stModuleProgram& program) const;

private:
    // Whether `fnMatches` holds for a process of the walk whose comm fits `name`.
    bool AnyCandidate(const std::string& name, const std::function<bool(int nProcFd, int nPid)>& fnMatches) const;

    // Process ids by comm (a name longer than comm is looked up by its first 15 bytes).
    std::unordered_map<std::string, std::vector<int>> m_mapComm;
    // /proc, open for the look-ups of the snapshot's life.
    int m_nProcFd = -1;
};

}  // namespace orv
