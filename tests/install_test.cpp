// Deployment: what `cmake --install` lays out (into a DESTDIR of the test's own) works from
// where it lands, and `cpack -G DEB` builds a package that depends on the libraries linked.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "hostagent/testsupport/TestUtil.h"

namespace {

using testutil::CTempDir;

std::string Quoted(const std::string& strText)
{
    return "'" + strText + "'";
}

// The install prefix the build was configured with.
std::string InstallPrefix()
{
    std::string strPrefix = testutil::ShellOutput("sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' " +
                                                  Quoted(testutil::BuildDir() + "/CMakeCache.txt"));
    while (!strPrefix.empty() && strPrefix.back() == '\n') {
        strPrefix.pop_back();
    }
    return strPrefix;
}

TEST(InstallTest, InstalledProgramsRunTheInstalledModule)
{
    CTempDir tmp;
    const std::string strStage = tmp.Sub("stage");
    ASSERT_EQ(0, testutil::Shell("DESTDIR=" + Quoted(strStage) + " cmake --install " +
                                 Quoted(testutil::BuildDir()) + " >/dev/null"));
    const std::string strPrefix = strStage + InstallPrefix();
    for (const char* pszFile : {"/bin/talvex-host", "/bin/talvex-ctl", "/lib/talvex/libTalvex.so",
                                "/lib/talvex/libtalvexhost.so", "/lib/systemd/system/talvex-host.service"}) {
        EXPECT_TRUE(testutil::Exists(strPrefix + pszFile)) << pszFile;
    }
    struct stat st;
    ASSERT_EQ(0, stat((strStage + "/etc/talvex/host.ini").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << "the settings may hold the broker password";
    EXPECT_EQ("TALVEX_MQTT_URL=mqtt://127.0.0.1:1883\n",
              testutil::ShellOutput("grep -v '^#' " + Quoted(strStage + "/etc/talvex/host.env")));

    // Installing again keeps what the operator set.
    ASSERT_TRUE(testutil::WriteFile(strStage + "/etc/talvex/host.ini", "mqtt_password = kept\n", 0600));
    ASSERT_TRUE(testutil::WriteFile(strStage + "/etc/talvex/host.env", "TALVEX_MQTT_URL=mqtt://127.0.0.1:18830\n"));
    ASSERT_EQ(0, testutil::Shell("DESTDIR=" + Quoted(strStage) + " cmake --install " +
                                 Quoted(testutil::BuildDir()) + " >/dev/null"));
    EXPECT_EQ("mqtt_password = kept\n", testutil::ReadFile(strStage + "/etc/talvex/host.ini"));
    EXPECT_EQ("TALVEX_MQTT_URL=mqtt://127.0.0.1:18830\n", testutil::ReadFile(strStage + "/etc/talvex/host.env"));

    // The unit runs the installed program over MQTT with the installed settings; the program
    // finds its module itself.
    const std::string strUnit = testutil::ReadFile(strPrefix + "/lib/systemd/system/talvex-host.service");
    EXPECT_NE(std::string::npos, strUnit.find("ExecStart=" + InstallPrefix() +
                                              "/bin/talvex-host --mqtt ${TALVEX_MQTT_URL} --settings "
                                              "/etc/talvex/host.ini --sandbox /var/lib/talvex/sandbox\n"))
        << strUnit;

    // Out of the build tree, the programs find their libraries and the module beside them,
    // and the shipped settings file is one the host accepts.
    const std::string strHost = Quoted(strPrefix + "/bin/talvex-host") + " --settings " +
                                Quoted(strStage + "/etc/talvex/host.ini") + " --sandbox " + Quoted(tmp.Sub("sandbox"));
    std::string strOut = testutil::ShellOutput(strHost + " check exist /etc/hosts 2>/dev/null; echo rc=$?");
    EXPECT_EQ(0u, strOut.find("/etc/hosts ")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("rc=0")) << strOut;
    for (const char* pszProgram : {"talvex-host", "talvex-ctl"}) {
        EXPECT_EQ(std::string(pszProgram) + " 1.0.0\n",
                  testutil::ShellOutput(Quoted(strPrefix + "/bin/" + pszProgram) + " --version"));
    }
    EXPECT_NE(std::string::npos, testutil::ShellOutput(strHost + " --help")
                                     .find("what they answer: " + strPrefix + "/share/doc/talvex/commands.md\n"));
    EXPECT_TRUE(testutil::Exists(strPrefix + "/share/doc/talvex/commands.md"));

    // Without its module it says where it looked and how to name another, never falling
    // back on the build tree's.
    ASSERT_EQ(0, rename((strPrefix + "/lib/talvex/libTalvex.so").c_str(), (strPrefix + "/libTalvex.so").c_str()));
    strOut = testutil::ShellOutput(strHost + " check exist /etc/hosts 2>&1; echo rc=$?");
    EXPECT_NE(std::string::npos, strOut.find("cannot load the module: " + strPrefix + "/lib/talvex/libTalvex.so: "))
        << strOut;
    EXPECT_NE(std::string::npos, strOut.find("(name the module with --library FILE)\nrc=2")) << strOut;
}

// A program copied out of its build directory (a tree moved, or the binary alone) is not the
// build tree's any more: it looks for the module and the sandbox where an installed one would.
TEST(InstallTest, ProgramMovedOutOfTheBuildTreeUsesNoneOfIt)
{
    CTempDir tmp;
    const std::string strBin = tmp.Sub("moved/bin");
    ASSERT_EQ(0, testutil::Shell("mkdir -p " + Quoted(strBin) + " && cp " +
                                 Quoted(testutil::BuildDir() + "/talvex-host") + " " + Quoted(strBin)));
    const std::string strHelp = testutil::ShellOutput(Quoted(strBin + "/talvex-host") + " --help");
    EXPECT_NE(std::string::npos, strHelp.find("(default: " + tmp.Sub("moved/lib/talvex/libTalvex.so") + ")"))
        << strHelp;
    EXPECT_NE(std::string::npos, strHelp.find("(default: /var/lib/talvex/sandbox)")) << strHelp;
    EXPECT_EQ(std::string::npos, strHelp.find(testutil::BuildDir())) << strHelp;
    const std::string strOut = testutil::ShellOutput(Quoted(strBin + "/talvex-host") + " --sandbox " +
                                                     Quoted(tmp.Sub("sandbox")) + " check exist /etc/hosts 2>&1");
    EXPECT_NE(std::string::npos, strOut.find("cannot load the module: " + tmp.Sub("moved/lib/talvex/libTalvex.so")))
        << strOut;

    // In the build directory itself, the build tree's module and sandbox are the defaults.
    const std::string strBuildHelp = testutil::ShellOutput(Quoted(testutil::BuildDir() + "/talvex-host") + " --help");
    EXPECT_NE(std::string::npos, strBuildHelp.find("(default: " + testutil::BuildDir() + "/libTalvex.so)"));
    EXPECT_NE(std::string::npos, strBuildHelp.find("(default: " + testutil::BuildDir() + "/sandbox)"));
}

// The package a plain `cpack -G DEB` makes: for /usr, stripped programs with their symbols in
// talvex-dbgsym, the documents Debian expects, and no lintian error.
TEST(InstallTest, DebianPackageIsOneDebianAccepts)
{
    CTempDir tmp;
    ASSERT_EQ(0, testutil::Shell("cd " + Quoted(testutil::BuildDir()) + " && cpack -G DEB -B " +
                                 Quoted(tmp.Path()) + " >/dev/null 2>&1"));
    const std::string strDeb = tmp.Path() + "/talvex_1.0.0-1_amd64.deb";
    ASSERT_TRUE(testutil::Exists(strDeb)) << testutil::ShellOutput("ls " + Quoted(tmp.Path()));
    const std::string strDepends = testutil::ShellOutput("dpkg-deb -f " + Quoted(strDeb) + " Depends");
    for (const char* pszLib : {"libmosquitto1", "libcurl4", "libssl3", "libzip4", "libstdc++6"}) {
        EXPECT_NE(std::string::npos, strDepends.find(pszLib)) << strDepends;
    }
    EXPECT_EQ("libTalvex maintainers <maintainers@libtalvex.invalid>\n",
              testutil::ShellOutput("dpkg-deb -f " + Quoted(strDeb) + " Maintainer"));
    EXPECT_NE(std::string::npos, testutil::ShellOutput("dpkg-deb -I " + Quoted(strDeb) + " conffiles")
                                     .find("/etc/talvex/host.ini"));

    const std::string strRoot = tmp.Sub("root");
    ASSERT_EQ(0, testutil::Shell("dpkg-deb -x " + Quoted(strDeb) + " " + Quoted(strRoot)));
    EXPECT_FALSE(testutil::Exists(strRoot + "/usr/local"));
    for (const char* pszFile : {"/etc/talvex/host.ini", "/usr/lib/systemd/system/talvex-host.service",
                                "/usr/lib/talvex/libTalvex.so", "/usr/share/doc/talvex/README.md",
                                "/usr/share/doc/talvex/commands.md", "/usr/share/doc/talvex/changelog.Debian.gz",
                                "/usr/share/doc/talvex/examples/talvex.conf",
                                "/usr/share/doc/talvex/examples/mosquitto-talvex.acl",
                                "/usr/share/man/man1/talvex-host.1.gz", "/usr/share/man/man1/talvex-ctl.1.gz"}) {
        EXPECT_TRUE(testutil::Exists(strRoot + pszFile)) << pszFile;
    }
    EXPECT_NE(std::string::npos,
              testutil::ReadFile(strRoot + "/usr/lib/systemd/system/talvex-host.service")
                  .find("ExecStart=/usr/bin/talvex-host "));
    const std::string strCopyright = testutil::ReadFile(strRoot + "/usr/share/doc/talvex/copyright");
    EXPECT_EQ(0u, strCopyright.find("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    EXPECT_NE(std::string::npos, strCopyright.find("\nLicense: Apache-2.0\n"));
    EXPECT_EQ(testutil::ReadFile("/usr/share/common-licenses/Apache-2.0"),
              testutil::ReadFile(std::string(TALVEX_SOURCE_DIR) + "/LICENSE"));
    EXPECT_EQ(0, testutil::Shell("man -l " + Quoted(strRoot + "/usr/share/man/man1/talvex-host.1.gz") +
                                 " 2>&1 | grep -q -- --version"));

    // Stripped, and the symbols in the -dbgsym package under the programs' build ids.
    for (const char* pszFile : {"/usr/bin/talvex-host", "/usr/bin/talvex-ctl", "/usr/lib/talvex/libTalvex.so"}) {
        EXPECT_NE(std::string::npos, testutil::ShellOutput("file -b " + Quoted(strRoot + pszFile)).find(", stripped"))
            << pszFile;
    }
    const std::string strBuildId = testutil::ShellOutput(
        "readelf -n " + Quoted(strRoot + "/usr/bin/talvex-host") + " | sed -n 's/.*Build ID: //p'");
    ASSERT_GT(strBuildId.size(), 3u);
    EXPECT_NE(std::string::npos,
              testutil::ShellOutput("dpkg-deb -c " + Quoted(tmp.Path() + "/talvex-dbgsym_1.0.0-1_amd64.ddeb"))
                  .find("/usr/lib/debug/.build-id/" + strBuildId.substr(0, 2) + "/" +
                        strBuildId.substr(2, strBuildId.size() - 3) + ".debug"));

#ifdef TALVEX_SANITIZED
    GTEST_SKIP() << "an instrumented build's files carry the sanitizer runtime's run path, which no package "
                    "would ship; the plain build's package is the one lintian checks";
#endif
    if (testutil::Shell("command -v lintian >/dev/null") != 0) {
        GTEST_SKIP() << "lintian is not installed (scripts/install-deps.sh installs it)";
    }
    // No error; each warning is one the README lists with its reason.
    const std::string strLintian = testutil::ShellOutput("lintian --no-cfg " + Quoted(strDeb) + " 2>/dev/null");
    const std::string strReadme = testutil::ReadFile(std::string(TALVEX_SOURCE_DIR) + "/README.md");
    for (const std::string& strLine : testutil::Lines(strLintian)) {
        EXPECT_NE(0u, strLine.find("E: ")) << strLine;
        const size_t nTag = strLine.find(": ", 3);
        const std::string strTag = strLine.substr(nTag + 2, strLine.find(' ', nTag + 2) - nTag - 2);
        EXPECT_NE(std::string::npos, strReadme.find("`" + strTag + "`")) << strLine;
    }
}

}  // namespace
