// talvex-ctl's side of fleet trust against a real Mosquitto on 127.0.0.1: its keys, the
// machines it pins, the answers it prints and the ones it only counts, and the check of
// received uploads. The machines here are the test's own clients, signing with keys made for
// them, so that every kind of forged, replayed or misdirected answer can be sent on purpose.
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/SignedPresence.h"
#include "hostagent/testsupport/FleetUtil.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using fleetutil::CBroker;
using fleetutil::CChild;
using fleetutil::CCollector;
using fleetutil::CountText;
using testutil::ExitedWith;
using testutil::Lines;
using fleetutil::RunCtl;
using talvexhost::CEd25519Key;
using testutil::CTempDir;

// Goes both into the topic that Publish builds and into the signed envelope that Answer fills. The
// output checks expect the same text again as "type" in the printed lines.
const char kRsp[] = "T_MSG_CHECK_RSP";

// A new key pair in DIR/NAME.key and DIR/NAME.pub, loaded with its private half.
CEd25519Key MakeKey(const CTempDir& tmp, const std::string& strName)
{
    // The checks here are EXPECT because ASSERT needs a function that returns void; when one
    // fails, the key is returned anyway and the later steps of the test fail with it. The two
    // files stay in the temporary directory, so tests can also pass them to talvex-ctl by path, as
    // with op.key and op.pub.
    CEd25519Key key;
    std::string strWhy;
    EXPECT_TRUE(talvexhost::GenerateKeyPair(tmp.Sub(strName + ".key"), tmp.Sub(strName + ".pub"), strWhy)) << strWhy;
    EXPECT_TRUE(key.LoadPrivate(tmp.Sub(strName + ".key"), strWhy)) << strWhy;
    return key;
}

// A presence as a host publishes it on talvex/ID/status, signed by `key` for `strId`.
std::string SignedPresence(const CEd25519Key& key, const std::string& strId, const std::string& strState)
{
    talvexhost::_stPresenceRecord rec;
    rec.strMachine = strId;
    rec.nTs = 1798453522123;
    rec.strState = strState;
    rec.nSinceMs = rec.nTs;
    rec.strVersion = "1.0.0";
    return talvexhost::PresencePayload(rec, key);
}

// An answer envelope as a host publishes it, to the command `re`.
std::string Answer(const CEd25519Key& key, const std::string& strMachine, const std::string& strType,
                   const talvexhost::_stCommandEnvelope& re, const std::string& strBody)
{
    const std::string strJson = fleetutil::SignedAnswer(key, strMachine, strType, re, strBody);
    EXPECT_FALSE(strJson.empty());
    return strJson;
}

std::string RspBody(const std::string& strCmdIdx, const std::string& strResult)
{
    // Joined without escaping, so both arguments must be free of quotes and backslashes.
    // RspBody("x", "GENUINE-1") ends in "check_result":"GENUINE-1"}, and the tests later search
    // the output for that marker.
    return "{\"cmd_idx\":\"" + strCmdIdx + "\",\"check\":\"exist\",\"check_ret\":1,\"check_result\":\"" + strResult +
           "\"}";
}

// The machines whose answers talvex-ctl printed as JSON lines to `strPath`, each checked to have
// been printed once.
std::set<std::string> MachinesPrintedOnce(const std::string& strPath)
{
    std::set<std::string> setMachines;
    for (const std::string& strLine : Lines(testutil::ReadFile(strPath))) {
        rapidjson::Document doc;
        doc.Parse(strLine.c_str());
        const bool bAnswer = doc.IsObject() && doc.HasMember("machine") && doc["machine"].IsString();
        EXPECT_TRUE(bAnswer) << strLine;
        EXPECT_TRUE(!bAnswer || setMachines.insert(doc["machine"].GetString()).second) << "twice: " << strLine;
    }
    return setMachines;
}

class FleetCtlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // talvex-ctl's defaults (the operator key, ctl.ini, TALVEX_MQTT) are the user's: none here.
        setenv("HOME", m_tmp.Sub("home").c_str(), 1);
        unsetenv("TALVEX_MQTT");
        m_pBroker.reset(new CBroker(m_tmp.Path()));
        ASSERT_TRUE(m_pBroker->Start()) << testutil::ReadFile(m_pBroker->LogPath());
        m_op = MakeKey(m_tmp, "op");
        m_web1 = MakeKey(m_tmp, "web1");
        m_web2 = MakeKey(m_tmp, "web2");
        m_web3 = MakeKey(m_tmp, "web3");
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("known"), "# pinned by hand\nweb-1 " + m_web1.PublicBase64() +
                                                              "\nweb-2 " + m_web2.PublicBase64() + "\nweb-3 " +
                                                              m_web3.PublicBase64() + "\n"));
        ASSERT_TRUE(m_fleet.Start(m_pBroker->Port(), "test-fleet", {"talvex/+/in/+"}));
    }

    // talvex-ctl check, signed by "op", started in the background.
    bool StartCheck(CChild& ctl, const std::string& strTo, const std::string& strWait, const std::string& strName)
    {
        // Returns once the process is started, so the test can read the command and answer it
        // while talvex-ctl is still waiting. Output goes to NAME.out and NAME.err, so two runs in
        // one test need different names. No --operator is given, yet Command expects "op" as the
        // operator, the name of the key file without its ending.
        return ctl.Start({testutil::BuildDir() + "/talvex-ctl", "--mqtt", m_pBroker->Url(), "--key",
                          m_tmp.Sub("op.key"), "--known-machines", m_tmp.Sub("known"), "--to", strTo, "--wait",
                          strWait, "check", "exist", "/etc/hosts"},
                         m_tmp.Sub(strName + ".out"), m_tmp.Sub(strName + ".err"));
    }

    // The `nIndex`th command the fleet received, checked to be signed by "op" for `strTo`.
    talvexhost::_stCommandEnvelope Command(size_t nIndex, const std::string& strTo)
    {
        // nIndex counts from zero over the whole test and not per run: after one earlier run with
        // a single command, the first command of the next run is number 1. The envelope comes back
        // unfilled if nothing arrived within 10 s, and the test goes on with the failure recorded.
        talvexhost::_stCommandEnvelope env;
        EXPECT_TRUE(m_fleet.WaitCount(nIndex + 1, 10000));
        const std::vector<fleetutil::_stReceived> vecIn = m_fleet.Received();
        // WaitCount failing is not fatal here, so without this return the index below would run
        // past the end of the vector.
        if (vecIn.size() <= nIndex) {
            return env;
        }
        std::string strWhy;
        EXPECT_EQ("talvex/" + strTo + "/in/T_MSG_CHECK", vecIn[nIndex].strTopic);
        EXPECT_TRUE(talvexhost::ParseCommand(vecIn[nIndex].strPayload, env, strWhy)) << strWhy;
        // Checks the signature with the operator's own key, so the nonce a test goes on to answer
        // is known to come from a command that "op" signed.
        EXPECT_TRUE(talvexhost::VerifyCommand(m_op, env));
        EXPECT_EQ("op", env.strOp);
        EXPECT_EQ(strTo, env.strTo);
        EXPECT_EQ("T_MSG_CHECK", env.strType);
        // Both times are in milliseconds, so the command's clock may be up to 10 s off in either
        // direction. A value in seconds would miss by far and fail here.
        EXPECT_LT(std::abs(talvexhost::UnixMillis() - env.nTs), 10000);
        return env;
    }

    void Publish(const std::string& strMachine, const std::string& strType, const std::string& strPayload)
    {
        // The machine in the topic is independent of the one inside strPayload, which lets a test
        // send web-2's answer on web-1's topic. A failed ASSERT leaves this helper but not the
        // test that called it.
        ASSERT_TRUE(m_fleet.Publish("talvex/" + strMachine + "/out/" + strType, strPayload));
    }

    // Members are destroyed in reverse order of declaration, so the keys and m_fleet go before the
    // broker, and the directory with the broker's files goes last. Moving m_tmp down would pull
    // the directory away from under a running broker.
    CTempDir m_tmp;
    std::unique_ptr<CBroker> m_pBroker;
    CCollector m_fleet;
    CEd25519Key m_op;
    CEd25519Key m_web1;
    CEd25519Key m_web2;
    CEd25519Key m_web3;
};

TEST_F(FleetCtlTest, OnlyAnswersPinnedMachinesSignedForThisRunArePrintedAndTheRestAreCounted)
{
    // An earlier run, whose genuine answer is replayed below.
    CChild earlier;
    ASSERT_TRUE(StartCheck(earlier, "web-1", "10", "earlier"));
    const talvexhost::_stCommandEnvelope first = Command(0, "web-1");
    const std::string strOld = Answer(m_web1, "web-1", kRsp, first, RspBody("old", "EARLIER"));
    Publish("web-1", kRsp, strOld);
    ASSERT_TRUE(ExitedWith(earlier.Wait(30000), 0)) << testutil::ReadFile(m_tmp.Sub("earlier.err"));
    EXPECT_EQ(1u, Lines(testutil::ReadFile(m_tmp.Sub("earlier.out"))).size());

    // web-3 comes back with another key, its presence signed by it.
    const CEd25519Key web3New = MakeKey(m_tmp, "web3new");
    const CEd25519Key ghost = MakeKey(m_tmp, "ghost");
    ASSERT_TRUE(m_fleet.Publish("talvex/web-3/status", SignedPresence(web3New, "web-3", "offline"), true));
    ASSERT_TRUE(m_fleet.Publish("talvex/web-1/status", SignedPresence(m_web1, "web-1", "offline"), true));
    // A presence for web-2 signed by another key, retained by anyone on the broker, is shown,
    // and silences nothing.
    const CEd25519Key bogus = MakeKey(m_tmp, "bogus");
    ASSERT_TRUE(m_fleet.Publish("talvex/web-2/status", SignedPresence(bogus, "web-2", "offline"), true));
    ASSERT_TRUE(m_fleet.WaitPublished(10000));

    CChild ctl;
    ASSERT_TRUE(StartCheck(ctl, "all", "3", "all"));
    const talvexhost::_stCommandEnvelope cmd = Command(1, "all");
    const std::string strIdx = [&] {
        rapidjson::Document doc;
        doc.Parse(cmd.strBody.c_str());
        return doc.IsObject() && doc.HasMember("cmd_idx") ? std::string(doc["cmd_idx"].GetString()) : std::string();
    }();
    ASSERT_FALSE(strIdx.empty()) << cmd.strBody;
    const std::string strForged = RspBody(strIdx, "FORGED");
    std::string strOneByte = Answer(m_web1, "web-1", kRsp, cmd, strForged);
    talvexhost::_stCommandEnvelope neverSent = cmd;
    neverSent.strNonce = talvexhost::NewNonce();
    // What another operator who saw the command may sign under its nonce: the host runs that
    // and answers it with this nonce, yet the answer names the other command.
    talvexhost::_stCommandEnvelope otherUnderItsNonce = cmd;
    otherUnderItsNonce.strOp = "viewer";
    otherUnderItsNonce.strBody = RspBody(strIdx, "OTHER");
    strOneByte.replace(strOneByte.find("FORGED"), 1, "G");
    const struct {
        const char* pszMachine;  // whose topic it is published on
        std::string strPayload;
    } kNotPrinted[] = {
        {"web-1", strForged},                                                     // no envelope
        {"web-1", Answer(m_web2, "web-1", kRsp, cmd, strForged)},        // another machine's key
        {"web-1", Answer(m_web2, "web-2", kRsp, cmd, strForged)},        // another machine's answer
        {"web-1", strOneByte},                                                    // the body changed
        {"web-1", strOld},                                                        // replayed from a run before
        {"web-1", Answer(m_web1, "web-1", kRsp, neverSent, strForged)},           // a "re" never sent
        {"web-1", Answer(m_web1, "web-1", kRsp, otherUnderItsNonce, strForged)},  // its nonce, another command
        {"web-3", Answer(web3New, "web-3", kRsp, cmd, strForged)},       // the changed key
        {"ghost", Answer(ghost, "ghost", kRsp, cmd, strForged)},         // not pinned
    };
    for (const auto& row : kNotPrinted) {
        Publish(row.pszMachine, kRsp, row.strPayload);
    }
    const std::string strGenuine2 = Answer(m_web2, "web-2", kRsp, cmd, RspBody(strIdx, "GENUINE-2"));
    Publish("web-2", kRsp, strGenuine2);
    // The same answer in other JSON (its signature is over the fields, not the bytes): one look.
    Publish("web-2", kRsp, "{ " + strGenuine2.substr(1));
    Publish("web-1", kRsp, Answer(m_web1, "web-1", kRsp, cmd, RspBody(strIdx, "GENUINE-1")));

    ASSERT_TRUE(ExitedWith(ctl.Wait(30000), 0)) << testutil::ReadFile(m_tmp.Sub("all.err"));
    const std::string strOut = testutil::ReadFile(m_tmp.Sub("all.out"));
    const std::string strErr = testutil::ReadFile(m_tmp.Sub("all.err"));
    const std::vector<std::string> vecLines = Lines(strOut);
    ASSERT_EQ(2u, vecLines.size()) << strOut;
    // The answer's fields are members of its line, for jq to read without decoding a string.
    EXPECT_EQ("{\"machine\": \"web-2\", \"type\": \"T_MSG_CHECK_RSP\", \"cmd_idx\": \"" + strIdx +
                  "\", \"check\": \"exist\", \"check_ret\": 1, \"check_result\": \"GENUINE-2\"}",
              vecLines[0]);
    EXPECT_NE(std::string::npos, vecLines[1].find("GENUINE-1"));
    EXPECT_EQ(std::string::npos, strOut.find("FORGED"));
    EXPECT_EQ(std::string::npos, strOut.find("EARLIER"));
    EXPECT_NE(std::string::npos, strErr.find("2 machines answered")) << strErr;
    // Genuine answers to other requests (the earlier run's, a "re" never sent, another command
    // under its nonce) are told apart from what failed verification.
    EXPECT_NE(std::string::npos, strErr.find("; 3 answers were to other requests")) << strErr;
    EXPECT_NE(std::string::npos,
              strErr.find("6 messages failed verification: 1 from ghost, 4 from web-1, 1 from web-3"))
        << strErr;
    EXPECT_EQ(1, CountText(m_tmp.Sub("all.err"), "THE KEY OF MACHINE web-3 HAS CHANGED")) << strErr;
    EXPECT_EQ(1, CountText(m_tmp.Sub("all.err"), "THE KEY OF MACHINE web-2 HAS CHANGED")) << strErr;
    EXPECT_NE(std::string::npos, strErr.find(web3New.Fingerprint())) << strErr;
    EXPECT_EQ(std::string::npos, strErr.find("MACHINE web-1")) << strErr;
}

