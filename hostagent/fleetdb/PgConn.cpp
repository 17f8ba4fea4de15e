// The fleet database on a PostgreSQL server, for a fleet that outgrows one file or is served
// by more than one talvex-fleetd. The location is a libpq URL, whose query carries the TLS
// settings as libpq reads them (sslmode=verify-full, sslrootcert=..., sslcert=..., sslkey=...);
// the password never is part of it, for a URL is shown and may be typed on a command line:
// it comes beside it, from the settings file.
//
// A connection the server dropped (a restart, a fail-over) is opened again at the next
// transaction, so a call after the server came back works; statements are prepared once per
// connection.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hostagent/fleetdb/SqlConn.h"

namespace talvexfleetd {

namespace {

// The type oids of what is bound (pg_type: int8, text, bytea).
const Oid kOidInt8 = 20;
const Oid kOidText = 25;
const Oid kOidBytea = 17;
// Any fixed number, the same in every program that migrates this schema.
const char* const kSchemaLockKey = "7406127105";

// libpq's message on one line: its lines (the error, DETAIL:, HINT:) joined by "; ".
std::string Trimmed(const char* pszText)
{
    std::string strText = pszText != nullptr ? pszText : "";
    while (!strText.empty() && (strText.back() == '\n' || strText.back() == ' ')) {
        strText.pop_back();
    }
    for (size_t nAt = strText.find('\n'); nAt != std::string::npos; nAt = strText.find('\n', nAt)) {
        strText.replace(nAt, 1, "; ");
    }
    return strText;
}

// libpq, loaded when a PostgreSQL database is first opened: a program that links this library
// (talvex-ctl) loads its two dozen libraries (Kerberos, LDAP, ...) only when it reads such a
// database, never for its other work.
struct _stLibPq {
    decltype(&::PQclear) PQclear = nullptr;
    decltype(&::PQcmdTuples) PQcmdTuples = nullptr;
    decltype(&::PQconnectdbParams) PQconnectdbParams = nullptr;
    decltype(&::PQerrorMessage) PQerrorMessage = nullptr;
    decltype(&::PQexec) PQexec = nullptr;
    decltype(&::PQexecPrepared) PQexecPrepared = nullptr;
    decltype(&::PQfinish) PQfinish = nullptr;
    decltype(&::PQfreemem) PQfreemem = nullptr;
    decltype(&::PQftype) PQftype = nullptr;
    decltype(&::PQgetisnull) PQgetisnull = nullptr;
    decltype(&::PQgetlength) PQgetlength = nullptr;
    decltype(&::PQgetvalue) PQgetvalue = nullptr;
    decltype(&::PQnfields) PQnfields = nullptr;
    decltype(&::PQntuples) PQntuples = nullptr;
    decltype(&::PQprepare) PQprepare = nullptr;
    decltype(&::PQresultErrorMessage) PQresultErrorMessage = nullptr;
    decltype(&::PQresultStatus) PQresultStatus = nullptr;
    decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor = nullptr;
    decltype(&::PQstatus) PQstatus = nullptr;
    decltype(&::PQunescapeBytea) PQunescapeBytea = nullptr;
};

const _stLibPq* LoadLibPq(std::string& strWhy)
{
    static _stLibPq s_pq;
    static std::string s_strError;
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        const char* const pszSoname = "libpq.so.5";
        void* pHandle = dlopen(pszSoname, RTLD_NOW | RTLD_LOCAL);
        if (pHandle == nullptr) {
            s_strError = std::string("PostgreSQL needs ") + pszSoname + " (Debian's package libpq5): " + dlerror();
            return;
        }
        const struct {
            const char* pszName;
            void** ppSlot;
        } aSymbols[] = {
            {"PQclear", reinterpret_cast<void**>(&s_pq.PQclear)},
            {"PQcmdTuples", reinterpret_cast<void**>(&s_pq.PQcmdTuples)},
            {"PQconnectdbParams", reinterpret_cast<void**>(&s_pq.PQconnectdbParams)},
            {"PQerrorMessage", reinterpret_cast<void**>(&s_pq.PQerrorMessage)},
            {"PQexec", reinterpret_cast<void**>(&s_pq.PQexec)},
            {"PQexecPrepared", reinterpret_cast<void**>(&s_pq.PQexecPrepared)},
            {"PQfinish", reinterpret_cast<void**>(&s_pq.PQfinish)},
            {"PQfreemem", reinterpret_cast<void**>(&s_pq.PQfreemem)},
            {"PQftype", reinterpret_cast<void**>(&s_pq.PQftype)},
            {"PQgetisnull", reinterpret_cast<void**>(&s_pq.PQgetisnull)},
            {"PQgetlength", reinterpret_cast<void**>(&s_pq.PQgetlength)},
            {"PQgetvalue", reinterpret_cast<void**>(&s_pq.PQgetvalue)},
            {"PQnfields", reinterpret_cast<void**>(&s_pq.PQnfields)},
            {"PQntuples", reinterpret_cast<void**>(&s_pq.PQntuples)},
            {"PQprepare", reinterpret_cast<void**>(&s_pq.PQprepare)},
            {"PQresultErrorMessage", reinterpret_cast<void**>(&s_pq.PQresultErrorMessage)},
            {"PQresultStatus", reinterpret_cast<void**>(&s_pq.PQresultStatus)},
            {"PQsetNoticeProcessor", reinterpret_cast<void**>(&s_pq.PQsetNoticeProcessor)},
            {"PQstatus", reinterpret_cast<void**>(&s_pq.PQstatus)},
            {"PQunescapeBytea", reinterpret_cast<void**>(&s_pq.PQunescapeBytea)},
        };
        for (const auto& symbol : aSymbols) {
            *symbol.ppSlot = dlsym(pHandle, symbol.pszName);
            if (*symbol.ppSlot == nullptr) {
                s_strError = std::string(pszSoname) + " has no " + symbol.pszName;
                return;
            }
        }
    });
    strWhy = s_strError;
    return s_strError.empty() ? &s_pq : nullptr;
}

