// The installation data, packaging/TorvenLocation.inf, read by the INF syntax and
// held against the package that carries it and the module it installs: every
// section it names is there and every section is reached, it copies the package's
// files and nothing else, each of its install paths installs the reflector once and
// the one user-mode service, and that service is the class and framework version
// the built module declares.
#include "ComTestSupport.h"
#include "InfFile.h"
#include "driver/DriverClass.h"

#include <platform/Com.h>
#include <platform/Loader.h>
#include <platform/Umdf.h>

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using inf::lower;
using inf::sameName;

// The one file the package holds beside the INF and its catalog.
const std::string moduleFile = TORVEN_PACKAGE_MODULE;

const inf::File& theInf() {
    static const inf::File file = inf::File::read(TORVEN_INF_FILE);
    return file;
}

std::string where(const inf::Line& line) { return "line " + std::to_string(line.number); }

// The section's one line with this key, or null after a failure that says why.
const inf::Line* only(const std::string& section, const std::string& key) {
    const auto found = theInf().entries(section, key);
    if (found.size() != 1) {
        ADD_FAILURE() << "[" << section << "] has " << found.size() << " lines of " << key
                      << " where it needs one";
        return nullptr;
    }
    return found.front();
}

// The one value of the section's one line with this key; empty after a failure.
std::string valueOf(const std::string& section, const std::string& key) {
    const inf::Line* line = only(section, key);
    if (line == nullptr) {
        return {};
    }
    EXPECT_EQ(line->values.size(), 1u) << key << " in [" << section << "], " << where(*line);
    return line->values.empty() ? std::string() : line->values.front();
}

std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == at) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// The sections that take a device install section's name with a suffix.
const char* const installSuffixes[] = {".Services", ".HW",      ".CoInstallers", ".Wdf",
                                       ".Interfaces", ".Filters", ".Components",  ".Software",
                                       ".FactDef",  ".LogConfig", ".Events"};

// One way through the INF to an installed device: a models section of [Manufacturer],
// the device install section one of its lines names, and the Windows it is for.
struct InstallPath {
    std::string models;
    std::string install;  // as Windows picks it: name.NTamd64, else name.NT, else name
    std::string description;
    std::vector<std::string> hardwareIds;
    std::string architecture;
    bool windows11Only = false;  // the decoration asks for build 22000 or later

    std::string section(const char* suffix) const { return install + suffix; }
    std::string legend() const { return "[" + models + "] -> [" + install + "]"; }
};

std::vector<InstallPath> installPaths() {
    std::vector<InstallPath> paths;
    for (const inf::Line& manufacturer : theInf().lines("Manufacturer")) {
        if (manufacturer.values.empty()) {
            ADD_FAILURE() << "[Manufacturer] " << where(manufacturer) << " names no models";
            continue;
        }
        std::vector<std::string> decorations(manufacturer.values.begin() + 1,
                                             manufacturer.values.end());
        if (decorations.empty()) {
            decorations.push_back("");
        }
        for (const std::string& decoration : decorations) {
            // nt[Architecture][.[Major][.[Minor][.[ProductType][.[SuiteMask][.[Build]]]]]]
            const std::vector<std::string> target = split(decoration, '.');
            const bool windows11Only = target.size() > 5 &&
                                       std::strtoul(target[5].c_str(), nullptr, 10) >= 22000;
            const std::string models =
                manufacturer.values.front() + (decoration.empty() ? "" : "." + decoration);
            if (!theInf().has(models)) {
                ADD_FAILURE() << "[Manufacturer] " << where(manufacturer) << " names [" << models
                              << "], which the INF lacks";
            }
            for (const inf::Line& device : theInf().lines(models)) {
                InstallPath path;
                path.models = models;
                path.description = device.key;
                path.architecture = lower(target.front());
                path.windows11Only = windows11Only;
                if (device.values.size() < 2) {
                    ADD_FAILURE() << "[" << models << "] " << where(device)
                                  << " lacks an install section or a hardware identifier";
                    continue;
                }
                path.hardwareIds.assign(device.values.begin() + 1, device.values.end());
                const std::string& name = device.values.front();
                for (const std::string& candidate : {name + ".NTamd64", name + ".NT", name}) {
                    if (path.install.empty() && theInf().has(candidate)) {
                        path.install = candidate;
                    }
                }
                if (path.install.empty()) {
                    ADD_FAILURE() << "[" << models << "] " << where(device) << " names " << name
                                  << ", for which the INF has no install section";
                    continue;
                }
                paths.push_back(path);
            }
        }
    }
    return paths;
}