TEST_F(FleetCtlTest, EachMachineHasANonceOfItsOwnAndARefusalIsPrintedAsSuch)
{
    CChild ctl;
    ASSERT_TRUE(StartCheck(ctl, "web-1,web-2", "20", "two"));
    const talvexhost::_stCommandEnvelope to1 = Command(0, "web-1");
    const talvexhost::_stCommandEnvelope to2 = Command(1, "web-2");
    EXPECT_NE(to1.strNonce, to2.strNonce);
    // web-1 answering the command that went to web-2 is not an answer to web-1's.
    Publish("web-1", kRsp, Answer(m_web1, "web-1", kRsp, to2, RspBody("x", "FORGED")));
    Publish("web-2", "T_MSG_CHECK_REFUSED",
            Answer(m_web2, "web-2", "T_MSG_CHECK_REFUSED", to2,
                   "{\"cmd_idx\":\"x\",\"check\":\"exist\",\"reason\":\"not allowed for op\"}"));
    Publish("web-1", kRsp, Answer(m_web1, "web-1", kRsp, to1, RspBody("x", "GENUINE-1")));

    // Both answered, so it ends at once; the refusal makes the run a failure.
    ASSERT_TRUE(ExitedWith(ctl.Wait(15000), 1)) << testutil::ReadFile(m_tmp.Sub("two.err"));
    const std::string strOut = testutil::ReadFile(m_tmp.Sub("two.out"));
    const std::string strErr = testutil::ReadFile(m_tmp.Sub("two.err"));
    const std::vector<std::string> vecLines = Lines(strOut);
    ASSERT_EQ(2u, vecLines.size()) << strOut;
    EXPECT_EQ("{\"machine\": \"web-2\", \"type\": \"T_MSG_CHECK_REFUSED\", \"cmd_idx\": \"x\", \"check\": \"exist\", "
              "\"reason\": \"not allowed for op\"}",
              vecLines[0]);
    EXPECT_NE(std::string::npos, vecLines[1].find("GENUINE-1"));
    EXPECT_NE(std::string::npos, strErr.find("2 of 2 machines answered")) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("refused by web-2")) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("1 message failed verification: 1 from web-1")) << strErr;
}

TEST_F(FleetCtlTest, WithoutAKeyTheBareBodyGoesOutAndSaysSo)
{
    std::string strOut;
    std::string strErr;
    // web-1 is none of the broker's, so it is waited for only on request.
    const int nStatus = RunCtl(m_tmp, {"--mqtt", m_pBroker->Url(), "--to", "web-1", "--wait-offline", "--wait", "0.5",
                                       "check", "exist", "/etc/hosts"},
                               strOut, strErr);
    EXPECT_TRUE(ExitedWith(nStatus, 1)) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("(lab mode)")) << strErr;
    ASSERT_TRUE(m_fleet.WaitCount(1, 10000));
    const std::string strBody = m_fleet.Received()[0].strPayload;
    talvexhost::_stCommandEnvelope env;
    std::string strWhy;
    EXPECT_FALSE(talvexhost::ParseCommand(strBody, env, strWhy)) << strBody;
    EXPECT_EQ(0u, strBody.find("{\"check\":\"exist\"")) << strBody;

    // A key that cannot sign, or a name no envelope can carry, stops it before anything is sent.
    for (const std::vector<std::string>& vecArgs :
         {std::vector<std::string>{"--key", m_tmp.Sub("op.pub")},
          std::vector<std::string>{"--key", m_tmp.Sub("op.key"), "--operator", "a/b"},
          std::vector<std::string>{"--key", m_tmp.Sub("missing.key")}}) {
        std::vector<std::string> vecRun = vecArgs;
        vecRun.insert(vecRun.end(), {"--mqtt", m_pBroker->Url(), "--known-machines", m_tmp.Sub("known"), "check",
                                     "exist"});
        EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, vecRun, strOut, strErr), 2)) << vecArgs[1] << ": " << strErr;
    }
    EXPECT_EQ(1u, m_fleet.Received().size());
}

// A TCP socket on 127.0.0.1 at a port of its own: listening, the kernel accepts connections
// that nothing ever answers; not listening, connects to it are refused.
class CSilentPort {
public:
    // The address is zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname
    // then writes the real port back into addr. Keeping the socket bound without listening holds
    // the port, so no other program can start listening there while the test expects its
    // connections to be refused.
    explicit CSilentPort(bool bListen) : m_nFd(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof(addr);
        EXPECT_EQ(0, bind(m_nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        // The kernel completes TCP connects for a listening socket by itself, up to the backlog,
        // and accept is never called. A client thus gets a connection but no reply to its first
        // MQTT packet, which is the case that needs a timeout.
        EXPECT_TRUE(!bListen || listen(m_nFd, 8) == 0);
        EXPECT_EQ(0, getsockname(m_nFd, reinterpret_cast<sockaddr*>(&addr), &nLen));
        m_nPort = ntohs(addr.sin_port);
    }
    ~CSilentPort() { close(m_nFd); }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(m_nPort); }

private:
    // Owned by the object and closed in the destructor, so the port behaves as described just as
    // long as the object lives.
    int m_nFd;
    int m_nPort = 0;
};

// What an operator gets wrong, or a broker or a machine that is not there: each row its
// message and exit status, at once unless the row must wait (the connect timeout, a silent
// machine's --wait), and nothing sent unless the row sends. "sig-1" is a real host that takes
// signed commands only; "ghost-9" is nowhere.
TEST_F(FleetCtlTest, BadInputAndUnreachableThingsAreNamedWithTheirReasonAndAtOnce)
{
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("operators.ini"), "[op]\nkey = op.pub\nallow = inspect\n"));
    fleetutil::CFleetHost host(m_tmp.Path(), "sig-1", m_pBroker->Url(), "operators = " + m_tmp.Sub("operators.ini") + "\n");
    ASSERT_TRUE(host.Start()) << testutil::ReadFile(host.ErrPath());
    const std::string strPinned = testutil::ShellOutput(testutil::BuildDir() + "/talvex-host --print-machine-key --settings '" +
                                                        host.SettingsPath() + "' --sandbox '" + host.SandboxPath() + "'");
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("known-sig"), "sig-1 " + strPinned));
    MakeKey(m_tmp, "stranger");
    const CSilentPort refusing(false);
    const CSilentPort silent(true);
    const std::string strTls = "mqtts://127.0.0.1:" + std::to_string(m_pBroker->Port());
    const std::string strUrl = m_pBroker->Url();
    const std::vector<std::string> vecCheck = {"--wait", "60", "--to", "web-1", "check", "exist", "/etc/hosts"};
    const std::vector<std::string> vecTrust = {"--wait", "60", "--known-machines", m_tmp.Sub("known"), "trust", "web-9"};
    const std::vector<std::string> vecSig = {"--known-machines", m_tmp.Sub("known-sig"), "--wait", "0.5", "--to", "sig-1"};
    auto with = [](std::vector<std::string> vecArgs, const std::vector<std::string>& vecMore) {
        vecArgs.insert(vecArgs.end(), vecMore.begin(), vecMore.end());
        return vecArgs;
    };
    const std::vector<std::string> vecMachines = {"machines"};
    const struct {
        std::string strUrl;  // --mqtt; empty: none
        std::vector<std::string> vecArgs;
        int nExit;
        std::string strError;
        bool bWaits;  // for the connect timeout or --wait
    } kCases[] = {
        {refusing.Url(), vecCheck, 2, "cannot reach the broker at " + refusing.Url() + ": Connection refused", false},
        {"mqtt://nosuch.invalid", vecCheck, 2,
         "cannot reach the broker at mqtt://nosuch.invalid: the name nosuch.invalid does not resolve", false},
        {strTls, vecCheck, 2, "cannot reach the broker at " + strTls + ": the TLS handshake failed", false},
        {silent.Url(), vecCheck, 2, "cannot reach the broker at " + silent.Url() + ": no answer within 0.3 s", true},
        {silent.Url(), vecTrust, 2, "trust: cannot reach the broker at " + silent.Url() + ": no answer within 0.3 s", true},
        {"", vecCheck, 2, "check needs the broker: --mqtt URL", false},
        // No key, to a host that takes signed commands only: said before and after the wait.
        {strUrl, with(vecSig, {"check", "exist", "/etc/hosts"}), 1,
         "no answer from sig-1 (sig-1 requires signed commands, their presence says, and this check went unsigned",
         true},
        // A key the host does not know: it keeps silent, and the summary says why that may be.
        {strUrl, with(vecSig, {"--key", m_tmp.Sub("stranger.key"), "check", "exist", "/etc/hosts"}), 1,
         "no answer from sig-1 (a host does not answer a command signed by an operator it does not know)", true},
        {strUrl, {"--to", "ghost-9,sig-1", "--known-machines", m_tmp.Sub("known-sig"), "--key", m_tmp.Sub("op.key"),
                  "--dry-run", "--format", "text", "check", "exist"},
         0, "ghost-9: not sent: not in the fleet (no presence) and not pinned", false},
        {strUrl, {"--to", "ghost-9", "check", "exist"}, 1,
         "ghost-9: not in the fleet (no presence) and not pinned; not sent", false},
        {strUrl, {"check", "exist", "/etc/hosts", "--to", "web.1"}, 2, "--to \"web.1\": \".\" cannot stand", false},
        {strUrl, {"check", "exist", "--bogus"}, 2, "check: unknown option \"--bogus\"", false},
        {strUrl, {"check", "exist", "1", "1", "1", "1"}, 2, "check takes at most 4 arguments", false},
        {strUrl, {"check", "nosuchcmd"}, 2, "check: unknown command \"nosuchcmd\"", false},
        {strUrl, {"--expires", "0", "check", "exist"}, 2, "--expires needs a whole number of s, m, h, d or w", false},
        {strUrl, {"--expires", "366d", "check", "exist"}, 2, "at most 365 days, not \"366d\"", false},
        {strUrl, {"check", "exist", "--expires", "7x"}, 2, "--expires needs a whole number", false},
        {strUrl, {"--expires", "1.5d", "check", "exist"}, 2, "--expires needs a whole number", false},
        {strUrl, with(vecSig, {"--unsigned", "--expires", "1h", "check", "exist"}), 2,
         "--expires needs a signed command", false},
        {strUrl, {"--wait", "1", "frobnicate"}, 2, "unknown command \"frobnicate\"", false},
        {"", vecMachines, 2, "machines needs the broker: --mqtt URL", false},
    };
    for (const auto& row : kCases) {
        std::vector<std::string> vecRun = {"--connect-timeout", "0.3"};
        if (!row.strUrl.empty()) {
            vecRun.insert(vecRun.end(), {"--mqtt", row.strUrl});
        }
        vecRun.insert(vecRun.end(), row.vecArgs.begin(), row.vecArgs.end());
        std::string strOut;
        std::string strErr;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, vecRun, strOut, strErr), row.nExit)) << row.strError << ": " << strErr;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(row.bWaits ? 3000 : 1000)) << row.strError;
        EXPECT_NE(std::string::npos, strErr.find(row.strError)) << strErr;
        EXPECT_EQ(std::string::npos, strErr.find("retrying")) << strErr;
    }
    // The unsigned one is said to go unsigned before it waits.
    std::string strOut;
    std::string strErr;
    EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, with({"--mqtt", strUrl}, with(vecSig, {"check", "exist"})), strOut, strErr), 1));
    EXPECT_EQ(0u, strErr.find("talvex-ctl: sending unsigned: no operator key")) << strErr;
    // Only the rows that had a machine to send to sent anything: twice to sig-1 (unsigned and
    // with the stranger's key), and once more above.
    std::set<std::string> setTopics;
    for (const fleetutil::_stReceived& received : m_fleet.Received()) {
        setTopics.insert(received.strTopic);
    }
    EXPECT_EQ(std::set<std::string>{"talvex/sig-1/in/T_MSG_CHECK"}, setTopics);

    // A reader that goes away (| true) is no failure: quiet, and 0.
    const std::string strCtl = testutil::BuildDir() + "/talvex-ctl --mqtt " + strUrl + " --key '" + m_tmp.Sub("op.key") +
                               "' --known-machines '" + m_tmp.Sub("known-sig") + "' --to sig-1 check exist /etc/hosts";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("0\n", testutil::ShellOutput("bash -c \"" + strCtl + " 2>'" + m_tmp.Sub("pipe.err") +
                                           "' | (exec 0<&-; sleep 0.2); echo \\${PIPESTATUS[0]}\""));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ("", testutil::ReadFile(m_tmp.Sub("pipe.err")));
}

