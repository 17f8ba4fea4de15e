// The fleet database in one SQLite file. The service opens it read-write, in write-ahead
// log mode so that readers (talvex-ctl hunt, machines --db) read while it writes; the file is
// created 0600 in a directory made 0700 when missing, on a path that only root and the
// service's own user can change. SQLite makes the -wal and -shm files beside it with the
// database file's mode and, when the opener is root, its owner.
//
// A reader opens it read-only and needs what a WAL reader needs: to read the database and its
// -wal and to map the -shm file, which it writes its read marks to. With the modes above that
// is the service's own user or root; a reader that can read but not write the -shm file still
// reads, as long as the service has it open (SQLite then keeps the marks in its own memory).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "host/orv/TrustedPath.h"
#include "hostagent/fleetdb/SqlConn.h"

namespace talvexfleetd {

namespace {

// How long a statement waits for another connection's write lock before it fails: long
// enough for any write of the service, short enough that a wedged writer is reported.
const int kBusyTimeoutMs = 5000;

class CSqliteConn : public ISqlConn {
public:
    CSqliteConn(sqlite3* pDb, const std::string& strPath) : m_pDb(pDb), m_strPath(strPath) {}
    ~CSqliteConn() override
    {
        for (auto& kv : m_mapStatements) {
            sqlite3_finalize(kv.second);
        }
        sqlite3_close_v2(m_pDb);
    }

    _enSqlEngine Engine() const override { return ENGINE_SQLITE; }
    const std::string& Where() const override { return m_strPath; }

