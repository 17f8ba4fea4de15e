// The fleet at scale, on brokers of its own on 127.0.0.1, configured as a fleet's broker is
// shipped (packaging/mosquitto/talvex.conf, less its listeners, certificates, users and paths):
//  - FanOutAll/1000: one `talvex-ctl --to all` check to 1,000 talvex-host --mqtt processes.
//    Every machine's answer is counted once in talvex-ctl's output and once on the wire. The
//    time to the last answer as talvex-ctl reports it (target 300 ms) and talvex-ctl's whole
//    run (target 1 s); then once more with its standard error on a terminal (a pty), where it
//    draws its progress line, for the cost of the redraws (the *_tty counters).
//  - IdleHosts/1000: the same fleet after one answered check, left alone: VmRSS and the private
//    part of it per host, and CPU per host and minute, measured over a short window and scaled.
//  - HuntAll/1000: a hunt to the same fleet, all online and signed: the time from the hunt's
//    envelope to its last answer stored in talvex-fleetd's database, beside the time
//    `talvex-ctl --to all` (signed) takes to print the last answer of the same check, before
//    the service runs and while it does. Target: the hunt within 1.3x of talvex-ctl.
//  - HuntArrivals/1000: a live hunt, and 1,000 hosts coming online into it over 10 s: each
//    answered exactly once (stored once, run once by its audit trail), and the delay from the
//    service seeing a host's presence to its answer stored, p50 and p99.
//  - BrokerRoundTrip_Mosquitto, _RabbitMq: a no-op check to one host, p50 of publish to answer,
//    beside the broker's echo in the same run (mosquitto_sub | mosquitto_pub, the same two
//    trips through the broker without talvex-host) and one trip of a client's own message.
//    Target: host p50 within 1.2x of the echo's. RabbitMQ is skipped when it is not installed.
//  - CtlAtScale/10000: talvex-ctl --to all to 10,000 machine ids that clients of this program
//    play, every answer signed and verified: its last answer line against the broker's own
//    fan-out of the same answers to a plain subscriber, in the same run. Target: near it.
// The broker of 1,000 hosts needs more than 1,000 open files: the program raises its own limit,
// which the broker inherits (beyond the hard limit only as root).
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <climits>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include <benchmark/benchmark.h>

#include "bench/FleetBench.h"
#include "hostagent/fleetdb/FleetDb.h"
#include "hostagent/talvex-host/fleet/HostPresence.h"
#include "hostagent/testsupport/FleetUtil.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kIdleWindowSeconds = 10;
const char* const kRabbitServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const char* ConfigurationLabel(bool bShipped)
{
    return bShipped ? "shipped broker configuration" : "stand-in broker configuration";
}

// The broker settings of the shipped configuration. What names the machine it is installed on
// (listeners, certificates, users, ACL and password files, paths, logging) is left out: the
// benchmark's broker listens on a port of its own, anonymous. Before that file exists, the two
// settings a fleet cannot do without.
std::string ShippedBrokerSettings(bool& bShipped)
{
    static const char* const kSiteKeys[] = {
        "listener", "port", "bind_address", "bind_interface", "socket_domain", "protocol", "cafile", "capath",
        "certfile", "keyfile", "crlfile", "tls_version", "ciphers", "require_certificate", "use_identity_as_username",
        "use_subject_as_username", "use_username_as_clientid", "acl_file", "password_file", "psk_file", "allow_anonymous", "per_listener_settings",
        "persistence_location", "persistence_file", "log_dest", "log_type", "pid_file", "user", "include_dir"};
    std::ifstream in(std::string(TALVEX_SOURCE_DIR) + "/packaging/mosquitto/talvex.conf");
    bShipped = in.good();
    if (!bShipped) {
        return "set_tcp_nodelay true\nmax_queued_messages 0\n";
    }
    std::string strSettings;
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream words(strLine);
        std::string strKey;
        if (!(words >> strKey) || strKey[0] == '#' ||
            std::find(std::begin(kSiteKeys), std::end(kSiteKeys), strKey) != std::end(kSiteKeys)) {
            continue;
        }
        strSettings += strLine + "\n";
    }
    return strSettings;
}

// The sum of the "Key: N kB" lines of a /proc file whose key starts with `strPrefix`.
long long ProcKib(const std::string& strText, const std::string& strPrefix)
{
    long long nKib = 0;
    std::istringstream lines(strText);
    std::string strLine;
    while (std::getline(lines, strLine)) {
        if (strLine.compare(0, strPrefix.size(), strPrefix) == 0 && strLine.find("kB") != std::string::npos) {
            nKib += std::atoll(strLine.c_str() + strLine.find(':') + 1);
        }
    }
    return nKib;
}

// Nanoseconds on a CPU of all threads of `nPid`, from their schedstat.
long long CpuNs(pid_t nPid)
{
    const std::string strTasks = "/proc/" + std::to_string(nPid) + "/task";
    long long nNs = 0;
    DIR* pDir = opendir(strTasks.c_str());
    while (struct dirent* pEntry = pDir != nullptr ? readdir(pDir) : nullptr) {
        if (pEntry->d_name[0] != '.') {
            nNs += std::atoll(testutil::ReadFile(strTasks + "/" + pEntry->d_name + "/schedstat").c_str());
        }
    }
    if (pDir != nullptr) {
        closedir(pDir);
    }
    return nNs;
}

// RabbitMQ with its MQTT plugin on loopback ports of its own, with its own node name, cookie
// (in its HOME), data directory and port mapper, so that it meets no other node on the machine.
class CRabbitBroker {
public:
    explicit CRabbitBroker(const std::string& strDir) : m_strDir(strDir) {}
    ~CRabbitBroker() { Stop(); }

    static bool Installed() { return access(kRabbitServer, X_OK) == 0; }

    bool Start()
    {
        const std::string strEpmdPort = std::to_string(testutil::FreePort());
        m_nPort = testutil::FreePort();
        if (!testutil::WriteFile(m_strDir + "/rabbitmq.conf",
                                 "listeners.tcp.1 = 127.0.0.1:" + std::to_string(testutil::FreePort()) +
                                     "\nmqtt.listeners.tcp.1 = 127.0.0.1:" + std::to_string(m_nPort) +
                                     "\nmqtt.allow_anonymous = true\n") ||
            !testutil::WriteFile(m_strDir + "/enabled_plugins", "[rabbitmq_mqtt].\n") ||
            !m_epmd.Start({"epmd", "-port", strEpmdPort}, m_strDir + "/epmd.log", m_strDir + "/epmd.log")) {
            return false;
        }
        const bool bStarted = m_server.Start(
            {"env", "HOME=" + m_strDir, "ERL_EPMD_PORT=" + strEpmdPort,
             "RABBITMQ_NODENAME=talvexbench" + std::to_string(getpid()) + "@localhost",
             "RABBITMQ_DIST_PORT=" + std::to_string(testutil::FreePort()), "RABBITMQ_MNESIA_BASE=" + m_strDir + "/mnesia",
             "RABBITMQ_LOG_BASE=" + m_strDir + "/log", "RABBITMQ_CONFIG_FILE=" + m_strDir + "/rabbitmq.conf",
             "RABBITMQ_ENABLED_PLUGINS_FILE=" + m_strDir + "/enabled_plugins", "RABBITMQ_PID_FILE=" + PidPath(),
             "RABBITMQ_CONF_ENV_FILE=" + m_strDir + "/rabbitmq-env.conf", kRabbitServer},
            m_strDir + "/server.log", m_strDir + "/server.log");
        return bStarted && testutil::WaitUntil([this] { return fleetutil::PortAccepts(m_nPort); }, 120000);
    }