// Needs no broker, so it is a plain TEST. A second keygen in the same directory must fail and
// leave both files byte for byte as they were, since a replaced private key could not be brought
// back.
TEST(CtlKeygenTest, WritesAPairOpensslReadsAndNeverOverwritesIt)
{
    CTempDir tmp;
    const std::string strDir = tmp.Sub("home/.config/talvex");  // none of them there yet
    std::string strOut;
    std::string strErr;
    ASSERT_TRUE(ExitedWith(RunCtl(tmp, {"keygen", strDir}, strOut, strErr), 0)) << strErr;
    struct stat st;
    ASSERT_EQ(0, stat((strDir + "/operator.key").c_str(), &st));
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
    // that st_mode also holds. The test thus asks for exactly 0600 on the private key and, further
    // down, 0700 on its directory.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(strDir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    const std::string strPub = testutil::ReadFile(strDir + "/operator.pub");
    // openssl derives the public key from the private file and prints it as PEM. Being equal to
    // operator.pub shows that the two files belong together and that the format matches openssl's
    // to the last byte.
    EXPECT_EQ(strPub, testutil::ShellOutput("openssl pkey -in '" + strDir + "/operator.key' -pubout"));
    const std::string strKey = testutil::ReadFile(strDir + "/operator.key");
    EXPECT_TRUE(ExitedWith(RunCtl(tmp, {"keygen", strDir}, strOut, strErr), 1));
    EXPECT_NE(std::string::npos, strErr.find("File exists")) << strErr;
    EXPECT_EQ(strKey, testutil::ReadFile(strDir + "/operator.key"));
    EXPECT_EQ(strPub, testutil::ReadFile(strDir + "/operator.pub"));
}

// What talvex-ctl trusts is held to what the host holds its trusted files to: pins that others
// could change, an operator key others could read, and keys anyone can sign for are refused
// before anything is read from them or sent.
TEST(CtlTrustedFilesTest, PinsOthersCouldChangeReadableKeysAndWeakKeysAreRefused)
{
    CTempDir tmp;
    const CEd25519Key web1 = MakeKey(tmp, "web1");
    MakeKey(tmp, "op");
    const std::string strZero = talvexhost::Base64Encode(std::string(32, '\0'));
    ASSERT_TRUE(testutil::WriteFile(tmp.Sub("zero.pub"), strZero + "\n"));
    ASSERT_EQ(0, testutil::Shell("mkdir -p '" + tmp.Sub("recv") + "' '" + tmp.Sub("pins") + "'"));
    const std::string strKnown = tmp.Sub("pins/known");
    const std::string strGood = "web-1 " + web1.PublicBase64() + "\n";
    const struct {
        const char* pszWhat;
        std::string strKnownText;
        const char* pszKnownMode;
        const char* pszDirMode;
        const char* pszKeyMode;
        std::vector<std::string> vecArgs;
        const char* pszError;  // empty: it runs
    } rows[] = {
        {"sound", strGood, "0644", "0700", "0600", {"verify-upload", tmp.Sub("recv")}, ""},
        {"the file mode 0666", strGood, "0666", "0700", "0600", {"verify-upload", tmp.Sub("recv")},
         "writable by group or others (mode 0666)"},
        {"its directory mode 0777", strGood, "0644", "0777", "0600", {"verify-upload", tmp.Sub("recv")},
         "pins is writable by group or others (mode 0777)"},
        {"an all-zero pinned key", "web-1 " + strZero + "\n", "0644", "0700", "0600",
         {"verify-upload", tmp.Sub("recv")}, "small order"},
        {"trust from an all-zero key file", strGood, "0644", "0700", "0600",
         {"trust", "web-9", "--key-file", tmp.Sub("zero.pub")}, "small order"},
        {"an operator key others can read", strGood, "0644", "0700", "0644",
         {"--key", tmp.Sub("op.key"), "--mqtt", "mqtt://127.0.0.1:1", "--to", "web-1", "check", "exist", "/etc/hosts"},
         "readable by group or others"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pszWhat);
        ASSERT_TRUE(testutil::WriteFile(strKnown, row.strKnownText));
        ASSERT_EQ(0, testutil::Shell(std::string("chmod ") + row.pszKnownMode + " '" + strKnown + "' && chmod " +
                                     row.pszDirMode + " '" + tmp.Sub("pins") + "' && chmod " + row.pszKeyMode + " '" +
                                     tmp.Sub("op.key") + "'"));
        std::vector<std::string> vecArgs = {"--known-machines", strKnown};
        vecArgs.insert(vecArgs.end(), row.vecArgs.begin(), row.vecArgs.end());
        std::string strOut;
        std::string strErr;
        const int nStatus = RunCtl(tmp, vecArgs, strOut, strErr);
        if (*row.pszError == '\0') {
            EXPECT_TRUE(ExitedWith(nStatus, 0)) << strErr;
        } else {
            EXPECT_FALSE(ExitedWith(nStatus, 0));
            EXPECT_NE(std::string::npos, strErr.find(row.pszError)) << strErr;
        }
        EXPECT_EQ(row.strKnownText, testutil::ReadFile(strKnown)) << "nothing is pinned from a refused key";
    }
}

// Builds up one pin file over several runs: first from key files, then from a key the broker
// retains, then by replacing a pin. The later checks depend on what the earlier steps left in the
// file, so the steps cannot be reordered freely.
TEST_F(FleetCtlTest, TrustPinsFromAFileOrFromTheRetainedKeyOnceConfirmed)
{
    // The directory pins does not exist yet; the first trust that succeeds has to create it.
    const std::string strKnown = m_tmp.Sub("pins/known_machines");
    const CEd25519Key web9 = MakeKey(m_tmp, "web9");
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("web9.b64"), web9.PublicBase64() + "\n"));
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("junk.pub"), "not a key\n"));
    // Runs trust on strKnown with strStdin as the reply to its question. The wait of 2 s is a
    // default that the call for web-8 shortens to 0.3, since that call expects no key to come.
    auto Trust = [&](const std::vector<std::string>& vecArgs, const std::string& strStdin, std::string& strOut,
                     std::string& strErr, const char* pszWait = "2") {
        std::vector<std::string> vecRun{"--mqtt", m_pBroker->Url(), "--known-machines", strKnown, "--wait", pszWait,
                                        "trust"};
        vecRun.insert(vecRun.end(), vecArgs.begin(), vecArgs.end());
        return RunCtl(m_tmp, vecRun, strOut, strErr, strStdin);
    };
    std::string strOut;
    std::string strErr;
    // Status 1 is for a key file that is missing or holds no key, 2 for a machine name that cannot
    // be used. In a+b it is the +, which MQTT reserves as a wildcard in topic filters.
    const struct {
        std::vector<std::string> vecArgs;
        int nExit;
    } kFromFile[] = {
        {{"web-1", "--key-file", m_tmp.Sub("web1.pub")}, 0},  // PEM
        {{"web-9", "--key-file", m_tmp.Sub("web9.b64")}, 0},  // as --print-machine-key prints it
        {{"web-5", "--key-file", m_tmp.Sub("junk.pub")}, 1},
        {{"web-5", "--key-file", m_tmp.Sub("missing.pub")}, 1},
        {{"a+b", "--key-file", m_tmp.Sub("web1.pub")}, 2},
    };
    for (const auto& tc : kFromFile) {
        EXPECT_TRUE(ExitedWith(Trust(tc.vecArgs, "", strOut, strErr), tc.nExit)) << tc.vecArgs[0] << ": " << strErr;
    }
    // Compares the whole file, so it also shows that the three failed rows wrote nothing and that
    // pins are appended in the order they were made.
    EXPECT_EQ("web-1 " + m_web1.PublicBase64() + "\nweb-9 " + web9.PublicBase64() + "\n", testutil::ReadFile(strKnown));

    // From the broker: the fingerprint shown is the SHA-256 of the raw key, as openssl makes it.
    const CEd25519Key web7 = MakeKey(m_tmp, "web7");
    // The DER form of an Ed25519 public key is 44 bytes, a 12-byte header and then the raw key, so
    // tail -c 32 leaves the key alone. sha256sum prints 64 hex digits and a file name, and cut
    // keeps the digits with a newline, hence the "\n" in the comparison.
    const std::string strFingerprint = testutil::ShellOutput("openssl pkey -pubin -in '" + m_tmp.Sub("web7.pub") +
                                                             "' -outform DER | tail -c 32 | sha256sum | cut -c1-64");
    ASSERT_EQ(web7.Fingerprint() + "\n", strFingerprint);
    ASSERT_EQ(0, testutil::Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(m_pBroker->Port()) +
                                 " -q 1 -r -t talvex/web-7/key -m " + web7.PublicBase64()));
    // Declining gives status 1 and leaves the file without web-7, but the fingerprint must have
    // been shown by then, as it is what the operator decides on.
    EXPECT_TRUE(ExitedWith(Trust({"web-7"}, "no\n", strOut, strErr), 1)) << strErr;
    EXPECT_NE(std::string::npos, strErr.find(web7.Fingerprint())) << strErr;
    EXPECT_EQ(0, CountText(strKnown, "web-7"));
    EXPECT_TRUE(ExitedWith(Trust({"web-7"}, "yes\n", strOut, strErr), 0)) << strErr;
    EXPECT_EQ(1, CountText(strKnown, "web-7 " + web7.PublicBase64()));
    EXPECT_TRUE(ExitedWith(Trust({"web-8"}, "yes\n", strOut, strErr, "0.3"), 1)) << "nothing retained";

    // A new key for web-1 with --yes replaces the old one in place, and says so.
    ASSERT_EQ(0, testutil::Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(m_pBroker->Port()) +
                                 " -q 1 -r -t talvex/web-1/key -m " + web7.PublicBase64()));
    // --yes stands in for the reply, so stdin has nothing to read. web7's key is by now pinned for
    // web-7 as well; the same key under two names is accepted.
    EXPECT_TRUE(ExitedWith(Trust({"web-1", "--yes"}, "", strOut, strErr), 0)) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("replacing the key pinned for web-1 (SHA-256 " + m_web1.Fingerprint()))
        << strErr;
    // The new line for web-1 is still the first, directly followed by web-9. Removing the old pin
    // and appending the new one would put web-1 at the end and fail here.
    EXPECT_EQ(0u, testutil::ReadFile(strKnown).find("web-1 " + web7.PublicBase64() + "\nweb-9 "));

    // A known machines file that is not one stops every subcommand that reads it.
    ASSERT_TRUE(testutil::WriteFile(strKnown, "web-1\n"));
    EXPECT_TRUE(ExitedWith(Trust({"web-1", "--key-file", m_tmp.Sub("web1.pub")}, "", strOut, strErr), 2));
    // The line "web-1" has a name but no key. The message has to give the file and the line
    // number, here 1, so that a bad line can be found in a long file.
    EXPECT_NE(std::string::npos, strErr.find(strKnown + ":1: ")) << strErr;
}

TEST(CtlVerifyUploadTest, EachFileIsCheckedAgainstItsRecordAndThePinnedKeys)
{
    CTempDir tmp;
    const CEd25519Key web1 = MakeKey(tmp, "web1");
    const CEd25519Key web2 = MakeKey(tmp, "web2");
    const CEd25519Key ghost = MakeKey(tmp, "ghost");
    ASSERT_TRUE(testutil::WriteFile(tmp.Sub("known"), "web-1 " + web1.PublicBase64() + "\nweb-2 " +
                                                          web2.PublicBase64() + "\n"));
    const std::string strDir = tmp.Sub("recv");
    ASSERT_EQ(0, testutil::Shell("mkdir -p '" + strDir + "/web-1' '" + strDir + "/web-2'"));
    // Stores `strContent` as DIR/NAME with the record `key` makes for `strMachine`.
    auto Store = [&](const std::string& strName, const std::string& strContent, const CEd25519Key& key,
                     const std::string& strMachine) {
        const std::string strPath = strDir + "/" + strName;
        ASSERT_TRUE(testutil::WriteFile(strPath, strContent));
        std::string strJson;
        std::string strWhy;
        ASSERT_TRUE(talvexhost::SignUploadFile(key, strMachine, strName.substr(strName.rfind('/') + 1), strPath,
                                               strJson, strWhy))
            << strWhy;
        ASSERT_TRUE(testutil::WriteFile(strPath + ".sig", strJson));
    };
    Store("web-1/good.txt", "good", web1, "web-1");
    Store("web-2/also-good.bin", std::string("\0\xff\x01", 3), web2, "web-2");
    Store("web-1/report.sig", "an upload whose own name ends in .sig", web1, "web-1");
    Store("web-1/changed.txt", "original", web1, "web-1");
    ASSERT_TRUE(testutil::WriteFile(strDir + "/web-1/changed.txt", "0riginal"));
    Store("web-1/grown.txt", "short", web1, "web-1");
    ASSERT_TRUE(testutil::WriteFile(strDir + "/web-1/grown.txt", "short and longer"));
    Store("web-1/orig.txt", "moved", web1, "web-1");
    ASSERT_EQ(0, testutil::Shell("cd '" + strDir + "/web-1' && mv orig.txt renamed.txt && mv orig.txt.sig renamed.txt.sig"));
    Store("web-1/other-key.txt", "signed by web-2 as web-1", web2, "web-1");
    Store("web-1/ghost.txt", "from a machine not pinned", ghost, "ghost");
    ASSERT_TRUE(testutil::WriteFile(strDir + "/web-1/nosig.txt", "no record"));
    ASSERT_TRUE(testutil::WriteFile(strDir + "/web-1/garbage.txt", "x"));
    ASSERT_TRUE(testutil::WriteFile(strDir + "/web-1/garbage.txt.sig", "{\"machine\": "));
    ASSERT_TRUE(testutil::WriteFile(strDir + "/web-1/orphan.txt.sig", "{}"));
    Store("web-1/from-web-2.txt", "web-2's, in web-1's directory", web2, "web-2");
    ASSERT_TRUE(testutil::WriteFile(strDir + "/web-1/fifo.txt", "its record is a FIFO"));
    ASSERT_EQ(0, mkfifo((strDir + "/web-1/fifo.txt.sig").c_str(), 0600));

    std::string strOut;
    std::string strErr;
    EXPECT_TRUE(ExitedWith(RunCtl(tmp, {"--known-machines", tmp.Sub("known"), "verify-upload", strDir}, strOut, strErr),
                           1))
        << strErr;
    const std::string d = strDir + "/web-1/";
    const std::vector<std::string> vecExpected = {
        "ok " + d + "good.txt (from web-1)",
        "ok " + d + "report.sig (from web-1)",
        "FAILED " + d + "changed.txt: its content is not what web-1 signed (SHA-256 differs)",
        "FAILED " + d + "grown.txt: 16 bytes, but its record says 5",
        "FAILED " + d + "renamed.txt: its record is for another file, orig.txt",
        "FAILED " + d + "other-key.txt: its record is not signed by the key pinned for web-1",
        "FAILED " + d + "ghost.txt: machine ghost is not pinned",
        "FAILED " + d + "nosig.txt: no nosig.txt.sig beside it",
        "FAILED " + d + "garbage.txt: its record is not one: ",
        "FAILED " + d + "orphan.txt.sig: a record without its file",
        "FAILED " + d + "from-web-2.txt: its record is web-2's, but it lies in the directory of web-1",
        "FAILED " + d + "fifo.txt: its record fifo.txt.sig is not a regular file that can be read",
        "ok " + strDir + "/web-2/also-good.bin (from web-2)",
    };
    const std::vector<std::string> vecLines = Lines(strOut);
    EXPECT_EQ(vecExpected.size(), vecLines.size()) << strOut;
    for (const std::string& strExpected : vecExpected) {
        EXPECT_EQ(1, std::count_if(vecLines.begin(), vecLines.end(),
                                   [&](const std::string& s) { return s.compare(0, strExpected.size(), strExpected) == 0; }))
            << strExpected << "\n" << strOut;
    }
    EXPECT_NE(std::string::npos, strErr.find("3 of 13 files verified")) << strErr;
    // Only sound files: success.
    EXPECT_TRUE(ExitedWith(
        RunCtl(tmp, {"--known-machines", tmp.Sub("known"), "verify-upload", strDir + "/web-2"}, strOut, strErr), 0))
        << strErr;
}

