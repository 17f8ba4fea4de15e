// Brokers for the fleet suites and benchmarks, each started on 127.0.0.1 at free ports with
// everything it keeps in a directory of its own: Mosquitto configured by the file the package
// ships, a RabbitMQ cluster with its MQTT plugin, its own node names, cookie, data
// directories and epmd, and a NATS cluster with JetStream and its MQTT listener.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hostagent/testsupport/FleetUtil.h"

namespace brokerutil {

// The password every login of these brokers has: "pw-" and the user name.
std::string PasswordOf(const std::string& strUser);

// Mosquitto with packaging/mosquitto/talvex.conf as the fragment of its configuration, as an
// installed broker would read it, with only its listeners and file paths moved into `strDir`.
class CShippedMosquitto {
public:
    explicit CShippedMosquitto(const std::string& strDir);
    ~CShippedMosquitto() { Stop(); }
    // Writes the password file with `vecUsers` (each with PasswordOf), the ACL the docs ship
    // and a PKI, then starts the broker. False with the reason in `strWhy`.
    bool Start(const std::vector<std::string>& vecUsers, std::string& strWhy);
    // SIGTERM: the broker saves its sessions and queues, to be read back by the next start.
    bool Stop();
    // SIGKILL, as in a crash: what the broker did not save yet is gone.
    bool Kill();
    bool Restart();
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(m_nPort); }
    std::string TlsUrl() const { return "mqtts://127.0.0.1:" + std::to_string(m_nTlsPort); }
    int Port() const { return m_nPort; }
    // The CA that signed the TLS listener's certificate.
    std::string CaFile() const { return m_strDir + "/pki/ca.crt"; }
    std::string LogPath() const { return m_strDir + "/broker.log"; }

private:
    bool WriteConfig(std::string& strWhy);

    std::string m_strDir;
    int m_nPort;
    int m_nTlsPort;
    std::unique_ptr<fleetutil::CChild> m_pChild;
};

// The nodes of a clustered broker, as the brokers' test stops and starts them.
class IMqttCluster {
public:
    virtual ~IMqttCluster() = default;
    virtual int Nodes() const = 0;
    virtual std::string Url(int nNode) const = 0;
    virtual int Port(int nNode) const = 0;
    // As an operator stops a node (SIGTERM), and boots it again with its data.
    virtual bool StopNode(int nNode) = 0;
    virtual bool StartNode(int nNode, std::string& strWhy) = 0;
    virtual std::string LogPath(int nNode) const = 0;
};

// True when Debian's rabbitmq-server with its MQTT plugin is installed; the reason otherwise.
bool RabbitInstalled(std::string& strWhy);

// RabbitMQ nodes on this machine, clustered with rabbitmqctl join_cluster, each with its MQTT
// listener; anonymous MQTT logins are the guest user. Every node, and the epmd they share, is
// stopped by the destructor; a watchdog kills them by their pid files should this process die
// without running it.
class CRabbitCluster : public IMqttCluster {
public:
    CRabbitCluster(const std::string& strDir, int nNodes);
    ~CRabbitCluster() override;
    CRabbitCluster(const CRabbitCluster&) = delete;
    CRabbitCluster& operator=(const CRabbitCluster&) = delete;

    // Boots the nodes at once and joins the others to the first. False with the reason.
    bool Start(std::string& strWhy);
    int Nodes() const override { return static_cast<int>(m_vecNodes.size()); }
    std::string Url(int nNode) const override;
    int Port(int nNode) const override { return m_vecNodes[static_cast<size_t>(nNode)].nMqttPort; }
    std::string NodeName(int nNode) const;
    bool StopNode(int nNode) override;
    bool StartNode(int nNode, std::string& strWhy) override;
    // rabbitmqctl against node `nNode`; its exit status (-1 when it did not end) and output.
    int Ctl(int nNode, const std::vector<std::string>& vecArgs, std::string& strOut);
    std::string LogPath(int nNode) const override;

private:
    struct _stNode {
        std::string strName;
        int nAmqpPort = 0;
        int nDistPort = 0;
        int nMqttPort = 0;
        std::unique_ptr<fleetutil::CChild> pServer;
    };
    std::vector<std::string> Environment(int nNode) const;
    std::string NodeDir(int nNode) const;
    bool Boot(int nNode);
    bool WaitBooted(int nNode, std::string& strWhy);
    void KillNode(int nNode);

    std::string m_strDir;
    int m_nEpmdPort;
    std::vector<_stNode> m_vecNodes;
    fleetutil::CChild m_epmd;
    fleetutil::CChild m_watchdog;
};

// True when Debian's nats-server is installed; the reason otherwise.
bool NatsInstalled(std::string& strWhy);

// nats-server nodes on this machine, routed to each other as one cluster, each with JetStream
// (its store in a directory of its own) and its MQTT listener; MQTT's streams, which hold the
// retained messages and the sessions, are copied to all three nodes. Anonymous logins. Each
// node dies with this process, as they are started with a parent-death signal.
class CNatsCluster : public IMqttCluster {
public:
    CNatsCluster(const std::string& strDir, int nNodes);
    ~CNatsCluster() override;
    CNatsCluster(const CNatsCluster&) = delete;
    CNatsCluster& operator=(const CNatsCluster&) = delete;

    // Boots the nodes and waits until each serves an MQTT session. False with the reason.
    bool Start(std::string& strWhy);
    int Nodes() const override { return static_cast<int>(m_vecNodes.size()); }
    std::string Url(int nNode) const override;
    int Port(int nNode) const override { return m_vecNodes[static_cast<size_t>(nNode)].nMqttPort; }
    bool StopNode(int nNode) override;
    bool StartNode(int nNode, std::string& strWhy) override;
    std::string LogPath(int nNode) const override;

private:
    struct _stNode {
        int nClientPort = 0;
        int nRoutePort = 0;
        int nMqttPort = 0;
        int nHttpPort = 0;  // the monitoring port, for its health
        std::unique_ptr<fleetutil::CChild> pServer;
    };
    std::string NodeDir(int nNode) const;
    bool Boot(int nNode, std::string& strWhy);
    // Waits up to nHealthyMs for every running node to say it is healthy, then for a session.
    bool WaitServing(int nNode, int nHealthyMs, std::string& strWhy);

    std::string m_strDir;
    std::vector<_stNode> m_vecNodes;
    int m_nProbes = 0;
};

}  // namespace brokerutil
