// tools/check-inf, the stand-in for the kit's InfVerif that tools/package runs: the
// package's INF keeps the signing rules, and the same INF with one rule broken by
// hand fails, naming that rule's InfVerif code.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    int status = -1;
    std::string output;  // standard output and error together
};

Outcome check(const std::string& infPath) {
    const std::string command =
        "python3 '" TORVEN_CHECK_INF "' '" + infPath + "' 2>&1";
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return outcome;
    }
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        outcome.output.append(buffer, read);
    }
    const int status = pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

std::string writeInf(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + "check-inf-" + std::to_string(getpid()) +
                             "-" + name + ".inf";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(PackageRules, ThePackagesInfKeepsThemAndSaysWhatItKeepsByDesign) {
    const Outcome outcome = check(TORVEN_INF_FILE);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    // Version 1 of the framework is the driver's model, deprecated under isolation.
    EXPECT_NE(outcome.output.find("kept: 1402 "), std::string::npos) << outcome.output;
}

// One edit of the package's INF: each occurrence of `find` replaced (every one, or
// the first), then `append` added at the end.
struct Edit {
    const char* legend;
    std::string find;
    std::string replace;
    bool everyOccurrence;
    std::string append;
    std::string code;  // InfVerif's code, or the rule's name where InfVerif has none
};

TEST(PackageRules, EachRuleBrokenByHandFailsTheCheckNamingIt) {
    const std::string original = readFile(TORVEN_INF_FILE);
    ASSERT_FALSE(original.empty()) << TORVEN_INF_FILE;
    const std::string coInstallerSection =
        "\n[TorvenLocation_Install.NT.CoInstallers]\nAddReg = CoInstallers_AddReg\n"
        "\n[CoInstallers_AddReg]\nHKR, , CoInstallers32, 0x00010000, \"WUDFCoinstaller.dll\"\n";
    const Edit edits[] = {
        {"a co-installer section added by hand", "", "", false, coInstallerSection, "1301"},
        {"the same: its CoInstallers32 value", "", "", false, coInstallerSection, "1303"},
        {"a CoInstallers32 value written from the hardware section", "", "", false,
         "\n[TorvenLocation_Install_Win11.NT.HW]\nAddReg = Device_AddReg\n\n[Device_AddReg]\n"
         "HKR, , CoInstallers32, 0x00010000, \"WUDFCoinstaller.dll\"\n",
         "1303"},
        {"the module copied to System32\\drivers\\UMDF", "TorvenLocation_CopyFiles = 13",
         "TorvenLocation_CopyFiles = 12, UMDF", false, "", "1322"},
        {"the UMDF service binary outside the driver store", "%13%\\TorvenLocation.dll",
         "%12%\\UMDF\\TorvenLocation.dll", false, "", "1322"},
        {"a service binary under no DIRID", "%12%\\WUDFRd.sys",
         "C:\\Windows\\System32\\drivers\\WUDFRd.sys", false, "", "2085"},
        {"a registry value outside HKR", "", "", false,
         "\n[TorvenLocation_Install.NT.HW]\nAddReg = Global_AddReg\n\n[Global_AddReg]\n"
         "HKLM, SOFTWARE\\TorvenLocation, Setting, 0x00010001, 1\n",
         "1304"},
        {"a service's registry value outside its Parameters key", "ErrorControl  = 1",
         "ErrorControl  = 1\nAddReg        = Service_AddReg", false,
         "\n[Service_AddReg]\nHKR, , Setting, 0x00010001, 1\n", "1323"},
        {"PnpLockdown off", "PnpLockdown = 1", "PnpLockdown = 0", false, "", "1324"},
        {"no catalog", "CatalogFile = TorvenLocation.cat\n", "", false, "", "1233"},
        {"a DriverVer number past 65535", ",0.1.0.0", ",0.1.0.70000", false, "", "1217"},
        {"a class GUID not the Sensor class's", "{5175D334-C371-4806-B3BA-71FD53C9258D}",
         "{5175D334-C371-4806-B3BA-71FD53C9258E}", false, "", "1281"},
        {"WUDFRD.inf included where Windows 10 runs",
         "[TorvenLocation_Install.NT]\nCopyFiles = TorvenLocation_CopyFiles\n",
         "[TorvenLocation_Install.NT]\nCopyFiles = TorvenLocation_CopyFiles\n"
         "Include = WUDFRD.inf\nNeeds = WUDFRD.NT\n",
         false, "", "1199"},
        {"the reflector's service added directly on Windows 11",
         "Include = WUDFRD.inf\nNeeds   = WUDFRD.NT.Services",
         "AddService = WUDFRd, 0x000001FA, WUDFRd_ServiceInstall", false, "", "2650"},
        {"Needs of WUDFRD.inf's section without including it",
         "Include   = WUDFRD.inf\nNeeds     = WUDFRD.NT", "Needs     = WUDFRD.NT", false, "",
         "2651"},
        {"a second function driver on Windows 10",
         "AddService = WUDFRd, 0x000001FA, WUDFRd_ServiceInstall",
         "AddService = WUDFRd, 0x000001FA, WUDFRd_ServiceInstall\n"
         "AddService = TorvenFunction, 0x2, WUDFRd_ServiceInstall",
         false, "", "1211"},
        {"no UmdfServiceOrder", "UmdfServiceOrder = TorvenLocation\n", "", false, "", "1400"},
        {"a file renamed into the driver store",
         "[TorvenLocation_CopyFiles]\nTorvenLocation.dll",
         "[TorvenLocation_CopyFiles]\nTorven.dll, TorvenLocation.dll", false, "", "1100"},
        {"a registry deletion", "[TorvenLocation_Install.NT]\n",
         "[TorvenLocation_Install.NT]\nDelReg = Old_DelReg\n", false,
         "\n[Old_DelReg]\nHKR, , OldSetting\n", "1308"},
        {"a comment in UTF-8, which Windows reads in its ANSI code page", "", "", false,
         "; caf\xC3\xA9\n", "1003"},
        {"a section defined twice", "", "", false, "\n[Strings]\nExtra = \"x\"\n", "1209"},
        {"a decoration with a product type", "NTamd64.10.0...22000", "NTamd64.10.0.1..22000",
         true, "", "1287"},
        {"the Windows 10 models for every build, also before the driver store serves UMDF",
         "NTamd64.10.0...17763", "NTamd64", true, "", "UMDF"},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.legend);
        std::string text = original;
        if (!edit.find.empty()) {
            std::size_t at = text.find(edit.find);
            ASSERT_NE(at, std::string::npos) << "the INF no longer holds: " << edit.find;
            while (at != std::string::npos) {
                text.replace(at, edit.find.size(), edit.replace);
                at = edit.everyOccurrence ? text.find(edit.find, at + edit.replace.size())
                                          : std::string::npos;
            }
        }
        text += edit.append;
        const std::string path = writeInf(edit.code, text);
        const Outcome outcome = check(path);
        std::remove(path.c_str());
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_NE(outcome.output.find(": " + edit.code + " "), std::string::npos)
            << "the rule is not named:\n"
            << outcome.output;
    }
}

}  // namespace