// Debian's nginx as the receiver of uploads, started here on 127.0.0.1: WebDAV PUT below
// Root() over https, with a server certificate for 127.0.0.1 and a client certificate it
// demands, both from the CA "ca" of fleetutil::MakeCertificates in `strPki`.
class CWebDavReceiver {
public:
    // Writes the configuration, starts nginx as a child and returns once it answers, or false if a
    // step fails or 10 s pass. `strPki` must already hold the certificates, because nginx reads
    // them as it starts.
    bool Start(const CTempDir& tmp, const std::string& strPki)
    {
        m_nPort = testutil::FreePort();
        m_strDir = tmp.Sub("nginx");
        if (testutil::Shell("mkdir -p '" + m_strDir + "/www' '" + m_strDir + "/body'") != 0) {
            return false;
        }
        const std::string d = m_strDir;
        // With daemon and master_process off, nginx stays the single process that m_child started.
        // The temporary paths are set since their defaults lie in system directories an ordinary
        // user may not write to. create_full_put_path makes the directory of each machine on its
        // first upload, and a client_max_body_size of 0 lifts the size limit.
        const std::string strConfig =
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
            "/error.log;\nevents {}\nhttp {\n  access_log " + d + "/access.log;\n  client_body_temp_path " + d +
            "/body;\n  proxy_temp_path " + d + "/body;\n  fastcgi_temp_path " + d + "/body;\n  uwsgi_temp_path " + d +
            "/body;\n  scgi_temp_path " + d + "/body;\n  server {\n    listen 127.0.0.1:" + std::to_string(m_nPort) +
            " ssl;\n    ssl_certificate " + strPki + "/good.crt;\n    ssl_certificate_key " + strPki +
            "/good.key;\n    ssl_client_certificate " + strPki + "/ca.crt;\n    ssl_verify_client on;\n    root " + d +
            "/www;\n    location /up/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }\n  }\n}\n";
        if (!testutil::WriteFile(d + "/nginx.conf", strConfig) ||
            !m_child.Start({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.out",
                           d + "/nginx.err")) {
            return false;
        }
        // Up once it takes a connection; curl without a client certificate is refused with 400.
        return testutil::WaitUntil(
            [&] {
                // curl prints 000 for as long as it cannot connect, so the loop goes on. Getting
                // 400 means that the TLS handshake succeeded with ca.crt and that nginx missed the
                // client certificate, so both sides of the TLS setup are in force.
                return testutil::ShellOutput("curl -s -o /dev/null -w '%{http_code}' --cacert '" + strPki +
                                             "/ca.crt' https://127.0.0.1:" + std::to_string(m_nPort) + "/up/") ==
                       "400";
            },
            10000);
    }

    std::string Url() const { return "https://127.0.0.1:" + std::to_string(m_nPort) + "/up"; }
    // nginx adds the request path to its root, so a PUT to Url() + "/up-ok/NAME" ends up as
    // up-ok/NAME below this directory.
    std::string Root() const { return m_strDir + "/www/up"; }
    std::string ErrorLog() const { return m_strDir + "/error.log"; }

private:
    int m_nPort = 0;
    std::string m_strDir;
    CChild m_child;
};

// Four hosts upload the same file with different TLS settings, and just the first can succeed. Its
// upload is then followed through to verify-upload, once as received and once with a byte changed.
TEST_F(FleetCtlTest, UploadsReachNginxOverVerifiedTlsWithRecordsVerifyUploadAccepts)
{
    const std::string strPki = m_tmp.Sub("pki");
    ASSERT_EQ(0, mkdir(strPki.c_str(), 0700));
    ASSERT_TRUE(fleetutil::MakeCertificates(strPki));
    CWebDavReceiver receiver;
    ASSERT_TRUE(receiver.Start(m_tmp, strPki)) << testutil::ReadFile(receiver.ErrorLog());
    // Every fragment ends in a newline, so the cases below can join them in any combination into
    // the text of a settings file.
    const std::string strTls = "upload_url = " + receiver.Url() + "\n";
    const std::string strCa = "upload_ca_file = " + strPki + "/ca.crt\n";
    const std::string strClient =
        "upload_cert_file = " + strPki + "/client.crt\nupload_key_file = " + strPki + "/client.key\n";
    // The first case has both sides in order. Without a client certificate the handshake works and
    // the server replies 400, a final answer. With the wrong CA, or with no upload_ca_file and the
    // system's CAs instead, the host cannot verify the server and keeps trying.
    const struct {
        const char* pszId;
        std::string strSettings;
        const char* pszOutcome;  // null: the file arrives
    } kCases[] = {
        {"up-ok", strTls + strCa + strClient, nullptr},
        {"up-no-client-cert", strTls + strCa, "the server answered 400; moved to"},
        {"up-wrong-ca", strTls + "upload_ca_file = " + strPki + "/wrongca.crt\n" + strClient, "; trying again"},
        {"up-system-ca", strTls + strClient, "; trying again"},
    };
    std::vector<std::unique_ptr<fleetutil::CFleetHost>> vecHosts;
    // All hosts are started and given their command before the first wait, so their attempts
    // overlap and the waits below do not add up. The command goes out unsigned, which the lab
    // settings permit.
    for (const auto& tc : kCases) {
        vecHosts.emplace_back(new fleetutil::CFleetHost(m_tmp.Path(), tc.pszId, m_pBroker->Url(),
                                                        std::string(fleetutil::kLabSettings) + tc.strSettings));
        ASSERT_TRUE(vecHosts.back()->Start()) << testutil::ReadFile(vecHosts.back()->ErrPath());
        ASSERT_TRUE(m_fleet.Publish(std::string("talvex/") + tc.pszId + "/in/T_MSG_CHECK",
                                    fleetutil::CheckBody("getfile", "get", "/etc/hosts")));
    }
    for (size_t i = 0; i < vecHosts.size(); ++i) {
        const std::string strOutbox = vecHosts[i]->SandboxPath() + "/outbox";
        if (kCases[i].pszOutcome == nullptr) {
            EXPECT_TRUE(fleetutil::WaitForText(vecHosts[i]->ErrPath(), ": sent", 30000))
                << testutil::ReadFile(vecHosts[i]->ErrPath());
        } else {
            EXPECT_TRUE(fleetutil::WaitForText(vecHosts[i]->ErrPath(), kCases[i].pszOutcome, 30000))
                << kCases[i].pszId << ": " << testutil::ReadFile(vecHosts[i]->ErrPath());
            // A TLS failure leaves it queued; the server's 400 sets it aside for good.
            const bool bSetAside = std::string(kCases[i].pszOutcome).find("moved to") != std::string::npos;
            // The quote opened before the path is closed by either branch: ls '.../outbox/failed'
            // for a refused upload, ls '.../outbox' for one still queued. One entry is expected in
            // either place.
            EXPECT_EQ(1u, Lines(testutil::ShellOutput("ls '" + strOutbox + (bSetAside ? "/failed'" : "'"))).size())
                << kCases[i].pszId;
        }
    }
    // A certificate without its key cannot work: the host says so and does not start.
    testutil::WriteFile(m_tmp.Sub("half.ini"), "machine_uuid = up-half\n" + std::string(fleetutil::kLabSettings) +
                                                   strTls + "upload_cert_file = " + strPki + "/client.crt\n");
    std::string strOut;
    std::string strErr;
    CChild half;
    // Started directly and not through CFleetHost, because it is meant to end by itself with
    // status 2 and the test needs its stderr.
    ASSERT_TRUE(half.Start({testutil::BuildDir() + "/talvex-host", "--mqtt", m_pBroker->Url(), "--settings",
                            m_tmp.Sub("half.ini"), "--sandbox", m_tmp.Sub("sandbox-half")},
                           m_tmp.Sub("half.out"), m_tmp.Sub("half.err")));
    EXPECT_TRUE(ExitedWith(half.Wait(15000), 2));
    EXPECT_EQ(1, CountText(m_tmp.Sub("half.err"), "upload_cert_file and upload_key_file go together"));

    // Pinned as the README says, the machine's uploads verify; one byte changed on the
    // receiver does not.
    const std::string strMachineKey = m_tmp.Sub("up-ok.machine");
    // Uses the settings and sandbox of the running host, so the key printed is the one it signs
    // with. The output goes to a file that trust reads with --key-file, which works without a
    // broker, so no --mqtt is passed.
    ASSERT_EQ(0, testutil::Shell(testutil::BuildDir() + "/talvex-host --print-machine-key --settings '" +
                                 vecHosts[0]->SettingsPath() + "' --sandbox '" + vecHosts[0]->SandboxPath() + "' > '" +
                                 strMachineKey + "'"));
    const std::string strKnown = m_tmp.Sub("upload-known");
    ASSERT_TRUE(ExitedWith(
        RunCtl(m_tmp, {"--known-machines", strKnown, "trust", "up-ok", "--key-file", strMachineKey}, strOut, strErr),
        0))
        << strErr;
    const std::string strDir = receiver.Root() + "/up-ok";
    EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, {"--known-machines", strKnown, "verify-upload", strDir}, strOut, strErr), 0))
        << strOut << strErr;
    const std::vector<std::string> vecOk = Lines(strOut);
    // One upload was received, and its .sig beside it must not add a line.
    ASSERT_EQ(1u, vecOk.size()) << strOut;
    EXPECT_EQ(0u, vecOk[0].find("ok " + strDir + "/")) << vecOk[0];
    EXPECT_NE(std::string::npos, vecOk[0].find("hosts (from up-ok)")) << vecOk[0];
    // Cuts the path out of the line: "ok " takes 3 characters, so in "ok /r/hosts (from up-ok)"
    // the " (from" is at 11 and 11 - 3 = 8 characters from 3 on give "/r/hosts".
    const std::string strFile = vecOk[0].substr(3, vecOk[0].find(" (from") - 3);
    EXPECT_EQ(testutil::ReadFile("/etc/hosts"), testutil::ReadFile(strFile));
    // conv=notrunc keeps the rest of the file, where dd would otherwise cut it to one byte. The
    // size still fits the record, so the message has to be the one about the content.
    ASSERT_EQ(0, testutil::Shell("printf X | dd of='" + strFile + "' bs=1 seek=0 conv=notrunc 2>/dev/null"));
    EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, {"--known-machines", strKnown, "verify-upload", strDir}, strOut, strErr), 1));
    EXPECT_NE(std::string::npos, strOut.find("FAILED " + strFile + ": its content is not what up-ok signed")) << strOut;
}

