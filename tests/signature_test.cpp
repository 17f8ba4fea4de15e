// The host's package signature check, with keys and signatures made by the openssl tool (as
// the README shows) and the signature served by a real HTTP server on 127.0.0.1.
#include "host/PackageSignature.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"
#include "util/TextUtil.h"

namespace {

using testutil::Shell;
using testutil::WriteFile;

// Makes keys, a package file and several signatures of it with openssl, serves the signatures over
// HTTP, and runs CPackageSignature against them. SetUp signs one file under different names,
// versions, keys and kinds, so a test picks its case by the URL it passes and by the key path in
// the host's settings. The verdict is the return value; the cause is read from captured log lines
// that begin with kPrefix, which CheckLines strips. A log capture has to exist before the call
// whose lines it is to hold.
const char* const kPrefix = "signature check failed: ";

// GoogleTest builds a new fixture object for each test, so directory, keys and server are fresh
// every time. The host's settings outlive the object, which is why TearDown clears the key path.
class SignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The server's root: a file good.sig in here is what "/good.sig" fetches. The keys and the
        // package lie one level up, outside the served tree.
        m_strSite = m_tmp.Sub("site");
        ASSERT_EQ(0, Shell("mkdir -p '" + m_strSite + "'"));
        const std::string d = m_tmp.Path();
        // other.pem is a valid key of the right kind that is simply not the trusted one, while
        // rsa.pem is a well-formed public key of the wrong algorithm. The && chain turns a failed
        // step into a failed assertion.
        ASSERT_EQ(0, Shell("cd '" + d + "' && openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null && "
                           "openssl pkey -in key.pem -pubout -out pub.pem && "
                           "openssl genpkey -algorithm ed25519 -out other.pem 2>/dev/null && "
                           "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 2>/dev/null | "
                           "openssl pkey -pubout -out rsa.pem"));
        // The PEM frame is right but the body is too short for a key: 12 base64 characters give 9
        // bytes, and a raw Ed25519 public key alone has 32.
        ASSERT_TRUE(WriteFile(d + "/garbage.pem", "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n"));
        m_strFile = d + "/pkg.zip";
        // The content need not be a real zip archive, since signing and checking treat it as plain
        // bytes.
        ASSERT_TRUE(WriteFile(m_strFile, std::string(100000, 'z') + "end"));
        Sign("key.pem", "good.sig");
        Sign("other.pem", "other.sig");
        // These three differ from good.sig in one signed item each (no version, module sub,
        // version 0.9), so a refusal can be put down to that item.
        ASSERT_TRUE(testutil::SignPackage(m_tmp.Sub("key.pem"), m_strFile, "pkg", "", m_strSite + "/unversioned.sig"));
        ASSERT_TRUE(testutil::SignPackage(m_tmp.Sub("key.pem"), m_strFile, "sub", "1.0", m_strSite + "/sub.sig"));
        ASSERT_TRUE(testutil::SignPackage(m_tmp.Sub("key.pem"), m_strFile, "pkg", "0.9", m_strSite + "/old.sig"));
        ASSERT_TRUE(testutil::SignUninstallScript(m_tmp.Sub("key.pem"), m_strFile, m_strSite + "/script.sig"));
        // The form before names were bound: the file's bytes themselves.
        ASSERT_EQ(0, Shell("openssl pkeyutl -sign -rawin -inkey '" + m_tmp.Sub("key.pem") + "' -in '" + m_strFile +
                           "' -out '" + m_strSite + "/bytes.sig'"));
        // An Ed25519 signature is 64 bytes, so these two miss the length by one byte on either
        // side. Both keep the valid bytes of good.sig, so only the length is wrong.
        ASSERT_EQ(0, Shell("head -c 63 '" + m_strSite + "/good.sig' > '" + m_strSite + "/short.sig' && "
                           "{ cat '" + m_strSite + "/good.sig'; printf x; } > '" + m_strSite + "/long.sig'"));
        // Tests may still add files to the site after the server has started, as those for the
        // modules directory and ctl.sig do.
        m_pServer.reset(new testutil::CHttpServer(m_strSite));
        ASSERT_TRUE(m_pServer->Ready());
        // pub.pem belongs to key.pem, so whatever key.pem signed is trusted unless a test changes
        // the setting.
        hostagent::Settings().strPackagePublicKey = d + "/pub.pem";
    }

    void TearDown() override
    {
        hostagent::Settings().strPackagePublicKey.clear();
        if (m_nFd >= 0) {
            close(m_nFd);
        }
    }

    // Signs the file as package "pkg" version "1.0".
    void Sign(const std::string& strKey, const std::string& strSig)
    {
        // ASSERT_TRUE needs a function returning void, so a failure is recorded in the running
        // test and not handed back to the caller.
        ASSERT_TRUE(testutil::SignPackage(m_tmp.Sub(strKey), m_strFile, "pkg", "1.0", m_strSite + "/" + strSig));
    }

    // The file, open as the host holds a download.
    int Fd()
    {
        // Opened on first use and then shared by all checks of a test. A check must therefore not
        // depend on the file offset an earlier one left: in the name and version table the second
        // row passes on the descriptor the first row has already used.
        if (m_nFd < 0) {
            m_nFd = open(m_strFile.c_str(), O_RDONLY | O_CLOEXEC);
        }
        return m_nFd;
    }

    // The lines of the check itself (the HTTP service logs its own failures besides).
    static std::vector<std::string> CheckLines(const hostagent::test::CLogCapture& log)
    {
        std::vector<std::string> vec;
        for (const auto& line : log.Lines()) {
            // Only a match at the very start counts. A line shorter than the prefix compares
            // unequal, so it needs no length test of its own.
            if (line.strText.compare(0, strlen(kPrefix), kPrefix) == 0) {
                // Checking the level here covers it for every test that collects lines.
                EXPECT_EQ(2, line.nLevel) << line.strText;
                vec.push_back(line.strText.substr(strlen(kPrefix)));
            }
        }
        return vec;
    }

    // Members are destroyed in reverse order, so the server declared further down goes before the
    // directory it serves from.
    testutil::CTempDir m_tmp;
    std::string m_strSite;
    std::string m_strFile;
    std::unique_ptr<testutil::CHttpServer> m_pServer;
    int m_nFd = -1;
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
    ASSERT_LE(0, Fd());
    const std::vector<_stCase> vecCases = {
        {"no key", "", "/good.sig", "no trusted key configured (package_public_key)", false},
        {"key missing", d + "/none.pem", "/good.sig",
         "refusing " + d + "/none.pem: " + d + "/none.pem: No such file or directory", false},
        {"key unreadable", d + "/locked.pem", "/good.sig",
         "refusing " + d + "/locked.pem: " + d + "/locked.pem: Permission denied", false},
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
         "signature of package pkg 1.0 does not verify with the trusted key", false},
        {"changed after signing", d + "/pub.pem", "/good.sig",
         "signature of package pkg 1.0 does not verify with the trusted key", true},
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
            EXPECT_FALSE(CPackageSignature::VerifyPackage(Fd(), "pkg", "1.0", m_pServer->Url(c.strSig)));
        } else {
            EXPECT_FALSE(CPackageSignature::VerifyPackage(Fd(), "pkg", "1.0", m_pServer->Url(c.strSig)));
        }
        EXPECT_EQ(std::vector<std::string>{c.strLine}, CheckLines(log));
    }
}

