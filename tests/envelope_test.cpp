// The fleet's keys and signed envelopes: keys made and read as the openssl tool makes and reads
// them, the exact signed bytes, payloads that must not parse or verify, and the machine ids
// that may name a topic.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MachineId.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using namespace talvexhost;
using testutil::CTempDir;

// Envelopes here share this nonce, so the expected signed bytes can be written out as text. It is
// 32 lower-case hex digits, the form signing demands, and its two halves are alike: a search for
// one half plus the closing quote finds the second half.
const char* const kNonce = "0123456789abcdef0123456789abcdef";

class EnvelopeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string strWhy;
        // The pair must exist on disk before either half can be loaded. A failed ASSERT in SetUp
        // keeps the test body from running with keys that were never loaded.
        ASSERT_TRUE(GenerateKeyPair(m_dir.Sub("op.key"), m_dir.Sub("op.pub"), strWhy)) << strWhy;
        ASSERT_TRUE(m_private.LoadPrivate(m_dir.Sub("op.key"), strWhy)) << strWhy;
        ASSERT_TRUE(m_public.LoadPublic(m_dir.Sub("op.pub"), strWhy)) << strWhy;
    }

    // Whether the openssl tool finds env's signature the operator's over the documented bytes.
    bool OpensslVerifies(const _stCommandEnvelope& env) const
    {
        return testutil::WriteFile(m_dir.Sub("signed"), CommandSignedBytes(env)) &&
               testutil::WriteFile(m_dir.Sub("sig"), env.strSig) &&
               testutil::Shell("cd " + m_dir.Path() +
                               " && openssl pkeyutl -verify -rawin -pubin -inkey op.pub -in signed -sigfile sig "
                               ">/dev/null 2>&1") == 0;
    }

    // Builds an envelope that passes every field rule but is not signed yet; SignCommand fills in
    // strSig. Tests then change one field, so a refusal can be put down to that field. The fixed
    // nTs needs more than 32 bits.
    _stCommandEnvelope Command(const std::string& strBody) const
    {
        _stCommandEnvelope env;
        env.strOp = "alice";
        env.strTo = "all";
        env.strType = "T_MSG_CHECK";
        env.nTs = 1766400000123;
        env.strNonce = kNonce;
        env.strBody = strBody;
        return env;
    }

    CTempDir m_dir;
    CEd25519Key m_private;
    CEd25519Key m_public;
};

