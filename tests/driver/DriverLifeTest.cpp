// The driver's whole life in the framework host: loaded, a device added and
// prepared, a client connected and subscribed while a short drive streams in, sleep
// and wake, removal, release and unload.
#include "DriverHostFixture.h"

#include <algorithm>

namespace drivertest {
namespace {

using DriverLife = DriverHostTest;

TEST_F(DriverLife, FromLoadToUnloadAClientSeesTheDrive) {
    // Three distinct fixes, a repeated one, and a fix that lost its error radius.
    useDrive({nmeaSentence("GPGSV,1,1,01,04,45,120,40"),
              nmeaSentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
              pzxfi(19, 38), pzxfi(20, 40), pzxfi(20, 40), pzxfi(21, 42)});
    standin::clearUnexpectedFrameworkCalls();
    startHost();
    // Device add chose the device lock, no power policy and no forwarding.
    const standin::FrameworkHost::DeviceSettings settings = host->deviceSettings();
    EXPECT_EQ(settings.lockingConstraint, WdfDeviceLevel);
    EXPECT_EQ(settings.powerPolicyOwner, FALSE);
    EXPECT_EQ(settings.autoForwardCreateCleanupClose, WdfFalse);
    ASSERT_EQ(host->prepareHardware(), S_OK);
    ASSERT_EQ(host->enterD0(PowerActionNone), S_OK);

    Client& client = addClient();
    closeGate();
    ASSERT_EQ(client.sensor->connect(L"TorvenLocation"), S_OK);
    ASSERT_EQ(client.sensor->subscribe(L"TorvenLocation"), S_OK);
    openGate();

    // The sensor becomes ready with the first fix and reports each new one.
    const double lastFix = 48.0 + 7.042 / 60.0;
    std::vector<standin::SensorEvent> seen = awaitEvent(client, [&](const standin::SensorEvent& event) {
        return event.kind == standin::SensorEvent::Kind::dataUpdated &&
               doubleOf(event.values.get(), SENSOR_DATA_TYPE_LATITUDE_DEGREES) == lastFix;
    });
    // The drive is short: once the driver is idle, everything it caused has arrived.
    ASSERT_TRUE(standin::waitUntilIdle(10000));
    for (standin::SensorEvent& event : client.log->takeAll()) {
        seen.push_back(std::move(event));
    }
    // Ready first, so that a client of the platform takes the first report; the store
    // may by then hold a later fix.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(isState(seen.front(), SENSOR_STATE_READY))
        << "the first event is the change to ready";
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const standin::SensorEvent& event) {
                                return event.kind == standin::SensorEvent::Kind::stateChanged;
                            }),
              1);
    int dataEvents = 0;
    double lastLatitude = 0;
    for (const standin::SensorEvent& event : seen) {
        if (event.kind == standin::SensorEvent::Kind::dataUpdated) {
            ++dataEvents;
            DWORD count = 0;
            ASSERT_EQ(event.values->GetCount(&count), S_OK);
            EXPECT_EQ(count, 17u) << "the event id and the sixteen data fields";
            lastLatitude = doubleOf(event.values.get(), SENSOR_DATA_TYPE_LATITUDE_DEGREES);
        }
    }
    EXPECT_GE(dataEvents, 1);
    EXPECT_LE(dataEvents, 3) << "the repeated fix is not reported again";
    EXPECT_EQ(lastLatitude, lastFix);

    // Sleep suspends the stream: a ready sensor is initializing until it wakes.
    ASSERT_EQ(host->exitD0(PowerActionSleep), S_OK);
    SCOPED_TRACE("the state change to initializing");
    seen = awaitEvent(client, [](const auto& event) {
        return isState(event, SENSOR_STATE_INITIALIZING);
    });
    EXPECT_EQ(seen.size(), 1u) << "nothing else happens while the device sleeps";
    ASSERT_EQ(host->enterD0(PowerActionSleep), S_OK);

    // Removal stops it; the device goes with the client still connected.
    ASSERT_EQ(host->queryRemove(), S_OK);
    ASSERT_EQ(host->releaseHardware(), S_OK);
    EXPECT_EQ(host->stop(), S_OK) << "everything is given back, so the module may go";
    host.reset();
    // Nothing along the way called a framework method the stand-in does not expect,
    // each of which it answers with E_NOTIMPL or by doing nothing.
    EXPECT_EQ(standin::unexpectedFrameworkCalls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace drivertest