// Directives whose values name sections of this INF, with the places of those values.
const struct {
    const char* directive;
    std::vector<std::size_t> places;  // empty: every value
} sectionReferences[] = {
    {"CopyFiles", {}},  {"AddReg", {}},      {"DelReg", {}},       {"BitReg", {}},
    {"DelFiles", {}},   {"RenFiles", {}},    {"AddProperty", {}},  {"AddService", {2, 3}},
    {"UmdfService", {1}}, {"AddInterface", {2}},
};

// The sections a section's lines name, with the line that names each.
std::vector<std::pair<std::string, const inf::Line*>> namedBy(const std::string& section) {
    std::vector<std::pair<std::string, const inf::Line*>> named;
    for (const inf::Line& line : theInf().lines(section)) {
        for (const auto& reference : sectionReferences) {
            if (!line.hasKey || !sameName(line.key, reference.directive)) {
                continue;
            }
            for (std::size_t i = 0; i < line.values.size(); ++i) {
                const bool namedHere =
                    reference.places.empty() ||
                    std::find(reference.places.begin(), reference.places.end(), i) !=
                        reference.places.end();
                // "CopyFiles = @file" copies one file and names no section.
                if (namedHere && !line.values[i].empty() && line.values[i].front() != '@') {
                    named.emplace_back(line.values[i], &line);
                }
            }
        }
    }
    return named;
}

std::string registryForm(REFCLSID clsid) {
    LPOLESTR text = nullptr;
    EXPECT_EQ(StringFromCLSID(clsid, &text), S_OK);
    std::string narrow;
    for (const WCHAR* c = text; c != nullptr && *c != L'\0'; ++c) {
        narrow.push_back(static_cast<char>(*c));
    }
    CoTaskMemFree(text);
    return narrow;
}

TEST(InstallationData, ReadsWithoutErrorAndDefinesEveryString) {
    for (const std::string& error : theInf().errors()) {
        ADD_FAILURE() << TORVEN_INF_FILE << ": " << error;
    }
    EXPECT_TRUE(theInf().has("Version"));
    EXPECT_FALSE(installPaths().empty()) << "no models section names a device";
}

// A misspelt section name shows twice: a directive names a section that is not
// there, and the section that is there is reached by nothing.
TEST(InstallationData, EverySectionItNamesIsThereAndEverySectionIsReached) {
    std::set<std::string> reached;
    std::vector<std::string> pending;
    const auto reach = [&](const std::string& name) {
        if (reached.insert(lower(name)).second) {
            pending.push_back(name);
        }
    };
    for (const char* root : {"Version", "Manufacturer", "SourceDisksNames", "SourceDisksFiles",
                             "DestinationDirs", "Strings"}) {
        if (theInf().has(root)) {
            reach(root);
        }
    }
    for (const InstallPath& path : installPaths()) {
        reach(path.models);
        reach(path.install);
        for (const char* suffix : installSuffixes) {
            if (theInf().has(path.section(suffix))) {
                reach(path.section(suffix));
            }
        }
    }
    while (!pending.empty()) {
        const std::string section = pending.back();
        pending.pop_back();
        for (const auto& [name, line] : namedBy(section)) {
            if (theInf().has(name)) {
                reach(name);
            } else {
                ADD_FAILURE() << "[" << section << "] " << where(*line) << " names [" << name
                              << "], which the INF lacks";
            }
        }
    }
    for (const inf::Line& line : theInf().lines("DestinationDirs")) {
        if (!sameName(line.key, "DefaultDestDir") && !theInf().has(line.key)) {
            ADD_FAILURE() << "[DestinationDirs] " << where(line) << " names [" << line.key
                          << "], which the INF lacks";
        }
    }
    for (const std::string& name : theInf().sectionNames()) {
        EXPECT_EQ(reached.count(lower(name)), 1u)
            << "[" << name << "] is reached from no models section nor any directive";
    }
}

