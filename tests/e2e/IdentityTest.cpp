// The sensor's persistent identifier lives in the device's property store: one
// store keeps one identity across runs, a new store makes a new one.
#include "SimProcess.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

// A capture of one sentence is enough: the identifier is among the properties.
std::string identifierWith(const std::vector<std::string>& storeArguments,
                           const fs::path& stateHome = {}) {
    std::vector<std::string> arguments{"--json", "-"};
    arguments.insert(arguments.end(), storeArguments.begin(), storeArguments.end());
    const Finished run = runSim(arguments, "$GPGSA,A,1,,,,,,,,,,,,,,,*1E\r\n", stateHome);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<nlohmann::json> properties = recordsOf(records(run.out), "properties");
    return properties.empty() ? std::string() : properties[0].value("persistent_unique_id", "");
}

TEST(PersistentIdentifier, OneStoreKeepsItAndANewStoreMakesAnother) {
    TemporaryFolder folder;
    const std::string store = (folder.path() / "device.store").string();
    const std::string first = identifierWith({"--store", store});
    ASSERT_EQ(first.size(), 38u) << first;
    EXPECT_TRUE(fs::exists(store)) << "the store is the named file";

    EXPECT_EQ(identifierWith({"--store", store}), first) << "the same store, the same sensor";
    const std::string fresh = identifierWith({"--store", (folder.path() / "other.store").string()});
    EXPECT_EQ(fresh.size(), 38u);
    EXPECT_NE(fresh, first) << "a new store, a new sensor";
}

TEST(PersistentIdentifier, WithoutAStoreItIsKeptUnderTheStateFolder) {
    TemporaryFolder home;
    const std::string first = identifierWith({}, home.path());
    ASSERT_EQ(first.size(), 38u) << first;
    EXPECT_TRUE(fs::is_directory(home.path() / "torven-sim")) << "$XDG_STATE_HOME/torven-sim";
    EXPECT_EQ(identifierWith({}, home.path()), first);

    // Another device instance is another sensor.
    EXPECT_NE(identifierWith({"--instance-id", "USB\\VID_1234&PID_5678&MI_02\\9&1111&0&0002"},
                             home.path()),
              first);
}

}  // namespace
}  // namespace e2e
