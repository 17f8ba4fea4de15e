// talvex-host: the stand-in agent process. It loads libTalvex.so into itself, feeds it the
// messages read from standard input (one JSON line each) and writes every message the module
// sends, and every upload, as one JSON line on standard output.
//
// Standard output carries nothing but those lines: the program keeps the real descriptor to
// itself and points descriptor 1 at standard error, so nothing that the module, a library or
// a child process prints can slip into the stream.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <SimpleIni.h>

#include "host/IModuleBase.h"
#include "host/orv/Log.h"
#include "hostagent/HostAgent.h"
#include "hostagent/internal/Hooks.h"

namespace {

const char* const kProgram = "talvex-host";
// The real agent keeps its temporary files here; its installation creates it.
const char* const kDroviTmpDir = "/usr/local/drovi";
const int kExitSetupError = 2;

// ---------------------------------------------------------------------------------------------
// Bytes as JSON text

bool IsValidUtf8(const std::string& strBytes)
{
    static const unsigned kMinCodePoint[5] = {0, 0, 0x80, 0x800, 0x10000};
    const unsigned char* p = reinterpret_cast<const unsigned char*>(strBytes.data());
    const size_t nSize = strBytes.size();
    size_t i = 0;
    while (i < nSize) {
        const unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t nLen;
        unsigned nCode;
        if ((c & 0xE0) == 0xC0) {
            nLen = 2;
            nCode = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            nLen = 3;
            nCode = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            nLen = 4;
            nCode = c & 0x07;
        } else {
            return false;
        }
        if (nSize - i < nLen) {
            return false;
        }
        for (size_t k = 1; k < nLen; ++k) {
            const unsigned cc = p[i + k];
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            nCode = (nCode << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if (nCode < kMinCodePoint[nLen] || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) {
            return false;
        }
        i += nLen;
    }
    return true;
}

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const std::string& strBytes)
{
    std::string strOut;
    strOut.reserve((strBytes.size() + 2) / 3 * 4);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(strBytes.data());
    size_t i = 0;
    for (; i + 3 <= strBytes.size(); i += 3) {
        const unsigned n = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        strOut += kBase64Alphabet[(n >> 18) & 63];
        strOut += kBase64Alphabet[(n >> 12) & 63];
        strOut += kBase64Alphabet[(n >> 6) & 63];
        strOut += kBase64Alphabet[n & 63];
    }
    const size_t nRest = strBytes.size() - i;
    if (nRest > 0) {
        const unsigned n = (p[i] << 16) | (nRest == 2 ? p[i + 1] << 8 : 0);
        strOut += kBase64Alphabet[(n >> 18) & 63];
        strOut += kBase64Alphabet[(n >> 12) & 63];
        strOut += nRest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
        strOut += '=';
    }
    return strOut;
}

// Standard base64 with padding; anything else (white space included) is refused.
bool Base64Decode(const std::string& strText, std::string& strOut)
{
    strOut.clear();
    if (strText.size() % 4 != 0) {
        return false;
    }
    strOut.reserve(strText.size() / 4 * 3);
    for (size_t i = 0; i < strText.size(); i += 4) {
        const bool bLast = i + 4 == strText.size();
        unsigned n = 0;
        int nPad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = strText[i + k];
            unsigned v;
            if (c == '=' && bLast && k >= 2) {
                ++nPad;
                v = 0;
            } else {
                const char* pFound = c == '\0' ? nullptr : strchr(kBase64Alphabet, c);
                if (pFound == nullptr || nPad > 0) {
                    return false;
                }
                v = static_cast<unsigned>(pFound - kBase64Alphabet);
            }
            n = (n << 6) | v;
        }
        strOut += static_cast<char>((n >> 16) & 0xFF);
        if (nPad < 2) {
            strOut += static_cast<char>((n >> 8) & 0xFF);
        }
        if (nPad < 1) {
            strOut += static_cast<char>(n & 0xFF);
        }
    }
    return true;
}

// Appends `strBytes` as a JSON string; the caller has checked that they are UTF-8.
void AppendJsonString(std::string& strOut, const std::string& strBytes)
{
    static const char kHex[] = "0123456789abcdef";
    strOut += '"';
    for (const char ch : strBytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': strOut += "\\\""; break;
        case '\\': strOut += "\\\\"; break;
        case '\b': strOut += "\\b"; break;
        case '\f': strOut += "\\f"; break;
        case '\n': strOut += "\\n"; break;
        case '\r': strOut += "\\r"; break;
        case '\t': strOut += "\\t"; break;
        default:
            if (c < 0x20) {
                strOut += "\\u00";
                strOut += kHex[c >> 4];
                strOut += kHex[c & 15];
            } else {
                strOut += ch;
            }
        }
    }
    strOut += '"';
}

