#include "hostagent/testsupport/BrokerUtil.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "hostagent/testsupport/TestUtil.h"

namespace brokerutil {

using fleetutil::PortAccepts;

namespace {

const char kRabbitBin[] = "/usr/lib/rabbitmq/bin/";

// The last lines of a log, for a reason that says what went wrong.
std::string Tail(const std::string& strPath)
{
    const std::string strText = testutil::ReadFile(strPath);
    return strText.size() > 2000 ? strText.substr(strText.size() - 2000) : strText;
}

// Replaces the line `strLine` of `strText`, which must be there exactly once.
bool ReplaceLine(std::string& strText, const std::string& strLine, const std::string& strWith, std::string& strWhy)
{
    const std::string strNeedle = "\n" + strLine + "\n";
    const size_t nAt = strText.find(strNeedle);
    if (nAt == std::string::npos || strText.find(strNeedle, nAt + 1) != std::string::npos) {
        strWhy = "packaging/mosquitto/talvex.conf no longer has the line \"" + strLine + "\" once";
        return false;
    }
    strText.replace(nAt + 1, strLine.size(), strWith);
    return true;
}

}  // namespace

std::string PasswordOf(const std::string& strUser)
{
    return "pw-" + strUser;
}

CShippedMosquitto::CShippedMosquitto(const std::string& strDir)
    : m_strDir(strDir), m_nPort(testutil::FreePort()), m_nTlsPort(testutil::FreePort())
{
}

bool CShippedMosquitto::WriteConfig(std::string& strWhy)
{
    std::string strConf = "\n" + testutil::ReadFile(std::string(TALVEX_SOURCE_DIR) + "/packaging/mosquitto/talvex.conf");
    const std::string strPki = m_strDir + "/pki/";
    const struct {
        std::string strLine;
        std::string strWith;
    } kMoves[] = {
        {"listener 1883 127.0.0.1", "listener " + std::to_string(m_nPort) + " 127.0.0.1"},
        {"listener 8883", "listener " + std::to_string(m_nTlsPort) + " 127.0.0.1"},
        {"password_file /etc/mosquitto/talvex.passwd", "password_file " + m_strDir + "/talvex.passwd"},
        {"acl_file /etc/mosquitto/talvex.acl", "acl_file " + m_strDir + "/talvex.acl"},
        {"certfile /etc/mosquitto/certs/talvex-broker.crt", "certfile " + strPki + "good.crt"},
        {"keyfile /etc/mosquitto/certs/talvex-broker.key", "keyfile " + strPki + "good.key"},
    };
    for (const auto& move : kMoves) {
        if (!ReplaceLine(strConf, move.strLine, move.strWith, strWhy)) {
            return false;
        }
    }
    // What Debian's mosquitto.conf gives the fragment; as root the broker would switch to its
    // own user, which cannot write this directory.
    const std::string strMain = "persistence_location " + m_strDir + "/\n" + (geteuid() == 0 ? "user root\n" : "") +
                                "include_dir " + m_strDir + "/conf.d\n";
    return testutil::Shell("mkdir -p '" + m_strDir + "/conf.d' '" + strPki + "'") == 0 &&
           testutil::WriteFile(m_strDir + "/conf.d/talvex.conf", strConf.substr(1)) &&
           testutil::WriteFile(m_strDir + "/mosquitto.conf", strMain);
}

bool CShippedMosquitto::Start(const std::vector<std::string>& vecUsers, std::string& strWhy)
{
    if (!WriteConfig(strWhy)) {
        return false;
    }
    std::string strPasswd = "cd '" + m_strDir + "' && touch talvex.passwd && chmod 600 talvex.passwd";
    for (const std::string& strUser : vecUsers) {
        strPasswd += " && mosquitto_passwd -b talvex.passwd '" + strUser + "' '" + PasswordOf(strUser) + "'";
    }
    const std::string strAcl = testutil::ReadFile(std::string(TALVEX_SOURCE_DIR) + "/docs/mosquitto-talvex.acl");
    if (testutil::Shell(strPasswd) != 0 || !testutil::WriteFile(m_strDir + "/talvex.acl", strAcl) ||
        !fleetutil::MakeCertificates(m_strDir + "/pki")) {
        strWhy = "the password file, ACL or certificates could not be made in " + m_strDir;
        return false;
    }
    if (!Restart()) {
        strWhy = "mosquitto did not start with the shipped configuration: " + Tail(LogPath());
        return false;
    }
    return true;
}

bool CShippedMosquitto::Restart()
{
    Stop();
    m_pChild.reset(new fleetutil::CChild);
    if (!m_pChild->Start({"mosquitto", "-c", m_strDir + "/mosquitto.conf"}, LogPath(), LogPath())) {
        return false;
    }
    return testutil::WaitUntil([this] { return PortAccepts(m_nPort) && PortAccepts(m_nTlsPort); }, 10000);
}

bool CShippedMosquitto::Stop()
{
    return fleetutil::StopBroker(m_pChild, SIGTERM);
}

bool CShippedMosquitto::Kill()
{
    return fleetutil::StopBroker(m_pChild, SIGKILL);
}

bool RabbitInstalled(std::string& strWhy)
{
    if (access((std::string(kRabbitBin) + "rabbitmq-server").c_str(), X_OK) != 0) {
        strWhy = "rabbitmq-server is not installed (scripts/install-deps.sh --brokers installs it)";
        return false;
    }
    if (testutil::Shell("ls -d /usr/lib/rabbitmq/lib/rabbitmq_server-*/plugins/rabbitmq_mqtt-* >/dev/null 2>&1") != 0) {
        strWhy = "rabbitmq-server has no MQTT plugin (rabbitmq_mqtt)";
        return false;
    }
    return true;
}

CRabbitCluster::CRabbitCluster(const std::string& strDir, int nNodes)
    : m_strDir(strDir), m_nEpmdPort(testutil::FreePort()), m_vecNodes(static_cast<size_t>(nNodes))
{
    for (int i = 0; i < nNodes; ++i) {
        _stNode& node = m_vecNodes[static_cast<size_t>(i)];
        // Names of this process's own: another run's nodes may be up on this machine.
        node.strName = "talvex" + std::to_string(getpid()) + "n" + std::to_string(i + 1) + "@localhost";
        node.nAmqpPort = testutil::FreePort();
        node.nDistPort = testutil::FreePort();
        node.nMqttPort = testutil::FreePort();
    }
}

CRabbitCluster::~CRabbitCluster()
{
    for (int i = 0; i < Nodes(); ++i) {
        StopNode(i);
    }
    m_epmd.Stop(SIGTERM, 5000);
    m_watchdog.Stop(SIGKILL, 5000);
}

std::string CRabbitCluster::NodeDir(int nNode) const
{
    return m_strDir + "/n" + std::to_string(nNode + 1);
}

std::string CRabbitCluster::NodeName(int nNode) const
{
    return m_vecNodes[static_cast<size_t>(nNode)].strName;
}

std::string CRabbitCluster::Url(int nNode) const
{
    return "mqtt://127.0.0.1:" + std::to_string(m_vecNodes[static_cast<size_t>(nNode)].nMqttPort);
}

std::string CRabbitCluster::LogPath(int nNode) const
{
    return NodeDir(nNode) + "/server.log";
}

// What node `nNode` and rabbitmqctl against it run with: nothing read from /etc/rabbitmq or
// /var/lib/rabbitmq, the cookie in a home of its own, the epmd of this cluster.
std::vector<std::string> CRabbitCluster::Environment(int nNode) const
{
    const std::string strNode = NodeDir(nNode);
    return {"env",
            "HOME=" + m_strDir + "/home",
            "ERL_EPMD_PORT=" + std::to_string(m_nEpmdPort),
            "RABBITMQ_NODENAME=" + NodeName(nNode),
            "RABBITMQ_MNESIA_BASE=" + strNode + "/mnesia",
            "RABBITMQ_LOG_BASE=" + strNode + "/log",
            "RABBITMQ_LOGS=-",
            "RABBITMQ_CONFIG_FILE=" + strNode + "/rabbitmq.conf",
            "RABBITMQ_ADVANCED_CONFIG_FILE=" + strNode + "/advanced.config",
            "RABBITMQ_CONF_ENV_FILE=" + strNode + "/rabbitmq-env.conf",
            "RABBITMQ_ENABLED_PLUGINS_FILE=" + m_strDir + "/enabled_plugins",
            "RABBITMQ_PID_FILE=" + strNode + "/pid"};
}

bool CRabbitCluster::Boot(int nNode)
{
    const _stNode& node = m_vecNodes[static_cast<size_t>(nNode)];
    std::vector<std::string> vecArgv = Environment(nNode);
    vecArgv.insert(vecArgv.end(),
                   {"RABBITMQ_NODE_IP_ADDRESS=127.0.0.1", "RABBITMQ_NODE_PORT=" + std::to_string(node.nAmqpPort),
                    "RABBITMQ_DIST_PORT=" + std::to_string(node.nDistPort),
                    "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
                    std::string(kRabbitBin) + "rabbitmq-server"});
    unlink((NodeDir(nNode) + "/pid").c_str());
    m_vecNodes[static_cast<size_t>(nNode)].pServer.reset(new fleetutil::CChild);
    return m_vecNodes[static_cast<size_t>(nNode)].pServer->Start(vecArgv, LogPath(nNode), LogPath(nNode));
}

bool CRabbitCluster::WaitBooted(int nNode, std::string& strWhy)
{
    const int nPort = m_vecNodes[static_cast<size_t>(nNode)].nMqttPort;
    if (!testutil::WaitUntil([nPort] { return PortAccepts(nPort); }, 180000)) {
        strWhy = NodeName(nNode) + " did not open its MQTT listener: " + Tail(LogPath(nNode));
        return false;
    }
    return true;
}

bool CRabbitCluster::Start(std::string& strWhy)
{
    if (!RabbitInstalled(strWhy)) {
        return false;
    }
    testutil::Shell("mkdir -p '" + m_strDir + "/home'");
    testutil::WriteFile(m_strDir + "/home/.erlang.cookie", "TALVEXTEST" + std::to_string(getpid()), 0400);
    testutil::WriteFile(m_strDir + "/enabled_plugins", "[rabbitmq_mqtt].\n");
    if (!m_epmd.Start({"env", "ERL_EPMD_PORT=" + std::to_string(m_nEpmdPort), "ERL_EPMD_ADDRESS=127.0.0.1", "epmd"},
                      m_strDir + "/epmd.log", m_strDir + "/epmd.log") ||
        !testutil::WaitUntil([this] { return PortAccepts(m_nEpmdPort); }, 10000)) {
        strWhy = "epmd did not start: " + Tail(m_strDir + "/epmd.log");
        return false;
    }
    // Should this process die without its destructors, the nodes and epmd go with it.
    testutil::WriteFile(m_strDir + "/epmd.pid", std::to_string(m_epmd.Pid()));
    m_watchdog.Start({"sh", "-c",
                      "while kill -0 \"$1\" 2>/dev/null; do sleep 1; done; "
                      "for f in \"$2\"/n*/pid \"$2\"/epmd.pid; do [ -f \"$f\" ] && kill -9 \"$(cat \"$f\")\"; done",
                      "watchdog", std::to_string(getpid()), m_strDir},
                     "/dev/null", "/dev/null");
    for (int i = 0; i < Nodes(); ++i) {
        const _stNode& node = m_vecNodes[static_cast<size_t>(i)];
        testutil::Shell("mkdir -p '" + NodeDir(i) + "'");
        testutil::WriteFile(NodeDir(i) + "/rabbitmq.conf",
                            "listeners.tcp.default = 127.0.0.1:" + std::to_string(node.nAmqpPort) +
                                "\nmqtt.listeners.tcp.default = 127.0.0.1:" + std::to_string(node.nMqttPort) +
                                "\nmqtt.allow_anonymous = true\nmqtt.tcp_listen_options.nodelay = true\n");
        if (!Boot(i)) {
            strWhy = "rabbitmq-server could not be started";
            return false;
        }
    }
    for (int i = 0; i < Nodes(); ++i) {
        if (!WaitBooted(i, strWhy)) {
            return false;
        }
    }
    for (int i = 1; i < Nodes(); ++i) {
        std::string strOut;
        for (const std::vector<std::string>& vecArgs :
             {std::vector<std::string>{"stop_app"}, {"join_cluster", NodeName(0)}, {"start_app"}}) {
            if (Ctl(i, vecArgs, strOut) != 0) {
                strWhy = "rabbitmqctl " + vecArgs[0] + " on " + NodeName(i) + " failed: " + strOut;
                return false;
            }
        }
        if (!WaitBooted(i, strWhy)) {
            return false;
        }
    }
    return true;
}

int CRabbitCluster::Ctl(int nNode, const std::vector<std::string>& vecArgs, std::string& strOut)
{
    std::vector<std::string> vecArgv = Environment(nNode);
    vecArgv.insert(vecArgv.end(), {std::string(kRabbitBin) + "rabbitmqctl", "-n", NodeName(nNode)});
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    const std::string strPath = NodeDir(nNode) + "/ctl.out";
    unlink(strPath.c_str());
    fleetutil::CChild ctl;
    if (!ctl.Start(vecArgv, strPath, strPath)) {
        return -1;
    }
    const int nStatus = ctl.Wait(120000);
    strOut = testutil::ReadFile(strPath);
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

bool CRabbitCluster::StopNode(int nNode)
{
    _stNode& node = m_vecNodes[static_cast<size_t>(nNode)];
    if (!node.pServer) {
        return true;
    }
    // The Erlang VM stops cleanly on SIGTERM; the script that started it only waits for it. A
    // node that failed to boot may not have written its pid yet.
    const std::string strPidFile = NodeDir(nNode) + "/pid";
    testutil::WaitUntil([&strPidFile] { return std::atol(testutil::ReadFile(strPidFile).c_str()) > 0; }, 10000);
    const pid_t nBeam = static_cast<pid_t>(std::atol(testutil::ReadFile(strPidFile).c_str()));
    if (nBeam > 0) {
        kill(nBeam, SIGTERM);
    }
    const bool bStopped = node.pServer->Wait(60000) != -1;
    if (!bStopped) {
        KillNode(nNode);
    }
    node.pServer.reset();
    // The watchdog must not kill whatever takes the pid next.
    unlink(strPidFile.c_str());
    return bStopped;
}

void CRabbitCluster::KillNode(int nNode)
{
    const pid_t nBeam = static_cast<pid_t>(std::atol(testutil::ReadFile(NodeDir(nNode) + "/pid").c_str()));
    if (nBeam > 0) {
        kill(nBeam, SIGKILL);
    }
}

bool CRabbitCluster::StartNode(int nNode, std::string& strWhy)
{
    if (!Boot(nNode)) {
        strWhy = "rabbitmq-server could not be started";
        return false;
    }
    return WaitBooted(nNode, strWhy);
}

bool NatsInstalled(std::string& strWhy)
{
    if (testutil::Shell("command -v nats-server >/dev/null 2>&1") != 0) {
        strWhy = "nats-server is not installed (scripts/install-deps.sh --brokers installs it)";
        return false;
    }
    return true;
}

CNatsCluster::CNatsCluster(const std::string& strDir, int nNodes) : m_strDir(strDir), m_vecNodes(static_cast<size_t>(nNodes))
{
    for (_stNode& node : m_vecNodes) {
        node.nClientPort = testutil::FreePort();
        node.nRoutePort = testutil::FreePort();
        node.nMqttPort = testutil::FreePort();
        node.nHttpPort = testutil::FreePort();
    }
}

CNatsCluster::~CNatsCluster()
{
    for (int i = 0; i < Nodes(); ++i) {
        StopNode(i);
    }
}

std::string CNatsCluster::NodeDir(int nNode) const
{
    return m_strDir + "/n" + std::to_string(nNode + 1);
}

std::string CNatsCluster::Url(int nNode) const
{
    return "mqtt://127.0.0.1:" + std::to_string(Port(nNode));
}

std::string CNatsCluster::LogPath(int nNode) const
{
    return NodeDir(nNode) + "/server.log";
}

bool CNatsCluster::Start(std::string& strWhy)
{
    if (!NatsInstalled(strWhy)) {
        return false;
    }
    std::string strRoutes;
    for (const _stNode& node : m_vecNodes) {
        strRoutes += (strRoutes.empty() ? "" : ", ") + std::string("nats-route://127.0.0.1:") + std::to_string(node.nRoutePort);
    }
    const std::string strReplicas = std::to_string(std::min(Nodes(), 3));
    for (int i = 0; i < Nodes(); ++i) {
        const _stNode& node = m_vecNodes[static_cast<size_t>(i)];
        testutil::Shell("mkdir -p '" + NodeDir(i) + "/store'");
        // JetStream in a cluster wants each node named; the MQTT streams and the consumers of
        // the sessions' subscriptions are copied to every node (at most 3): without
        // consumer_replicas a session's consumer lives on one node, and the subscriptions of a
        // client that moved from a node that went away deliver nothing.
        testutil::WriteFile(NodeDir(i) + "/nats.conf",
                            "server_name: talvex-n" + std::to_string(i + 1) + "\nlisten: 127.0.0.1:" +
                                std::to_string(node.nClientPort) + "\nhttp: 127.0.0.1:" +
                                std::to_string(node.nHttpPort) + "\njetstream {\n  store_dir: \"" + NodeDir(i) +
                                "/store\"\n  max_memory_store: 256MB\n  max_file_store: 2GB\n}\ncluster {\n  name: talvex\n"
                                "  listen: 127.0.0.1:" + std::to_string(node.nRoutePort) + "\n  routes: [" + strRoutes +
                                "]\n}\nmqtt {\n  listen: 127.0.0.1:" + std::to_string(node.nMqttPort) +
                                "\n  stream_replicas: " + strReplicas + "\n  consumer_replicas: " + strReplicas + "\n}\n");
    }
    // At once: JetStream serves nothing before a majority of the nodes is up.
    for (int i = 0; i < Nodes(); ++i) {
        if (!Boot(i, strWhy)) {
            return false;
        }
    }
    for (int i = 0; i < Nodes(); ++i) {
        if (!WaitServing(i, 120000, strWhy)) {
            return false;
        }
    }
    return true;
}

bool CNatsCluster::WaitServing(int nNode, int nHealthyMs, std::string& strWhy)
{
    const int nPort = Port(nNode);
    if (!testutil::WaitUntil([nPort] { return PortAccepts(nPort); }, 30000)) {
        strWhy = "nats-server node " + std::to_string(nNode + 1) + " did not open its MQTT listener: " + Tail(LogPath(nNode));
        return false;
    }
    // The listener opens before JetStream has a leader, and a node that comes back serves
    // before its copies of the streams and consumers have caught up, when the subscriptions
    // they hold deliver nothing: every node up must say it is healthy (its streams and
    // consumers current), and then keep a session, which is what the fleet needs of it.
    const bool bHealthy = testutil::WaitUntil(
        [this] {
            for (const _stNode& node : m_vecNodes) {
                if (node.pServer && testutil::Shell("curl -sf --max-time 2 -o /dev/null http://127.0.0.1:" +
                                                    std::to_string(node.nHttpPort) + "/healthz") != 0) {
                    return false;
                }
            }
            return true;
        },
        nHealthyMs);
    if (!bHealthy) {
        strWhy = "the NATS cluster did not become healthy: " + Tail(LogPath(nNode));
        return false;
    }
    const bool bServing = testutil::WaitUntil(
        [this, nPort] {
            fleetutil::CCollector probe;
            return probe.Start(nPort, "talvex-probe-" + std::to_string(++m_nProbes), {"talvex/probe"});
        },
        60000);
    if (!bServing) {
        strWhy = "nats-server node " + std::to_string(nNode + 1) + " kept no MQTT session: " + Tail(LogPath(nNode));
    }
    return bServing;
}

bool CNatsCluster::Boot(int nNode, std::string& strWhy)
{
    _stNode& node = m_vecNodes[static_cast<size_t>(nNode)];
    node.pServer.reset(new fleetutil::CChild);
    if (!node.pServer->Start({"setpriv", "--pdeathsig", "KILL", "--", "nats-server", "-c", NodeDir(nNode) + "/nats.conf"},
                             LogPath(nNode), LogPath(nNode))) {
        strWhy = "nats-server could not be started";
        return false;
    }
    return true;
}

bool CNatsCluster::StartNode(int nNode, std::string& strWhy)
{
    const auto start = std::chrono::steady_clock::now();
    const auto msSince = [&start] {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    // nats-server 2.9 at times brings a node back whose copy of a replicated stream never
    // catches up ("stream ... is not current" for minutes on end). What the tests check
    // happens while the node is away; coming back only has to leave a cluster the next test
    // can use, so a node still behind after 15 s (one that catches up does so in 2-3 s) is
    // given up on and the cluster starts again from empty stores.
    if (Boot(nNode, strWhy) && WaitServing(nNode, 15000, strWhy)) {
        printf("node %d of the NATS cluster was serving after %lld ms\n", nNode + 1, msSince());
        return true;
    }
    printf("node %d of the NATS cluster was not serving after %lld ms (%s); the cluster starts again from empty "
           "stores\n",
           nNode + 1, msSince(), strWhy.substr(0, strWhy.find(':')).c_str());
    for (int i = 0; i < Nodes(); ++i) {
        if (!StopNode(i)) {
            strWhy = "nats-server node " + std::to_string(i + 1) + " did not stop";
            return false;
        }
        testutil::Shell("rm -rf '" + NodeDir(i) + "/store'");
    }
    strWhy.clear();
    const bool bUp = Start(strWhy);
    printf("the NATS cluster was serving again after %lld ms\n", msSince());
    return bUp;
}

bool CNatsCluster::StopNode(int nNode)
{
    std::unique_ptr<fleetutil::CChild>& pServer = m_vecNodes[static_cast<size_t>(nNode)].pServer;
    if (!pServer) {
        return true;
    }
    const bool bStopped = pServer->Stop(SIGTERM, 30000) != -1;
    pServer.reset();
    return bStopped;
}

}  // namespace brokerutil
