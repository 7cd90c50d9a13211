// Built for Windows only, never linked: it fails to compile when a platform header
// stops building against the SDK, when a name the driver uses is missing there, or
// when the stand-in's declaration of an SDK interface disagrees with the SDK's (each
// method below is declared as the stand-in declares it, and must override).
#include <platform/PortableDevice.h>
#include <platform/Sensors.h>
#include <platform/Umdf.h>

namespace {

struct ValuesSignatures : public IPortableDeviceValues {
    STDMETHODIMP GetCount(DWORD* pcelt) override;
    STDMETHODIMP GetAt(const DWORD index, PROPERTYKEY* pKey, PROPVARIANT* pValue) override;
    STDMETHODIMP SetValue(REFPROPERTYKEY key, const PROPVARIANT* pValue) override;
    STDMETHODIMP GetValue(REFPROPERTYKEY key, PROPVARIANT* pValue) override;
    STDMETHODIMP SetStringValue(REFPROPERTYKEY key, LPCWSTR Value) override;
    STDMETHODIMP GetStringValue(REFPROPERTYKEY key, LPWSTR* pValue) override;
    STDMETHODIMP SetUnsignedIntegerValue(REFPROPERTYKEY key, const ULONG Value) override;
    STDMETHODIMP GetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG* pValue) override;
    STDMETHODIMP SetSignedIntegerValue(REFPROPERTYKEY key, const LONG Value) override;
    STDMETHODIMP GetSignedIntegerValue(REFPROPERTYKEY key, LONG* pValue) override;
    STDMETHODIMP SetUnsignedLargeIntegerValue(REFPROPERTYKEY key, const ULONGLONG Value) override;
    STDMETHODIMP GetUnsignedLargeIntegerValue(REFPROPERTYKEY key, ULONGLONG* pValue) override;
    STDMETHODIMP SetSignedLargeIntegerValue(REFPROPERTYKEY key, const LONGLONG Value) override;
    STDMETHODIMP GetSignedLargeIntegerValue(REFPROPERTYKEY key, LONGLONG* pValue) override;
    STDMETHODIMP SetFloatValue(REFPROPERTYKEY key, const FLOAT fValue) override;
    STDMETHODIMP GetFloatValue(REFPROPERTYKEY key, FLOAT* pfValue) override;
    STDMETHODIMP SetErrorValue(REFPROPERTYKEY key, const HRESULT Value) override;
    STDMETHODIMP GetErrorValue(REFPROPERTYKEY key, HRESULT* pValue) override;
    STDMETHODIMP SetKeyValue(REFPROPERTYKEY key, REFPROPERTYKEY Value) override;
    STDMETHODIMP GetKeyValue(REFPROPERTYKEY key, PROPERTYKEY* pValue) override;
    STDMETHODIMP SetBoolValue(REFPROPERTYKEY key, const BOOL Value) override;
    STDMETHODIMP GetBoolValue(REFPROPERTYKEY key, BOOL* pValue) override;
    STDMETHODIMP SetIUnknownValue(REFPROPERTYKEY key, IUnknown* pValue) override;
    STDMETHODIMP GetIUnknownValue(REFPROPERTYKEY key, IUnknown** ppValue) override;
    STDMETHODIMP SetGuidValue(REFPROPERTYKEY key, REFGUID Value) override;
    STDMETHODIMP GetGuidValue(REFPROPERTYKEY key, GUID* pValue) override;
    STDMETHODIMP SetBufferValue(REFPROPERTYKEY key, BYTE* pValue, DWORD cbValue) override;
    STDMETHODIMP GetBufferValue(REFPROPERTYKEY key, BYTE** ppValue, DWORD* pcbValue) override;
    STDMETHODIMP SetIPortableDeviceValuesValue(REFPROPERTYKEY key,
                                               IPortableDeviceValues* pValue) override;
    STDMETHODIMP GetIPortableDeviceValuesValue(REFPROPERTYKEY key,
                                               IPortableDeviceValues** ppValue) override;
    STDMETHODIMP SetIPortableDevicePropVariantCollectionValue(
        REFPROPERTYKEY key, IPortableDevicePropVariantCollection* pValue) override;
    STDMETHODIMP GetIPortableDevicePropVariantCollectionValue(
        REFPROPERTYKEY key, IPortableDevicePropVariantCollection** ppValue) override;
    STDMETHODIMP SetIPortableDeviceKeyCollectionValue(
        REFPROPERTYKEY key, IPortableDeviceKeyCollection* pValue) override;
    STDMETHODIMP GetIPortableDeviceKeyCollectionValue(
        REFPROPERTYKEY key, IPortableDeviceKeyCollection** ppValue) override;
    STDMETHODIMP SetIPortableDeviceValuesCollectionValue(
        REFPROPERTYKEY key, IPortableDeviceValuesCollection* pValue) override;
    STDMETHODIMP GetIPortableDeviceValuesCollectionValue(
        REFPROPERTYKEY key, IPortableDeviceValuesCollection** ppValue) override;
    STDMETHODIMP RemoveValue(REFPROPERTYKEY key) override;
    STDMETHODIMP CopyValuesFromPropertyStore(IPropertyStore* pStore) override;
    STDMETHODIMP CopyValuesToPropertyStore(IPropertyStore* pStore) override;
    STDMETHODIMP Clear() override;
};