// Appends `"name": "value"`, or `"name_b64": "..."` with the exact bytes when they are not
// UTF-8 and so cannot be a JSON string.
void AppendTextMember(std::string& strOut, const char* pszName, const std::string& strValue)
{
    if (strOut.size() > 1) {
        strOut += ", ";
    }
    if (IsValidUtf8(strValue)) {
        AppendJsonString(strOut, pszName);
        strOut += ": ";
        AppendJsonString(strOut, strValue);
    } else {
        AppendJsonString(strOut, std::string(pszName) + "_b64");
        strOut += ": ";
        AppendJsonString(strOut, Base64Encode(strValue));
    }
}

std::string OutgoingLine(const hostagent::_stOutMsg& msg)
{
    std::string strLine = "{";
    AppendTextMember(strLine, "type", msg.strType);
    AppendTextMember(strLine, "body", msg.strBody);
    AppendTextMember(strLine, "traceId", msg.strTraceId);
    if (msg.bHasObject) {
        AppendTextMember(strLine, "object", msg.strObject);
    }
    strLine += "}\n";
    return strLine;
}

std::string UploadLine(const hostagent::_stUpload& upload)
{
    std::string strLine = "{";
    AppendTextMember(strLine, "type", "UPLOAD");
    AppendTextMember(strLine, "name", upload.strStoredName);
    AppendTextMember(strLine, "source", upload.strSource);
    strLine += ", \"size\": " + std::to_string(upload.nSize) + "}\n";
    return strLine;
}

// ---------------------------------------------------------------------------------------------
// Stopping: signals, a closed output, end of input

volatile sig_atomic_t g_bStopRequested = 0;
// Written to by the signal handler and by a writer that finds the output closed, so that the
// reading thread wakes up from poll() at once.
int g_nWakeFds[2] = {-1, -1};

void WakeReader()
{
    if (g_nWakeFds[1] >= 0) {
        const char c = 1;
        // A full pipe already holds a wake-up; nothing more to do.
        (void)!write(g_nWakeFds[1], &c, 1);
    }
}

void OnStopSignal(int)
{
    const int nSavedErrno = errno;
    g_bStopRequested = 1;
    WakeReader();
    errno = nSavedErrno;
}

bool InstallSignalHandlers()
{
    if (pipe2(g_nWakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnStopSignal;
    // Restarted calls keep a long command undisturbed; poll() in the reading loop is never
    // restarted, and the wake-up pipe covers a signal that lands on another thread.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
        return false;
    }
    // A reader that went away shows as EPIPE on write, which ends the program cleanly.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// The output stream: each line written whole under one lock, straight to the descriptor.
class COutput {
public:
    explicit COutput(int nFd) : m_nFd(nFd) {}

    int Fd() const { return m_nFd; }

    // False once the reader has gone away; the line is then dropped.
    bool Write(const std::string& strLine)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bClosed) {
            return false;
        }
        size_t nDone = 0;
        while (nDone < strLine.size()) {
            const ssize_t n = write(m_nFd, strLine.data() + nDone, strLine.size() - nDone);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                MarkClosedLocked();
                return false;
            }
            nDone += static_cast<size_t>(n);
        }
        return true;
    }

    void MarkClosed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        MarkClosedLocked();
    }

    bool IsClosed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bClosed;
    }

private:
    void MarkClosedLocked()
    {
        m_bClosed = true;
        WakeReader();
    }

    int m_nFd;
    std::mutex m_mutex;
    bool m_bClosed = false;
};

void Report(const std::string& strText)
{
    const std::string strLine = std::string(kProgram) + ": " + strText + "\n";
    (void)!write(STDERR_FILENO, strLine.data(), strLine.size());
}

// ---------------------------------------------------------------------------------------------
// Options and settings

struct _stOptions {
    std::string strAppDir;
    std::string strSandbox = TALVEX_DEFAULT_SANDBOX;
    std::string strSettingsFile;
    std::string strLogFile;
    bool bLogFileGiven = false;
    std::string strOutboxDir;
    std::string strLibrary = TALVEX_DEFAULT_LIBRARY;
    bool bNoModule = false;
    bool bRecordPauses = false;
    bool bHelp = false;
    std::vector<std::string> vecCheckArgs;  // COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]
    bool bOneShot = false;
};

// One key of the settings file. `pField` is null for the one list-valued setting.
struct _stSettingKey {
    const char* pszKey;
    std::string hostagent::_stHostSettings::*pField;
    const char* pszMeaning;
};

const char* const kHttpSrvDomainsKey = "http_srv_domains";

