// fuzz-identity: the persistent-identity record as anything the device's property
// store can hold, then a sensor's initialisation.
//
// The input's first byte chooses how the record is written and under which
// spelling of its name (the store compares names without regard to case), the
// rest is its content: no record at all; a wide string of the input's bytes, one
// character each; a wide string of arbitrary 32-bit characters; a BSTR, which may
// hold NULs; an 8-bit string; an integer; a GUID; or a type the store refuses.
// Another value may stand beside it.
//
// What must hold: initialisation either succeeds, and then the persistent unique
// id property is a GUID that the record names, the record is the one that was
// there (or, where there was none, a new one in registry form), and a second
// sensor reads the same id; or it fails, and then the record is exactly as it was
// and the sensor holds no containers. Nothing is left behind either way.
#include "SensorHarness.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <platform/Sensors.h>

#include <cstring>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace torven::fuzz;
using torven::ComPtr;
using torven::PropVariant;

ComPtr<IWDFNamedPropertyStore> openStore() {
    ComPtr<IWDFNamedPropertyStore> store;
    if (FAILED(process().device->RetrieveDevicePropertyStore(
            nullptr, WdfPropertyStoreCreateIfMissing, store.put(), nullptr))) {
        fail("could not open the property store");
    }
    return store;
}

// The record as comparable text, or nothing when the store holds none.
std::optional<std::wstring> recordText(IWDFNamedPropertyStore* store) {
    PropVariant value;
    const HRESULT read = store->GetNamedValue(torven::sensorObjectId, value.put());
    if (read == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        return std::nullopt;
    }
    if (FAILED(read)) {
        fail("the record could not be read back");
    }
    std::wstring text(1, static_cast<wchar_t>(value->vt));
    switch (value->vt) {
    case VT_LPWSTR:
        text += value->pwszVal != nullptr ? value->pwszVal : L"(null)";
        break;
    case VT_UI4:
        text += std::to_wstring(value->ulVal);
        break;
    case VT_CLSID:
        if (value->puuid != nullptr) {
            text.append(reinterpret_cast<const wchar_t*>(value->puuid),
                        sizeof(GUID) / sizeof(wchar_t));
        }
        break;
    default:
        fail("the store read back a type it never keeps");
    }
    return text;
}

