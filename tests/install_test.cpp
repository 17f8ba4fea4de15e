// Deployment: what `cmake --install` lays out (into a DESTDIR of the test's own) works from
// where it lands, and `cpack -G DEB` builds a package that depends on the libraries linked.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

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
// Builds the package into DIR as `cpack -G DEB` does; returns the .deb's path.
std::string BuildPackage(const std::string& strDir)
{
    EXPECT_EQ(0, testutil::Shell("cd " + Quoted(testutil::BuildDir()) + " && cpack -G DEB -B " + Quoted(strDir) +
                                 " >/dev/null 2>&1"));
    const std::string strDeb = strDir + "/talvex_1.0.0-1_amd64.deb";
    EXPECT_TRUE(testutil::Exists(strDeb)) << testutil::ShellOutput("ls " + Quoted(strDir));
    return strDeb;
}

// The relative links of the Markdown file, without their #fragment.
std::vector<std::string> RelativeLinks(const std::string& strText)
{
    std::vector<std::string> vecLinks;
    for (size_t nAt = strText.find("]("); nAt != std::string::npos; nAt = strText.find("](", nAt + 2)) {
        const size_t nEnd = strText.find_first_of(") \n", nAt + 2);
        const std::string strTarget = strText.substr(nAt + 2, nEnd - nAt - 2);
        if (!strTarget.empty() && strTarget[0] != '#' && strTarget.find("://") == std::string::npos) {
            vecLinks.push_back(strTarget.substr(0, strTarget.find('#')));
        }
    }
    return vecLinks;
}

