// The installation data and the built module agree: the service the INF installs
// names the class the module serves, on the framework version it was built for.
#include "driver/DriverClass.h"

#include <platform/Com.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// The INF's "key = value" lines of one section, keys as written.
std::map<std::string, std::string> section(const std::string& name) {
    std::ifstream inf(TORVEN_INF_FILE);
    EXPECT_TRUE(inf) << "no installation data at " << TORVEN_INF_FILE;
    std::map<std::string, std::string> entries;
    const auto trim = [](std::string text) {
        const auto first = text.find_first_not_of(" \t\r");
        const auto last = text.find_last_not_of(" \t\r");
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    bool inside = false;
    for (std::string line; std::getline(inf, line);) {
        line = trim(line.substr(0, line.find(';')));
        if (!line.empty() && line.front() == '[') {
            inside = line == "[" + name + "]";
        } else if (inside && line.find('=') != std::string::npos) {
            const auto equals = line.find('=');
            entries[trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
        }
    }
    return entries;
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

TEST(InstallationData, TheServiceIsTheModulesDriverClassOnFramework19) {
    const auto wdf = section("TorvenLocation_Install.NT.Wdf");
    ASSERT_EQ(wdf.count("UmdfService"), 1u);
    EXPECT_EQ(wdf.at("UmdfService"), "TorvenLocation, TorvenLocation_UmdfService");
    EXPECT_EQ(wdf.at("UmdfServiceOrder"), "TorvenLocation");

    const auto service = section("TorvenLocation_UmdfService");
    ASSERT_EQ(service.count("DriverCLSID"), 1u);
    EXPECT_EQ(service.at("DriverCLSID"), registryForm(torven::CLSID_TorvenLocationDriver));
    EXPECT_EQ(service.at("UmdfLibraryVersion"), "1.9.0");
    EXPECT_EQ(service.at("ServiceBinary"), "%12%\\UMDF\\TorvenLocation.dll");
}

}  // namespace