// A URL that carries a password: "postgresql://user:secret@host/..." or "...?password=...".
bool HasPassword(const std::string& strUrl)
{
    const size_t nStart = strUrl.find("://") + 3;
    const size_t nEnd = strUrl.find_first_of("/?", nStart);
    const std::string strAuthority = strUrl.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
    const size_t nAt = strAuthority.rfind('@');
    if (nAt != std::string::npos && strAuthority.substr(0, nAt).find(':') != std::string::npos) {
        return true;
    }
    const size_t nQuery = strUrl.find('?');
    if (nQuery == std::string::npos) {
        return false;
    }
    const std::string strQuery = "&" + strUrl.substr(nQuery + 1);
    return strQuery.find("&password=") != std::string::npos;
}

void Quiet(void*, const char*) {}

class CPgConn : public ISqlConn {
public:
    CPgConn(const _stLibPq& pq, const std::string& strUrl, const std::string& strPassword, bool bReadOnly)
        : m_pq(pq), m_strUrl(strUrl), m_strPassword(strPassword), m_bReadOnly(bReadOnly)
    {
    }
    ~CPgConn() override
    {
        if (m_pConn != nullptr) {
            m_pq.PQfinish(m_pConn);
        }
    }

    _enSqlEngine Engine() const override { return ENGINE_POSTGRESQL; }
    const std::string& Where() const override { return m_strUrl; }