// A broker that asks every client for its login and runs the README's acl_file (kept as
// docs/mosquitto-talvex.acl): hosts web-1 and web-2 log in as themselves, the operator as
// alice, and the test's watcher, which may read everything, as watch.
class FleetAclTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string strAcl = testutil::ReadFile(std::string(TALVEX_SOURCE_DIR) + "/docs/mosquitto-talvex.acl");
        ASSERT_NE(std::string::npos, strAcl.find("pattern write talvex/%u/out/+"));
        // The README shows the same file, line for line.
        const std::string strReadme = testutil::ReadFile(std::string(TALVEX_SOURCE_DIR) + "/README.md");
        for (const std::string& strLine : Lines(strAcl)) {
            EXPECT_TRUE(strLine.empty() || strReadme.find("\n   " + strLine + "\n") != std::string::npos) << strLine;
        }
        // The shipped configuration binds each client id to its login.
        const std::string strConf =
            testutil::ReadFile(std::string(TALVEX_SOURCE_DIR) + "/packaging/mosquitto/talvex.conf");
        ASSERT_NE(std::string::npos, strConf.find("\nuse_username_as_clientid true\n"));
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("acl"), strAcl + "\nuser watch\ntopic read #\n"));
        ASSERT_EQ(0, testutil::Shell("cd '" + m_tmp.Path() +
                                     "' && mosquitto_passwd -c -b passwd web-1 pw-web-1 && mosquitto_passwd -b passwd "
                                     "web-2 pw-web-2 && mosquitto_passwd -b passwd alice pw-alice && mosquitto_passwd "
                                     "-b passwd watch pw-watch && chmod 600 passwd"));
        m_pBroker.reset(new CBroker(m_tmp.Path(), "allow_anonymous false\nuse_username_as_clientid true\npassword_file " +
                                                      m_tmp.Sub("passwd") + "\nacl_file " + m_tmp.Sub("acl") + "\n"));
        ASSERT_TRUE(m_pBroker->Start()) << testutil::ReadFile(m_pBroker->LogPath());
        MakeKey(m_tmp, "alice");
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("operators.ini"), "[alice]\nkey = alice.pub\nallow = inspect\n"));
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("alice.ini"), "mqtt_username = alice\nmqtt_password = pw-alice\n"
                                                                "operator_key = " + m_tmp.Sub("alice.key") + "\n",
                                        0600));
        ASSERT_TRUE(m_watch.Start(m_pBroker->Port(), "test-watch", {"talvex/#"}, Login("watch")));
        for (const char* pszId : {"web-1", "web-2"}) {
            m_vecHosts.emplace_back(new fleetutil::CFleetHost(
                m_tmp.Path(), pszId, m_pBroker->Url(),
                "mqtt_username = " + std::string(pszId) + "\nmqtt_password = pw-" + pszId +
                    "\noperators = " + m_tmp.Sub("operators.ini") + "\n"));
            ASSERT_TRUE(m_vecHosts.back()->Start()) << testutil::ReadFile(m_vecHosts.back()->ErrPath());
        }
    }

    static hostagent::_stHostSettings Login(const std::string& strUser)
    {
        hostagent::_stHostSettings settings;
        settings.strMqttUsername = strUser;
        settings.strMqttPassword = "pw-" + strUser;
        return settings;
    }

    // Whether the watcher saw `strPayload` on `strTopic`.
    bool Seen(const std::string& strTopic, const std::string& strPayload)
    {
        // Looks at what has arrived so far and does not wait. A false result means something only
        // after a later message on the same connection has been seen, so the test sends such a
        // message first.
        for (const fleetutil::_stReceived& msg : m_watch.Received()) {
            if (msg.strTopic == strTopic && msg.strPayload == strPayload) {
                return true;
            }
        }
        return false;
    }

    // Destroyed from the bottom up: hosts, then the watcher, then the broker, then the directory
    // that holds their files.
    CTempDir m_tmp;
    std::unique_ptr<CBroker> m_pBroker;
    CCollector m_watch;
    std::vector<std::unique_ptr<fleetutil::CFleetHost>> m_vecHosts;
};

TEST_F(FleetAclTest, TheFleetWorksWithItAndAHostLoginReachesOnlyItsOwnTopics)
{
    std::string strOut;
    std::string strErr;
    const std::vector<std::string> vecAlice = {"--mqtt", m_pBroker->Url(), "--settings", m_tmp.Sub("alice.ini"),
                                               "--known-machines", m_tmp.Sub("known")};
    for (const char* pszId : {"web-1", "web-2"}) {
        std::vector<std::string> vecArgs = vecAlice;
        vecArgs.insert(vecArgs.end(), {"trust", pszId, "--yes"});
        ASSERT_TRUE(ExitedWith(RunCtl(m_tmp, vecArgs, strOut, strErr), 0)) << strErr;
    }
    std::vector<std::string> vecCheck = vecAlice;
    vecCheck.insert(vecCheck.end(), {"--to", "all", "--wait", "3", "check", "exist", "/etc/hosts"});
    EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, vecCheck, strOut, strErr), 0)) << strErr;
    EXPECT_EQ(2u, Lines(strOut).size()) << strOut;
    EXPECT_NE(std::string::npos, strErr.find("2 of 2 online machines answered")) << strErr;
    EXPECT_EQ(std::string::npos, strErr.find("failed verification")) << strErr;
    // What the policy does not allow alice comes back refused, signed, and printed as such.
    std::vector<std::string> vecRefused = vecAlice;
    vecRefused.insert(vecRefused.end(), {"--to", "web-1", "check", "getfile", "/etc/hosts"});
    EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, vecRefused, strOut, strErr), 1)) << strErr;
    ASSERT_EQ(1u, Lines(strOut).size()) << strOut;
    EXPECT_EQ(0u, strOut.find("{\"machine\": \"web-1\", \"type\": \"T_MSG_CHECK_REFUSED\"")) << strOut;
    EXPECT_NE(std::string::npos, strErr.find("1 of 1 machines answered")) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("refused by web-1")) << strErr;

    // web-1's login, stolen, tries to speak for web-2, to command machines and to listen in.
    CCollector intruder;
    ASSERT_TRUE(intruder.Start(m_pBroker->Port(), "intruder", {"talvex/web-2/in/+", "talvex/web-1/in/+"},
                               Login("web-1")));
    const std::vector<std::string> vecDenied = {"talvex/web-2/out/T_MSG_CHECK_RSP", "talvex/web-2/key",
                                                "talvex/web-2/status", "talvex/web-2/in/T_MSG_CHECK",
                                                "talvex/all/in/T_MSG_CHECK"};
    for (const std::string& strTopic : vecDenied) {
        ASSERT_TRUE(intruder.Publish(strTopic, "forged"));
    }
    // What it may do comes after, on the same connection: once that is through, so is the rest.
    ASSERT_TRUE(intruder.Publish("talvex/web-1/out/T_PROBE", "allowed"));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Seen("talvex/web-1/out/T_PROBE", "allowed"); }, 10000));
    for (const std::string& strTopic : vecDenied) {
        EXPECT_FALSE(Seen(strTopic, "forged")) << strTopic;
    }
    // The operator reads each host's presence, which the host could publish.
    CCollector alice;
    ASSERT_TRUE(alice.Start(m_pBroker->Port(), "alice-probe", {"talvex/+/status"}, Login("alice")));
    ASSERT_TRUE(alice.WaitCount(2, 10000));
    for (const fleetutil::_stReceived& msg : alice.Received()) {
        EXPECT_EQ(0u, msg.strPayload.find("{\"state\":\"online\",\"since\":")) << msg.strTopic;
    }
    // The operator's login passes for no machine: the host patterns are not its to use.
    const std::vector<std::string> vecNotAlices = {"talvex/alice/status", "talvex/alice/key",
                                                   "talvex/alice/out/T_MSG_CHECK_RSP"};
    for (const std::string& strTopic : vecNotAlices) {
        ASSERT_TRUE(alice.Publish(strTopic, "forged"));
    }
    ASSERT_TRUE(alice.Publish("talvex/web-2/in/T_PROBE", "for web-2"));
    ASSERT_TRUE(alice.Publish("talvex/web-1/in/T_PROBE", "for web-1"));
    ASSERT_TRUE(intruder.WaitCount(1, 10000));
    for (const fleetutil::_stReceived& msg : intruder.Received()) {
        EXPECT_EQ("talvex/web-1/in/T_PROBE", msg.strTopic) << msg.strPayload;
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return Seen("talvex/web-2/in/T_PROBE", "for web-2"); }, 10000));
    for (const std::string& strTopic : vecNotAlices) {
        EXPECT_FALSE(Seen(strTopic, "forged")) << strTopic;
    }
    intruder.Stop();
    alice.Stop();

    // Another login under web-1's client id gets a session of its own (its login's): web-1 keeps
    // its connection and the commands queued for it.
    // (web-1's own login, used by the intruder above, did end web-1's connection: it is web-1's
    // session.)
    const size_t nErrBefore = testutil::ReadFile(m_vecHosts[0]->ErrPath()).size();
    CCollector thief;
    ASSERT_TRUE(thief.Start(m_pBroker->Port(), "web-1", {"talvex/web-1/in/+"}, Login("web-2")));
    std::vector<std::string> vecAfter = vecAlice;
    vecAfter.insert(vecAfter.end(), {"--to", "web-1", "--wait", "5", "check", "exist", "/etc/hosts"});
    EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, vecAfter, strOut, strErr), 0)) << strErr;
    EXPECT_EQ(1u, Lines(strOut).size()) << strOut;
    EXPECT_TRUE(thief.Received().empty());
    thief.Stop();
    EXPECT_EQ(std::string::npos, testutil::ReadFile(m_vecHosts[0]->ErrPath()).find("retrying", nErrBefore))
        << testutil::ReadFile(m_vecHosts[0]->ErrPath());
    for (const auto& pHost : m_vecHosts) {
        EXPECT_TRUE(ExitedWith(pHost->Stop(), 0)) << pHost->Id();
    }
}

// The Python client of the protocol page, and talvex-ctl check --expires, run signed checks of
// either version on a real host.
TEST_F(FleetCtlTest, ThePythonClientOfTheProtocolDocsAndCheckExpiresRunSignedChecksOnARealHost)
{
    const std::string strDoc = testutil::ReadFile(std::string(TALVEX_SOURCE_DIR) + "/docs/fleet-protocol.md");
    const size_t nStart = strDoc.find("```python\n");
    ASSERT_NE(std::string::npos, nStart);
    const size_t nEnd = strDoc.find("```\n", nStart + 10);
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("client.py"), strDoc.substr(nStart + 10, nEnd - nStart - 10)));
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("operators.ini"), "[op]\nkey = op.pub\nallow = inspect\n"));
    fleetutil::CFleetHost host(m_tmp.Path(), "py-1", m_pBroker->Url(), "operators = " + m_tmp.Sub("operators.ini") + "\n");
    ASSERT_TRUE(host.Start()) << testutil::ReadFile(host.ErrPath());
    const std::string strPinned = testutil::ShellOutput(testutil::BuildDir() + "/talvex-host --print-machine-key --settings '" +
                                                        host.SettingsPath() + "' --sandbox '" + host.SandboxPath() + "'");
    ASSERT_FALSE(strPinned.empty());
    // Without an expiry, and with one (a version 2).
    for (const char* pszValid : {"", " 3600"}) {
        const std::string strAnswer =
            testutil::ShellOutput("python3 '" + m_tmp.Sub("client.py") + "' op py-1 '" + m_tmp.Sub("op.key") + "' " +
                                  strPinned.substr(0, strPinned.find('\n')) + " " + std::to_string(m_pBroker->Port()) +
                                  pszValid);
        EXPECT_EQ(0u, strAnswer.find("{\"cmd_idx\":\"1\",\"check\":\"exist\",\"check_ret\":1,")) << strAnswer;
    }
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("known-py"), "py-1 " + strPinned));
    std::string strOut;
    std::string strErr;
    ASSERT_TRUE(ExitedWith(RunCtl(m_tmp, {"--mqtt", m_pBroker->Url(), "--key", m_tmp.Sub("op.key"), "--known-machines",
                                          m_tmp.Sub("known-py"), "--to", "py-1", "--wait", "30", "--expires", "2h",
                                          "check", "exist", "/etc/hosts"},
                                  strOut, strErr),
                           0))
        << strErr;
    EXPECT_NE(std::string::npos, strOut.find("\"check_ret\": 1")) << strOut;
    const talvexhost::_stCommandEnvelope env = Command(2, "py-1");
    EXPECT_EQ(2, env.nVersion);
    EXPECT_EQ(2 * 3600000, env.nExp - env.nTs);
    EXPECT_TRUE(ExitedWith(host.Stop(), 0));
    const std::string strAudit = host.SandboxPath() + "/state/audit.log";
    EXPECT_EQ(3, CountText(strAudit, "\"decision\": \"ran\"")) << "each run once";
    EXPECT_EQ(6, CountText(strAudit, "\"operator\": \"op\"")) << "started and ran, by op";
    EXPECT_EQ(4, CountText(strAudit, "\"expires\": ")) << "the last two, started and ran";
}

// A real host, signed and in lab mode: an upload's announcement is a line of its own before
// the answer, and a stop is sent and reported at once, the host ending by it.
TEST_F(FleetCtlTest, UploadsArePrintedAndAStopIsSentWithoutWaitingOnARealHost)
{
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("operators.ini"), "[op]\nkey = op.pub\nallow = transfer, agent\n"));
    fleetutil::CFleetHost host(m_tmp.Path(), "real-1", m_pBroker->Url(),
                               "operators = " + m_tmp.Sub("operators.ini") + "\n" + fleetutil::kLabSettings);
    ASSERT_TRUE(host.Start()) << testutil::ReadFile(host.ErrPath());
    const std::string strPinned = testutil::ShellOutput(testutil::BuildDir() + "/talvex-host --print-machine-key --settings '" +
                                                        host.SettingsPath() + "' --sandbox '" + host.SandboxPath() + "'");
    ASSERT_FALSE(strPinned.empty());
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("known"), "real-1 " + strPinned.substr(0, strPinned.find('\n')) + "\n"));
    const std::vector<std::string> vecSigned = {"--key", m_tmp.Sub("op.key"), "--known-machines", m_tmp.Sub("known")};

    for (const bool bSigned : {true, false}) {
        std::vector<std::string> vecRun = bSigned ? vecSigned : std::vector<std::string>();
        vecRun.insert(vecRun.end(), {"--mqtt", m_pBroker->Url(), "--to", "real-1", "--wait", "60", "check", "getfile",
                                     "/etc/hosts"});
        std::string strOut;
        std::string strErr;
        ASSERT_TRUE(ExitedWith(RunCtl(m_tmp, vecRun, strOut, strErr), 0)) << strErr;
        const std::vector<std::string> vecLines = Lines(strOut);
        ASSERT_EQ(2u, vecLines.size()) << strOut;
        EXPECT_EQ(0u, vecLines[0].find("{\"machine\": \"real-1\", \"type\": \"UPLOAD\", \"name\": \"")) << vecLines[0];
        EXPECT_NE(std::string::npos, vecLines[0].find("-hosts\", \"source\": \"/etc/hosts\", \"size\": ")) << vecLines[0];
        EXPECT_NE(std::string::npos, vecLines[1].find("\"type\": \"T_MSG_CHECK_RSP\"")) << vecLines[1];
        EXPECT_NE(std::string::npos, strErr.find("1 of 1 machines answered")) << strErr;
        EXPECT_EQ(std::string::npos, strErr.find("failed verification")) << strErr;
    }

    std::vector<std::string> vecStop = vecSigned;
    vecStop.insert(vecStop.end(), {"--mqtt", m_pBroker->Url(), "--to", "real-1", "--wait", "60", "check", "stop"});
    std::string strOut;
    std::string strErr;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ExitedWith(RunCtl(m_tmp, vecStop, strOut, strErr), 0)) << strErr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(std::string::npos,
              strErr.find("talvex-ctl: stop never answers: sent to real-1 without waiting for an answer\n"))
        << strErr;
    EXPECT_EQ("", strOut);
    EXPECT_TRUE(ExitedWith(host.Wait(30000), 0)) << testutil::ReadFile(host.ErrPath());
}