    int Port() const { return m_nPort; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(m_nPort); }
    std::string LogPath() const { return m_strDir + "/server.log"; }

private:
    std::string PidPath() const { return m_strDir + "/rabbit.pid"; }

    // The node is a child of the start script: it stops on SIGTERM, and the script ends with it.
    void Stop()
    {
        const pid_t nNode = static_cast<pid_t>(std::atol(testutil::ReadFile(PidPath()).c_str()));
        if (nNode > 0 && kill(nNode, SIGTERM) == 0 && m_server.Wait(60000) == -1) {
            kill(nNode, SIGKILL);
        }
    }

    std::string m_strDir;
    int m_nPort = -1;
    fleetutil::CChild m_epmd;  // declared first: it outlives the node that registered with it
    fleetutil::CChild m_server;
};

// `nHosts` hosts "fleet-0"... on one broker, started all at once; all stopped at once at the end,
// killed when they do not stop.
class CFleet {
public:
    // `strSettings`: each host's settings; "%ID%" in it stands for the host's id.
    CFleet(const testutil::CTempDir& tmp, const fleetutil::CBroker& broker, int nHosts, bool bTakePauses,
           const std::string& strSettings = fleetutil::kLabSettings)
    {
        for (int i = 0; i < nHosts; ++i) {
            const std::string strId = "fleet-" + std::to_string(i);
            std::string strHostSettings = strSettings;
            for (size_t nAt = strHostSettings.find("%ID%"); nAt != std::string::npos; nAt = strHostSettings.find("%ID%")) {
                strHostSettings.replace(nAt, 4, strId);
            }
            m_vecHosts.emplace_back(new fleetutil::CFleetHost(tmp.Path(), strId, broker.Url(), strHostSettings));
            if (bTakePauses) {
                m_vecHosts.back()->TakePauses();
            }
        }
    }

    ~CFleet()
    {
        for (const auto& pHost : m_vecHosts) {
            if (pHost->Pid() > 0) {
                kill(pHost->Pid(), SIGTERM);
            }
        }
        for (const auto& pHost : m_vecHosts) {
            pHost->Wait(10000);
        }
    }

    // Every host listening on its topics; `strWhy` names the first that is not. `nSpreadMs`:
    // the launches spread evenly over that long.
    bool Start(std::string& strWhy, int nSpreadMs = 0)
    {
        const auto start = Clock::now();
        for (size_t i = 0; i < m_vecHosts.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(nSpreadMs * static_cast<long>(i) /
                                                                            static_cast<long>(m_vecHosts.size())));
            if (!m_vecHosts[i]->Launch()) {
                strWhy = m_vecHosts[i]->Id() + " did not start";
                return false;
            }
        }
        for (const auto& pHost : m_vecHosts) {
            if (!pHost->WaitListening(60000)) {
                strWhy = pHost->Id() + " did not subscribe: " + testutil::ReadFile(pHost->ErrPath());
                return false;
            }
        }
        return true;
    }

    const std::vector<std::unique_ptr<fleetutil::CFleetHost>>& Hosts() const { return m_vecHosts; }

private:
    std::vector<std::unique_ptr<fleetutil::CFleetHost>> m_vecHosts;
};

// A broker as shipped, `nHosts` hosts on it and a collector of what they answer on the wire.
// Lab hosts, or (bSigned) hosts that take the commands of the operators of Tmp()/operators.ini.
class CFleetRig {
public:
    CFleetRig(int nHosts, bool bTakePauses, bool bSigned = false)
        : m_broker(m_tmp.Path(), ShippedBrokerSettings(m_bShipped)),
          m_fleet(m_tmp, m_broker, nHosts, bTakePauses,
                  bSigned ? "operators = " + m_tmp.Sub("operators.ini") + "\n" : fleetutil::kLabSettings)
    {
    }

    // All started; false (the benchmark skipped) when one part does not start. `bHosts`
    // false: the hosts are left to StartHosts.
    bool Start(benchmark::State& state, bool bHosts = true)
    {
        state.SetLabel(ConfigurationLabel(m_bShipped));
        std::string strWhy;
        // The broker holds one socket a host, talvex-ctl and the collector, and its own files.
        if (!fleetbench::RaiseFileLimit(static_cast<rlim_t>(2 * m_fleet.Hosts().size() + 1024))) {
            strWhy = "cannot raise the limit of open files (ulimit -n) for the broker";
        } else if (!m_broker.Start()) {
            strWhy = "the broker did not start";
        } else {
            const auto start = Clock::now();
            if (!bHosts || m_fleet.Start(strWhy)) {
                m_dStartMs = MsSince(start);
                if (m_wire.Start(m_broker.Port(), "bench-wire", {"talvex/+/out/T_MSG_CHECK_RSP"})) {
                    return true;
                }
                strWhy = "the wire collector did not connect";
            }
        }
        state.SkipWithError(strWhy.c_str());
        return false;
    }

    // The hosts launched evenly over `nSpreadMs`, each then listening.
    bool StartHosts(std::string& strWhy, int nSpreadMs) { return m_fleet.Start(strWhy, nSpreadMs); }

    const testutil::CTempDir& Tmp() const { return m_tmp; }
    const fleetutil::CBroker& Broker() const { return m_broker; }
    const CFleet& Fleet() const { return m_fleet; }
    fleetutil::CCollector& Wire() { return m_wire; }
    double StartMs() const { return m_dStartMs; }
    bool Shipped() const { return m_bShipped; }

private:
    // In this order: the hosts stop before the broker, and everything before its directory goes.
    testutil::CTempDir m_tmp;
    bool m_bShipped = false;
    fleetutil::CBroker m_broker;
    CFleet m_fleet;
    fleetutil::CCollector m_wire;
    double m_dStartMs = 0;
};