const _stSettingKey kSettingKeys[] = {
    {"client_version", &hostagent::_stHostSettings::strClientVersion, "the agent's client version"},
    {"identity_ip", &hostagent::_stHostSettings::strIdentityIp, "the agent's identity IP address"},
    {"machine_uuid", &hostagent::_stHostSettings::strMachineUuid, "the machine UUID"},
    {"update_name", &hostagent::_stHostSettings::strUpdateName,
     "process name of the agent's updater; empty: none configured"},
    {"download_base_url", &hostagent::_stHostSettings::strDownloadBaseUrl,
     "base URL of the download site (sub-module packages, \"downfile\" paths)"},
    {"update_server_host", &hostagent::_stHostSettings::strUpdateServerHost,
     "host[:port] of the update server (the uninstall script)"},
    {"package_public_key", &hostagent::_stHostSettings::strPackagePublicKey,
     "PEM file of the Ed25519 public key that signs packages and the uninstall script;\n"
     "      empty: every package and script fails its check"},
    {kHttpSrvDomainsKey, nullptr, "the agent's HTTP server domains, separated by commas"},
    {"log_file", &hostagent::_stHostSettings::strLogFile, "the host's log file; empty: standard error"},
    {"outbox_dir", &hostagent::_stHostSettings::strOutboxDir, "directory that receives every upload"},
};

std::string JoinDomains(const std::list<std::string>& listDomains)
{
    std::string strOut;
    for (const std::string& strDomain : listDomains) {
        strOut += (strOut.empty() ? "" : ",") + strDomain;
    }
    return strOut;
}

std::list<std::string> SplitDomains(const std::string& strText)
{
    std::list<std::string> listOut;
    size_t nStart = 0;
    while (nStart <= strText.size()) {
        size_t nEnd = strText.find(',', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strText.size();
        }
        std::string strPiece = strText.substr(nStart, nEnd - nStart);
        const size_t nFirst = strPiece.find_first_not_of(" \t");
        if (nFirst != std::string::npos) {
            listOut.push_back(strPiece.substr(nFirst, strPiece.find_last_not_of(" \t") - nFirst + 1));
        }
        nStart = nEnd + 1;
    }
    return listOut;
}

void PrintHelp(const _stOptions& options)
{
    const hostagent::_stHostSettings defaults;
    std::string strText;
    strText += "Usage: talvex-host [OPTION...]\n"
               "       talvex-host [OPTION...] check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]\n"
               "\n"
               "Loads libTalvex.so and starts it as the agent would. Reads messages from standard\n"
               "input, one JSON object a line:\n"
               "  {\"type\": \"T_MSG_CHECK\", \"body\": {...}}     the object's compact text is the body\n"
               "  {\"type\": \"T_MSG_CHECK\", \"body\": \"TEXT\"}    TEXT exactly is the body\n"
               "  {\"type\": \"T_MSG_CHECK\", \"body_b64\": \"B64\"} any bytes, base64-encoded\n"
               "and writes every message the module sends as one line on standard output:\n"
               "  {\"type\": \"...\", \"body\": \"...\", \"traceId\": \"...\"[, \"object\": \"...\"]}\n"
               "(\"body_b64\", \"traceId_b64\", \"object_b64\" when the bytes are not UTF-8), and every\n"
               "upload as {\"type\": \"UPLOAD\", \"name\": \"...\", \"source\": \"...\", \"size\": N}.\n"
               "It stops at end of input, on SIGINT or SIGTERM, or when standard output closes.\n"
               "\n"
               "The check form sends one T_MSG_CHECK (missing fields \"1\", cmd_idx \"1\"), prints the\n"
               "answer's check_result and exits 0 when check_ret is 1, 1 when it is 0, 2 without answer.\n"
               "\n"
               "Options:\n"
               "  --app-dir DIR     application directory; the agent directory is two levels above\n"
               "                    it and may not be / or a top-level system directory\n"
               "                    (default: SANDBOX/agent/core/bin)\n"
               "  --sandbox DIR     SANDBOX, created on first use when --app-dir is not given: an\n"
               "                    agent directory with conf/check_config and the example\n"
               "                    sub-module (default: ";
    strText += TALVEX_DEFAULT_SANDBOX;
    strText += ")\n"
               "  --settings FILE   INI file with the settings below, one \"key = value\" a line\n"
               "  --log FILE        the host's log file (overrides log_file)\n"
               "  --outbox DIR      where uploads are stored (overrides outbox_dir)\n"
               "  --library FILE    the module to load (default: ";
    strText += TALVEX_DEFAULT_LIBRARY;
    strText += ")\n"
               "  --no-module       run without loading the module (for measurements)\n"
               "  --record-pauses   for tests: the module's pauses are not taken; each is logged\n"
               "                    as \"pause N ms (recorded, not taken)\"\n"
               "  --help            this text\n"
               "\n"
               "Settings (key = default):\n";
    for (const _stSettingKey& key : kSettingKeys) {
        std::string strDefault;
        if (key.pField == nullptr) {
            strDefault = JoinDomains(defaults.listHttpSrvDomains);
        } else if (key.pField == &hostagent::_stHostSettings::strOutboxDir) {
            strDefault = options.strSandbox + "/outbox";
        } else {
            strDefault = defaults.*key.pField;
        }
        strText += std::string("  ") + key.pszKey + " = " + strDefault + "\n      " + key.pszMeaning + "\n";
    }
    fputs(strText.c_str(), stdout);
}