// Two operators check one real host at once through one broker: each run sees the other's
// answers on the same topics and counts them as answers to other requests, not as failed
// verification. (Each also waits for a pinned machine that never answers, so that the two runs
// overlap for their whole length.)
TEST_F(FleetCtlTest, TwoOperatorsCheckingAtOnceCountEachOthersAnswersAsOtherRequests)
{
    MakeKey(m_tmp, "op2");
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("operators.ini"),
                                    "[op]\nkey = op.pub\nallow = inspect\n[op2]\nkey = op2.pub\nallow = inspect\n"));
    fleetutil::CFleetHost host(m_tmp.Path(), "real-1", m_pBroker->Url(), "operators = " + m_tmp.Sub("operators.ini") + "\n");
    ASSERT_TRUE(host.Start()) << testutil::ReadFile(host.ErrPath());
    const std::string strPinned = testutil::ShellOutput(testutil::BuildDir() + "/talvex-host --print-machine-key --settings '" +
                                                        host.SettingsPath() + "' --sandbox '" + host.SandboxPath() + "'");
    ASSERT_FALSE(strPinned.empty());
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("known"), "real-1 " + strPinned.substr(0, strPinned.find('\n')) +
                                                          "\nsilent-1 " + m_web1.PublicBase64() + "\n"));
    CChild runs[2];
    for (int i = 0; i < 2; ++i) {
        const std::string strName = "op" + std::string(i == 0 ? "" : "2");
        ASSERT_TRUE(runs[i].Start({testutil::BuildDir() + "/talvex-ctl", "--mqtt", m_pBroker->Url(), "--key",
                                   m_tmp.Sub(strName + ".key"), "--known-machines", m_tmp.Sub("known"), "--to",
                                   "real-1,silent-1", "--wait-offline", "--wait", "4", "check", "exist", "/etc/hosts"},
                                  m_tmp.Sub(strName + ".out"), m_tmp.Sub(strName + ".err")));
    }
    for (int i = 0; i < 2; ++i) {
        const std::string strName = "op" + std::string(i == 0 ? "" : "2");
        // silent-1 never answers.
        ASSERT_TRUE(ExitedWith(runs[i].Wait(30000), 1)) << testutil::ReadFile(m_tmp.Sub(strName + ".err"));
        const std::string strErr = testutil::ReadFile(m_tmp.Sub(strName + ".err"));
        EXPECT_EQ(1u, Lines(testutil::ReadFile(m_tmp.Sub(strName + ".out"))).size()) << strName;
        EXPECT_NE(std::string::npos, strErr.find("1 of 2 machines answered")) << strErr;
        EXPECT_NE(std::string::npos, strErr.find("; 1 answer was to another request (another run or operator on the "
                                                 "same topics), passed over"))
            << strErr;
        EXPECT_EQ(std::string::npos, strErr.find("failed verification")) << strErr;
    }
    EXPECT_EQ(2, CountText(host.LogPath(), "T_MSG_CHECK_RSP : exist"));
}

// A retained presence, as a host publishes it on talvex/ID/status.
std::string Presence(const std::string& strState, const std::string& strFingerprint = std::string())
{
    return "{\"state\":\"" + strState + "\",\"since\":1798453522123,\"version\":\"1.0.0\"" +
           (strFingerprint.empty() ? std::string() : ",\"fingerprint\":\"" + strFingerprint + "\"") + "}";
}

TEST_F(FleetCtlTest, MachinesListsEachRetainedPresenceSortedWithWhetherTheKeyIsThePinnedOne)
{
    const CEd25519Key db9 = MakeKey(m_tmp, "db9");
    const struct {
        const char* pszId;
        std::string strPayload;
    } kRetained[] = {
        {"web-2", SignedPresence(m_web2, "web-2", "online")},
        {"web-3", SignedPresence(m_web1, "web-3", "online")},
        {"web-1", "{\"state\":\"offline\"}"},                       // anyone may write that
        {"db-8", SignedPresence(m_web2, "web-2", "online")},          // web-2's, replayed here
        {"db-9", SignedPresence(db9, "db-9", "online")},
        {"junk", "not json"},
        {"web.1", Presence("online")},
        {"gone", Presence("online")},
    };
    for (const auto& row : kRetained) {
        ASSERT_TRUE(m_fleet.Publish(std::string("talvex/") + row.pszId + "/status", row.strPayload, true));
    }
    // A retained message cleared: the machine was taken out of the fleet.
    ASSERT_TRUE(m_fleet.Publish("talvex/gone/status", "", true));
    ASSERT_TRUE(m_fleet.WaitPublished(10000));

    const std::vector<std::string> vecBase = {"--mqtt", m_pBroker->Url(), "--known-machines", m_tmp.Sub("known"),
                                              "machines"};
    std::vector<std::string> vecText = vecBase;
    vecText.insert(vecText.end(), {"--format", "text"});
    std::string strOut;
    std::string strErr;
    ASSERT_TRUE(ExitedWith(RunCtl(m_tmp, vecText, strOut, strErr), 0)) << strErr;
    const std::string strSince = "2026-12-28T10:25:22.123Z";
    EXPECT_EQ("db-8 online " + strSince + " 1.0.0 " + m_web2.Fingerprint() + " unverified - -\n" + "db-9 online " +
                  strSince + " 1.0.0 " + db9.Fingerprint() + " unpinned - -\n" + "web-1 offline - - - unverified - -\n" +
                  "web-2 online " + strSince + " 1.0.0 " + m_web2.Fingerprint() + " pinned - -\n" + "web-3 online " +
                  strSince + " 1.0.0 " + m_web1.Fingerprint() + " DIFFERS - -\n",
              strOut);
    EXPECT_NE(std::string::npos, strErr.find("5 machines, 4 online")) << strErr;

    std::vector<std::string> vecJson = vecBase;
    vecJson.push_back("--json");
    ASSERT_TRUE(ExitedWith(RunCtl(m_tmp, vecJson, strOut, strErr), 0)) << strErr;
    const std::vector<std::string> vecLines = Lines(strOut);
    ASSERT_EQ(5u, vecLines.size()) << strOut;
    rapidjson::Document doc;
    doc.Parse(vecLines[3].c_str());
    ASSERT_TRUE(doc.IsObject()) << vecLines[3];
    const std::pair<const char*, std::string> kMembers[] = {
        {"machine", "web-2"}, {"state", "online"},      {"since", strSince},
        {"version", "1.0.0"}, {"fingerprint", m_web2.Fingerprint()}, {"key", "pinned"}};
    for (const auto& member : kMembers) {
        ASSERT_TRUE(doc.HasMember(member.first) && doc[member.first].IsString()) << member.first;
        EXPECT_EQ(member.second, std::string(doc[member.first].GetString())) << member.first;
    }
}

// Real signed hosts, one with the label web: a check to label:web reaches it alone (the other
// sees the envelope on the fleet topic and keeps silent), a pattern reaches both, and a dry run
// says which would get it and why the other would not.
TEST_F(FleetCtlTest, ALabelOrAPatternReachesTheMachinesItNamesAndADryRunSaysWhich)
{
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("operators.ini"), "[op]\nkey = op.pub\nallow = inspect\n"));
    std::string strKnown;
    std::vector<std::unique_ptr<fleetutil::CFleetHost>> vecHosts;
    for (const auto& host : {std::make_pair("lb-1", "labels = web, eu\n"), std::make_pair("lb-2", "labels = db\n")}) {
        vecHosts.emplace_back(new fleetutil::CFleetHost(m_tmp.Path(), host.first, m_pBroker->Url(),
                                                        "operators = " + m_tmp.Sub("operators.ini") + "\n" + host.second));
        ASSERT_TRUE(vecHosts.back()->Start()) << testutil::ReadFile(vecHosts.back()->ErrPath());
        strKnown += std::string(host.first) + " " +
                    testutil::ShellOutput(testutil::BuildDir() + "/talvex-host --print-machine-key --settings " +
                                          vecHosts.back()->SettingsPath() + " --sandbox " + vecHosts.back()->SandboxPath());
    }
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("known-lb"), strKnown));
    const std::vector<std::string> vecBase = {"--mqtt", m_pBroker->Url(), "--key", m_tmp.Sub("op.key"),
                                              "--known-machines", m_tmp.Sub("known-lb"), "--wait", "20"};
    auto machines = [](const std::string& strOut) {
        std::set<std::string> setIds;
        for (const std::string& strLine : Lines(strOut)) {
            rapidjson::Document doc;
            doc.Parse(strLine.c_str());
            if (doc.IsObject() && doc.HasMember("machine") && doc.HasMember("check_ret")) {
                setIds.insert(doc["machine"].GetString());
            }
        }
        return setIds;
    };
    const struct {
        const char* pszTo;
        std::set<std::string> setAnswered;
        std::string strSummary;
    } kCases[] = {
        {"label:web", {"lb-1"}, "1 of 1 online machines answered"},
        {"lb-*", {"lb-1", "lb-2"}, "2 of 2 machines answered"},
        {"lb-[2-9],lb-2", {"lb-2"}, "1 of 1 machines answered"},
    };
    for (const auto& row : kCases) {
        std::vector<std::string> vecRun = vecBase;
        vecRun.insert(vecRun.end(), {"--to", row.pszTo, "check", "exist", "/etc/hosts"});
        std::string strOut;
        std::string strErr;
        EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, vecRun, strOut, strErr), 0)) << row.pszTo << ": " << strErr;
        EXPECT_EQ(row.setAnswered, machines(strOut)) << row.pszTo << ": " << strOut;
        EXPECT_NE(std::string::npos, strErr.find(row.strSummary)) << row.pszTo << ": " << strErr;
    }
    std::vector<std::string> vecDry = vecBase;
    vecDry.insert(vecDry.end(), {"--to", "label:web", "--dry-run", "--format", "json", "check", "exist"});
    std::string strOut;
    std::string strErr;
    const size_t nSent = m_fleet.Received().size();
    EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, vecDry, strOut, strErr), 0)) << strErr;
    EXPECT_EQ("{\"machine\": \"lb-1\", \"send\": true}\n"
              "{\"machine\": \"lb-2\", \"send\": false, \"why\": \"has no label web\"}\n",
              strOut);
    EXPECT_EQ(nSent, m_fleet.Received().size());  // a dry run sends nothing
    // The one to a label was one envelope, on the fleet topic; lb-2 saw it and kept silent.
    for (const auto& pHost : vecHosts) {
        ASSERT_TRUE(ExitedWith(pHost->Stop(), 0));
    }
    EXPECT_EQ(2, CountText(vecHosts[0]->SandboxPath() + "/state/audit.log", "\"decision\": \"ran\""));
    EXPECT_EQ(2, CountText(vecHosts[1]->SandboxPath() + "/state/audit.log", "\"decision\": \"ran\""));
    EXPECT_EQ(0, CountText(vecHosts[1]->SandboxPath() + "/state/audit.log", "label:web"));
}

// trust --all-unpinned: each machine announcing a key with none pinned, its fingerprint shown
// and one question each; --yes pins the rest without asking.
TEST_F(FleetCtlTest, TrustAllUnpinnedAsksOncePerMachineWithItsFingerprint)
{
    const CEd25519Key web8 = MakeKey(m_tmp, "web8");
    const CEd25519Key web9 = MakeKey(m_tmp, "web9");
    for (const auto& key : {std::make_pair("web-8", &web8), std::make_pair("web-9", &web9),
                            std::make_pair("web-1", static_cast<const CEd25519Key*>(&m_web1))}) {
        ASSERT_TRUE(m_fleet.Publish(std::string("talvex/") + key.first + "/key", key.second->PublicBase64(), true));
    }
    ASSERT_TRUE(m_fleet.WaitPublished(10000));
    const std::vector<std::string> vecRun = {"--mqtt", m_pBroker->Url(), "--known-machines", m_tmp.Sub("known"),
                                             "trust", "--all-unpinned"};
    std::string strOut;
    std::string strErr;
    ASSERT_TRUE(ExitedWith(RunCtl(m_tmp, vecRun, strOut, strErr, "yes\nno\n"), 0)) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("machine web-8 announces the key with SHA-256 fingerprint\n  " +
                                             web8.Fingerprint())) << strErr;
    EXPECT_NE(std::string::npos, strErr.find(web9.Fingerprint())) << strErr;
    EXPECT_EQ(std::string::npos, strErr.find("machine web-1 announces")) << strErr;  // pinned already
    EXPECT_NE(std::string::npos, strErr.find("trust: web-9 not pinned")) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("pinned 1 of 2 unpinned machines")) << strErr;
    const std::string strKnown = testutil::ReadFile(m_tmp.Sub("known"));
    EXPECT_NE(std::string::npos, strKnown.find("web-8 " + web8.PublicBase64())) << strKnown;
    EXPECT_EQ(std::string::npos, strKnown.find("web-9 ")) << strKnown;

    std::vector<std::string> vecYes = vecRun;
    vecYes.push_back("--yes");
    ASSERT_TRUE(ExitedWith(RunCtl(m_tmp, vecYes, strOut, strErr), 0)) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("pinned 1 of 1 unpinned machines")) << strErr;
    EXPECT_NE(std::string::npos, testutil::ReadFile(m_tmp.Sub("known")).find("web-9 " + web9.PublicBase64()));
}