// What each CopyFiles section copies, by section: "destination[,source[,,flags]]"
// lines, or the one file of "CopyFiles = @file".
std::map<std::string, std::set<std::string>> copiedFiles() {
    std::map<std::string, std::set<std::string>> copied;
    for (const std::string& section : theInf().sectionNames()) {
        for (const inf::Line* directive : theInf().entries(section, "CopyFiles")) {
            for (const std::string& value : directive->values) {
                if (!value.empty() && value.front() == '@') {
                    copied["@" + section].insert(lower(value.substr(1)));
                    continue;
                }
                for (const inf::Line& line : theInf().lines(value)) {
                    const bool renamed = line.values.size() > 1 && !line.values[1].empty();
                    copied[value].insert(lower(renamed ? line.values[1] : line.values.front()));
                }
            }
        }
    }
    return copied;
}

TEST(InstallationData, CopiesThePackagesFilesFromItsDiskAndNothingElse) {
    std::set<std::string> copied;
    for (const auto& [section, files] : copiedFiles()) {
        copied.insert(files.begin(), files.end());
        if (section.front() != '@') {
            EXPECT_TRUE(!theInf().entries("DestinationDirs", section).empty() ||
                        !theInf().entries("DestinationDirs", "DefaultDestDir").empty())
                << "nothing says where [" << section << "] copies to";
        }
    }
    EXPECT_EQ(copied, std::set<std::string>{lower(moduleFile)});

    std::set<std::string> onDisk;
    for (const inf::Line& line : theInf().lines("SourceDisksFiles")) {
        onDisk.insert(lower(line.key));
        ASSERT_FALSE(line.values.empty()) << where(line);
        EXPECT_FALSE(theInf().entries("SourceDisksNames", line.values.front()).empty())
            << line.key << " is on disk " << line.values.front()
            << ", which [SourceDisksNames] does not describe";
    }
    EXPECT_EQ(onDisk, copied) << "[SourceDisksFiles] and what the INF copies differ";
}

// Windows 10 and later read a version 1 driver's .Wdf sections themselves and carry
// framework version 1.9, so the package neither registers a co-installer (the signing
// rules forbid it: PackageRulesTest) nor carries one of the framework's.
TEST(InstallationData, NoPathHasACoInstallerSectionAndNoneIsCopied) {
    for (const InstallPath& path : installPaths()) {
        SCOPED_TRACE(path.legend());
        EXPECT_FALSE(theInf().has(path.section(".CoInstallers")));
    }
    for (const auto& [section, files] : copiedFiles()) {
        for (const std::string& file : files) {
            EXPECT_NE(file, "wudfcoinstaller.dll") << "[" << section << "] copies it";
            EXPECT_NE(file.rfind("wudfupdate_", 0), 0u) << "[" << section << "] copies " << file;
        }
    }
}

// The INF's DriverVer and the module's version resource both carry the build's
// version, padded to four numbers: a package with a new module has a new DriverVer.
TEST(InstallationData, DriverVerCarriesTheBuildsVersion) {
    const inf::Line* driverVer = only("Version", "DriverVer");
    ASSERT_NE(driverVer, nullptr);
    ASSERT_EQ(driverVer->values.size(), 2u) << "date, version";
    std::vector<std::string> build = split(TORVEN_PROJECT_VERSION, '.');
    while (build.size() < 4) {
        build.push_back("0");
    }
    EXPECT_EQ(split(driverVer->values[1], '.'), build)
        << "DriverVer " << driverVer->values[1] << ", the build " << TORVEN_PROJECT_VERSION;
}

unsigned long flagsOf(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 0); }

