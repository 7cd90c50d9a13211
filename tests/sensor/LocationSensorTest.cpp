// The sensor object itself: what a new one holds, the process-wide pointer, and
// what its destruction gives back.
#include "SensorFixture.h"

#include "sensor/SentenceCallback.h"

namespace torven {
namespace {

using sensortest::SensorTest;

using LocationSensorObject = SensorTest;

TEST_F(LocationSensorObject, StartsEmptyWithNoDataAndNoContainers) {
    ASSERT_EQ(LocationSensor::create(sensor), S_OK);
    ASSERT_TRUE(sensor);
    EXPECT_EQ(LocationSensor::instance(), sensor.get());
    const LocationSensor::Snapshot seen = sensor->snapshot();
    EXPECT_EQ(seen.clientCount, 0u);
    EXPECT_EQ(seen.subscriberCount, 0u);
    EXPECT_TRUE(seen.portName.empty());
    EXPECT_TRUE(seen.portFriendlyName.empty());
    EXPECT_TRUE(seen.deviceInstanceId.empty());
    EXPECT_EQ(seen.currentState, SENSOR_STATE_NO_DATA);
    EXPECT_TRUE(isNoValue(seen.lastReportedLatitude));
    EXPECT_TRUE(isNoValue(seen.lastReportedLongitude));
    EXPECT_TRUE(isNoValue(seen.lastReportedErrorRadius));
    EXPECT_FALSE(seen.hasContainers);
}

TEST_F(LocationSensorObject, InitialisesWithEveryKeyAndAPersistentId) {
    makeSensor();
    const LocationSensor::Snapshot seen = sensor->snapshot();
    EXPECT_TRUE(seen.hasContainers);
    EXPECT_EQ(seen.deviceInstanceId, sensortest::loweredInstanceId);
    PropVariant id;
    ASSERT_EQ(sensor->getPropertyValue(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, id.put()), S_OK);
    EXPECT_EQ(id->vt, VT_CLSID);
    ComPtr<IPortableDeviceValues> fields = report();
    DWORD count = 0;
    ASSERT_EQ(fields->GetCount(&count), S_OK);
    EXPECT_EQ(count, 16u);
}

}  // namespace
}  // namespace torven