// The openssl tool serves as the independent side: it reads a key written here, and a key it wrote
// is read here. Midway m_public is replaced by the tool's key, so the checks after that no longer
// concern op.pub.
TEST_F(EnvelopeTest, KeysInteroperateWithTheOpensslTool)
{
    struct stat st;
    ASSERT_EQ(stat(m_dir.Sub("op.key").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must be exactly read and
    // write for the owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Never overwrites: neither a private nor a public file in the way.
    std::string strWhy;
    EXPECT_FALSE(GenerateKeyPair(m_dir.Sub("op.key"), m_dir.Sub("other.pub"), strWhy));
    // A refused call leaves nothing behind, so no public file appears without its private one.
    EXPECT_FALSE(testutil::Exists(m_dir.Sub("other.pub")));
    EXPECT_FALSE(GenerateKeyPair(m_dir.Sub("new.key"), m_dir.Sub("op.pub"), strWhy));
    // Here the private path is free and only the public one is taken. The private file must still
    // be absent afterwards, or half a pair would remain.
    EXPECT_FALSE(testutil::Exists(m_dir.Sub("new.key")));

    // The tool reads our private key, and its public half is ours.
    const std::string strDir = m_dir.Path();
    ASSERT_EQ(testutil::Shell("cd " + strDir + " && openssl pkey -in op.key -pubout -out tool.pub 2>/dev/null"), 0);
    CEd25519Key toolPub;
    ASSERT_TRUE(toolPub.LoadPublic(m_dir.Sub("tool.pub"), strWhy)) << strWhy;
    // Two derivations of the public half are compared, the tool's from op.key and the one
    // m_private makes itself; the next line adds the half read from op.pub.
    EXPECT_EQ(toolPub.PublicBase64(), m_private.PublicBase64());
    EXPECT_EQ(m_public.PublicBase64(), m_private.PublicBase64());
    // Base64 turns 32 bytes into 44 characters: ten groups of 3 bytes give 40, and the last 2
    // bytes give 4 more with one "=".
    EXPECT_EQ(m_private.PublicBase64().size(), 44u);  // 32 raw bytes
    // The DER form of an Ed25519 public key ends in the 32 raw key bytes, so the fingerprint is
    // the SHA-256 of those alone, in lower-case hex. The cut drops the file name sha256sum prints,
    // and tr the line end, which would spoil the comparison.
    EXPECT_EQ(m_private.Fingerprint(), testutil::ShellOutput("cd " + strDir +
                                                             " && openssl pkey -pubin -in op.pub -outform DER "
                                                             "| tail -c 32 | sha256sum | cut -c1-64 | tr -d '\\n'"));

    // A key the tool made signs what the tool verifies, and we verify the tool's signature.
    ASSERT_EQ(testutil::Shell("cd " + strDir + " && openssl genpkey -algorithm ed25519 -out t.key 2>/dev/null && "
                                               "openssl pkey -in t.key -pubout -out t.pub && printf 'msg\\nline' > m && "
                                               "openssl pkeyutl -sign -rawin -inkey t.key -in m -out m.sig"),
              0);
    CEd25519Key toolKey;
    ASSERT_TRUE(toolKey.LoadPrivate(m_dir.Sub("t.key"), strWhy)) << strWhy;
    std::string strSig;
    ASSERT_TRUE(toolKey.Sign("msg\nline", strSig));
    EXPECT_EQ(strSig, testutil::ReadFile(m_dir.Sub("m.sig")));  // Ed25519 is deterministic
    // From here m_public holds the tool's key and is no longer the partner of m_private.
    EXPECT_TRUE(m_public.FromPublicBase64(toolKey.PublicBase64(), strWhy));
    EXPECT_TRUE(m_public.Verify("msg\nline", testutil::ReadFile(m_dir.Sub("m.sig"))));

    // A public key cannot sign, and files that hold no Ed25519 key are refused with the path.
    EXPECT_FALSE(m_public.Sign("x", strSig));
    // A P-256 key is a well-formed private key of another algorithm, so its refusal shows that the
    // key type is checked and not just the file format.
    ASSERT_EQ(testutil::Shell("cd " + strDir + " && openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 "
                                               "-out ec.key 2>/dev/null"),
              0);
    // The cases are a key of the wrong algorithm, a public file where a private one is expected,
    // and no file at all. After each the key object must still count as not loaded.
    for (const char* pszName : {"ec.key", "op.pub", "missing.key"}) {
        CEd25519Key key;
        EXPECT_FALSE(key.LoadPrivate(m_dir.Sub(pszName), strWhy)) << pszName;
        EXPECT_NE(strWhy.find(pszName), std::string::npos) << strWhy;
        EXPECT_FALSE(key.IsLoaded());
    }
    // The refused texts are empty, too short (4 characters give 3 bytes), not base64, and too
    // long: 48 characters with two "=" give 34 bytes, where a key has 32.
    for (const char* pszB64 : {"", "AAAA", "not base64!", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ=="}) {
        EXPECT_FALSE(m_public.FromPublicBase64(pszB64, strWhy)) << pszB64;
    }
}

TEST_F(EnvelopeTest, CommandSignsTheDocumentedBytesAndRoundTrips)
{
    _stCommandEnvelope env = Command("{\"check\":\"md5\"}");
    EXPECT_EQ(CommandSignedBytes(env),
              "talvex-command-v1\nalice\nall\nT_MSG_CHECK\n1766400000123\n" + std::string(kNonce) +
                  "\n{\"check\":\"md5\"}");
    std::string strJson;
    std::string strWhy;
    ASSERT_TRUE(SignCommand(m_private, env, strJson, strWhy)) << strWhy;
    EXPECT_EQ(strJson.rfind("{\"v\": 1, \"op\": \"alice\", \"to\": \"all\", \"type\": \"T_MSG_CHECK\", "
                                     "\"ts\": 1766400000123, ",
                            0),
              0u)
        << strJson;
    // The signature is the openssl tool's over the documented bytes.
    EXPECT_TRUE(OpensslVerifies(env));

    _stCommandEnvelope parsed;
    ASSERT_TRUE(ParseCommand(strJson, parsed, strWhy)) << strWhy;
    EXPECT_EQ(parsed.strOp, "alice");
    EXPECT_EQ(parsed.nTs, 1766400000123);
    EXPECT_EQ(parsed.strBody, env.strBody);
    EXPECT_TRUE(VerifyCommand(m_public, parsed));

    // Bytes that are not UTF-8 travel as body_b64 and are signed as themselves.
    _stCommandEnvelope binary = Command(std::string("\xff\x00\n", 3));
    ASSERT_TRUE(SignCommand(m_private, binary, strJson, strWhy)) << strWhy;
    EXPECT_NE(strJson.find("\"body_b64\": \"/wAK\""), std::string::npos) << strJson;
    ASSERT_TRUE(ParseCommand(strJson, parsed, strWhy)) << strWhy;
    EXPECT_EQ(parsed.strBody, binary.strBody);
    EXPECT_TRUE(VerifyCommand(m_public, parsed));
}

TEST_F(EnvelopeTest, CommandFieldsOutsideTheRulesAreNotSigned)
{
    // The lambdas capture nothing, so they convert to plain function pointers.
    struct _stCase {
        const char* pszWhat;
        void (*fnBreak)(_stCommandEnvelope&);
    };
    // An LF in a field would shift the signed lines: op "a\nb" would read as op "a" followed by to
    // "b". The NUL case passes its length so that the X behind the NUL is kept. The short nonce
    // has 16 digits instead of 32.
    const _stCase kCases[] = {
        {"op with LF", [](_stCommandEnvelope& e) { e.strOp = "a\nb"; }},
        {"op empty", [](_stCommandEnvelope& e) { e.strOp.clear(); }},
        {"to with /", [](_stCommandEnvelope& e) { e.strTo = "a/b"; }},
        {"to with +", [](_stCommandEnvelope& e) { e.strTo = "+"; }},
        {"type with #", [](_stCommandEnvelope& e) { e.strType = "T#"; }},
        {"type with NUL", [](_stCommandEnvelope& e) { e.strType = std::string("T\0X", 3); }},
        {"op not UTF-8", [](_stCommandEnvelope& e) { e.strOp = "\xff"; }},
        {"nonce upper case", [](_stCommandEnvelope& e) { e.strNonce = "0123456789ABCDEF0123456789abcdef"; }},
        {"nonce short", [](_stCommandEnvelope& e) { e.strNonce = "0123456789abcdef"; }},
        {"ts negative", [](_stCommandEnvelope& e) { e.nTs = -1; }},
    };
    for (const _stCase& c : kCases) {
        _stCommandEnvelope env = Command("x");
        c.fnBreak(env);
        std::string strJson;
        std::string strWhy;
        EXPECT_FALSE(SignCommand(m_private, env, strJson, strWhy)) << c.pszWhat;
        EXPECT_FALSE(strWhy.empty()) << c.pszWhat;
    }
    EXPECT_EQ(NewNonce().size(), 32u);
    EXPECT_TRUE(IsNonce(NewNonce()));
    EXPECT_NE(NewNonce(), NewNonce());
}

// Each payload is the signed one with one change; none may parse, or, when it parses, verify.
TEST_F(EnvelopeTest, TamperedOrMalformedPayloadsAreRefused)
{
    _stCommandEnvelope env = Command("{\"check\":\"md5\"}");
    std::string strGood;
    std::string strWhy;
    ASSERT_TRUE(SignCommand(m_private, env, strGood, strWhy)) << strWhy;
    // Works on a copy of the good payload and changes the first match only. If the text is not
    // found, the EXPECT reports it, so a case cannot quietly test the unchanged payload. ASSERT
    // cannot be used here, since it returns without a value and this lambda returns a string.
    auto replaced = [&strGood](const std::string& strFrom, const std::string& strTo) {
        std::string strOut = strGood;
        const size_t nAt = strOut.find(strFrom);
        EXPECT_NE(nAt, std::string::npos) << strFrom;
        return nAt == std::string::npos ? strOut : strOut.replace(nAt, strFrom.size(), strTo);
    };
    // The payload holds the signature in this encoding, so this is the text the signature cases
    // look for.
    const std::string strSigB64 = Base64Encode(env.strSig);
    struct _stCase {
        const char* pszWhat;
        std::string strPayload;
        bool bParses;  // a well-formed payload whose signature no longer fits
    };
    // The false cases break the form and must fail in ParseCommand: "AAAA" is good base64 but
    // gives 3 bytes, not the 64 of a signature. The true cases stay well-formed, such as a ts
    // ending in 124 instead of 123, or 64 bytes of 'x' as signature, and only VerifyCommand can
    // refuse them. The last one moves the body to body_b64 and also turns md5 into md6.
    const std::vector<_stCase> vecCases = {
        {"bare body", "{\"check\":\"md5\"}", false},
        {"not JSON", "talvex", false},
        {"an array", "[1]", false},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), false},
        {"v 2", replaced("\"v\": 1", "\"v\": 2"), false},
        {"v as text", replaced("\"v\": 1", "\"v\": \"1\""), false},
        {"ts as text", replaced("1766400000123", "\"1766400000123\""), false},
        {"ts fractional", replaced("1766400000123", "1766400000123.5"), false},
        {"ts negative", replaced("1766400000123", "-1766400000123"), false},
        {"nonce upper case", replaced("0123456789abcdef\"", "0123456789ABCDEF\""), false},
        {"to with +", replaced("\"to\": \"all\"", "\"to\": \"a+\""), false},
        {"body and body_b64", replaced("\"body\"", "\"body_b64\": \"AA==\", \"body\""), false},
        {"no sig", replaced("\"sig\"", "\"sag\""), false},
        {"garbage sig", replaced(strSigB64, "garbage"), false},
        {"short sig", replaced(strSigB64, "AAAA"), false},
        {"not UTF-8", replaced("alice", "al\xff"), false},
        {"body one byte changed", replaced("md5", "md6"), true},
        {"op changed", replaced("alice", "alicf"), true},
        {"to changed", replaced("\"all\"", "\"m1\""), true},
        {"type changed", replaced("T_MSG_CHECK", "T_MSG_UNINSTALL"), true},
        {"ts changed", replaced("1766400000123", "1766400000124"), true},
        {"nonce changed", replaced(kNonce, "1123456789abcdef0123456789abcdef"), true},
        {"another sig", replaced(strSigB64, Base64Encode(std::string(64, 'x'))), true},
        {"body sent as body_b64", replaced("\"body\": \"{\\\"check\\\":\\\"md5\\\"}\"",
                                           "\"body_b64\": \"" + Base64Encode("{\"check\":\"md6\"}") + "\""),
         true},
    };
    for (const _stCase& c : vecCases) {
        // A new envelope per case, so no field parsed for an earlier one can remain.
        _stCommandEnvelope parsed;
        const bool bParsed = ParseCommand(c.strPayload, parsed, strWhy);
        EXPECT_EQ(bParsed, c.bParses) << c.pszWhat << ": " << strWhy;
        if (bParsed) {
            EXPECT_FALSE(VerifyCommand(m_public, parsed)) << c.pszWhat;
        }
    }
    // Signed by another key.
    CEd25519Key other;
    // The public path is left empty because only the private half is needed. The payload made with
    // it is correct in every way except the key.
    ASSERT_TRUE(GenerateKeyPair(m_dir.Sub("other.key"), "", strWhy)) << strWhy;
    ASSERT_TRUE(other.LoadPrivate(m_dir.Sub("other.key"), strWhy)) << strWhy;
    std::string strOther;
    ASSERT_TRUE(SignCommand(other, env, strOther, strWhy));
    _stCommandEnvelope parsed;
    ASSERT_TRUE(ParseCommand(strOther, parsed, strWhy)) << strWhy;
    EXPECT_FALSE(VerifyCommand(m_public, parsed));
}

// A command with an expiry signs its own layout; each change a relay could make to it, the
// version taken down to 1 included, leaves a payload that does not parse or does not verify.
TEST_F(EnvelopeTest, CommandWithAnExpirySignsItsOwnLayoutAndResistsEveryChange)
{
    _stCommandEnvelope env = Command("{\"check\":\"md5\"}");
    env.nVersion = 2;
    env.nExp = 1767004800123;
    EXPECT_EQ(CommandSignedBytes(env), "talvex-command-v2\nalice\nall\nT_MSG_CHECK\n1766400000123\n1767004800123\n" +
                                           std::string(kNonce) + "\n{\"check\":\"md5\"}");
    std::string strGood;
    std::string strWhy;
    ASSERT_TRUE(SignCommand(m_private, env, strGood, strWhy)) << strWhy;
    EXPECT_EQ(strGood.rfind("{\"v\": 2, \"op\": \"alice\", \"to\": \"all\", \"type\": \"T_MSG_CHECK\", "
                            "\"ts\": 1766400000123, \"exp\": 1767004800123, ",
                            0),
              0u)
        << strGood;
    EXPECT_TRUE(OpensslVerifies(env));
    _stCommandEnvelope parsed;
    ASSERT_TRUE(ParseCommand(strGood, parsed, strWhy)) << strWhy;
    EXPECT_EQ(parsed.nVersion, 2);
    EXPECT_EQ(parsed.nExp, env.nExp);
    EXPECT_TRUE(VerifyCommand(m_public, parsed));
    EXPECT_EQ(CommandHash(parsed), Sha256Hex(CommandSignedBytes(env)));

    auto replaced = [&strGood](const std::string& strFrom, const std::string& strTo) {
        std::string strOut = strGood;
        const size_t nAt = strOut.find(strFrom);
        EXPECT_NE(nAt, std::string::npos) << strFrom;
        return nAt == std::string::npos ? strOut : strOut.replace(nAt, strFrom.size(), strTo);
    };
    const struct {
        const char* pszWhat;
        std::string strPayload;
        bool bParses;
    } kCases[] = {
        {"exp removed", replaced(", \"exp\": 1767004800123", ""), false},
        {"exp kept with v 1", replaced("\"v\": 2", "\"v\": 1"), false},
        {"exp as text", replaced("1767004800123", "\"1767004800123\""), false},
        {"exp before ts", replaced("1767004800123", "1766400000122"), false},
        {"v 3", replaced("\"v\": 2", "\"v\": 3"), false},
        {"v downgraded to 1, exp removed",
         replaced(", \"exp\": 1767004800123", "").replace(0, std::string("{\"v\": 2").size(), "{\"v\": 1"), true},
        {"exp later", replaced("1767004800123", "1767609600123"), true},
        {"exp sooner", replaced("1767004800123", "1766400000123"), true},
        {"body changed", replaced("md5", "md6"), true},
        {"to changed", replaced("\"all\"", "\"label:web\""), true},
        {"ts changed", replaced("1766400000123", "1766400000124"), true},
    };
    for (const auto& c : kCases) {
        const bool bParsed = ParseCommand(c.strPayload, parsed, strWhy);
        EXPECT_EQ(bParsed, c.bParses) << c.pszWhat << ": " << strWhy << "\n" << c.strPayload;
        if (bParsed) {
            EXPECT_FALSE(VerifyCommand(m_public, parsed)) << c.pszWhat;
        }
    }
    env.nExp = env.nTs - 1;
    EXPECT_FALSE(SignCommand(m_private, env, strGood, strWhy));
    EXPECT_NE(strWhy.find("exp must not be before ts"), std::string::npos) << strWhy;
}

// The times a host holds a command to, at their edges: a version 1 within the age either way,
// a version 2 from ts less the age until exp, and valid no longer than the bound.
TEST_F(EnvelopeTest, CommandTimesAreJudgedByVersion)
{
    const int64_t nTs = 1766400000000;
    const int64_t kDay = 86400000;
    _stCommandTimes times;  // 300 s, a week
    const struct {
        const char* pszWhat;
        int nVersion;
        int64_t nExp;
        int64_t nNow;
        const char* pszWhy;  // null: in time
    } kCases[] = {
        {"v1 now", 1, 0, nTs, nullptr},
        {"v1 300 s old", 1, 0, nTs + 300000, nullptr},
        {"v1 301 s old", 1, 0, nTs + 301000, "ts is 301 s behind this machine's clock; at most 300 s allowed"},
        {"v1 301 s ahead", 1, 0, nTs - 301000, "ts is 301 s ahead of this machine's clock; at most 300 s allowed"},
        {"v2 a day old", 2, nTs + 7 * kDay, nTs + kDay, nullptr},
        {"v2 at its exp", 2, nTs + 7 * kDay, nTs + 7 * kDay, nullptr},
        {"v2 1 ms past its exp", 2, nTs + 7 * kDay, nTs + 7 * kDay + 1, "expired 1 s ago by this machine's clock"},
        {"v2 an hour past its exp", 2, nTs + kDay, nTs + kDay + 3600000, "expired 3600 s ago"},
        {"v2 300 s ahead", 2, nTs + kDay, nTs - 300000, nullptr},
        {"v2 301 s ahead", 2, nTs + kDay, nTs - 301000, "ts is 301 s ahead of this machine's clock"},
        {"v2 valid a week", 2, nTs + 7 * kDay, nTs, nullptr},
        {"v2 valid a week and a second", 2, nTs + 7 * kDay + 1000, nTs,
         "exp is 604801 s after ts; at most 604800 s allowed (command_max_valid_s)"},
        {"v2 valid for no time", 2, nTs, nTs, nullptr},
    };
    for (const auto& c : kCases) {
        _stCommandEnvelope env = Command("{}");
        env.nTs = nTs;
        env.nVersion = c.nVersion;
        env.nExp = c.nExp;
        std::string strWhy;
        EXPECT_EQ(CommandInTime(env, c.nNow, times, strWhy), c.pszWhy == nullptr) << c.pszWhat << ": " << strWhy;
        if (c.pszWhy != nullptr) {
            EXPECT_NE(strWhy.find(c.pszWhy), std::string::npos) << c.pszWhat << ": " << strWhy;
        }
    }
}

// The operator's side makes either version, and a relay that is no host checks what an operator
// sent it: its key, its signature and its times.
TEST_F(EnvelopeTest, MadeCommandsVerifyForARelayThatKnowsTheOperator)
{
    std::string strJson;
    std::string strWhy;
    _stCommandEnvelope env;
    ASSERT_TRUE(MakeCommand(m_private, "alice", "label:web", "T_MSG_CHECK", "{\"check\":\"md5\"}", 7 * 86400000LL, env,
                            strJson, strWhy))
        << strWhy;
    EXPECT_EQ(env.nVersion, 2);
    EXPECT_EQ(env.nExp - env.nTs, 7 * 86400000LL);
    EXPECT_LE(std::abs(env.nTs - UnixMillis()), 60000);
    EXPECT_TRUE(IsNonce(env.strNonce));
    _stCommandEnvelope v1;
    std::string strV1;
    ASSERT_TRUE(MakeCommand(m_private, "alice", "all", "T_MSG_CHECK", "{}", 0, v1, strV1, strWhy)) << strWhy;
    EXPECT_EQ(strV1.rfind("{\"v\": 1,", 0), 0u) << strV1;
    EXPECT_EQ(strV1.find("\"exp\""), std::string::npos) << strV1;
    EXPECT_NE(v1.strNonce, env.strNonce);
    EXPECT_FALSE(MakeCommand(m_private, "alice", "all", "T_MSG_CHECK", "{}", -1, v1, strV1, strWhy));
    EXPECT_FALSE(MakeCommand(m_private, "a/b", "all", "T_MSG_CHECK", "{}", 0, v1, strV1, strWhy));

    CEd25519Key other;
    ASSERT_TRUE(GenerateKeyPair(m_dir.Sub("other.key"), "", strWhy)) << strWhy;
    ASSERT_TRUE(other.LoadPrivate(m_dir.Sub("other.key"), strWhy)) << strWhy;
    std::string strOther;
    _stCommandEnvelope otherEnv;
    ASSERT_TRUE(MakeCommand(other, "alice", "all", "T_MSG_CHECK", "{}", 3600000, otherEnv, strOther, strWhy));
    auto keyOf = [this](const std::string& strOp) { return strOp == "alice" ? &m_public : nullptr; };
    const _stCommandTimes times;
    const struct {
        const char* pszWhat;
        std::string strPayload;
        int64_t nNow;
        const char* pszWhy;  // null: verified
    } kCases[] = {
        {"sound", strJson, env.nTs + 86400000, nullptr},
        {"expired", strJson, env.nExp + 1000, "expired 1 s ago"},
        {"unknown operator", std::string(strJson).replace(strJson.find("alice"), 5, "bobby"), env.nTs, "unknown operator \"bobby\""},
        {"another key", strOther, otherEnv.nTs, "bad signature"},
        {"no envelope", "{\"check\":\"md5\"}", env.nTs, "not a command envelope"},
    };
    for (const auto& c : kCases) {
        _stCommandEnvelope parsed;
        EXPECT_EQ(VerifyOperatorCommand(c.strPayload, keyOf, c.nNow, times, parsed, strWhy), c.pszWhy == nullptr)
            << c.pszWhat << ": " << strWhy;
        if (c.pszWhy != nullptr) {
            EXPECT_NE(strWhy.find(c.pszWhy), std::string::npos) << c.pszWhat << ": " << strWhy;
        }
    }
}

// The three purposes sign different layouts: one kind of signature never passes as another.
TEST_F(EnvelopeTest, AnswersAndUploadRecordsSignTheirOwnLayouts)
{
    _stAnswerEnvelope answer;
    answer.strMachine = "m1";
    answer.strType = "T_MSG_CHECK";
    answer.nTs = 5;
    answer.strRe = kNonce;
    answer.strCmd = std::string(64, 'c');
    answer.strBody = "{\"check_ret\":1}";
    EXPECT_EQ(AnswerSignedBytes(answer), "talvex-answer-v2\nm1\nT_MSG_CHECK\n5\n" + std::string(kNonce) + "\n" +
                                             std::string(64, 'c') + "\n{\"check_ret\":1}");
    std::string strJson;
    std::string strWhy;
    ASSERT_TRUE(SignAnswer(m_private, answer, strJson, strWhy)) << strWhy;
    EXPECT_EQ(strJson.rfind("{\"v\": 2, \"machine\": \"m1\", \"type\": \"T_MSG_CHECK\", \"ts\": 5, ", 0), 0u)
        << strJson;
    _stAnswerEnvelope parsedAnswer;
    ASSERT_TRUE(ParseAnswer(strJson, parsedAnswer, strWhy)) << strWhy;
    EXPECT_EQ(parsedAnswer.strRe, kNonce);
    EXPECT_EQ(parsedAnswer.strCmd, answer.strCmd);
    EXPECT_TRUE(VerifyAnswer(m_public, parsedAnswer));
    // The hash is signed: an answer moved to another command does not verify.
    parsedAnswer.strCmd = std::string(64, 'd');
    EXPECT_FALSE(VerifyAnswer(m_public, parsedAnswer));
    // A version 1 answer, bound to a nonce alone, is not read.
    std::string strV1 = strJson;
    strV1.replace(0, 7, "{\"v\": 1");
    EXPECT_FALSE(ParseAnswer(strV1, parsedAnswer, strWhy));
    // An answer to an unsigned command has an empty "re" and "cmd"; anything else is refused.
    const struct {
        const char* pszRe;
        std::string strCmd;
        bool bSigns;
    } rows[] = {
        {"", "", true},
        {"abc", std::string(64, 'c'), false},
        {kNonce, "", false},
        {"", std::string(64, 'c'), false},
        {kNonce, std::string(63, 'c'), false},
        {kNonce, std::string(64, 'C'), false},
    };
    for (const auto& row : rows) {
        answer.strRe = row.pszRe;
        answer.strCmd = row.strCmd;
        EXPECT_EQ(SignAnswer(m_private, answer, strJson, strWhy), row.bSigns) << row.pszRe << " " << row.strCmd;
    }
    EXPECT_EQ(CommandHash(Command("x")), Sha256Hex(CommandSignedBytes(Command("x"))));
    // A command's fields laid out as an answer: the command signature does not carry over.
    _stCommandEnvelope command = Command("{\"check_ret\":1}");
    ASSERT_TRUE(SignCommand(m_private, command, strJson, strWhy));
    parsedAnswer.strSig = command.strSig;
    EXPECT_FALSE(VerifyAnswer(m_public, parsedAnswer));

    ASSERT_TRUE(testutil::WriteFile(m_dir.Sub("up.bin"), std::string("\x01\x02payload", 9)));
    ASSERT_TRUE(SignUploadFile(m_private, "m1", "up.bin", m_dir.Sub("up.bin"), strJson, strWhy)) << strWhy;
    _stUploadRecord rec;
    ASSERT_TRUE(ParseUploadRecord(strJson, rec, strWhy)) << strWhy;
    EXPECT_EQ(rec.nSize, 9u);
    EXPECT_EQ(rec.strSha256, testutil::ShellOutput("sha256sum " + m_dir.Sub("up.bin") + " | cut -c1-64 | tr -d '\\n'"));
    EXPECT_EQ(UploadSignedBytes(rec), "talvex-upload-v1\nm1\nup.bin\n9\n" + rec.strSha256 + "\n" +
                                          std::to_string(rec.nTs));
    EXPECT_TRUE(VerifyUploadRecord(m_public, rec));
    rec.nSize = 10;
    EXPECT_FALSE(VerifyUploadRecord(m_public, rec));
    EXPECT_FALSE(SignUploadFile(m_private, "m1", "a/b", m_dir.Sub("up.bin"), strJson, strWhy));
    EXPECT_FALSE(SignUploadFile(m_private, "m1", "gone", m_dir.Sub("gone"), strJson, strWhy));
    EXPECT_NE(strWhy.find("gone"), std::string::npos) << strWhy;
}

// A key of small order verifies signatures made without any private key, and a non-canonical
// one is a second name for a key: each is refused as raw base64 (known machines, trust from
// the broker) and as a PEM file (operators, trust from a file), and so nothing signed is
// ever checked against it.
TEST_F(EnvelopeTest, WeakAndNonCanonicalPublicKeysAreRefusedWhereverLoaded)
{
    const std::string strFf30(60, 'f');
    const struct {
        const char* pszWhat;
        std::string strHex;
        const char* pszWhy;  // empty: accepted
    } rows[] = {
        {"all zero (order 4)", std::string(64, '0'), "small order"},
        {"the neutral point", "01" + std::string(62, '0'), "small order"},
        {"order 2", "ec" + strFf30 + "7f", "small order"},
        {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", "small order"},
        {"order 8, sign bit set", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", "small order"},
        {"y = p, another name for 0", "ed" + strFf30 + "7f", "canonical"},
        {"y = p + 1, another name for the neutral point", "ee" + strFf30 + "7f", "canonical"},
        {"y = 2^255 - 1", "ff" + strFf30 + "7f", "canonical"},
        {"the base point", "5866666666666666666666666666666666666666666666666666666666666666", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pszWhat);
        std::string strRaw;
        for (size_t i = 0; i < row.strHex.size(); i += 2) {
            strRaw += static_cast<char>(std::stoi(row.strHex.substr(i, 2), nullptr, 16));
        }
        CEd25519Key key;
        std::string strWhy;
        EXPECT_EQ(key.FromPublicBase64(Base64Encode(strRaw), strWhy), *row.pszWhy == '\0') << strWhy;
        EXPECT_NE(strWhy.find(row.pszWhy), std::string::npos) << strWhy;
        EXPECT_EQ(key.IsLoaded(), *row.pszWhy == '\0');
        // The same key as a PEM file: the raw key after the fixed DER prefix of an Ed25519 key.
        const std::string strDer = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + strRaw;
        ASSERT_TRUE(testutil::WriteFile(m_dir.Sub("weak.pub"), "-----BEGIN PUBLIC KEY-----\n" + Base64Encode(strDer) +
                                                                   "\n-----END PUBLIC KEY-----\n"));
        strWhy.clear();
        EXPECT_EQ(key.LoadPublic(m_dir.Sub("weak.pub"), strWhy), *row.pszWhy == '\0') << strWhy;
        EXPECT_NE(strWhy.find(row.pszWhy), std::string::npos) << strWhy;
    }
    // A forgery under the all-zero key: the signature (neutral point, 0) that such a key
    // accepts for any bytes is never even tried.
    CEd25519Key zero;
    std::string strWhy;
    EXPECT_FALSE(zero.FromPublicBase64(Base64Encode(std::string(32, '\0')), strWhy));
    EXPECT_FALSE(zero.Verify("anything", "\x01" + std::string(63, '\0')));
}

TEST(MachineIdTest, OnlyWhatEveryBrokerKeepsIsAnId)
{
    const std::string str64(64, 'a');
    const struct {
        std::string strId;
        std::string strProblem;  // how the reason starts; empty: an id
    } kCases[] = {
        {"web-1", ""},
        {"A_z-09", ""},
        {"4c4c4544-0042-3510-8052-b7c04f4b4e31", ""},  // /etc/machine-id as a UUID
        {str64, ""},
        {"web.1", "\".\" cannot stand in a machine id (RabbitMQ turns it into \"/\"); use letters, digits, "
                  "\"_\" or \"-\", such as \"web-1\""},
        {"web1.example.com", "\".\" cannot stand in a machine id (RabbitMQ turns it into \"/\"); use letters, "
                             "digits, \"_\" or \"-\", such as \"web1-example-com\""},
        {"db*", "\"*\" cannot stand in a machine id (RabbitMQ takes it as a wildcard); use letters, digits, \"_\" "
                "or \"-\", such as \"db-\""},
        {"a/b", "\"/\" cannot stand in a machine id (it divides topic levels);"},
        {"x#", "\"#\" cannot stand in a machine id (it is an MQTT wildcard);"},
        {"+", "\"+\" cannot stand in a machine id (it is an MQTT wildcard); use letters, digits, \"_\" or \"-\", "
              "such as \"web-1\""},
        {"my host", "a space cannot stand in a machine id; use letters, digits, \"_\" or \"-\", such as \"my-host\""},
        {"caf\xc3\xa9", "the byte 0xC3 cannot stand in a machine id; use letters, digits, \"_\" or \"-\", such as "
                        "\"caf-\""},
        {std::string("a\0b", 3), "the byte 0x00 cannot stand in a machine id;"},
        {"", "a machine id cannot be empty"},
        {str64 + "b", "a machine id has at most 64 characters, this one 65; use a shorter one, such as \"" + str64 +
                          "\""},
        // The first bad character is named, and the offer fixes the length as well.
        {std::string(70, 'x') + ".y", "\".\" cannot stand in a machine id (RabbitMQ turns it into \"/\"); use "
                                      "letters, digits, \"_\" or \"-\", such as \"" + std::string(64, 'x') + "\""},
    };
    for (const auto& c : kCases) {
        const std::string strProblem = MachineIdProblem(c.strId);
        EXPECT_EQ(c.strProblem.empty(), IsMachineId(c.strId)) << c.strId;
        if (c.strProblem.empty()) {
            EXPECT_EQ("", strProblem) << c.strId;
        } else {
            EXPECT_EQ(0u, strProblem.find(c.strProblem)) << c.strId << ": " << strProblem;
            // What it offers instead is an id itself.
            const size_t nSuch = strProblem.rfind("such as \"");
            ASSERT_NE(std::string::npos, nSuch) << strProblem;
            EXPECT_TRUE(IsMachineId(strProblem.substr(nSuch + 9, strProblem.size() - nSuch - 10))) << strProblem;
        }
    }
}

}  // namespace
