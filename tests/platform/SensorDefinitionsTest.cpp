#include <platform/Sensors.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <vector>

namespace {

using torven::ComObject;
using torven::ComPtr;

const PROPERTYKEY* const dataFields[] = {
    &SENSOR_DATA_TYPE_LATITUDE_DEGREES,
    &SENSOR_DATA_TYPE_LONGITUDE_DEGREES,
    &SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS,
    &SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS,
    &SENSOR_DATA_TYPE_SPEED_KNOTS,
    &SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES,
    &SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES,
    &SENSOR_DATA_TYPE_FIX_QUALITY,
    &SENSOR_DATA_TYPE_FIX_TYPE,
    &SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION,
    &SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION,
    &SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION,
    &SENSOR_DATA_TYPE_SATELLITES_USED_COUNT,
    &SENSOR_DATA_TYPE_SATELLITES_USED_PRNS,
    &SENSOR_DATA_TYPE_ERROR_RADIUS_METERS,
    &SENSOR_DATA_TYPE_TIMESTAMP,
};

const PROPERTYKEY* const properties[] = {
    &SENSOR_PROPERTY_TYPE,
    &SENSOR_PROPERTY_STATE,
    &SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID,
    &SENSOR_PROPERTY_MANUFACTURER,
    &SENSOR_PROPERTY_MODEL,
    &SENSOR_PROPERTY_SERIAL_NUMBER,
    &SENSOR_PROPERTY_FRIENDLY_NAME,
    &SENSOR_PROPERTY_MIN_REPORT_INTERVAL,
    &SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY,
};

// A driver reports data fields and properties in one value set each, and a client
// asks for them in one key list: no two keys may be equal.
TEST(SensorDefinitions, EveryDataFieldAndPropertyKeyIsDistinct) {
    std::vector<const PROPERTYKEY*> keys(std::begin(dataFields), std::end(dataFields));
    keys.insert(keys.end(), std::begin(properties), std::end(properties));
    keys.push_back(&WPD_OBJECT_ID);
    keys.push_back(&WPD_FUNCTIONAL_OBJECT_CATEGORY);
    for (size_t i = 0; i < keys.size(); ++i) {
        for (size_t j = i + 1; j < keys.size(); ++j) {
            EXPECT_NE(*keys[i], *keys[j]) << "keys " << i << " and " << j;
        }
    }
}

TEST(SensorDefinitions, OnlyTheTimestampLeavesTheLocationFormat) {
    for (const PROPERTYKEY* field : dataFields) {
        const bool isTimestamp = field == &SENSOR_DATA_TYPE_TIMESTAMP;
        EXPECT_EQ(field->fmtid == SENSOR_DATA_TYPE_LOCATION_GUID, !isTimestamp)
            << "data field with property id " << field->pid;
    }
    for (const PROPERTYKEY* property : properties) {
        EXPECT_EQ(property->fmtid, SENSOR_PROPERTY_COMMON_GUID)
            << "property with property id " << property->pid;
    }
}

class FakeDriver final : public ComObject<FakeDriver, ISensorDriver> {
public:
    STDMETHODIMP OnGetSupportedSensorObjects(IPortableDeviceValuesCollection**) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP OnGetSupportedProperties(LPWSTR, IPortableDeviceKeyCollection**) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP OnGetSupportedDataFields(LPWSTR, IPortableDeviceKeyCollection**) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP OnGetSupportedEvents(LPWSTR, GUID**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP OnGetProperties(IWDFFile*, LPWSTR, IPortableDeviceKeyCollection*,
                                 IPortableDeviceValues**) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP OnGetDataFields(IWDFFile*, LPWSTR, IPortableDeviceKeyCollection*,
                                 IPortableDeviceValues**) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP OnSetProperties(IWDFFile*, LPWSTR, IPortableDeviceValues*,
                                 IPortableDeviceValues**) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP OnClientConnect(IWDFFile*, LPWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP OnClientDisconnect(IWDFFile*, LPWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP OnClientSubscribeToEvents(IWDFFile*, LPWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP OnClientUnsubscribeFromEvents(IWDFFile*, LPWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP OnProcessWpdMessage(IUnknown*, IUnknown*) override { return E_NOTIMPL; }
};

class FakeClassExtension final : public ComObject<FakeClassExtension, ISensorClassExtension> {
public:
    STDMETHODIMP Initialize(IUnknown*, IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP Uninitialize() override { return E_NOTIMPL; }
    STDMETHODIMP ProcessIoControl(IWDFIoRequest*) override { return E_NOTIMPL; }
    STDMETHODIMP PostEvent(LPWSTR, IPortableDeviceValuesCollection*) override { return E_NOTIMPL; }
    STDMETHODIMP PostStateChange(LPWSTR, SensorState) override { return E_NOTIMPL; }
    STDMETHODIMP CleanupFile(IWDFFile*) override { return E_NOTIMPL; }
};

// An object's interface map is keyed by the identifier TORVEN_INTERFACE_ID gives its
// interface; a caller asks with the published identifier.
TEST(SensorDefinitions, EachSensorInterfaceAnswersToItsPublishedIdentifier) {
    ComPtr<IUnknown> driver(static_cast<ISensorDriver*>(torven::newComObject<FakeDriver>()));
    ComPtr<IUnknown> extension(
        static_cast<ISensorClassExtension*>(torven::newComObject<FakeClassExtension>()));
    ASSERT_TRUE(driver && extension);
    const struct {
        const char* legend;
        IUnknown* object;
        const IID* asked;
        HRESULT expected;
    } cases[] = {
        {"driver asked for the driver interface", driver.get(), &IID_ISensorDriver, S_OK},
        {"driver asked for the class extension interface", driver.get(), &IID_ISensorClassExtension,
         E_NOINTERFACE},
        {"class extension asked for its interface", extension.get(), &IID_ISensorClassExtension,
         S_OK},
        {"class extension asked for the driver interface", extension.get(), &IID_ISensorDriver,
         E_NOINTERFACE},
    };
    for (const auto& call : cases) {
        ComPtr<IUnknown> answer;
        EXPECT_EQ(call.object->QueryInterface(*call.asked, answer.putVoid()), call.expected)
            << call.legend;
    }
}

}  // namespace
