// The host's package signature check, with keys and signatures made by the openssl tool and
// the signature served by a real HTTP server on 127.0.0.1.
#include "host/PackageSignature.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "tests/TestUtil.h"

namespace {

using testutil::Shell;
using testutil::WriteFile;

const char* const kPrefix = "signature check failed: ";

class SignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strSite = m_tmp.Sub("site");
        ASSERT_EQ(0, Shell("mkdir -p '" + m_strSite + "'"));
        const std::string d = m_tmp.Path();
        ASSERT_EQ(0, Shell("cd '" + d + "' && openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null && "
                           "openssl pkey -in key.pem -pubout -out pub.pem && "
                           "openssl genpkey -algorithm ed25519 -out other.pem 2>/dev/null && "
                           "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 2>/dev/null | "
                           "openssl pkey -pubout -out rsa.pem"));
        ASSERT_TRUE(WriteFile(d + "/garbage.pem", "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n"));
        m_strFile = d + "/pkg.zip";
        ASSERT_TRUE(WriteFile(m_strFile, std::string(100000, 'z') + "end"));
        Sign("key.pem", "good.sig");
        Sign("other.pem", "other.sig");
        ASSERT_EQ(0, Shell("head -c 63 '" + m_strSite + "/good.sig' > '" + m_strSite + "/short.sig' && "
                           "{ cat '" + m_strSite + "/good.sig'; printf x; } > '" + m_strSite + "/long.sig'"));
        m_pServer.reset(new testutil::CHttpServer(m_strSite));
        ASSERT_TRUE(m_pServer->Ready());
        hostagent::Settings().strPackagePublicKey = d + "/pub.pem";
    }

    void TearDown() override { hostagent::Settings().strPackagePublicKey.clear(); }

    void Sign(const std::string& strKey, const std::string& strSig)
    {
        ASSERT_EQ(0, Shell("openssl pkeyutl -sign -rawin -inkey '" + m_tmp.Sub(strKey) + "' -in '" + m_strFile +
                           "' -out '" + m_strSite + "/" + strSig + "'"));
    }

    // The lines of the check itself (the HTTP service logs its own failures besides).
    static std::vector<std::string> CheckLines(const hostagent::test::CLogCapture& log)
    {
        std::vector<std::string> vec;
        for (const auto& line : log.Lines()) {
            if (line.strText.compare(0, strlen(kPrefix), kPrefix) == 0) {
                EXPECT_EQ(2, line.nLevel) << line.strText;
                vec.push_back(line.strText.substr(strlen(kPrefix)));
            }
        }
        return vec;
    }

    testutil::CTempDir m_tmp;
    std::string m_strSite;
    std::string m_strFile;
    std::unique_ptr<testutil::CHttpServer> m_pServer;
};

TEST_F(SignatureTest, FailsClosedWithOneLineNamingTheCause)
{
    const std::string d = m_tmp.Path();
    ASSERT_EQ(0, Shell("cp '" + d + "/pub.pem' '" + d + "/locked.pem' && chmod 000 '" + d + "/locked.pem'"));
    ASSERT_EQ(0, chmod(d.c_str(), 0755));
    struct _stCase {
        const char* pszName;
        std::string strKey;   // the package_public_key setting
        std::string strSig;   // path on the server
        std::string strLine;  // the check's one line, after its prefix
        bool bChangeFile;
    };
    const std::string strPkg = m_strFile;
    const std::vector<_stCase> vecCases = {
        {"no key", "", "/good.sig", "no trusted key configured (package_public_key)", false},
        {"key missing", d + "/none.pem", "/good.sig",
         "trusted key " + d + "/none.pem cannot be read: No such file or directory", false},
        {"key unreadable", d + "/locked.pem", "/good.sig",
         "trusted key " + d + "/locked.pem cannot be read: Permission denied", false},
        {"rsa key", d + "/rsa.pem", "/good.sig",
         "trusted key " + d + "/rsa.pem is not an Ed25519 public key in PEM form", false},
        {"garbage key", d + "/garbage.pem", "/good.sig",
         "trusted key " + d + "/garbage.pem is not an Ed25519 public key in PEM form", false},
        {"private key as reference", d + "/key.pem", "/good.sig",
         "trusted key " + d + "/key.pem is not an Ed25519 public key in PEM form", false},
        {"no signature", d + "/pub.pem", "/none.sig", "no signature at " + m_pServer->Url("/none.sig"), false},
        {"63 bytes", d + "/pub.pem", "/short.sig",
         "signature at " + m_pServer->Url("/short.sig") + " is 63 bytes, not 64", false},
        {"65 bytes", d + "/pub.pem", "/long.sig",
         "signature at " + m_pServer->Url("/long.sig") + " is 65 bytes, not 64", false},
        {"other key", d + "/pub.pem", "/other.sig",
         "signature of " + strPkg + " does not verify with the trusted key", false},
        {"changed after signing", d + "/pub.pem", "/good.sig",
         "signature of " + strPkg + " does not verify with the trusted key", true},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszName);
        if (c.bChangeFile) {
            ASSERT_EQ(0, Shell("printf X >> '" + strPkg + "'"));
        }
        hostagent::Settings().strPackagePublicKey = c.strKey;
        hostagent::test::CLogCapture log;
        if (c.strKey == d + "/locked.pem") {
            // As root the mode would not keep the file from being read.
            testutil::CUnprivileged unprivileged;
            EXPECT_FALSE(CPackageSignature::VerifyFile(strPkg, m_pServer->Url(c.strSig)));
        } else {
            EXPECT_FALSE(CPackageSignature::VerifyFile(strPkg, m_pServer->Url(c.strSig)));
        }
        EXPECT_EQ(std::vector<std::string>{c.strLine}, CheckLines(log));
    }
}

TEST_F(SignatureTest, AGoodSignaturePassesSilently)
{
    hostagent::test::CLogCapture log;
    EXPECT_TRUE(CPackageSignature::VerifyFile(m_strFile, m_pServer->Url("/good.sig")));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(std::vector<std::string>{"/good.sig"}, m_pServer->Requests());
}

TEST_F(SignatureTest, AFileThatCannotBeReadFails)
{
    hostagent::test::CLogCapture log;
    EXPECT_FALSE(CPackageSignature::VerifyFile(m_tmp.Sub("missing.zip"), m_pServer->Url("/good.sig")));
    EXPECT_EQ(std::vector<std::string>{m_tmp.Sub("missing.zip") + " cannot be read: No such file or directory"},
              CheckLines(log));
    // An empty file is read (and fails only because the signature is of other bytes).
    ASSERT_TRUE(WriteFile(m_tmp.Sub("empty.zip"), ""));
    EXPECT_FALSE(CPackageSignature::VerifyFile(m_tmp.Sub("empty.zip"), m_pServer->Url("/good.sig")));
}

}  // namespace