TEST(InstallTest, DebianPackageIsOneDebianAccepts)
{
    CTempDir tmp;
    const std::string strDeb = BuildPackage(tmp.Path());
    ASSERT_FALSE(HasFailure());
    const std::string strDepends = testutil::ShellOutput("dpkg-deb -f " + Quoted(strDeb) + " Depends");
    for (const char* pszLib : {"libmosquitto1", "libcurl4", "libssl3", "libzip4", "libstdc++6"}) {
        EXPECT_NE(std::string::npos, strDepends.find(pszLib)) << strDepends;
    }
    EXPECT_EQ("libTalvex maintainers <maintainers@libtalvex.invalid>\n",
              testutil::ShellOutput("dpkg-deb -f " + Quoted(strDeb) + " Maintainer"));
    const std::string strConffiles = testutil::ShellOutput("dpkg-deb -I " + Quoted(strDeb) + " conffiles");
    EXPECT_NE(std::string::npos, strConffiles.find("/etc/talvex/host.ini"));
    EXPECT_NE(std::string::npos, strConffiles.find("/etc/talvex/fleetd.ini"));

    const std::string strRoot = tmp.Sub("root");
    ASSERT_EQ(0, testutil::Shell("dpkg-deb -x " + Quoted(strDeb) + " " + Quoted(strRoot)));
    EXPECT_FALSE(testutil::Exists(strRoot + "/usr/local"));
    for (const char* pszFile : {"/etc/talvex/host.ini", "/usr/lib/systemd/system/talvex-host.service",
                                "/usr/lib/talvex/libTalvex.so", "/usr/share/doc/talvex/README.md",
                                "/usr/share/doc/talvex/commands.md", "/usr/share/doc/talvex/changelog.Debian.gz",
                                "/usr/share/doc/talvex/examples/talvex.conf",
                                "/usr/share/doc/talvex/examples/mosquitto-talvex.acl",
                                "/usr/share/man/man1/talvex-host.1.gz", "/usr/share/man/man1/talvex-ctl.1.gz",
                                "/etc/talvex/fleetd.ini", "/usr/lib/systemd/system/talvex-fleetd.service",
                                "/usr/share/man/man1/talvex-fleetd.1.gz", "/usr/share/doc/talvex/fleetd.md"}) {
        EXPECT_TRUE(testutil::Exists(strRoot + pszFile)) << pszFile;
    }
    const std::string strUnitFile = strRoot + "/usr/lib/systemd/system/talvex-host.service";
    const std::string strUnit = testutil::ReadFile(strUnitFile);
    EXPECT_NE(std::string::npos, strUnit.find("ExecStart=/usr/bin/talvex-host "));
    // A setup the host refuses (exit 2) is not restarted every 5 s.
    EXPECT_NE(std::string::npos, strUnit.find("\nRestartPreventExitStatus=2\n"));
    // The fleet service's unit runs it as its own user, with its settings as a credential.
    const std::string strFleetdUnit = testutil::ReadFile(strRoot + "/usr/lib/systemd/system/talvex-fleetd.service");
    EXPECT_NE(std::string::npos, strFleetdUnit.find("\nExecStart=/usr/bin/talvex-fleetd --settings %d/fleetd.ini\n"));
    EXPECT_NE(std::string::npos, strFleetdUnit.find("\nUser=talvex-fleetd\n"));
    EXPECT_NE(std::string::npos, strFleetdUnit.find("\nLoadCredential=fleetd.ini:/etc/talvex/fleetd.ini\n"));
    EXPECT_NE(std::string::npos, strFleetdUnit.find("\nRestartPreventExitStatus=2\n"));

    // Every document the installed README and its documents link is in the package.
    const std::string strDocs = strRoot + "/usr/share/doc/talvex";
    for (const std::string& strDoc : testutil::Lines(testutil::ShellOutput("cd " + Quoted(strDocs) +
                                                                           " && find . -name '*.md'"))) {
        const std::string strDir = strDoc.substr(0, strDoc.rfind('/'));
        const std::vector<std::string> vecLinks = RelativeLinks(testutil::ReadFile(strDocs + "/" + strDoc));
        if (strDoc == "./README.md") {
            EXPECT_GE(vecLinks.size(), 10u);
        }
        for (const std::string& strLink : vecLinks) {
            EXPECT_TRUE(testutil::Exists(strDocs + "/" + strDir + "/" + strLink)) << strDoc << " links " << strLink;
        }
    }

    // systemd rates the unit's sandbox at most 5.0 ("OK"); offline, no running systemd needed.
    if (testutil::Shell("command -v systemd-analyze >/dev/null") != 0) {
        ADD_FAILURE() << "systemd-analyze is not installed: the unit's sandbox is not rated";
    } else {
        for (const std::string strUnit : {"talvex-host.service", "talvex-fleetd.service"}) {
            const std::string strRating = testutil::ShellOutput(
                "systemd-analyze security --offline=yes " + Quoted(strRoot + "/usr/lib/systemd/system/" + strUnit) +
                " 2>&1 | tail -1");
            const size_t nAt = strRating.find(strUnit + ": ");
            ASSERT_NE(std::string::npos, nAt) << strRating;
            EXPECT_LE(atof(strRating.c_str() + nAt + strUnit.size() + 2), 5.0) << strRating;
        }
    }
    const std::string strCopyright = testutil::ReadFile(strRoot + "/usr/share/doc/talvex/copyright");
    EXPECT_EQ(0u, strCopyright.find("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    EXPECT_NE(std::string::npos, strCopyright.find("\nLicense: Apache-2.0\n"));
    EXPECT_EQ(testutil::ReadFile("/usr/share/common-licenses/Apache-2.0"),
              testutil::ReadFile(std::string(TALVEX_SOURCE_DIR) + "/LICENSE"));
    EXPECT_EQ(0, testutil::Shell("man -l " + Quoted(strRoot + "/usr/share/man/man1/talvex-host.1.gz") +
                                 " 2>&1 | grep -q -- --version"));

    // Stripped, and the symbols in the -dbgsym package under the programs' build ids.
    for (const char* pszFile : {"/usr/bin/talvex-host", "/usr/bin/talvex-ctl", "/usr/bin/talvex-fleetd",
                                "/usr/lib/talvex/libTalvex.so"}) {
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

namespace {

// Runs dpkg with the arguments, waiting while another package manager run holds its lock.
int Dpkg(const std::string& strArgs)
{
    for (int nTry = 0;; ++nTry) {
        const std::string strOut = testutil::ShellOutput("dpkg " + strArgs + " 2>&1; echo rc=$?");
        if (strOut.find("rc=0\n") != std::string::npos) {
            return 0;
        }
        if (strOut.find("lock") == std::string::npos || nTry == 120) {
            ADD_FAILURE() << "dpkg " << strArgs << ": " << strOut;
            return 1;
        }
        testutil::Shell("sleep 1");
    }
}

// Every package dpkg knows, with its state and version.
std::string InstalledPackages()
{
    return testutil::ShellOutput("dpkg-query -W -f='${Package} ${db:Status-Status} ${Version}\\n'");
}

// A package of the test's own with a trigger, installed with dpkg and left "triggers-pending"
// as another install can leave one; purged at the end.
class CTriggerProbe
{
public:
    static constexpr const char* kName = "talvex-trigger-probe";

    void Install(const std::string& strDir)
    {
        const std::string strRoot = strDir + "/probe";
        ASSERT_EQ(0, testutil::Shell("mkdir -p " + Quoted(strRoot + "/DEBIAN")));
        ASSERT_TRUE(testutil::WriteFile(strRoot + "/DEBIAN/control",
                                        std::string("Package: ") + kName +
                                            "\nVersion: 1.0\nArchitecture: all\n"
                                            "Maintainer: libTalvex maintainers <maintainers@libtalvex.invalid>\n"
                                            "Description: install-deps test probe\n a trigger, and nothing else\n"));
        ASSERT_TRUE(testutil::WriteFile(strRoot + "/DEBIAN/triggers", std::string("interest-noawait ") + kName + "\n"));
        ASSERT_EQ(0, testutil::Shell("dpkg-deb --root-owner-group --build " + Quoted(strRoot) + " " +
                                     Quoted(strDir + "/probe.deb") + " >/dev/null"));
        ASSERT_EQ(0, Dpkg("-i " + Quoted(strDir + "/probe.deb")));
        m_bInstalled = true;
        ASSERT_EQ(0, testutil::Shell(std::string("dpkg-trigger --no-await ") + kName));
        ASSERT_EQ("triggers-pending 1.0", State());
    }
    ~CTriggerProbe()
    {
        if (m_bInstalled) {
            Dpkg(std::string("--purge ") + kName);
        }
    }
    static std::string State()
    {
        return testutil::ShellOutput(std::string("dpkg-query -W -f='${db:Status-Status} ${Version}' ") + kName);
    }

private:
    bool m_bInstalled = false;
};

// install-deps.sh never changes what is installed: a package in any state is present, only the
// absent are installed, never upgrading, and an install that would upgrade anything is refused.
// apt-get is a stand-in that records how it is called and answers a simulation with the plan
// of the case: the real one would change this machine.
TEST(InstallDepsTest, InstallsOnlyWhatIsAbsentAndNeverUpgrades)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: installs a package of its own with dpkg";
    }
    CTempDir tmp;
    CTriggerProbe probe;
    ASSERT_NO_FATAL_FAILURE(probe.Install(tmp.Path()));
    const std::string strBin = tmp.Sub("bin");
    ASSERT_EQ(0, mkdir(strBin.c_str(), 0755));
    ASSERT_TRUE(testutil::WriteFile(strBin + "/apt-get",
                                    "#!/bin/sh\necho \"$*\" >> \"$APT_LOG\"\n"
                                    "case \" $* \" in *\" -s \"*) cat \"$APT_PLAN\" ;; esac\n",
                                    0755));
    const std::string strBefore = InstalledPackages();

    struct Case_st {
        const char* pszWhat;
        const char* pszPackages;
        const char* pszPlan;
        int nExit;
        const char* pszStderr;  // what it says
    };
    const std::string strInstall = "-q install -y --no-install-recommends --no-upgrade talvex-absent-probe";
    const Case_st cases[] = {
        {"a triggers-pending package is present", CTriggerProbe::kName, "", 0, ""},
        {"only the absent one is installed, without upgrading", "talvex-trigger-probe talvex-absent-probe",
         "Inst talvex-absent-probe (1.0 Debian:12 [all])\nConf talvex-absent-probe (1.0 Debian:12 [all])\n", 0,
         "install-deps: installing talvex-absent-probe\n"},
        {"an install that would upgrade an installed package is refused",
         "talvex-trigger-probe talvex-absent-probe",
         "Inst talvex-trigger-probe [1.0] (2.0 Debian:12 [all])\nInst talvex-absent-probe (1.0 Debian:12 [all])\n"
         "Remv libgone-probe [0.9]\n",
         1,
         "install-deps: installing talvex-absent-probe would change installed packages; nothing installed:\n"
         "  talvex-trigger-probe (1.0 -> 2.0)\n  libgone-probe (removed)\n"},
    };
    for (const Case_st& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        const std::string strLog = tmp.Path() + "/apt.log";
        ASSERT_TRUE(testutil::WriteFile(strLog, ""));
        ASSERT_TRUE(testutil::WriteFile(tmp.Path() + "/plan", c.pszPlan));
        const std::string strErr = tmp.Path() + "/stderr";
        const int nStatus = testutil::Shell(
            "PATH=" + Quoted(strBin) + ":\"$PATH\" APT_LOG=" + Quoted(strLog) + " APT_PLAN=" +
            Quoted(tmp.Path() + "/plan") + " TALVEX_DEPS_PACKAGES=" + Quoted(c.pszPackages) + " bash " +
            Quoted(std::string(TALVEX_SOURCE_DIR) + "/scripts/install-deps.sh") + " 2>" + Quoted(strErr));
        EXPECT_EQ(c.nExit, nStatus);
        const std::string strCalls = testutil::ReadFile(strLog);
        const std::string strStderr = testutil::ReadFile(strErr);
        if (std::string(c.pszPackages).find("absent") == std::string::npos) {
            EXPECT_EQ("", strCalls);
            EXPECT_EQ("", strStderr);
            continue;
        }
        // The lists are updated and the install simulated; only a plan that changes nothing
        // installed is carried out, for the absent name alone.
        const std::string strSimulated = "-q -s install -y --no-install-recommends --no-upgrade talvex-absent-probe\n";
        EXPECT_EQ("-q update\n" + strSimulated + (c.nExit == 0 ? strInstall + "\n" : std::string()), strCalls);
        EXPECT_NE(std::string::npos, strStderr.find(c.pszStderr)) << strStderr;
    }
    EXPECT_EQ("triggers-pending 1.0", CTriggerProbe::State());
    EXPECT_EQ(strBefore, InstalledPackages());
}

}  // namespace

namespace {

// A manual page's roff line as text: escapes of dashes and fonts removed.
std::string RoffText(std::string strLine)
{
    std::string strOut;
    for (size_t i = 0; i < strLine.size(); ++i) {
        if (strLine[i] == '\\' && i + 1 < strLine.size()) {
            if (strLine[i + 1] == '-') {
                strOut += '-';
                ++i;
                continue;
            }
            if (strLine[i + 1] == 'f' && i + 2 < strLine.size()) {
                i += 2;
                continue;
            }
        }
        strOut += strLine[i] == '"' ? ' ' : strLine[i];
    }
    return strOut;
}

std::vector<std::string> Words(const std::string& strText, const char* pszSeparators)
{
    std::vector<std::string> vecWords;
    size_t nStart = strText.find_first_not_of(pszSeparators);
    while (nStart != std::string::npos) {
        const size_t nEnd = strText.find_first_of(pszSeparators, nStart);
        vecWords.push_back(strText.substr(nStart, nEnd - nStart));
        nStart = strText.find_first_not_of(pszSeparators, nEnd);
    }
    return vecWords;
}

bool IsOption(const std::string& strWord)
{
    return strWord.size() > 2 && strWord.compare(0, 2, "--") == 0 && islower(static_cast<unsigned char>(strWord[2])) &&
           strWord.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
}

// The program's manual page has an entry under OPTIONS for every option its --help names (in
// the usage or the option list), and names every subcommand of the usage in its SYNOPSIS:
// read from --help as it is now, so an option added later fails here until the page has it.
TEST(InstallTest, ManualPagesCarryEveryOptionAndSubcommandOfHelp)
{
    for (const std::string strProgram : {"talvex-host", "talvex-ctl"}) {
        SCOPED_TRACE(strProgram);
        const std::vector<std::string> vecHelp =
            testutil::Lines(testutil::ShellOutput(Quoted(testutil::BuildDir() + "/" + strProgram) + " --help"));
        std::set<std::string> setOptions;
        std::set<std::string> setSubcommands;
        bool bUsage = true;
        for (const std::string& strLine : vecHelp) {
            bUsage = bUsage && !strLine.empty();
            const std::vector<std::string> vecWords = Words(strLine, " []|,");
            if (bUsage) {
                // A lower-case word of the usage is a subcommand, unless it is an option's value.
                for (size_t i = 0; i < vecWords.size(); ++i) {
                    const std::string& strWord = vecWords[i];
                    if (IsOption(strWord)) {
                        setOptions.insert(strWord);
                    } else if ((i == 0 || !IsOption(vecWords[i - 1])) && strWord != strProgram && strWord != "Usage:" &&
                               strWord.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos &&
                               islower(static_cast<unsigned char>(strWord[0]))) {
                        setSubcommands.insert(strWord);
                    }
                }
            } else if (!strLine.empty() && strLine[0] == ' ' && !vecWords.empty() && IsOption(vecWords[0])) {
                setOptions.insert(vecWords[0]);
            }
        }
        ASSERT_FALSE(setOptions.empty());
        ASSERT_FALSE(setSubcommands.empty());

        const std::vector<std::string> vecMan =
            testutil::Lines(testutil::ReadFile(std::string(TALVEX_SOURCE_DIR) + "/packaging/man/" + strProgram + ".1"));
        std::set<std::string> setEntries;
        std::set<std::string> setSynopsis;
        std::string strSection;
        for (size_t i = 0; i < vecMan.size(); ++i) {
            if (vecMan[i].compare(0, 4, ".SH ") == 0) {
                strSection = vecMan[i].substr(4);
            } else if (strSection == "OPTIONS" && vecMan[i] == ".TP" && i + 1 < vecMan.size()) {
                for (const std::string& strWord : Words(RoffText(vecMan[i + 1]), " ,")) {
                    setEntries.insert(strWord);
                }
            } else if (strSection == "SYNOPSIS" && vecMan[i].compare(0, 3, ".B ") == 0) {
                for (const std::string& strWord : Words(RoffText(vecMan[i].substr(3)), " ")) {
                    setSynopsis.insert(strWord);
                }
            }
        }
        for (const std::string& strOption : setOptions) {
            EXPECT_EQ(1u, setEntries.count(strOption)) << strOption << " has no entry under OPTIONS";
        }
        for (const std::string& strSubcommand : setSubcommands) {
            EXPECT_EQ(1u, setSynopsis.count(strSubcommand)) << strSubcommand << " is not in the SYNOPSIS";
        }
    }
}

}  // namespace

namespace {

// The package on this machine, as an operator deploys it: installed with dpkg, its shipped
// settings are checked and refused for what a first start needs; a removal keeps the
// machine's state and settings, a purge removes both.
TEST(InstallTest, DebianPackageInstallsChecksItsSettingsAndPurges)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: installs the package with dpkg";
    }
    for (const char* pszPath : {"/etc/talvex", "/var/lib/talvex", "/var/lib/talvex-fleetd", "/usr/bin/talvex-host"}) {
        if (testutil::Exists(pszPath)) {
            GTEST_SKIP() << pszPath << " is on this machine already; the test installs and purges a package of its own";
        }
    }
    CTempDir tmp;
    const std::string strDeb = BuildPackage(tmp.Path());
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(0, Dpkg("-i " + Quoted(strDeb)));
    struct CPurge {
        ~CPurge() { Dpkg("--purge talvex"); }
    } purge;
    EXPECT_EQ("talvex-host 1.0.0\n", testutil::ShellOutput("/usr/bin/talvex-host --version"));

    // As shipped, host.ini names no operators: the check says so, and exits 2 as the service
    // would, which does not restart on it.
    const bool bCheckConfig = testutil::ShellOutput("/usr/bin/talvex-host --help").find("--check-config") !=
                              std::string::npos;
    if (bCheckConfig) {
        const std::string strCheck = testutil::ShellOutput("/usr/bin/talvex-host --check-config 2>&1; echo rc=$?");
        EXPECT_NE(std::string::npos, strCheck.find("operators")) << strCheck;
        EXPECT_NE(std::string::npos, strCheck.find("rc=2\n")) << strCheck;
    }

    // Both units as systemd reads them, with the programs they name installed: it reports an
    // unknown key or a bad value and goes on, so what it says is what is checked.
    if (testutil::Shell("command -v systemd-analyze >/dev/null") == 0) {
        const std::string strVerify = testutil::ShellOutput(
            "systemd-analyze verify /usr/lib/systemd/system/talvex-host.service "
            "/usr/lib/systemd/system/talvex-fleetd.service 2>&1; echo rc=$?");
        EXPECT_EQ("rc=0\n", strVerify);
    } else {
        ADD_FAILURE() << "systemd-analyze is not installed: the units are not verified";
    }

    // The fleet service's user owns its state directory alone, and the database the service
    // makes there, with the process's usual umask, is that user's alone too.
    const std::string strUser = testutil::ShellOutput("id -u talvex-fleetd") + testutil::ShellOutput("id -g talvex-fleetd");
    ASSERT_EQ(2u, testutil::Lines(strUser).size()) << strUser;
    const std::string strOwner = testutil::Lines(strUser)[0] + ":" + testutil::Lines(strUser)[1];
    const std::string strFleetdDir = "/var/lib/talvex-fleetd";
    EXPECT_EQ("700 " + strOwner + " directory\n", testutil::ShellOutput("stat -c '%a %u:%g %F' " + strFleetdDir));
    ASSERT_EQ(0, testutil::Shell("/usr/bin/talvex-ctl keygen " + Quoted(tmp.Path()) + " >/dev/null && cp " +
                                 Quoted(tmp.Sub("operator.pub")) + " " + strFleetdDir + "/ && : > " + strFleetdDir +
                                 "/known"));
    ASSERT_TRUE(testutil::WriteFile(strFleetdDir + "/operators.ini", "[op]\nkey = operator.pub\nallow = inspect\n", 0644));
    ASSERT_TRUE(testutil::WriteFile(strFleetdDir + "/check.ini",
                                    "mqtt_url = mqtt://127.0.0.1:1\ndb = " + strFleetdDir + "/fleet.db\nknown_machines = " +
                                        strFleetdDir + "/known\noperators = " + strFleetdDir + "/operators.ini\n",
                                    0644));
    const std::string strChecked = testutil::ShellOutput(
        "umask 022; setpriv --reuid=talvex-fleetd --regid=talvex-fleetd --clear-groups /usr/bin/talvex-fleetd "
        "--settings " + strFleetdDir + "/check.ini --check-config 2>&1; echo rc=$?");
    EXPECT_NE(std::string::npos, strChecked.find("rc=0\n")) << strChecked;
    EXPECT_EQ("600 " + strOwner + " regular file\n", testutil::ShellOutput("stat -c '%a %u:%g %F' " + strFleetdDir + "/fleet.db"));

    // What the service keeps in its state directory (the unit's StateDirectory makes it).
    ASSERT_EQ(0, mkdir("/var/lib/talvex", 0700));
    ASSERT_TRUE(testutil::WriteFile("/var/lib/talvex/machine.key", "kept\n", 0600));
    ASSERT_EQ(0, Dpkg("--remove talvex"));
    EXPECT_FALSE(testutil::Exists("/usr/bin/talvex-host"));
    EXPECT_EQ("kept\n", testutil::ReadFile("/var/lib/talvex/machine.key"));
    EXPECT_TRUE(testutil::Exists("/etc/talvex/host.ini"));
    ASSERT_EQ(0, Dpkg("--purge talvex"));
    EXPECT_FALSE(testutil::Exists("/var/lib/talvex"));
    EXPECT_FALSE(testutil::Exists("/var/lib/talvex-fleetd"));
    EXPECT_FALSE(testutil::Exists("/etc/talvex"));
    const std::string strState = testutil::ShellOutput("dpkg-query -W -f='${db:Status-Status}' talvex 2>/dev/null");
    EXPECT_TRUE(strState.empty() || strState == "not-installed") << strState;
    if (!bCheckConfig) {
        GTEST_SKIP() << "this talvex-host has no --check-config yet: the shipped settings were not checked";
    }
}

}  // namespace