// Every path makes the reflector the device's function driver exactly once. A path
// that can run where WUDFRD.inf is absent (before Windows 11) installs its service
// itself; one for Windows 11 alone may take it from WUDFRD.inf.
TEST(InstallationData, EachPathInstallsTheReflectorAsTheFunctionDriverOnce) {
    constexpr unsigned long associatedService = 0x2;  // SPSVCINST_ASSOCSERVICE
    constexpr unsigned long keepExisting = 0x1F8;      // the five NOCLOBBER flags
    bool windows10 = false;
    for (const InstallPath& path : installPaths()) {
        SCOPED_TRACE(path.legend());
        windows10 = windows10 || !path.windows11Only;
        const std::string services = path.section(".Services");
        ASSERT_TRUE(theInf().has(services));

        int functionDrivers = 0;
        for (const inf::Line* addService : theInf().entries(services, "AddService")) {
            ASSERT_GE(addService->values.size(), 3u) << where(*addService);
            const unsigned long flags = flagsOf(addService->values[1]);
            if ((flags & associatedService) == 0) {
                continue;
            }
            ++functionDrivers;
            EXPECT_TRUE(sameName(addService->values[0], "WUDFRd"))
                << addService->values[0] << " is the function driver, not the reflector";
            EXPECT_EQ(flags & keepExisting, keepExisting)
                << "would overwrite the settings of a reflector service already installed";
            const std::string install = addService->values[2];
            EXPECT_EQ(valueOf(install, "ServiceType"), "1") << "SERVICE_KERNEL_DRIVER";
            EXPECT_EQ(valueOf(install, "StartType"), "3") << "SERVICE_DEMAND_START";
            EXPECT_EQ(valueOf(install, "ErrorControl"), "1") << "SERVICE_ERROR_NORMAL";
            EXPECT_EQ(lower(valueOf(install, "ServiceBinary")), lower("%12%\\WUDFRd.sys"));
            EXPECT_FALSE(valueOf(install, "DisplayName").empty());
        }

        // The reflector from WUDFRD.inf: the function driver's three sections of it.
        bool includesReflectorInf = false;
        const struct {
            std::string section;
            std::string needs;
        } fromReflectorInf[] = {{path.install, "WUDFRD.NT"},
                                {path.section(".HW"), "WUDFRD.NT.HW"},
                                {services, "WUDFRD.NT.Services"}};
        for (const auto& part : fromReflectorInf) {
            std::vector<std::string> included;
            for (const inf::Line* line : theInf().entries(part.section, "Include")) {
                for (const std::string& file : line->values) {
                    included.push_back(lower(file));
                }
            }
            std::vector<std::string> needed;
            for (const inf::Line* line : theInf().entries(part.section, "Needs")) {
                for (const std::string& section : line->values) {
                    needed.push_back(lower(section));
                }
            }
            EXPECT_TRUE(needed.empty() || !included.empty())
                << "[" << part.section << "] needs sections of an INF it does not include";
            for (const std::string& file : included) {
                EXPECT_EQ(file, "wudfrd.inf") << "[" << part.section << "] includes " << file;
            }
            if (!included.empty()) {
                includesReflectorInf = true;
                EXPECT_EQ(needed, std::vector<std::string>{lower(part.needs)})
                    << "[" << part.section << "]";
            }
        }
        if (includesReflectorInf) {
            ++functionDrivers;
            EXPECT_TRUE(path.windows11Only)
                << "uses WUDFRD.inf, which Windows 10 and earlier do not have";
        }
        EXPECT_EQ(functionDrivers, 1) << "function drivers installed";
    }
    EXPECT_TRUE(windows10) << "no path installs the driver before Windows 11";
}

TEST(InstallationData, EveryPathInstallsOneModemFunctionAlike) {
    const auto paths = installPaths();
    ASSERT_FALSE(paths.empty());
    for (const InstallPath& path : paths) {
        SCOPED_TRACE(path.legend());
        EXPECT_EQ(path.architecture, "ntamd64") << "the module is built for x86-64 only";
        EXPECT_EQ(path.description, paths.front().description);
        EXPECT_EQ(path.hardwareIds, paths.front().hardwareIds)
            << "a hardware identifier put in one models section and not the other";
    }
}

// "%13%" from DestinationDirs' "13", "%12%\UMDF" from "12, UMDF".
std::string destinationOf(const std::string& copyFilesSection) {
    const inf::Line* line = only("DestinationDirs", copyFilesSection);
    if (line == nullptr || line->values.empty()) {
        return {};
    }
    std::string folder = "%" + line->values[0] + "%";
    if (line->values.size() > 1 && !line->values[1].empty()) {
        folder += "\\" + line->values[1];
    }
    return folder;
}

TEST(InstallationData, EveryPathInstallsTheOneUserModeServiceOnFramework19) {
    std::string copiedTo;
    for (const auto& [section, files] : copiedFiles()) {
        if (files.count(lower(moduleFile)) != 0 && section.front() != '@') {
            copiedTo = destinationOf(section);
        }
    }
    ASSERT_FALSE(copiedTo.empty()) << "the INF does not copy " << moduleFile;

    for (const InstallPath& path : installPaths()) {
        SCOPED_TRACE(path.legend());
        const std::string wdf = path.section(".Wdf");
        const inf::Line* umdfService = only(wdf, "UmdfService");
        ASSERT_NE(umdfService, nullptr);
        ASSERT_EQ(umdfService->values.size(), 2u) << where(*umdfService);
        const std::string& name = umdfService->values[0];
        EXPECT_LE(name.size(), 31u) << "a service name is at most 31 characters";
        // Not to be imported with Include and Needs: each section says it itself.
        const inf::Line* order = only(wdf, "UmdfServiceOrder");
        ASSERT_NE(order, nullptr);
        EXPECT_EQ(order->values, std::vector<std::string>{name});

        const std::string& service = umdfService->values[1];
        EXPECT_EQ(valueOf(service, "UmdfLibraryVersion"), "1.9.0");
        EXPECT_EQ(valueOf(service, "DriverCLSID"),
                  registryForm(torven::CLSID_TorvenLocationDriver));
        EXPECT_EQ(lower(valueOf(service, "ServiceBinary")), lower(copiedTo + "\\" + moduleFile))
            << "not where the INF copies the module";
    }
}

