// Fixtures for the fleet transport's tests and benchmarks: a Mosquitto broker of their own on
// 127.0.0.1 at a free port, child processes that are always killed in the end, and a QoS 1
// client that gathers what the hosts publish.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MqttClient.h"

#include "hostagent/testsupport/TestUtil.h"

namespace fleetutil {

// True when something listens on 127.0.0.1:`nPort`.
bool PortAccepts(int nPort);

// A child process with standard output and error in files; killed when still running at
// destruction.
class CChild {
public:
    CChild() = default;
    ~CChild();
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    // Standard input from `strInPath`, /dev/null when empty.
    bool Start(const std::vector<std::string>& vecArgv, const std::string& strOutPath, const std::string& strErrPath,
               const std::string& strInPath = std::string());
    pid_t Pid() const { return m_nPid; }
    // Sends `nSignal` and waits up to `nTimeoutMs`; the wait status, or -1 after the time
    // (the child is killed then).
    int Stop(int nSignal, int nTimeoutMs);
    int Wait(int nTimeoutMs);

private:
    pid_t m_nPid = -1;
};

// A broker with persistence in `strDir`; `strExtraConfig` adds listeners or options.
class CBroker {
public:
    CBroker(const std::string& strDir, const std::string& strExtraConfig = std::string());
    ~CBroker();
    bool Start();
    // SIGTERM: the broker saves its sessions and queued messages, as on a restart.
    bool Stop();
    // SIGKILL: the broker forgets every session, subscription and queued message since it
    // started, as a broker without persistence does on any restart.
    bool Kill();
    int Port() const { return m_nPort; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(m_nPort); }
    std::string LogPath() const { return m_strDir + "/broker.log"; }

private:
    std::string m_strDir;
    std::string m_strExtraConfig;
    int m_nPort;
    std::unique_ptr<CChild> m_pChild;
};

// Stops a broker started in `pChild` with `nSignal`: SIGTERM has it save its sessions and
// queued messages, SIGKILL forgets them. False when it did not end within 10 s (it is killed
// then).
bool StopBroker(std::unique_ptr<CChild>& pChild, int nSignal = SIGTERM);

// The sequence numbers the spool box file `strPath` still keeps: recorded ("A SEQ ...") and
// not forgotten ("D SEQ").
std::set<std::string> LiveInBox(const std::string& strPath);

// True once `strPath` holds `strText` at least `nCount` times, within `nTimeoutMs`.
bool WaitForText(const std::string& strPath, const std::string& strText, int nTimeoutMs, int nCount = 1);
int CountText(const std::string& strPath, const std::string& strText);

// The settings of a lab host: commands arrive unsigned, as before the fleet had operators.
extern const char* const kLabSettings;

// One talvex-host --mqtt with machine id `strId`, its sandbox, settings and output in `strDir`.
// Its log (LogPath) gathers lines in a writer thread for some milliseconds, longer on a busy
// machine, so an answer can reach the broker before its log line reaches the file: count
// what a host handled in its log only after Stop(), since the rest is written at exit.
class CFleetHost {
public:
    CFleetHost(const std::string& strDir, const std::string& strId, const std::string& strUrl,
               const std::string& strExtraSettings = std::string());
    // Starts it and waits until it listens; false when it does not within `nTimeoutMs`.
    bool Start(int nTimeoutMs = 15000) { return Launch() && WaitListening(nTimeoutMs); }
    // From the next start on the module's pauses are taken, as on a machine: for measuring
    // an idle host, never for a test.
    void TakePauses() { m_bRecordPauses = false; }
    // The two halves of Start, for starting many hosts at once.
    bool Launch();
    bool WaitListening(int nTimeoutMs);
    int Stop() { return m_child.Stop(15, 15000); }
    // Waits for it to end by itself.
    int Wait(int nTimeoutMs) { return m_child.Wait(nTimeoutMs); }
    pid_t Pid() const { return m_child.Pid(); }
    std::string ErrPath() const { return m_strDir + "/" + m_strId + ".err"; }
    std::string LogPath() const { return m_strDir + "/" + m_strId + ".log"; }
    const std::string& Id() const { return m_strId; }
    // Its settings file and sandbox, for other runs of talvex-host with them.
    std::string SettingsPath() const { return m_strDir + "/" + m_strId + ".ini"; }
    std::string SandboxPath() const { return m_strDir + "/sandbox-" + m_strId; }

private:
    std::string m_strDir;
    std::string m_strId;
    std::string m_strUrl;
    bool m_bRecordPauses = true;
    int m_nListening = 0;  // "listening on" lines in ErrPath before the last launch
    CChild m_child;
};

// One talvex-fleetd with the settings file `strSettingsPath`, its standard error in
// `strDir`/fleetd.err.
class CFleetd {
public:
    CFleetd(const std::string& strDir, const std::string& strSettingsPath)
        : m_strDir(strDir), m_strSettingsPath(strSettingsPath) {}
    // Starts it and waits until it is subscribed to everything it reads.
    bool Start(int nTimeoutMs = 15000);
    int Stop() { return m_child.Stop(SIGTERM, 15000); }
    int Kill() { return m_child.Stop(SIGKILL, 15000); }
    std::string ErrPath() const { return m_strDir + "/fleetd.err"; }

private:
    std::string m_strDir;
    std::string m_strSettingsPath;
    int m_nReady = 0;
    CChild m_child;
};

// What a collector received.
struct _stReceived {
    std::string strTopic;
    std::string strPayload;
};

// A QoS 1 client with a session the broker keeps, subscribed to `vecTopics`.
class CCollector {
public:
    // The client's thread writes what arrives: it ends before what it writes into goes.
    ~CCollector() { Stop(); }
    // `settings`: the broker login, when it asks for one.
    bool Start(int nPort, const std::string& strClientId, const std::vector<std::string>& vecTopics,
               const hostagent::_stHostSettings& settings = hostagent::_stHostSettings());
    std::vector<_stReceived> Received();
    // True once at least `nCount` messages arrived within `nTimeoutMs`.
    bool WaitCount(size_t nCount, int nTimeoutMs);
    bool Publish(const std::string& strTopic, const std::string& strPayload, bool bRetain = false);
    bool WaitPublished(int nMs) { return m_client.WaitPublished(nMs); }
    void Stop() { m_client.Stop(0); }

private:
    talvexhost::CMqttClient m_client;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<_stReceived> m_vecReceived;
};

// A test PKI made by openssl in `strDir`: the CAs ca and wrongca, the server certificates good
// (for 127.0.0.1) and other (for other.invalid) and the certificate client, all but wrongca's
// signed by ca; NAME.crt and NAME.key (mode 0600) each.
bool MakeCertificates(const std::string& strDir);

// Runs talvex-ctl with `vecArgs` to its end, `strStdin` on its standard input; its output and
// error are left in `strOut` and `strErr`. The wait status, or -1.
int RunCtl(const testutil::CTempDir& tmp, const std::vector<std::string>& vecArgs, std::string& strOut,
           std::string& strErr, const std::string& strStdin = std::string());

// A T_MSG_CHECK body with the given fields ("1" for the missing ones).
std::string CheckBody(const std::string& strCheck, const std::string& strCmdIdx, const std::string& strViewType = "1");
// An answer envelope as machine `strMachine` publishes it, signed by `key`, to the command
// `re`; empty when it cannot be signed.
std::string SignedAnswer(const talvexhost::CEd25519Key& key, const std::string& strMachine, const std::string& strType,
                         const talvexhost::_stCommandEnvelope& re, const std::string& strBody);
// The "cmd_idx" of an answer's body, empty when it has none.
std::string CmdIdxOf(const std::string& strBody);

}  // namespace fleetutil