// At a terminal, a progress line on standard error counts the answered and waiting machines
// and names one still waiting, redrawn at most 10 times a second and taken away at the end;
// with standard error in a file there is none.
TEST_F(FleetCtlTest, AProgressLineIsDrawnAtATerminalOnlyAndAtMostTenTimesASecond)
{
    for (const char* pszId : {"web-1", "web-2"}) {
        ASSERT_TRUE(m_fleet.Publish(std::string("talvex/") + pszId + "/status", Presence("online"), true));
    }
    ASSERT_TRUE(m_fleet.WaitPublished(10000));
    const std::vector<std::string> vecArgs = {"--mqtt", m_pBroker->Url(), "--unsigned", "--wait", "2", "check", "exist"};
    int nMaster = -1;
    int nSlave = -1;
    ASSERT_EQ(0, openpty(&nMaster, &nSlave, nullptr, nullptr, nullptr));
    const int nNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::vector<std::string> vecArgv{testutil::BuildDir() + "/talvex-ctl"};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    pid_t nPid = testutil::SpawnChild(vecArgv, nNull, nNull, nSlave);
    close(nSlave);
    close(nNull);
    ASSERT_GT(nPid, 0);
    std::string strTerminal;
    char szBuf[4096];
    ssize_t n = 0;
    while ((n = read(nMaster, szBuf, sizeof(szBuf))) > 0) {  // EIO once the child closed its side
        strTerminal.append(szBuf, static_cast<size_t>(n));
    }
    close(nMaster);
    EXPECT_TRUE(ExitedWith(testutil::WaitChild(nPid, 30000), 1)) << strTerminal;
    const int nDraws = static_cast<int>(std::count(strTerminal.begin(), strTerminal.end(), '\r')) - 1;  // and the clearing
    EXPECT_NE(std::string::npos, strTerminal.find("\r\033[Kanswered 0 of 2, waiting 2 (slowest: web-1, ")) << strTerminal;
    EXPECT_GE(nDraws, 5) << strTerminal;   // the 2 s of the wait, less the presence read
    EXPECT_LE(nDraws, 21) << strTerminal;  // at most 10 a second
    EXPECT_NE(std::string::npos, strTerminal.find("\r\033[Ktalvex-ctl: 0 of 2 online machines answered")) << strTerminal;

    std::string strOut;
    std::string strErr;
    EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, vecArgs, strOut, strErr), 1)) << strErr;
    EXPECT_EQ(std::string::npos, strErr.find("waiting")) << strErr;
    EXPECT_EQ(std::string::npos, strErr.find('\r')) << strErr;
}

TEST_F(FleetCtlTest, ToAllWaitsForTheOnlineMachinesAndSendsTheSameEnvelopeAgainToEachMissingOne)
{
    for (const auto& status : {std::make_pair("web-1", "online"), std::make_pair("web-2", "online"),
                               std::make_pair("web-3", "offline")}) {
        ASSERT_TRUE(m_fleet.Publish(std::string("talvex/") + status.first + "/status", Presence(status.second), true));
    }
    ASSERT_TRUE(m_fleet.WaitPublished(10000));
    CChild ctl;
    ASSERT_TRUE(StartCheck(ctl, "all", "60", "all"));
    const talvexhost::_stCommandEnvelope env = Command(0, "all");
    const std::string strSent = m_fleet.Received()[0].strPayload;
    const std::string strCmdIdx = fleetutil::CmdIdxOf(env.strBody);
    Publish("web-1", kRsp, Answer(m_web1, "web-1", kRsp, env, RspBody(strCmdIdx, "one")));
    // Offline by its presence, yet its answer is as good as any.
    Publish("web-3", kRsp, Answer(m_web3, "web-3", kRsp, env, RspBody(strCmdIdx, "three")));

    // Only web-2 has not answered: it alone is asked again, on its own topic, with the same bytes.
    ASSERT_TRUE(m_fleet.WaitCount(2, 20000));
    const fleetutil::_stReceived again = m_fleet.Received()[1];
    EXPECT_EQ("talvex/web-2/in/T_MSG_CHECK", again.strTopic);
    EXPECT_EQ(strSent, again.strPayload);
    Publish("web-2", kRsp, Answer(m_web2, "web-2", kRsp, env, RspBody(strCmdIdx, "two")));
    // Far below the 60 s of --wait: every online machine answered.
    const int nStatus = ctl.Wait(30000);
    const std::string strErr = testutil::ReadFile(m_tmp.Sub("all.err"));
    EXPECT_TRUE(ExitedWith(nStatus, 0)) << strErr;
    EXPECT_EQ(3u, Lines(testutil::ReadFile(m_tmp.Sub("all.out"))).size());
    EXPECT_NE(std::string::npos, strErr.find("2 of 2 online machines answered")) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("; answered without being online: web-3")) << strErr;
    for (const fleetutil::_stReceived& msg : m_fleet.Received()) {
        EXPECT_TRUE(msg.strTopic == "talvex/all/in/T_MSG_CHECK" || msg.strTopic == "talvex/web-2/in/T_MSG_CHECK")
            << msg.strTopic;
    }

    // One online machine silent: ended early by a signal, the run fails and names it.
    CChild second;
    const size_t nBefore = m_fleet.Received().size();
    ASSERT_TRUE(StartCheck(second, "all", "60", "second"));
    const talvexhost::_stCommandEnvelope env2 = Command(nBefore, "all");
    Publish("web-1", kRsp, Answer(m_web1, "web-1", kRsp, env2, RspBody(fleetutil::CmdIdxOf(env2.strBody), "1")));
    ASSERT_TRUE(testutil::WaitUntil([&] { return !testutil::ReadFile(m_tmp.Sub("second.out")).empty(); }, 20000));
    EXPECT_TRUE(ExitedWith(second.Stop(SIGTERM, 20000), 1));
    const std::string strErr2 = testutil::ReadFile(m_tmp.Sub("second.err"));
    EXPECT_NE(std::string::npos, strErr2.find("1 of 2 online machines answered")) << strErr2;
    EXPECT_NE(std::string::npos, strErr2.find("; no answer from web-2")) << strErr2;
}

TEST_F(FleetCtlTest, AnIdNoBrokerKeepsAsOneTopicLevelIsRefusedSayingWhichCharacter)
{
    const struct {
        std::vector<std::string> vecArgs;
        std::string strError;
    } kCases[] = {
        {{"--to", "web.1", "check", "exist"},
         "--to \"web.1\": \".\" cannot stand in a machine id (RabbitMQ turns it into \"/\"); use letters, digits, "
         "\"_\" or \"-\", such as \"web-1\""},
        {{"--to", "web-1,db+1", "check", "exist"}, "--to \"db+1\": \"+\" cannot stand in a machine id"},
        {{"--to", std::string(65, 'a'), "check", "exist"},
         "--to \"" + std::string(65, 'a') + "\": a machine id has at most 64 characters, this one 65"},
        {{"--to", "web-1,all", "check", "exist"}, "--to \"all\": names machines of the fleet by itself"},
        {{"--to", "label:web.1", "check", "exist"}, "--to \"label:web.1\": a label is written like a machine id"},
        {{"trust", "web.1", "--key-file", m_tmp.Sub("web1.pub")}, "trust \"web.1\": \".\" cannot stand in a machine id"},
        {{"trust", "a b"}, "trust \"a b\": a space cannot stand in a machine id"},
    };
    for (const auto& row : kCases) {
        std::vector<std::string> vecRun = {"--mqtt", m_pBroker->Url(), "--known-machines", m_tmp.Sub("known")};
        vecRun.insert(vecRun.end(), row.vecArgs.begin(), row.vecArgs.end());
        std::string strOut;
        std::string strErr;
        EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, vecRun, strOut, strErr), 2)) << row.strError << ": " << strErr;
        EXPECT_NE(std::string::npos, strErr.find("talvex-ctl: " + row.strError)) << strErr;
    }
    EXPECT_TRUE(m_fleet.Received().empty());
}

// Real signed hosts, and the broker killed and started again on its port in the middle of a
// batch: it comes back without sessions, so it has forgotten the hosts' subscriptions and
// whatever it held for them and for talvex-ctl, and checks sent before the hosts are back
// reach no one.
TEST_F(FleetCtlTest, ABrokerRestartedInTheMiddleOfABatchLosesNoCheckAndRunsNoneTwice)
{
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("operators.ini"), "[op]\nkey = op.pub\nallow = inspect\n"));
    const std::vector<std::string> vecIds = {"r-1", "r-2", "r-3"};
    std::vector<std::unique_ptr<fleetutil::CFleetHost>> vecHosts;
    std::string strKnown;
    for (const std::string& strId : vecIds) {
        vecHosts.emplace_back(new fleetutil::CFleetHost(m_tmp.Path(), strId, m_pBroker->Url(),
                                                        "operators = " + m_tmp.Sub("operators.ini") + "\n"));
        ASSERT_TRUE(vecHosts.back()->Start()) << testutil::ReadFile(vecHosts.back()->ErrPath());
        strKnown += strId + " " +
                    testutil::ShellOutput(testutil::BuildDir() + "/talvex-host --print-machine-key --settings " +
                                          vecHosts.back()->SettingsPath() + " --sandbox " +
                                          vecHosts.back()->SandboxPath());
    }
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("known-r"), strKnown));
    const int kRuns = 6;
    std::vector<std::unique_ptr<CChild>> vecCtl;
    auto start = [&] {
        const std::string strName = "run" + std::to_string(vecCtl.size());
        vecCtl.emplace_back(new CChild);
        return vecCtl.back()->Start({testutil::BuildDir() + "/talvex-ctl", "--mqtt", m_pBroker->Url(), "--key",
                                     m_tmp.Sub("op.key"), "--known-machines", m_tmp.Sub("known-r"), "--to",
                                     "r-1,r-2,r-3", "--wait", "60", "check", "exist", "/etc/hosts"},
                                    m_tmp.Sub(strName + ".out"), m_tmp.Sub(strName + ".err"));
    };
    ASSERT_TRUE(start());
    ASSERT_TRUE(ExitedWith(vecCtl[0]->Wait(60000), 0)) << testutil::ReadFile(m_tmp.Sub("run0.err"));
    // Two in flight as it goes down, three sent before the hosts have reconnected. A refused
    // connection ends talvex-ctl at once, so the two are on the broker before it goes.
    const int nConnected = CountText(m_pBroker->LogPath(), " as talvex-ctl-");
    ASSERT_TRUE(start() && start());
    ASSERT_TRUE(fleetutil::WaitForText(m_pBroker->LogPath(), " as talvex-ctl-", 30000, nConnected + 2));
    ASSERT_TRUE(m_pBroker->Kill());
    ASSERT_TRUE(m_pBroker->Start()) << testutil::ReadFile(m_pBroker->LogPath());
    ASSERT_TRUE(start() && start() && start());
    ASSERT_EQ(static_cast<size_t>(kRuns), vecCtl.size());
    int nSentAgain = 0;
    for (int i = 0; i < kRuns; ++i) {
        const std::string strName = m_tmp.Sub("run" + std::to_string(i));
        EXPECT_TRUE(i == 0 || ExitedWith(vecCtl[i]->Wait(60000), 0)) << i << ": " << testutil::ReadFile(strName + ".err");
        std::vector<std::string> vecMachines;
        for (const std::string& strLine : Lines(testutil::ReadFile(strName + ".out"))) {
            rapidjson::Document doc;
            doc.Parse(strLine.c_str());
            ASSERT_TRUE(doc.IsObject() && doc.HasMember("machine")) << strLine;
            EXPECT_EQ(std::string(kRsp), doc["type"].GetString()) << strLine;
            vecMachines.push_back(doc["machine"].GetString());
        }
        std::sort(vecMachines.begin(), vecMachines.end());
        EXPECT_EQ(vecIds, vecMachines) << i;  // each answered, once
        nSentAgain += CountText(strName + ".err", "; sent again");
    }
    EXPECT_GT(nSentAgain, 0);  // the restart did lose something
    for (const auto& pHost : vecHosts) {
        ASSERT_TRUE(ExitedWith(pHost->Stop(), 0));
        // Each run's nonce ran once: one "ran" line each, and no nonce twice.
        std::set<std::string> setNonces;
        int nRan = 0;
        for (const std::string& strLine : Lines(testutil::ReadFile(pHost->SandboxPath() + "/state/audit.log"))) {
            rapidjson::Document doc;
            doc.Parse(strLine.c_str());
            if (doc.IsObject() && doc.HasMember("decision") && std::string(doc["decision"].GetString()) == "ran") {
                ++nRan;
                setNonces.insert(doc["nonce"].GetString());
            }
        }
        EXPECT_EQ(kRuns, nRan) << pHost->Id();
        EXPECT_EQ(static_cast<size_t>(kRuns), setNonces.size()) << pHost->Id();
    }
}