// The key loaded at start is the one every check uses: replacing the file afterwards, by a
// copy or by a link to another key, changes nothing until the next start.
TEST_F(SignatureTest, TheKeyLoadedAtStartIsTheOneUsed)
{
    const std::string d = m_tmp.Path();
    std::string strWhy;
    ASSERT_TRUE(hostagent::LoadPackageKey(strWhy)) << strWhy;
    ASSERT_EQ(0, Shell("cd '" + d + "' && openssl pkey -in other.pem -pubout -out other-pub.pem && "
                       "cp other-pub.pem pub.pem"));
    EXPECT_TRUE(CPackageSignature::VerifyPackage(Fd(), "pkg", "1.0", m_pServer->Url("/good.sig")));
    EXPECT_FALSE(CPackageSignature::VerifyPackage(Fd(), "pkg", "1.0", m_pServer->Url("/other.sig")));
    ASSERT_EQ(0, Shell("cd '" + d + "' && rm pub.pem && ln -s other-pub.pem pub.pem"));
    EXPECT_TRUE(CPackageSignature::VerifyPackage(Fd(), "pkg", "1.0", m_pServer->Url("/good.sig")));
    EXPECT_FALSE(CPackageSignature::VerifyPackage(Fd(), "pkg", "1.0", m_pServer->Url("/other.sig")));
    // The next start reads the file as it is then.
    ASSERT_TRUE(hostagent::LoadPackageKey(strWhy)) << strWhy;
    EXPECT_TRUE(CPackageSignature::VerifyPackage(Fd(), "pkg", "1.0", m_pServer->Url("/other.sig")));
}

TEST_F(SignatureTest, AGoodSignaturePassesSilently)
{
    hostagent::test::CLogCapture log;
    EXPECT_TRUE(CPackageSignature::VerifyPackage(Fd(), "pkg", "1.0", m_pServer->Url("/good.sig")));
    // Looks at all captured lines and not just those of the check, so a message from the HTTP side
    // would fail too.
    EXPECT_TRUE(log.Lines().empty());
    // Exactly one request: the signature is fetched once and nothing else is asked for.
    EXPECT_EQ(std::vector<std::string>{"/good.sig"}, m_pServer->Requests());
}