// {8-4-4-4-12}, upper-case hexadecimal, as StringFromCLSID writes it.
bool inRegistryForm(const wchar_t* text) {
    if (text == nullptr || std::wcslen(text) != 38 || text[0] != L'{' || text[37] != L'}') {
        return false;
    }
    for (int i = 1; i < 37; ++i) {
        const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
        const wchar_t c = text[i];
        if (hyphen ? c != L'-' : !((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) {
            return false;
        }
    }
    return true;
}

// Writes the record the input describes; a value the store refuses leaves none.
void writeRecord(FuzzedDataProvider& in) {
    std::error_code ignored;
    fs::remove(process().storeFile, ignored);
    const std::uint8_t choice = in.ConsumeIntegral<std::uint8_t>();
    const wchar_t* const names[] = {L"TorvenLocation", L"TORVENLOCATION", L"torvenlocation",
                                    L"TorvenLocation"};
    const wchar_t* const name = names[(choice >> 3) & 3];
    ComPtr<IWDFNamedPropertyStore> store = openStore();
    const bool neighbour = (choice & 0x20) != 0;
    if (neighbour) {
        PropVariant other;
        setString(*other.put(), L"{00000000-0000-0000-0000-000000000000}");
        store->SetNamedValue(L"TorvenLocationBackup", other.get());
    }

    PropVariant value;
    PROPVARIANT* const slot = value.put();
    switch (choice & 7) {
    case 0:
        return;
    case 1: {
        const std::string bytes = in.ConsumeRemainingBytesAsString();
        std::wstring wide;
        for (const char byte : bytes) {
            if (byte == '\0') {
                break;
            }
            wide += static_cast<wchar_t>(static_cast<unsigned char>(byte));
        }
        setString(*slot, wide);
        break;
    }
    case 2: {
        std::wstring wide;
        while (in.remaining_bytes() >= 4) {
            const auto unit = static_cast<wchar_t>(in.ConsumeIntegral<std::uint32_t>());
            if (unit == L'\0') {
                break;
            }
            wide += unit;
        }
        setString(*slot, wide);
        break;
    }
    case 3: {
        const std::string bytes = in.ConsumeRemainingBytesAsString();
        const std::wstring wide(bytes.begin(), bytes.end());
        slot->vt = VT_BSTR;
        slot->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        break;
    }
    case 4: {
        const std::string bytes = in.ConsumeRemainingBytesAsString();
        slot->vt = VT_LPSTR;
        slot->pszVal = static_cast<LPSTR>(CoTaskMemAlloc(bytes.size() + 1));
        std::memcpy(slot->pszVal, bytes.c_str(), bytes.size() + 1);
        break;
    }
    case 5:
        slot->vt = in.ConsumeBool() ? VT_UI4 : VT_I4;
        slot->ulVal = in.ConsumeIntegral<ULONG>();
        break;
    case 6: {
        InitPropVariantFromCLSID(guidOf(in.ConsumeBytes<std::uint8_t>(sizeof(GUID))), slot);
        break;
    }
    default:
        slot->vt = in.ConsumeBool() ? VT_R8 : VT_BOOL;
        slot->dblVal = in.ConsumeFloatingPoint<double>();
        break;
    }
    store->SetNamedValue(name, value.get());
    if (!neighbour && in.ConsumeBool()) {
        PropVariant other;
        setString(*other.put(), L"after");
        store->SetNamedValue(L"Other", other.get());
    }
}

GUID publishedId(torven::LocationSensor& sensor) {
    PropVariant value;
    if (FAILED(sensor.getPropertyValue(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, value.put())) ||
        value->vt != VT_CLSID || value->puuid == nullptr) {
        fail("an initialised sensor has no persistent unique id");
    }
    return *value->puuid;
}

void check(FuzzedDataProvider& in) {
    writeRecord(in);
    ComPtr<IWDFNamedPropertyStore> store = openStore();
    const std::optional<std::wstring> before = recordText(store.get());

    ComPtr<torven::LocationSensor> sensor;
    if (FAILED(torven::LocationSensor::create(sensor))) {
        fail("LocationSensor::create failed");
    }
    const HRESULT initialized = sensor->initialize(instanceId, process().device.get());
    const std::optional<std::wstring> after = recordText(store.get());
    if (FAILED(initialized)) {
        if (after != before) {
            fail("a failed initialisation changed the record");
        }
        if (sensor->snapshot().hasContainers) {
            fail("a failed initialisation kept its containers");
        }
        return;
    }

    const GUID id = publishedId(*sensor.get());
    if (before.has_value() && after != before) {
        fail("an initialisation changed a record it could read");
    }
    PropVariant stored;
    if (FAILED(store->GetNamedValue(torven::sensorObjectId, stored.put())) ||
        stored->vt != VT_LPWSTR) {
        fail("an initialised sensor left no string record");
    }
    GUID named{};
    if (FAILED(CLSIDFromString(stored->pwszVal, &named)) || !IsEqualGUID(named, id)) {
        fail("the published id is not the one the record names");
    }
    if (!before.has_value() && !inRegistryForm(stored->pwszVal)) {
        fail("a new record is not in registry form");
    }

    sensor = nullptr;
    sensor = makeSensor();
    if (!IsEqualGUID(publishedId(*sensor.get()), id)) {
        fail("the next start published another id");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const standin::Outstanding baseline = standin::outstanding();
    FuzzedDataProvider input(data, size);
    check(input);
    if (torven::LocationSensor::instance() != nullptr) {
        fail("the sensor outlived its input");
    }
    if (!sameCounts(standin::outstanding(), baseline)) {
        fail("the input left objects, strings, task memory or handles behind");
    }
    return 0;
}
