// The PostgreSQL server of the fleet database's tests and benchmark (PgServer.h).
#include "hostagent/testsupport/PgServer.h"

#include <glob.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace testutil {

namespace {

const char* const kLogin = "talvex";
// The unprivileged user the server runs as when the test is root.
const uid_t kNobody = 65534;

// The newest installed version's programs, or empty.
std::string ServerBin()
{
    glob_t found{};
    std::vector<std::string> vecBins;
    if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &found) == 0) {
        for (size_t n = 0; n < found.gl_pathc; ++n) {
            const std::string strPath = found.gl_pathv[n];
            vecBins.push_back(strPath.substr(0, strPath.size() - std::string("/pg_ctl").size()));
        }
    }
    globfree(&found);
    std::sort(vecBins.begin(), vecBins.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return vecBins.empty() ? std::string() : vecBins.back();
}

std::string Quoted(const std::string& strText)
{
    std::string strOut = "'";
    for (char c : strText) {
        strOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return strOut + "'";
}

}  // namespace

CPgServer::CPgServer(bool bDurable) : m_bDurable(bDurable), m_strBin(ServerBin()), m_strData(m_tmp.Sub("data")) {}

CPgServer::~CPgServer()
{
    if (m_bRunning) {
        std::string strWhy;
        RunAsServer(Quoted(m_strBin + "/pg_ctl") + " -D " + Quoted(m_strData) + " -m immediate -w stop", strWhy);
    }
}

std::string CPgServer::Missing()
{
    if (ServerBin().empty()) {
        return "no PostgreSQL server here (/usr/lib/postgresql/*/bin/pg_ctl; Debian's package postgresql)";
    }
    return std::string();
}

bool CPgServer::RunAsServer(const std::string& strCommand, std::string& strWhy)
{
    const std::string strLog = m_tmp.Sub("commands.log");
    std::string strAs;
    if (geteuid() == 0) {
        strAs = "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
                " --clear-groups ";
    }
    if (Shell("cd / && " + strAs + strCommand + " >" + Quoted(strLog) + " 2>&1") != 0) {
        strWhy = strCommand + " failed: " + ReadFile(strLog);
        return false;
    }
    return true;
}

bool CPgServer::Start(std::string& strWhy)
{
    if (m_strBin.empty()) {
        strWhy = Missing();
        return false;
    }
    if (!m_bMade) {
        // The server's user must reach its directory, which only it may enter.
        const std::string strPwFile = m_tmp.Sub("pw");
        if (Shell("chmod 0711 " + Quoted(m_tmp.Path())) != 0 || Shell("mkdir -m 0700 " + Quoted(m_strData)) != 0 ||
            !WriteFile(strPwFile, m_strPassword + "\n", 0600) ||
            (geteuid() == 0 && Shell("chown " + std::to_string(kNobody) + ":" + std::to_string(kNobody) + " " +
                                     Quoted(m_strData) + " " + Quoted(strPwFile)) != 0)) {
            strWhy = "cannot prepare the data directory " + m_strData;
            return false;
        }
        if (!RunAsServer(Quoted(m_strBin + "/initdb") + " -D " + Quoted(m_strData) + " -U " + kLogin +
                             " --pwfile=" + Quoted(strPwFile) + " --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8" +
                             (m_bDurable ? "" : " --no-sync"),
                         strWhy)) {
            return false;
        }
        // TLS with a certificate for 127.0.0.1 that clients can pin (CertFile()).
        const std::string strKey = m_strData + "/server.key";
        if (!RunAsServer("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                         "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                             Quoted(strKey) + " -out " + Quoted(CertFile()),
                         strWhy)) {
            return false;
        }
        m_nPort = FreePort();
        m_bMade = true;
    }
    std::string strOptions = "-c listen_addresses=127.0.0.1 -p " + std::to_string(m_nPort) + " -k " +
                             Quoted(m_strData) + " -c max_connections=50 -c ssl=on -c ssl_cert_file=" +
                             Quoted(CertFile()) + " -c ssl_key_file=" + Quoted(m_strData + "/server.key");
    if (!m_bDurable) {
        strOptions += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
    }
    if (!RunAsServer(Quoted(m_strBin + "/pg_ctl") + " -D " + Quoted(m_strData) + " -l " +
                         Quoted(m_strData + "/server.log") + " -o " + Quoted(strOptions) + " -w -t 60 start",
                     strWhy)) {
        return false;
    }
    m_bRunning = true;
    return true;
}

bool CPgServer::Stop(std::string& strWhy)
{
    if (!RunAsServer(Quoted(m_strBin + "/pg_ctl") + " -D " + Quoted(m_strData) + " -m fast -w -t 60 stop", strWhy)) {
        return false;
    }
    m_bRunning = false;
    return true;
}

std::string CPgServer::CertFile() const
{
    return m_strData + "/server.crt";
}

std::string CPgServer::Url(const std::string& strDatabase) const
{
    return std::string("postgresql://") + kLogin + "@127.0.0.1:" + std::to_string(m_nPort) + "/" + strDatabase;
}

bool CPgServer::Run(const std::string& strDatabase, const std::string& strSql, std::string& strWhy)
{
    const std::string strUrl = Url(strDatabase);
    const char* apszKeys[] = {"dbname", "password", nullptr};
    const char* apszValues[] = {strUrl.c_str(), m_strPassword.c_str(), nullptr};
    PGconn* pConn = PQconnectdbParams(apszKeys, apszValues, 1);
    bool bOk = PQstatus(pConn) == CONNECTION_OK;
    if (bOk) {
        PGresult* pRes = PQexec(pConn, strSql.c_str());
        bOk = PQresultStatus(pRes) == PGRES_COMMAND_OK || PQresultStatus(pRes) == PGRES_TUPLES_OK;
        PQclear(pRes);
    }
    if (!bOk) {
        strWhy = strUrl + ": " + PQerrorMessage(pConn);
    }
    PQfinish(pConn);
    return bOk;
}

bool CPgServer::CreateDatabase(const std::string& strName, std::string& strWhy)
{
    return Run("postgres", "CREATE DATABASE \"" + strName + "\"", strWhy);
}

}  // namespace testutil