    bool Begin(bool bWrite, std::string& strWhy) override
    {
        return Exec(bWrite ? "BEGIN IMMEDIATE" : "BEGIN", {}, nullptr, strWhy);
    }
    bool Commit(std::string& strWhy) override { return Exec("COMMIT", {}, nullptr, strWhy); }
    void Rollback() override
    {
        // A full disk or an I/O error rolls the transaction back by itself.
        if (sqlite3_get_autocommit(m_pDb) == 0) {
            sqlite3_exec(m_pDb, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    bool LockSchema(std::string&) override { return true; }

    bool Exec(const std::string& strSql, const std::vector<_stSqlParam>& vecParams, _stSqlResult* pResult,
              std::string& strWhy) override
    {
        sqlite3_stmt* pStmt = Prepared(strSql, strWhy);
        if (pStmt == nullptr) {
            return false;
        }
        for (size_t n = 0; n < vecParams.size(); ++n) {
            const std::string strName = "$" + std::to_string(n + 1);
            const int nIndex = sqlite3_bind_parameter_index(pStmt, strName.c_str());
            if (nIndex == 0) {
                continue;  // a parameter the statement does not use
            }
            const _stSqlParam& param = vecParams[n];
            int nRc = SQLITE_OK;
            if (param.enType == SQL_INT) {
                nRc = sqlite3_bind_int64(pStmt, nIndex, param.nInt);
            } else if (param.enType == SQL_TEXT) {
                nRc = sqlite3_bind_text(pStmt, nIndex, param.strText.data(), static_cast<int>(param.strText.size()),
                                        SQLITE_STATIC);
            } else {
                nRc = sqlite3_bind_blob(pStmt, nIndex, param.strText.data(), static_cast<int>(param.strText.size()),
                                        SQLITE_STATIC);
            }
            if (nRc != SQLITE_OK) {
                strWhy = Failure(nRc);
                Done(pStmt);
                return false;
            }
        }
        if (pResult != nullptr) {
            pResult->vecRows.clear();
            pResult->nChanged = 0;
        }
        int nRc = SQLITE_OK;
        while ((nRc = sqlite3_step(pStmt)) == SQLITE_ROW) {
            if (pResult == nullptr) {
                continue;
            }
            const int nColumns = sqlite3_column_count(pStmt);
            std::vector<std::string> vecRow(nColumns);
            for (int n = 0; n < nColumns; ++n) {
                const void* pBytes = sqlite3_column_type(pStmt, n) == SQLITE_BLOB ? sqlite3_column_blob(pStmt, n)
                                                                                   : sqlite3_column_text(pStmt, n);
                if (pBytes != nullptr) {
                    vecRow[n].assign(static_cast<const char*>(pBytes), sqlite3_column_bytes(pStmt, n));
                }
            }
            pResult->vecRows.push_back(std::move(vecRow));
        }
        if (nRc != SQLITE_DONE) {
            strWhy = Failure(nRc);
            Done(pStmt);
            return false;
        }
        if (pResult != nullptr) {
            pResult->nChanged = static_cast<uint64_t>(sqlite3_changes64(m_pDb));
        }
        Done(pStmt);
        return true;
    }

private:
    sqlite3_stmt* Prepared(const std::string& strSql, std::string& strWhy)
    {
        auto it = m_mapStatements.find(strSql);
        if (it != m_mapStatements.end()) {
            return it->second;
        }
        sqlite3_stmt* pStmt = nullptr;
        const int nRc = sqlite3_prepare_v2(m_pDb, strSql.c_str(), static_cast<int>(strSql.size()), &pStmt, nullptr);
        if (nRc != SQLITE_OK) {
            strWhy = Failure(nRc);
            return nullptr;
        }
        m_mapStatements.emplace(strSql, pStmt);
        return pStmt;
    }

    void Done(sqlite3_stmt* pStmt)
    {
        sqlite3_reset(pStmt);
        sqlite3_clear_bindings(pStmt);
    }

    std::string Failure(int nRc) const
    {
        std::string strWhy = m_strPath + ": " + sqlite3_errmsg(m_pDb);
        // An I/O error says what failed: the errno of the call, when SQLite kept it, or the
        // kind of call.
        if ((nRc & 0xff) == SQLITE_IOERR) {
            const int nErrno = sqlite3_system_errno(m_pDb);
            const char* pszStep = nRc == SQLITE_IOERR_WRITE    ? "writing"
                                  : nRc == SQLITE_IOERR_FSYNC  ? "syncing to disk"
                                  : nRc == SQLITE_IOERR_READ   ? "reading"
                                  : nRc == SQLITE_IOERR_SHMMAP ? "mapping its -shm file"
                                                               : "at the file";
            strWhy += std::string(" (") + pszStep + (nErrno != 0 ? std::string(": ") + std::strerror(nErrno) : "") + ")";
        }
        return strWhy;
    }

    sqlite3* m_pDb;
    std::string m_strPath;
    std::map<std::string, sqlite3_stmt*> m_mapStatements;
};

// Makes the directory (0700) when missing and the file (0600) when missing, both checked as
// trusted paths: after this, only root and our own user can put anything else at the name
// SQLite opens. A file that group or others may read is made 0600: it holds the fleet's
// answers, and SQLite gives the -wal and -shm files its mode.
bool PrepareFile(const std::string& strPath, std::string& strWhy)
{
    const size_t nSlash = strPath.rfind('/');
    const std::string strDir = nSlash == std::string::npos ? "." : (nSlash == 0 ? "/" : strPath.substr(0, nSlash));
    const std::string strName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
    if (strName.empty() || strName == "." || strName == "..") {
        strWhy = "refusing " + strPath + ": not a file name";
        return false;
    }
    orv::_stTrustedOpen dirHow;
    dirHow.enKind = orv::TRUSTED_DIR;
    dirHow.nOpenFlags = O_CREAT;
    dirHow.bMakeDirs = true;
    dirHow.nDirMode = 0700;
    const int nDirFd = orv::CTrustedPath::Open(strDir, dirHow, strWhy);
    if (nDirFd < 0) {
        return false;
    }
    orv::_stTrustedOpen fileHow;
    fileHow.enKind = orv::TRUSTED_FILE;
    fileHow.nOpenFlags = O_RDWR | O_CREAT | O_NOFOLLOW;
    fileHow.nMode = 0600;
    const int nFd = orv::CTrustedPath::OpenAt(nDirFd, strDir, strName, fileHow, strWhy);
    close(nDirFd);
    if (nFd < 0) {
        return false;
    }
    struct stat st {};
    bool bOk = fstat(nFd, &st) == 0;
    if (bOk && (st.st_mode & 077) != 0) {
        bOk = fchmod(nFd, 0600) == 0;
    }
    if (!bOk) {
        strWhy = strPath + ": " + std::strerror(errno);
    }
    close(nFd);
    return bOk;
}

}  // namespace

bool OpenSqliteConn(const std::string& strPath, bool bReadOnly, std::unique_ptr<ISqlConn>& conn, std::string& strWhy)
{
    if (strPath.empty()) {
        strWhy = "no database path given";
        return false;
    }
    if (bReadOnly) {
        struct stat st {};
        if (stat(strPath.c_str(), &st) != 0) {
            strWhy = "cannot read the fleet database " + strPath + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            strWhy = "cannot read the fleet database " + strPath + ": not a regular file";
            return false;
        }
    } else if (!PrepareFile(strPath, strWhy)) {
        return false;
    }
    sqlite3* pDb = nullptr;
    const int nFlags = (bReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOFOLLOW;
    const int nRc = sqlite3_open_v2(strPath.c_str(), &pDb, nFlags, nullptr);
    if (nRc != SQLITE_OK) {
        strWhy = strPath + ": " + (pDb != nullptr ? sqlite3_errmsg(pDb) : sqlite3_errstr(nRc));
        sqlite3_close_v2(pDb);
        return false;
    }
    sqlite3_extended_result_codes(pDb, 1);
    sqlite3_busy_timeout(pDb, kBusyTimeoutMs);
    std::unique_ptr<ISqlConn> opened(new CSqliteConn(pDb, strPath));
    // WAL lets readers read while the service writes; FULL makes every commit durable before
    // the service acknowledges the broker's message it came from, since the broker forgets it
    // then. The write lock is taken at BEGIN IMMEDIATE, so the busy timeout covers it.
    const std::vector<std::string> vecPragmas =
        bReadOnly ? std::vector<std::string>{"PRAGMA query_only = ON"}
                  : std::vector<std::string>{"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL",
                                             "PRAGMA foreign_keys = ON"};
    for (const std::string& strPragma : vecPragmas) {
        _stSqlResult result;
        // Turning a new file to WAL fails at once, without the busy handler, while another
        // service opening it at the same time holds its lock: tried again for as long.
        int nWaitedMs = 0;
        while (!opened->Exec(strPragma, {}, &result, strWhy)) {
            if ((sqlite3_errcode(pDb) & 0xff) != SQLITE_BUSY || nWaitedMs >= kBusyTimeoutMs) {
                return false;
            }
            nWaitedMs += sqlite3_sleep(10);
        }
        if (strPragma.find("journal_mode") != std::string::npos &&
            (result.vecRows.empty() || result.vecRows[0][0] != "wal")) {
            strWhy = strPath + ": cannot use write-ahead logging";
            return false;
        }
    }
    conn = std::move(opened);
    return true;
}

}  // namespace talvexfleetd