// How many machines of the fleet appear exactly once in `vecMachines`.
int ExactlyOnce(const CFleet& fleet, const std::vector<std::string>& vecMachines)
{
    std::map<std::string, int> mapSeen;
    for (const std::string& strMachine : vecMachines) {
        ++mapSeen[strMachine];
    }
    int nOnce = 0;
    for (const auto& pHost : fleet.Hosts()) {
        nOnce += mapSeen[pHost->Id()] == 1 ? 1 : 0;
    }
    return nOnce;
}

// The machines of talvex-ctl's answer lines, one per line.
std::vector<std::string> PrintedMachines(const std::string& strOut)
{
    static const std::string kKey = "\"machine\": \"";
    std::vector<std::string> vecMachines;
    for (size_t nAt = strOut.find(kKey); nAt != std::string::npos; nAt = strOut.find(kKey, nAt)) {
        nAt += kKey.size();
        vecMachines.push_back(strOut.substr(nAt, strOut.find('"', nAt) - nAt));
    }
    return vecMachines;
}

// The machine of each message on "talvex/ID/out/...".
std::vector<std::string> WireMachines(const std::vector<fleetutil::_stReceived>& vecReceived)
{
    std::vector<std::string> vecMachines;
    for (const fleetutil::_stReceived& msg : vecReceived) {
        vecMachines.push_back(msg.strTopic.substr(7, msg.strTopic.find('/', 7) - 7));
    }
    return vecMachines;
}

// talvex-ctl with `vecArgs`, its standard error on a pty whose other side is read to the end
// (its standard output to `strOutPath`): the wait status, and what reached the terminal.
int RunCtlOnTerminal(const std::vector<std::string>& vecArgs, const std::string& strOutPath, std::string& strTerminal)
{
    int nMaster = -1;
    int nSlave = -1;
    if (openpty(&nMaster, &nSlave, nullptr, nullptr, nullptr) != 0) {
        return -1;
    }
    const int nNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int nOut = open(strOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> vecArgv{testutil::BuildDir() + "/talvex-ctl"};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    pid_t nPid = testutil::SpawnChild(vecArgv, nNull, nOut, nSlave);
    close(nSlave);
    close(nNull);
    close(nOut);
    char szBuf[4096];
    ssize_t n = 0;
    while ((n = read(nMaster, szBuf, sizeof(szBuf))) > 0) {
        strTerminal.append(szBuf, static_cast<size_t>(n));
    }
    close(nMaster);
    return nPid > 0 ? testutil::WaitChild(nPid, 120000) : -1;
}

// talvex-ctl with `vecArgs` once per iteration of `state`: the last run's milliseconds, its
// output and wait status.
double TimedCtlRuns(benchmark::State& state, const testutil::CTempDir& tmp, const std::vector<std::string>& vecArgs,
                    std::string& strOut, std::string& strErr, int& nStatus)
{
    double dRunMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        nStatus = fleetutil::RunCtl(tmp, vecArgs, strOut, strErr);
        dRunMs = MsSince(start);
    }
    return dRunMs;
}