// 2,000 machines online and answering at once, on a broker with the queue the docs ask for:
// every answer is printed, none dropped on the way to talvex-ctl.
TEST(FleetCtlScaleTest, TwoThousandAnswersArriveWholeOnABrokerConfiguredForTheFleet)
{
    const size_t kMachines = 2000;
    CTempDir tmp;
    CBroker broker(tmp.Path(), "max_queued_messages 0\nmax_inflight_messages 0\n");
    ASSERT_TRUE(broker.Start()) << testutil::ReadFile(broker.LogPath());
    const CEd25519Key op = MakeKey(tmp, "op");
    const CEd25519Key machine = MakeKey(tmp, "machine");  // one key for all, pinned for each
    std::string strKnown;
    CCollector fleet;
    ASSERT_TRUE(fleet.Start(broker.Port(), "test-fleet", {"talvex/all/in/+"}));
    for (size_t i = 0; i < kMachines; ++i) {
        const std::string strId = "m-" + std::to_string(i);
        strKnown += strId + " " + machine.PublicBase64() + "\n";
        ASSERT_TRUE(fleet.Publish("talvex/" + strId + "/status", Presence("online"), true));
    }
    ASSERT_TRUE(testutil::WriteFile(tmp.Sub("known"), strKnown));
    ASSERT_TRUE(fleet.WaitPublished(30000));
    CChild ctl;
    ASSERT_TRUE(ctl.Start({testutil::BuildDir() + "/talvex-ctl", "--mqtt", broker.Url(), "--key", tmp.Sub("op.key"),
                           "--known-machines", tmp.Sub("known"), "--to", "all", "--wait", "120", "check", "exist",
                           "/etc/hosts"},
                          tmp.Sub("ctl.out"), tmp.Sub("ctl.err")));
    ASSERT_TRUE(fleet.WaitCount(1, 30000)) << testutil::ReadFile(tmp.Sub("ctl.err"));
    talvexhost::_stCommandEnvelope env;
    std::string strWhy;
    ASSERT_TRUE(talvexhost::ParseCommand(fleet.Received()[0].strPayload, env, strWhy)) << strWhy;
    const std::string strBody = RspBody(fleetutil::CmdIdxOf(env.strBody), "ok");
    for (size_t i = 0; i < kMachines; ++i) {
        const std::string strId = "m-" + std::to_string(i);
        ASSERT_TRUE(fleet.Publish("talvex/" + strId + "/out/" + kRsp, Answer(machine, strId, kRsp, env, strBody)));
    }
    const int nStatus = ctl.Wait(120000);
    const std::string strErr = testutil::ReadFile(tmp.Sub("ctl.err"));
    EXPECT_TRUE(ExitedWith(nStatus, 0)) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("2000 of 2000 online machines answered")) << strErr;
    EXPECT_EQ(kMachines, Lines(testutil::ReadFile(tmp.Sub("ctl.out"))).size());
    EXPECT_EQ(std::string::npos, strErr.find("sent again")) << strErr;
}

}  // namespace

// Mosquitto's default limits (this broker sets none: 1000 messages queued for a client, 20 in
// flight), and a fleet of 600 machines, each with its retained presence and key: 1,200 retained
// messages, more than the queue, which dropped presence when talvex-ctl read it at QoS 1 with
// the keys. Ten are real hosts; the other 590 are played by this test, which publishes their
// signed presence and keys as hosts do and answers the check for them with their own keys, as
// 600 processes of talvex-host would make the suite too slow. `machines` lists each, and a
// signed check to all is answered by each, once.
TEST_F(FleetCtlTest, OnMosquittosDefaultLimitsSixHundredMachinesAreListedAndEachAnswersACheckToAll)
{
    const size_t kReal = 10;
    const size_t kPlayed = 590;
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("operators.ini"), "[op]\nkey = op.pub\nallow = inspect\n"));
    std::string strKnown;
    std::vector<std::unique_ptr<fleetutil::CFleetHost>> vecHosts;
    for (size_t i = 0; i < kReal; ++i) {
        const std::string strId = "real-" + std::to_string(i);
        vecHosts.emplace_back(new fleetutil::CFleetHost(m_tmp.Path(), strId, m_pBroker->Url(),
                                                        "operators = " + m_tmp.Sub("operators.ini") + "\n"));
        ASSERT_TRUE(vecHosts.back()->Start()) << testutil::ReadFile(vecHosts.back()->ErrPath());
        strKnown += strId + " " +
                    testutil::ShellOutput(testutil::BuildDir() + "/talvex-host --print-machine-key --settings " +
                                          vecHosts.back()->SettingsPath() + " --sandbox " + vecHosts.back()->SandboxPath());
    }
    std::vector<std::pair<std::string, CEd25519Key>> vecPlayed;
    for (size_t i = 0; i < kPlayed; ++i) {
        const std::string strId = "played-" + std::to_string(i);
        vecPlayed.emplace_back(strId, MakeKey(m_tmp, strId));
        const CEd25519Key& key = vecPlayed.back().second;
        ASSERT_TRUE(m_fleet.Publish("talvex/" + strId + "/status", SignedPresence(key, strId, "online"), true));
        ASSERT_TRUE(m_fleet.Publish("talvex/" + strId + "/key", key.PublicBase64(), true));
        strKnown += strId + " " + key.PublicBase64() + "\n";
    }
    ASSERT_TRUE(m_fleet.WaitPublished(30000));
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("known-600"), strKnown));

    std::string strOut;
    std::string strErr;
    ASSERT_TRUE(ExitedWith(RunCtl(m_tmp, {"--mqtt", m_pBroker->Url(), "--known-machines", m_tmp.Sub("known-600"),
                                          "--format", "text", "machines"},
                                  strOut, strErr),
                           0))
        << strErr;
    EXPECT_EQ(kReal + kPlayed, Lines(strOut).size());
    EXPECT_EQ(kReal + kPlayed, static_cast<size_t>(testutil::Occurrences(strOut, " online ")));
    EXPECT_EQ(kReal + kPlayed, static_cast<size_t>(testutil::Occurrences(strOut, " pinned ")));
    EXPECT_NE(std::string::npos, strErr.find("600 machines, 600 online")) << strErr;

    CChild ctl;
    ASSERT_TRUE(ctl.Start({testutil::BuildDir() + "/talvex-ctl", "--mqtt", m_pBroker->Url(), "--key",
                           m_tmp.Sub("op.key"), "--known-machines", m_tmp.Sub("known-600"), "--to", "all", "--wait",
                           "60", "check", "exist", "/etc/hosts"},
                          m_tmp.Sub("600.out"), m_tmp.Sub("600.err")));
    const talvexhost::_stCommandEnvelope cmd = Command(0, "all");
    rapidjson::Document body;
    body.Parse(cmd.strBody.c_str());
    ASSERT_TRUE(body.IsObject() && body.HasMember("cmd_idx")) << cmd.strBody;
    for (const auto& played : vecPlayed) {
        Publish(played.first, kRsp,
                Answer(played.second, played.first, kRsp, cmd, RspBody(body["cmd_idx"].GetString(), "PLAYED")));
    }
    ASSERT_TRUE(ExitedWith(ctl.Wait(90000), 0)) << testutil::ReadFile(m_tmp.Sub("600.err"));
    EXPECT_EQ(kReal + kPlayed, MachinesPrintedOnce(m_tmp.Sub("600.out")).size());
    EXPECT_NE(std::string::npos,
              testutil::ReadFile(m_tmp.Sub("600.err")).find("600 of 600 online machines answered"))
        << testutil::ReadFile(m_tmp.Sub("600.err"));
}

// A broker that queues 5 messages for a client and has 1 in flight, far fewer than a fleet
// answers at once. A check to all that knows nobody to wait for (no presence) reads the answers
// at QoS 1, through that queue: an answer lost on the way could not be asked for again. Once
// the machines' presence names whom it waits for, it reads them at QoS 0, which the broker
// hands over as they come: the answers of 40 machines all arrive, none dropped, and upload
// announcements, which nothing asks for again, stay at QoS 1.
TEST_F(FleetCtlTest, AnswersOfMoreMachinesThanTheBrokerQueuesForUsAllArriveAtQosZero)
{
    const std::string strDir = m_tmp.Sub("tiny");
    testutil::Shell("mkdir -p '" + strDir + "'");
    CBroker tiny(strDir, "max_queued_messages 5\nmax_inflight_messages 1\nlog_type notice\nlog_type subscribe\n");
    ASSERT_TRUE(tiny.Start()) << testutil::ReadFile(tiny.LogPath());
    CCollector fleet;
    ASSERT_TRUE(fleet.Start(tiny.Port(), "tiny-fleet", {"talvex/+/in/+"}));
    const size_t kMachines = 40;
    std::string strKnown;
    std::vector<CEd25519Key> vecKeys;
    for (size_t i = 0; i < kMachines; ++i) {
        vecKeys.push_back(MakeKey(m_tmp, "m-" + std::to_string(i)));
        strKnown += "m-" + std::to_string(i) + " " + vecKeys.back().PublicBase64() + "\n";
    }
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("known-40"), strKnown));
    const auto args = [&](const std::string& strWait) {
        return std::vector<std::string>{"--mqtt", tiny.Url(), "--key", m_tmp.Sub("op.key"), "--known-machines",
                                        m_tmp.Sub("known-40"), "--to", "all", "--wait", strWait, "check", "exist",
                                        "/etc/hosts"};
    };

    std::string strOut;
    std::string strErr;
    EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, args("1"), strOut, strErr), 1)) << strErr;
    const std::string strLog = testutil::ReadFile(tiny.LogPath());
    EXPECT_NE(std::string::npos, strLog.find(" 1 talvex/+/out/T_MSG_CHECK_RSP\n")) << strLog;
    EXPECT_NE(std::string::npos, strLog.find(" 1 talvex/+/out/T_MSG_CHECK_REFUSED\n")) << strLog;

    for (size_t i = 0; i < kMachines; ++i) {
        const std::string strId = "m-" + std::to_string(i);
        ASSERT_TRUE(fleet.Publish("talvex/" + strId + "/status", SignedPresence(vecKeys[i], strId, "online"), true));
    }
    ASSERT_TRUE(fleet.WaitPublished(10000));
    const size_t nLogBefore = strLog.size();
    std::vector<std::string> vecAll = args("60");
    vecAll.insert(vecAll.begin(), testutil::BuildDir() + "/talvex-ctl");
    CChild ctl;
    ASSERT_TRUE(ctl.Start(vecAll, m_tmp.Sub("40.out"), m_tmp.Sub("40.err")));
    ASSERT_TRUE(fleet.WaitCount(2, 10000));
    const fleetutil::_stReceived sent = fleet.Received()[1];
    talvexhost::_stCommandEnvelope cmd;
    std::string strWhy;
    ASSERT_TRUE(talvexhost::ParseCommand(sent.strPayload, cmd, strWhy)) << strWhy;
    for (size_t i = 0; i < kMachines; ++i) {
        const std::string strId = "m-" + std::to_string(i);
        ASSERT_TRUE(fleet.Publish("talvex/" + strId + "/out/" + kRsp,
                                  Answer(vecKeys[i], strId, kRsp, cmd, RspBody(fleetutil::CmdIdxOf(cmd.strBody), "ok"))));
    }
    ASSERT_TRUE(ExitedWith(ctl.Wait(60000), 0)) << testutil::ReadFile(m_tmp.Sub("40.err"));
    EXPECT_EQ(kMachines, MachinesPrintedOnce(m_tmp.Sub("40.out")).size());
    const std::string strLog40 = testutil::ReadFile(tiny.LogPath()).substr(nLogBefore);
    EXPECT_NE(std::string::npos, strLog40.find(" 0 talvex/+/out/T_MSG_CHECK_RSP\n")) << strLog40;
    EXPECT_NE(std::string::npos, strLog40.find(" 0 talvex/+/out/T_MSG_CHECK_REFUSED\n")) << strLog40;
    EXPECT_NE(std::string::npos, strLog40.find(" 1 talvex/+/out/UPLOAD\n")) << strLog40;
    EXPECT_EQ(std::string::npos, strLog40.find("being dropped for client talvex-ctl")) << strLog40;
}

// A broker that keeps 300 machines' presence and keys, and reports them in its count of retained
// messages, yet hands talvex-ctl the presence of a third of them only (its ACL hides the rest,
// as a broker that lost them would): neither `machines` nor a check to all passes for the whole
// fleet. Each names what it missed and ends with 1.
TEST_F(FleetCtlTest, ABrokerThatHandsOverPartOfTheRetainedPresenceIsNotTakenForTheWholeFleet)
{
    const std::string strDir = m_tmp.Sub("partial");
    testutil::Shell("mkdir -p '" + strDir + "'");
    std::string strAcl = "topic read $SYS/#\ntopic read talvex/+/key\ntopic readwrite talvex/+/in/#\n";
    {
        CBroker open(strDir);
        ASSERT_TRUE(open.Start()) << testutil::ReadFile(open.LogPath());
        CCollector publisher;
        ASSERT_TRUE(publisher.Start(open.Port(), "publisher", {}));
        for (int i = 0; i < 300; ++i) {
            const std::string strId = "p-" + std::to_string(i);
            ASSERT_TRUE(publisher.Publish("talvex/" + strId + "/status", SignedPresence(m_web1, strId, "online"), true));
            ASSERT_TRUE(publisher.Publish("talvex/" + strId + "/key", m_web1.PublicBase64(), true));
            if (i % 3 == 0) {
                strAcl += "topic read talvex/" + strId + "/status\n";
            }
        }
        ASSERT_TRUE(publisher.WaitPublished(30000));
        ASSERT_TRUE(open.Stop());  // saves what it retained, for the broker below
    }
    ASSERT_TRUE(testutil::WriteFile(strDir + "/acl", strAcl));
    CBroker partial(strDir, "acl_file " + strDir + "/acl\nsys_interval 1\n");
    ASSERT_TRUE(partial.Start()) << testutil::ReadFile(partial.LogPath());
    const std::string strUrl = "mqtt://127.0.0.1:" + std::to_string(partial.Port());
    // The broker's count of retained messages comes with its first report.
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            return testutil::ShellOutput("mosquitto_sub -h 127.0.0.1 -p " + std::to_string(partial.Port()) +
                                         " -t '$SYS/broker/retained messages/count' -C 1 -W 2 2>/dev/null") != "";
        },
        10000));
    const std::string strMissed = "the presence of 200 machine(s) did not come, though the broker keeps their key (p-1, p-10,";
    const struct {
        const char* pszCase;
        std::vector<std::string> vecArgs;
        std::string strSays;
    } kCases[] = {
        {"machines", {"--mqtt", strUrl, "machines"}, "; the fleet may have more machines than listed"},
        {"a check to all", {"--mqtt", strUrl, "--unsigned", "--wait", "1", "check", "exist", "/etc/hosts"},
         "; machines it missed were not waited for"},
    };
    for (const auto& c : kCases) {
        std::string strOut;
        std::string strErr;
        EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, c.vecArgs, strOut, strErr), 1)) << c.pszCase << ": " << strErr;
        EXPECT_NE(std::string::npos, strErr.find(strMissed)) << c.pszCase << ": " << strErr;
        EXPECT_NE(std::string::npos, strErr.find(c.strSays)) << c.pszCase << ": " << strErr;
    }
}
