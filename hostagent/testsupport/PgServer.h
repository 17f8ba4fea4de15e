// A PostgreSQL server from Debian's package for the tests and benchmarks of the fleet
// database: its own data directory in a temporary directory, listening on 127.0.0.1 at a port
// free when it was made (and on a socket in that directory only), with a password login and
// TLS (a self-signed certificate for 127.0.0.1).
// initdb refuses root, so when the test runs as root the server runs as "nobody".
#pragma once

#include <string>

#include "hostagent/testsupport/TestUtil.h"

namespace testutil {

class CPgServer {
public:
    // bDurable: the server syncs its writes as an installed one does (for benchmarks);
    // otherwise it does not, which tests do not need.
    explicit CPgServer(bool bDurable = false);
    ~CPgServer();
    CPgServer(const CPgServer&) = delete;
    CPgServer& operator=(const CPgServer&) = delete;

    // Why the server cannot be had here (the package is not installed), or empty.
    static std::string Missing();
    // Makes the data directory the first time, then starts the server and waits for it.
    bool Start(std::string& strWhy);
    // Stops it (fast: open connections are ended, as at a server's restart).
    bool Stop(std::string& strWhy);
    // A new, empty database of that name, owned by the login.
    bool CreateDatabase(const std::string& strName, std::string& strWhy);
    // Runs SQL text in a database, as the login (for a test to set up what the code under
    // test must find).
    bool Run(const std::string& strDatabase, const std::string& strSql, std::string& strWhy);

    // "postgresql://talvex@127.0.0.1:PORT/NAME"; the password is Password().
    std::string Url(const std::string& strDatabase) const;
    const std::string& Password() const { return m_strPassword; }
    // The server's certificate, for a client to verify it by (sslrootcert=).
    std::string CertFile() const;
    int Port() const { return m_nPort; }

private:
    bool RunAsServer(const std::string& strCommand, std::string& strWhy);

    bool m_bDurable;
    CTempDir m_tmp;
    std::string m_strBin;
    std::string m_strData;
    std::string m_strPassword = "pg-test-secret";
    int m_nPort = -1;
    bool m_bMade = false;
    bool m_bRunning = false;
};

}  // namespace testutil