struct KeyCollectionSignatures : public IPortableDeviceKeyCollection {
    STDMETHODIMP GetCount(DWORD* pcElems) override;
    STDMETHODIMP GetAt(const DWORD dwIndex, PROPERTYKEY* pKey) override;
    STDMETHODIMP Add(REFPROPERTYKEY Key) override;
    STDMETHODIMP Clear() override;
    STDMETHODIMP RemoveAt(const DWORD dwIndex) override;
};

struct ValuesCollectionSignatures : public IPortableDeviceValuesCollection {
    STDMETHODIMP GetCount(DWORD* pcElems) override;
    STDMETHODIMP GetAt(const DWORD dwIndex, IPortableDeviceValues** ppValues) override;
    STDMETHODIMP Add(IPortableDeviceValues* pValues) override;
    STDMETHODIMP Clear() override;
    STDMETHODIMP RemoveAt(const DWORD dwIndex) override;
};

}  // namespace

// Every name the driver takes from the two headers, with the type it takes it as.
extern "C" const void* const torvenSdkNames[] = {
    &CLSID_PortableDeviceValues,
    &CLSID_PortableDeviceKeyCollection,
    &CLSID_PortableDeviceValuesCollection,
    &torven::iidOf<IPortableDeviceValues>(),
    &torven::iidOf<IPortableDeviceKeyCollection>(),
    &torven::iidOf<IPortableDeviceValuesCollection>(),
    &torven::iidOf<ISensorDriver>(),
    &torven::iidOf<ISensorClassExtension>(),
    &CLSID_SensorClassExtension,
    static_cast<const GUID*>(&SENSOR_DATA_TYPE_LOCATION_GUID),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_LATITUDE_DEGREES),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_LONGITUDE_DEGREES),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_SPEED_KNOTS),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_FIX_QUALITY),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_FIX_TYPE),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_SATELLITES_USED_COUNT),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_SATELLITES_USED_PRNS),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_ERROR_RADIUS_METERS),
    static_cast<const PROPERTYKEY*>(&SENSOR_DATA_TYPE_TIMESTAMP),
    static_cast<const GUID*>(&SENSOR_PROPERTY_COMMON_GUID),
    static_cast<const PROPERTYKEY*>(&SENSOR_PROPERTY_TYPE),
    static_cast<const PROPERTYKEY*>(&SENSOR_PROPERTY_STATE),
    static_cast<const PROPERTYKEY*>(&SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID),
    static_cast<const PROPERTYKEY*>(&SENSOR_PROPERTY_MANUFACTURER),
    static_cast<const PROPERTYKEY*>(&SENSOR_PROPERTY_MODEL),
    static_cast<const PROPERTYKEY*>(&SENSOR_PROPERTY_SERIAL_NUMBER),
    static_cast<const PROPERTYKEY*>(&SENSOR_PROPERTY_FRIENDLY_NAME),
    static_cast<const PROPERTYKEY*>(&SENSOR_PROPERTY_MIN_REPORT_INTERVAL),
    static_cast<const PROPERTYKEY*>(&SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY),
    static_cast<const PROPERTYKEY*>(&WPD_FUNCTIONAL_OBJECT_CATEGORY),
    static_cast<const PROPERTYKEY*>(&WPD_OBJECT_ID),
    static_cast<const PROPERTYKEY*>(&SENSOR_EVENT_PARAMETER_EVENT_ID),
    static_cast<const GUID*>(&SENSOR_EVENT_DATA_UPDATED),
    static_cast<const GUID*>(&SENSOR_EVENT_STATE_CHANGED),
    static_cast<const GUID*>(&SENSOR_TYPE_LOCATION_GPS),
    static_cast<const GUID*>(&SENSOR_CATEGORY_LOCATION),
};

extern "C" const DWORD torvenSdkValues[] = {
    SENSOR_STATE_READY,
    SENSOR_STATE_NOT_AVAILABLE,
    SENSOR_STATE_NO_DATA,
    SENSOR_STATE_INITIALIZING,
    SENSOR_STATE_ACCESS_DENIED,
    SENSOR_STATE_ERROR,
    LOCATION_DESIRED_ACCURACY_DEFAULT,
    LOCATION_DESIRED_ACCURACY_HIGH,
    IOCTL_WPD_MESSAGE_READWRITE_ACCESS,
    IOCTL_WPD_MESSAGE_READ_ACCESS,
};