// The framework host reads the service's class and version from the INF and looks
// for them in the module: the class is one the module serves, and the version is the
// one its export declares.
class InstalledModule : public comtest::InApartment {};

TEST_F(InstalledModule, ServesTheClassTheInfNames) {
    const auto paths = installPaths();
    ASSERT_FALSE(paths.empty());
    const inf::Line* umdfService = only(paths.front().section(".Wdf"), "UmdfService");
    ASSERT_TRUE(umdfService != nullptr && umdfService->values.size() == 2);
    const std::string text = valueOf(umdfService->values[1], "DriverCLSID");
    const std::wstring wide(text.begin(), text.end());
    CLSID named{};
    ASSERT_EQ(CLSIDFromString(wide.c_str(), &named), S_OK) << text;

    const std::string path = TORVEN_DRIVER_MODULE;
    const HMODULE module = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
    ASSERT_NE(module, nullptr) << path;
    typedef HRESULT(STDMETHODCALLTYPE * GetClassObject)(REFCLSID, REFIID, LPVOID*);
    typedef HRESULT(STDMETHODCALLTYPE * CanUnloadNow)();
    const auto getClassObject =
        torven::procAddressAs<GetClassObject>(GetProcAddress(module, "DllGetClassObject"));
    const auto canUnloadNow =
        torven::procAddressAs<CanUnloadNow>(GetProcAddress(module, "DllCanUnloadNow"));
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnloadNow, nullptr);
    {
        torven::ComPtr<IClassFactory> factory;
        ASSERT_EQ(getClassObject(named, IID_IClassFactory, factory.putVoid()), S_OK);
        torven::ComPtr<IDriverEntry> driver;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDriverEntry, driver.putVoid()), S_OK);
    }
    EXPECT_EQ(canUnloadNow(), S_OK);
    EXPECT_TRUE(FreeLibrary(module));
}

// The export's numbers, as many as the symbol holds: major, minor and, where the
// export carries it, service. Its size against the kit's is the ABI test's to hold.
TEST_F(InstalledModule, DeclaresTheFrameworkVersionTheInfInstallsItOn) {
    const auto paths = installPaths();
    ASSERT_FALSE(paths.empty());
    const inf::Line* umdfService = only(paths.front().section(".Wdf"), "UmdfService");
    ASSERT_TRUE(umdfService != nullptr && umdfService->values.size() == 2);
    std::vector<unsigned long> installed;
    const std::string text = valueOf(umdfService->values[1], "UmdfLibraryVersion");
    for (const std::string& part : split(text, '.')) {
        installed.push_back(std::strtoul(part.c_str(), nullptr, 10));
    }
    ASSERT_EQ(installed.size(), 3u) << "major.minor.service";

    const std::string path = TORVEN_DRIVER_MODULE;
    const HMODULE module = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
    ASSERT_NE(module, nullptr) << path;
    const void* version =
        reinterpret_cast<const void*>(GetProcAddress(module, "Microsoft_WDF_UMDF_Version"));
    ASSERT_NE(version, nullptr);
    Dl_info info{};
    void* entry = nullptr;
    ASSERT_NE(dladdr1(version, &info, &entry, RTLD_DL_SYMENT), 0);
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    ASSERT_NE(symbol, nullptr);
    const std::size_t numbers = symbol->st_size / sizeof(ULONG);
    ASSERT_EQ(symbol->st_size % sizeof(ULONG), 0u);
    ASSERT_GE(numbers, 2u) << "the export holds no major and minor number";
    const auto* declared = static_cast<const ULONG*>(version);
    for (std::size_t i = 0; i < numbers && i < installed.size(); ++i) {
        EXPECT_EQ(declared[i], installed[i]) << "number " << i << " of the version";
    }
    EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
