// Deployment: what `cmake --install` lays out (into a DESTDIR of the test's own) works from
// where it lands, and `cpack -G DEB` builds a package that depends on the libraries linked.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/TestUtil.h"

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

    // The unit runs the installed program over MQTT with the installed module and settings.
    const std::string strUnit = testutil::ReadFile(strPrefix + "/lib/systemd/system/talvex-host.service");
    EXPECT_NE(std::string::npos,
              strUnit.find("ExecStart=" + InstallPrefix() + "/bin/talvex-host --mqtt ${TALVEX_MQTT_URL} --settings "
                           "/etc/talvex/host.ini --library " +
                           InstallPrefix() + "/lib/talvex/libTalvex.so "))
        << strUnit;

    // Moved out of the build tree, the programs still find their libraries, and the shipped
    // settings file is one the host accepts.
    const std::string strOut = testutil::ShellOutput(
        Quoted(strPrefix + "/bin/talvex-host") + " --settings " + Quoted(strStage + "/etc/talvex/host.ini") +
        " --library " + Quoted(strPrefix + "/lib/talvex/libTalvex.so") + " --sandbox " + Quoted(tmp.Sub("sandbox")) +
        " check exist /etc/hosts 2>/dev/null; echo rc=$?");
    EXPECT_EQ(0u, strOut.find("/etc/hosts ")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("rc=0")) << strOut;
    EXPECT_EQ(0, testutil::Shell(Quoted(strPrefix + "/bin/talvex-ctl") + " --help >/dev/null"));
}

TEST(InstallTest, DebianPackageDependsOnTheLinkedLibraries)
{
    CTempDir tmp;
    ASSERT_EQ(0, testutil::Shell("cd " + Quoted(testutil::BuildDir()) + " && cpack -G DEB -B " +
                                 Quoted(tmp.Path()) + " >/dev/null 2>&1"));
    const std::string strDeb = testutil::ShellOutput("ls " + Quoted(tmp.Path()) + "/*.deb | head -1");
    ASSERT_FALSE(strDeb.empty());
    const std::string strDebPath = strDeb.substr(0, strDeb.size() - 1);
    const std::string strDepends = testutil::ShellOutput("dpkg-deb -f " + Quoted(strDebPath) + " Depends");
    for (const char* pszLib : {"libmosquitto1", "libcurl4", "libssl3", "libzip4", "libstdc++6"}) {
        EXPECT_NE(std::string::npos, strDepends.find(pszLib)) << strDepends;
    }
    const std::string strFiles = testutil::ShellOutput("dpkg-deb -c " + Quoted(strDebPath));
    EXPECT_NE(std::string::npos, strFiles.find("./etc/talvex/host.ini")) << strFiles;
    EXPECT_NE(std::string::npos, strFiles.find("/lib/systemd/system/talvex-host.service")) << strFiles;
    EXPECT_NE(std::string::npos, testutil::ShellOutput("dpkg-deb -I " + Quoted(strDebPath) + " conffiles")
                                     .find("/etc/talvex/host.ini"));
}

}  // namespace