bool ParseArgs(int argc, char** argv, _stOptions& options)
{
    int i = 1;
    for (; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "check") {
            break;
        }
        if (strArg == "--no-module") {
            options.bNoModule = true;
            continue;
        }
        if (strArg == "--record-pauses") {
            options.bRecordPauses = true;
            continue;
        }
        if (strArg == "--help" || strArg == "-h") {
            options.bHelp = true;
            continue;
        }
        // Flags with a value: "--flag VALUE" or "--flag=VALUE".
        const size_t nEquals = strArg.find('=');
        const std::string strFlag = strArg.substr(0, nEquals);
        std::string* pValue = nullptr;
        if (strFlag == "--app-dir") {
            pValue = &options.strAppDir;
        } else if (strFlag == "--sandbox") {
            pValue = &options.strSandbox;
        } else if (strFlag == "--settings") {
            pValue = &options.strSettingsFile;
        } else if (strFlag == "--log") {
            pValue = &options.strLogFile;
            options.bLogFileGiven = true;
        } else if (strFlag == "--outbox") {
            pValue = &options.strOutboxDir;
        } else if (strFlag == "--library") {
            pValue = &options.strLibrary;
        } else {
            Report("unknown argument \"" + strArg + "\" (see --help)");
            return false;
        }
        if (nEquals != std::string::npos) {
            *pValue = strArg.substr(nEquals + 1);
        } else if (i + 1 < argc) {
            *pValue = argv[++i];
        } else {
            Report(strFlag + " needs a value");
            return false;
        }
        if (pValue->empty()) {
            Report(strFlag + " needs a non-empty value");
            return false;
        }
    }
    if (i < argc) {
        options.bOneShot = true;
        options.vecCheckArgs.assign(argv + i + 1, argv + argc);
        if (options.vecCheckArgs.empty() || options.vecCheckArgs.size() > 4) {
            Report("usage: talvex-host [OPTION...] check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]");
            return false;
        }
    }
    return true;
}