    bool Connect(std::string& strWhy)
    {
        if (m_pConn != nullptr) {
            m_pq.PQfinish(m_pConn);
            m_pConn = nullptr;
        }
        m_mapStatements.clear();
        // Earlier keywords are defaults that the URL may override; the password comes last.
        std::vector<const char*> vecKeys = {"connect_timeout", "application_name"};
        std::vector<const char*> vecValues = {"10", "talvex-fleetd"};
        if (m_bReadOnly) {
            vecKeys.push_back("options");
            vecValues.push_back("-c default_transaction_read_only=on");
        }
        vecKeys.push_back("dbname");
        vecValues.push_back(m_strUrl.c_str());
        if (!m_strPassword.empty()) {
            vecKeys.push_back("password");
            vecValues.push_back(m_strPassword.c_str());
        }
        vecKeys.push_back(nullptr);
        vecValues.push_back(nullptr);
        m_pConn = m_pq.PQconnectdbParams(vecKeys.data(), vecValues.data(), 1);
        if (m_pConn == nullptr || m_pq.PQstatus(m_pConn) != CONNECTION_OK) {
            strWhy = m_strUrl + ": " + (m_pConn != nullptr ? Trimmed(m_pq.PQerrorMessage(m_pConn)) : "out of memory");
            return false;
        }
        m_pq.PQsetNoticeProcessor(m_pConn, Quiet, nullptr);
        return true;
    }

    bool Begin(bool bWrite, std::string& strWhy) override
    {
        const std::string strBegin = bWrite ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";
        if ((m_pConn == nullptr || m_pq.PQstatus(m_pConn) != CONNECTION_OK) && !Connect(strWhy)) {
            return false;
        }
        if (Exec(strBegin, {}, nullptr, strWhy)) {
            return true;
        }
        // A connection that looked fine until now was dropped by the server (a restart):
        // nothing of this transaction was sent yet, so open it again and begin once more.
        if (m_pq.PQstatus(m_pConn) == CONNECTION_OK) {
            return false;
        }
        return Connect(strWhy) && Exec(strBegin, {}, nullptr, strWhy);
    }

    bool Commit(std::string& strWhy) override { return Exec("COMMIT", {}, nullptr, strWhy); }

    void Rollback() override
    {
        if (m_pConn != nullptr && m_pq.PQstatus(m_pConn) == CONNECTION_OK) {
            m_pq.PQclear(m_pq.PQexec(m_pConn, "ROLLBACK"));
        }
    }

    bool LockSchema(std::string& strWhy) override
    {
        return Exec(std::string("SELECT pg_advisory_xact_lock(") + kSchemaLockKey + ")", {}, nullptr, strWhy);
    }