// The signed bytes of one package do not pass as another module, another version, the
// uninstall script, or the other way round; nor does a signature of the bytes alone.
TEST_F(SignatureTest, ASignatureBindsNameVersionAndKind)
{
    struct _stCase {
        const char* pszName;
        bool bScript;  // checked as the uninstall script, not as a package
        const char* pszModule;
        const char* pszVersion;
        const char* pszSig;
        bool bPasses;
    };
    // The passing rows show that good.sig, unversioned.sig and script.sig are valid for what they
    // were made for, so their refusals elsewhere come from the binding and not from a spoilt file.
    const _stCase vecCases[] = {
        {"same name and version", false, "pkg", "1.0", "/good.sig", true},
        {"unversioned as unversioned", false, "pkg", "", "/unversioned.sig", true},
        {"unversioned served as 1.0", false, "pkg", "1.0", "/unversioned.sig", false},
        {"1.0 served as unversioned", false, "pkg", "", "/good.sig", false},
        {"module sub served as pkg", false, "pkg", "1.0", "/sub.sig", false},
        {"pkg served as module sub", false, "sub", "1.0", "/good.sig", false},
        {"old version served as new", false, "pkg", "1.0", "/old.sig", false},
        {"the bytes alone", false, "pkg", "1.0", "/bytes.sig", false},
        {"a script's signature on a package", false, "pkg", "1.0", "/script.sig", false},
        {"the script", true, "", "", "/script.sig", true},
        {"a package's signature on the script", true, "", "", "/good.sig", false},
        {"the bytes alone on the script", true, "", "", "/bytes.sig", false},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszName);
        const std::string strUrl = m_pServer->Url(c.pszSig);
        // The script check takes no name or version, so those columns are left empty in its rows.
        EXPECT_EQ(c.bPasses, c.bScript ? CPackageSignature::VerifyUninstallScript(Fd(), strUrl)
                                       : CPackageSignature::VerifyPackage(Fd(), c.pszModule, c.pszVersion, strUrl));
    }
    // A space in the name would make "a b" + "" and "a" + "b" one signed line.
    hostagent::test::CLogCapture log;
    EXPECT_FALSE(CPackageSignature::VerifyPackage(Fd(), "pkg 1.0", "", m_pServer->Url("/unversioned.sig")));
    // The line blames the name and not a mismatch, so such a name is turned down before signatures
    // are compared.
    EXPECT_EQ(std::vector<std::string>{"package name \"pkg 1.0\" cannot be signed"}, CheckLines(log));
}

// The entry point for callers that hold a path takes the name from the file and the version
// from the package address.
TEST_F(SignatureTest, APathTakesTheNameFromTheFileAndTheVersionFromTheAddress)
{
    ASSERT_EQ(0, Shell("mkdir -p '" + m_strSite + "/modules' && cp '" + m_strSite + "/good.sig' '" + m_strSite +
                       "/modules/pkg-1.0.zip.sig' && cp '" + m_strSite + "/unversioned.sig' '" + m_strSite +
                       "/modules/pkg.zip.sig' && cp '" + m_strSite + "/good.sig' '" + m_strSite +
                       "/modules/pkg-1%2E0.zip.sig' && cp '" + m_strFile + "' '" + m_tmp.Sub("sub.zip") + "'"));
    // pkg.zip gives the name pkg; the address without "pkg-" and ".zip.sig" gives 1.0, the pair
    // good.sig was made for.
    EXPECT_TRUE(CPackageSignature::VerifyFile(m_strFile, m_pServer->Url("/modules/pkg-1.0.zip.sig")));
    // With nothing between the name and ".zip.sig" the version is empty, which is what
    // unversioned.sig was signed with.
    EXPECT_TRUE(CPackageSignature::VerifyFile(m_strFile, m_pServer->Url("/modules/pkg.zip.sig")));
    // %2E is the URL escape of a dot. The version has to be unescaped to 1.0 first, or it would
    // not match the signed one.
    EXPECT_TRUE(CPackageSignature::VerifyFile(m_strFile, m_pServer->Url("/modules/pkg-1%2E0.zip.sig")));
    // The same bytes stored as module sub: the signature names pkg.
    hostagent::test::CLogCapture log;
    EXPECT_FALSE(CPackageSignature::VerifyFile(m_tmp.Sub("sub.zip"), m_pServer->Url("/modules/pkg-1.0.zip.sig")));
    // The file says sub while the address begins with pkg, so no version can be cut from it, and
    // the line reports that instead of a failed signature.
    EXPECT_EQ(std::vector<std::string>{"cannot tell the package's name and version from " + m_tmp.Sub("sub.zip") +
                                       " and " + m_pServer->Url("/modules/pkg-1.0.zip.sig")},
              CheckLines(log));
}