// Applies the settings file over the defaults; unknown keys and sections are refused so that
// a misspelt key cannot silently leave a default in place.
bool LoadSettingsFile(const std::string& strPath, hostagent::_stHostSettings& settings)
{
    CSimpleIniA ini(false, false, false);
    const SI_Error nRc = ini.LoadFile(strPath.c_str());
    if (nRc < 0) {
        Report("cannot read settings " + strPath + ": " +
               (nRc == SI_FILE ? std::string(strerror(errno)) : std::string("not an INI file")));
        return false;
    }
    CSimpleIniA::TNamesDepend listSections;
    ini.GetAllSections(listSections);
    for (const CSimpleIniA::Entry& section : listSections) {
        if (section.pItem[0] != '\0') {
            Report("settings " + strPath + ": sections are not used, found [" + section.pItem + "]");
            return false;
        }
    }
    CSimpleIniA::TNamesDepend listKeys;
    ini.GetAllKeys("", listKeys);
    for (const CSimpleIniA::Entry& key : listKeys) {
        const char* pszValue = ini.GetValue("", key.pItem, "");
        const _stSettingKey* pKnown = nullptr;
        for (const _stSettingKey& known : kSettingKeys) {
            if (strcasecmp(known.pszKey, key.pItem) == 0) {
                pKnown = &known;
            }
        }
        if (pKnown == nullptr) {
            Report("settings " + strPath + ": unknown key \"" + key.pItem + "\" (see --help)");
            return false;
        }
        if (pKnown->pField == nullptr) {
            settings.listHttpSrvDomains = SplitDomains(pszValue);
        } else {
            settings.*pKnown->pField = pszValue;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Directories

bool IsDirectory(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirs(const std::string& strPath, mode_t nMode)
{
    for (size_t nPos = 1; nPos <= strPath.size(); ++nPos) {
        if (nPos == strPath.size() || strPath[nPos] == '/') {
            const std::string strPart = strPath.substr(0, nPos);
            if (mkdir(strPart.c_str(), nMode) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    return IsDirectory(strPath);
}

bool WriteWholeFile(const std::string& strPath, const std::string& strBytes, mode_t nMode)
{
    const int nFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, nMode);
    if (nFd < 0) {
        return false;
    }
    bool bOk = write(nFd, strBytes.data(), strBytes.size()) == static_cast<ssize_t>(strBytes.size());
    bOk = fchmod(nFd, nMode) == 0 && bOk;
    return close(nFd) == 0 && bOk;
}

std::string ParentDir(const std::string& strPath)
{
    const size_t nSlash = strPath.find_last_of('/');
    return nSlash == std::string::npos || nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

// Module commands remove and rewrite directories below the agent directory, so it must not be
// the root or one of the system's own top-level directories.
bool IsForbiddenAgentDir(const std::string& strAgentDir)
{
    static const char* const kSystemDirs[] = {"/",      "/bin",  "/boot", "/dev",        "/etc",   "/home",
                                              "/lib",   "/lib32", "/lib64", "/libx32", "/lost+found", "/media",
                                              "/mnt",   "/opt",  "/proc", "/root",       "/run",   "/sbin",
                                              "/snap",  "/srv",  "/sys",  "/tmp",        "/usr",   "/var"};
    for (const char* pszDir : kSystemDirs) {
        if (strAgentDir == pszDir) {
            return true;
        }
    }
    return false;
}

// Resolves the application directory (links included, so that a link cannot hide where the
// agent directory really is) and checks its agent directory.
bool ResolveAppDir(const std::string& strGiven, std::string& strResolved)
{
    char szReal[PATH_MAX];
    if (realpath(strGiven.c_str(), szReal) == nullptr) {
        Report("application directory " + strGiven + ": " + strerror(errno));
        return false;
    }
    if (!IsDirectory(szReal)) {
        Report("application directory " + strGiven + ": not a directory");
        return false;
    }
    const std::string strAgentDir = ParentDir(ParentDir(szReal));
    if (IsForbiddenAgentDir(strAgentDir)) {
        Report("refusing application directory " + strGiven + ": its agent directory would be " + strAgentDir);
        return false;
    }
    strResolved = szReal;
    return true;
}

const char kExampleConfig[] =
    "[runclient]\n"
    "startmodname = example\n"
    "startmodargs =\n"
    "stopapplist =\n"
    "stopargs =\n"
    "version = 1.0.0\n"
    "protect = 0\n"
    "modtype = ret\n";

const char kExampleProgram[] =
    "#!/bin/sh\n"
    "# The sandbox's example sub-module: runs to completion and prints its arguments.\n"
    "echo \"example sub-module: $*\"\n";

// The stack-trace tool "dump" runs from the application directory.
const char* const kStackToolPath = "/usr/bin/eu-stack";

// Links the system's stack-trace tool into a new sandbox's application directory; a machine
// without it still gets its sandbox ("dump" then answers that the tool is missing).
bool LinkStackTool(const std::string& strAppDir)
{
    struct stat st;
    if (stat(kStackToolPath, &st) != 0) {
        Report(std::string(kStackToolPath) + " is missing (Debian package elfutils); \"dump\" will not trace");
        return true;
    }
    const std::string strLink = strAppDir + "/eu-stack";
    return symlink(kStackToolPath, strLink.c_str()) == 0 || errno == EEXIST;
}

// Creates the sandbox's agent directory on first use. check_config is written last, so a
// sandbox whose creation was cut short is completed on the next start.
bool PrepareSandbox(const std::string& strSandbox, std::string& strAppDir)
{
    const std::string strAgentDir = strSandbox + "/agent";
    strAppDir = strAgentDir + "/core/bin";
    const std::string strCheckConfig = strAppDir + "/conf/check_config";
    struct stat st;
    if (stat(strCheckConfig.c_str(), &st) == 0) {
        return true;
    }
    const std::string strExampleDir = strAgentDir + "/example";
    const bool bOk = MakeDirs(strAppDir + "/conf", 0755) && MakeDirs(strExampleDir, 0755) &&
                     WriteWholeFile(strExampleDir + "/drovi_config.ini", kExampleConfig, 0644) &&
                     WriteWholeFile(strExampleDir + "/example", kExampleProgram, 0755) &&
                     LinkStackTool(strAppDir) &&
                     WriteWholeFile(strCheckConfig, "max_task_num = 10\n", 0644);
    if (!bOk) {
        Report("cannot create the sandbox in " + strSandbox + ": " + strerror(errno));
    }
    return bOk;
}

// When the module ends the process, no line stops half-way and none follows.
void FinishOutputOnTerminate(COutput& output)
{
    hostagent::SetTerminateHandler([&output]() { output.MarkClosed(); });
}

void EnsureDroviTmpDir()
{
    if (IsDirectory(kDroviTmpDir)) {
        return;
    }
    if (!MakeDirs(ParentDir(kDroviTmpDir), 0755) || mkdir(kDroviTmpDir, 0700) != 0 ||
        chmod(kDroviTmpDir, 0700) != 0) {
        // Only the commands that write there need it; the rest still work.
        Report(std::string("cannot create ") + kDroviTmpDir + ": " + strerror(errno));
    }
}

// ---------------------------------------------------------------------------------------------
// The module

class CModuleLoader {
public:
    bool Load(const std::string& strPath)
    {
        m_pLibrary = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_pLibrary == nullptr) {
            Report(std::string("cannot load the module: ") + dlerror());
            return false;
        }
        auto pfnGetModuleBase = reinterpret_cast<PFN_GetModuleBase>(dlsym(m_pLibrary, "GetModuleBase"));
        m_pfnRemoveModule = reinterpret_cast<PFN_RemoveModule>(dlsym(m_pLibrary, "RemoveModule"));
        if (pfnGetModuleBase == nullptr || m_pfnRemoveModule == nullptr) {
            Report(strPath + " does not export GetModuleBase and RemoveModule");
            Unload();
            return false;
        }
        m_pModule = pfnGetModuleBase();
        if (m_pModule == nullptr) {
            Report("GetModuleBase returned no module");
            Unload();
            return false;
        }
        if (m_pModule->StartWork() == 0) {
            // A partly started module keeps what did start; StopWork releases it later.
            Report("StartWork returned 0; the module is only partly started (see the log)");
        }
        return true;
    }

    void Unload()
    {
        if (m_pModule != nullptr) {
            m_pModule->StopWork();
            m_pfnRemoveModule();
            m_pModule = nullptr;
        }
        if (m_pLibrary != nullptr) {
            dlclose(m_pLibrary);
            m_pLibrary = nullptr;
        }
    }

private:
    void* m_pLibrary = nullptr;
    IModuleBase* m_pModule = nullptr;
    PFN_RemoveModule m_pfnRemoveModule = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Input

// An object body is parsed and written again, and writing recurses once per level; this is
// far deeper than any real message and deep enough to try the module's own limit with. Deeper
// bodies can still be sent as a string or as body_b64.
const size_t kMaxLineDepth = 10000;

// The deepest nesting of arrays and objects in the line, strings passed over; works on any
// text, JSON or not, without recursing.
size_t NestingDepth(const std::string& strLine)
{
    size_t nDepth = 0;
    size_t nMax = 0;
    bool bInString = false;
    for (size_t i = 0; i < strLine.size(); ++i) {
        const char c = strLine[i];
        if (bInString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                bInString = false;
            }
        } else if (c == '"') {
            bInString = true;
        } else if (c == '[' || c == '{') {
            nMax = std::max(nMax, ++nDepth);
        } else if ((c == ']' || c == '}') && nDepth > 0) {
            --nDepth;
        }
    }
    return nMax;
}

// Takes one input line apart; false with the reason when it is not a message.
bool ParseInputLine(const std::string& strLine, std::string& strType, std::string& strBody, std::string& strWhy)
{
    // JSON text holds no raw NUL; the parser would take one for the end of the line.
    if (strLine.find('\0') != std::string::npos) {
        strWhy = "NUL byte in the line (send such bodies as body_b64)";
        return false;
    }
    if (NestingDepth(strLine) > kMaxLineDepth) {
        strWhy = "nested deeper than " + std::to_string(kMaxLineDepth) +
                 " levels (send such bodies as a string or as body_b64)";
        return false;
    }
    // The iterative parser keeps the nesting off the call stack.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(strLine.data(), strLine.size());
    if (doc.HasParseError()) {
        strWhy = std::string("not JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()) + " at offset " +
                 std::to_string(doc.GetErrorOffset());
        return false;
    }
    if (!doc.IsObject()) {
        strWhy = "not a JSON object";
        return false;
    }
    auto itType = doc.FindMember("type");
    if (itType == doc.MemberEnd() || !itType->value.IsString()) {
        strWhy = "no string \"type\"";
        return false;
    }
    auto itBody = doc.FindMember("body");
    auto itBody64 = doc.FindMember("body_b64");
    const bool bHasBody = itBody != doc.MemberEnd();
    const bool bHasBody64 = itBody64 != doc.MemberEnd();
    if (bHasBody == bHasBody64) {
        strWhy = "exactly one of \"body\" and \"body_b64\" is needed";
        return false;
    }
    strType.assign(itType->value.GetString(), itType->value.GetStringLength());
    if (bHasBody64) {
        if (!itBody64->value.IsString() ||
            !Base64Decode(std::string(itBody64->value.GetString(), itBody64->value.GetStringLength()), strBody)) {
            strWhy = "\"body_b64\" is not a base64 string";
            return false;
        }
    } else if (itBody->value.IsString()) {
        strBody.assign(itBody->value.GetString(), itBody->value.GetStringLength());
    } else {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        itBody->value.Accept(writer);
        strBody.assign(buffer.GetString(), buffer.GetSize());
    }
    return true;
}

void HandleLine(const std::string& strRawLine, unsigned long nLineNo)
{
    std::string strLine = strRawLine;
    if (!strLine.empty() && strLine.back() == '\r') {
        strLine.pop_back();
    }
    if (strLine.find_first_not_of(" \t") == std::string::npos) {
        return;
    }
    std::string strType;
    std::string strBody;
    std::string strWhy;
    if (!ParseInputLine(strLine, strType, strBody, strWhy)) {
        Report("line " + std::to_string(nLineNo) + ": " + strWhy + "; skipped");
        return;
    }
    if (!hostagent::DeliverMessage(strType, strBody)) {
        Report("line " + std::to_string(nLineNo) + ": no handler for \"" + strType + "\"; skipped");
    }
}

// Reads and delivers messages until end of input, a stop signal or a closed output. Each
// message is handled to the end on this thread before the next line is looked at.
void RunStream(int nInFd, COutput& output)
{
    std::string strBuffer;
    size_t nScanned = 0;  // bytes of strBuffer known to hold no line break
    unsigned long nLineNo = 0;
    bool bEof = nInFd < 0;
    std::vector<char> vecChunk(65536);
    while (!g_bStopRequested && !output.IsClosed()) {
        const size_t nBreak = strBuffer.find('\n', nScanned);
        if (nBreak != std::string::npos) {
            const std::string strLine = strBuffer.substr(0, nBreak);
            strBuffer.erase(0, nBreak + 1);
            nScanned = 0;
            HandleLine(strLine, ++nLineNo);
            continue;
        }
        nScanned = strBuffer.size();
        if (bEof) {
            if (!strBuffer.empty()) {
                HandleLine(strBuffer, ++nLineNo);
            }
            break;
        }
        // The output is watched too (no events asked: an error or hang-up is always reported),
        // so that a reader going away ends the program even while no message is written.
        struct pollfd fds[3] = {{nInFd, POLLIN, 0}, {g_nWakeFds[0], POLLIN, 0}, {output.Fd(), 0, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Report(std::string("poll: ") + strerror(errno));
            break;
        }
        if (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            output.MarkClosed();
            break;
        }
        if (fds[1].revents & POLLIN) {
            char szDrain[64];
            while (read(g_nWakeFds[0], szDrain, sizeof(szDrain)) > 0) {
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            const ssize_t n = read(nInFd, vecChunk.data(), vecChunk.size());
            if (n > 0) {
                strBuffer.append(vecChunk.data(), static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                bEof = true;
            }
        }
    }
}

// What the one-shot form learned from the module's messages.
struct _stOneShot {
    std::string strCommand;
    bool bAnswered = false;
    int nCheckRet = 0;
};

// True when `msg` is the answer to the one-shot request; fills its result text.
bool IsOneShotAnswer(const hostagent::_stOutMsg& msg, const _stOneShot& oneShot, std::string& strResult,
                     int& nCheckRet)
{
    if (msg.strType != "T_MSG_CHECK_RSP") {
        return false;
    }
    rapidjson::Document doc;
    doc.Parse(msg.strBody.data(), msg.strBody.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return false;
    }
    auto itIdx = doc.FindMember("cmd_idx");
    auto itCheck = doc.FindMember("check");
    auto itRet = doc.FindMember("check_ret");
    auto itResult = doc.FindMember("check_result");
    if (itIdx == doc.MemberEnd() || !itIdx->value.IsString() || std::string(itIdx->value.GetString()) != "1" ||
        itCheck == doc.MemberEnd() || !itCheck->value.IsString() ||
        std::string(itCheck->value.GetString(), itCheck->value.GetStringLength()) != oneShot.strCommand ||
        itRet == doc.MemberEnd() || !itRet->value.IsInt() || itResult == doc.MemberEnd() ||
        !itResult->value.IsString()) {
        return false;
    }
    strResult.assign(itResult->value.GetString(), itResult->value.GetStringLength());
    nCheckRet = itRet->value.GetInt();
    return true;
}

std::string OneShotBody(const std::vector<std::string>& vecArgs)
{
    static const char* const kFields[] = {"check", "view_type", "view_object", "view_param"};
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (size_t i = 0; i < 4; ++i) {
        const std::string strValue = i < vecArgs.size() ? vecArgs[i] : "1";
        writer.Key(kFields[i]);
        writer.String(strValue.data(), static_cast<rapidjson::SizeType>(strValue.size()));
        if (i == 0) {
            writer.Key("cmd_idx");
            writer.String("1");
        }
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Lets an end-to-end test see the pauses a command asks for without waiting them out.
void RecordPausesInLog()
{
    hostagent::hooks::SetSleepHook([](unsigned int nMs) {
        orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_INFO, "talvex-host", __LINE__,
                                             "pause %u ms (recorded, not taken)", nMs);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    _stOptions options;
    if (!ParseArgs(argc, argv, options)) {
        return kExitSetupError;
    }
    if (options.bHelp) {
        PrintHelp(options);
        return 0;
    }

    hostagent::_stHostSettings& settings = hostagent::Settings();
    settings.strOutboxDir = options.strSandbox + "/outbox";
    if (!options.strSettingsFile.empty() && !LoadSettingsFile(options.strSettingsFile, settings)) {
        return kExitSetupError;
    }
    if (options.bLogFileGiven) {
        settings.strLogFile = options.strLogFile;
    }
    if (!options.strOutboxDir.empty()) {
        settings.strOutboxDir = options.strOutboxDir;
    }

    std::string strAppDir = options.strAppDir;
    if (strAppDir.empty() && !PrepareSandbox(options.strSandbox, strAppDir)) {
        return kExitSetupError;
    }
    if (!ResolveAppDir(strAppDir, settings.strAppDir)) {
        return kExitSetupError;
    }
    // Uploads may be any file of the machine; only the agent's user may read the copies.
    if (!MakeDirs(settings.strOutboxDir, 0700)) {
        Report("cannot create the outbox " + settings.strOutboxDir + ": " + strerror(errno));
        return kExitSetupError;
    }
    EnsureDroviTmpDir();

    // Keep the real standard input and output to this program; what others write to
    // descriptor 1 goes to standard error and nothing else reads descriptor 0.
    const int nInFd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int nOutFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int nNullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nOutFd < 0 || nNullFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0 || dup2(nNullFd, STDIN_FILENO) < 0) {
        Report(std::string("cannot set up standard input and output: ") + strerror(errno));
        return kExitSetupError;
    }
    close(nNullFd);
    if (!InstallSignalHandlers()) {
        Report(std::string("cannot install the signal handlers: ") + strerror(errno));
        return kExitSetupError;
    }

    hostagent::ReopenLog();
    hostagent::CreateHostSingletons();
    if (options.bRecordPauses) {
        RecordPausesInLog();
    }

    COutput output(nOutFd);
    std::mutex oneShotMutex;
    _stOneShot oneShot;
    if (options.bOneShot) {
        oneShot.strCommand = options.vecCheckArgs[0];
        hostagent::SetOutgoingSink([&](const hostagent::_stOutMsg& msg) {
            std::string strResult;
            int nCheckRet = 0;
            std::lock_guard<std::mutex> lock(oneShotMutex);
            if (!oneShot.bAnswered && IsOneShotAnswer(msg, oneShot, strResult, nCheckRet)) {
                oneShot.bAnswered = true;
                oneShot.nCheckRet = nCheckRet;
                if (strResult.empty() || strResult.back() != '\n') {
                    strResult += '\n';
                }
                output.Write(strResult);
                return;
            }
            const std::string strLine = OutgoingLine(msg);
            (void)!write(STDERR_FILENO, strLine.data(), strLine.size());
        });
        hostagent::SetUploadSink([](const hostagent::_stUpload& upload) {
            const std::string strLine = UploadLine(upload);
            (void)!write(STDERR_FILENO, strLine.data(), strLine.size());
        });
    } else {
        hostagent::SetOutgoingSink([&output](const hostagent::_stOutMsg& msg) { output.Write(OutgoingLine(msg)); });
        hostagent::SetUploadSink([&output](const hostagent::_stUpload& upload) { output.Write(UploadLine(upload)); });
    }

    FinishOutputOnTerminate(output);

    CModuleLoader loader;
    int nExit = 0;
    if (options.bNoModule || loader.Load(options.strLibrary)) {
        if (options.bOneShot) {
            if (!hostagent::DeliverMessage("T_MSG_CHECK", OneShotBody(options.vecCheckArgs))) {
                Report("no handler for \"T_MSG_CHECK\"");
            }
        } else {
            RunStream(nInFd, output);
        }
        loader.Unload();
    } else {
        nExit = kExitSetupError;
    }

    hostagent::SetOutgoingSink(nullptr);
    hostagent::SetUploadSink(nullptr);
    hostagent::SetTerminateHandler(nullptr);
    hostagent::DestroyHostSingletons();

    if (options.bOneShot && nExit == 0) {
        std::lock_guard<std::mutex> lock(oneShotMutex);
        nExit = !oneShot.bAnswered ? 2 : (oneShot.nCheckRet == 1 ? 0 : 1);
    }
    return nExit;
}