    bool Exec(const std::string& strSql, const std::vector<_stSqlParam>& vecParams, _stSqlResult* pResult,
              std::string& strWhy) override
    {
        if (m_pConn == nullptr) {
            strWhy = m_strUrl + ": not connected";
            return false;
        }
        std::vector<Oid> vecTypes;
        std::vector<const char*> vecValues;
        std::vector<int> vecLengths;
        std::vector<int> vecFormats;
        std::vector<std::string> vecInts(vecParams.size());
        for (size_t n = 0; n < vecParams.size(); ++n) {
            const _stSqlParam& param = vecParams[n];
            if (param.enType == SQL_INT) {
                vecInts[n] = std::to_string(param.nInt);
                vecTypes.push_back(kOidInt8);
                vecValues.push_back(vecInts[n].c_str());
                vecLengths.push_back(0);
                vecFormats.push_back(0);
            } else {
                vecTypes.push_back(param.enType == SQL_TEXT ? kOidText : kOidBytea);
                vecValues.push_back(param.strText.data());
                vecLengths.push_back(static_cast<int>(param.strText.size()));
                // Bytes go as they are (binary); text as text, which the server checks is
                // in its encoding.
                vecFormats.push_back(param.enType == SQL_TEXT ? 0 : 1);
            }
        }
        // A text parameter is read up to its NUL, which std::string's data() ends with.
        const std::string* pName = Prepared(strSql, vecTypes, strWhy);
        if (pName == nullptr) {
            return false;
        }
        PGresult* pRes = m_pq.PQexecPrepared(m_pConn, pName->c_str(), static_cast<int>(vecParams.size()),
                                        vecValues.data(), vecLengths.data(), vecFormats.data(), 0);
        const ExecStatusType enStatus = m_pq.PQresultStatus(pRes);
        if (enStatus != PGRES_COMMAND_OK && enStatus != PGRES_TUPLES_OK) {
            strWhy = Failure(pRes);
            m_pq.PQclear(pRes);
            return false;
        }
        if (pResult != nullptr) {
            pResult->vecRows.clear();
            const int nRows = m_pq.PQntuples(pRes);
            const int nColumns = m_pq.PQnfields(pRes);
            for (int nRow = 0; nRow < nRows; ++nRow) {
                std::vector<std::string> vecRow(nColumns);
                for (int n = 0; n < nColumns; ++n) {
                    if (m_pq.PQgetisnull(pRes, nRow, n)) {
                        continue;
                    }
                    const char* pszValue = m_pq.PQgetvalue(pRes, nRow, n);
                    if (m_pq.PQftype(pRes, n) == kOidBytea) {
                        size_t nLength = 0;
                        unsigned char* pBytes =
                            m_pq.PQunescapeBytea(reinterpret_cast<const unsigned char*>(pszValue), &nLength);
                        if (pBytes == nullptr) {
                            strWhy = m_strUrl + ": out of memory reading a result";
                            m_pq.PQclear(pRes);
                            return false;
                        }
                        vecRow[n].assign(reinterpret_cast<const char*>(pBytes), nLength);
                        m_pq.PQfreemem(pBytes);
                    } else {
                        vecRow[n].assign(pszValue, m_pq.PQgetlength(pRes, nRow, n));
                    }
                }
                pResult->vecRows.push_back(std::move(vecRow));
            }
            pResult->nChanged = std::strtoull(m_pq.PQcmdTuples(pRes), nullptr, 10);
        }
        m_pq.PQclear(pRes);
        return true;
    }

private:
    const std::string* Prepared(const std::string& strSql, const std::vector<Oid>& vecTypes, std::string& strWhy)
    {
        auto it = m_mapStatements.find(strSql);
        if (it != m_mapStatements.end()) {
            return &it->second;
        }
        const std::string strName = "s" + std::to_string(m_mapStatements.size());
        PGresult* pRes = m_pq.PQprepare(m_pConn, strName.c_str(), strSql.c_str(), static_cast<int>(vecTypes.size()),
                                   vecTypes.data());
        if (m_pq.PQresultStatus(pRes) != PGRES_COMMAND_OK) {
            strWhy = Failure(pRes);
            m_pq.PQclear(pRes);
            return nullptr;
        }
        m_pq.PQclear(pRes);
        return &m_mapStatements.emplace(strSql, strName).first->second;
    }

    std::string Failure(const PGresult* pRes) const
    {
        std::string strError = Trimmed(pRes != nullptr ? m_pq.PQresultErrorMessage(pRes) : nullptr);
        if (strError.empty()) {
            strError = Trimmed(m_pq.PQerrorMessage(m_pConn));
        }
        if (strError.rfind("ERROR:  ", 0) == 0) {
            strError = strError.substr(8);
        }
        return m_strUrl + ": " + (strError.empty() ? "the server did not answer" : strError);
    }

    const _stLibPq& m_pq;
    std::string m_strUrl;
    std::string m_strPassword;
    bool m_bReadOnly;
    PGconn* m_pConn = nullptr;
    std::map<std::string, std::string> m_mapStatements;
};

}  // namespace

bool OpenPgConn(const std::string& strUrl, const std::string& strPassword, bool bReadOnly,
                std::unique_ptr<ISqlConn>& conn, std::string& strWhy)
{
    if (HasPassword(strUrl)) {
        strWhy = "refusing the database URL: it holds a password; give the password in the settings file instead";
        return false;
    }
    const _stLibPq* pPq = LoadLibPq(strWhy);
    if (pPq == nullptr) {
        return false;
    }
    std::unique_ptr<CPgConn> opened(new CPgConn(*pPq, strUrl, strPassword, bReadOnly));
    if (!opened->Connect(strWhy)) {
        return false;
    }
    conn = std::move(opened);
    return true;
}

}  // namespace talvexfleetd