void BM_FanOutAll(benchmark::State& state)
{
    const int nHosts = static_cast<int>(state.range(0));
    CFleetRig rig(nHosts, false);
    if (!rig.Start(state)) {
        return;
    }
    std::string strOut;
    std::string strErr;
    int nStatus = -1;
    const double dRunMs = TimedCtlRuns(state, rig.Tmp(), {"--mqtt", rig.Broker().Url(), "--to", "all", "check", "exist",
                                                          "/no/such/file"},
                                       strOut, strErr, nStatus);
    // Late or repeated answers would still be on their way: the wire settles before counting.
    rig.Wire().WaitCount(static_cast<size_t>(nHosts) + 1, 1000);
    const std::vector<std::string> vecPrinted = PrintedMachines(strOut);
    const size_t nLast = strErr.find("the last after ");
    state.counters["hosts"] = nHosts;
    state.counters["start_ms"] = rig.StartMs();
    state.counters["ctl_exit"] = nStatus != -1 && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    state.counters["printed"] = static_cast<double>(vecPrinted.size());
    const int nPrintedOnce = ExactlyOnce(rig.Fleet(), vecPrinted);
    const int nWireOnce = ExactlyOnce(rig.Fleet(), WireMachines(rig.Wire().Received()));
    state.counters["printed_once"] = nPrintedOnce;
    state.counters["wire"] = static_cast<double>(rig.Wire().Received().size());
    state.counters["wire_once"] = nWireOnce;
    if (nPrintedOnce < nHosts || nWireOnce < nHosts) {
        // Not a skip: the counters say how many were lost or repeated.
        state.SetLabel(std::string(ConfigurationLabel(rig.Shipped())) + "; NOT every answer exactly once");
    }
    state.counters["last_answer_ms"] = nLast == std::string::npos ? -1 : std::atof(strErr.c_str() + nLast + 15);
    state.counters["ctl_run_ms"] = dRunMs;
    // The same at a terminal, where the progress line is drawn while it waits.
    std::string strTerminal;
    const auto start = Clock::now();
    const int nTtyStatus = RunCtlOnTerminal({"--mqtt", rig.Broker().Url(), "--to", "all", "check", "exist", "/no/such/file"},
                                            rig.Tmp().Sub("tty.out"), strTerminal);
    state.counters["ctl_run_ms_tty"] = MsSince(start);
    const size_t nTtyLast = strTerminal.find("the last after ");
    state.counters["last_answer_ms_tty"] = nTtyLast == std::string::npos ? -1 : std::atof(strTerminal.c_str() + nTtyLast + 15);
    state.counters["ctl_exit_tty"] = nTtyStatus != -1 && WIFEXITED(nTtyStatus) ? WEXITSTATUS(nTtyStatus) : -1;
    state.counters["redraws_tty"] = static_cast<double>(std::count(strTerminal.begin(), strTerminal.end(), '\r'));
}
BENCHMARK(BM_FanOutAll)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// talvex-ctl --to all, signed, to N real hosts that take signed commands only, on one broker
// with the shipped configuration (second argument 1) or Mosquitto's defaults (0: 1,000
// messages queued for a client, 20 in flight): each machine's answer printed once, the last
// answer as talvex-ctl reports it and its whole run. Target at 5,000: last answer under 1 s,
// the run under 2 s.
void BM_FanOutSigned(benchmark::State& state)
{
    const int nHosts = static_cast<int>(state.range(0));
    const bool bShipped = state.range(1) != 0;
    testutil::CTempDir tmp;
    bool bShippedFound = false;
    fleetutil::CBroker broker(tmp.Path(), bShipped ? ShippedBrokerSettings(bShippedFound) : std::string());
    std::string strWhy;
    std::string strKnown;
    testutil::Shell("mkdir -m 0700 -p '" + tmp.Sub("keys") + "'");
    bool bReady = talvexhost::GenerateKeyPair(tmp.Sub("op.key"), tmp.Sub("op.pub"), strWhy) &&
                  testutil::WriteFile(tmp.Sub("operators.ini"), "[op]\nkey = op.pub\nallow = inspect\n");
    for (int i = 0; bReady && i < nHosts; ++i) {
        const std::string strId = "fleet-" + std::to_string(i);
        talvexhost::CEd25519Key key;
        bReady = talvexhost::GenerateKeyPair(tmp.Sub("keys/" + strId + ".key"), "", strWhy) &&
                 key.LoadPrivate(tmp.Sub("keys/" + strId + ".key"), strWhy);
        strKnown += strId + " " + key.PublicBase64() + "\n";
    }
    bReady = bReady && testutil::WriteFile(tmp.Sub("known"), strKnown);
    CFleet fleet(tmp, broker, nHosts, false,
                 "operators = " + tmp.Sub("operators.ini") + "\nmachine_key = " + tmp.Sub("keys") + "/%ID%.key\n");
    const auto startHosts = Clock::now();
    if (!bReady || !fleetbench::RaiseFileLimit(static_cast<rlim_t>(2 * nHosts + 1024)) || !broker.Start() || !fleet.Start(strWhy)) {
        state.SkipWithError(("the keys, the broker or the hosts did not start: " + strWhy).c_str());
        return;
    }
    const double dStartMs = MsSince(startHosts);
    state.SetLabel(bShipped ? ConfigurationLabel(bShippedFound) : "Mosquitto's default limits");
    std::string strOut;
    std::string strErr;
    int nStatus = -1;
    const double dRunMs =
        TimedCtlRuns(state, tmp, {"--mqtt", broker.Url(), "--key", tmp.Sub("op.key"), "--known-machines", tmp.Sub("known"),
                                  "--to", "all", "--wait", "60", "check", "exist", "/no/such/file"},
                     strOut, strErr, nStatus);
    const std::vector<std::string> vecPrinted = PrintedMachines(strOut);
    const size_t nLast = strErr.find("the last after ");
    state.counters["hosts"] = nHosts;
    state.counters["start_ms"] = dStartMs;
    state.counters["ctl_exit"] = nStatus != -1 && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    state.counters["printed"] = static_cast<double>(vecPrinted.size());
    const int nPrintedOnce = ExactlyOnce(fleet, vecPrinted);
    state.counters["printed_once"] = nPrintedOnce;
    if (nPrintedOnce < nHosts) {
        state.SetLabel(std::string(bShipped ? ConfigurationLabel(bShippedFound) : "Mosquitto's default limits") +
                       "; NOT every answer exactly once");
    }
    state.counters["last_answer_ms"] = nLast == std::string::npos ? -1 : std::atof(strErr.c_str() + nLast + 15);
    state.counters["ctl_run_ms"] = dRunMs;
    // The summary says what was sent again and why: for whoever reads the run.
    fprintf(stderr, "%d hosts, %s: %s", nHosts, bShipped ? "shipped" : "defaults",
            strErr.substr(strErr.rfind("talvex-ctl: ", strErr.size() > 2 ? strErr.size() - 2 : 0)).c_str());
}
BENCHMARK(BM_FanOutSigned)
    ->ArgsProduct({{1000, 2000, 5000}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IdleHosts(benchmark::State& state)
{
    const int nHosts = static_cast<int>(state.range(0));
    // Pauses taken as on a machine: an idle host is one that sleeps through them.
    CFleetRig rig(nHosts, true);
    if (!rig.Start(state)) {
        return;
    }
    // Idle after work: each host has answered a check first.
    rig.Wire().Publish("talvex/all/in/T_MSG_CHECK", fleetutil::CheckBody("exist", "1", "/no/such/file"));
    if (!rig.Wire().WaitCount(static_cast<size_t>(nHosts), 60000)) {
        state.SkipWithError("not every host answered the check");
        return;
    }
    long long nRssKib = 0;
    long long nPrivateKib = 0;
    long long nCpuNs = 0;
    for (auto _ : state) {
        for (const auto& pHost : rig.Fleet().Hosts()) {
            const std::string strProc = "/proc/" + std::to_string(pHost->Pid());
            nRssKib += ProcKib(testutil::ReadFile(strProc + "/status"), "VmRSS");
            nPrivateKib += ProcKib(testutil::ReadFile(strProc + "/smaps_rollup"), "Private_");
            nCpuNs -= CpuNs(pHost->Pid());
        }
        std::this_thread::sleep_for(std::chrono::seconds(kIdleWindowSeconds));
        for (const auto& pHost : rig.Fleet().Hosts()) {
            nCpuNs += CpuNs(pHost->Pid());
        }
    }
    state.counters["hosts"] = nHosts;
    state.counters["rss_kib_per_host"] = static_cast<double>(nRssKib) / nHosts;
    state.counters["private_kib_per_host"] = static_cast<double>(nPrivateKib) / nHosts;
    state.counters["cpu_ms_per_min_per_host"] =
        static_cast<double>(nCpuNs) / 1e6 / nHosts * (60.0 / kIdleWindowSeconds);
}
BENCHMARK(BM_IdleHosts)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The operator "op" of the hosts' policy and of the service (Tmp()/op.key), and every host's
// key pinned for talvex-ctl and the service alike (Tmp()/known); `strWhy` when not.
bool SetUpOperator(const CFleetRig& rig, std::string& strWhy)
{
    const testutil::CTempDir& tmp = rig.Tmp();
    if (!talvexhost::GenerateKeyPair(tmp.Sub("op.key"), tmp.Sub("op.pub"), strWhy) ||
        !testutil::WriteFile(tmp.Sub("operators.ini"), "[op]\nkey = " + tmp.Sub("op.pub") + "\nallow = inspect\n")) {
        return false;
    }
    std::string strKnown;
    for (const auto& pHost : rig.Fleet().Hosts()) {
        const std::string strKey = testutil::ShellOutput(testutil::BuildDir() + "/talvex-host --print-machine-key --settings " +
                                                         pHost->SettingsPath() + " --sandbox " + pHost->SandboxPath());
        if (strKey.size() != 45) {
            strWhy = pHost->Id() + " has no machine key";
            return false;
        }
        strKnown += pHost->Id() + " " + strKey;
    }
    return testutil::WriteFile(tmp.Sub("known"), strKnown, 0600);
}

// talvex-fleetd on the rig's broker, its database Tmp()/db/fleet.db; null (`strWhy`) when it
// does not start.
std::unique_ptr<fleetutil::CFleetd> StartService(const CFleetRig& rig, std::string& strWhy)
{
    const testutil::CTempDir& tmp = rig.Tmp();
    std::unique_ptr<fleetutil::CFleetd> pFleetd(new fleetutil::CFleetd(tmp.Path(), tmp.Sub("fleetd.ini")));
    if (mkdir(tmp.Sub("db").c_str(), 0700) != 0 ||
        !testutil::WriteFile(tmp.Sub("fleetd.ini"),
                             "mqtt_url = " + rig.Broker().Url() + "\ndb = " + tmp.Sub("db/fleet.db") +
                                 "\nknown_machines = " + tmp.Sub("known") + "\noperators = " + tmp.Sub("operators.ini") +
                                 "\n",
                             0600) ||
        !pFleetd->Start(30000)) {
        strWhy = "talvex-fleetd did not start: " + testutil::ReadFile(tmp.Sub("fleetd.err"));
        pFleetd.reset();
    }
    return pFleetd;
}

// talvex-ctl signed by "op", with the rig's broker, database and pinned keys, and `vecArgs`.
int RunSignedCtl(const CFleetRig& rig, const std::vector<std::string>& vecArgs, std::string& strOut, std::string& strErr)
{
    const testutil::CTempDir& tmp = rig.Tmp();
    std::vector<std::string> vecAll{"--mqtt", rig.Broker().Url(), "--key", tmp.Sub("op.key"), "--known-machines",
                                    tmp.Sub("known"), "--db", tmp.Sub("db/fleet.db"), "--wait", "60"};
    vecAll.insert(vecAll.end(), vecArgs.begin(), vecArgs.end());
    return fleetutil::RunCtl(tmp, vecAll, strOut, strErr);
}

// talvex-ctl --to all, signed: the time to its last answer as it reports it; -1 when not every
// host answered.
double SignedFanOutMs(const CFleetRig& rig)
{
    std::string strOut;
    std::string strErr;
    const int nStatus = RunSignedCtl(rig, {"--to", "all", "check", "exist", "/no/such/file"}, strOut, strErr);
    const size_t nLast = strErr.find("the last after ");
    return testutil::ExitedWith(nStatus, 0) && nLast != std::string::npos ? std::atof(strErr.c_str() + nLast + 15) : -1;
}

// The service's database, opened read-only as talvex-ctl opens it.
std::unique_ptr<talvexfleetd::IFleetDb> ServiceDb(const CFleetRig& rig)
{
    std::unique_ptr<talvexfleetd::IFleetDb> pDb;
    std::string strWhy;
    talvexfleetd::OpenFleetDb(rig.Tmp().Sub("db/fleet.db"), "", true, pDb, strWhy);
    return pDb;
}

// Waits up to `nTimeoutMs` until the database holds `nCount` machines online.
bool WaitMachinesOnline(talvexfleetd::IFleetDb& db, size_t nCount, int nTimeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (Clock::now() < deadline) {
        std::vector<talvexfleetd::_stMachineRow> vecRows;
        std::string strWhy;
        if (db.Machines(vecRows, strWhy) &&
            static_cast<size_t>(std::count_if(vecRows.begin(), vecRows.end(), [](const talvexfleetd::_stMachineRow& row) {
                return row.bOnline;
            })) >= nCount) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Waits up to `nTimeoutMs` until the hunt has `nCount` machines answered; its answers then.
std::vector<talvexfleetd::_stAnswerRow> WaitAnswered(talvexfleetd::IFleetDb& db, const std::string& strHunt,
                                                     uint64_t nCount, int nTimeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    std::vector<talvexfleetd::_stAnswerRow> vecAnswers;
    talvexfleetd::_stHuntCounts counts;
    std::string strWhy;
    while (Clock::now() < deadline && (!db.HuntStatus(strHunt, counts, strWhy) || counts.nAnswered < nCount)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    db.AnswersOf(strHunt, vecAnswers, strWhy);
    return vecAnswers;
}

// `hunt start` of "exist /no/such/file" to all: the hunt's id, empty when the service did not
// take it.
std::string StartHunt(const CFleetRig& rig)
{
    std::string strOut;
    std::string strErr;
    const int nStatus = RunSignedCtl(rig, {"hunt", "start", "check", "exist", "/no/such/file"}, strOut, strErr);
    return testutil::ExitedWith(nStatus, 0) ? strOut.substr(0, strOut.find('\n')) : std::string();
}

// How many hosts ran the hunt exactly once, by their audit trails.
int RanOnce(const CFleet& fleet, const std::string& strHunt)
{
    int nOnce = 0;
    for (const auto& pHost : fleet.Hosts()) {
        int nRuns = 0;
        for (const std::string& strLine : testutil::Lines(testutil::ReadFile(pHost->SandboxPath() + "/state/audit.log"))) {
            nRuns += strLine.find(strHunt) != std::string::npos && strLine.find("\"decision\": \"ran\"") != std::string::npos;
        }
        nOnce += nRuns == 1 ? 1 : 0;
    }
    return nOnce;
}

// The machines that answered exactly once among `vecAnswers`.
int AnsweredOnce(const CFleet& fleet, const std::vector<talvexfleetd::_stAnswerRow>& vecAnswers)
{
    std::vector<std::string> vecMachines;
    for (const talvexfleetd::_stAnswerRow& row : vecAnswers) {
        vecMachines.push_back(row.strMachine);
    }
    return ExactlyOnce(fleet, vecMachines);
}

void BM_HuntAll(benchmark::State& state)
{
    const int nHosts = static_cast<int>(state.range(0));
    CFleetRig rig(nHosts, false, true);
    std::string strWhy;
    if (!SetUpOperator(rig, strWhy) || !rig.Start(state)) {
        if (!strWhy.empty()) {
            state.SkipWithError(strWhy.c_str());
        }
        return;
    }
    // talvex-ctl alone first: the hosts' first command pays for what any first one does.
    const double dCtlMs = SignedFanOutMs(rig);
    std::unique_ptr<fleetutil::CFleetd> pFleetd = StartService(rig, strWhy);
    std::unique_ptr<talvexfleetd::IFleetDb> pDb = pFleetd ? ServiceDb(rig) : nullptr;
    if (!pDb || !WaitMachinesOnline(*pDb, static_cast<size_t>(nHosts), 60000)) {
        state.SkipWithError(strWhy.empty() ? "the service did not see every host online" : strWhy.c_str());
        return;
    }
    std::string strHunt;
    double dHuntMs = -1;
    std::vector<talvexfleetd::_stAnswerRow> vecAnswers;
    for (auto _ : state) {
        strHunt = StartHunt(rig);
        talvexfleetd::_stHuntRow hunt;
        bool bFound = false;
        if (strHunt.empty() || !pDb->FindHunt(strHunt, hunt, bFound, strWhy) || !bFound) {
            state.SkipWithError("the service did not take the hunt");
            return;
        }
        vecAnswers = WaitAnswered(*pDb, strHunt, static_cast<uint64_t>(nHosts), 60000);
        // When the database was seen to hold them all: past the last commit by at most a poll.
        state.counters["hunt_all_seen_ms"] = static_cast<double>(talvexhost::UnixMillis() - hunt.nCreatedMs);
        int64_t nLastStoredMs = 0;
        for (const talvexfleetd::_stAnswerRow& row : vecAnswers) {
            nLastStoredMs = std::max(nLastStoredMs, row.nStoredMs);
        }
        dHuntMs = static_cast<double>(nLastStoredMs - hunt.nCreatedMs);
        // Where the time goes: the service relays the envelope to each machine and records it.
        std::vector<talvexfleetd::_stHuntMachineRow> vecStates;
        pDb->HuntMachines(strHunt, vecStates, strWhy);
        int64_t nFirstRelayMs = INT64_MAX;
        int64_t nLastRelayMs = 0;
        int64_t nFirstStoredMs = INT64_MAX;
        for (const talvexfleetd::_stHuntMachineRow& row : vecStates) {
            nFirstRelayMs = row.nDeliveredMs > 0 ? std::min(nFirstRelayMs, row.nDeliveredMs) : nFirstRelayMs;
            nLastRelayMs = std::max(nLastRelayMs, row.nDeliveredMs);
        }
        int64_t nLastSignedMs = 0;
        for (const talvexfleetd::_stAnswerRow& row : vecAnswers) {
            nFirstStoredMs = std::min(nFirstStoredMs, row.nStoredMs);
            nLastSignedMs = std::max(nLastSignedMs, row.nTs);
        }
        state.counters["hunt_first_relayed_ms"] = static_cast<double>(nFirstRelayMs - hunt.nCreatedMs);
        state.counters["hunt_last_relayed_ms"] = static_cast<double>(nLastRelayMs - hunt.nCreatedMs);
        state.counters["hunt_first_stored_ms"] = static_cast<double>(nFirstStoredMs - hunt.nCreatedMs);
        // The hosts' side: when the last answer was signed, by its host's clock (the same here).
        state.counters["hunt_last_signed_ms"] = static_cast<double>(nLastSignedMs - hunt.nCreatedMs);
    }
    // talvex-ctl again, now beside the service, which stores its answers too.
    const double dCtlBesideMs = SignedFanOutMs(rig);
    state.counters["hosts"] = nHosts;
    state.counters["ctl_last_answer_ms"] = dCtlMs;
    state.counters["ctl_last_answer_ms_beside_service"] = dCtlBesideMs;
    state.counters["hunt_last_stored_ms"] = dHuntMs;
    state.counters["hunt_answered_once"] = AnsweredOnce(rig.Fleet(), vecAnswers);
    state.counters["hunt_vs_ctl"] = dCtlMs > 0 && dCtlBesideMs > 0 ? dHuntMs / std::min(dCtlMs, dCtlBesideMs) : -1;
    if (AnsweredOnce(rig.Fleet(), vecAnswers) < nHosts) {
        state.SetLabel(std::string(ConfigurationLabel(rig.Shipped())) + "; NOT every host answered the hunt once");
    }
}
BENCHMARK(BM_HuntAll)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HuntArrivals(benchmark::State& state)
{
    const int nHosts = static_cast<int>(state.range(0));
    const int kSpreadMs = 10000;
    CFleetRig rig(nHosts, false, true);
    std::string strWhy;
    if (!SetUpOperator(rig, strWhy) || !rig.Start(state, false)) {
        if (!strWhy.empty()) {
            state.SkipWithError(strWhy.c_str());
        }
        return;
    }
    std::unique_ptr<fleetutil::CFleetd> pFleetd = StartService(rig, strWhy);
    std::unique_ptr<talvexfleetd::IFleetDb> pDb = pFleetd ? ServiceDb(rig) : nullptr;
    const std::string strHunt = pDb ? StartHunt(rig) : std::string();
    if (strHunt.empty()) {
        state.SkipWithError(strWhy.empty() ? "the service did not take the hunt" : strWhy.c_str());
        return;
    }
    std::vector<talvexfleetd::_stAnswerRow> vecAnswers;
    double dAllMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!rig.StartHosts(strWhy, kSpreadMs)) {
            state.SkipWithError(strWhy.c_str());
            return;
        }
        vecAnswers = WaitAnswered(*pDb, strHunt, static_cast<uint64_t>(nHosts), 120000);
        dAllMs = MsSince(start);
    }
    // From the service's first sight of each host's presence to its answer stored.
    std::vector<talvexfleetd::_stMachineRow> vecMachines;
    pDb->Machines(vecMachines, strWhy);
    std::map<std::string, int64_t> mapSeen;
    for (const talvexfleetd::_stMachineRow& row : vecMachines) {
        mapSeen[row.strId] = row.nFirstSeenMs;
    }
    std::vector<double> vecDelays;
    for (const talvexfleetd::_stAnswerRow& row : vecAnswers) {
        vecDelays.push_back(static_cast<double>(row.nStoredMs - mapSeen[row.strMachine]));
    }
    std::sort(vecDelays.begin(), vecDelays.end());
    const auto percentile = [&vecDelays](double dP) {
        return vecDelays.empty() ? -1.0 : vecDelays[std::min(vecDelays.size() - 1, static_cast<size_t>(dP * vecDelays.size()))];
    };
    for (const auto& pHost : rig.Fleet().Hosts()) {
        kill(pHost->Pid(), SIGTERM);
    }
    for (const auto& pHost : rig.Fleet().Hosts()) {
        pHost->Wait(10000);  // so that the audit trails are written out
    }
    state.counters["hosts"] = nHosts;
    state.counters["spread_ms"] = kSpreadMs;
    state.counters["all_answered_ms"] = dAllMs;
    state.counters["answered_once"] = AnsweredOnce(rig.Fleet(), vecAnswers);
    state.counters["ran_once"] = RanOnce(rig.Fleet(), strHunt);
    state.counters["presence_to_stored_p50_ms"] = percentile(0.50);
    state.counters["presence_to_stored_p99_ms"] = percentile(0.99);
    state.counters["presence_to_stored_max_ms"] = vecDelays.empty() ? -1 : vecDelays.back();
}
BENCHMARK(BM_HuntArrivals)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A no-op check to one host beside the echo and one trip of the timer's own message, by turns so
// that all three share whatever the machine is doing.
void BrokerRoundTrip(benchmark::State& state, const testutil::CTempDir& tmp, int nPort, const std::string& strUrl)
{
    const int kRounds = 1000;
    fleetutil::CFleetHost host(tmp.Path(), "rt", strUrl, fleetutil::kLabSettings);
    fleetbench::CEcho echo;
    fleetbench::CTimer timer;
    if (!host.Start(60000) || !echo.Start(nPort, "bench/echo/in", "bench/echo/out") ||
        !timer.Start(nPort, {"talvex/rt/out/T_MSG_CHECK_RSP", "bench/echo/out", "bench/self"})) {
        state.SkipWithError("the host, the echo or the timing client did not start");
        return;
    }
    const std::vector<std::vector<std::string>> vecPaths = {
        {"talvex/rt/in/T_MSG_CHECK"}, {"bench/echo/in"}, {"bench/self"}};
    // The echo's subscriber may still be connecting.
    for (int i = 0; i < 100 && !timer.Round(vecPaths[1], nullptr); ++i) {
    }
    std::vector<std::vector<double>> vecUs(vecPaths.size());
    for (auto _ : state) {
        for (int i = 0; i < kRounds + 20; ++i) {
            for (size_t nPath = 0; nPath < vecPaths.size(); ++nPath) {
                // The first rounds warm every path up and are not counted.
                if (!timer.Round(vecPaths[nPath], i < 20 ? nullptr : &vecUs[nPath])) {
                    state.SkipWithError("an answer did not come within 10 s");
                    timer.Stop();
                    return;
                }
            }
        }
    }
    timer.Stop();
    const double dHostP50 = fleetbench::Percentile(vecUs[0], 0.5);
    const double dEchoP50 = fleetbench::Percentile(vecUs[1], 0.5);
    const double dSelfP50 = fleetbench::Percentile(vecUs[2], 0.5);
    state.counters["host_p50_us"] = dHostP50;
    state.counters["host_p99_us"] = fleetbench::Percentile(vecUs[0], 0.99);
    state.counters["echo_p50_us"] = dEchoP50;
    state.counters["own_message_p50_us"] = dSelfP50;
    state.counters["p50_ratio"] = dEchoP50 > 0 ? dHostP50 / dEchoP50 : 0;
    state.counters["samples"] = static_cast<double>(vecUs[0].size());
}

void BM_BrokerRoundTrip_Mosquitto(benchmark::State& state)
{
    bool bShipped = false;
    testutil::CTempDir tmp;
    fleetutil::CBroker broker(tmp.Path(), ShippedBrokerSettings(bShipped));
    state.SetLabel(ConfigurationLabel(bShipped));
    if (!broker.Start()) {
        state.SkipWithError("the broker did not start");
        return;
    }
    BrokerRoundTrip(state, tmp, broker.Port(), broker.Url());
}
BENCHMARK(BM_BrokerRoundTrip_Mosquitto)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BrokerRoundTrip_RabbitMq(benchmark::State& state)
{
    if (!CRabbitBroker::Installed()) {
        state.SkipWithError(
            (std::string("RabbitMQ is not installed (no ") + kRabbitServer + "): the rabbitmq-server package").c_str());
        return;
    }
    testutil::CTempDir tmp;
    CRabbitBroker broker(tmp.Path());
    if (!broker.Start()) {
        state.SkipWithError(("RabbitMQ did not start: " + testutil::ReadFile(broker.LogPath())).c_str());
        return;
    }
    BrokerRoundTrip(state, tmp, broker.Port(), broker.Url());
}
BENCHMARK(BM_BrokerRoundTrip_RabbitMq)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A fleet of `nMachines` ids played by a few clients of this program: each id with its retained
// presence and its key pinned (a few keys shared out, as verifying costs the same whatever the
// key), all answering a check to all at once, each answer signed before the first goes out.
class CPlayedFleet {
public:
    CPlayedFleet(const testutil::CTempDir& tmp, int nMachines) : m_tmp(tmp), m_nMachines(nMachines) {}

    ~CPlayedFleet()
    {
        for (auto& pPlayer : m_vecPlayers) {
            pPlayer->client.Stop(0);
        }
    }

    // Keys, the known machines file, the retained presence and the players' subscriptions.
    bool Start(int nPort, std::string& strWhy)
    {
        for (int i = 0; i < kKeys; ++i) {
            const std::string strName = m_tmp.Sub("played" + std::to_string(i));
            m_vecKeys.emplace_back();
            if (!talvexhost::GenerateKeyPair(strName + ".key", "", strWhy) ||
                !m_vecKeys.back().LoadPrivate(strName + ".key", strWhy)) {
                return false;
            }
        }
        std::string strKnown;
        talvexhost::CMqttClient presence;
        talvexhost::_stMqttEndpoint endpoint{false, "127.0.0.1", nPort};
        presence.SetReportFirstConnect(false);
        if (!presence.Start(endpoint, "bench-presence", false, hostagent::_stHostSettings(), nullptr, nullptr, strWhy) ||
            !presence.WaitConnected(10000)) {
            strWhy = "the presence client did not connect";
            return false;
        }
        for (int i = 0; i < m_nMachines; ++i) {
            const talvexhost::CEd25519Key& key = m_vecKeys[static_cast<size_t>(i % kKeys)];
            strKnown += Id(i) + " " + key.PublicBase64() + "\n";
            presence.Publish(talvexhost::PresenceTopic(Id(i)),
                             talvexhost::OnlinePresence(Id(i), talvexhost::UnixMillis(), "1.0.0", key, {}, false),
                             true);
        }
        const bool bRetained = presence.WaitPublished(60000);
        presence.Stop(0);
        if (!bRetained || !testutil::WriteFile(m_tmp.Sub("played.known"), strKnown)) {
            strWhy = "the presence was not retained";
            return false;
        }
        for (int i = 0; i < kPlayers; ++i) {
            m_vecPlayers.emplace_back(new _stPlayer);
            _stPlayer& player = *m_vecPlayers.back();
            player.client.SetReportFirstConnect(false);
            if (!player.client.Start(
                    endpoint, "bench-player-" + std::to_string(i), false, hostagent::_stHostSettings(),
                    [this, &player](const std::string&, const std::string& strPayload, bool) {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        player.strCommand = strPayload;
                        m_cond.notify_all();
                    },
                    [&player] { player.client.Subscribe("talvex/all/in/T_MSG_CHECK"); }, strWhy) ||
                !player.client.WaitSubscribed(10000)) {
                strWhy = "a player did not subscribe";
                return false;
            }
        }
        return true;
    }

    std::string KnownPath() const { return m_tmp.Sub("played.known"); }
    static std::string Id(int i)
    {
        char szId[16];
        snprintf(szId, sizeof(szId), "p-%05d", i);
        return szId;
    }

    // Waits for the check to reach every player and signs each machine's answer to it; false
    // after 60 s.
    bool SignAnswers()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cond.wait_for(lock, std::chrono::seconds(60), [this] {
                return std::all_of(m_vecPlayers.begin(), m_vecPlayers.end(),
                                   [](const std::unique_ptr<_stPlayer>& p) { return !p->strCommand.empty(); });
            })) {
            return false;
        }
        talvexhost::_stCommandEnvelope command;
        std::string strWhy;
        if (!talvexhost::ParseCommand(m_vecPlayers[0]->strCommand, command, strWhy)) {
            return false;
        }
        lock.unlock();
        const std::string strBody = "{\"cmd_idx\":\"" + fleetutil::CmdIdxOf(command.strBody) +
                                    "\",\"check\":\"exist\",\"check_ret\":0,\"check_result\":\"/no/such/file path isn't exist\"}";
        std::vector<std::thread> vecThreads;
        for (int k = 0; k < kPlayers; ++k) {
            vecThreads.emplace_back([&, k] {
                _stPlayer& player = *m_vecPlayers[static_cast<size_t>(k)];
                for (int i = k; i < m_nMachines; i += kPlayers) {
                    player.vecAnswers.emplace_back("talvex/" + Id(i) + "/out/T_MSG_CHECK_RSP",
                                                   fleetutil::SignedAnswer(m_vecKeys[static_cast<size_t>(i % kKeys)],
                                                                           Id(i), "T_MSG_CHECK_RSP", command, strBody));
                }
            });
        }
        for (std::thread& thread : vecThreads) {
            thread.join();
        }
        return true;
    }

    // Every player publishes its answers at once.
    void Answer()
    {
        std::vector<std::thread> vecThreads;
        for (auto& pPlayer : m_vecPlayers) {
            _stPlayer* p = pPlayer.get();
            vecThreads.emplace_back([p] {
                for (const auto& answer : p->vecAnswers) {
                    p->client.Publish(answer.first, answer.second);
                }
            });
        }
        for (std::thread& thread : vecThreads) {
            thread.join();
        }
    }

private:
    static const int kKeys = 16;
    static const int kPlayers = 8;
    struct _stPlayer {
        std::string strCommand;  // under m_mutex
        std::vector<std::pair<std::string, std::string>> vecAnswers;
        talvexhost::CMqttClient client;
    };
    const testutil::CTempDir& m_tmp;
    int m_nMachines;
    std::vector<talvexhost::CEd25519Key> m_vecKeys;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::unique_ptr<_stPlayer>> m_vecPlayers;
};

// Counts the answers on the wire and when the last of them came.
class CWireClock {
public:
    bool Start(int nPort, size_t nExpected)
    {
        m_nExpected = nExpected;
        talvexhost::_stMqttEndpoint endpoint{false, "127.0.0.1", nPort};
        std::string strWhy;
        m_client.SetReportFirstConnect(false);
        return m_client.Start(
                   endpoint, "bench-wire-clock", false, hostagent::_stHostSettings(),
                   [this](const std::string&, const std::string&, bool) {
                       if (++m_nCount == m_nExpected) {
                           m_last = Clock::now();
                       }
                   },
                   [this] { m_client.Subscribe("talvex/+/out/T_MSG_CHECK_RSP"); }, strWhy) &&
               m_client.WaitSubscribed(10000);
    }
    void Stop() { m_client.Stop(0); }
    size_t Count() const { return m_nCount; }
    Clock::time_point Last() const { return m_last; }

private:
    size_t m_nExpected = 0;
    std::atomic<size_t> m_nCount{0};
    Clock::time_point m_last;  // written on the client's thread before Stop() returns
    talvexhost::CMqttClient m_client;
};

// talvex-ctl --to all to a played fleet of N machines: every answer signed, all published at
// once (from `t0`); the broker's own fan-out is the last of them reaching a plain subscriber of
// this program, talvex-ctl's the last answer line it prints, in the same run. Target: near
// the broker's. TALVEX_CTL=PATH runs another build's talvex-ctl.
void BM_CtlAtScale(benchmark::State& state)
{
    const int nMachines = static_cast<int>(state.range(0));
    testutil::CTempDir tmp;
    fleetutil::CBroker broker(tmp.Path(), "set_tcp_nodelay true\nmax_inflight_messages 100\nmax_queued_messages 0\n");
    std::string strWhy;
    CPlayedFleet fleet(tmp, nMachines);
    CWireClock wire;
    if (!fleetbench::RaiseFileLimit(4096) || !broker.Start() || !fleet.Start(broker.Port(), strWhy) ||
        !talvexhost::GenerateKeyPair(tmp.Sub("op.key"), "", strWhy) ||
        !wire.Start(broker.Port(), static_cast<size_t>(nMachines))) {
        state.SkipWithError(("the broker, the fleet or the wire did not start: " + strWhy).c_str());
        return;
    }
    state.SetLabel("a broker queueing without bound");
    const char* pszCtl = getenv("TALVEX_CTL");
    const std::string strCtl = pszCtl != nullptr ? pszCtl : testutil::BuildDir() + "/talvex-ctl";
    for (auto _ : state) {
        int nPipe[2];
        if (pipe2(nPipe, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const int nErr = open(tmp.Sub("ctl.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const auto start = Clock::now();
        pid_t nPid = testutil::SpawnChild({strCtl, "--mqtt", broker.Url(), "--key", tmp.Sub("op.key"), "--known-machines",
                                           fleet.KnownPath(), "--to", "all", "--wait", "60", "check", "exist",
                                           "/no/such/file"},
                                          -1, nPipe[1], nErr);
        close(nPipe[1]);
        close(nErr);
        // Its answer lines, timed as they come.
        std::atomic<size_t> nLines{0};
        Clock::time_point lastLine;
        std::thread reader([&] {
            char szBuf[65536];
            ssize_t n = 0;
            while ((n = read(nPipe[0], szBuf, sizeof(szBuf))) > 0) {
                nLines += static_cast<size_t>(std::count(szBuf, szBuf + n, '\n'));
                lastLine = Clock::now();
            }
        });
        Clock::time_point t0;
        const bool bSigned = fleet.SignAnswers();
        if (bSigned) {
            t0 = Clock::now();
            fleet.Answer();
        }
        const int nStatus = testutil::WaitChild(nPid, 120000);
        const double dRunMs = MsSince(start);
        reader.join();
        close(nPipe[0]);
        if (!bSigned) {
            state.SkipWithError(("the check did not reach the fleet: " + testutil::ReadFile(tmp.Sub("ctl.err"))).c_str());
            return;
        }
        wire.Stop();
        const std::string strErr = testutil::ReadFile(tmp.Sub("ctl.err"));
        const size_t nLast = strErr.find("the last after ");
        state.counters["machines"] = nMachines;
        state.counters["ctl_exit"] = nStatus != -1 && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
        state.counters["printed"] = static_cast<double>(nLines.load());
        state.counters["wire"] = static_cast<double>(wire.Count());
        const double dWireMs = std::chrono::duration<double, std::milli>(wire.Last() - t0).count();
        const double dCtlMs = std::chrono::duration<double, std::milli>(lastLine - t0).count();
        state.counters["broker_fanout_ms"] = dWireMs;
        state.counters["ctl_last_line_ms"] = dCtlMs;
        state.counters["ctl_to_broker"] = dWireMs > 0 ? dCtlMs / dWireMs : 0;
        state.counters["ctl_reported_last_ms"] = nLast == std::string::npos ? -1 : std::atof(strErr.c_str() + nLast + 15);
        state.counters["ctl_run_ms"] = dRunMs;
    }
}
BENCHMARK(BM_CtlAtScale)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