// talvex-ctl sign-package makes the signature the check takes, for that name and version only.
TEST_F(SignatureTest, TalvexCtlSignsAPackageInOneStep)
{
    const std::string strCtl = testutil::BuildDir() + "/talvex-ctl";
    struct _stCase {
        std::string strArgs;
        int nExit;
        // Null means that the command must fail and leave no signature file behind.
        const char* pszPassesAs;  // name and version the written signature passes for
    };
    const std::string strKey = ShellQuote(m_tmp.Sub("key.pem"));
    const std::string strZip = ShellQuote(m_strFile);
    // Exit code 2 stands for unusable arguments, too few of them or a name with a blank; 1 for
    // well-formed arguments that cannot be carried out, such as a missing package or a public key
    // where the private one is needed.
    const _stCase vecCases[] = {
        {strKey + " " + strZip + " pkg 1.0", 0, "pkg 1.0"},
        {strKey + " " + strZip + " pkg", 0, "pkg "},
        {strKey + " " + strZip, 2, nullptr},
        {strKey + " " + strZip + " 'pkg 1.0'", 2, nullptr},
        {strKey + " " + ShellQuote(m_tmp.Sub("missing.zip")) + " pkg", 1, nullptr},
        {ShellQuote(m_tmp.Sub("pub.pem")) + " " + strZip + " pkg", 1, nullptr},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.strArgs);
        // A signature left by an earlier row would make the Exists check below fail for a row that
        // wrote nothing.
        unlink((m_strFile + ".sig").c_str());
        EXPECT_EQ(c.nExit, Shell(ShellQuote(strCtl) + " sign-package " + c.strArgs + " 2>/dev/null"));
        if (c.pszPassesAs == nullptr) {
            EXPECT_FALSE(testutil::Exists(m_strFile + ".sig"));
            continue;
        }
        // The tool writes next to the package, outside the served tree, so the result is copied to
        // where the server finds it.
        ASSERT_EQ(0, Shell("cp '" + m_strFile + ".sig' '" + m_strSite + "/ctl.sig'"));
        // Split at the first blank: "pkg 1.0" gives pkg and 1.0, "pkg " gives pkg and an empty
        // version. The trailing blank in the table is needed: without it find returns npos, npos +
        // 1 wraps to 0, and the version would become "pkg".
        const std::string strAs = c.pszPassesAs;
        const std::string strName = strAs.substr(0, strAs.find(' '));
        const std::string strVersion = strAs.substr(strAs.find(' ') + 1);
        EXPECT_TRUE(CPackageSignature::VerifyPackage(Fd(), strName, strVersion, m_pServer->Url("/ctl.sig")));
        // Turns 1.0 into 1.01 and the empty version into 1, so both successful rows are also tried
        // with a version that was not signed.
        EXPECT_FALSE(CPackageSignature::VerifyPackage(Fd(), strName, strVersion + "1", m_pServer->Url("/ctl.sig")));
        EXPECT_FALSE(CPackageSignature::VerifyPackage(Fd(), "other", strVersion, m_pServer->Url("/ctl.sig")));
    }
}

TEST_F(SignatureTest, AFileThatCannotBeReadFails)
{
    hostagent::test::CLogCapture log;
    EXPECT_FALSE(CPackageSignature::VerifyPackage(-1, "pkg", "1.0", m_pServer->Url("/good.sig")));
    // Opening a directory for reading succeeds, so the descriptor is valid and the refusal has to
    // come from the check of the file type.
    const int fdDir = open(m_tmp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(CPackageSignature::VerifyUninstallScript(fdDir, m_pServer->Url("/script.sig")));
    close(fdDir);
    EXPECT_FALSE(CPackageSignature::VerifyFile(m_tmp.Sub("missing.zip"), m_pServer->Url("/missing.zip.sig")));
    // The lines are expected in the order of the three calls. The extra parentheses keep the macro
    // from taking the commas inside the braces as argument separators.
    EXPECT_EQ((std::vector<std::string>{"package pkg 1.0 cannot be read: no descriptor",
                                        "the uninstall script cannot be read: not a regular file",
                                        m_tmp.Sub("missing.zip") + " cannot be read: No such file or directory"}),
              CheckLines(log));
    // An empty file is read (and fails only because the signature is of other bytes).
    ASSERT_TRUE(WriteFile(m_tmp.Sub("empty.zip"), ""));
    // Runs after the lines were compared, so the line this refusal logs is not part of that list.
    const int fdEmpty = open(m_tmp.Sub("empty.zip").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(CPackageSignature::VerifyPackage(fdEmpty, "pkg", "1.0", m_pServer->Url("/good.sig")));
    close(fdEmpty);
}

}  // namespace
